// Extracts the container built into this program the way Setup does
// (embed::ExtractPayload) into the directory given, then prints the process's peak
// working set in MiB: a build configured with a large KV_PAYLOAD_CONTAINER shows what
// Setup's own memory does while it extracts.
//
//   extract_peak_ws DIR
#include <cstdio>

#include "embed/embed.h"
#include "host/fs.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h relies on its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// The peak working set so far, and the current one, in MiB.
struct workingSet {
  double peak = -1, now = -1;
};

workingSet measure() {
  workingSet ws;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof(pmc);
  if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) {
    ws.peak = static_cast<double>(pmc.PeakWorkingSetSize) / (1 << 20);
    ws.now = static_cast<double>(pmc.WorkingSetSize) / (1 << 20);
  }
#else
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) ws.peak = static_cast<double>(ru.ru_maxrss) / 1024;  // KiB
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) == 2)
      ws.now = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
    std::fclose(f);
  }
#endif
  return ws;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extract_peak_ws DIR\n");
    return 2;
  }
  workingSet before = measure();
  std::shared_ptr<host::FileSystem> fs = host::NativeFileSystem();
  if (base::Error err = embed::ExtractPayload(*fs, argv[1])) {
    std::fprintf(stderr, "extract_peak_ws: %s\n", err.message().c_str());
    return 1;
  }
  workingSet after = measure();
  std::printf(
      "container_bytes: %zu\nstart_working_set_mib: %.1f\npeak_working_set_mib: %.1f\nend_working_set_mib: "
      "%.1f\n",
      embed::Container().size(), before.now, after.peak, after.now);
  return 0;
}

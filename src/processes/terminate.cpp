// Ending the processes under a folder, or the product's programs by name.
#include "processes/terminate.h"

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/winpath.h"

namespace processes {

namespace {

// The cleaned path in lower case with one separator appended: a path is under dir
// when its form starts with dir's, and "C:\Kestrova2" is not under "C:\Kestrova".
std::string underForm(const std::string& path) {
  std::string p = base::LowerRunes(base::winpath::Clean(path));
  if (p.empty() || p.back() != '\\') p += '\\';
  return p;
}

void logf(const Terminator& t, const std::string& line) {
  if (t.log) t.log(line);
}

}  // namespace

void EndProcessesUnder(const std::string& dir, const Terminator& t) {
  auto list = t.processes.snapshot();
  if (list.snapshotErr) {
    logf(t, base::Sprintf("[uninstall] warning: CreateToolhelp32Snapshot: %v  falling back to name-kill",
                          list.snapshotErr));
    EndAppByName(t);
    return;
  }
  const std::string prefix = underForm(dir);
  if (list.firstErr) {
    logf(t, base::Sprintf("[uninstall] warning: Process32First: %v", list.firstErr));
    return;
  }
  for (uint32_t pid : list.pids) {
    if (pid == 0) continue;
    auto p = t.processes.open(pid);
    if (!p) continue;
    auto image = p->ImagePath();
    if (!image || underForm(*image).rfind(prefix, 0) != 0) continue;
    logf(t, base::Sprintf("[uninstall] killing process %d (%s) under install dir", pid, *image));
    if (auto err = p->Terminate(1))
      logf(t, base::Sprintf("[uninstall] warning: TerminateProcess %d: %v", pid, err));
  }
  logf(t, "[uninstall] waiting 2s for handles to be released ...");
  t.clock->Sleep(kHandleRelease);
}

void EndAppByName(const Terminator& t) {
  for (const char* exe : kAppExes) {
    logf(t, base::Sprintf("[uninstall] terminating %q (by name  fallback) ...", exe));
    if (t.killByName) t.killByName(exe);
  }
  t.clock->Sleep(kHandleRelease);
}

}  // namespace processes

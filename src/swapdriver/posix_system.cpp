// Off Windows there is no process snapshot: termination falls back to ending the app
// by name, and a path's volume is its lexical volume name.
#include "base/fmt.h"
#include "base/winpath.h"
#include "swapdriver/swapdriver.h"

namespace swapdriver {

ProcessOps SystemProcesses() {
  ProcessOps ops;
  ops.snapshot = [] {
    ProcessList l;
    l.snapshotErr = base::Errorf("process snapshots are not available on this platform");
    return l;
  };
  ops.open = [](uint32_t) { return std::unique_ptr<Process>(); };
  return ops;
}

std::string SystemVolumeOf(const std::string& path) { return base::winpath::VolumeName(path); }

}  // namespace swapdriver

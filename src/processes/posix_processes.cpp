// Off Windows there is no process snapshot: termination falls back to ending the app by
// name.
#include "base/fmt.h"
#include "processes/terminate.h"

namespace processes {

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

}  // namespace processes

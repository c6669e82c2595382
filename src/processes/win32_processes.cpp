// The Windows process snapshot (toolhelp) and the termination of one process.
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <string>

#include "base/syserr.h"
#include "base/win32_owners.h"
#include "processes/terminate.h"
#include "processes/win32_holders.h"

namespace processes {

namespace {

// Lists, opens and ends Windows processes through the Win32 API. SystemProcesses hands out three
// functions: one reads process and parent ids from a toolhelp snapshot, one opens a process by id,
// and one gives the caller's own id. An opened process owns its handle, so the image path and the
// termination concern the same process even if its id is reused meanwhile.
class WinProcess : public Process {
 public:
  explicit WinProcess(base::win::UniqueHandle h) : h_(std::move(h)) {}
  base::Result<std::string> ImagePath() override { return processes::ProcessImagePath(h_.get()); }
  base::Error Terminate(uint32_t exitCode) override {
    if (!TerminateProcess(h_.get(), exitCode)) return base::LastSysError();
    return {};
  }

 private:
  base::win::UniqueHandle h_;
};

ProcessList snapshotProcesses() {
  ProcessList list;
  base::win::UniqueFileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) {
    list.snapshotErr = base::LastSysError();
    return list;
  }
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  if (!Process32FirstW(snap.get(), &e)) {
    list.firstErr = base::LastSysError();
    return list;
  }
  do {
    // Both lists grow together, so parents[i] belongs to pids[i].
    list.pids.push_back(e.th32ProcessID);
    list.parents.push_back(e.th32ParentProcessID);
  } while (Process32NextW(snap.get(), &e));
  return list;
}

std::unique_ptr<Process> openProcess(uint32_t pid) {
  base::win::UniqueHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Null covers a process that is gone as well as one that denies these rights.
  if (!h) return nullptr;
  return std::make_unique<WinProcess>(std::move(h));
}

}  // namespace

ProcessOps SystemProcesses() {
  return ProcessOps{snapshotProcesses, openProcess,
                    [] { return static_cast<uint32_t>(GetCurrentProcessId()); }};
}

}  // namespace processes

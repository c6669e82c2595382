// Ending the processes under a folder, or the product's programs by name.
#include "processes/terminate.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/winpath.h"

namespace processes {

namespace {

// The cleaned path in lower case with one separator appended: a path is under dir
// when its form starts with dir's, and "C:\Kestrova2" is not under "C:\Kestrova".
std::string underForm(const std::string& path) {
  std::string p = base::LowerRunes(base::winpath::Clean(path));
  // A path that already ends in a backslash gets no second one: a doubled separator would be a
  // prefix of no cleaned path beneath it.
  if (p.empty() || p.back() != '\\') p += '\\';
  return p;
}

void logf(const Terminator& t, const std::string& line) {
  if (t.log) t.log(line);
}

}  // namespace

std::vector<uint32_t> SelfAndAncestors(const ProcessList& list, uint32_t self) {
  std::vector<uint32_t> chain;
  // With pids {4, 10, 20} and parents {0, 4, 10}, self 20 gives {20, 10, 4}. A number is added
  // before it is looked up, so self is in the chain even when the snapshot does not list it.
  for (uint32_t pid = self; pid != 0;) {
    if (std::find(chain.begin(), chain.end(), pid) != chain.end()) break;
    chain.push_back(pid);
    auto at = std::find(list.pids.begin(), list.pids.end(), pid);
    size_t i = static_cast<size_t>(at - list.pids.begin());
    if (at == list.pids.end() || i >= list.parents.size()) break;
    pid = list.parents[i];
  }
  return chain;
}

void EndProcessesUnder(const std::string& dir, const Terminator& t) {
  auto list = t.processes.snapshot();
  if (list.snapshotErr) {
    logf(t, base::Sprintf("[uninstall] warning: CreateToolhelp32Snapshot: %v  falling back to name-kill",
                          list.snapshotErr));
    // EndAppByName does its own wait for handles, so this path returns without a second one.
    EndAppByName(t);
    return;
  }
  const std::string prefix = underForm(dir);
  if (list.firstErr) {
    logf(t, base::Sprintf("[uninstall] warning: Process32First: %v", list.firstErr));
    return;
  }
  const std::vector<uint32_t> spared = SelfAndAncestors(list, t.processes.self ? t.processes.self() : 0);
  for (uint32_t pid : list.pids) {
    if (pid == 0) continue;
    auto p = t.processes.open(pid);
    // A process that cannot be opened, or whose image cannot be read below, is passed over without
    // a log line.
    if (!p) continue;
    auto image = p->ImagePath();
    // Searching backwards from position 0 can match only at the start, so this is a plain "starts
    // with" test.
    if (!image || underForm(*image).rfind(prefix, 0) != 0) continue;
    // Tested after the image, so that the log names a spared process only when it runs from under
    // dir.
    if (std::find(spared.begin(), spared.end(), pid) != spared.end()) {
      logf(t,
           base::Sprintf("[uninstall] not ending process %d (%s): it is this program or one that started it",
                         pid, *image));
      continue;
    }
    logf(t, base::Sprintf("[uninstall] killing process %d (%s) under install dir", pid, *image));
    // A failed termination is logged and the loop goes on to the next process.
    if (auto err = p->Terminate(1))
      logf(t, base::Sprintf("[uninstall] warning: TerminateProcess %d: %v", pid, err));
  }
  logf(t, "[uninstall] waiting 2s for handles to be released ...");
  t.clock->Sleep(kHandleRelease);
}

std::vector<std::string> RunningUnder(const std::string& dir, const ProcessOps& ops) {
  std::vector<std::string> found;
  ProcessList list = ops.snapshot();
  // Either snapshot error gives the same empty list as finding nothing, so callers cannot tell the
  // two apart.
  if (list.snapshotErr || list.firstErr) return found;
  const std::string prefix = underForm(dir);
  const std::vector<uint32_t> spared = SelfAndAncestors(list, ops.self ? ops.self() : 0);
  for (uint32_t pid : list.pids) {
    // Nothing is logged for spared processes here, so they are dropped before being opened.
    if (pid == 0 || std::find(spared.begin(), spared.end(), pid) != spared.end()) continue;
    auto p = ops.open(pid);
    if (!p) continue;
    auto image = p->ImagePath();
    if (image && underForm(*image).rfind(prefix, 0) == 0)
      found.push_back(base::Sprintf("%d (%s)", pid, *image));
  }
  return found;
}

void EndAppByName(const Terminator& t) {
  for (const char* exe : kAppExes) {
    logf(t, base::Sprintf("[uninstall] terminating %q (by name  fallback) ...", exe));
    if (t.killByName) t.killByName(exe);
  }
  // One wait covers both names, and it runs whether or not anything was ended.
  t.clock->Sleep(kHandleRelease);
}

}  // namespace processes

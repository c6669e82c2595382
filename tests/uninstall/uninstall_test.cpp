// The uninstall sequence with fakes, and its portable steps on a scratch file system.
#include "uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "scratch_fs.h"
#include "servicectl/scoutput.h"

namespace {

namespace fs = std::filesystem;

// Collects log lines for comparison. The function log() returns captures this, so the Lines object
// must stay alive and in place as long as the code under test may log.
struct Lines {
  std::vector<std::string> lines;
  base::LogFunc log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// Every slot filled; each records its name (and the directory it got) and fails when
// its name is in failing.
struct Recorder {
  std::vector<std::string> calls;
  // Names here must match the recorded text in full, directory included: "service(C:\\K)" fails
  // that step, while plain "service" would match nothing.
  std::vector<std::string> failing;

  // The call is recorded before the failure is decided, so a step that fails still shows up in
  // calls and the order checks cover it.
  base::Error result(const std::string& name) {
    calls.push_back(name);
    for (const auto& f : failing) {
      if (f == name) return base::New(name + " broke");
    }
    return base::Error::success();
  }
  uninstall::Steps steps() {
    uninstall::Steps s;
    // These helpers return closures that hold the name by value, since the helper's argument is
    // gone by the time a step runs, and the Recorder by pointer, so the Recorder must outlive the
    // Steps built from it.
    auto withDir = [this](std::string name) {
      return [this, name](const std::string& dir) { return result(name + "(" + dir + ")"); };
    };
    auto plain = [this](std::string name) { return [this, name] { return result(name); }; };
    // The void slots have no way to report an error, so result() is called for its recording and
    // its error is dropped. Listing such a name in failing therefore changes nothing that runWith
    // can see.
    auto voidDir = [this](std::string name) {
      return [this, name](const std::string& dir) { result(name + "(" + dir + ")").ignore(); };
    };
    auto voidPlain = [this](std::string name) { return [this, name] { result(name).ignore(); }; };
    // The order of these assignments carries no meaning: autostart is set after ngen here but runs
    // before it. The order that counts is the one the first RunWith test spells out.
    s.unregisterService = withDir("service");
    s.terminateRunningApp = voidDir("terminate");
    s.removeLeftoverAdapters = plain("adapters");
    s.disableKillSwitchWFP = voidPlain("killswitch");
    s.restoreNetworkState = voidPlain("network");
    s.removeStartMenuShortcut = plain("startmenu");
    s.removeDesktopShortcut = plain("desktop");
    s.ngenUninstallApp = voidDir("ngen");
    s.removeInstallDir = voidDir("installdir");
    s.removeNetfxDir = withDir("netfx");
    s.removeAutostartEntries = voidDir("autostart");
    s.removeARPEntry = plain("arp");
    // stillRunning is not set here, so the tests that take these steps unchanged also cover a
    // sequence without that check. The test that needs it assigns its own.
    return s;
  }
};

constexpr const char* kDir = "C:\\Program Files\\Kestrova";

TEST(RunWith, RunsEveryStepInOrderAutostartBeforeNativeImages) {
  Recorder rec;
  Lines out;
  EXPECT_FALSE(uninstall::runWith(kDir, rec.steps(), out.log()));
  const std::string d = std::string("(") + kDir + ")";
  // The uninstall entry ("arp") comes last because it is what lets a user start the uninstall
  // again; removed earlier, an interrupted run would leave nothing to retry from.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"service" + d, "terminate" + d, "adapters", "killswitch",
                                                 "network", "startmenu", "desktop", "autostart" + d,
                                                 "ngen" + d, "installdir" + d, "netfx" + d, "arp"}));
  // The streamed front() is evaluated only when the expectation fails, that is when lines is not
  // empty, so it does not touch an empty vector on success.
  EXPECT_TRUE(out.lines.empty()) << out.lines.front();
}

TEST(RunWith, EveryFailureIsLoggedOrLeftToItsStepAndTheRestRuns) {
  Recorder rec;
  // These are the steps that can return an error. Six of them fail, yet the sequence still returns
  // success and reaches all twelve calls; only the shortcut and entry failures get a line from the
  // sequence itself.
  rec.failing = {"service(C:\\K)", "adapters", "startmenu", "desktop", "netfx(C:\\K)", "arp"};
  Lines out;
  EXPECT_FALSE(uninstall::runWith("C:\\K", rec.steps(), out.log()));
  EXPECT_EQ(rec.calls.size(), 12u);
  EXPECT_EQ(rec.calls.back(), "arp") << "a failing shortcut does not keep the entry from being removed";
  // The service, adapter and .NET steps log for themselves; the sequence adds nothing.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[uninstall] warning: remove shortcut: startmenu broke",
                           "[uninstall] warning: remove desktop shortcut: desktop broke",
                           "[uninstall] warning: remove ARP key: arp broke",
                       }));
}

// Seven of the twelve slots are emptied, which leaves the five calls expected below. The log
// function is null as well, so a run with nothing to report must get by without one.
TEST(RunWith, AbsentOptionalStepsAreSkipped) {
  Recorder rec;
  uninstall::Steps s = rec.steps();
  s.removeLeftoverAdapters = nullptr;
  s.disableKillSwitchWFP = nullptr;
  s.restoreNetworkState = nullptr;
  s.removeDesktopShortcut = nullptr;
  s.ngenUninstallApp = nullptr;
  s.removeNetfxDir = nullptr;
  s.removeAutostartEntries = nullptr;
  EXPECT_FALSE(uninstall::runWith("C:\\K", s, nullptr));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"service(C:\\K)", "terminate(C:\\K)", "startmenu",
                                                 "installdir(C:\\K)", "arp"}));
}

// Creates the missing parent folders and then a one-byte file, overwriting one that exists.
// Because parents are made as folders, touching "a\\b" turns "a" into a folder, which the shortcut
// test uses to block a delete.
void touch(const std::string& hostPath) {
  fs::create_directories(fs::path(hostPath).parent_path());
  std::ofstream(hostPath) << "x";
}

// A fake service manager: the state each query shows, and what each call does to it.
struct FakeService {
  std::string state = "RUNNING";  // "" when not registered
  bool obeysStop = true;
  bool killable = true;
  // Empty means the verb succeeds and unregisters the service; otherwise runVerb returns this
  // error and leaves state as it was.
  base::Error verbErr;
  std::vector<std::string> calls;

  // Answers as the sc tool would: text plus an error. An unregistered service gives exit code
  // 1060, the system's code for a service that does not exist, and the step must read that as "not
  // registered" and not as a failure.
  servicectl::ToolOutput query() {
    calls.push_back("query");
    if (state.empty())
      return {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:",
              base::Make<servicectl::ExitCodeError>(1060)};
    // The number stays 4 whatever the state is, so the case that starts as STOPPED, which expects
    // no stop call, passes only if the state is taken from the word.
    return {"SERVICE_NAME: Kestrova Service\r\n        STATE              : 4  " + state + "\r\n", {}};
  }
  // The closures work on this object through its pointer, so calls and state can be read from it
  // after the step has run. It must not be moved or destroyed while the ops are in use.
  uninstall::ServiceOps ops() {
    uninstall::ServiceOps o;
    o.name = "Kestrova Service";
    o.runVerb = [this](const std::string& exe, const std::string& verb) {
      // Just the file name of the program is recorded, which keeps the scratch folder's path out
      // of the expected calls.
      calls.push_back(base::winpath::Base(exe) + " " + verb);
      if (!verbErr) state = "";
      return verbErr;
    };
    o.query = [this] { return query(); };
    // Stopping reports nothing back. Whether it worked shows only in the next waitStopped, which
    // is how a service that ignores the request is modelled.
    o.stop = [this] {
      calls.push_back("stop");
      if (obeysStop && !state.empty()) state = "STOPPED";
    };
    // Returns at once and records the limit it was given, so the tests can check the 20s and 10s
    // waits without spending that time.
    o.waitStopped = [this](base::Duration d) {
      calls.push_back(base::Sprintf("wait %s", d));
      return state.empty() || state == "STOPPED";
    };
    o.endProcess = [this]() -> base::Error {
      calls.push_back("end process");
      if (!killable) return base::New("access denied");
      state = "STOPPED";
      return {};
    };
    // Accepts the delete even while the state is RUNNING. That is how the last case of the table
    // gets both a "removed" line and an error.
    o.remove = [this]() -> servicectl::ToolOutput {
      calls.push_back("delete");
      if (state.empty()) return {"", base::Make<servicectl::ExitCodeError>(1060)};
      state = "";
      return {};
    };
    return o;
  }
};

FakeService fakeService(std::string state, bool obeysStop, bool killable, base::Error verbErr) {
  FakeService f;
  f.state = std::move(state);
  f.obeysStop = obeysStop;
  f.killable = killable;
  f.verbErr = std::move(verbErr);
  return f;
}

TEST(UnregisterServiceStep, TheVerbFirstThenTheServiceManager) {
  testutil::ScratchFS scratch;
  const std::string dir = scratch.Win("Kestrova");
  const std::string exe = dir + "\\kestrovad.exe";
  // Built with the formatter because %q quotes the path and doubles its backslashes, and the
  // scratch path is not known until the test runs.
  const std::string notFound = base::Sprintf(
      "[uninstall] kestrovad not found at %q  removing the service through the service manager", exe);
  const std::string verbFailed =
      "[uninstall] warning: service uninstall: kestrovad.exe uninstall exited with code 1";
  const std::string removed =
      "[uninstall] service \"Kestrova Service\" removed through the service manager (sc delete)";
  const std::string stopping = "[uninstall] stopping service \"Kestrova Service\" (up to 20s)";
  const std::string ending =
      "[uninstall] service \"Kestrova Service\" did not stop within 20s: ending its process";
  struct Case {
    const char* what;
    bool program;
    FakeService svc;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantLog;
    bool wantErr;
  };
  base::Error exit1 = base::New("kestrovad.exe uninstall exited with code 1");
  // The rows climb a ladder. A verb that works ends the matter without a query. Otherwise a query
  // decides: not registered stops there, STOPPED goes straight to delete, RUNNING is asked to stop
  // and given 20s. If that wait fails, the process is ended and given 10s more. The delete follows
  // even when the process could not be ended, but then the step returns an error.
  const std::vector<Case> cases = {
      {"the verb removes it",
       true,
       {},
       {"kestrovad.exe uninstall"},
       {"[uninstall] running kestrovad uninstall"},
       false},
      {"program gone, service registered and stopped: deleted",
       false,
       fakeService("STOPPED", true, true, {}),
       {"query", "delete"},
       {notFound, removed},
       false},
      {"program gone, service gone",
       false,
       fakeService("", true, true, {}),
       {"query"},
       {notFound, "[uninstall] service \"Kestrova Service\" is not registered"},
       false},
      {"the verb fails, the service runs on and obeys a stop",
       true,
       fakeService("RUNNING", true, true, exit1),
       {"kestrovad.exe uninstall", "query", "stop", "wait 20s", "delete"},
       {"[uninstall] running kestrovad uninstall", verbFailed, stopping, removed},
       false},
      {"the service refuses to stop: its process is ended",
       true,
       fakeService("RUNNING", false, true, exit1),
       {"kestrovad.exe uninstall", "query", "stop", "wait 20s", "end process", "wait 10s", "delete"},
       {"[uninstall] running kestrovad uninstall", verbFailed, stopping, ending, removed},
       false},
      {"nothing ends it: still running, said so",
       true,
       fakeService("RUNNING", false, false, exit1),
       {"kestrovad.exe uninstall", "query", "stop", "wait 20s", "end process", "wait 10s", "delete"},
       {"[uninstall] running kestrovad uninstall", verbFailed, stopping, ending,
        "[uninstall] warning: end the process of service \"Kestrova Service\": access denied", removed},
       true},
  };
  // Taken by value because running the ops changes the fake's state and calls, while the table is
  // const.
  for (Case c : cases) {
    // The scratch file system is shared by the rows, so the program file of an earlier row has to
    // go before a row that expects it to be absent.
    fs::remove_all(scratch.Host("Kestrova"));
    if (c.program) touch(scratch.Host("Kestrova\\kestrovad.exe"));
    Lines out;
    base::Error err = uninstall::unregisterServiceStep(scratch.fs(), c.svc.ops(), dir, out.log());
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.what << ": " << err.message();
    EXPECT_EQ(c.svc.calls, c.wantCalls) << c.what;
    EXPECT_EQ(out.lines, c.wantLog) << c.what;
  }
}

// A non-empty text from stillRunning is the reason the product counts as running. It goes into
// both the error and the log, and the entry's removal is skipped.
TEST(RunWith, AProductStillRunningKeepsTheEntryAndFails) {
  Recorder rec;
  uninstall::Steps s = rec.steps();
  s.stillRunning = [](const std::string&) { return std::string("its service is active"); };
  Lines out;
  base::Error err = uninstall::runWith("C:\\K", s, out.log());
  EXPECT_EQ(
      err.message(),
      "uninstall incomplete: Kestrova is still running (its service is active); the uninstall entry is kept");
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "arp"), 0);
  EXPECT_EQ(
      out.lines.back(),
      "[uninstall] Kestrova is still running (its service is active): the uninstall entry stays so that the "
      "uninstall can be run again");

  // An empty text means nothing is running. The recorder still holds the calls of the first run,
  // so the check looks at the last call and not at the whole list.
  s.stillRunning = [](const std::string&) { return std::string(); };
  EXPECT_FALSE(uninstall::runWith("C:\\K", s, out.log()));
  EXPECT_EQ(rec.calls.back(), "arp");
}

// The result feeds the stillRunning check: empty means stopped with no processes left. Process
// entries are joined with a comma as they are given.
TEST(DescribeStillRunning, ServiceAndProcesses) {
  const servicectl::ToolOutput running{"        STATE              : 4  RUNNING\r\n", {}};
  const servicectl::ToolOutput stopped{"        STATE              : 1  STOPPED\r\n", {}};
  EXPECT_EQ(uninstall::describeStillRunning(stopped, {}), "");
  EXPECT_EQ(uninstall::describeStillRunning(running, {}), "its service is active");
  EXPECT_EQ(uninstall::describeStillRunning(stopped, {"40 (C:\\K\\app\\Kestrova.exe)", "41 (C:\\K\\x.exe)"}),
            "still running from the install folder: 40 (C:\\K\\app\\Kestrova.exe), 41 (C:\\K\\x.exe)");
}

TEST(RemoveInstallState, RecordLockAndServiceStateGoTheLogsStay) {
  testutil::ScratchFS scratch;
  const std::string dir = scratch.Win("Kestrova");
  // The record, the lock and the logs sit beside the install folder and share its name as a
  // prefix, so the removal must pick exact names; matching on the prefix would take the logs too.
  for (const char* f : {"Kestrova.transaction", "Kestrova.apply.lock", "Kestrova.logs\\setup.log",
                        "ProgramData\\Kestrova\\state\\daemon-ready.json"}) {
    touch(scratch.Host(f));
  }
  int taken = 0;
  applylock::LockPrimitive lock = [&](const std::string& path) -> base::Result<applylock::ApplyLock> {
    EXPECT_EQ(path, dir + ".apply.lock");
    ++taken;
    // The lock's release function does nothing, since the test only checks that the lock was asked
    // for once and with the right path.
    return applylock::ApplyLock([] {});
  };
  Lines out;
  uninstall::removeInstallStateWith(scratch.fs(), dir, scratch.Win("ProgramData"), lock, out.log());
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(fs::exists(scratch.Host("Kestrova.transaction")));
  EXPECT_FALSE(fs::exists(scratch.Host("Kestrova.apply.lock")));
  EXPECT_FALSE(fs::exists(scratch.Host("ProgramData\\Kestrova")));
  EXPECT_TRUE(fs::exists(scratch.Host("Kestrova.logs\\setup.log")));
  // The order matters: the record and the state go while the lock is held, the inner folder before
  // its parent, and the lock file last, once the work it guards is done.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[uninstall] removed " + dir + ".transaction",
                           "[uninstall] removed " + scratch.Win("ProgramData\\Kestrova\\state"),
                           "[uninstall] removed " + scratch.Win("ProgramData\\Kestrova"),
                           "[uninstall] removed " + dir + ".apply.lock",
                       }));

  // Another installer at work: its record and state stay; a second run finds nothing.
  touch(scratch.Host("Kestrova.transaction"));
  touch(scratch.Host("ProgramData\\Kestrova\\state\\daemon-ready.json"));
  Lines busy;
  // A lock that cannot be taken is logged with its reason, and nothing behind it is touched.
  uninstall::removeInstallStateWith(
      scratch.fs(), dir, scratch.Win("ProgramData"),
      [](const std::string&) -> base::Result<applylock::ApplyLock> { return base::New("held"); }, busy.log());
  EXPECT_TRUE(fs::exists(scratch.Host("Kestrova.transaction")));
  EXPECT_TRUE(fs::exists(scratch.Host("ProgramData\\Kestrova\\state\\daemon-ready.json")));
  EXPECT_EQ(busy.lines,
            std::vector<std::string>{
                "[uninstall] apply lock: held: leaving the commit record and the service state alone"});

  fs::remove(scratch.Host("Kestrova.transaction"));
  fs::remove_all(scratch.Host("ProgramData"));
  Lines again;
  uninstall::removeInstallStateWith(
      scratch.fs(), dir, scratch.Win("ProgramData"),
      [&](const std::string& path) {
        // No line may be logged for this file although it is deleted. In the first run the lock
        // file was there beforehand and its removal was logged; here it exists only because the
        // lock was taken.
        touch(scratch.Host("Kestrova.apply.lock"));  // as taking the lock makes the file
        return lock(path);
      },
      again.log());
  EXPECT_TRUE(again.lines.empty()) << again.lines.front();
  EXPECT_FALSE(fs::exists(scratch.Host("Kestrova.apply.lock"))) << "the file the lock made goes too";
}

// The two shortcut removals differ only in their folder source and texts.
struct ShortcutCase {
  const char* name;
  std::function<base::Error(const syspaths::PathSource&, host::FileSystem&, const base::LogFunc&)> remove;
  // folderErr and missing are compared as complete texts. removed and failed are format strings
  // filled with the link's path, and failed is just the start of the message, because the system's
  // own wording follows it.
  const char* folderErr;
  const char* removed;
  const char* missing;
  const char* failed;
};

TEST(Shortcuts, RemovedMissingUnreachableFolderAndFailingDelete) {
  const std::vector<ShortcutCase> cases = {
      {"start menu", uninstall::RemoveStartMenuShortcut, "shortcut: all-users Programs folder: no folder",
       "[uninstall] shortcut removed: %s", "[uninstall] shortcut not found  already removed",
       "remove shortcut %q: "},
      {"desktop", uninstall::RemoveDesktopShortcut, "desktop shortcut: public desktop folder: no folder",
       "[uninstall] desktop shortcut removed: %s", "[uninstall] desktop shortcut not found  already removed",
       "remove desktop shortcut %q: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file system for each row, as a row ends with a folder sitting at the link's name.
    testutil::ScratchFS scratch;
    const std::string folder = scratch.Win("Links");
    const std::string link = folder + "\\Kestrova.lnk";
    syspaths::PathSource source = [&] { return base::Result<std::string>(folder); };

    touch(scratch.Host("Links\\Kestrova.lnk"));
    touch(scratch.Host("Links\\Other.lnk"));
    Lines removed;
    EXPECT_FALSE(c.remove(source, scratch.fs(), removed.log()));
    EXPECT_EQ(removed.lines, std::vector<std::string>{base::Sprintf(c.removed, link)});
    EXPECT_FALSE(fs::exists(scratch.Host("Links\\Kestrova.lnk")));
    EXPECT_TRUE(fs::exists(scratch.Host("Links\\Other.lnk"))) << "only the product's link goes";

    Lines again;
    // A link that is already gone counts as success, so the uninstall can be repeated.
    EXPECT_FALSE(c.remove(source, scratch.fs(), again.log()));
    EXPECT_EQ(again.lines, std::vector<std::string>{c.missing});

    Lines unreachable;
    // The error is returned and not logged here. runWith logs shortcut errors as warnings, so a
    // line from the step as well would report the same failure twice.
    auto err = c.remove([] { return base::Result<std::string>(base::New("no folder")); }, scratch.fs(),
                        unreachable.log());
    EXPECT_EQ(err.message(), c.folderErr);
    EXPECT_TRUE(unreachable.lines.empty());

    // Something that cannot be deleted as a file sits at the link's name.
    touch(scratch.Host("Links\\Kestrova.lnk\\inside"));
    Lines failed;
    err = c.remove(source, scratch.fs(), failed.log());
    ASSERT_TRUE(err);
    // rfind with position 0 looks for a match at the very start, so this is a "starts with" test.
    EXPECT_EQ(err.message().rfind(base::Sprintf(c.failed, link), 0), 0u) << err.message();
    // A not-exist error would be taken for an already removed link, so the blocked delete must
    // stay distinguishable from it.
    EXPECT_FALSE(base::Is(err, base::ErrNotExist));
    EXPECT_TRUE(failed.lines.empty());
  }
}

TEST(RemoveARPEntry, RemovedAlreadyGoneAndRefused) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
  std::vector<std::string> asked;
  base::Error answer;
  // answer is captured by reference, so assigning to it between calls changes what the next delete
  // returns.
  auto del = [&](const std::string& k) {
    asked.push_back(k);
    return answer;
  };

  Lines ok;
  EXPECT_FALSE(uninstall::removeARPEntryWith(del, ok.log()));
  EXPECT_EQ(asked, std::vector<std::string>{key});
  EXPECT_EQ(ok.lines, std::vector<std::string>{"[uninstall] ARP key removed: " + key});

  // A missing key is treated like a missing shortcut: logged as already removed and reported as
  // success.
  answer = base::FromSysCode(base::win32err::kFileNotFound);
  Lines gone;
  EXPECT_FALSE(uninstall::removeARPEntryWith(del, gone.log()));
  EXPECT_EQ(gone.lines, std::vector<std::string>{"[uninstall] ARP key not found  already removed"});

  answer = base::FromSysCode(base::win32err::kAccessDenied);
  Lines refused;
  auto err = uninstall::removeARPEntryWith(del, refused.log());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), base::Sprintf("delete ARP key %q: %v", key, answer));
  // The system code must survive the added message text, so that callers can still tell a refusal
  // from other failures.
  EXPECT_EQ(base::SysCode(err), base::win32err::kAccessDenied);
  EXPECT_TRUE(refused.lines.empty());
}

TEST(RemoveNetfxDir, RemovesTheSiblingAndWarnsOnFailure) {
  std::vector<std::string> removed;
  base::Error answer;
  auto removeAll = [&](const std::string& p) {
    removed.push_back(p);
    return answer;
  };
  Lines ok;
  // The trailing backslash is deliberate. It has to be trimmed before the suffix is added, or the
  // result would be "Kestrova\\.netfx" inside the folder and not its sibling "Kestrova.netfx".
  EXPECT_FALSE(uninstall::RemoveNetfxDir("C:\\Program Files\\Kestrova\\", removeAll, ok.log()));
  EXPECT_EQ(removed, std::vector<std::string>{"C:\\Program Files\\Kestrova.netfx"});
  EXPECT_EQ(ok.lines, std::vector<std::string>{"[uninstall] removed C:\\Program Files\\Kestrova.netfx"});

  answer = base::New("in use");
  Lines failed;
  // This step both logs the warning and returns the error, which fits runWith adding no line of
  // its own for it.
  EXPECT_TRUE(uninstall::RemoveNetfxDir("C:\\Program Files\\Kestrova", removeAll, failed.log()));
  EXPECT_EQ(failed.lines,
            std::vector<std::string>{
                "[uninstall] warning: netfx: remove C:\\Program Files\\Kestrova.netfx: in use"});

  // Cleared so that an empty list below speaks for the root call alone. The error there comes from
  // the refusal and not from answer, because removeAll is not reached.
  removed.clear();
  Lines root;
  EXPECT_TRUE(uninstall::RemoveNetfxDir("C:\\", removeAll, root.log()));
  EXPECT_TRUE(removed.empty()) << "nothing is derived from a root";
  EXPECT_EQ(root.lines, std::vector<std::string>{
                            "[uninstall] warning: netfx: refusing to derive a download dir from \"C:\\\\\""});
}

}  // namespace

// The uninstall sequence with fakes, and its portable steps on a scratch file system.
#include "uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "scratch_fs.h"

namespace {

namespace fs = std::filesystem;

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
  std::vector<std::string> failing;

  base::Error result(const std::string& name) {
    calls.push_back(name);
    for (const auto& f : failing) {
      if (f == name) return base::New(name + " broke");
    }
    return base::Error::success();
  }
  uninstall::Steps steps() {
    uninstall::Steps s;
    auto withDir = [this](std::string name) {
      return [this, name](const std::string& dir) { return result(name + "(" + dir + ")"); };
    };
    auto plain = [this](std::string name) { return [this, name] { return result(name); }; };
    auto voidDir = [this](std::string name) {
      return [this, name](const std::string& dir) { result(name + "(" + dir + ")").ignore(); };
    };
    auto voidPlain = [this](std::string name) { return [this, name] { result(name).ignore(); }; };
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
    return s;
  }
};

constexpr const char* kDir = "C:\\Program Files\\Kestrova";

TEST(RunWith, RunsEveryStepInOrderAutostartBeforeNativeImages) {
  Recorder rec;
  Lines out;
  uninstall::runWith(kDir, rec.steps(), out.log());
  const std::string d = std::string("(") + kDir + ")";
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"service" + d, "terminate" + d, "adapters", "killswitch",
                                                 "network", "startmenu", "desktop", "autostart" + d,
                                                 "ngen" + d, "installdir" + d, "netfx" + d, "arp"}));
  EXPECT_TRUE(out.lines.empty()) << out.lines.front();
}

TEST(RunWith, EveryFailureIsLoggedOrLeftToItsStepAndTheRestRuns) {
  Recorder rec;
  rec.failing = {"service(C:\\K)", "adapters", "startmenu", "desktop", "netfx(C:\\K)", "arp"};
  Lines out;
  uninstall::runWith("C:\\K", rec.steps(), out.log());
  EXPECT_EQ(rec.calls.size(), 12u);
  EXPECT_EQ(rec.calls.back(), "arp") << "a failing shortcut does not keep the entry from being removed";
  // The service, adapter and .NET steps log for themselves; the sequence adds nothing.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "[uninstall] warning: remove shortcut: startmenu broke",
                           "[uninstall] warning: remove desktop shortcut: desktop broke",
                           "[uninstall] warning: remove ARP key: arp broke",
                       }));
}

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
  uninstall::runWith("C:\\K", s, nullptr);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"service(C:\\K)", "terminate(C:\\K)", "startmenu",
                                                 "installdir(C:\\K)", "arp"}));
}

void touch(const std::string& hostPath) {
  fs::create_directories(fs::path(hostPath).parent_path());
  std::ofstream(hostPath) << "x";
}

TEST(UnregisterServiceStep, MissingProgramPresentProgramAndFailingVerb) {
  testutil::ScratchFS scratch;
  const std::string dir = scratch.Win("Kestrova");
  const std::string exe = dir + "\\kestrovad.exe";
  std::vector<std::string> ran;
  base::Error verbErr;
  auto verb = [&](const std::string& path, const std::string& v) {
    ran.push_back(path + " " + v);
    return verbErr;
  };

  Lines missing;
  EXPECT_FALSE(uninstall::unregisterServiceStep(scratch.fs(), verb, dir, missing.log()));
  EXPECT_EQ(missing.lines, std::vector<std::string>{base::Sprintf(
                               "[uninstall] kestrovad not found at %q  skipping service removal", exe)});
  EXPECT_TRUE(ran.empty());

  touch(scratch.Host("Kestrova\\kestrovad.exe"));
  Lines ok;
  EXPECT_FALSE(uninstall::unregisterServiceStep(scratch.fs(), verb, dir, ok.log()));
  EXPECT_EQ(ok.lines, std::vector<std::string>{"[uninstall] running kestrovad uninstall"});
  EXPECT_EQ(ran, std::vector<std::string>{exe + " uninstall"});

  verbErr = base::New("\"kestrovad.exe\" uninstall exited with code 1");
  Lines failed;
  EXPECT_FALSE(uninstall::unregisterServiceStep(scratch.fs(), verb, dir, failed.log()))
      << "the step never fails the uninstall";
  EXPECT_EQ(failed.lines,
            (std::vector<std::string>{
                "[uninstall] running kestrovad uninstall",
                "[uninstall] warning: service uninstall: \"kestrovad.exe\" uninstall exited with code 1",
            }));
}

// The two shortcut removals differ only in their folder source and texts.
struct ShortcutCase {
  const char* name;
  std::function<base::Error(const syspaths::PathSource&, host::FileSystem&, const base::LogFunc&)> remove;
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
    EXPECT_FALSE(c.remove(source, scratch.fs(), again.log()));
    EXPECT_EQ(again.lines, std::vector<std::string>{c.missing});

    Lines unreachable;
    auto err = c.remove([] { return base::Result<std::string>(base::New("no folder")); }, scratch.fs(),
                        unreachable.log());
    EXPECT_EQ(err.message(), c.folderErr);
    EXPECT_TRUE(unreachable.lines.empty());

    // Something that cannot be deleted as a file sits at the link's name.
    touch(scratch.Host("Links\\Kestrova.lnk\\inside"));
    Lines failed;
    err = c.remove(source, scratch.fs(), failed.log());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(base::Sprintf(c.failed, link), 0), 0u) << err.message();
    EXPECT_FALSE(base::Is(err, base::ErrNotExist));
    EXPECT_TRUE(failed.lines.empty());
  }
}

TEST(RemoveARPEntry, RemovedAlreadyGoneAndRefused) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova";
  std::vector<std::string> asked;
  base::Error answer;
  auto del = [&](const std::string& k) {
    asked.push_back(k);
    return answer;
  };

  Lines ok;
  EXPECT_FALSE(uninstall::removeARPEntryWith(del, ok.log()));
  EXPECT_EQ(asked, std::vector<std::string>{key});
  EXPECT_EQ(ok.lines, std::vector<std::string>{"[uninstall] ARP key removed: " + key});

  answer = base::FromSysCode(base::win32err::kFileNotFound);
  Lines gone;
  EXPECT_FALSE(uninstall::removeARPEntryWith(del, gone.log()));
  EXPECT_EQ(gone.lines, std::vector<std::string>{"[uninstall] ARP key not found  already removed"});

  answer = base::FromSysCode(base::win32err::kAccessDenied);
  Lines refused;
  auto err = uninstall::removeARPEntryWith(del, refused.log());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), base::Sprintf("delete ARP key %q: %v", key, answer));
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
  EXPECT_FALSE(uninstall::RemoveNetfxDir("C:\\Program Files\\Kestrova\\", removeAll, ok.log()));
  EXPECT_EQ(removed, std::vector<std::string>{"C:\\Program Files\\Kestrova.netfx"});
  EXPECT_EQ(ok.lines, std::vector<std::string>{"[uninstall] removed C:\\Program Files\\Kestrova.netfx"});

  answer = base::New("in use");
  Lines failed;
  EXPECT_TRUE(uninstall::RemoveNetfxDir("C:\\Program Files\\Kestrova", removeAll, failed.log()));
  EXPECT_EQ(failed.lines,
            std::vector<std::string>{
                "[uninstall] warning: netfx: remove C:\\Program Files\\Kestrova.netfx: in use"});

  removed.clear();
  Lines root;
  EXPECT_TRUE(uninstall::RemoveNetfxDir("C:\\", removeAll, root.log()));
  EXPECT_TRUE(removed.empty()) << "nothing is derived from a root";
  EXPECT_EQ(root.lines, std::vector<std::string>{
                            "[uninstall] warning: netfx: refusing to derive a download dir from \"C:\\\\\""});
}

}  // namespace

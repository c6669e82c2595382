// The system's environment for the hold, and the two entry points the swap driver,
// the health check and the kill-switch lift call.
#include <utility>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/process.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "killswitch/lift.h"
#include "killswitch/upgradeblock.h"
#include "versions/version.h"

namespace killswitch {

namespace {

// Binds the upgrade hold to the real system: the installed binary, the users' settings, the filter
// engine, the intent file and the clock. SetEngine has to run before an environment is built,
// because productionUpgradeBlockEnv copies the engine's functions at that moment. The entry points
// build a fresh environment per call but share the one hold from processHold, which is how a later
// extend or release finds what begin started. Exceptions are caught and logged, so a failure here
// does not stop the caller.
std::mutex engineMu;
// Use the reference only with engineMu held, as SetEngine and CurrentEngine do.
Engine& engineSlot() {
  static Engine* e = new Engine();  // never destroyed: a timer may use it after main returns
  return *e;
}

base::Error noEngine() { return base::New("the filtering platform is not bound in this process"); }

}  // namespace

void SetEngine(Engine engine) {
  std::lock_guard<std::mutex> lk(engineMu);
  engineSlot() = std::move(engine);
}

// Returns a copy, so the lock is not held while the engine's functions run, and a later SetEngine
// does not change an environment already built.
Engine CurrentEngine() {
  std::lock_guard<std::mutex> lk(engineMu);
  return engineSlot();
}

// Answers "" both for an empty dir and for a version that cannot be read; only the second is
// logged. The extend and release paths build their environment with an empty dir and so get ""
// without a probe.
std::string installedVersionAt(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                               const std::string& dir, const base::LogFunc& log) {
  if (dir.empty()) return "";
  versions::BinaryProbe probe;
  probe.installDir = [dir]() -> base::Result<std::string> { return dir; };
  probe.fs = fs;
  probe.runner = base::SystemRunner();
  probe.clock = &clock;
  base::Result<std::string> v = versions::InstalledVersionFromBinary(probe);
  if (!v) {
    if (log) log(base::Sprintf("[upgrade-block] cannot read the installed version (%v)", v.error()));
    return "";
  }
  return *v;
}

// The closures share ownership of fs but hold clock by reference, so the clock must outlive the
// environment and any timer started through it.
UpgradeBlockEnv productionUpgradeBlockEnv(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                          const std::string& dir) {
  base::LogFunc log = base::LogTo(base::ProcessLog());
  Engine engine = CurrentEngine();
  auto hasFilters = engine.subLayerHasFilters;

  UpgradeBlockEnv env;
  env.oldVersion = [fs, &clock, dir, log] { return installedVersionAt(fs, clock, dir, log); };
  // An unbound engine is an error here, so the caller can tell "cannot know" from "not armed";
  // daemonBlockInForce below folds both into false.
  env.armed = [hasFilters]() -> base::Result<bool> {
    if (!hasFilters) return noEngine();
    return hasFilters(std::string(kDaemonSubLayerKey));
  };
  env.alwaysRequested = [log] {
    // The profile list is read when the hold asks, not when the environment is built.
    return anySettingsSaysAlways(ProfileSettingsPaths(log),
                                 [log](const std::string& p) { return ReadSettingsFile(p, log); });
  };
  env.addBlock = [add = engine.addBlock]() -> base::Result<CloseFunc> {
    if (!add) return noEngine();
    return add();
  };
  env.writeIntent = [fs] { return writeProductionAlwaysIntent(*fs); };
  env.removeIntent = [fs, &clock] { killswitch::RemoveKillSwitchIntent(SystemDeps(fs, clock)); };
  env.daemonBlockInForce = [hasFilters] {
    if (!hasFilters) return false;
    base::Result<bool> r = hasFilters(std::string(kDaemonSubLayerKey));
    return r && *r;  // an error counts as "not shown"
  };
  env.sleep = [&clock](base::Duration d) { clock.Sleep(d); };
  env.afterFunc = [&clock](base::Duration d, std::function<void()> f) -> CloseFunc {
    std::shared_ptr<base::Timer> t = clock.AfterFunc(d, std::move(f));
    // The closer shares ownership of the timer, so the timer object exists for as long as someone
    // can still stop it.
    return [t] { t->Stop(); };
  };
  env.logf = log;
  return env;
}

BlockEntryDeps productionEntryDeps(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock) {
  BlockEntryDeps d;
  d.hold = &processHold();
  // A factory rather than a ready environment: begin needs the install folder, while extend and
  // release pass "".
  d.env = [fs, &clock](const std::string& dir) { return productionUpgradeBlockEnv(fs, clock, dir); };
  d.fs = fs;
  d.log = base::LogTo(base::ProcessLog());
  return d;
}

void beginUpgradeKillSwitchBlockWith(const BlockEntryDeps& deps, const std::string& installDir) {
  try {
    if (installDir.empty()) return;
    // Without the service binary this is a fresh install: no old service to stop.
    auto st = deps.fs->Stat(base::winpath::Join(installDir, "kestrovad.exe"));
    // Only a definite "not there" skips the hold. Any other Stat error, such as access denied,
    // goes on to Begin as if the service were installed.
    if (!st && base::Is(st.error(), base::ErrNotExist)) return;
    deps.hold->Begin(deps.env(installDir));
  } catch (...) {
    logUpgradeBlockPanic(deps.log, "begin", base::CurrentExceptionText());
  }
}

void releaseUpgradeKillSwitchBlockWith(const BlockEntryDeps& deps, bool healthy) {
  try {
    UpgradeBlockEnv env = deps.env("");
    if (healthy) {
      deps.hold->ReleaseAfterHealthy(env);
    } else {
      // The failure path ends the hold at once and takes back the Always intent; the healthy path
      // above leaves the ending to ReleaseAfterHealthy.
      deps.hold->release(env, /*removeIntent=*/true);
    }
  } catch (...) {
    logUpgradeBlockPanic(deps.log, "release", base::CurrentExceptionText());
  }
}

void BeginUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                 const std::string& installDir) {
  // The inner function has its own catch, but productionEntryDeps runs before it is entered, so a
  // throw from there is caught only here.
  try {
    beginUpgradeKillSwitchBlockWith(productionEntryDeps(fs, clock), installDir);
  } catch (...) {
    logUpgradeBlockPanic(base::LogTo(base::ProcessLog()), "begin", base::CurrentExceptionText());
  }
}

void ExtendUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock) {
  try {
    BlockEntryDeps deps = productionEntryDeps(fs, clock);
    // Works on the same process-wide hold as begin, with a new environment whose engine is the one
    // bound now.
    deps.hold->Extend(deps.env(""));
  } catch (...) {
    logUpgradeBlockPanic(base::LogTo(base::ProcessLog()), "extend", base::CurrentExceptionText());
  }
}

void ReleaseUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                   bool healthy) {
  try {
    releaseUpgradeKillSwitchBlockWith(productionEntryDeps(fs, clock), healthy);
  } catch (...) {
    logUpgradeBlockPanic(base::LogTo(base::ProcessLog()), "release", base::CurrentExceptionText());
  }
}

}  // namespace killswitch

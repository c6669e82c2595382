#include "upgrade/driver.h"

#include <random>

#include "base/context.h"
#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "processes/holders.h"
#include "syspaths/knownfolders.h"

namespace upgrade {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kStopWait = 15s;
constexpr base::Duration kKillWait = 10s;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

Option KeepPreviousInstall(std::string& previous) {
  return [&previous](swapOpts& o) { o.keepPrevious = &previous; };
}

Driver::Driver(Deps deps) : d_(std::move(deps)), sc_(d_.service) {}

void Driver::logf(const std::string& line) const {
  if (d_.log) d_.log(line);
}

upgrade::Env Driver::env() const {
  upgrade::Env e;
  e.FS = std::make_shared<upgrade::OSFS>(d_.fs);
  e.Logf = d_.log;
  base::Clock* clock = d_.clock;
  e.Sleep = [clock](base::Duration d) { clock->Sleep(d); };
  e.Holders = d_.holders;
  e.Kill = d_.kill;
  return e;
}

void Driver::beginBlock(const std::string& install) {
  if (d_.killSwitch.begin) {
    d_.killSwitch.begin(install);
  } else {
    logf("[upgrade-block] no kill-switch block available (nothing raised)");
  }
}

void Driver::releaseBlock(bool healthy) {
  if (d_.killSwitch.release) {
    d_.killSwitch.release(healthy);
  } else {
    logf("[upgrade-block] no kill-switch block available (nothing released)");
  }
}

bool Driver::hasServiceExe(const std::string& install) {
  auto st = d_.fs->Stat(base::winpath::Join(install, servicectl::kServiceExe));
  return st && !st->IsDir();
}

bool Driver::isDir(const std::string& path) {
  auto st = d_.fs->Stat(path);
  return st && st->IsDir();
}

base::Error Driver::SwapStagingIntoInstall(const std::string& staging, const std::vector<Option>& options) {
  auto install = d_.installDir();
  if (!install) return base::Errorf("apply-update: resolve install dir: %w", install.error());
  swapOpts opts;
  for (const auto& o : options) o(opts);
  auto kept = doSwap(staging, *install, opts.keepPrevious != nullptr);
  if (opts.keepPrevious) *opts.keepPrevious = kept ? *kept : std::string();
  return kept ? base::Error() : kept.error();
}

base::Result<std::string> Driver::doSwap(const std::string& stagingIn, const std::string& install,
                                         bool keep) {
  auto st = ensureSameVolumeStaging(stagingIn, install);
  if (!st) return base::Errorf("apply-update: ensure same-volume staging: %w", st.error());
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() {
      if (f) f();
    }
  } cleanup{st->cleanup};
  const std::string staging = st->path;
  const std::string old = install + ".old";
  const std::string name = d_.serviceName();

  beginBlock(install);

  logf(base::Sprintf("[apply-update] stopping service %q", name));
  if (auto err = stopServiceForSwap(name, install)) {
    releaseBlock(false);
    return base::Errorf("apply-update: %w", err);
  }
  if (isDir(install)) {
    logf(base::Sprintf("[apply-update] terminating UI processes under %s", install));
    terminateRunningApp(install);
  }
  if (isDir(old)) {
    logf(base::Sprintf("[apply-update] removing stale %s", old));
    if (auto err = d_.fs->RemoveAll(old)) {
      logf(base::Sprintf("[apply-update] warning: could not remove stale .old dir: %v", err));
    }
  }
  auto kept = swapDirs(staging, install, old, keep);
  if (!kept) {
    releaseBlock(false);
    if (hasServiceExe(install)) {
      logf(base::Sprintf("[apply-update] swap failed — restarting the previous service %q", name));
      sc_.StartNamedService(name);
    }
    return kept.error();
  }
  logf(base::Sprintf("[apply-update] swap complete: %s updated from %s", install, staging));
  return *kept;
}

base::Result<std::string> Driver::swapDirs(const std::string& staging, const std::string& install,
                                           const std::string& old, bool keep) {
  if (isDir(install)) {
    auto kept = upgrade::Upgrade(staging, install, old, keep, env());
    if (!kept) {
      (void)d_.fs->RemoveAll(staging);
      return kept.error();
    }
    return keep ? *kept : std::string();
  }
  logf(base::Sprintf("[apply-update] fresh install: promoting %s → %s", staging, install));
  if (auto err = d_.fs->Rename(staging, install)) {
    (void)d_.fs->RemoveAll(staging);
    return base::Errorf("apply-update: promote staging (fresh): %w", err);
  }
  return std::string();
}

base::Error Driver::stopServiceForSwap(const std::string& name, const std::string& install) {
  if (!hasServiceExe(install)) return {};
  auto ctx = base::Context::Background();
  auto qf = sc_.RunTool(ctx, servicectl::kScTool, {"qfailure", name}, servicectl::Output::Stdout);
  const bool hadRestart = upper(qf.output).find("RESTART") != std::string::npos;
  sc_.ClearRecoveryActions(name);
  sc_.StopService(name);
  const auto query = sc_.ScQuery();
  bool stopped = sc_.WaitServiceStopped(query, name, kStopWait, servicectl::kPollInterval);
  if (stopped && (!hadRestart || sc_.SettleAfterCrash(name))) return {};

  logf(base::Sprintf("[apply-update] service %q did not stop within 15s — escalating to force-kill by PID",
                     name));
  sc_.ClearRecoveryActions(name);
  auto pid = sc_.GetSwapServicePID(name);
  if (pid && *pid != 0) {
    if (sc_.VerifyPIDIsKestrovad(*pid)) {
      auto out = sc_.RunTool(ctx, servicectl::kTaskkillTool, {"/F", "/PID", std::to_string(*pid)},
                             servicectl::Output::Combined);
      if (out.err && out.output.find("not found") == std::string::npos) {
        logf(base::Sprintf("[apply-update] warning: force-kill PID %d for service %q: %v (output: %s)", *pid,
                           name, out.err, trim(out.output)));
      } else {
        logf(base::Sprintf("[apply-update] force-killed service %q process (PID %d)", name, *pid));
      }
    } else {
      logf(base::Sprintf(
          "[apply-update] warning: PID %d for service %q no longer matches kestrovad.exe (PID reuse guard) — "
          "skipping force-kill",
          *pid, name));
    }
  } else {
    logf(base::Sprintf("[apply-update] warning: could not resolve PID for service %q — cannot force-kill",
                       name));
  }
  if (sc_.WaitServiceStopped(query, name, kKillWait, servicectl::kPollInterval)) return {};
  if (hadRestart) sc_.RearmRecoveryActions(name);
  return base::Errorf(
      "service %q still running after stop + force-kill escalation — refusing to swap the install directory "
      "out "
      "from under it",
      name);
}

bool Driver::sameVolume(const std::string& a, const std::string& b) const {
  auto vol = [this](const std::string& p) {
    return d_.volumeOf ? d_.volumeOf(p) : base::winpath::VolumeName(p);
  };
  return base::winpath::EqualFoldASCII(vol(a), vol(b));
}

base::Result<Driver::Staging> Driver::ensureSameVolumeStaging(const std::string& staging,
                                                              const std::string& install) {
  if (sameVolume(staging, install)) return Staging{staging, [] {}};
  logf(
      base::Sprintf("[apply-update] staging %q is on a different volume from install dir %q — copying to "
                    "same-volume scratch",
                    staging, install));
  const std::string parent = base::winpath::Dir(install);
  std::string scratch;
  base::Error mkErr;
  // Only the unique name is wanted: the directory is created to claim it and removed
  // again, so the first directory the copy creates is the scratch root itself.
  for (int i = 0; i < 100; i++) {
    scratch = base::winpath::Join(parent, std::string(kScratchPrefix) + d_.randomSuffix());
    mkErr = d_.fs->Mkdir(scratch);
    if (!mkErr || !base::Is(mkErr, base::ErrExist)) break;
  }
  if (mkErr) return base::Errorf("create same-volume staging dir in %q: %w", parent, mkErr);
  (void)d_.fs->Remove(scratch);
  if (auto err = copyTree(staging, scratch)) {
    (void)d_.fs->RemoveAll(scratch);
    return base::Errorf("copy staging to same-volume scratch %q: %w", scratch, err);
  }
  logf(base::Sprintf("[apply-update] staging copied to same-volume scratch: %s", scratch));
  auto fs = d_.fs;
  return Staging{scratch, [fs, scratch] { (void)fs->RemoveAll(scratch); }};
}

// Creates to with its missing parents, then copies from's entries into it; links are
// neither followed nor copied.
base::Error Driver::copyTree(const std::string& from, const std::string& to) {
  auto info = d_.fs->Lstat(from);
  if (!info) return info.error();
  if (!info->IsDir() || info->IsReparse()) {
    if (info->IsRegular()) return copyFileAtPath(from, to);
    return {};
  }
  // MkdirAll: create each missing ancestor, the deepest last.
  std::vector<std::string> missing;
  for (std::string p = to; !p.empty(); p = base::winpath::Dir(p)) {
    auto st = d_.fs->Stat(p);
    if (st) break;
    missing.push_back(p);
    if (base::winpath::Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto err = d_.fs->Mkdir(*it); err && !base::Is(err, base::ErrExist)) return err;
  }
  auto entries = d_.fs->ReadDir(from);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (auto err = copyTree(base::winpath::Join(from, e.name), base::winpath::Join(to, e.name))) return err;
  }
  return {};
}

base::Error Driver::copyFileAtPath(const std::string& src, const std::string& dst) {
  auto in = d_.fs->Open(src);
  if (!in) return in.error();
  auto out = d_.fs->Create(dst, host::CreateMode::Truncate);
  if (!out) return out.error();
  char buf[64 * 1024];
  for (;;) {
    auto n = (*in)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    auto w = (*out)->Write(std::string_view(buf, *n));
    if (!w) return w.error();
  }
  (void)(*in)->Close();
  (void)(*out)->Close();
  return {};
}

void Driver::terminateRunningApp(const std::string& dir) {
  processes::Terminator t;
  t.processes = d_.processes;
  t.killByName = [this](const std::string& exe) {
    sc_.RunTool(base::Context::Background(), servicectl::kTaskkillTool, {"/F", "/IM", exe},
                servicectl::Output::Log);
  };
  t.clock = d_.clock;
  t.log = d_.log;
  processes::EndProcessesUnder(dir, t);
}

base::Error Driver::RestorePreviousInstall(const std::string& previous) {
  auto install = d_.installDir();
  if (!install) return base::Errorf("apply-update: resolve install dir: %w", install.error());
  if (previous.empty())
    return base::Errorf("apply-update: %w (no previous install was kept)", upgrade::ErrNoParkedInstall);
  logf(base::Sprintf("[apply-update] rolling back: restoring the previous install from %s", previous));
  releaseBlock(false);
  const std::string name = d_.serviceName();
  if (auto err = stopServiceForSwap(name, *install)) return base::Errorf("apply-update: rollback: %w", err);
  terminateRunningApp(*install);
  if (auto err = upgrade::Restore(*install, previous, env()))
    return base::Errorf("apply-update: rollback: %w", err);
  logf(base::Sprintf("[apply-update] rollback complete: %s is the previous install again", *install));
  return {};
}

void Driver::DiscardPreviousInstall(const std::string& previous) {
  if (previous.empty()) return;
  if (auto err = d_.fs->RemoveAll(previous)) {
    logf(
        base::Sprintf("[apply-update] warning: could not remove the previous install %s: %v", previous, err));
  }
}

std::string randomHexSuffix() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  return base::Sprintf("%016x", gen());
}

Deps ProductionDeps(base::LogFunc log) {
  Deps d;
  d.installDir = [] { return syspaths::InstallDir(syspaths::KnownProgramFiles); };
  d.serviceName = [] { return servicectl::ServiceName(); };
  d.fs = host::NativeFileSystem();
  d.service = servicectl::ProductionDeps(log);
  d.clock = &base::SystemClock();
  d.log = log;
  d.holders = processes::RestartManagerHolders;
  d.kill = processes::TerminateHolder;
  d.processes = processes::SystemProcesses();
  d.volumeOf = SystemVolumeOf;
  d.randomSuffix = randomHexSuffix;
  return d;
}

}  // namespace upgrade

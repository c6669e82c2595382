/*
 * Makes sure .NET Framework 4.8 is present, installing it when the registry shows an older release
 * or none. Ensure checks the registry, prepares the folder, checks free space, obtains the
 * redistributable by download or local copy, renames it, opens it locked, proves it and runs it,
 * then reads the registry again. The order matters: the file is locked before it is verified and
 * stays locked while it runs, so what was proven is what is executed. Outside effects go through
 * functions in Options, which withDefaults fills where they are empty.
 */
#include "netfx/ensure.h"

#include "base/fmt.h"
#include "base/scope.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "kestrova/settings.h"
#include "netfx/testoverride.h"
#include "netfx/url.h"
#include "securefolders/securedir.h"

namespace netfx {

namespace {

// The setup's own log, written beside the redistributable; the cleanup in Ensure leaves it in
// place.
constexpr const char* kLogName = "ndp48.log";

// An absent file counts as removed; other failures are passed on.
base::Error removeIfExists(host::FileSystem& fs, const std::string& path) {
  base::Error err = fs.Remove(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error::success();
}

}  // namespace

Pin BuiltinPin() { return Pin{"ndp48-x86-x64-allos-enu.exe", 121346568, KV_NETFX_SHA256}; }

// The order is the order of the tries. With the default of five retries there are six tries, so
// each entry is used once and each mirror gets a second chance after the other.
std::vector<std::string> DefaultSources() {
  const std::string mirrorPath = "/windows/prereq/ndp48-x86-x64-allos-enu.exe";
  const std::string a = std::string("https://") + KV_NETFX_MIRROR_A_HOST + mirrorPath;
  const std::string b = std::string("https://") + KV_NETFX_MIRROR_B_HOST + mirrorPath;
  return {
      std::string("https://") + KV_NETFX_SHORTLINK_HOST + "/fwlink/?linkid=2088631",
      std::string("https://") + KV_NETFX_DIRECT_HOST +
          "/download/f/3/a/f3a6af84-da23-40a5-8d1c-49cc10c8e76f/NDP48-x86-x64-AllOS-ENU.exe",
      a,
      b,
      a,
      b,
  };
}

Options DefaultOptions(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, const std::string& dir) {
  Options o;
  o.Dir = dir;
  o.FS = std::move(fs);
  o.Clock = &clock;
  o.Sources = DefaultSources();
  o.Pin = BuiltinPin();
  o.ReadRelease = ReadReleaseOS;
  o.MaxRetries = 5;
  o.StallTimeout = std::chrono::seconds(60);
  o.BackoffBase = std::chrono::seconds(1);
  o.BackoffCap = std::chrono::seconds(30);
  o.RunTimeout = std::chrono::minutes(20);
  // 2 GiB, 2147483648 bytes; the shift is done in 64 bits because the value does not fit a 32-bit
  // int.
  o.InstallHeadroom = int64_t{2} << 30;
  if (auto ov = activeTestOverride()) {
    o.ForceNotInstalled = ov->ForceNotInstalled;
    o.LocalRedist = ov->LocalRedist;
    // Empty override values keep the built-in sources and pin. The pin is replaced as a whole,
    // judged by its digest, so an override has to bring its file name and size as well.
    if (!ov->Sources.empty()) o.Sources = ov->Sources;
    if (!ov->Pin.SHA256.empty()) o.Pin = ov->Pin;
  }
  return o;
}

// Works on its own copy and fills only what is unset or out of range. Sources, the pin,
// BackoffBase and InstallHeadroom are left as given: a zero base means no waiting, and an empty
// source list fails later in fetchAll. Ensure calls this before it checks FS for null, so FS may
// only be captured here, not used.
Options withDefaults(Options o) {
  if (!o.ReadRelease) o.ReadRelease = ReadReleaseOS;
  if (o.MaxRetries < 0) o.MaxRetries = 0;
  if (o.StallTimeout <= base::Duration::zero()) o.StallTimeout = std::chrono::seconds(60);
  if (o.BackoffCap <= base::Duration::zero()) o.BackoffCap = std::chrono::seconds(30);
  if (o.RunTimeout <= base::Duration::zero()) o.RunTimeout = std::chrono::minutes(20);
  if (!o.HTTPClient) o.HTTPClient = std::make_shared<netfx::HTTPClient>(SystemTransport(), checkRedirect);
  if (!o.FreeSpace) o.FreeSpace = freeSpaceOS;
  if (!o.Run) o.Run = execRun(base::SystemRunner());
  if (!o.Sleep) o.Sleep = sleepCtx;
  if (!o.Logf) o.Logf = [](const std::string&) {};
  if (!o.MkdirAdmin) {
#ifdef _WIN32
    o.MkdirAdmin = securefolders::MkdirAdminWindows;
#else
    // Captures the shared pointer by value, since the function outlives this local o.
    o.MkdirAdmin = [fs = o.FS](const std::string& path, bool) {
      return securefolders::MkdirPlain(*fs, path);
    };
#endif
  }
  if (!o.OpenLocked) {
#ifdef _WIN32
    o.OpenLocked = openLocked;
#else
    o.OpenLocked = [fs = o.FS](const std::string& path) { return openLockedFS(*fs, path); };
#endif
  }
  return o;
}

// Only 0, 1641 and 3010 count as installed; a code not listed is a failure. Success here is
// provisional, because Ensure still reads the registry afterwards.
ExitClass ClassifyExit(int code) {
  switch (code) {
    case 0:
      return {ExitOutcome::Installed, "installed"};
    case 1602:
      return {ExitOutcome::Failed, "the .NET Framework 4.8 setup was cancelled (1602)"};
    case 1618:
      return {ExitOutcome::Failed, "another installation is already in progress (1618)"};
    case 1638:
      return {ExitOutcome::Failed, "another version of .NET Framework 4 is already installed (1638)"};
    case 1641:
      return {ExitOutcome::InstalledRestart, "installed; the installer started a restart (1641)"};
    case 3010:
      return {ExitOutcome::InstalledRestart, "installed; a restart is required to finish (3010)"};
    case 5100:
      return {ExitOutcome::Failed, "this PC does not meet the .NET Framework 4.8 requirements (5100)"};
    default:
      return {ExitOutcome::Failed, base::Sprintf("the .NET Framework 4.8 setup failed (exit code %d)", code)};
  }
}

// The name is joined to the download folder, and the result is deleted, written and executed, so
// it must not lead elsewhere: "..", "a\\b.exe" and "C:x.exe" are all refused. Only the digest's
// length is checked; 64 characters that are not hexadecimal fail later in verifyHandle.
base::Error validatePin(const Pin& pin) {
  const std::string& n = pin.FileName;
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\:") != std::string::npos) {
    return base::Errorf("netfx: invalid pinned file name %q", n);
  }
  if (pin.Size <= 0 || pin.SHA256.size() != 64) return base::New("netfx: the pin has no size or sha256");
  return base::Error::success();
}

base::Error prepareDir(host::FileSystem& fs, const securefolders::MkdirAdminFunc& mkdirAdmin,
                       const std::string& dir) {
  if (dir.empty() || !base::winpath::IsAbs(dir)) {
    return base::Errorf("%w: %q is not an absolute path", ErrUnusableDir, dir);
  }
  if (base::Error err = mkdirAdmin(dir, false)) return base::Errorf("%w: %v", ErrUnusableDir, err);
  // The folder is examined again after creation, because a link or a file at that path must not be
  // taken for the folder the setup runs from.
  auto info = fs.Lstat(dir);
  if (!info) return base::Errorf("%w: %v", ErrUnusableDir, info.error());
  if (info->IsReparse() || !info->IsDir()) {
    return base::Errorf("%w: %q is not a plain directory", ErrUnusableDir, dir);
  }
  return base::Error::success();
}

// The returned function shares ownership of the runner. A code of -1 always comes with an error
// and is not an exit code of the program.
RunFunc execRun(std::shared_ptr<base::ProgramRunner> runner) {
  return [runner](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                  const std::string& dir) -> RunOutcome {
    base::ProgramSpec spec;
    spec.program = exe;
    spec.args = args;
    spec.dir = dir;
    auto r = runner->Run(ctx, spec);
    // Whatever the program did, an ended context means it was killed (or never started).
    if (ctx.Done()) return {-1, base::Errorf("timed out or cancelled: %w", ctx.Err())};
    if (!r) return {-1, r.error()};
    return {r->exitCode, base::Error::success()};
  };
}

// A zero wait still reports a context that has already ended.
base::Error sleepCtx(const base::Context& ctx, base::Duration d) {
  if (d > base::Duration::zero()) ctx.WaitFor(d);
  return ctx.Err();
}

EnsureResult Ensure(const base::Context& ctx, const Options& options) {
  const Options o = withDefaults(options);
  EnsureResult res;
  if (!o.FS || !o.Clock) {
    res.Err = base::New("netfx: Options.FS and Options.Clock are required");
    return res;
  }
  host::FileSystem& fs = *o.FS;
  auto emit = [&](int phase, int64_t done, int64_t total) {
    if (o.Progress) o.Progress(Event{phase, done, total});
  };
  emit(PhaseChecking, 0, 0);

  auto rel = DetectRelease(o.ReadRelease);
  if (!rel) {
    res.Err = base::Errorf("netfx: cannot read the .NET Framework version: %w", rel.error());
    return res;
  }
  res.Release = *rel;
  if (o.ForceNotInstalled) {
    o.Logf(base::Sprintf("netfx: test override: pretending .NET 4.8 is not installed (registry Release=%d)",
                         res.Release));
    // Only this first reading is overridden; the one after the setup uses the real registry value.
    res.Release = 0;
  }
  if (res.Release >= kRelease48) {
    o.Logf(base::Sprintf("netfx: .NET Framework 4.8 present (Release=%d)", res.Release));
    res.AlreadyPresent = true;
    return res;
  }
  o.Logf(
      base::Sprintf("netfx: .NET Framework 4.8 missing (Release=%d, need >= %d)", res.Release, kRelease48));

  // Both checks come before any path is built or file touched, as the code below deletes and
  // creates files under these names.
  if ((res.Err = validatePin(o.Pin))) return res;
  if ((res.Err = prepareDir(fs, o.MkdirAdmin, o.Dir))) return res;

  const std::string target = base::winpath::Join(o.Dir, o.Pin.FileName);
  const std::string partial = target + ".part";
  const std::string logPath = base::winpath::Join(o.Dir, kLogName);

  // Free space: the redistributable's own install needs room beyond the file, and bytes
  // already downloaded by an earlier run need none.
  const int64_t partialBytes = partialSize(fs, partial).value_or(0);
  auto free = o.FreeSpace(o.Dir);
  if (!free) {
    o.Logf(base::Sprintf("netfx: free-space check skipped: %v", free.error()));
  } else {
    // With 2 GiB of headroom, a pin of 121346568 bytes and 100000000 already on disk, 2168830216
    // bytes are needed.
    const int64_t need = o.InstallHeadroom + o.Pin.Size - partialBytes;
    // The sign is tested first, because a negative need would turn into a huge number in the
    // unsigned comparison.
    if (need > 0 && *free < static_cast<uint64_t>(need)) {
      res.Err = base::Errorf("%w: %d bytes free, %d needed", ErrNotEnoughSpace, *free, need);
      return res;
    }
  }

  // Clears a target left by an earlier run before the new file takes its name. A failure here
  // returns before the cleanup is set up, so a partial file stays for a later call.
  if (base::Error err = removeIfExists(fs, target)) {
    res.Err = base::Errorf("netfx: %w", err);
    return res;
  }
  // From here on neither file outlives the call, success included. The locked handle
  // below is declared later, so it is closed before these removals run.
  base::OnExit leftovers([&fs, &target, &partial]() {
    fs.Remove(target).ignore();
    fs.Remove(partial).ignore();
  });

  if (!o.LocalRedist.empty()) {
    o.Logf("netfx: test override: using local redistributable instead of a download");
    if ((res.Err = copyLocal(fs, o.LocalRedist, partial, o.Pin.FileName, o.Pin.Size, o.Pin.SHA256)))
      return res;
  } else {
    emit(PhaseDownloading, partialBytes, o.Pin.Size);
    Downloader d;
    d.client = o.HTTPClient;
    d.pin = o.Pin;
    d.stall = o.StallTimeout;
    // Holds emit by reference, which is sound because d is destroyed at the end of this block.
    d.progress = [&emit, size = o.Pin.Size](int64_t done) { emit(PhaseDownloading, done, size); };
    d.log = o.Logf;
    d.clock = o.Clock;
    d.fs = &fs;
    if ((res.Err = d.fetchAll(ctx, o.Sources, partial, o.MaxRetries, o.BackoffBase, o.BackoffCap, o.Sleep))) {
      return res;
    }
  }

  // The final name is given only after the download or copy has succeeded. The cleanup then finds
  // no partial file and ignores that.
  if (base::Error err = fs.Rename(partial, target)) {
    res.Err = base::Errorf("netfx: %w", err);
    return res;
  }
  // Held open until the call returns: the proven file cannot be replaced, written or
  // deleted before or while it runs.
  auto locked = o.OpenLocked(target);
  if (!locked) {
    res.Err = base::Errorf("netfx: %w", locked.error());
    return res;
  }

  emit(PhaseVerifying, 0, o.Pin.Size);
  if ((res.Err = verifyHandle(**locked, o.Pin.FileName, o.Pin.Size, o.Pin.SHA256))) return res;

  emit(PhaseInstalling, 0, 0);
  // Derived from the caller's context, so the setup ends at the caller's cancellation or at
  // RunTimeout, whichever comes first.
  auto [runCtx, cancelRun] = ctx.WithTimeout(*o.Clock, o.RunTimeout);
  base::OnExit releaseDeadline([cancel = cancelRun]() { cancel(base::Error()); });
  // The setup runs quietly and is told not to restart the PC; the need for a restart reaches the
  // caller through RestartRecommended.
  const std::vector<std::string> args = {"/q", "/norestart", "/ChainingPackage", "Kestrova", "/log", logPath};
  o.Logf(base::Sprintf("netfx: running the .NET Framework 4.8 setup (log %s)", logPath));
  RunOutcome run = o.Run(runCtx, target, args, o.Dir);
  res.ExitCode = run.Code;
  // Checked before the exit code is classified; otherwise the -1 of a run that timed out would be
  // reported as a failure code of the setup.
  if (run.Err) {
    res.Err = base::Errorf("netfx: .NET Framework 4.8 setup did not complete: %w", run.Err);
    return res;
  }

  ExitClass cls = ClassifyExit(run.Code);
  o.Logf(base::Sprintf("netfx: setup exited %d: %s", run.Code, cls.Reason));
  if (cls.Outcome == ExitOutcome::Failed) {
    res.Err = base::Make<ExitError>(run.Code, cls.Reason);
    return res;
  }

  // An exit code alone is not taken as proof. The release must now reach kRelease48, also when the
  // setup asks for a restart.
  auto after = DetectRelease(o.ReadRelease);
  if (!after) {
    res.Err = base::Errorf("netfx: cannot re-read the .NET Framework version: %w", after.error());
    return res;
  }
  res.Release = *after;
  if (res.Release < kRelease48) {
    res.Err = base::Errorf("%w (Release=%d, need >= %d)", ErrStillNotInstalled, res.Release, kRelease48);
    return res;
  }
  res.RestartRecommended = cls.Outcome == ExitOutcome::InstalledRestart;
  return res;
}

}  // namespace netfx

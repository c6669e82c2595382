// The .NET Framework 4.8 prerequisite: read the installed release; when 4.8 is missing,
// obtain the vendor's offline redistributable (download or local copy), prove it
// against the pin through a handle held open, run it silently under a deadline,
// classify its exit code and prove from the registry that 4.8 is now there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "host/fs.h"
#include "netfx/download.h"
#include "netfx/errors.h"
#include "netfx/http.h"
#include "netfx/release.h"
#include "securefolders/securedir.h"

namespace netfx {

// The progress phases; the pipeline turns them into window texts.
enum Phase : int {
  PhaseChecking = 0,     // once, when Ensure starts
  PhaseDownloading = 1,  // at the start (Done = bytes already on disk) and after every chunk
  PhaseVerifying = 2,    // before the digest check (Done 0, Total = pinned size)
  PhaseInstalling = 3,   // before the redistributable starts (Done 0, Total 0)
};

struct Event {
  int Phase = PhaseChecking;
  int64_t Done = 0;   // bytes
  int64_t Total = 0;  // bytes
};

// How a run of the redistributable ended: its exit code (-1 when it did not start or
// was killed), or an error when it did not complete.
struct RunOutcome {
  int Code = 0;
  base::Error Err{};
};
// Starts exe with args in the working folder dir and waits; killed when ctx ends.
using RunFunc = std::function<RunOutcome(const base::Context& ctx, const std::string& exe,
                                         const std::vector<std::string>& args, const std::string& dir)>;
using FreeSpaceFunc = std::function<base::Result<uint64_t>(const std::string& folder)>;
using OpenLockedFunc = std::function<base::Result<std::unique_ptr<LockedFile>>(const std::string& path)>;

// The file name and size of the vendor's offline redistributable, and the digest this
// build trusts (a build setting, KV_NETFX_SHA256).
Pin BuiltinPin();

// The six default sources, all https: the vendor's short link, the vendor's direct
// download, product mirror A, mirror B, A again, B again (the hosts are build settings).
std::vector<std::string> DefaultSources();

// What Ensure runs with. The fields up to Logf are the step's own; the ones after them
// are the seams the rest of its effects go through.
struct Options {
  std::string Dir;                   // absolute download folder (the install directory + ".netfx")
  std::vector<std::string> Sources;  // tried in order, round-robin
  netfx::Pin Pin;
  bool ForceNotInstalled = false;  // treat the machine as lacking 4.8 whatever the registry says
  std::string LocalRedist;         // a local redistributable to copy instead of downloading
  ReleaseReader ReadRelease;       // unset: ReadReleaseOS
  int MaxRetries = 0;              // tries after the first; negative becomes 0
  base::Duration StallTimeout{0};  // 0 or less becomes 60 s
  base::Duration BackoffBase{0};   // wait before the second try, doubled before each further one
  base::Duration BackoffCap{0};    // 0 or less becomes 30 s
  base::Duration RunTimeout{0};    // the redistributable's deadline; 0 or less becomes 20 min
  int64_t InstallHeadroom = 0;     // free space the redistributable's install needs beyond the file
  std::shared_ptr<netfx::HTTPClient> HTTPClient;  // unset: SystemTransport with checkRedirect
  FreeSpaceFunc FreeSpace;                        // unset: freeSpaceOS
  RunFunc Run;                                    // unset: execRun over the system runner
  SleepFunc Sleep;                                // unset: sleepCtx
  std::function<void(const Event&)> Progress;     // unset: no events
  base::LogFunc Logf;                             // unset: discarded

  base::Clock* Clock = nullptr;          // required: the stall timer and the run deadline
  std::shared_ptr<host::FileSystem> FS;  // required: the download folder and the redistributable
  OpenLockedFunc OpenLocked;             // unset: openLocked (Windows) / openLockedFS over FS
  // Creates or repairs the protected download folder. Unset: the admin-only creator on
  // Windows; on Linux, which has no access lists, a reparse-refusing mkdir over FS.
  securefolders::MkdirAdminFunc MkdirAdmin;
};

// The options of a real run on the machine's file system and clock: Dir = dir, the six
// sources, the built-in pin, 5 retries, 60 s stall, 1 s / 30 s back-off, 20 min run
// deadline, 2 GiB headroom; an enabled test override then sets ForceNotInstalled and
// LocalRedist, replaces Sources when its list is not empty and the whole Pin when its
// digest is not empty.
//
//   auto o = netfx::DefaultOptions(fs, clock, base::winpath::Clean(installDir) + ".netfx");
//   o.Progress = ...; o.Logf = log;
//   auto r = netfx::Ensure(ctx, o);
Options DefaultOptions(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, const std::string& dir);

// The unset seams filled in and the out-of-range numbers corrected (see Options); FS and
// Clock stay as given.
Options withDefaults(Options o);

// What Ensure reports: whether 4.8 was already present, whether a restart is
// recommended, the Release value read last, the redistributable's exit code (0 when it
// did not run) and the error.
struct EnsureResult {
  bool AlreadyPresent = false;
  bool RestartRecommended = false;
  uint32_t Release = 0;
  int ExitCode = 0;
  base::Error Err{};
};

// Makes sure .NET Framework 4.8 is present (see the file comment). Every failure before
// the redistributable runs leaves the machine as it was, apart from the download folder;
// the redistributable and its partial download never outlive the call. Without FS or
// Clock nothing is done: "netfx: Options.FS and Options.Clock are required".
EnsureResult Ensure(const base::Context& ctx, const Options& options);

enum class ExitOutcome { Failed, Installed, InstalledRestart };
struct ExitClass {
  ExitOutcome Outcome = ExitOutcome::Failed;
  std::string Reason;
};
// The meaning of the redistributable's exit code: 0 installed; 1641 and 3010 installed
// with a restart; 1602, 1618, 1638, 5100 and every other code failed.
ExitClass ClassifyExit(int code);

// The pin must name a bare file ("netfx: invalid pinned file name %q") and carry a size
// and a 64-character digest ("netfx: the pin has no size or sha256").
base::Error validatePin(const Pin& pin);

// Creates or re-secures the download folder through securefolders::mkdirAdmin
// (Administrators and SYSTEM only), then refuses anything but a plain directory; every
// failure wraps ErrUnusableDir.
base::Error prepareDir(host::FileSystem& fs, const securefolders::MkdirAdminFunc& mkdirAdmin,
                       const std::string& dir);

// The production RunFunc: the program through runner with a hidden console, killed when
// the context ends; an ended context is -1 with "timed out or cancelled: %w".
RunFunc execRun(std::shared_ptr<base::ProgramRunner> runner);

// The free bytes available to the caller on the folder's volume.
base::Result<uint64_t> freeSpaceOS(const std::string& folder);

// Waits d (real time) or until ctx ends, returning ctx's error then; d <= 0 returns at
// once.
base::Error sleepCtx(const base::Context& ctx, base::Duration d);

}  // namespace netfx

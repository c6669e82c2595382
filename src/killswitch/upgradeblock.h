// Setup's own kill-switch block across an upgrade. Service builds older than 10.0.58
// disarm the user's kill switch when their service stops, so while the old service is
// down and the new one is not yet up, traffic would leak. Just before the swap stops
// the old service, Setup adds a block of its own (a dynamic filtering session, so
// Windows removes it if Setup dies) and releases it once the new service is healthy,
// when the swap fails, or after a fixed limit. When a user asked for the Always mode,
// Setup also leaves an intent file that makes the new service arm at its start.
//
// Everything here is best effort: a failure is logged and the swap goes on.
//
//   killswitch::SetEngine({wfpAddBlock, wfpSubLayerHasFilters});   // once, at start
//   killswitch::BeginUpgradeKillSwitchBlock(fs, clock, installDir);  // before the stop
//   killswitch::ReleaseUpgradeKillSwitchBlock(fs, clock, healthy);   // when it is decided
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/log.h"
#include "freshness/seqfile.h"
#include "host/fs.h"
#include "killswitch/engine.h"
#include "securefolders/securedir.h"
#include "syspaths/installdir.h"

namespace killswitch {

// Installed builds from this version on keep their kill-switch filters when their
// service stops: Setup then adds nothing.
inline constexpr const char* kKeepsBlockVersion = "10.0.58";
// The sublayers of Setup's block and of the product service's own filters are
// kSetupSubLayerKey and kDaemonSubLayerKey (killswitch/engine.h).

// The longest Setup's block is held, and how long (and how often) the release after a
// healthy start waits for the new service's own block.
inline constexpr base::Duration kHoldLimit = std::chrono::seconds(180);
inline constexpr base::Duration kDaemonBlockWait = std::chrono::seconds(10);
inline constexpr base::Duration kDaemonBlockPoll = std::chrono::milliseconds(250);

// An operation that ends something: closes the block's session, or stops a timer.
using CloseFunc = std::function<void()>;

// The filtering-platform operations, installed once by the process (SetEngine). An
// empty slot behaves as "could not add" / "cannot tell".
struct Engine {
  // Adds Setup's block; on success, the operation that ends it.
  std::function<base::Result<CloseFunc>()> addBlock;
  // Whether the sublayer (its key as GUID text) holds any filter.
  std::function<base::Result<bool>(const std::string& subLayerKey)> subLayerHasFilters;
};
// Installs the engine every later production environment uses (thread-safe).
void SetEngine(Engine engine);
Engine CurrentEngine();

// What the hold works with; productionUpgradeBlockEnv gives the system's, tests fakes.
struct UpgradeBlockEnv {
  // The installed build's version text ("" when it cannot be read).
  std::function<std::string()> oldVersion;
  // Whether the service's kill switch is armed; an error when that cannot be told.
  std::function<base::Result<bool>()> armed;
  // Whether any user's settings ask for the Always mode.
  std::function<bool()> alwaysRequested;
  // Adds the block; its closing operation.
  std::function<base::Result<CloseFunc>()> addBlock;
  std::function<base::Error()> writeIntent;
  std::function<void()> removeIntent;
  // Whether the new service's own kill-switch filters are in force.
  std::function<bool()> daemonBlockInForce;
  std::function<void(base::Duration)> sleep;
  // Runs the operation after the duration on a task of its own; the operation that
  // cancels it.
  std::function<CloseFunc(base::Duration, std::function<void()>)> afterFunc;
  base::LogFunc logf;
};

// What Begin does for an installed version, an armed answer and the users' mode.
struct UpgradePlan {
  bool AddBlock = false;
  bool WriteIntent = false;
  std::string Reason;  // logged after "[upgrade-block] "
};
UpgradePlan planUpgradeBlock(std::string_view installed, bool armed, const base::Error& armedErr,
                             bool always);

// The block's state; the process has exactly one (processHold). Its fields are read
// and written only under mu; closing, cancelling and the intent removal run outside it
// after the fields were cleared, so each runs at most once however releases race.
class UpgradeBlockHold {
 public:
  // Adds the block when the plan says so; whether a block is in force afterwards.
  bool Begin(const UpgradeBlockEnv& env);
  // After the new service proved healthy: waits (up to 10 s) for the new service's
  // own block when this run wrote the Always intent, then releases without removing
  // the intent.
  void ReleaseAfterHealthy(const UpgradeBlockEnv& env);
  // The run is still making progress within its deadlines: the hold limit starts
  // again, so a slow but live upgrade never lapses the block while no service runs.
  // Nothing without a block in force or a timer.
  void Extend(const UpgradeBlockEnv& env);
  // What the hold-limit timer runs.
  void watchdog(const UpgradeBlockEnv& env);
  // Ends the block (and the timer) if one is in force; with removeIntent also removes
  // the intent file when this run wrote it.
  void release(const UpgradeBlockEnv& env, bool removeIntent);

  std::mutex mu;
  CloseFunc closeBlock;  // set while a block is in force
  bool wroteIntent = false;
  CloseFunc stopTimer;
};

// The one hold of the process (never destroyed: a timer may fire after main returns).
UpgradeBlockHold& processHold();

// ---- Users' settings

inline constexpr size_t kMaxSettingsBytes = 1 << 20;

// Reads up to n bytes into buf; 0 at the end.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;
// At most kMaxSettingsBytes from read; nothing on a read error or when there is more.
std::optional<std::string> readLimited(const ReadFunc& read);

// The file's bytes, or nothing: opened as itself (a link is never followed), only a
// plain disk file of at most 1 MiB. Open failures other than "not found" are logged.
std::optional<std::string> ReadSettingsFile(const std::string& path, const base::LogFunc& log);

// True exactly when the settings (a leading UTF-8 byte-order mark dropped) parse, with
// keys matched without regard to case, and KillSwitchEnabled is true and
// KillSwitchActivation is exactly "Always".
bool SettingsSaysAlways(std::string_view data);

using SettingsReader = std::function<std::optional<std::string>(const std::string& path)>;
// Whether the first file that could be read and says Always exists among paths.
bool anySettingsSaysAlways(const std::vector<std::string>& paths, const SettingsReader& read);

// The machine's profile list as the registry gives it.
struct ProfileListing {
  base::Error openErr;             // the list could not be opened (logged)
  std::vector<std::string> names;  // subkey names in registry order
  // ProfileImagePath of one subkey, as stored (not expanded).
  std::function<base::Result<std::string>(const std::string& name)> imagePath;
};
// The settings path of each local, domain or cloud account whose profile folder is a
// plain absolute local path, in the listing's order.
std::vector<std::string> settingsPathsOf(const ProfileListing& list, const base::LogFunc& log);
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList (Linux: an open error).
ProfileListing systemProfileListing();
std::vector<std::string> ProfileSettingsPaths(const base::LogFunc& log);

// ---- The Always intent for the new service

// "the existing kill-switch intent file is not trusted"
extern const base::Error ErrIntentNotTrusted;
inline constexpr const char* kIntentFileName = "killswitch-intent.json";

// The intent file's content, always the same.
struct IntentRecord {
  int Version = 1;
  bool Enabled = true;
  std::string Activation = "Always";
};
// {"version":1,"enabled":true,"activation":"Always"}
std::string encodeIntentRecord(const IntentRecord& r);

// Writes the intent into stateDir (temporary file, flush, rename over the old one).
// stateDir and its parent (Kestrova under ProgramData) must each be a plain folder,
// not a link. With mkdir given, both are created or re-secured through it (users may
// read), the parent first ("kill-switch intent: secure the product folder: %w",
// "kill-switch intent: create the state folder: %w"); without it a missing state
// folder is "kill-switch intent: the state folder is missing".
// An existing intent file is replaced only when it is a plain file owned by
// LocalSystem or Administrators; otherwise the error wraps ErrIntentNotTrusted.
base::Error writeKSAlwaysIntent(host::FileSystem& fs, const std::string& stateDir,
                                const securefolders::MkdirAdminFunc& mkdir,
                                const freshness::Observer& observe);
// The same on fs in <programData>\Kestrova\state with the system's observer and folder
// creator.
base::Error writeAlwaysIntentUnder(host::FileSystem& fs, const syspaths::PathSource& programData);
base::Error writeProductionAlwaysIntent(host::FileSystem& fs);

// Removes <programData>\Kestrova\state\killswitch-intent.json; nothing for an empty
// programData; a missing file is silently fine, the rest is logged.

// ---- The production environment and the entry points

// The first line of "kestrovad.exe --version" run in dir, trimmed; "" for an empty dir
// or on failure (logged).
std::string installedVersionAt(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                               const std::string& dir, const base::LogFunc& log);
// The system's environment over the machine's file system and clock for the install
// directory dir ("" when there is none).
UpgradeBlockEnv productionUpgradeBlockEnv(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                          const std::string& dir);

// What the entry points work with.
struct BlockEntryDeps {
  UpgradeBlockHold* hold = nullptr;
  std::function<UpgradeBlockEnv(const std::string& dir)> env;
  std::shared_ptr<host::FileSystem> fs;  // to see whether the service binary is there
  base::LogFunc log;                     // for contained failures
};
BlockEntryDeps productionEntryDeps(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock);

// "[upgrade-block] internal error in <where> (ignored, the swap goes on): <what>"
void logUpgradeBlockPanic(const base::LogFunc& log, std::string_view where, std::string_view what);

void beginUpgradeKillSwitchBlockWith(const BlockEntryDeps& deps, const std::string& installDir);
void releaseUpgradeKillSwitchBlockWith(const BlockEntryDeps& deps, bool healthy);

// The entry points work on the machine's file system and clock (fs, clock).
// Called by the swap driver just before it stops the old service, with the install
// directory about to be replaced; nothing for a directory without kestrovad.exe.
void BeginUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                 const std::string& installDir);
// Called as the upgrade makes progress (each step of the swap and of the proof): the
// hold limit starts again.
void ExtendUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock);
// Called once the outcome is known: healthy after the health check proved the new
// service; false when the stop or the swap failed, on rollback, and by the lift.
void ReleaseUpgradeKillSwitchBlock(const std::shared_ptr<host::FileSystem>& fs, base::Clock& clock,
                                   bool healthy);

}  // namespace killswitch

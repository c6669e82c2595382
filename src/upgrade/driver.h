// The swap driver: puts a verified staging directory in place of the install directory
// on a live machine. Around the pure engine (swap.h) it does everything that touches
// the running system: it brings the staging tree onto the install volume, holds Setup's
// kill-switch block while the service is down, stops the product service (escalating to
// a verified forced kill), ends the product's UI processes, swaps, and restarts the
// previous service when the swap fails. It also puts a parked previous install back
// (rollback) and discards it (commit).
//
//   upgrade::Driver d(upgrade::ProductionDeps(base::LogTo(base::ProcessLog())));
//   std::string previous;
//   if (auto err = d.SwapStagingIntoInstall(staging, {upgrade::KeepPreviousInstall(previous)})) ...
//   if (postSwapFailed) d.RestorePreviousInstall(previous); else d.DiscardPreviousInstall(previous);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"
#include "upgrade/swap.h"

namespace upgrade {

inline constexpr const char* kScratchPrefix = "Kestrova.staging-";

// Options of one swap.
struct swapOpts {
  std::string* keepPrevious = nullptr;  // receives the parked previous install; null: delete it
};
using Option = std::function<void(swapOpts&)>;
// Keeps the previous install parked and stores where it lies in previous (empty for a
// fresh install, and on failure).
Option KeepPreviousInstall(std::string& previous);

// Setup's own kill-switch block around the time the service is down. Both never fail.
struct KillSwitch {
  std::function<void(const std::string& installDir)> begin;
  std::function<void(bool healthy)> release;
};

// What the driver reaches the system through.
struct Deps {
  std::function<base::Result<std::string>()> installDir;
  std::function<std::string()> serviceName;
  std::shared_ptr<host::FileSystem> fs;
  servicectl::Deps service;  // the service tools (runner, system directory, clock, log)
  base::Clock* clock = nullptr;
  base::LogFunc log;
  // The engine's holder scan and holder termination (empty: none).
  upgrade::HoldersFunc holders;
  upgrade::KillFunc kill;
  KillSwitch killSwitch;  // empty slots do nothing (after one log line saying so)
  processes::ProcessOps processes;
  // The volume of a path ("C:", "\\host\share"); base::VolumeName when empty.
  std::function<std::string(const std::string& path)> volumeOf;
  // A fresh random suffix for the scratch directory's name.
  std::function<std::string()> randomSuffix;
};

// The volume a path lies on: the root GetVolumePathNameW reports on Windows (so a
// mounted folder counts as its own volume), falling back to base::VolumeName.
std::string SystemVolumeOf(const std::string& path);
// Sixteen random hex digits.
std::string randomHexSuffix();

// The production dependencies: the resolved install directory and service name, the
// native file system, servicectl::ProductionDeps, the system clock, the Restart Manager
// holders, the toolhelp process snapshot and the volume of GetVolumePathNameW.
Deps ProductionDeps(base::LogFunc log);

class Driver {
 public:
  explicit Driver(Deps deps);

  base::Error SwapStagingIntoInstall(const std::string& staging, const std::vector<Option>& options = {});
  base::Error RestorePreviousInstall(const std::string& previous);
  void DiscardPreviousInstall(const std::string& previous);

  // Ends every process whose image lies under dir.
  void terminateRunningApp(const std::string& dir);

  // Internal steps, open for tests.
  base::Result<std::string> doSwap(const std::string& staging, const std::string& install, bool keep);
  base::Result<std::string> swapDirs(const std::string& staging, const std::string& install,
                                     const std::string& old, bool keep);
  base::Error stopServiceForSwap(const std::string& name, const std::string& install);
  struct Staging {
    std::string path;
    std::function<void()> cleanup;
  };
  base::Result<Staging> ensureSameVolumeStaging(const std::string& staging, const std::string& install);
  bool sameVolume(const std::string& a, const std::string& b) const;
  base::Error copyFileAtPath(const std::string& src, const std::string& dst);

 private:
  upgrade::Env env() const;
  void beginBlock(const std::string& install);
  void releaseBlock(bool healthy);
  bool hasServiceExe(const std::string& install);
  bool isDir(const std::string& path);
  base::Error copyTree(const std::string& from, const std::string& to);
  void logf(const std::string& line) const;

  Deps d_;
  servicectl::ServiceControl sc_;
};

}  // namespace upgrade

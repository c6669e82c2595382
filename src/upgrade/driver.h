// The swap driver: puts a verified staging directory in place of the install directory
// on a live machine, as changes in the install run's journal, each beside its undo:
// the staging tree brought onto the install volume (undo: removed), the commit record
// begun (undo: removed), Setup's kill-switch block (undo: released as failed; commit:
// released as healthy), the old service stopped (undo: started again with its recovery
// actions re-armed), the old install parked and the new one promoted (undo: moved back),
// the new service (undo: stopped before the files move back). It also finishes an
// upgrade an earlier run left uncommitted (the next run, first thing).
//
//   journal::Journal j;
//   upgrade::Driver d(upgrade::ProductionDeps(fs, clock, log));
//   std::string previous;
//   if (auto err = d.SwapIn(j, staging, &previous)) { j.Undo(); return err; }
//   j.Do(d.NewServiceChange());
//   ...register, prove...
//   j.Commit();  // the parked install deleted, the block released as healthy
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
#include "journal/journal.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"
#include "upgrade/rollback.h"
#include "upgrade/swap.h"

namespace upgrade {

inline constexpr const char* kScratchPrefix = "Kestrova.staging-";

// Setup's own kill-switch block around the time the service is down. Both never fail.
struct KillSwitch {
  std::function<void(const std::string& installDir)> begin;
  std::function<void(bool healthy)> release;
  // The upgrade made progress: the block's hold limit starts again (may be empty).
  std::function<void()> extend;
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

// The production dependencies over the machine's file system and clock: the resolved
// install directory and service name, servicectl::ProductionDeps, the Restart Manager
// holders, the toolhelp process snapshot and the volume of GetVolumePathNameW.
Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log);

// The texts of the undo of the stopped service, when the previous service does not come
// back at once.
inline constexpr const char* kReRegistering =
    "[install] the restored previous service is not RUNNING -- re-registering it from the restored install";
inline constexpr const char* kNotRunning =
    "[install] the restored previous service did not reach RUNNING -- the user must reinstall";

// "upgrade: the previous service did not reach RUNNING": the undo of the stopped service
// could not bring it back (the files may be back).
extern const base::Error ErrPreviousServiceDown;

// What the undo report of a run says about the upgrade: whether the previous service had
// been stopped for the swap, and why the previous files could not be put back (the
// failed undo of a park, a promote or a fresh install's rename).
Undone ReadUndo(const journal::UndoReport& report, bool swapped);

class Driver {
 public:
  explicit Driver(Deps deps);

  // Adds the swap's changes to j in order and stops at the first that fails (returned;
  // the caller undoes j). previous receives where the old install is parked ("" for a
  // fresh install).
  base::Error SwapIn(journal::Journal& j, const std::string& staging, std::string* previous);

  // The change a run adds before it registers the new service: nothing to do; its undo
  // stops whatever service runs from the install directory and ends its processes, so
  // that the files can move back.
  std::unique_ptr<journal::Change> NewServiceChange();

  // Finishes what an earlier run left: an upgrade that was never committed is rolled
  // back (the previous install back in place, its service registered and started with
  // its recovery actions), a committed one only tidied; without a record, a previous
  // install parked while the install directory has no service program is put back.
  // Then the commit record is removed. Runs before anything new is unpacked.
  base::Error RecoverInterruptedUpgrade();

  // Internal steps, open for tests.
  // Stops the service for the swap; a failure leaves its recovery actions as they were.
  // With prepared (made ready for name before), its stop and first query are the runs.
  base::Error stopServiceForSwap(const std::string& name, const std::string& install, bool recovery,
                                 servicectl::PreparedStop* prepared = nullptr);
  // Starts the service again after the files are back, registering it again from the
  // install when it does not reach RUNNING, and re-arms its recovery actions.
  base::Error startPreviousService(const std::string& name, const std::string& install, bool recovery);
  // Whether the service has restart-on-failure recovery actions (sc qfailure).
  bool hasRecoveryActions(const std::string& name);
  base::Result<std::string> ensureSameVolumeStaging(journal::Journal& j, const std::string& staging,
                                                    const std::string& install);
  bool sameVolume(const std::string& a, const std::string& b) const;
  base::Error copyFileAtPath(const std::string& src, const std::string& dst);
  // Ends every process whose image lies under dir.
  void terminateRunningApp(const std::string& dir);

 private:
  Env env() const;
  bool hasServiceExe(const std::string& install);
  bool isDir(const std::string& path);
  base::Error copyTree(const std::string& from, const std::string& to);
  base::Error restoreParked(const std::string& install, const std::string& parked, bool merge);
  void logf(const std::string& line) const;

  Deps d_;
  servicectl::ServiceControl sc_;
  bool hadService_ = true;  // what SwapIn found: the new service's undo removes it when false
  std::string parked_;      // where SwapIn parked the previous install ("" for a fresh one)
};

}  // namespace upgrade

// Install progress shared by the pipeline task and the window task: the controller,
// the phase tables, the preview's demo driver and the .NET progress adapter.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace progress {

struct Progress {
  std::string Phase;  // the line shown beside the spinner
  float Percent = 0;  // 0 to 100
  bool operator==(const Progress&) const = default;
};

// A one-shot broadcast signal: fires once, then stays fired.
class ChangeSignal {
 public:
  void Fire();
  bool Fired() const;
  // Blocks until fired or until d has passed (real time); reports Fired().
  bool WaitFor(base::Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The window was closed while the install had machine changes open: they were undone,
// and the run ends with this error (exit code 1, no message box).
extern const base::Error ErrCancelledByUser;

// The latest published progress, read about sixty times a second by the window.
//
//   progress::ProgressController pc;   // "Preparing…", 0
//   auto sig = pc.Changed();
//   pc.Update("Extracting…", 25);         // sig fires, after the lock is released
class ProgressController {
 public:
  ProgressController();
  void Update(const std::string& phase, float percent);
  Progress Get() const;
  // A waiter on the returned signal wakes once, at the next Update.
  std::shared_ptr<const ChangeSignal> Changed() const;

  // The window's close request and the run's open machine changes meet here, so that a
  // close never ends the process in the middle of a change. The run opens its changes
  // before the first one (refused once the window is ending the process: nothing may
  // start then) and closes them when it ends. RequestClose answers true while changes
  // are open: the run sees CancelRequested, undoes them and ends the process itself;
  // false: nothing is open and none will be, so the window may end the process now.
  bool OpenChanges();
  void CloseChanges();
  bool RequestClose();
  bool CancelRequested() const;

 private:
  mutable std::mutex mu_;
  bool changesOpen_ = false;
  bool closeRequested_ = false;
  bool ending_ = false;
  Progress current_;
  std::shared_ptr<ChangeSignal> notify_;
};

struct Phase {
  const char* Text;
  float Percent;
};

extern const std::array<Phase, 8> kInstallPhases;
extern const std::array<Phase, 6> kDemoPhases;

// Publishes kInstallPhases[index].
void UpdatePhase(ProgressController& pc, size_t index);

// Cycles through kDemoPhases for ever (1.4 s on the 100 % row, 1.5 s on the others).
// Returns only when stop (if given) reports true after a sleep — for tests.
void RunDemoDriver(ProgressController& pc, base::Clock& clock, const std::function<bool()>& stop = nullptr);

// The .NET component's progress event.
enum NetFxPhase : int { PhaseChecking = 0, PhaseDownloading = 1, PhaseVerifying = 2, PhaseInstalling = 3 };
struct NetFxProgress {
  int Phase = PhaseChecking;
  int64_t Done = 0;   // bytes
  int64_t Total = 0;  // bytes
};
using NetFxProgressFunc = std::function<void(const NetFxProgress&)>;

// The callback that turns .NET progress into phase texts at 5 %, publishing the
// download text only when the whole MiB count changes.
NetFxProgressFunc NetfxPhaseUpdater(ProgressController& pc);

}  // namespace progress

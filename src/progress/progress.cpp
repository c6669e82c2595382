// The progress controller, the phase tables, the demo driver and the .NET adapter.
#include "progress/progress.h"

#include "base/fmt.h"

namespace progress {

// Carries install progress from the task doing the work to the one showing it, and settles what a
// close request may do. Update stores the new progress together with a fresh signal and fires the
// old one, so a reader that takes Changed before Get can wait without missing an update.
// OpenChanges and RequestClose test each other's flag under the same mutex, so only one of them
// can win. The demo loop and the .NET callback publish through Update as well.
void ChangeSignal::Fire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool ChangeSignal::Fired() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

bool ChangeSignal::WaitFor(base::Duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is tested before sleeping, so a signal fired earlier returns at once, and a
  // spurious wake-up goes back to waiting for the rest of d.
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

ProgressController::ProgressController()
    : current_{kInstallPhases[0].Text, 0}, notify_(std::make_shared<ChangeSignal>()) {}

void ProgressController::Update(const std::string& phase, float percent) {
  std::shared_ptr<ChangeSignal> fired;
  {
    std::lock_guard<std::mutex> lk(mu_);
    current_ = Progress{phase, percent};
    // Swapped under the same lock as current_: whoever takes the new signal is sure to read this
    // progress or a later one.
    fired = std::exchange(notify_, std::make_shared<ChangeSignal>());
  }
  // Fired after the lock is released, so a woken reader's Get never waits on us.
  fired->Fire();
}

Progress ProgressController::Get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return current_;
}

const base::Error ErrCancelledByUser = base::New("install: cancelled by the user");

bool ProgressController::OpenChanges() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ending_) return false;
  changesOpen_ = true;
  return true;
}

void ProgressController::CloseChanges() {
  std::lock_guard<std::mutex> lk(mu_);
  changesOpen_ = false;
}

bool ProgressController::RequestClose() {
  std::lock_guard<std::mutex> lk(mu_);
  closeRequested_ = true;
  // ending_ stays false here, so once CloseChanges has run, a further RequestClose is needed to
  // get false and bar new changes.
  if (changesOpen_) return true;
  ending_ = true;
  return false;
}

bool ProgressController::CancelRequested() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closeRequested_;
}

std::shared_ptr<const ChangeSignal> ProgressController::Changed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return notify_;
}

const std::array<Phase, 8> kInstallPhases = {{
    {"Preparing\u2026", 5},
    {"Removing previous version\u2026", 12},
    {"Extracting\u2026", 25},
    {"Verifying\u2026", 45},
    {"Installing tunnel engines\u2026", 60},
    {"Registering secure service\u2026", 78},
    {"Creating shortcuts\u2026", 90},
    {"Ready \u2014 launching Kestrova\u2026", 100},
}};

const std::array<Phase, 6> kDemoPhases = {{
    {"Preparing\u2026", 8},
    {"Downloading components\u2026", 26},
    {"Verifying checksums\u2026", 48},
    {"Installing tunnel engines\u2026", 67},
    {"Registering secure service\u2026", 86},
    {"Ready \u2014 launching Kestrova\u2026", 100},
}};

void UpdatePhase(ProgressController& pc, size_t index) {
  // at() throws std::out_of_range for an index of 8 or more.
  pc.Update(kInstallPhases.at(index).Text, kInstallPhases.at(index).Percent);
}

void RunDemoDriver(ProgressController& pc, base::Clock& clock, const std::function<bool()>& stop) {
  using namespace std::chrono_literals;
  for (;;) {
    for (const Phase& p : kDemoPhases) {
      pc.Update(p.Text, p.Percent);
      clock.Sleep(p.Percent == 100 ? base::Duration(1400ms) : base::Duration(1500ms));
      if (stop && stop()) return;
    }
  }
}

NetFxProgressFunc NetfxPhaseUpdater(ProgressController& pc) {
  // One download at a time reports through this callback, so the remembered MiB
  // count needs no lock.
  auto lastMiB = std::make_shared<int64_t>(-1);
  const float percent = kInstallPhases[0].Percent;
  // Copies of the callback share one count through the pointer. pc is held by reference and must
  // outlive them all.
  return [&pc, lastMiB, percent](const NetFxProgress& ev) {
    switch (ev.Phase) {
      case PhaseDownloading: {
        // Whole MiB, rounded down: 1572864 bytes count as 1. The count starts at -1, so even an
        // event with 0 bytes done is published.
        int64_t mib = ev.Done / 1048576;
        if (mib == *lastMiB) return;
        *lastMiB = mib;
        pc.Update(
            base::Sprintf("%s %d / %d MB", "Downloading .NET Framework 4.8\u2026", mib, ev.Total / 1048576),
            percent);
        return;
      }
      case PhaseVerifying:
        pc.Update("Verifying .NET Framework 4.8\u2026", percent);
        return;
      case PhaseInstalling:
        pc.Update("Installing .NET Framework 4.8 (a few minutes)\u2026", percent);
        return;
      default:
        pc.Update("Checking .NET Framework\u2026", percent);
        return;
    }
  };
}

}  // namespace progress

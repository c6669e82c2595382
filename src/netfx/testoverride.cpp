// The test override's record and its switch, behind one lock.
#include "netfx/testoverride.h"

#include <mutex>

namespace netfx {

namespace {
// Guards both variables below. Each function holds it throughout, so no record can be stored
// between the switch-off and the clearing.
std::mutex overrideMu;
bool overrideEnabled = true;
std::optional<TestOverride> overrideRecord;
}  // namespace

bool SetTestOverride(TestOverride o) {
  std::lock_guard<std::mutex> lk(overrideMu);
  if (!overrideEnabled) return false;
  overrideRecord = std::move(o);
  return true;
}

void DisableTestOverride() {
  std::lock_guard<std::mutex> lk(overrideMu);
  overrideEnabled = false;
  overrideRecord.reset();
}

bool testOverrideEnabled() {
  std::lock_guard<std::mutex> lk(overrideMu);
  return overrideEnabled;
}

std::optional<TestOverride> activeTestOverride() {
  std::lock_guard<std::mutex> lk(overrideMu);
  if (!overrideEnabled) return std::nullopt;
  // Returned as a copy, so the caller can use it without the lock while another thread changes the
  // record.
  return overrideRecord;
}

}  // namespace netfx

// The test override's enabled flag. The override record itself (force-not-installed,
// sources, pin, local redistributable) joins this lock with the .NET flow's options.
#include "netfx/testoverride.h"

#include <mutex>

namespace netfx {

namespace {
std::mutex overrideMu;
bool overrideEnabled = true;
}  // namespace

void DisableTestOverride() {
  std::lock_guard<std::mutex> lk(overrideMu);
  overrideEnabled = false;
}

bool testOverrideEnabled() {
  std::lock_guard<std::mutex> lk(overrideMu);
  return overrideEnabled;
}

}  // namespace netfx

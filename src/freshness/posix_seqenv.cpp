// Linux has no file owners to judge as SYSTEM or Administrators: the observation
// fails there, and the logic above it is tested with fake observers.
#include "freshness/seqenv.h"

namespace freshness {

base::Result<freshness::FileObservation> ObserveSeqFile(const std::string& path) {
  return base::New("observing the state folder is not available on this platform");
}

}  // namespace freshness

// Linux has no file owners to judge as SYSTEM or Administrators: the observation
// fails there, and the logic above it is tested with fake observers.
#include "uninstallcore/seqenv.h"

namespace uninstallcore {

base::Result<updatesig::FileObservation> observeSeqFile(const std::string& path) {
  return base::New("observing the state folder is not available on this platform");
}

}  // namespace uninstallcore

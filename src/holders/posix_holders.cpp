// Linux builds have no Restart Manager and no Windows processes: the tools and tests that
// link this package there never scan or end holders.
#include "holders/holders.h"

namespace holders {

base::Result<std::vector<swapcore::Holder>> RestartManagerHolders(const std::string&) {
  return base::New("rstrtmgr.dll unavailable: not a Windows build");
}

base::Error TerminateHolder(const swapcore::Holder& holder) {
  return base::Errorf("open PID %d: not a Windows build", holder.PID);
}

}  // namespace holders

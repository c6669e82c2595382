// Linux builds have no Restart Manager and no Windows processes: the tools and tests that
// link this package there never scan or end holders.
#include "processes/holders.h"

namespace processes {

base::Result<std::vector<processes::Holder>> RestartManagerHolders(host::FileSystem&, base::Clock&,
                                                                   const std::string&) {
  return base::New("rstrtmgr.dll unavailable: not a Windows build");
}

base::Error TerminateHolder(const processes::Holder& holder) {
  return base::Errorf("open PID %d: not a Windows build", holder.PID);
}

}  // namespace processes

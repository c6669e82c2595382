// The marker reader of the Linux build, which has no file owners to judge.
#include "base/fmt.h"
#include "base/winpath.h"
#include "healthcheck/marker.h"

namespace healthcheck {

base::Result<MarkerFile> readDaemonReadyMarkerFrom(const std::string& dir) {
  return base::Errorf("open %s: %v", base::winpath::Join(dir, kMarkerName),
                      base::New("the readiness marker is read on Windows only"));
}

}  // namespace healthcheck

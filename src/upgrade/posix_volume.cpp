// Off Windows there is no process snapshot: termination falls back to ending the app
// by name, and a path's volume is its lexical volume name.
#include "base/fmt.h"
#include "base/winpath.h"
#include "upgrade/driver.h"

namespace upgrade {

std::string SystemVolumeOf(const std::string& path) { return base::winpath::VolumeName(path); }

}  // namespace upgrade

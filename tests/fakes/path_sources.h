// Stand-ins for the system sources behind the path and WOW64 seams: a fixed answer,
// or a failure with the given system error text.
#pragma once

#include <string>

#include "updatesig/installdir.h"
#include "updatesig/toolpath.h"

namespace testutil {

inline updatesig::PathSource path(std::string p) {
  return [p]() -> base::Result<std::string> { return p; };
}
inline updatesig::PathSource failing(std::string text) {
  return [text]() -> base::Result<std::string> { return base::New(text); };
}
inline updatesig::Wow64Query wow(bool v) {
  return [v]() -> base::Result<bool> { return v; };
}

}  // namespace testutil

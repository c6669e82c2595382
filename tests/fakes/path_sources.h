// Stand-ins for the system sources behind the path and WOW64 seams: a fixed answer,
// or a failure with the given system error text.
#pragma once

#include <string>

#include "syspaths/installdir.h"
#include "syspaths/toolpath.h"

namespace testutil {

inline syspaths::PathSource path(std::string p) {
  return [p]() -> base::Result<std::string> { return p; };
}
inline syspaths::PathSource failing(std::string text) {
  return [text]() -> base::Result<std::string> { return base::New(text); };
}
inline syspaths::Wow64Query wow(bool v) {
  return [v]() -> base::Result<bool> { return v; };
}

}  // namespace testutil

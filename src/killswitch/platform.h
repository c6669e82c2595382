// What each platform gives the package: the GUID parser behind mustPlatformGUID and a source
// of fresh random GUIDs.
#pragma once

#include <string>

#include "base/error.h"
#include "killswitch/records.h"

namespace killswitch {

// Parses a braced GUID text ("{...}") as the platform does; "" on success, else the
// parser's error text.
std::string platformParseGUID(const std::string& braced, Guid* out);

// A fresh random GUID (CoCreateGuid on Windows).
base::Result<Guid> NewGUID();

}  // namespace killswitch

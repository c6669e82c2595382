// The payload container compiled into Setup, and its extraction into the staging
// directory with the limits Setup always uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/fs.h"

namespace embed {

// The embedded container's bytes (the demo payload unless the build names another).
std::string_view Container();

// Unpacks the embedded container into staging with payload::DefaultLimits.
//
//   if (base::Error err = embed::ExtractPayload(*fs, staging))
//     return base::Errorf("install: extract payload: %w", err);
base::Error ExtractPayload(host::FileSystem& fs, const std::string& staging);

// Lets the system drop the pages wholly inside bytes [begin, end) of the container from
// the working set; they are read again from the program file if touched later.
void releaseContainerPages(size_t begin, size_t end);

}  // namespace embed

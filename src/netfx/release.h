// Which .NET Framework 4 release the machine has, from the registry value both the
// 64-bit and the 32-bit views may carry.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace netfx {

// "netfx: NDP Release value not present"
extern const base::Error ErrReleaseNotPresent;

// .NET Framework 4.8 is present at this release or above.
inline constexpr uint32_t kRelease48 = 528040;

// Reads the Release value of one registry view: 0 the 64-bit view, 1 the 32-bit one.
// A missing key or value is ErrReleaseNotPresent.
using ReleaseReader = std::function<base::Result<uint32_t>(int view)>;

// The installed release: the 64-bit view first (a value at or above kRelease48 is
// taken at once), then the 32-bit view; the larger value read wins, a missing value
// counting as 0. A view failing otherwise is skipped; when both fail, the first
// failure ("registry view %d: %w") is returned.
//
//   auto rel = netfx::DetectRelease(netfx::ReadReleaseOS);
//   if (!rel || *rel < netfx::kRelease48) log("not present");
base::Result<uint32_t> DetectRelease(const ReleaseReader& read);

// HKLM\SOFTWARE\Microsoft\NET Framework Setup\NDP\v4\Full, value "Release", in the
// given view. A value of 2^32 or more is "netfx: Release value out of range". (Linux
// has no registry: every view fails there.)
base::Result<uint32_t> ReadReleaseOS(int view);

}  // namespace netfx

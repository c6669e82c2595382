// The COM owner and the HRESULT-to-error helper that the window's Direct2D,
// DirectWrite and WIC code share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/win32_owners.h"

namespace ui {

using base::win::ComPtr;

// "ui: <what>: hresult 0x887A0004"
inline base::Error hrError(std::string_view what, HRESULT hr) {
  return base::Errorf("ui: %s: hresult 0x%08X", what, uint32_t(hr));
}

}  // namespace ui

// The COM and GDI owners and the HRESULT-to-error helper that the window's
// DirectWrite, WIC and GDI code share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/win32_owners.h"

namespace ui {

using base::win::ComPtr;

// A memory device context, deleted with DeleteDC.
struct MemoryDcTraits {
  using type = HDC;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type dc) noexcept { return ::DeleteDC(dc) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }
};
using UniqueMemoryDc = base::win::UniqueResource<MemoryDcTraits>;
// A GDI bitmap, deleted with DeleteObject (once no DC has it selected).
struct GdiBitmapTraits {
  using type = HBITMAP;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type b) noexcept { return ::DeleteObject(b) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }
};
using UniqueGdiBitmap = base::win::UniqueResource<GdiBitmapTraits>;

// "ui: <what>: hresult 0x887A0004"
inline base::Error hrError(std::string_view what, HRESULT hr) {
  return base::Errorf("ui: %s: hresult 0x%08X", what, uint32_t(hr));
}

}  // namespace ui

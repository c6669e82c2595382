// A minimal owning pointer for COM interfaces and the HRESULT-to-error helper that the
// window's Direct2D, DirectWrite and WIC code share.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"

namespace ui {

// Holds one reference; Release on destruction or reset.
//
//   ui::Com<IWICImagingFactory> wic;
//   HRESULT hr = CoCreateInstance(..., wic.put());
//   wic->CreateStream(...);
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}
  // Adopts p (no AddRef).
  explicit Com(T* p) : p_(p) {}
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Releases what is held and returns the slot for an out-parameter.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // QueryInterface for U; empty when the object does not implement it.
  template <class U>
  Com<U> as() const {
    Com<U> out;
    if (p_) p_->QueryInterface(__uuidof(U), out.putVoid());
    return out;
  }

 private:
  T* p_ = nullptr;
};

// "ui: <what>: hresult 0x887A0004"
inline base::Error hrError(std::string_view what, HRESULT hr) {
  return base::Errorf("ui: %s: hresult 0x%08X", what, uint32_t(hr));
}

}  // namespace ui

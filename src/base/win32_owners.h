// Move-only owners of Win32 handles, system-allocated memory and COM references: one
// template over small traits, so that every binding frees what it opens on every way
// out, an exception included, and no other file calls CloseHandle, RegCloseKey,
// FindClose, LocalFree, ... by hand. Windows builds only.
//
//   base::win::UniqueFileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
//                                             OPEN_EXISTING, 0, nullptr));
//   if (!f) return base::LastSysError();
//   ReadFile(f.get(), buf, n, &got, nullptr);  // closed when f goes out of scope
//
//   base::win::UniqueHkey key;  // out-parameters: put() frees what was held, then lends the slot
//   LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub, 0, KEY_QUERY_VALUE, key.put());
//
//   base::win::UniqueLocal<wchar_t> text;
//   if (ConvertSidToStringSidW(sid, text.put())) use(text.get());
//
//   base::win::ComPtr<IWICImagingFactory> wic;
//   CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICImagingFactory),
//                    wic.putVoid());
//
// Invariants of every UniqueResource:
// - it holds either Traits::invalid() (owns nothing) or one value that it alone frees;
// - a held value is freed exactly once: by reset(), put(), close(), move assignment or the
//   destructor; release() hands it over instead and frees nothing;
// - a moved-from owner holds invalid() and frees nothing;
// - the free call never sees invalid().
// Owners are not shared between threads without a lock of the caller's.
//
// Which owner: kernel objects whose creator answers NULL on failure (events, mutexes,
// processes, threads, jobs, mappings, tokens) go in UniqueHandle; those whose creator
// answers INVALID_HANDLE_VALUE (CreateFileW, CreateNamedPipeW, CreateToolhelp32Snapshot)
// in UniqueFileHandle, so that a failed open reads as empty.
//
// More kinds: a traits struct (type, invalid(), close()) and an alias here, beside the
// others. The filtering-platform engine handle (FwpmEngineOpen0 / FwpmEngineClose0) is
// one whose close is looked up at run time (fwpuclnt.dll is loaded on demand and the
// export may be missing, so the program must not import it); its traits call through
// a pointer resolved once, and an owner only exists after the open resolved it:
//
//   struct FwpmEngineTraits {
//     using type = HANDLE;
//     static type invalid() noexcept { return nullptr; }
//     static DWORD close(type h) noexcept { return fwpmEngineClose()(h); }  // resolved once
//   };
//   using UniqueFwpmEngine = UniqueResource<FwpmEngineTraits>;
#pragma once

#ifndef _WIN32
#error "base/win32_owners.h is for Windows builds only"
#endif

#include <windows.h>
// After windows.h, whose types these use.
// clang-format off
#include <objbase.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <winsvc.h>
// clang-format on

#include <cstddef>
#include <utility>

#include "base/win32_sysdll.h"

namespace base::win {

// Traits give:
//   using type = ...;                     the raw value (a handle or a pointer)
//   static type invalid() noexcept;       the value that owns nothing
//   static DWORD close(type v) noexcept;  frees a valid v; ERROR_SUCCESS or the Win32 code
template <class Traits>
class UniqueResource {
 public:
  using type = typename Traits::type;

  UniqueResource() noexcept = default;
  // Takes ownership of v (which may be invalid()).
  explicit UniqueResource(type v) noexcept : v_(v) {}
  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  type get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != Traits::invalid(); }

  // Hands the value over without freeing it; the owner is left empty.
  [[nodiscard]] type release() noexcept { return std::exchange(v_, Traits::invalid()); }
  // Frees what is held (if anything) and takes v.
  void reset(type v = Traits::invalid()) noexcept {
    type old = std::exchange(v_, v);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Frees what is held now and answers how the free call went: ERROR_SUCCESS (also when
  // nothing was held) or its Win32 code. For callers that report a failed close.
  [[nodiscard]] DWORD close() noexcept {
    type old = release();
    return old == Traits::invalid() ? ERROR_SUCCESS : Traits::close(old);
  }
  // Frees what is held and lends the empty slot to an out-parameter, which the owner
  // then owns.
  type* put() noexcept {
    reset();
    return &v_;
  }

 private:
  type v_ = Traits::invalid();
};

// A kernel object handle that is NULL when invalid.
struct KernelHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type h) noexcept { return ::CloseHandle(h) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// A handle that is INVALID_HANDLE_VALUE when invalid (files, pipes, snapshots).
struct FileHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static DWORD close(type h) noexcept { return ::CloseHandle(h) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueFileHandle = UniqueResource<FileHandleTraits>;

// Whether k is one of the predefined roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, the
// performance keys, ...): the sign-extended values 0x80000000 to 0x800000FF.
inline bool IsPredefinedKey(HKEY k) noexcept {
  auto v = reinterpret_cast<ULONG_PTR>(k);
  auto first = reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
  return v >= first && v - first <= 0xFF;
}

// A registry key. A predefined root given to it is never closed.
struct HkeyTraits {
  using type = HKEY;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type k) noexcept {
    return IsPredefinedKey(k) ? ERROR_SUCCESS : static_cast<DWORD>(::RegCloseKey(k));
  }
};
using UniqueHkey = UniqueResource<HkeyTraits>;

// A service control manager or service handle.
struct ScHandleTraits {
  using type = SC_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type h) noexcept { return ::CloseServiceHandle(h) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueScHandle = UniqueResource<ScHandleTraits>;

// A FindFirstFileW search.
struct FindHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static DWORD close(type h) noexcept { return ::FindClose(h) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

// A FindFirstChangeNotificationW watch.
struct ChangeNotificationTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static DWORD close(type h) noexcept {
    return ::FindCloseChangeNotification(h) ? ERROR_SUCCESS : ::GetLastError();
  }
};
using UniqueChangeNotification = UniqueResource<ChangeNotificationTraits>;

// Memory the system allocated for the caller with LocalAlloc (FormatMessageW with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, the SDDL and SID conversions, GetSecurityInfo).
template <class T>
struct LocalTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept {
    return ::LocalFree(const_cast<void*>(static_cast<const void*>(p))) == nullptr ? ERROR_SUCCESS
                                                                                  : ::GetLastError();
  }
};
template <class T>
using UniqueLocal = UniqueResource<LocalTraits<T>>;

// Memory the system allocated for the caller with GlobalAlloc (the strings of WinHTTP's
// proxy settings).
template <class T>
struct GlobalTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept {
    return ::GlobalFree(const_cast<void*>(static_cast<const void*>(p))) == nullptr ? ERROR_SUCCESS
                                                                                   : ::GetLastError();
  }
};
template <class T>
using UniqueGlobal = UniqueResource<GlobalTraits<T>>;

// Memory the system allocated for the caller with CoTaskMemAlloc (SHGetKnownFolderPath).
template <class T>
struct CoTaskMemTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept {
    ::CoTaskMemFree(const_cast<void*>(static_cast<const void*>(p)));
    return ERROR_SUCCESS;
  }
};
template <class T>
using UniqueCoTaskMem = UniqueResource<CoTaskMemTraits<T>>;

// The environment block GetEnvironmentStringsW hands out.
struct EnvironmentStringsTraits {
  using type = wchar_t*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept {
    return ::FreeEnvironmentStringsW(p) ? ERROR_SUCCESS : ::GetLastError();
  }
};
using UniqueEnvironmentStrings = UniqueResource<EnvironmentStringsTraits>;

// A certificate store.
struct CertStoreTraits {
  using type = HCERTSTORE;
  static type invalid() noexcept { return nullptr; }
  // crypt32.dll is loaded at run time (see win32_sysdll.h), never imported.
  static DWORD close(type s) noexcept {
    return CallSystem<decltype(&::CertCloseStore), FALSE>(L"crypt32.dll", "CertCloseStore", s, DWORD{0})
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
};
using UniqueCertStore = UniqueResource<CertStoreTraits>;

// A WinHTTP session, connection or request.
struct WinHttpTraits {
  using type = HINTERNET;
  static type invalid() noexcept { return nullptr; }
  // winhttp.dll is loaded at run time (see win32_sysdll.h), never imported.
  static DWORD close(type h) noexcept {
    return CallSystem<decltype(&::WinHttpCloseHandle), FALSE>(L"winhttp.dll", "WinHttpCloseHandle", h)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
};
using UniqueWinHttp = UniqueResource<WinHttpTraits>;

// A loaded module (LoadLibraryExW).
struct ModuleTraits {
  using type = HMODULE;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type m) noexcept { return ::FreeLibrary(m) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

// A view of a file mapping (MapViewOfFile).
struct MappedViewTraits {
  using type = void*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept { return ::UnmapViewOfFile(p) ? ERROR_SUCCESS : ::GetLastError(); }
};
using UniqueMappedView = UniqueResource<MappedViewTraits>;

// The screen's device context (GetDC(nullptr)).
struct ScreenDcTraits {
  using type = HDC;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type dc) noexcept {
    return ::ReleaseDC(nullptr, dc) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  }
};
using UniqueScreenDc = UniqueResource<ScreenDcTraits>;

// One reference to a COM object, given back with Release.
template <class T>
struct ComTraits {
  using type = T*;
  static type invalid() noexcept { return nullptr; }
  static DWORD close(type p) noexcept {
    p->Release();
    return ERROR_SUCCESS;
  }
};

// A COM interface pointer holding one reference. Move-only like the other owners: a
// second reference is taken visibly, with share() or retain().
//
//   base::win::ComPtr<IDWriteFactory> f;
//   DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
//                       reinterpret_cast<IUnknown**>(f.put()));
//   if (auto f2 = f.as<IDWriteFactory2>()) f2->CreateFontFallbackBuilder(...);
template <class T>
class ComPtr : public UniqueResource<ComTraits<T>> {
  using Base = UniqueResource<ComTraits<T>>;

 public:
  ComPtr() noexcept = default;
  // Adopts p's reference (no AddRef).
  explicit ComPtr(T* p) noexcept : Base(p) {}

  // Takes a reference of its own to p (AddRef).
  static ComPtr retain(T* p) noexcept {
    if (p) p->AddRef();
    return ComPtr(p);
  }
  // A second owner of the same object.
  ComPtr share() const noexcept { return retain(this->get()); }
  // The out-parameter slot as the void** that QueryInterface-style calls take.
  void** putVoid() noexcept { return reinterpret_cast<void**>(this->put()); }
  T* operator->() const noexcept { return this->get(); }

  // QueryInterface for U; empty when the object does not implement it.
  template <class U>
  ComPtr<U> as() const noexcept {
    ComPtr<U> out;
    if (this->get()) this->get()->QueryInterface(__uuidof(U), out.putVoid());
    return out;
  }
};

// COM on the calling thread for as long as it lives (CoInitializeEx, and
// CoUninitialize only when that call succeeded, as the pairing requires). Neither
// copied nor moved: it belongs to the thread that made it.
class ComApartment {
 public:
  explicit ComApartment(DWORD model = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) noexcept
      : hr_(::CoInitializeEx(nullptr, model)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // CoInitializeEx's answer (S_FALSE: COM was already initialised on this thread).
  HRESULT result() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace base::win

// The Windows binding: fwpuclnt.dll from the system directory, loaded on the first call
// and kept for the life of the process, each procedure looked up by name on its own
// first call. The program does not import the DLL: under Wine and on a system whose
// filtering platform is broken the lookups fail as statuses, never at load time.
#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <cstring>
#include <string>

#include "base/syserr.h"
#include "base/utf8.h"
#include "killswitch/engine.h"
#include "killswitch/platform.h"

namespace killswitch {

namespace {

// Implements Procs by forwarding each call to a filtering-platform function whose address is
// resolved at run time. A method's first call goes through bind(), which loads the module through
// fwpuclnt() if needed; the address or the failure status is cached in a function-local static, so
// a failed lookup is not retried. Lookup failures are Win32 codes put into HRESULT form here (5
// becomes 0x80070005, 0 stays 0), while the platform's own statuses pass through unchanged. Two
// GUID helpers, one parsing and one generating, work apart from that DLL.
uint32_t hrFromWin32(DWORD code) { return code == 0 ? 0 : static_cast<uint32_t>(HRESULT_FROM_WIN32(code)); }

struct Module {
  HMODULE m = nullptr;
  DWORD err = 0;
};

// The lambda runs once, even if threads race for the first call, and its result is final. The
// module is not freed, so addresses held in the Bound statics stay valid.
const Module& fwpuclnt() {
  static const Module mod = [] {
    Module r;
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    // On success n excludes the terminator; a buffer that is too small yields the needed size
    // instead, so n >= MAX_PATH means dir holds no usable path. That case sets no last error,
    // hence the fixed code.
    if (n == 0 || n >= MAX_PATH) {
      r.err = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
      return r;
    }
    // A full path stops the loader from searching other directories for a DLL of this name.
    std::wstring path = std::wstring(dir, n) + L"\\fwpuclnt.dll";
    r.m = LoadLibraryW(path.c_str());
    if (r.m == nullptr) r.err = GetLastError();
    return r;
  }();
  return mod;
}

// One procedure's address, or the status every call answers without it.
struct Bound {
  void* p = nullptr;
  uint32_t status = 0;
};

Bound bind(const char* name) {
  const Module& mod = fwpuclnt();
  if (mod.m == nullptr) return {nullptr, hrFromWin32(mod.err)};
  FARPROC p = GetProcAddress(mod.m, name);
  if (p == nullptr) return {nullptr, hrFromWin32(GetLastError())};
  return {reinterpret_cast<void*>(p), 0};
}

template <class Fn>
Fn* as(const Bound& b) {
  // Nothing checks Fn against the real export: a wrong signature or calling convention would still
  // compile.
  return reinterpret_cast<Fn*>(b.p);
}

using EngineOpenFn = DWORD WINAPI(const wchar_t*, UINT32, void*, const void*, HANDLE*);
using HandleFn = DWORD WINAPI(HANDLE);
using BeginFn = DWORD WINAPI(HANDLE, UINT32);
using AddFn = DWORD WINAPI(HANDLE, const void*, void*);
using ByKeyFn = DWORD WINAPI(HANDLE, const GUID*);
using GetByKeyFn = DWORD WINAPI(HANDLE, const GUID*, void**);
using FilterAddFn = DWORD WINAPI(HANDLE, const void*, void*, UINT64*);
using DeleteByIdFn = DWORD WINAPI(HANDLE, UINT64);
using CreateEnumFn = DWORD WINAPI(HANDLE, const void*, HANDLE*);
using EnumFn = DWORD WINAPI(HANDLE, HANDLE, UINT32, void***, UINT32*);
using DestroyEnumFn = DWORD WINAPI(HANDLE, HANDLE);
using FreeFn = void WINAPI(void**);

// Each method binds its procedure once (a function-local static), on its first call.
#define KV_WFP_BIND(name)             \
  static const Bound b = bind(#name); \
  if (b.p == nullptr) return b.status

// Both sides hold the same 16 bytes in memory order, so no field is swapped. The copy also gives
// the API the alignment of a GUID, which a byte array does not guarantee.
GUID toGUID(const Guid& g) {
  GUID out;
  static_assert(sizeof out == 16, "GUID is 16 bytes");
  std::memcpy(&out, g.b.data(), 16);
  return out;
}

class SystemProcsImpl : public Procs {
 public:
  uint32_t EngineOpen0(const void* session, Handle* engine) override {
    // The macro returns from the method when the procedure is absent, leaving *engine unwritten,
    // so callers must look at the status first.
    KV_WFP_BIND(FwpmEngineOpen0);
    HANDLE h = nullptr;
    DWORD st = as<EngineOpenFn>(b)(nullptr, kRpcAuthnDefault, nullptr, session, &h);
    *engine = h;
    return st;
  }
  uint32_t EngineClose0(Handle engine) override {
    KV_WFP_BIND(FwpmEngineClose0);
    return as<HandleFn>(b)(engine);
  }
  uint32_t TransactionBegin0(Handle engine, uint32_t flags) override {
    KV_WFP_BIND(FwpmTransactionBegin0);
    return as<BeginFn>(b)(engine, flags);
  }
  uint32_t TransactionCommit0(Handle engine) override {
    KV_WFP_BIND(FwpmTransactionCommit0);
    return as<HandleFn>(b)(engine);
  }
  uint32_t TransactionAbort0(Handle engine) override {
    KV_WFP_BIND(FwpmTransactionAbort0);
    return as<HandleFn>(b)(engine);
  }
  uint32_t SubLayerAdd0(Handle engine, const void* subLayer) override {
    KV_WFP_BIND(FwpmSubLayerAdd0);
    return as<AddFn>(b)(engine, subLayer, nullptr);
  }
  uint32_t SubLayerDeleteByKey0(Handle engine, const Guid& key) override {
    KV_WFP_BIND(FwpmSubLayerDeleteByKey0);
    GUID g = toGUID(key);
    return as<ByKeyFn>(b)(engine, &g);
  }
  uint32_t SubLayerGetByKey0(Handle engine, const Guid& key, void** subLayer) override {
    KV_WFP_BIND(FwpmSubLayerGetByKey0);
    GUID g = toGUID(key);
    return as<GetByKeyFn>(b)(engine, &g, subLayer);
  }
  uint32_t ProviderDeleteByKey0(Handle engine, const Guid& key) override {
    KV_WFP_BIND(FwpmProviderDeleteByKey0);
    GUID g = toGUID(key);
    return as<ByKeyFn>(b)(engine, &g);
  }
  uint32_t FilterAdd0(Handle engine, const void* filter, uint64_t* id) override {
    KV_WFP_BIND(FwpmFilterAdd0);
    UINT64 got = 0;
    DWORD st = as<FilterAddFn>(b)(engine, filter, nullptr, &got);
    *id = got;
    return st;
  }
  uint32_t FilterDeleteById0(Handle engine, uint64_t id) override {
    KV_WFP_BIND(FwpmFilterDeleteById0);
    return as<DeleteByIdFn>(b)(engine, id);
  }
  uint32_t FilterCreateEnumHandle0(Handle engine, Handle* enumHandle) override {
    KV_WFP_BIND(FwpmFilterCreateEnumHandle0);
    HANDLE h = nullptr;
    // The null template enumerates all filters, not those of one layer or provider.
    DWORD st = as<CreateEnumFn>(b)(engine, nullptr, &h);
    *enumHandle = h;
    return st;
  }
  uint32_t FilterEnum0(Handle engine, Handle enumHandle, uint32_t requested, void*** entries,
                       uint32_t* returned) override {
    KV_WFP_BIND(FwpmFilterEnum0);
    UINT32 got = 0;
    // The platform allocates the array put in *entries; it has to be given back through
    // FreeMemory0.
    DWORD st = as<EnumFn>(b)(engine, enumHandle, requested, entries, &got);
    *returned = got;
    return st;
  }
  uint32_t FilterDestroyEnumHandle0(Handle engine, Handle enumHandle) override {
    KV_WFP_BIND(FwpmFilterDestroyEnumHandle0);
    return as<DestroyEnumFn>(b)(engine, enumHandle);
  }
  void FreeMemory0(void** p) override {
    // KV_WFP_BIND does not fit here: a void method has no status to return, so a missing procedure
    // makes the call do nothing.
    static const Bound b = bind("FwpmFreeMemory0");
    if (b.p != nullptr) as<FreeFn>(b)(p);
  }
};

#undef KV_WFP_BIND

}  // namespace

// Creating the object loads no DLL; that waits for the first method call.
Procs& SystemProcs() {
  static SystemProcsImpl procs;
  return procs;
}

std::string platformParseGUID(const std::string& braced, Guid* out) {
  std::wstring w = base::utf8::Widen(braced);
  GUID g;
  // IIDFromString accepts only the braced form, which mustPlatformGUID builds. On failure out
  // keeps its old content, and the returned text is the only signal.
  HRESULT hr = IIDFromString(w.c_str(), &g);
  if (FAILED(hr)) return base::FromSysCode(static_cast<uint32_t>(hr)).message();
  std::memcpy(out->b.data(), &g, 16);
  return "";
}

base::Result<Guid> NewGUID() {
  GUID g;
  HRESULT hr = CoCreateGuid(&g);
  if (FAILED(hr)) return base::FromSysCode(static_cast<uint32_t>(hr));
  Guid out;
  std::memcpy(out.b.data(), &g, 16);
  return out;
}

}  // namespace killswitch

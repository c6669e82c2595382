// A stand-in fwpuclnt.dll for Wine test prefixes (Wine's own answers every
// FwpmEngineOpen0 with an error): the management calls the installer and the stand-in
// service use, over the shared state of fwpstate.h. It filters no traffic; it keeps
// the engine's objects with the engine's rules, so that tests can see which blocks are
// in force at any moment, from any process of the prefix:
//   - sessions, plain or dynamic; what a dynamic session added goes when the session
//     closes or its process ends, however it ends;
//   - one write transaction at a time: a second writer waits up to its session's
//     transaction wait and then gets FWP_E_TIMEOUT; a transaction's changes are seen by
//     others only after its commit, and an abort (or a failed commit) discards them;
//   - providers, sublayers and filters, added, read, deleted by key or id, with the
//     platform's statuses (not found, already exists, in use);
//   - filters listed in pages through an enumeration handle;
//   - planned failures of single calls (kv-fwpstate fault), to show what a failing
//     engine leaves behind.
// Records are read and written in the 64-bit layouts; the stand-in is built for x64.
#include <windows.h>
// After windows.h.
#include <objbase.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fwpstate.h"

using fwpstate::State;

namespace {

constexpr DWORD kDefaultTxnWaitMs = 5000;  // a session record that asks for 0

struct Engine {
  uint64_t session = 0;
  bool dynamic = false;
  DWORD txnWaitMs = kDefaultTxnWaitMs;
  bool inTxn = false;
  State work;  // the transaction's view, published by the commit
};

struct Enumeration {
  std::vector<fwpstate::Filter> filters;
  size_t next = 0;
};

std::mutex handlesMu;
std::set<Engine*> engines;
std::set<Enumeration*> enumerations;

Engine* engineOf(HANDLE h) {
  std::lock_guard<std::mutex> lk(handlesMu);
  auto* e = static_cast<Engine*>(h);
  return engines.count(e) ? e : nullptr;
}

Enumeration* enumerationOf(HANDLE h) {
  std::lock_guard<std::mutex> lk(handlesMu);
  auto* e = static_cast<Enumeration*>(h);
  return enumerations.count(e) ? e : nullptr;
}

template <class T>
T at(const void* rec, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
  return v;
}

template <class T>
void put(uint8_t* rec, size_t off, T v) {
  std::memcpy(rec + off, &v, sizeof v);
}

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 1) return L"";
  std::wstring w(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

GUID guidAt(const void* rec, size_t off) { return at<GUID>(rec, off); }

// A GUID the record points to (zero for a null pointer).
GUID guidBehind(const void* rec, size_t off) {
  auto* p = at<const GUID*>(rec, off);
  return p ? *p : GUID{};
}

GUID freshGuid() {
  GUID g{};
  CoCreateGuid(&g);
  return g;
}

// A planned failure of op for this process, consumed from the shared state.
DWORD fault(const char* op) {
  fwpstate::Lock lock;
  State s = fwpstate::Load();
  s.DropDead();
  bool changed = false;
  DWORD st = fwpstate::TakeFault(s, op, &changed);
  if (changed) fwpstate::Save(s);
  return st;
}

// A read: the transaction's view inside one, else the shared state.
DWORD read(Engine* e, const char* op, const std::function<DWORD(State&)>& fn) {
  if (DWORD st = fault(op)) return st;
  if (e->inTxn) return fn(e->work);
  fwpstate::Lock lock;
  State s = fwpstate::Load();
  s.DropDead();
  return fn(s);
}

// A change: into the transaction's view inside one; otherwise a transaction of its own,
// which waits like FwpmTransactionBegin0 for another session's transaction to end.
DWORD write(Engine* e, const char* op, const std::function<DWORD(State&)>& fn) {
  if (DWORD st = fault(op)) return st;
  if (e->inTxn) return fn(e->work);
  ULONGLONG deadline = GetTickCount64() + e->txnWaitMs;
  for (;;) {
    {
      fwpstate::Lock lock;
      State s = fwpstate::Load();
      s.DropDead();
      if (s.txnSession == 0 || s.txnSession == e->session) {
        DWORD st = fn(s);
        if (st == 0 && !fwpstate::Save(s)) return ERROR_WRITE_FAULT;
        return st;
      }
    }
    if (GetTickCount64() >= deadline) return fwpstate::kErrTimeout;
    Sleep(20);
  }
}

uint64_t ownerOf(const Engine* e) { return e->dynamic ? e->session : 0; }

bool providerMissing(State& s, const GUID& key) {
  return !fwpstate::IsZero(key) && s.FindProvider(key) == nullptr;
}

// One FWPM_FILTER0 (200 bytes) into rec; the name's UTF-16 text at nameAt.
void encodeFilter(const fwpstate::Filter& f, uint8_t* rec, wchar_t* nameAt, GUID* providerAt) {
  std::memset(rec, 0, 200);
  put(rec, 0, f.key);
  std::wstring name = widen(f.name);
  std::memcpy(nameAt, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  put(rec, 16, nameAt);
  if (!fwpstate::IsZero(f.provider)) {
    *providerAt = f.provider;
    put(rec, 40, providerAt);
  }
  put(rec, 64, f.layer);
  put(rec, 80, f.subLayer);
  put<uint32_t>(rec, 96, 1);  // FWP_UINT8
  put<uint64_t>(rec, 104, f.weight);
  put<uint32_t>(rec, 128, f.action);
  put<uint64_t>(rec, 176, f.id);
}

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    FwpmEngineOpen0(const wchar_t*, UINT32, void*, const void* session, HANDLE* engine) {
  if (engine == nullptr) return ERROR_INVALID_PARAMETER;
  *engine = nullptr;
  if (DWORD st = fault("FwpmEngineOpen0")) return st;
  auto* e = new Engine();
  if (session != nullptr) {
    e->dynamic = (at<uint32_t>(session, 32) & 1) != 0;  // FWPM_SESSION_FLAG_DYNAMIC
    DWORD wait = at<uint32_t>(session, 36);
    if (wait != 0) e->txnWaitMs = wait;
  }
  {
    fwpstate::Lock lock;
    State s = fwpstate::Load();
    s.DropDead();
    fwpstate::Session x;
    x.id = s.nextId++;
    x.proc = fwpstate::Self();
    x.dynamic = e->dynamic;
    s.sessions.push_back(x);
    if (!fwpstate::Save(s)) {
      delete e;
      return ERROR_WRITE_FAULT;
    }
    e->session = x.id;
  }
  std::lock_guard<std::mutex> lk(handlesMu);
  engines.insert(e);
  *engine = e;
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmEngineClose0(HANDLE engine) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(handlesMu);
    engines.erase(e);
  }
  {
    fwpstate::Lock lock;
    State s = fwpstate::Load();
    // A transaction still open ends unpublished; a dynamic session takes what it added.
    if (e->dynamic) s.DropOwnedBy(e->session);
    if (s.txnSession == e->session) s.txnSession = 0;
    std::vector<fwpstate::Session> rest;
    for (const auto& x : s.sessions)
      if (x.id != e->session) rest.push_back(x);
    s.sessions = rest;
    s.DropDead();
    fwpstate::Save(s);
  }
  delete e;
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionBegin0(HANDLE engine, UINT32) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (e->inTxn) return fwpstate::kErrTxnInProgress;
  if (DWORD st = fault("FwpmTransactionBegin0")) return st;
  ULONGLONG deadline = GetTickCount64() + e->txnWaitMs;
  for (;;) {
    {
      fwpstate::Lock lock;
      State s = fwpstate::Load();
      s.DropDead();
      if (s.txnSession == 0) {
        s.txnSession = e->session;
        if (!fwpstate::Save(s)) return ERROR_WRITE_FAULT;
        e->work = s;
        e->inTxn = true;
        return 0;
      }
    }
    if (GetTickCount64() >= deadline) return fwpstate::kErrTimeout;
    Sleep(20);
  }
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionAbort0(HANDLE engine) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (!e->inTxn) return fwpstate::kErrNoTxnInProgress;
  e->inTxn = false;
  e->work = State();
  fwpstate::Lock lock;
  State s = fwpstate::Load();
  if (s.txnSession == e->session) s.txnSession = 0;
  s.DropDead();
  fwpstate::Save(s);
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmTransactionCommit0(HANDLE engine) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (!e->inTxn) return fwpstate::kErrNoTxnInProgress;
  DWORD st = fault("FwpmTransactionCommit0");
  State work = std::move(e->work);
  e->work = State();
  e->inTxn = false;
  fwpstate::Lock lock;
  State s = fwpstate::Load();
  s.DropDead();
  if (s.txnSession != e->session) return fwpstate::kErrNoTxnInProgress;
  s.txnSession = 0;
  // A failed commit aborts: nothing of the transaction is published.
  if (st == 0) {
    s.providers = std::move(work.providers);
    s.subLayers = std::move(work.subLayers);
    s.filters = std::move(work.filters);
    if (work.nextId > s.nextId) s.nextId = work.nextId;
    // What sessions that closed or died meanwhile owned goes with them.
    s.DropDead();
  }
  if (!fwpstate::Save(s) && st == 0) return ERROR_WRITE_FAULT;
  return st;
}

__declspec(dllexport) DWORD WINAPI FwpmProviderAdd0(HANDLE engine, const void* provider, void*) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (provider == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmProviderAdd0", [&](State& s) -> DWORD {
    fwpstate::Provider p;
    p.key = guidAt(provider, 0);
    if (fwpstate::IsZero(p.key)) p.key = freshGuid();
    if (s.FindProvider(p.key)) return fwpstate::kErrAlreadyExists;
    p.owner = ownerOf(e);
    s.providers.push_back(p);
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engine, const GUID* key) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmProviderDeleteByKey0", [&](State& s) -> DWORD {
    if (!s.FindProvider(*key)) return fwpstate::kErrProviderNotFound;
    for (const auto& x : s.subLayers)
      if (fwpstate::Equal(x.provider, *key)) return fwpstate::kErrInUse;
    for (const auto& x : s.filters)
      if (fwpstate::Equal(x.provider, *key)) return fwpstate::kErrInUse;
    std::erase_if(s.providers, [&](const auto& p) { return fwpstate::Equal(p.key, *key); });
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerAdd0(HANDLE engine, const void* subLayer, void*) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (subLayer == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmSubLayerAdd0", [&](State& s) -> DWORD {
    fwpstate::SubLayer x;
    x.key = guidAt(subLayer, 0);
    if (fwpstate::IsZero(x.key)) x.key = freshGuid();
    x.name = narrow(at<const wchar_t*>(subLayer, 16));
    x.provider = guidBehind(subLayer, 40);
    x.weight = at<uint16_t>(subLayer, 64);
    x.owner = ownerOf(e);
    if (s.FindSubLayer(x.key)) return fwpstate::kErrAlreadyExists;
    if (providerMissing(s, x.provider)) return fwpstate::kErrProviderNotFound;
    s.subLayers.push_back(x);
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engine, const GUID* key) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmSubLayerDeleteByKey0", [&](State& s) -> DWORD {
    if (!s.FindSubLayer(*key)) return fwpstate::kErrSubLayerNotFound;
    for (const auto& f : s.filters)
      if (fwpstate::Equal(f.subLayer, *key)) return fwpstate::kErrInUse;
    std::erase_if(s.subLayers, [&](const auto& x) { return fwpstate::Equal(x.key, *key); });
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmSubLayerGetByKey0(HANDLE engine, const GUID* key, void** out) {
  if (out != nullptr) *out = nullptr;
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (key == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
  return read(e, "FwpmSubLayerGetByKey0", [&](State& s) -> DWORD {
    fwpstate::SubLayer* x = s.FindSubLayer(*key);
    if (x == nullptr) return fwpstate::kErrSubLayerNotFound;
    std::wstring name = widen(x->name);
    size_t size = 72 + sizeof(GUID) + (name.size() + 1) * sizeof(wchar_t);
    auto* rec = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (rec == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* provider = reinterpret_cast<GUID*>(rec + 72);
    auto* nameAt = reinterpret_cast<wchar_t*>(rec + 72 + sizeof(GUID));
    std::memcpy(nameAt, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    put(rec, 0, x->key);
    put(rec, 16, nameAt);
    if (!fwpstate::IsZero(x->provider)) {
      *provider = x->provider;
      put(rec, 40, provider);
    }
    put(rec, 64, x->weight);
    *out = rec;
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterAdd0(HANDLE engine, const void* filter, void*, UINT64* id) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (filter == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmFilterAdd0", [&](State& s) -> DWORD {
    fwpstate::Filter f;
    f.key = guidAt(filter, 0);
    if (fwpstate::IsZero(f.key)) f.key = freshGuid();
    f.name = narrow(at<const wchar_t*>(filter, 16));
    f.provider = guidBehind(filter, 40);
    f.layer = guidAt(filter, 64);
    f.subLayer = guidAt(filter, 80);
    if (at<uint32_t>(filter, 96) == 1) f.weight = at<uint8_t>(filter, 104);  // FWP_UINT8
    f.conditions = at<uint32_t>(filter, 112);
    f.action = at<uint32_t>(filter, 128);
    f.owner = ownerOf(e);
    if (fwpstate::IsZero(f.layer)) return 0x80320004;  // FWP_E_LAYER_NOT_FOUND
    if (!fwpstate::IsZero(f.subLayer) && !s.FindSubLayer(f.subLayer)) return fwpstate::kErrSubLayerNotFound;
    if (providerMissing(s, f.provider)) return fwpstate::kErrProviderNotFound;
    for (const auto& x : s.filters)
      if (fwpstate::Equal(x.key, f.key)) return fwpstate::kErrAlreadyExists;
    f.id = s.nextId++;
    s.filters.push_back(f);
    if (id != nullptr) *id = f.id;
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteById0(HANDLE engine, UINT64 id) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  return write(e, "FwpmFilterDeleteById0", [&](State& s) -> DWORD {
    size_t n = std::erase_if(s.filters, [id](const auto& f) { return f.id == id; });
    return n == 0 ? fwpstate::kErrFilterNotFound : 0;
  });
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engine, const GUID* key) {
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  return write(e, "FwpmFilterDeleteByKey0", [&](State& s) -> DWORD {
    size_t n = std::erase_if(s.filters, [key](const auto& f) { return fwpstate::Equal(f.key, *key); });
    return n == 0 ? fwpstate::kErrFilterNotFound : 0;
  });
}

// The template is not honoured: every filter is listed, as with no template.
__declspec(dllexport) DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engine, const void*, HANDLE* out) {
  if (out != nullptr) *out = nullptr;
  Engine* e = engineOf(engine);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  return read(e, "FwpmFilterCreateEnumHandle0", [&](State& s) -> DWORD {
    auto* en = new Enumeration();
    en->filters = s.filters;
    std::lock_guard<std::mutex> lk(handlesMu);
    enumerations.insert(en);
    *out = en;
    return 0;
  });
}

__declspec(dllexport) DWORD WINAPI
    FwpmFilterEnum0(HANDLE engine, HANDLE enumHandle, UINT32 requested, void*** entries, UINT32* returned) {
  if (entries != nullptr) *entries = nullptr;
  if (returned != nullptr) *returned = 0;
  Engine* e = engineOf(engine);
  Enumeration* en = enumerationOf(enumHandle);
  if (e == nullptr || en == nullptr) return ERROR_INVALID_HANDLE;
  if (entries == nullptr || returned == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD st = fault("FwpmFilterEnum0")) return st;
  size_t n = std::min<size_t>(requested, en->filters.size() - en->next);
  if (n == 0) return 0;
  constexpr size_t kNameChars = 128;
  size_t per = 200 + sizeof(GUID) + kNameChars * sizeof(wchar_t);
  auto* mem =
      static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n * sizeof(void*) + n * per));
  if (mem == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto** ptrs = reinterpret_cast<void**>(mem);
  for (size_t i = 0; i < n; i++) {
    fwpstate::Filter f = en->filters[en->next + i];
    if (f.name.size() >= kNameChars) f.name.resize(kNameChars - 1);
    uint8_t* rec = mem + n * sizeof(void*) + i * per;
    encodeFilter(f, rec, reinterpret_cast<wchar_t*>(rec + 200 + sizeof(GUID)),
                 reinterpret_cast<GUID*>(rec + 200));
    ptrs[i] = rec;
  }
  en->next += n;
  *entries = ptrs;
  *returned = static_cast<UINT32>(n);
  return 0;
}

__declspec(dllexport) DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engine, HANDLE enumHandle) {
  Engine* e = engineOf(engine);
  Enumeration* en = enumerationOf(enumHandle);
  if (e == nullptr || en == nullptr) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> lk(handlesMu);
    enumerations.erase(en);
  }
  delete en;
  return 0;
}

__declspec(dllexport) void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  HeapFree(GetProcessHeap(), 0, *p);
  *p = nullptr;
}

}  // extern "C"

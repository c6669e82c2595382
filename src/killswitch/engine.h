// Engine sessions over the filtering platform's management API (fwpuclnt.dll): the
// procedures as one replaceable interface (Procs; SystemProcs binds the DLL by name on
// first use), sessions that close on every way out, the listing of one sublayer's
// filters, the sublayer existence test, and Setup's own upgrade block.
//
//   killswitch::Procs& api = killswitch::SystemProcs();
//   auto armed = killswitch::SubLayerHasFilters(api, killswitch::MustGUID(killswitch::kDaemonSubLayerKey));
//   auto close = killswitch::AddUpgradeBlock(api);  // later: (*close)() ends the block
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "killswitch/records.h"

namespace killswitch {

// The sublayer of Setup's upgrade block, and the product service's kill switch: its
// sublayer (filters there mean armed) and its provider.
inline constexpr std::string_view kSetupSubLayerKey = "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41";
inline constexpr std::string_view kDaemonSubLayerKey = "5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c";
inline constexpr std::string_view kDaemonProviderKey = "2e8a3c1f-7b4d-4e6a-9f2c-1a5d8b3e7f0c";
inline constexpr std::u16string_view kBlockDisplayName = u"Kestrova Setup upgrade block";

// An engine or enumeration handle as the API hands it out.
using Handle = void*;

// The procedures of fwpuclnt.dll, one call each with the arguments passed through;
// every status is the API's 32-bit HRESULT-style value (0 on success). Records are the
// encoded bytes of records.h; pages and sublayers the API returns are freed with
// FreeMemory0. Tests give an in-memory engine.
class Procs {
 public:
  virtual ~Procs() = default;
  // FwpmEngineOpen0(no server, RPC_C_AUTHN_DEFAULT, no identity, session, out handle).
  virtual uint32_t EngineOpen0(const void* session, Handle* engine) = 0;
  virtual uint32_t EngineClose0(Handle engine) = 0;
  virtual uint32_t TransactionBegin0(Handle engine, uint32_t flags) = 0;
  virtual uint32_t TransactionCommit0(Handle engine) = 0;
  virtual uint32_t TransactionAbort0(Handle engine) = 0;
  // No security descriptor.
  virtual uint32_t SubLayerAdd0(Handle engine, const void* subLayer) = 0;
  virtual uint32_t SubLayerDeleteByKey0(Handle engine, const Guid& key) = 0;
  virtual uint32_t SubLayerGetByKey0(Handle engine, const Guid& key, void** subLayer) = 0;
  virtual uint32_t ProviderDeleteByKey0(Handle engine, const Guid& key) = 0;
  // No security descriptor; id receives the engine's filter id.
  virtual uint32_t FilterAdd0(Handle engine, const void* filter, uint64_t* id) = 0;
  virtual uint32_t FilterDeleteById0(Handle engine, uint64_t id) = 0;
  // No template: every filter of the system.
  virtual uint32_t FilterCreateEnumHandle0(Handle engine, Handle* enumHandle) = 0;
  // entries receives an array of *returned pointers to FWPM_FILTER0 records.
  virtual uint32_t FilterEnum0(Handle engine, Handle enumHandle, uint32_t requested, void*** entries,
                               uint32_t* returned) = 0;
  virtual uint32_t FilterDestroyEnumHandle0(Handle engine, Handle enumHandle) = 0;
  // Takes the address of the API's pointer and clears it.
  virtual void FreeMemory0(void** p) = 0;
};

// The running system's procedures: fwpuclnt.dll from the system directory, each
// procedure looked up by name on its first call (a missing DLL or export answers
// HRESULT_FROM_WIN32 of the load error). On Linux every call answers
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND).
Procs& SystemProcs();

// An open engine session; closed (FwpmEngineClose0) exactly once, when the owner ends
// or Close is called. Move-only.
class Session {
 public:
  Session() = default;
  Session(Procs& procs, Handle h) : procs_(&procs), h_(h) {}
  Session(Session&& o) noexcept : procs_(o.procs_), h_(o.h_) { o.h_ = nullptr; }
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }
  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Close();

 private:
  Procs* procs_ = nullptr;
  Handle h_ = nullptr;
};

// Opens the engine with a session record of the given flags (kSessionFlagDynamic for a
// session whose objects end with it) and a 5000 ms transaction wait. A non-zero status
// fails with "FwpmEngineOpen0 failed (hr=%d)".
base::Result<Session> OpenEngine(Procs& procs, uint32_t flags);

// The four enumeration steps FilterIDsInSubLayer goes through; EnumSlotsOf gives the
// procedures' own calls, tests replace single slots.
struct EnumSlots {
  std::function<uint32_t(Handle engine, Handle* enumHandle)> create;
  std::function<uint32_t(Handle engine, Handle enumHandle, uint32_t requested, void*** page,
                         uint32_t* returned)>
      fetch;
  std::function<void(void** p)> free;
  std::function<void(Handle engine, Handle enumHandle)> destroy;
};
EnumSlots EnumSlotsOf(Procs& procs);

// The ids of every filter whose sublayer is subLayer, listed a page of 256 at a time.
// Failures: "FwpmFilterCreateEnumHandle0 failed (hr=%d)", "FwpmFilterEnum0 failed
// (hr=%d)" (the ids gathered so far are dropped). The enumeration handle is destroyed
// and every page freed on every way out.
base::Result<std::vector<uint64_t>> FilterIDsInSubLayer(const EnumSlots& slots, Handle engine,
                                                        const Guid& subLayer);
base::Result<std::vector<uint64_t>> FilterIDsInSubLayer(Procs& procs, Handle engine, const Guid& subLayer);

// One page of FilterIDsInSubLayer: appends the ids of the page's records (null
// records skipped) whose sublayer is wanted, and frees the page whatever the status.
// scratch holds one record (recordSize bytes).
std::vector<uint64_t> collectPageIDs(std::vector<uint64_t> ids, void** page, uint32_t returned,
                                     uint32_t status, size_t recordSize, size_t subLayerOffset,
                                     size_t idOffset, const Guid& wanted, std::vector<uint8_t>& scratch,
                                     const std::function<void(void**)>& freeMemory);

// Whether the sublayer exists: only FWP_E_SUBLAYER_NOT_FOUND says no; any other
// failure (access denied, ...) counts as existing.
bool SubLayerExists(Procs& procs, Handle engine, const Guid& key);

// Whether the sublayer holds any filter, through a plain session of its own. Errors of
// the open and the listing are returned.
base::Result<bool> SubLayerHasFilters(Procs& procs, const Guid& subLayer);

// Produces fresh filter keys (NewGUID in production).
using GuidSource = std::function<base::Result<Guid>()>;

// Adds Setup's upgrade block in a dynamic session: the sublayer subLayerKey (weight
// 0xFFFF) and the eight filters (block all, and permit loopback at weight 13, on the
// connect and receive-accept layers of both families), in one transaction. Returns the
// operation that ends the block by closing the session (Windows then deletes all of it;
// it closes at most once however often it is called). On failure the session is closed,
// which discards anything added: "FwpmTransactionBegin0 failed (hr=%d)",
// "FwpmSubLayerAdd0 failed (hr=%d)", "GenerateGUID: %w", "FwpmFilterAdd0(%s) failed
// (hr=%d)", "FwpmTransactionCommit0 failed (hr=%d)", or the open's error. A malformed
// key text throws ProgrammingError.
base::Result<std::function<void()>> addUpgradeBlockIn(Procs& procs, std::string_view subLayerKey,
                                                      const GuidSource& newGuid);
// addUpgradeBlockIn of kSetupSubLayerKey with NewGUID.
base::Result<std::function<void()>> AddUpgradeBlock(Procs& procs);

// One filter of the upgrade block, in the order they are added.
struct UpgradeBlockSpec {
  std::string Name;
  std::string_view Layer;
  bool Permit;
  uint8_t Weight;
  bool LoopbackOnly;
};
const std::vector<UpgradeBlockSpec>& UpgradeBlockSpecs();

}  // namespace killswitch

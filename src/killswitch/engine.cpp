// Sessions, the sublayer listing and the upgrade block over the Procs interface.
#include "killswitch/engine.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "base/scope.h"
#include "killswitch/platform.h"

namespace killswitch {

namespace {

// Records go to the API of this very process, so they take its own pointer size.
constexpr int kPtrSize = static_cast<int>(sizeof(void*));
// FilterIDsInSubLayer also takes a page shorter than this as the end of the listing, so the
// request and the end test must use the same number.
constexpr uint32_t kPageSize = 256;

}  // namespace

// The session held so far is closed first, since overwriting h_ would leak it. The source loses
// its handle, so its destructor closes nothing; the self-check keeps a self-move from closing the
// live handle.
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Close();
    procs_ = o.procs_;
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

// The handle is cleared before the API call, so a second Close, or the destructor after a Close,
// finds null and does nothing. The status of the close is dropped.
void Session::Close() {
  Handle h = std::exchange(h_, nullptr);
  if (h != nullptr && procs_ != nullptr) procs_->EngineClose0(h);
}

base::Result<Session> OpenEngine(Procs& procs, uint32_t flags) {
  auto rec = EncodeSession(kPtrSize, flags, kTxnWaitMillis);
  Handle h = nullptr;
  uint32_t st = procs.EngineOpen0(rec.data(), &h);
  if (st != 0) return base::Errorf("FwpmEngineOpen0 failed (hr=%d)", HR(st));
  return Session(procs, h);
}

EnumSlots EnumSlotsOf(Procs& procs) {
  EnumSlots s;
  s.create = [&procs](Handle e, Handle* out) { return procs.FilterCreateEnumHandle0(e, out); };
  s.fetch = [&procs](Handle e, Handle eh, uint32_t n, void*** page, uint32_t* got) {
    return procs.FilterEnum0(e, eh, n, page, got);
  };
  s.free = [&procs](void** p) { procs.FreeMemory0(p); };
  s.destroy = [&procs](Handle e, Handle eh) { procs.FilterDestroyEnumHandle0(e, eh); };
  return s;
}

std::vector<uint64_t> collectPageIDs(std::vector<uint64_t> ids, void** page, uint32_t returned,
                                     uint32_t status, size_t recordSize, size_t subLayerOffset,
                                     size_t idOffset, const Guid& wanted, std::vector<uint8_t>& scratch,
                                     const std::function<void(void**)>& freeMemory) {
  if (page == nullptr) return ids;
  // freeMemory clears the pointer it is given, so it gets the address of a local copy. The guard
  // stands before the status test so that a page handed back by a failed fetch is freed too.
  void* mem = page;
  base::OnExit freePage([&] { freeMemory(&mem); });
  if (status != 0 || returned == 0) return ids;
  // The 16-byte sublayer key and the 8-byte id must both lie inside the record, and the record
  // inside scratch; otherwise the copies and reads below would run past the buffer.
  bool usable =
      scratch.size() >= recordSize && recordSize >= subLayerOffset + 16 && recordSize >= idOffset + 8;
  if (!usable) return ids;
  std::vector<void*> records(page, page + returned);
  for (void* rec : records) {
    if (rec == nullptr) continue;
    std::memcpy(scratch.data(), rec, recordSize);
    if (std::memcmp(scratch.data() + subLayerOffset, wanted.b.data(), 16) != 0) continue;
    uint64_t id = 0;
    // The id is put together from little-endian bytes, so it needs no alignment in scratch: bytes
    // 01 02 followed by six zeros give 0x0201, which is 513.
    for (size_t i = 0; i < 8; i++) id |= static_cast<uint64_t>(scratch[idOffset + i]) << (8 * i);
    ids.push_back(id);
  }
  return ids;
}

base::Result<std::vector<uint64_t>> FilterIDsInSubLayer(const EnumSlots& slots, Handle engine,
                                                        const Guid& subLayer) {
  Handle eh = nullptr;
  uint32_t st = slots.create(engine, &eh);
  if (st != 0) return base::Errorf("FwpmFilterCreateEnumHandle0 failed (hr=%d)", HR(st));
  base::OnExit destroy([&] { slots.destroy(engine, eh); });
  std::vector<uint8_t> scratch(kFilterRecordSize);
  std::vector<uint64_t> ids;
  // A full page means there may be more. With 600 filters the fetches return 256, 256 and 88, and
  // the third ends the loop; with exactly 512, a third fetch returning 0 is needed to see the end.
  for (;;) {
    void** page = nullptr;
    uint32_t got = 0;
    st = slots.fetch(engine, eh, kPageSize, &page, &got);
    // The page goes through collectPageIDs even when the fetch failed, because that is where it is
    // freed; the status is looked at only afterwards.
    ids = collectPageIDs(std::move(ids), page, got, st, kFilterRecordSize, kFilterSubLayerOffset,
                         kFilterIdOffset, subLayer, scratch, slots.free);
    if (st != 0) return base::Errorf("FwpmFilterEnum0 failed (hr=%d)", HR(st));
    if (got < kPageSize) return ids;
  }
}

base::Result<std::vector<uint64_t>> FilterIDsInSubLayer(Procs& procs, Handle engine, const Guid& subLayer) {
  return FilterIDsInSubLayer(EnumSlotsOf(procs), engine, subLayer);
}

bool SubLayerExists(Procs& procs, Handle engine, const Guid& key) {
  void* rec = nullptr;
  uint32_t st = procs.SubLayerGetByKey0(engine, key, &rec);
  if (rec != nullptr) procs.FreeMemory0(&rec);
  return st != kErrSubLayerNotFound;
}

base::Result<bool> SubLayerHasFilters(Procs& procs, const Guid& subLayer) {
  auto session = OpenEngine(procs, 0);
  if (!session) return session.error();
  auto ids = FilterIDsInSubLayer(procs, session->get(), subLayer);
  if (!ids) return ids.error();
  return !ids->empty();
}

// Within a sublayer the platform evaluates higher weights first, so loopback traffic meets its
// permit at 13 before the block at 0. addUpgradeBlockIn pairs entry i with layers[i], so both must
// keep the same order.
const std::vector<UpgradeBlockSpec>& UpgradeBlockSpecs() {
  static const std::vector<UpgradeBlockSpec> specs = {
      {"kestrova-setup-upgrade-block-all", kLayerAleAuthConnectV4, false, 0, false},
      {"kestrova-setup-upgrade-block-all", kLayerAleAuthConnectV6, false, 0, false},
      {"kestrova-setup-upgrade-block-all", kLayerAleAuthRecvAcceptV4, false, 0, false},
      {"kestrova-setup-upgrade-block-all", kLayerAleAuthRecvAcceptV6, false, 0, false},
      {"kestrova-setup-upgrade-permit-loopback", kLayerAleAuthConnectV4, true, 13, true},
      {"kestrova-setup-upgrade-permit-loopback", kLayerAleAuthConnectV6, true, 13, true},
      {"kestrova-setup-upgrade-permit-loopback", kLayerAleAuthRecvAcceptV4, true, 13, true},
      {"kestrova-setup-upgrade-permit-loopback", kLayerAleAuthRecvAcceptV6, true, 13, true},
  };
  return specs;
}

base::Result<std::function<void()>> addUpgradeBlockIn(Procs& procs, std::string_view subLayerKey,
                                                      const GuidSource& newGuid) {
  // Constants first: a malformed one is a programming error, thrown before the engine
  // is touched.
  const Guid subLayer = MustGUID(subLayerKey);
  const Guid flagsField = MustGUID(kConditionFlags);
  std::vector<Guid> layers;
  for (const auto& spec : UpgradeBlockSpecs()) layers.push_back(MustGUID(spec.Layer));

  auto opened = OpenEngine(procs, kSessionFlagDynamic);
  if (!opened) return opened.error();
  // Shared with the closing operation; until that is handed out, leaving this function
  // closes the session, and the engine discards whatever it added.
  struct Block {
    // Copies of the closing operation share this Block and may be called from different threads;
    // the mutex lets one close finish before the next finds the handle cleared.
    std::mutex mu;
    Session session;
  };
  // std::function needs a copyable callable and Session is move-only, so the closing lambda holds
  // the session through a shared_ptr.
  auto block = std::make_shared<Block>();
  block->session = std::move(*opened);
  Handle engine = block->session.get();

  uint32_t st = procs.TransactionBegin0(engine, 0);
  if (st != 0) return base::Errorf("FwpmTransactionBegin0 failed (hr=%d)", HR(st));
  bool committed = false;
  // Declared after block, so on an early return the abort runs before the session closes. A failed
  // commit also leaves committed false and is followed by an abort.
  base::OnExit abortUnlessCommitted([&] {
    if (!committed) procs.TransactionAbort0(engine);
  });

  std::u16string name(kBlockDisplayName);  // c_str() is NUL-terminated
  // The encoder is given the address of name's text, so name must live until the last FilterAdd0
  // below; the same goes for condition.
  auto subLayerRec = EncodeSubLayer(kPtrSize, Addr(name.c_str()), 0xFFFF, subLayer);
  st = procs.SubLayerAdd0(engine, subLayerRec.data());
  if (st != 0) return base::Errorf("FwpmSubLayerAdd0 failed (hr=%d)", HR(st));

  auto condition =
      EncodeFlagsCondition(kPtrSize, kFwpMatchFlagsAllSet, kFwpConditionFlagIsLoopback, flagsField);
  const auto& specs = UpgradeBlockSpecs();
  for (size_t i = 0; i < specs.size(); i++) {
    auto key = newGuid();
    if (!key) return base::Errorf("GenerateGUID: %w", key.error());
    FilterDesc d;
    d.key = *key;
    d.name = Addr(name.c_str());
    d.layer = layers[i];
    d.subLayer = subLayer;
    d.weight = specs[i].Weight;
    d.permit = specs[i].Permit;
    if (specs[i].LoopbackOnly) {
      // A filter without conditions matches all traffic of its layer, which is what the block-all
      // entries rely on.
      d.numConditions = 1;
      d.conditions = Addr(condition.data());
    }
    auto rec = EncodeFilter(kPtrSize, d);
    uint64_t id = 0;
    st = procs.FilterAdd0(engine, rec.data(), &id);
    if (st != 0) return base::Errorf("FwpmFilterAdd0(%s) failed (hr=%d)", specs[i].Name, HR(st));
  }

  st = procs.TransactionCommit0(engine);
  if (st != 0) return base::Errorf("FwpmTransactionCommit0 failed (hr=%d)", HR(st));
  committed = true;
  std::function<void()> close = [block] {
    std::lock_guard<std::mutex> lock(block->mu);
    block->session.Close();
  };
  return close;
}

base::Result<std::function<void()>> AddUpgradeBlock(Procs& procs) {
  return addUpgradeBlockIn(procs, kSetupSubLayerKey, NewGUID);
}

}  // namespace killswitch

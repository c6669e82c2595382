// An in-memory filtering engine behind killswitch::Procs: sessions (plain and dynamic),
// transactions over a working copy, sublayers, providers and filters, enumeration
// pages built as the API builds them (arrays of pointers to 64-bit FWPM_FILTER0
// records), and failures injected per procedure and call number. It reads the record
// bytes it is given, so tests see what the code really encoded.
//
//   testutil::FakeWFP fake;
//   fake.AddSubLayer(key); fake.AddFilter(key);
//   fake.inject["FwpmFilterDeleteById0"] = [](int) { return 0x80320006u; };
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "killswitch/engine.h"
#include "killswitch/records.h"

namespace testutil {

// Nearly every procedure runs enter() first, which logs the call and may answer with an injected
// failure before anything changes, then works on the state view() picks: the session's working
// copy inside a transaction, the committed state outside. Engine handles must come from
// EngineOpen0 and still be open, since sessions_.at() throws on others. EngineClose0,
// FilterDestroyEnumHandle0 and FreeMemory0 only log, so inject has no effect on them.
class FakeWFP : public killswitch::Procs {
 public:
  static constexpr uint32_t kInUse = 0x80320006;             // FWP_E_IN_USE
  static constexpr uint32_t kProviderNotFound = 0x80320005;  // FWP_E_PROVIDER_NOT_FOUND
  static constexpr uint32_t kNoTxn = 0x8032000D;             // FWP_E_NO_TXN_IN_PROGRESS
  // The HRESULT form of ERROR_ACCESS_DENIED. No procedure here returns it by itself; it reaches a
  // caller only through inject.
  static constexpr uint32_t kAccessDenied = 0x80070005;

  struct Filter {
    uint64_t id = 0;
    killswitch::Guid key, layer, subLayer;
    std::u16string name;
    uint32_t flags = 0;
    uint32_t weightType = 0;
    uint64_t weight = 0;
    uint32_t action = 0;
    uint32_t numConditions = 0;
    // The first condition as given: field key, match type, value type, value.
    killswitch::Guid condField;
    uint32_t condMatch = 0, condType = 0;
    // The raw eight bytes of the value slot. For a type the API passes by pointer this is the
    // address, which is not followed.
    uint64_t condValue = 0;
    // A filter the listing cannot decode: its page entry is a null pointer.
    bool undecodable = false;
  };
  struct SubLayer {
    killswitch::Guid key;
    std::u16string name;
    uint16_t weight = 0;
  };
  // Held by value throughout, so assigning a State makes the full, independent copy that
  // transactions rely on.
  struct State {
    std::map<uint64_t, Filter> filters;
    std::map<std::string, SubLayer> subLayers;
    std::set<std::string> providers;
  };

  // The committed state.
  State state;
  // Filters that refuse to be deleted (FWP_E_IN_USE).
  std::set<uint64_t> undeletable;
  // A failure for a procedure: called with the procedure's call number (1 for its
  // first call); a non-zero answer is returned instead of doing the call.
  std::map<std::string, std::function<uint32_t(int)>> inject;
  // Every procedure called, in order.
  std::vector<std::string> calls;

  // Seeding (committed at once).
  void AddSubLayer(const killswitch::Guid& key) { state.subLayers[key.String()] = SubLayer{key, u"", 0}; }
  void AddProvider(const killswitch::Guid& key) { state.providers.insert(key.String()); }
  // Seeded filters belong to no session, so closing a dynamic one leaves them alone, and the
  // sublayer need not exist. Seed before a transaction begins: its commit replaces the whole state
  // with a copy taken at the start, dropping anything seeded in between.
  uint64_t AddFilter(const killswitch::Guid& subLayer, bool undecodable = false) {
    Filter f;
    f.id = nextId_++;
    f.subLayer = subLayer;
    f.undecodable = undecodable;
    state.filters[f.id] = f;
    return f.id;
  }
  // Looks at committed filters only, so adds and deletes in an open transaction do not show. Ids
  // come out in ascending order, which is also the order they were added.
  std::vector<uint64_t> FiltersIn(const killswitch::Guid& subLayer) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, f] : state.filters) {
      if (f.subLayer == subLayer) ids.push_back(id);
    }
    return ids;
  }
  bool HasSubLayer(const killswitch::Guid& key) const { return state.subLayers.count(key.String()) != 0; }
  bool HasProvider(const killswitch::Guid& key) const { return state.providers.count(key.String()) != 0; }
  // Includes calls that failed by injection, because enter() logs before it asks inject.
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }
  // Nothing the code was handed is still held.
  size_t OpenSessions() const { return sessions_.size(); }
  size_t OpenEnums() const { return enums_.size(); }
  size_t Unfreed() const { return allocations_.size(); }
  bool InTransaction() const {
    for (const auto& [h, s] : sessions_) {
      if (s.txn) return true;
    }
    return false;
  }
  // The flags and transaction wait of the last session record opened.
  uint32_t lastSessionFlags = 0, lastSessionTxnWait = 0;

  // The record must be non-null and in the 64-bit layout: a 16-byte key and two 8-byte display
  // pointers put the flags at 32 and the transaction wait at 36.
  uint32_t EngineOpen0(const void* session, killswitch::Handle* engine) override {
    if (uint32_t st = enter("FwpmEngineOpen0")) return st;
    auto* b = static_cast<const uint8_t*>(session);
    lastSessionFlags = u32(b + 32);
    lastSessionTxnWait = u32(b + 36);
    killswitch::Handle h = fakeHandle();
    Session s;
    s.dynamic = (lastSessionFlags & killswitch::kSessionFlagDynamic) != 0;
    sessions_[h] = s;
    *engine = h;
    return 0;
  }
  uint32_t EngineClose0(killswitch::Handle engine) override {
    calls.push_back("FwpmEngineClose0");
    auto it = sessions_.find(engine);
    if (it == sessions_.end()) return 6;  // ERROR_INVALID_HANDLE
    // Copied because erasing the entry destroys the session, while its owned lists are still
    // needed below. An open transaction's working copy goes with it, as in an abort.
    Session s = it->second;
    sessions_.erase(it);
    if (s.dynamic) {  // a dynamic session's objects end with it
      // Ids already deleted by hand are still listed here; erasing a missing key does nothing.
      for (uint64_t id : s.ownedFilters) state.filters.erase(id);
      for (const auto& k : s.ownedSubLayers) state.subLayers.erase(k);
    }
    return 0;
  }
  uint32_t TransactionBegin0(killswitch::Handle engine, uint32_t) override {
    if (uint32_t st = enter("FwpmTransactionBegin0")) return st;
    Session& s = sessions_.at(engine);
    s.txn = true;
    s.work = state;
    // An abort leaves these lists filled, so without clearing them the next commit would claim
    // objects that were never committed.
    s.pendingFilters.clear();
    s.pendingSubLayers.clear();
    return 0;
  }
  // An injected failure returns with the transaction still open and the state untouched, so the
  // caller still has an abort to do.
  uint32_t TransactionCommit0(killswitch::Handle engine) override {
    if (uint32_t st = enter("FwpmTransactionCommit0")) return st;
    Session& s = sessions_.at(engine);
    if (!s.txn) return kNoTxn;
    // Replaces everything instead of merging, so a change committed by another session since the
    // begin is lost.
    state = s.work;
    s.txn = false;
    s.ownedFilters.insert(s.ownedFilters.end(), s.pendingFilters.begin(), s.pendingFilters.end());
    s.ownedSubLayers.insert(s.ownedSubLayers.end(), s.pendingSubLayers.begin(), s.pendingSubLayers.end());
    return 0;
  }
  uint32_t TransactionAbort0(killswitch::Handle engine) override {
    if (uint32_t st = enter("FwpmTransactionAbort0")) return st;
    Session& s = sessions_.at(engine);
    if (!s.txn) return kNoTxn;
    // Clearing the flag is the whole rollback: view() goes back to the committed state, and the
    // next begin overwrites the working copy.
    s.txn = false;
    return 0;
  }
  uint32_t SubLayerAdd0(killswitch::Handle engine, const void* rec) override {
    if (uint32_t st = enter("FwpmSubLayerAdd0")) return st;
    auto* b = static_cast<const uint8_t*>(rec);
    SubLayer sl;
    std::memcpy(sl.key.b.data(), b, 16);
    sl.name = str16(u64(b + 16));
    // Little-endian: bytes 0x34, 0x12 at offset 64 give 0x1234.
    sl.weight = static_cast<uint16_t>(b[64] | b[65] << 8);
    Session& s = sessions_.at(engine);
    view(s).subLayers[sl.key.String()] = sl;
    (s.txn ? s.pendingSubLayers : s.ownedSubLayers).push_back(sl.key.String());
    return 0;
  }
  // Filters must go before their sublayer. The check uses the session's own view, so filters
  // deleted earlier in the same transaction no longer block it.
  uint32_t SubLayerDeleteByKey0(killswitch::Handle engine, const killswitch::Guid& key) override {
    if (uint32_t st = enter("FwpmSubLayerDeleteByKey0")) return st;
    State& v = view(sessions_.at(engine));
    if (!v.subLayers.count(key.String())) return killswitch::kErrSubLayerNotFound;
    for (const auto& [id, f] : v.filters) {
      if (f.subLayer == key) return kInUse;
    }
    v.subLayers.erase(key.String());
    return 0;
  }
  // Answers existence only: the record handed out is 72 zero bytes, without key or name. It counts
  // in Unfreed() until passed to FreeMemory0.
  uint32_t SubLayerGetByKey0(killswitch::Handle engine, const killswitch::Guid& key, void** out) override {
    if (uint32_t st = enter("FwpmSubLayerGetByKey0")) return st;
    State& v = view(sessions_.at(engine));
    if (!v.subLayers.count(key.String())) return killswitch::kErrSubLayerNotFound;
    *out = alloc(72);
    return 0;
  }
  uint32_t ProviderDeleteByKey0(killswitch::Handle engine, const killswitch::Guid& key) override {
    if (uint32_t st = enter("FwpmProviderDeleteByKey0")) return st;
    State& v = view(sessions_.at(engine));
    return v.providers.erase(key.String()) ? 0 : kProviderNotFound;
  }
  // Offsets follow the 64-bit FWPM_FILTER0. The name and condition are reached through addresses
  // in the record, so they must be live during the call; nothing is kept by reference.
  uint32_t FilterAdd0(killswitch::Handle engine, const void* rec, uint64_t* id) override {
    if (uint32_t st = enter("FwpmFilterAdd0")) return st;
    auto* b = static_cast<const uint8_t*>(rec);
    Filter f;
    std::memcpy(f.key.b.data(), b, 16);
    f.name = str16(u64(b + 16));
    f.flags = u32(b + 32);
    std::memcpy(f.layer.b.data(), b + 64, 16);
    std::memcpy(f.subLayer.b.data(), b + 80, 16);
    f.weightType = u32(b + 96);
    f.weight = u64(b + 104);
    f.numConditions = u32(b + 112);
    f.action = u32(b + 128);
    if (f.numConditions > 0) {
      // Each condition has its 16-byte field key, the match type at 16, and the value's type at 24
      // with its data at 32. Later conditions are only counted.
      auto* c = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(u64(b + 120)));
      std::memcpy(f.condField.b.data(), c, 16);
      f.condMatch = u32(c + 16);
      f.condType = u32(c + 24);
      f.condValue = u64(c + 32);
    }
    Session& s = sessions_.at(engine);
    State& v = view(s);
    // A sublayer added earlier in the same transaction is enough. Refusal comes before an id is
    // taken, so it uses none up.
    if (!v.subLayers.count(f.subLayer.String())) return killswitch::kErrSubLayerNotFound;
    f.id = nextId_++;
    v.filters[f.id] = f;
    (s.txn ? s.pendingFilters : s.ownedFilters).push_back(f.id);
    *id = f.id;
    return 0;
  }
  uint32_t FilterDeleteById0(killswitch::Handle engine, uint64_t id) override {
    if (uint32_t st = enter("FwpmFilterDeleteById0")) return st;
    State& v = view(sessions_.at(engine));
    if (!v.filters.count(id)) return killswitch::kErrFilterNotFound;
    // Blocks this call only; closing a dynamic session still removes such a filter if the session
    // owns it.
    if (undeletable.count(id)) return kInUse;
    v.filters.erase(id);
    return 0;
  }
  uint32_t FilterCreateEnumHandle0(killswitch::Handle engine, killswitch::Handle* enumHandle) override {
    if (uint32_t st = enter("FwpmFilterCreateEnumHandle0")) return st;
    // Paging runs over this snapshot, so deleting filters between pages neither skips nor repeats
    // entries.
    std::vector<Filter> all;
    for (const auto& [id, f] : view(sessions_.at(engine)).filters) all.push_back(f);
    killswitch::Handle h = fakeHandle();
    enums_[h] = Enum{std::move(all), 0};
    *enumHandle = h;
    return 0;
  }
  uint32_t FilterEnum0(killswitch::Handle, killswitch::Handle enumHandle, uint32_t requested, void*** entries,
                       uint32_t* returned) override {
    if (uint32_t st = enter("FwpmFilterEnum0")) return st;
    Enum& e = enums_.at(enumHandle);
    // With five filters and requests of two, the pages hold 2, 2 and 1 entries; the next call
    // succeeds with zero entries and a null page.
    size_t n = std::min<size_t>(requested, e.all.size() - e.next);
    *returned = static_cast<uint32_t>(n);
    *entries = nullptr;
    if (n == 0) return 0;
    auto** page = static_cast<void**>(alloc(n * sizeof(void*)));
    for (size_t i = 0; i < n; i++) {
      const Filter& f = e.all[e.next + i];
      // The null still takes a place in the page and in the returned count, so callers must check
      // each entry.
      if (f.undecodable) {
        page[i] = nullptr;
        continue;
      }
      killswitch::FilterDesc d;
      d.key = f.key;
      d.layer = f.layer;
      d.subLayer = f.subLayer;
      auto rec = killswitch::EncodeFilter(8, d);
      // The id is patched into the encoded bytes, low byte first: 1001 is 0x3E9, stored as E9 03
      // and six zeros. Name, flags, weight and conditions are not carried into the listing.
      for (size_t k = 0; k < 8; k++) rec[killswitch::kFilterIdOffset + k] = static_cast<uint8_t>(f.id >> (8 * k));
      void* mem = alloc(rec.size());
      std::memcpy(mem, rec.data(), rec.size());
      page[i] = mem;
      // Ties each record to its page, so freeing the page frees them too.
      children_[page].push_back(mem);
    }
    e.next += n;
    *entries = page;
    return 0;
  }
  uint32_t FilterDestroyEnumHandle0(killswitch::Handle, killswitch::Handle enumHandle) override {
    calls.push_back("FwpmFilterDestroyEnumHandle0");
    return enums_.erase(enumHandle) ? 0 : 6;
  }
  // Takes the block's own start address. Freeing a null is logged but harmless, and the pointer is
  // nulled afterwards, so a repeat through the same variable does nothing.
  void FreeMemory0(void** p) override {
    calls.push_back("FwpmFreeMemory0");
    if (*p == nullptr) return;
    for (void* c : children_[*p]) allocations_.erase(c);
    children_.erase(*p);
    allocations_.erase(*p);
    *p = nullptr;
  }

 private:
  struct Session {
    bool dynamic = false;
    bool txn = false;
    State work;
    // Pending ids become owned at commit; outside a transaction an add is owned at once. Only
    // owned objects are removed when a dynamic session closes.
    std::vector<uint64_t> pendingFilters, ownedFilters;
    std::vector<std::string> pendingSubLayers, ownedSubLayers;
  };
  struct Enum {
    std::vector<Filter> all;
    size_t next = 0;
  };

  // Logging first makes the first call number 1. An injected function that returns an error only
  // for 2 fails just the second call; a zero lets the procedure run normally.
  uint32_t enter(const std::string& name) {
    calls.push_back(name);
    auto it = inject.find(name);
    if (it == inject.end()) return 0;
    return it->second(Count(name));
  }
  State& view(Session& s) { return s.txn ? s.work : state; }
  // Sessions and enumerations share the counter, giving 0x1010, 0x1020 and so on: distinct,
  // non-null and never dereferenced.
  killswitch::Handle fakeHandle() {
    return reinterpret_cast<killswitch::Handle>(static_cast<uintptr_t>(0x1000 + 16 * handles_++));
  }
  // The buffer is zero-filled, and moving its owner into the map leaves the address unchanged.
  void* alloc(size_t n) {
    auto buf = std::make_unique<uint8_t[]>(n);
    void* p = buf.get();
    allocations_[p] = std::move(buf);
    return p;
  }
  static uint32_t u32(const uint8_t* b) {
    // The top byte is widened to unsigned before the shift, because shifting it as an int could
    // reach the sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  static uint64_t u64(const uint8_t* b) { return u32(b) | static_cast<uint64_t>(u32(b + 4)) << 32; }
  // The address must be valid in this process and the text zero-terminated.
  static std::u16string str16(uint64_t addr) {
    if (addr == 0) return u"";
    return std::u16string(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(addr)));
  }

  uint64_t nextId_ = 1001;
  uint64_t handles_ = 1;
  std::map<killswitch::Handle, Session> sessions_;
  std::map<killswitch::Handle, Enum> enums_;
  std::map<void*, std::unique_ptr<uint8_t[]>> allocations_;
  std::map<void*, std::vector<void*>> children_;
};

}  // namespace testutil

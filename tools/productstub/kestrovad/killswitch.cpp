// The stand-in service's kill switch over fwpuclnt.dll (the product's own bindings and
// record encoders, so the stand-in speaks to the engine exactly as Setup does).
#include "killswitch.h"

#include <windows.h>

#include <cstring>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "killswitch/engine.h"
#include "killswitch/platform.h"
#include "killswitch/records.h"
#include "killswitch/upgradeblock.h"
#include "marker.h"
#include "versions/version.h"

namespace productstub {

namespace {

// Decides at service start whether traffic must be blocked and, if so, puts the block filters into
// the Windows Filtering Platform. KillSwitch::Start collects the reasons to arm, chooses the
// session kind by version and calls arm, which replaces provider, sublayer and filters in one
// transaction. A dynamic session is parked in dynamicSession_, because its filters last only as
// long as it does, until Stop deletes it. Errors end in the debugger log and do not reach the
// caller.
constexpr int kPtr = 8;
constexpr uint32_t kFwpmSessionFlagDynamic = 1;

void debugLog(const std::string& line) {
  OutputDebugStringW(base::utf8::Widen("kestrovad: kill switch: " + line + "\n").c_str());
}

std::string readFile(const std::string& path) {
  HANDLE f = CreateFileW(base::utf8::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that cannot be opened reads as empty, which intentAsksAlways takes as not asking.
  if (f == INVALID_HANDLE_VALUE) return "";
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (text.size() < 64 * 1024 && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0)
    text.append(buf, got);
  CloseHandle(f);
  return text;
}

bool intentAsksAlways() {
  auto dir = MarkerDir();
  if (!dir) return false;
  std::string text = readFile(base::winpath::Join(*dir, killswitch::kIntentFileName));
  // This is a plain text search, not a parse: it relies on the intent being written as compact
  // JSON, with no space after the colons.
  return text.find("\"enabled\":true") != std::string::npos &&
         text.find("\"activation\":\"Always\"") != std::string::npos;
}

bool settingsAskAlways() {
  // One profile that asks is enough; a settings file that yields no data is passed over.
  for (const auto& path : killswitch::ProfileSettingsPaths(nullptr)) {
    auto data = killswitch::ReadSettingsFile(path, nullptr);
    if (data && killswitch::SettingsSaysAlways(*data)) return true;
  }
  return false;
}

using ProviderAddFn = DWORD WINAPI(HANDLE, const void*, void*);

// FWPM_PROVIDER0 (64-bit): the key, then nothing but zeros (no name, not persistent).
uint32_t addProvider(killswitch::Handle engine, const killswitch::Guid& key) {
  // GetModuleHandleW does not load the DLL, it only finds one already in the process. Otherwise
  // the error returned here makes arm abort its transaction.
  HMODULE m = GetModuleHandleW(L"fwpuclnt.dll");
  void* p = m ? reinterpret_cast<void*>(GetProcAddress(m, "FwpmProviderAdd0")) : nullptr;
  auto* add = reinterpret_cast<ProviderAddFn*>(p);
  if (add == nullptr) return ERROR_PROC_NOT_FOUND;
  // The 64 bytes are the key (16), two display pointers (16), flags with padding (8), the data
  // blob (16) and the service name pointer (8).
  uint8_t rec[64] = {};
  std::memcpy(rec, key.b.data(), 16);
  return add(engine, rec, nullptr);
}

// Writes only the address into the record, so whatever p points at must outlive the engine call
// that reads the record. The caller also has to leave 8 bytes of room at off.
void putPointer(std::vector<uint8_t>& rec, size_t off, const void* p) {
  uint64_t v = killswitch::Addr(p);
  std::memcpy(rec.data() + off, &v, 8);
}

// In one transaction: whatever its sublayer holds is replaced by this run's filters, so
// there is no moment without them when a kept set is taken over.
base::Error arm(killswitch::Procs& api, killswitch::Handle engine) {
  using namespace killswitch;
  const Guid sub = MustGUID(kDaemonSubLayerKey);
  const Guid provider = MustGUID(kDaemonProviderKey);
  uint32_t st = api.TransactionBegin0(engine, 0);
  if (st != 0) return base::Errorf("FwpmTransactionBegin0 failed (hr=%d)", HR(st));
  // Every failure between begin and commit goes through here: the abort brings back the filters
  // deleted below, so a failed takeover leaves the kept set in force.
  auto fail = [&](base::Error e) {
    api.TransactionAbort0(engine);
    return e;
  };
  auto old = FilterIDsInSubLayer(api, engine, sub);
  if (!old) return fail(old.error());
  // Filters go first, then the sublayer, then the provider, because the engine refuses to delete
  // an object that others still refer to.
  for (uint64_t id : *old) {
    st = api.FilterDeleteById0(engine, id);
    if (st != 0) return fail(base::Errorf("FwpmFilterDeleteById0 failed (hr=%d)", HR(st)));
  }
  // The results are ignored since on a first run neither object exists. If an old one does
  // survive, adding the same key again fails and aborts the transaction.
  api.SubLayerDeleteByKey0(engine, sub);
  api.ProviderDeleteByKey0(engine, provider);
  st = addProvider(engine, provider);
  if (st != 0) return fail(base::Errorf("FwpmProviderAdd0 failed (hr=%d)", HR(st)));
  std::u16string name = u"Kestrova kill switch";
  auto subRec = EncodeSubLayer(kPtr, Addr(name.c_str()), 0xFFFE, sub);
  // Offset 40 is the provider key pointer: key 16, display pointers 16, flags 4 and padding 4.
  // Filter records start with the same layout, hence the same offset below.
  putPointer(subRec, 40, provider.b.data());
  st = api.SubLayerAdd0(engine, subRec.data());
  if (st != 0) return fail(base::Errorf("FwpmSubLayerAdd0 failed (hr=%d)", HR(st)));
  // Built once, outside the loop, because the filter descriptions hold only its address.
  auto cond = EncodeFlagsCondition(kPtr, kFwpMatchFlagsAllSet, kFwpConditionFlagIsLoopback,
                                   MustGUID(kConditionFlags));
  for (const auto& spec : UpgradeBlockSpecs()) {
    auto key = NewGUID();
    if (!key) return fail(key.error());
    FilterDesc d;
    d.key = *key;
    d.name = Addr(name.c_str());
    d.layer = MustGUID(spec.Layer);
    d.subLayer = sub;
    d.weight = spec.Weight;
    d.permit = spec.Permit;
    // Without a condition a filter matches everything at its layer, so this is what confines a
    // loopback permit to loopback traffic.
    if (spec.LoopbackOnly) {
      d.numConditions = 1;
      d.conditions = Addr(cond.data());
    }
    auto rec = EncodeFilter(kPtr, d);
    putPointer(rec, 40, provider.b.data());
    uint64_t id = 0;
    st = api.FilterAdd0(engine, rec.data(), &id);
    if (st != 0) return fail(base::Errorf("FwpmFilterAdd0 failed (hr=%d)", HR(st)));
  }
  st = api.TransactionCommit0(engine);
  if (st != 0) return base::Errorf("FwpmTransactionCommit0 failed (hr=%d)", HR(st));
  return {};
}

}  // namespace

bool KeepsFiltersWhenStopped(const std::string& version) {
  auto c = versions::CompareVersions(version, "10.0.58");
  return c && *c >= 0;
}

void KillSwitch::Start(const std::string& version, bool armedByUser) {
  killswitch::Procs& api = killswitch::SystemProcs();
  // Filters left by an earlier run are a reason to arm by themselves, so a restart takes them over
  // even if nothing else asks. A failed query counts as none kept.
  auto kept = killswitch::SubLayerHasFilters(api, killswitch::MustGUID(killswitch::kDaemonSubLayerKey));
  bool always = intentAsksAlways() || settingsAskAlways();
  if (!armedByUser && !always && !(kept && *kept)) {
    debugLog("not armed");
    return;
  }
  bool keep = KeepsFiltersWhenStopped(version);
  auto session = killswitch::OpenEngine(api, keep ? 0 : kFwpmSessionFlagDynamic);
  if (!session) {
    debugLog(base::Sprintf("cannot arm: %v", session.error()));
    return;
  }
  base::Error err = arm(api, session->get());
  if (err) {
    debugLog(base::Sprintf("cannot arm: %v", err));
    return;
  }
  debugLog(keep ? "armed (kept when the service stops)" : "armed (ends with the service)");
  // An earlier build's filters live as long as this session: kept open until the stop.
  if (!keep) dynamicSession_ = new killswitch::Session(std::move(*session));
}

void KillSwitch::Stop() {
  // Deleting null does nothing, so the destructor may call Stop again after serviceMain has. The
  // cast restores the type Start allocated, without which the session's destructor would not run.
  delete static_cast<killswitch::Session*>(dynamicSession_);
  dynamicSession_ = nullptr;
}

}  // namespace productstub

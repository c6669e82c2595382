// The stand-in fwpuclnt.dll of the Wine test prefixes through its exports, with the
// product's own record encoders and listing: what the kill-switch scenarios rely on.
// Its state lives in the prefix's Windows folder; each test starts from an empty one.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "killswitch/engine.h"
#include "killswitch/records.h"
#include "win32_test_machine.h"

namespace {

namespace fs = std::filesystem;
namespace ks = killswitch;

constexpr uint32_t kTimeout = 0x80320012;
constexpr uint32_t kAlreadyExists = 0x80320009;
constexpr uint32_t kInUse = 0x8032000A;
constexpr uint32_t kSubLayerNotFound = 0x80320007;
constexpr uint32_t kFilterNotFound = 0x80320003;

fs::path toolsDir() { return (testutil::SelfDir() / KV_WINETOOLS_REL).lexically_normal(); }

// The stand-in's exports as the product's Procs, loaded by path (never the system's).
class StandIn : public ks::Procs {
 public:
  StandIn() { m_ = LoadLibraryW((toolsDir() / "fwpuclnt.dll").wstring().c_str()); }
  bool loaded() const { return m_ != nullptr; }

  template <class Fn>
  Fn* fn(const char* name) {
    // Nothing checks Fn against the export, so each caller has to spell out the exact signature
    // and calling convention. loaded() must be true before any of the calls below.
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(m_, name)));
  }
  uint32_t EngineOpen0(const void* s, ks::Handle* e) override {
    return fn<DWORD WINAPI(const wchar_t*, UINT32, void*, const void*, HANDLE*)>("FwpmEngineOpen0")(
        nullptr, 0xFFFFFFFF, nullptr, s, e);
  }
  uint32_t EngineClose0(ks::Handle e) override { return fn<DWORD WINAPI(HANDLE)>("FwpmEngineClose0")(e); }
  uint32_t TransactionBegin0(ks::Handle e, uint32_t f) override {
    return fn<DWORD WINAPI(HANDLE, UINT32)>("FwpmTransactionBegin0")(e, f);
  }
  uint32_t TransactionCommit0(ks::Handle e) override {
    return fn<DWORD WINAPI(HANDLE)>("FwpmTransactionCommit0")(e);
  }
  uint32_t TransactionAbort0(ks::Handle e) override {
    return fn<DWORD WINAPI(HANDLE)>("FwpmTransactionAbort0")(e);
  }
  uint32_t SubLayerAdd0(ks::Handle e, const void* r) override {
    return fn<DWORD WINAPI(HANDLE, const void*, void*)>("FwpmSubLayerAdd0")(e, r, nullptr);
  }
  uint32_t SubLayerDeleteByKey0(ks::Handle e, const ks::Guid& k) override {
    // The key is passed as a pointer to its raw bytes, so Guid has to hold them in the memory
    // layout of a Windows GUID.
    return fn<DWORD WINAPI(HANDLE, const void*)>("FwpmSubLayerDeleteByKey0")(e, k.b.data());
  }
  uint32_t SubLayerGetByKey0(ks::Handle e, const ks::Guid& k, void** out) override {
    return fn<DWORD WINAPI(HANDLE, const void*, void**)>("FwpmSubLayerGetByKey0")(e, k.b.data(), out);
  }
  uint32_t ProviderDeleteByKey0(ks::Handle e, const ks::Guid& k) override {
    return fn<DWORD WINAPI(HANDLE, const void*)>("FwpmProviderDeleteByKey0")(e, k.b.data());
  }
  uint32_t FilterAdd0(ks::Handle e, const void* r, uint64_t* id) override {
    return fn<DWORD WINAPI(HANDLE, const void*, void*, UINT64*)>("FwpmFilterAdd0")(e, r, nullptr, id);
  }
  uint32_t FilterDeleteById0(ks::Handle e, uint64_t id) override {
    return fn<DWORD WINAPI(HANDLE, UINT64)>("FwpmFilterDeleteById0")(e, id);
  }
  uint32_t FilterCreateEnumHandle0(ks::Handle e, ks::Handle* out) override {
    // The null template asks for the filters of all sublayers; choosing the wanted sublayer is
    // left to the product's listing.
    return fn<DWORD WINAPI(HANDLE, const void*, HANDLE*)>("FwpmFilterCreateEnumHandle0")(e, nullptr, out);
  }
  uint32_t FilterEnum0(ks::Handle e, ks::Handle eh, uint32_t n, void*** page, uint32_t* got) override {
    return fn<DWORD WINAPI(HANDLE, HANDLE, UINT32, void***, UINT32*)>("FwpmFilterEnum0")(e, eh, n, page, got);
  }
  uint32_t FilterDestroyEnumHandle0(ks::Handle e, ks::Handle eh) override {
    return fn<DWORD WINAPI(HANDLE, HANDLE)>("FwpmFilterDestroyEnumHandle0")(e, eh);
  }
  // Takes the address of the pointer, as the real API does; it releases memory the engine handed
  // out, such as the pages of FilterEnum0.
  void FreeMemory0(void** p) override { fn<void WINAPI(void**)>("FwpmFreeMemory0")(p); }

 private:
  HMODULE m_ = nullptr;
};

const ks::Guid kSub = ks::MustGUID("0a1b2c3d-0000-4000-8000-000000000001");
const ks::Guid kOther = ks::MustGUID("0a1b2c3d-0000-4000-8000-000000000002");
const std::u16string kName = u"test";

uint32_t addSubLayer(StandIn& api, ks::Handle e, const ks::Guid& key) {
  // The record carries the address of kName, not its text, so the string must stay alive during
  // the call. A constant at namespace scope does.
  auto rec = ks::EncodeSubLayer(8, ks::Addr(kName.c_str()), 7, key);
  return api.SubLayerAdd0(e, rec.data());
}

// A zero key: the engine makes one.
uint32_t addFilter(StandIn& api, ks::Handle e, const ks::Guid& sub, uint64_t* id) {
  ks::FilterDesc d;
  d.name = ks::Addr(kName.c_str());
  d.layer = ks::MustGUID(ks::kLayerAleAuthConnectV4);
  d.subLayer = sub;
  auto rec = ks::EncodeFilter(8, d);
  return api.FilterAdd0(e, rec.data(), id);
}

// ASSERT macros can't be used in a function that returns a value, so a failed open is recorded
// with EXPECT and the caller gets an empty session.
ks::Session open(StandIn& api, uint32_t flags) {
  auto s = ks::OpenEngine(api, flags);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : ks::Session();
}

class FwpStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t win[MAX_PATH];
    UINT n = GetWindowsDirectoryW(win, MAX_PATH);
    // Removing a file that isn't there is no error, so the first run in a fresh prefix passes as
    // well.
    fs::remove(fs::path(std::wstring(win, n)) / "kv-fwpstate.txt");
    // A fatal failure in SetUp keeps the test body from running, so no export is called through a
    // library that didn't load.
    ASSERT_TRUE(api_.loaded()) << "no stand-in fwpuclnt.dll in " << toolsDir();
  }
  StandIn api_;
};

TEST_F(FwpStandIn, DynamicObjectsEndWithTheirSessionOrProcessPlainOnesStay) {
  ks::Session plain = open(api_, 0);
  {
    // The inner scope ends this session, and with it the sublayer, before the check that follows
    // the block.
    ks::Session dyn = open(api_, ks::kSessionFlagDynamic);
    ASSERT_EQ(addSubLayer(api_, dyn.get(), kSub), 0u);
    EXPECT_TRUE(ks::SubLayerExists(api_, plain.get(), kSub));
  }
  EXPECT_FALSE(ks::SubLayerExists(api_, plain.get(), kSub)) << "gone with the closed dynamic session";

  ASSERT_EQ(addSubLayer(api_, plain.get(), kOther), 0u);
  // Closed and reopened so that the sublayer can only be found in the stored state, not in the
  // session that added it.
  plain.Close();
  ks::Session again = open(api_, 0);
  EXPECT_TRUE(ks::SubLayerExists(api_, again.get(), kOther)) << "a plain session's object outlives it";

  // Another process's dynamic session, ended by TerminateProcess as a crash would.
  std::wstring cmd =
      L"\"" + (toolsDir() / "kv-fwpstate.exe").wstring() + L"\" hold 0a1b2c3d-0000-4000-8000-000000000001";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  // The child inherits handles, but the read end is meant for this process alone.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  // With our copy of the write end closed, ReadFile returns if the child dies without writing;
  // otherwise it would block for ever.
  CloseHandle(wr);
  char buf[16] = {};
  DWORD got = 0;
  // Blocks until the child reports, so the sublayer is looked up only after the child says that it
  // holds it.
  ReadFile(rd, buf, sizeof buf - 1, &got, nullptr);
  CloseHandle(rd);
  EXPECT_EQ(std::string(buf, got).substr(0, 4), "held");
  EXPECT_TRUE(ks::SubLayerExists(api_, again.get(), kSub));
  TerminateProcess(pi.hProcess, 1);
  // TerminateProcess only starts the ending, so the check below has to wait for the process to be
  // gone.
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_FALSE(ks::SubLayerExists(api_, again.get(), kSub)) << "gone with the killed process";
}

TEST_F(FwpStandIn, TransactionsPublishOnCommitDiscardOnAbortAndMakeASecondWriterWait) {
  ks::Session a = open(api_, 0);
  ks::Session b = open(api_, 0);
  ASSERT_EQ(api_.TransactionBegin0(a.get(), 0), 0u);
  ASSERT_EQ(addSubLayer(api_, a.get(), kSub), 0u);
  EXPECT_TRUE(ks::SubLayerExists(api_, a.get(), kSub)) << "the writer sees its own change";
  EXPECT_FALSE(ks::SubLayerExists(api_, b.get(), kSub)) << "nobody else before the commit";

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.TransactionBegin0(b.get(), 0), kTimeout);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // 100 ms below the nominal wait, to allow for timer granularity.
  EXPECT_GE(waited.count(), 4900) << "the session's 5000 ms wait";
  // Session a still has its transaction open, so this call also ends in a timeout.
  EXPECT_EQ(addSubLayer(api_, b.get(), kOther), kTimeout) << "a change outside a transaction waits too";

  ASSERT_EQ(api_.TransactionAbort0(a.get()), 0u);
  EXPECT_FALSE(ks::SubLayerExists(api_, b.get(), kSub)) << "discarded";

  ASSERT_EQ(api_.TransactionBegin0(b.get(), 0), 0u) << "the abort ended the transaction";
  // The key whose add was aborted is free again; this time the commit makes it visible to session
  // a.
  ASSERT_EQ(addSubLayer(api_, b.get(), kSub), 0u);
  ASSERT_EQ(api_.TransactionCommit0(b.get()), 0u);
  EXPECT_TRUE(ks::SubLayerExists(api_, a.get(), kSub));
}

TEST_F(FwpStandIn, StatusesOfTheCallsTheKillSwitchMakes) {
  ks::Session s = open(api_, 0);
  uint64_t id = 0;
  EXPECT_EQ(addFilter(api_, s.get(), kSub, &id), kSubLayerNotFound) << "a filter needs its sublayer";
  ASSERT_EQ(addSubLayer(api_, s.get(), kSub), 0u);
  EXPECT_EQ(addSubLayer(api_, s.get(), kSub), kAlreadyExists);
  ASSERT_EQ(addFilter(api_, s.get(), kSub, &id), 0u);
  EXPECT_NE(id, 0u);
  // The filter added above still refers to the sublayer. Once it is deleted, the same call
  // succeeds, and repeating it finds nothing.
  EXPECT_EQ(api_.SubLayerDeleteByKey0(s.get(), kSub), kInUse) << "a sublayer with filters";
  EXPECT_EQ(api_.FilterDeleteById0(s.get(), id + 1000), kFilterNotFound);
  ASSERT_EQ(api_.FilterDeleteById0(s.get(), id), 0u);
  EXPECT_EQ(api_.SubLayerDeleteByKey0(s.get(), kSub), 0u);
  EXPECT_EQ(api_.SubLayerDeleteByKey0(s.get(), kSub), kSubLayerNotFound);
  // Starts out non-null, so the null seen afterwards shows that the failed call cleared it.
  void* rec = reinterpret_cast<void*>(1);
  EXPECT_EQ(api_.SubLayerGetByKey0(s.get(), kSub, &rec), kSubLayerNotFound);
  EXPECT_EQ(rec, nullptr);
}

TEST_F(FwpStandIn, TheProductsListingReadsEveryPage) {
  ks::Session s = open(api_, 0);
  ASSERT_EQ(addSubLayer(api_, s.get(), kSub), 0u);
  ASSERT_EQ(addSubLayer(api_, s.get(), kOther), 0u);
  // One transaction around all the adds publishes the 450 filters together.
  ASSERT_EQ(api_.TransactionBegin0(s.get(), 0), 0u);
  std::vector<uint64_t> ours;
  for (int i = 0; i < 3 * 150; i++) {
    // Every third one in another sublayer: the listing keeps only the wanted one.
    uint64_t id = 0;
    // i = 0, 3, 6 and so on go to kOther, 150 in all; the other 300 go to kSub and are remembered.
    ASSERT_EQ(addFilter(api_, s.get(), i % 3 ? kSub : kOther, &id), 0u);
    if (i % 3) ours.push_back(id);
  }
  ASSERT_EQ(api_.TransactionCommit0(s.get()), 0u);
  auto ids = ks::FilterIDsInSubLayer(api_, s.get(), kSub);
  ASSERT_TRUE(ids) << ids.error().message();
  // Vectors compare element by element, so the listing must also return the ids in the order they
  // were added.
  EXPECT_EQ(*ids, ours) << "300 of 450 filters, over two pages";
}

}  // namespace

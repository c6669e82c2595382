// The Win32 owners: every held value is freed exactly once whatever path it takes
// (reset, put, close, moves, destruction), release hands it over, registry roots are
// never closed, real handles are really closed, and COM references balance.
#include "base/win32_owners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using base::win::ComPtr;
using base::win::UniqueResource;

// Values 1, 2, 3 stand for handles; 0 for none. Every free is recorded.
std::vector<int> gFreed;

struct FakeTraits {
  using type = int;
  static type invalid() noexcept { return 0; }
  static DWORD close(type v) noexcept {
    gFreed.push_back(v);
    return v == 3 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;  // 3 fails to close
  }
};
using Fake = UniqueResource<FakeTraits>;

TEST(UniqueResource, FreesEachHeldValueExactlyOnce) {
  gFreed.clear();
  {
    Fake a(1);
    EXPECT_TRUE(a);
    a.reset(2);  // frees 1, holds 2
    EXPECT_EQ(gFreed, std::vector<int>{1});

    Fake b(std::move(a));  // moved, not freed
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 2);
    EXPECT_EQ(gFreed, std::vector<int>{1});

    Fake c(3);
    c = std::move(b);  // c's 3 is freed, 2 moves over
    EXPECT_EQ(gFreed, (std::vector<int>{1, 3}));
    auto& self = c;
    c = std::move(self);  // self-assignment keeps the value
    EXPECT_EQ(c.get(), 2);

    *c.put() = 1;  // put frees 2, then the out-parameter's 1 is owned
    EXPECT_EQ(gFreed, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(c.get(), 1);

    int handed = c.release();  // handed over: never freed by c
    EXPECT_EQ(handed, 1);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.close(), static_cast<DWORD>(ERROR_SUCCESS));  // nothing held: nothing freed

    Fake d(3);
    EXPECT_EQ(d.close(), static_cast<DWORD>(ERROR_INVALID_HANDLE));  // the free call's answer
    EXPECT_FALSE(d);
    EXPECT_EQ(gFreed, (std::vector<int>{1, 3, 2, 3}));

    Fake e(2);  // freed at the end of the scope; the empty ones free nothing
  }
  EXPECT_EQ(gFreed, (std::vector<int>{1, 3, 2, 3, 2}));
}

bool handleIsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(UniqueHandle, RealHandlesAreClosedAndFailedOpensReadEmpty) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    base::win::UniqueHandle event(raw);
    EXPECT_TRUE(handleIsOpen(raw));
  }
  EXPECT_FALSE(handleIsOpen(raw));

  // CreateFileW answers INVALID_HANDLE_VALUE on failure: empty for UniqueFileHandle.
  base::win::UniqueFileHandle missing(
      CreateFileW(L"C:\\kv-no-such-folder\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(missing);
  base::win::UniqueFileHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(nul);
  raw = nul.get();
  EXPECT_EQ(nul.close(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(handleIsOpen(raw));
}

TEST(UniqueHkey, ClosesOpenedKeysButNeverThePredefinedRoots) {
  for (HKEY root :
       {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_PERFORMANCE_DATA,
        HKEY_CURRENT_CONFIG, HKEY_DYN_DATA, HKEY_PERFORMANCE_TEXT, HKEY_PERFORMANCE_NLSTEXT}) {
    EXPECT_TRUE(base::win::IsPredefinedKey(root)) << root;
  }
  base::win::UniqueHkey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS);
  EXPECT_FALSE(base::win::IsPredefinedKey(key.get()));
  HKEY raw = key.get();
  key.reset();
  EXPECT_EQ(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);

  // An owner given a root leaves it usable.
  { base::win::UniqueHkey root(HKEY_LOCAL_MACHINE); }
  base::win::UniqueHkey again;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_QUERY_VALUE, again.put()), ERROR_SUCCESS);
}

// A COM object that counts its references.
class Counted : public IUnknown {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  std::atomic<ULONG> refs{1};
};

TEST(ComPtr, ReferencesBalance) {
  Counted obj;
  {
    ComPtr<IUnknown> first(&obj);  // adopts the creator's reference
    EXPECT_EQ(obj.refs, 1u);
    ComPtr<IUnknown> second = first.share();
    EXPECT_EQ(obj.refs, 2u);
    ComPtr<IUnknown> moved(std::move(second));
    EXPECT_EQ(obj.refs, 2u);
    ComPtr<IUnknown> retained = ComPtr<IUnknown>::retain(&obj);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_TRUE(first.as<IUnknown>());  // a fourth reference, given back at once
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_FALSE(first.as<IStream>());
    EXPECT_FALSE(ComPtr<IUnknown>().as<IUnknown>());
  }
  EXPECT_EQ(obj.refs, 0u);
}

}  // namespace

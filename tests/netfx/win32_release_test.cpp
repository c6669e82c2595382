// The registry reader against the real (Wine) registry: a value written into the
// 64-bit view is read back, and a missing value is the not-present sentinel.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win32_owners.h"
#include "netfx/release.h"

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";

class ReleaseKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, key_.put(), nullptr),
              ERROR_SUCCESS);
    DWORD size = sizeof(saved_);
    hadValue_ =
        RegQueryValueExW(key_.get(), L"Release", nullptr, &savedType_, saved_, &size) == ERROR_SUCCESS;
    savedSize_ = size;
  }
  void TearDown() override {
    if (hadValue_) {
      RegSetValueExW(key_.get(), L"Release", 0, savedType_, saved_, savedSize_);
    } else {
      RegDeleteValueW(key_.get(), L"Release");
    }
    key_.reset();
  }
  void set(DWORD type, uint64_t v, DWORD size) {
    ASSERT_EQ(RegSetValueExW(key_.get(), L"Release", 0, type, reinterpret_cast<const BYTE*>(&v), size),
              ERROR_SUCCESS);
  }
  base::win::UniqueHkey key_;
  bool hadValue_ = false;
  DWORD savedType_ = 0;
  BYTE saved_[16] = {};
  DWORD savedSize_ = 0;
};

TEST_F(ReleaseKey, ReadsTheValue) {
  set(REG_DWORD, 528049, sizeof(DWORD));
  auto got = netfx::ReadReleaseOS(0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 528049u);
}

TEST_F(ReleaseKey, MissingValueIsNotPresent) {
  RegDeleteValueW(key_.get(), L"Release");
  auto got = netfx::ReadReleaseOS(0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), netfx::ErrReleaseNotPresent)) << got.error().message();
}

TEST_F(ReleaseKey, OversizedValueIsRefused) {
  set(REG_QWORD, 1ull << 32, sizeof(uint64_t));
  auto got = netfx::ReadReleaseOS(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "netfx: Release value out of range");
}

}  // namespace

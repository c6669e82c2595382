// The real fwpuclnt.dll bindings. Under Wine the engine cannot be opened (its open answers
// 0x6E4) and FwpmTransactionBegin0 is an export whose call ends the process: the
// bindings must answer the open's failure and never reach the transaction.
#include <windows.h>

#include <gtest/gtest.h>

#include "killswitch/engine.h"
#include "killswitch/platform.h"

namespace {

bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(SystemEngine, UnderWineOpenFailsAndNothingGoesFurther) {
  if (!onWine()) GTEST_SKIP() << "on Windows the engine opens; this checks Wine's refusal";
  killswitch::Procs& api = killswitch::SystemProcs();

  auto has = killswitch::SubLayerHasFilters(api, killswitch::MustGUID(killswitch::kDaemonSubLayerKey));
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(), "FwpmEngineOpen0 failed (hr=1764)");

  auto close = killswitch::AddUpgradeBlock(api);
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().message(), "FwpmEngineOpen0 failed (hr=1764)");
  // Still running: the transaction was never begun.
}

TEST(SystemEngine, GuidsComeFromThePlatform) {
  auto a = killswitch::NewGUID();
  auto b = killswitch::NewGUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->b[7] >> 4, 4) << "a version-4 GUID";
}

}  // namespace

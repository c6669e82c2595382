// A proxy that asks for credentials: which challenge is answered, how a refusal reads,
// and the proxy lookup's deadline.
#include "netfx/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fake_http.h"
#include "netfx/download.h"
#include "scratch_fs.h"

namespace {

TEST(ProxyAuth, OnlyAProxysNegotiateOrNTLMChallengeIsAnsweredOnce) {
  using namespace netfx;
  struct Case {
    uint32_t supported, target;
    bool answeredBefore;
    uint32_t want;
  } cases[] = {
      {kAuthNegotiate | kAuthNTLM | kAuthBasic, kAuthTargetProxy, false, kAuthNegotiate},
      {kAuthNTLM | kAuthBasic, kAuthTargetProxy, false, kAuthNTLM},
      {kAuthBasic | kAuthDigest, kAuthTargetProxy, false, 0},     // would need a stored password
      {kAuthNegotiate, kAuthTargetProxy, true, 0},                // refused once: not again
      {kAuthNegotiate | kAuthNTLM, kAuthTargetServer, false, 0},  // a server never gets the logon
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyAuthScheme(c.supported, c.target, c.answeredBefore), c.want)
        << c.supported << " " << c.target << " " << c.answeredBefore;
  }
  EXPECT_EQ(
      proxyRefusal("407 Proxy Authentication Required", kAuthNTLM),
      "netfx: the proxy refused the request (407 Proxy Authentication Required) after the signed-in user's "
      "NTLM logon");
  EXPECT_EQ(
      proxyRefusal("407 Proxy Authentication Required", 0),
      "netfx: the proxy refused the request (407 Proxy Authentication Required) and asks for a user name and "
      "password");
}

// The try a proxy refused says so, and the download goes on with its next try.
TEST(ProxyAuth, ARefusingProxyIsNamedInTheTrysFailure) {
  testutil::ScratchFS s;
  ASSERT_FALSE(s.fs().Mkdir(s.Win("dl")));
  auto transport = std::make_shared<netfxtest::FakeTransport>();
  transport->Add({.code = 407});
  netfx::Downloader d;
  d.client = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
  d.pin = {"f.exe", 3, std::string(64, '0')};
  d.stall = std::chrono::seconds(60);
  base::FakeClock clock;
  d.clock = &clock;
  d.fs = &s.fs();
  base::Error err =
      d.attempt(base::Context::Background(), "https://a.example/f.exe", s.Win("dl\\f.exe.part"));
  EXPECT_EQ(
      err.message(),
      "netfx: the proxy refused the request (407 Proxy Authentication Required) and asks for a user name and "
      "password");
}

TEST(CallWithin, FinishesDeadlinesAndCancellation) {
  EXPECT_TRUE(netfx::callWithin(base::Context::Background(), std::chrono::seconds(30), [] {}));

  // A lookup that hangs: the caller goes on at the deadline, the work finishes later.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> gate = release->get_future().share();
  EXPECT_FALSE(
      netfx::callWithin(base::Context::Background(), std::chrono::milliseconds(20), [gate, finished] {
        gate.wait();
        *finished = true;
      }));
  EXPECT_FALSE(*finished);
  release->set_value();

  // An ended context ends the wait at once, whatever the deadline.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel(base::Error());
  auto hang = std::make_shared<std::promise<void>>();
  std::shared_future<void> never = hang->get_future().share();
  EXPECT_FALSE(netfx::callWithin(ctx, std::chrono::hours(1), [never] { never.wait(); }));
  hang->set_value();
}

}  // namespace

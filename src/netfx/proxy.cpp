// The proxy's challenge and the lookup's deadline.
#include "netfx/proxy.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/log.h"

namespace netfx {

uint32_t proxyAuthScheme(uint32_t supported, uint32_t target, bool answeredBefore) {
  if (target != kAuthTargetProxy || answeredBefore) return 0;
  // The schemes are bits, tested strongest first: supported 0x13 (Basic, NTLM, Negotiate) gives
  // 0x10, 0x3 gives 0x2, and 0x9 (Basic, Digest) gives 0.
  if (supported & kAuthNegotiate) return kAuthNegotiate;
  if (supported & kAuthNTLM) return kAuthNTLM;
  return 0;
}

std::string proxyRefusal(const std::string& status, uint32_t answeredWith) {
  if (answeredWith == kAuthNegotiate || answeredWith == kAuthNTLM) {
    return base::Sprintf("netfx: the proxy refused the request (%s) after the signed-in user's %s logon",
                         status, answeredWith == kAuthNegotiate ? "Negotiate" : "NTLM");
  }
  return base::Sprintf("netfx: the proxy refused the request (%s) and asks for a user name and password",
                       status);
}

bool callWithin(const base::Context& ctx, base::Duration deadline, std::function<void()> work) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ended = false;
  };
  // Shared, not on the stack: the detached thread may finish long after this function returned and
  // still has to lock mu and set finished.
  auto st = std::make_shared<state>();
  std::thread([st, work = std::move(work)] {
    // Nobody may be waiting any more: what the work throws is logged, and the work
    // counts as finished without an answer.
    if (base::Error err = base::Contain("proxy lookup", work)) base::ProcessLog().Printf("[netfx] %v", err);
    std::lock_guard<std::mutex> lk(st->mu);
    st->finished = true;
    st->cv.notify_all();
  }).detach();
  uint64_t id = ctx.OnDone([st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    // The predicate also covers work that finished, or a context that ended, before the wait
    // began, as well as spurious wake-ups. If both flags are set, the call still counts as
    // finished.
    st->cv.wait_for(lk, deadline, [&] { return st->finished || st->ended; });
    finished = st->finished;
  }
  // Done with mu released, since a callback running at this moment needs that lock.
  ctx.RemoveCallback(id);
  return finished;
}

}  // namespace netfx

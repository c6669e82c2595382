// Proxies between Setup and the download's sources: which challenge of a proxy that
// asks for credentials is answered (and with what), and the deadline of the proxy
// lookup, which runs before a request exists and so outside the download's stall timer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace netfx {

// The authentication schemes and targets, numbered as WinHTTP numbers them
// (WinHttpQueryAuthSchemes).
inline constexpr uint32_t kAuthBasic = 0x1;
inline constexpr uint32_t kAuthNTLM = 0x2;
inline constexpr uint32_t kAuthPassport = 0x4;
inline constexpr uint32_t kAuthDigest = 0x8;
inline constexpr uint32_t kAuthNegotiate = 0x10;
inline constexpr uint32_t kAuthTargetServer = 0;
inline constexpr uint32_t kAuthTargetProxy = 1;

// The scheme to answer a 407 with: Negotiate, else NTLM, the two that carry the
// signed-in user's own logon without a password being stored or typed; 0 (do not
// answer) for a challenge of a server rather than a proxy, for schemes that would need
// a user name and password (Basic, Digest), or when this request answered one already:
// a proxy that refuses the user's logon once refuses it again.
uint32_t proxyAuthScheme(uint32_t supported, uint32_t target, bool answeredBefore);

// The text of a try the proxy refused, naming what was offered to it:
// "netfx: the proxy refused the request (407 Proxy Authentication Required) after the
// signed-in user's Negotiate logon" or "... and asks for a user name and password".
std::string proxyRefusal(const std::string& status, uint32_t answeredWith);

// How long the automatic proxy lookup (detection, the configuration script's download
// and its run) may take before the request goes on without it.
inline constexpr base::Duration kProxyLookupDeadline = std::chrono::seconds(15);

// Runs work on a task of its own and waits until it finishes, the deadline passes or ctx
// ends; true when it finished. A call that cannot be interrupted is left to finish on
// its own task: work must own everything it touches (copies, shared pointers).
//
//   bool done = netfx::callWithin(ctx, netfx::kProxyLookupDeadline, [state] { state->lookUp(); });
bool callWithin(const base::Context& ctx, base::Duration deadline, std::function<void()> work);

}  // namespace netfx

// The small HTTP client the download uses: one round trip per transport call
// (WinHTTP on Windows, libcurl on Linux), with redirects followed here, in portable
// code, so that every hop passes the caller's redirect check whatever the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace netfx {

struct HTTPHeader {
  std::string Name;
  std::string Value;
};

// A GET request: the absolute http(s) URL and the headers to send.
struct HTTPRequest {
  std::string URL;
  std::vector<HTTPHeader> Header;
  // The transport's own limit on a silent connection (0: none), a backstop behind the
  // context for systems where ending the context cannot interrupt a blocked call.
  base::Duration IdleTimeout{0};
};

// A response body. Read fills up to n bytes and returns how many; 0 means the body
// ended. A read blocked in the network fails once the request's context ends. The
// destructor closes the body (and the connection under it).
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // the code and reason phrase: "206 Partial Content"
  std::vector<HTTPHeader> Header;
  int64_t ContentLength = -1;  // the declared length; -1 when none was declared
  // The scheme (netfx/proxy.h) the transport answered a proxy's 407 with; 0 for none.
  uint32_t ProxyAuthAnswered = 0;
  std::unique_ptr<HTTPBody> Body;

  // The first value of the named header (names compare without case), or "".
  std::string Get(std::string_view name) const;
};

// One request and its response, without following redirects. Fails when the
// request cannot be sent or no response head arrives; a context that ends while it
// waits makes it fail.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req) = 0;
};

// Decides whether the redirect to next is followed; via lists the URLs requested so
// far in this chain, oldest first. An error stops the request with that error.
using RedirectCheck =
    std::function<base::Error(const std::string& next, const std::vector<std::string>& via)>;

// Sends requests through a transport and follows redirects (301, 302, 303, 307 and
// 308 with a Location), asking check before every hop; the request's headers go
// with every hop. Any other response is returned as it is.
//
//   netfx::HTTPClient client(netfx::SystemTransport(), netfx::checkRedirect);
//   auto resp = client.Do(ctx, {url, {{"Accept-Encoding", "identity"}}});
class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<HTTPTransport> transport, RedirectCheck check)
      : transport_(std::move(transport)), check_(std::move(check)) {}
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req);

 private:
  std::shared_ptr<HTTPTransport> transport_;
  RedirectCheck check_;
};

// The reason phrase of a status code ("Partial Content"), or "" for an unknown one:
// an HTTP/2 response carries none, and the status texts keep one form.
std::string StatusText(int code);

// The platform's transport: WinHTTP on Windows (redirects off, TLS 1.2 switched on,
// the system's and the user's proxy settings honoured), libcurl on Linux.
std::shared_ptr<HTTPTransport> SystemTransport();

#ifndef _WIN32
// The libcurl transport trusting the PEM certificates in caPEM in place of the
// system's (loopback HTTPS in tests); the system's when caPEM is empty.
std::shared_ptr<HTTPTransport> CurlTransport(std::string caPEM);
#endif

}  // namespace netfx

/*
 * Sends a request through the transport and follows redirects in a loop until a response is not a
 * redirect or something fails. Each pass resolves the Location against the URL just requested,
 * offers the result to the redirect check and only then requests it. The loop counts no hops
 * itself; a limit has to come from the check, which receives the chain so far.
 */
#include "netfx/http.h"

#include "base/winpath.h"
#include "netfx/errors.h"
#include "netfx/url.h"

namespace netfx {

std::string HTTPResponse::Get(std::string_view name) const {
  for (const HTTPHeader& h : Header) {
    if (base::winpath::EqualFoldASCII(h.Name, name)) return h.Value;
  }
  return "";
}

std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& first) {
  HTTPRequest req = first;
  std::vector<std::string> via;
  for (;;) {
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) return resp.error();
    int code = resp->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = resp->Get("Location");
    // A redirect status without a Location goes back to the caller as an ordinary response, its
    // body still open.
    if (!redirect || location.empty()) return resp;
    resp->Body.reset();  // the redirect's own body is of no use; free the connection first
    auto cur = ParseURL(req.URL);
    if (!cur) return cur.error();
    // Location may be relative, so it is resolved against the URL of this hop, not the first one.
    auto next = ResolveURL(*cur, location);
    // A Location that does not parse (a port past 65535 among them) is a bad redirect:
    // the try ends and the download goes on with its next source.
    if (!next)
      return base::Errorf("%w: unparseable Location from %s", ErrRefusedRedirect, redactURL(req.URL));
    // Pushed before the check, so via already holds the redirecting URL: for A to B to C the check
    // sees (B, [A]), then (C, [A, B]).
    via.push_back(req.URL);
    if (check_) {
      if (base::Error err = check_(*next, via)) return err;
    }
    req.URL = *next;
  }
}

}  // namespace netfx

// The WinHTTP transport of the product. One session for the process; per request a
// connection and a request handle, in synchronous mode.
//
// - Redirects are never followed here (WINHTTP_OPTION_REDIRECT_POLICY_NEVER): the
//   portable client follows them, so every hop passes the download's redirect check.
// - TLS 1.2 is switched on explicitly: Windows 7's WinHTTP offers only SSL 3 and TLS 1.0
//   by default (even with the update that adds 1.1 and 1.2), and the vendor's servers
//   require 1.2. TLS 1.3 is added where the system accepts it.
// - Proxies: the session uses the machine's WinHTTP setting (WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
//   "netsh winhttp set proxy"); on top of it each request takes the signed-in user's
//   Internet Options, as a browser would: automatic detection or a configuration script
//   first (WinHttpGetProxyForUrl), else the fixed proxy and its bypass list. A failed
//   automatic lookup is not retried for the rest of the process, so an office without a
//   proxy script pays its timeout once. The lookup (detection, the script's download and
//   its run) happens before the request exists, outside the stall timer: it has a
//   deadline of its own (kProxyLookupDeadline), after which the request goes on without
//   it and the lookup finishes unobserved on its own thread.
// - A proxy that asks for credentials (407) gets the signed-in user's logon, Negotiate
//   or NTLM, once per request, with the autologon policy lowered for that request so the
//   system does send it to a proxy (by default it does so only inside the intranet). A
//   proxy that refuses it, or wants a user name and password, fails the try with the
//   proxy named as the one refusing. A server's own 401 is never answered.
// - Cancellation: a synchronous call blocks until the server answers; when the request's
//   context ends (the stall timer, a cancel), the request handle is closed from the
//   context's callback, which is WinHTTP's way to make the blocked call return. Wine's
//   WinHTTP does not return on that close, so the request's idle timeout is set as
//   WinHTTP's own send and receive limits as well: a backstop that ends the call a little
//   later there.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "netfx/http.h"
#include "netfx/proxy.h"
#include "netfx/url.h"
#include "netfx/win32_winhttp_api.h"

namespace netfx {
namespace {

using base::win::UniqueGlobal;
using base::win::UniqueWinHttp;

// A Win32 or WinHTTP failure; WinHTTP's own codes (12000 to 12999) have their texts in
// winhttp.dll rather than in the system's table.
base::Error winhttpErr(const char* op, DWORD code) {
  std::string text;
  if (code >= 12000 && code < 13000) {
    base::win::UniqueLocal<wchar_t> buf;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(buf.put()), 0, nullptr);
    if (n > 0) {
      text = base::utf8::Narrow(std::wstring_view(buf.get(), n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    }
  }
  base::Error sys = text.empty() ? base::FromSysCode(code) : base::Make<base::SysError>(code, text);
  return base::Errorf("%s: %w", op, sys);
}

// The signed-in user's Internet Options proxy settings, read once.
struct UserProxy {
  bool autoDetect = false;
  std::wstring autoConfigURL;
  std::wstring proxy;
  std::wstring bypass;
};

UserProxy readUserProxy() {
  UserProxy up;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return up;
  UniqueGlobal<wchar_t> autoURL(ie.lpszAutoConfigUrl);
  UniqueGlobal<wchar_t> proxy(ie.lpszProxy);
  UniqueGlobal<wchar_t> bypass(ie.lpszProxyBypass);
  up.autoDetect = ie.fAutoDetect;
  if (autoURL) up.autoConfigURL = autoURL.get();
  if (proxy) up.proxy = proxy.get();
  if (bypass) up.bypass = bypass.get();
  return up;
}

class Session {
 public:
  Session() {
    h_.reset(WinHttpOpen(L"Kestrova-Setup", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h_) {
      openErr_ = winhttpErr("WinHttpOpen", GetLastError());
      return;
    }
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      // Refused only on a Windows 7 without the update that teaches WinHTTP TLS 1.2; the
      // system's default then applies and a server that insists on 1.2 fails the try.
      WinHttpSetOption(h_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // No receive or send timeout of WinHTTP's own: the stall timer decides when a silent
    // server is given up. Name lookups and connects keep the system's limits.
    WinHttpSetTimeouts(h_.get(), 0, 60000, 0, 0);
    user_ = readUserProxy();
  }

  HINTERNET get() const { return h_.get(); }
  const base::Error& openErr() const { return openErr_; }

  // Applies the user's proxy settings for url to the request.
  void applyUserProxy(const base::Context& ctx, HINTERNET request, const std::wstring& url) {
    if (user_.autoDetect || !user_.autoConfigURL.empty()) {
      bool tryAuto;
      {
        std::lock_guard<std::mutex> lk(mu_);
        tryAuto = !autoFailed_;
      }
      if (tryAuto) {
        // Everything the lookup touches is its own: it may outlive this call.
        struct lookup {
          std::wstring url, configURL;
          bool autoDetect = false;
          bool found = false;
          DWORD access = 0;
          std::wstring proxy, bypass;
        };
        auto l = std::make_shared<lookup>();
        l->url = url;
        l->configURL = user_.autoConfigURL;
        l->autoDetect = user_.autoDetect;
        HINTERNET session = h_.get();  // kept for the whole process
        bool done = callWithin(ctx, kProxyLookupDeadline, [l, session] {
          WINHTTP_AUTOPROXY_OPTIONS o{};
          if (!l->configURL.empty()) {
            o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            o.lpszAutoConfigUrl = l->configURL.c_str();
          }
          if (l->autoDetect) {
            o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
          }
          o.fAutoLogonIfChallenged = TRUE;
          WINHTTP_PROXY_INFO pi{};
          if (!WinHttpGetProxyForUrl(session, l->url.c_str(), &o, &pi)) return;
          UniqueGlobal<wchar_t> name(pi.lpszProxy);
          UniqueGlobal<wchar_t> bypass(pi.lpszProxyBypass);
          l->access = pi.dwAccessType;
          if (name) l->proxy = name.get();
          if (bypass) l->bypass = bypass.get();
          l->found = true;
        });
        if (done && l->found) {
          WINHTTP_PROXY_INFO pi{};
          pi.dwAccessType = l->access;
          pi.lpszProxy = l->proxy.empty() ? nullptr : l->proxy.data();
          pi.lpszProxyBypass = l->bypass.empty() ? nullptr : l->bypass.data();
          WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &pi, sizeof pi);
          return;
        }
        std::lock_guard<std::mutex> lk(mu_);
        autoFailed_ = true;
      }
    }
    if (!user_.proxy.empty()) {
      WINHTTP_PROXY_INFO pi{};
      pi.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      pi.lpszProxy = const_cast<wchar_t*>(user_.proxy.c_str());
      pi.lpszProxyBypass = user_.bypass.empty() ? nullptr : const_cast<wchar_t*>(user_.bypass.c_str());
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &pi, sizeof pi);
    }
  }

 private:
  UniqueWinHttp h_;
  base::Error openErr_;
  UserProxy user_;
  std::mutex mu_;
  bool autoFailed_ = false;
};

Session& session() {
  static Session* s = new Session();  // kept for the whole process, like WinHTTP's own pool
  return *s;
}

// The request handle, shared with the context's callback, which closes it to end a
// blocked call. Every close goes through the owner, under the lock, exactly once.
struct RequestHandle {
  std::mutex mu;
  UniqueWinHttp h;
  HINTERNET get() {
    std::lock_guard<std::mutex> lk(mu);
    return h.get();
  }
  void close() {
    std::lock_guard<std::mutex> lk(mu);
    h.reset();
  }
};

// Ties a request handle to a context for as long as the request lives.
class CancelLink {
 public:
  CancelLink(const base::Context& ctx, std::shared_ptr<RequestHandle> req) : ctx_(ctx) {
    std::weak_ptr<RequestHandle> weak = req;
    id_ = ctx_.OnDone([weak]() {
      if (auto r = weak.lock()) r->close();
    });
  }
  ~CancelLink() {
    if (id_) ctx_.RemoveCallback(id_);
  }
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  base::Context ctx_;
  uint64_t id_ = 0;
};

class WinHttpBody : public HTTPBody {
 public:
  WinHttpBody(const base::Context& ctx, UniqueWinHttp conn, std::shared_ptr<RequestHandle> req,
              std::unique_ptr<CancelLink> link)
      : ctx_(ctx), conn_(std::move(conn)), req_(std::move(req)), link_(std::move(link)) {}
  ~WinHttpBody() override {
    link_.reset();
    req_->close();  // the request before its connection
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    HINTERNET h = req_->get();
    if (!h || ctx_.Done()) return ctx_.Done() ? ctx_.Err() : base::New("read: the request is closed");
    // Asking what has arrived first keeps the read from waiting for a full buffer (Wine's
    // WinHTTP does wait), so every byte received reaches the file before a stall.
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(h, &avail)) {
      DWORD e = GetLastError();
      if (ctx_.Done()) return ctx_.Err();
      return winhttpErr("read", e);
    }
    if (avail == 0) return size_t{0};
    h = req_->get();
    if (!h) return ctx_.Done() ? ctx_.Err() : base::New("read: the request is closed");
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>({n, avail, size_t{1} << 30}));
    if (!WinHttpReadData(h, buf, want, &got)) {
      DWORD e = GetLastError();
      if (ctx_.Done()) return ctx_.Err();
      return winhttpErr("read", e);
    }
    return static_cast<size_t>(got);
  }

 private:
  base::Context ctx_;
  UniqueWinHttp conn_;
  std::shared_ptr<RequestHandle> req_;
  std::unique_ptr<CancelLink> link_;
};

// The response's header lines after the status line.
std::vector<HTTPHeader> rawHeaders(HINTERNET h) {
  std::vector<HTTPHeader> out;
  DWORD size = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return out;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return out;
  }
  buf.resize(size / sizeof(wchar_t));
  std::string all = base::utf8::Narrow(buf);
  size_t pos = all.find("\r\n");  // past the status line
  while (pos != std::string::npos && pos + 2 < all.size()) {
    size_t start = pos + 2;
    size_t end = all.find("\r\n", start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string s) {
      size_t b = s.find_first_not_of(" \t");
      size_t e = s.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    out.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return out;
}

int64_t declaredLength(const HTTPResponse& r) {
  if (!r.Get("Transfer-Encoding").empty()) return -1;
  std::string v = r.Get("Content-Length");
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

static_assert(kAuthBasic == WINHTTP_AUTH_SCHEME_BASIC && kAuthNTLM == WINHTTP_AUTH_SCHEME_NTLM &&
              kAuthPassport == WINHTTP_AUTH_SCHEME_PASSPORT && kAuthDigest == WINHTTP_AUTH_SCHEME_DIGEST &&
              kAuthNegotiate == WINHTTP_AUTH_SCHEME_NEGOTIATE &&
              kAuthTargetServer == WINHTTP_AUTH_TARGET_SERVER &&
              kAuthTargetProxy == WINHTTP_AUTH_TARGET_PROXY);

class WinHttp : public HTTPTransport {
 public:
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req) override {
    if (ctx.Done()) return ctx.Err();
    Session& s = session();
    if (s.openErr()) return s.openErr();
    auto u = ParseURL(req.URL);
    if (!u) return base::Errorf("request %s: unparseable url", redactURL(req.URL));
    bool secure = u->Scheme == "https";
    if (!secure && u->Scheme != "http")
      return base::Errorf("request %s: not an http(s) url", redactURL(req.URL));
    auto port = PortNumber(*u);
    if (!port) return base::Errorf("request %s: %w", redactURL(req.URL), port.error());

    UniqueWinHttp conn(WinHttpConnect(s.get(), base::utf8::Widen(u->Hostname()).c_str(), *port, 0));
    if (!conn) return winhttpErr("connect", GetLastError());
    auto handle = std::make_shared<RequestHandle>();
    handle->h.reset(WinHttpOpenRequest(conn.get(), L"GET", base::utf8::Widen(u->RequestURI()).c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle->h) return winhttpErr("open request", GetLastError());
    HINTERNET h = handle->h.get();
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    s.applyUserProxy(ctx, h, base::utf8::Widen(req.URL));
    if (req.IdleTimeout > base::Duration::zero()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.IdleTimeout).count();
      DWORD limit = static_cast<DWORD>(std::clamp<int64_t>(ms, 1, 0x7FFFFFFF));
      for (DWORD option : {WINHTTP_OPTION_SEND_TIMEOUT, WINHTTP_OPTION_RECEIVE_TIMEOUT,
                           WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT}) {
        WinHttpSetOption(h, option, &limit, sizeof limit);
      }
    }
    std::wstring headers;
    for (const HTTPHeader& hd : req.Header) headers += base::utf8::Widen(hd.Name + ": " + hd.Value + "\r\n");
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return winhttpErr("add headers", GetLastError());
    }

    auto link = std::make_unique<CancelLink>(ctx, handle);
    // From here the context's callback may close the handle at any time: every call
    // takes it afresh, and a failure is the context's when the context has ended.
    auto failed = [&](const char* op, DWORD e) -> base::Error {
      if (ctx.Done()) return ctx.Err();
      return winhttpErr(op, e);
    };
    DWORD code = 0;
    uint32_t answered = 0;  // the scheme a proxy's challenge was answered with
    for (;;) {
      h = handle->get();
      if (!h || !WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return failed("send", GetLastError());
      }
      h = handle->get();
      if (!h || !WinHttpReceiveResponse(h, nullptr)) return failed("receive", GetLastError());
      DWORD size = sizeof code;
      h = handle->get();
      if (!h || !WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                     WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failed("status", GetLastError());
      }
      if (code != HTTP_STATUS_PROXY_AUTH_REQ) break;
      DWORD supported = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(h, &supported, &first, &target)) break;
      uint32_t scheme = proxyAuthScheme(supported, target, answered != 0);
      if (scheme == 0) break;
      DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low);
      // No user name and password: the signed-in user's own logon.
      if (!WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr)) break;
      answered = scheme;
    }
    HTTPResponse resp;
    resp.ProxyAuthAnswered = answered;
    resp.StatusCode = static_cast<int>(code);
    wchar_t text[256] = {};
    DWORD textSize = sizeof text;
    std::string reason;
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &textSize,
                            WINHTTP_NO_HEADER_INDEX)) {
      reason = base::utf8::Narrow(std::wstring_view(text, textSize / sizeof(wchar_t)));
    }
    if (reason.empty()) reason = StatusText(resp.StatusCode);
    resp.Status = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
    resp.Header = rawHeaders(h);
    resp.ContentLength = declaredLength(resp);
    resp.Body = std::make_unique<WinHttpBody>(ctx, std::move(conn), std::move(handle), std::move(link));
    return resp;
  }
};

}  // namespace

std::shared_ptr<HTTPTransport> SystemTransport() {
  static const std::shared_ptr<HTTPTransport> t = std::make_shared<WinHttp>();
  return t;
}

}  // namespace netfx

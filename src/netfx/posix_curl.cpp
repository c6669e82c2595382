// The libcurl transport of the Linux build, which exists for the tests: one easy handle
// per request, driven through a multi handle so that a context that ends (the stall
// timer, a cancel) wakes a blocked wait at once. Proxies from the environment are
// switched off: the tests talk to loopback servers only.
#include <curl/curl.h>

#include <strings.h>

#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "netfx/http.h"
#include "netfx/url.h"

namespace netfx {
namespace {

// Body bytes held before the transfer is paused until the reader catches up.
constexpr size_t kMaxBuffered = 4u << 20;

// The static local makes this run once per process, even when several threads create transports at
// the same time.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// What the context's callback may touch: the multi handle, until the transfer is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // The lock is held across the wakeup so that detach, and with it the freeing of the multi
  // handle, has to wait until the call is done with it.
  void wake() {
    std::lock_guard<std::mutex> lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard<std::mutex> lk(mu);
    multi = nullptr;
  }
};

// libcurl keeps raw pointers to this object and to errbuf, so it must not move while a transfer
// runs: copying is deleted and it lives behind a unique_ptr.
class Transfer {
 public:
  Transfer(const base::Context& ctx) : ctx_(ctx) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    errbuf[0] = 0;
  }
  ~Transfer() {
    // The order matters: the context loses its access to the multi handle before that handle is
    // freed, and a callback already running then finds null in the Waker. The header list goes
    // last because libcurl does not copy it.
    if (cbId_) ctx_.RemoveCallback(cbId_);
    if (waker_) waker_->detach();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void watchContext() {
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi;
    std::weak_ptr<Waker> weak = waker_;
    cbId_ = ctx_.OnDone([weak]() {
      if (auto w = weak.lock()) w->wake();
    });
  }

  // One round of the transfer's work, then whatever ended.
  base::Error step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::Errorf("curl: %s", curl_multi_strerror(mc));
    int left = 0;
    // A failed transfer does not make step fail: its outcome is left in finished and result. Only
    // an error of the multi handle itself is returned.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    return base::Error::success();
  }

  // Waits for network activity, a wake-up from the context, or one second.
  void wait() { curl_multi_poll(multi, nullptr, 0, 1000, nullptr); }

  base::Error failure() const {
    if (errbuf[0]) return base::New(errbuf);
    return base::New(curl_easy_strerror(result));
  }

  size_t buffered() const { return buf.size() - head; }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    // "HTTP/1.1 404 Not Found" gives code 404 and status "404 Not Found". "HTTP/2 200" carries no
    // reason, so StatusText supplies one.
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response head (after an interim 1xx one, the final one).
      t->headersDone = false;
      t->header.clear();
      std::string l(base::TrimSpace(line));
      size_t sp = l.find(' ');
      std::string rest =
          sp == std::string::npos ? "" : std::string(base::TrimSpace(std::string_view(l).substr(sp + 1)));
      t->code = std::atoi(rest.c_str());
      std::string reason =
          rest.size() > 3 ? std::string(base::TrimSpace(std::string_view(rest).substr(3))) : "";
      if (reason.empty()) reason = StatusText(t->code);
      t->status = reason.empty() ? std::to_string(t->code) : std::to_string(t->code) + " " + reason;
    } else if (base::TrimSpace(line).empty()) {
      // The blank line after a 1xx head leaves headersDone false, so RoundTrip goes on waiting for
      // the final head.
      if (t->code >= 200) t->headersDone = true;
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        t->header.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                             std::string(base::TrimSpace(line.substr(colon + 1)))});
      }
    }
    return size * n;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // The check comes before the append, so the buffer can pass the limit by one chunk. libcurl
    // keeps the refused chunk and delivers it again after the transfer is resumed, so no bytes are
    // lost.
    if (t->buffered() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->head == t->buf.size()) {
      t->buf.clear();
      t->head = 0;
    }
    t->buf.append(p, size * n);
    return size * n;
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE];

  int code = 0;
  std::string status;
  std::vector<HTTPHeader> header;
  bool headersDone = false;

  std::string buf;
  // Index of the first unread byte in buf; it never passes buf.size(), or buffered() would wrap
  // around.
  size_t head = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

 private:
  base::Context ctx_;
  std::shared_ptr<Waker> waker_;
  uint64_t cbId_ = 0;
};

class CurlBody : public HTTPBody {
 public:
  CurlBody(std::unique_ptr<Transfer> t, const base::Context& ctx) : t_(std::move(t)), ctx_(ctx) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    for (;;) {
      // Buffered bytes come before the outcome, so data received ahead of a failure or a cancel
      // still reaches the reader. With 10 bytes held and n at 4, three calls return 4, 4 and 2.
      if (t_->buffered() > 0) {
        size_t k = std::min(n, t_->buffered());
        std::memcpy(out, t_->buf.data() + t_->head, k);
        t_->head += k;
        if (t_->head == t_->buf.size()) {
          t_->buf.clear();
          t_->head = 0;
        }
        return k;
      }
      if (t_->finished) {
        if (t_->result == CURLE_OK) return size_t{0};
        return t_->failure();
      }
      if (ctx_.Done()) return ctx_.Err();
      // The flag is cleared first because curl_easy_pause may call onWrite before it returns, and
      // onWrite may set it again.
      if (t_->paused) {
        t_->paused = false;
        curl_easy_pause(t_->easy, CURLPAUSE_CONT);
      }
      if (base::Error err = t_->step()) return err;
      // A context that ends between this check and the poll is not missed: a wakeup sent early
      // makes the next poll return at once.
      if (t_->buffered() == 0 && !t_->finished && !ctx_.Done()) t_->wait();
    }
  }

 private:
  std::unique_ptr<Transfer> t_;
  base::Context ctx_;
};

// Returns -1 for an unknown length. A Transfer-Encoding header overrides Content-Length wherever
// it stands in the list; of several Content-Length headers the last one decides.
int64_t declaredLength(const std::vector<HTTPHeader>& header) {
  int64_t length = -1;
  for (const HTTPHeader& h : header) {
    if (strcasecmp(h.Name.c_str(), "Transfer-Encoding") == 0) return -1;
    if (strcasecmp(h.Name.c_str(), "Content-Length") != 0) continue;
    int64_t v = 0;
    bool ok = !h.Value.empty() && h.Value.size() <= 18;
    for (char c : h.Value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    length = ok ? v : -1;
  }
  return length;
}

class Curl : public HTTPTransport {
 public:
  explicit Curl(std::string caPEM) : caPEM_(std::move(caPEM)) { globalInit(); }

  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, const HTTPRequest& req) override {
    if (ctx.Done()) return ctx.Err();
    auto t = std::make_unique<Transfer>(ctx);
    if (!t->easy || !t->multi) return base::New("curl: cannot create a transfer");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned to the caller as an ordinary 3xx response.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Kestrova-Setup");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!caPEM_.empty()) {
      // With CURL_BLOB_COPY libcurl takes its own copy, so the local blob may go out of scope.
      curl_blob blob{const_cast<char*>(caPEM_.data()), caPEM_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    for (const HTTPHeader& h : req.Header) {
      // curl_slist_append copies the text, so the temporary string may die here.
      t->headers = curl_slist_append(t->headers, (h.Name + ": " + h.Value).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_multi_add_handle(t->multi, e);
    t->watchContext();

    for (;;) {
      if (base::Error err = t->step()) return err;
      if (t->headersDone || t->finished) break;
      if (ctx.Done()) return ctx.Err();
      t->wait();
    }
    if (!t->headersDone) {
      // An ended context takes precedence over the transfer's own error.
      if (ctx.Done()) return ctx.Err();
      if (t->result == CURLE_OK) return base::New("curl: the response ended before its head");
      return t->failure();
    }
    HTTPResponse resp;
    resp.StatusCode = t->code;
    resp.Status = t->status;
    resp.Header = t->header;
    resp.ContentLength = declaredLength(resp.Header);
    // The head was copied out above because t is empty after this move. The Transfer itself keeps
    // its address, so the pointers given to libcurl stay valid while the body is read.
    resp.Body = std::make_unique<CurlBody>(std::move(t), ctx);
    return resp;
  }

 private:
  std::string caPEM_;
};

}  // namespace

std::shared_ptr<HTTPTransport> CurlTransport(std::string caPEM) {
  return std::make_shared<Curl>(std::move(caPEM));
}

std::shared_ptr<HTTPTransport> SystemTransport() {
  static const std::shared_ptr<HTTPTransport> t = CurlTransport("");
  return t;
}

}  // namespace netfx

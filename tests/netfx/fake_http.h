// A scripted HTTP transport for the download's tests: each request takes the next
// scripted answer; bodies arrive in pieces, can fail or end early, and can "stall" by
// advancing a fake clock past the stall timeout, after which they fail the way a real
// transport does once its context ends.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "netfx/http.h"

namespace netfxtest {

struct Answer {
  int code = 200;
  std::vector<netfx::HTTPHeader> header{};
  std::string body{};
  int64_t contentLength = -2;  // -2: the body's size; -1: none declared
  base::Error err{};           // the round trip fails with this
  base::Error bodyErr{};       // the body fails with this after its bytes
  int64_t stallAt = -1;        // the body goes silent after this many bytes
  bool stallBeforeHead = false;
};

class FakeTransport : public netfx::HTTPTransport {
 public:
  explicit FakeTransport(base::FakeClock* clock = nullptr) : clock_(clock) {}

  void Add(Answer a) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<netfx::HTTPRequest> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // The Range header of request i, or "" when none was sent.
  std::string RangeOf(size_t i) {
    auto s = Seen();
    if (i >= s.size()) return "<no request>";
    for (auto& h : s[i].Header) {
      if (h.Name == "Range") return h.Value;
    }
    return "";
  }

  base::Result<netfx::HTTPResponse> RoundTrip(const base::Context& ctx,
                                              const netfx::HTTPRequest& req) override {
    Answer a;
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(req);
      if (script_.empty()) return base::New("fake: no answer scripted");
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (a.stallBeforeHead) {
      if (clock_) clock_->Advance(std::chrono::hours(1));
      if (ctx.Done()) return ctx.Err();
    }
    if (a.err) return a.err;
    netfx::HTTPResponse r;
    r.StatusCode = a.code;
    r.Status = std::to_string(a.code) + " " + netfx::StatusText(a.code);
    r.Header = a.header;
    r.ContentLength = a.contentLength == -2 ? static_cast<int64_t>(a.body.size()) : a.contentLength;
    r.Body = std::make_unique<Body>(a, ctx, clock_);
    return r;
  }

 private:
  class Body : public netfx::HTTPBody {
   public:
    Body(Answer a, base::Context ctx, base::FakeClock* clock) : a_(std::move(a)), ctx_(ctx), clock_(clock) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (a_.stallAt >= 0 && pos_ >= static_cast<size_t>(a_.stallAt)) {
        if (clock_) clock_->Advance(std::chrono::hours(1));
        if (ctx_.Done()) return ctx_.Err();
        return base::New("fake: stalled but nobody noticed");
      }
      if (pos_ >= a_.body.size()) {
        if (a_.bodyErr) return a_.bodyErr;
        return size_t{0};
      }
      // Small pieces, so that chunking and progress are exercised.
      size_t k = std::min({n, a_.body.size() - pos_, size_t{4096}});
      if (a_.stallAt >= 0) k = std::min(k, static_cast<size_t>(a_.stallAt) - pos_);
      std::copy(a_.body.begin() + pos_, a_.body.begin() + pos_ + k, buf);
      pos_ += k;
      return k;
    }

   private:
    Answer a_;
    size_t pos_ = 0;
    base::Context ctx_;
    base::FakeClock* clock_;
  };

  std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<netfx::HTTPRequest> seen_;
  base::FakeClock* clock_;
};

}  // namespace netfxtest

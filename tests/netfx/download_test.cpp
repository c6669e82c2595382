// The download's tries, resume rules, caps and proofs, against a scripted transport,
// a fake clock and real files in a scratch folder.
#include "netfx/download.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/fmt.h"
#include "base/syserr.h"
#include "fake_http.h"
#include "hash/sha256.h"
#include "scratch_fs.h"

namespace {

using netfxtest::Answer;
using netfxtest::FakeTransport;

// The pinned file: 10000 bytes, so that bodies arrive in several chunks.
std::string pinnedBytes() {
  std::string s;
  // Records of six characters such as "00000,": 1667 of them make 10002 bytes, and the resize cuts
  // the last two. No two full records are equal, so bytes written at a wrong offset change the
  // content.
  for (int i = 0; s.size() < 10000; ++i) s += base::Sprintf("%05d,", i);
  s.resize(10000);
  return s;
}

// Supplies the pinned digest as well as the digest expected in mismatch texts.
std::string sha256Hex(const std::string& data) {
  hash::Sha256 h;
  h.Update(data.data(), data.size());
  return hash::Hex(h.Final().value());
}

// Gives each test a real scratch folder, a scripted transport and a Downloader pinned to F. Time
// comes from the fake clock, so stalls and long downloads need no real waiting.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(s.fs().Mkdir(s.Win("dl")));
    partial = s.Win("dl\\f.exe.part");
    // The transport and the Downloader get the same clock, so time that passes in a scripted
    // answer is also seen by the stall check.
    transport = std::make_shared<FakeTransport>(&clock);
    d.client = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    d.pin = {"f.exe", static_cast<int64_t>(F.size()), sha256Hex(F)};
    // The limit that the stall cases exceed and that the 40 s pauses of the slow body stay below.
    d.stall = std::chrono::seconds(60);
    d.log = [this](const std::string& line) { logs.push_back(line); };
    d.clock = &clock;
    d.fs = &s.fs();
  }
  void writePartial(const std::string& content) {
    // Truncate replaces what an earlier case left. The file is closed before the download opens
    // it, and a failed close fails the test.
    auto f = s.fs().Create(partial, host::CreateMode::Truncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(content).ok());
    ASSERT_FALSE((*f)->Close());
  }
  // The partial file's content, or nullopt when it is absent.
  std::optional<std::string> partialContent() {
    // Keeps an absent file apart from an empty one, which would come back as an empty string.
    if (!s.fs().Lstat(partial).ok()) return std::nullopt;
    return testutil::ReadFile(s.Host("dl\\f.exe.part"));
  }

  const std::string F = pinnedBytes();
  testutil::ScratchFS s;
  std::string partial;
  base::FakeClock clock;
  std::shared_ptr<FakeTransport> transport;
  // Holds raw pointers to the clock and the file system, which are declared above it and therefore
  // destroyed after it.
  netfx::Downloader d;
  std::vector<std::string> logs;
};

netfx::HTTPHeader contentRange(const std::string& v) { return {"Content-Range", v}; }

TEST_F(Download, AttemptStatusRulesCapsAndResume) {
  // Head and tail join to F. Resuming after the head means offset 3000, which leaves 7000 bytes
  // that the server may still send.
  const std::string head = F.substr(0, 3000);
  const std::string tail = F.substr(3000);
  // The rule behind the table: bytes that may still be a good start of the file are kept, as after
  // a 503, an unusable Content-Range, a broken connection or a stall. A 416 removes them, and so
  // does a declared length or a body above what is left: 7001 is one more than 10000 - 3000.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the partial file before the try
    // Empty when no request may be made, as for a partial file that already has the pinned size.
    std::vector<Answer> answers;
    const char* wantErr;               // "" for success
    // In the stall case 2000 bytes arrive behind the 3000 already there, so the first 5000 bytes
    // of F remain.
    std::optional<std::string> after;  // nullopt: the partial file is gone
    // Its length also fixes the number of requests. The oversized partial file expects "" because
    // it is dropped before the request, which then asks for the whole file.
    std::vector<std::string> ranges;   // the Range header of each request ("" for none)
  } cases[] = {
      {"a partial file of the pinned size needs no request", F, {}, "", F, {}},
      {"a partial file one byte too large is removed and fetched from 0",
       F + "x",
       {{.code = 200, .body = F}},
       "",
       F,
       {""}},
      {"a server answering 200 to a range rewrites from 0",
       head,
       {{.code = 200, .body = F}},
       "",
       F,
       {"bytes=3000-"}},
      {"206 resumes at the offset",
       head,
       {{.code = 206, .header = {contentRange("bytes 3000-9999/10000")}, .body = tail}},
       "",
       F,
       {"bytes=3000-"}},
      {"206 with an unknown total is accepted",
       head,
       {{.code = 206, .header = {contentRange("bytes 3000-9999/*")}, .body = tail}},
       "",
       F,
       {"bytes=3000-"}},
      {"206 reporting another total is refused and keeps the partial file",
       head,
       {{.code = 206, .header = {contentRange("bytes 3000-9999/5000")}, .body = tail}},
       "netfx: download is larger than the pinned size: server reports 5000 bytes, pinned 10000",
       head,
       {"bytes=3000-"}},
      {"206 without Content-Range",
       head,
       {{.code = 206, .body = tail}},
       "netfx: bad Content-Range \"\"",
       head,
       {"bytes=3000-"}},
      {"206 at another start",
       head,
       {{.code = 206, .header = {contentRange("bytes 0-9999/10000")}, .body = F}},
       "netfx: server resumed at 0, asked for 3000",
       head,
       {"bytes=3000-"}},
      {"416 removes the partial file",
       head,
       {{.code = 416}},
       "netfx: server answered 416 to the resume offset",
       std::nullopt,
       {"bytes=3000-"}},
      {"another status keeps the partial file",
       head,
       {{.code = 503}},
       "netfx: server answered 503 Service Unavailable",
       head,
       {"bytes=3000-"}},
      {"a declared length above the budget removes the partial file",
       head,
       {{.code = 206,
         .header = {contentRange("bytes 3000-9999/10000")},
         .body = tail,
         .contentLength = 7001}},
       "netfx: download is larger than the pinned size: server announces 7001 bytes, at most 7000 allowed",
       std::nullopt,
       {"bytes=3000-"}},
      {"a body one byte longer than the budget removes the partial file",
       std::nullopt,
       {{.code = 200, .body = F + "x", .contentLength = -1}},
       "netfx: download is larger than the pinned size: the body continues past 10000 bytes",
       std::nullopt,
       {""}},
      {"a body that ends early keeps its bytes",
       std::nullopt,
       {{.code = 200, .body = F.substr(0, 6000), .contentLength = -1}},
       "netfx: connection ended after 6000 of 10000 bytes: unexpected EOF",
       F.substr(0, 6000),
       {""}},
      {"a body that fails keeps its bytes and its error",
       std::nullopt,
       {{.code = 200, .body = F.substr(0, 6000), .bodyErr = base::New("connection reset by peer")}},
       "connection reset by peer",
       F.substr(0, 6000),
       {""}},
      {"a body that stalls is abandoned with the stall sentinel",
       head,
       {{.code = 206, .header = {contentRange("bytes 3000-9999/10000")}, .body = tail, .stallAt = 2000}},
       "netfx: download stalled",
       F.substr(0, 5000),
       {"bytes=3000-"}},
      {"no response head within the stall timeout",
       std::nullopt,
       {{.code = 200, .body = F, .stallBeforeHead = true}},
       "netfx: download stalled",
       std::nullopt,
       {""}},
      {"a failing round trip gives the client's error",
       std::nullopt,
       {{.err = base::New("dial tcp 127.0.0.1:9: connection refused")}},
       "dial tcp 127.0.0.1:9: connection refused",
       std::nullopt,
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is ignored because some cases leave no file to remove.
    s.fs().Remove(partial).ignore();
    if (c.before) writePartial(*c.before);
    // A new transport starts with no answers and no recorded requests; the client has to be
    // rebuilt because it holds the old one.
    transport = std::make_shared<FakeTransport>(&clock);
    d.client = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    for (const Answer& a : c.answers) transport->Add(a);

    // A single try, without the retries and waits that fetchAll adds.
    base::Error err = d.attempt(base::Context::Background(), "https://a.example/f.exe", partial);

    // An empty error has the text "<nil>", so the empty string in the table is translated.
    EXPECT_EQ(err.message(), std::string(c.wantErr).empty() ? "<nil>" : c.wantErr);
    EXPECT_EQ(partialContent(), c.after);
    std::vector<std::string> ranges;
    for (size_t i = 0; i < transport->Seen().size(); ++i) ranges.push_back(transport->RangeOf(i));
    EXPECT_EQ(ranges, c.ranges);
    for (const auto& req : transport->Seen()) {
      // Guards the two index accesses below.
      ASSERT_FALSE(req.Header.empty());
      EXPECT_EQ(req.Header[0].Name, "Accept-Encoding");
      // Asks for the bytes without any content coding; with compression, offsets and lengths would
      // no longer refer to the pinned file.
      EXPECT_EQ(req.Header[0].Value, "identity");
      // Twice the 60 s stall limit set in SetUp.
      EXPECT_EQ(req.IdleTimeout, std::chrono::seconds(120));
    }
  }
}

TEST_F(Download, StallIsTheSentinelAndTooLargeIsReachable) {
  // Stops after 100 bytes, which stay in the partial file for the second try.
  transport->Add({.code = 200, .body = F, .stallAt = 100});
  base::Error err = d.attempt(base::Context::Background(), "https://a.example/f.exe", partial);
  // The error must equal the sentinel itself, while the oversize error below carries more text and
  // is only found through Is.
  EXPECT_EQ(err, netfx::ErrStalled);

  // The second try resumes at 100 but gets a 200, so it starts over from 0 and then runs three
  // bytes past the pin. The length of -1 announces nothing, so only counting the body can find
  // this.
  transport->Add({.code = 200, .body = F + "xyz", .contentLength = -1});
  err = d.attempt(base::Context::Background(), "https://a.example/f.exe", partial);
  EXPECT_TRUE(base::Is(err, netfx::ErrTooLarge)) << err.message();
}

TEST_F(Download, ASteadyBodyNeverStallsHoweverLongItTakes) {
  // Each piece arrives 40 s after the previous one: 60 s of silence never passes.
  class SlowBody : public netfx::HTTPBody {
   public:
    SlowBody(base::FakeClock& c, std::string data) : c_(c), data_(std::move(data)) {}
    // Returning 0 marks the end of the body, so it is returned only once all data is out.
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (pos_ == data_.size()) return size_t{0};
      // The clock moves before the bytes are handed over, so the reader sees 40 s of silence ahead
      // of each piece.
      c_.Advance(std::chrono::seconds(40));
      // At most 1000 bytes per call, so the 10000 bytes need ten pieces.
      size_t k = std::min({n, data_.size() - pos_, size_t{1000}});
      std::copy(data_.begin() + pos_, data_.begin() + pos_ + k, buf);
      pos_ += k;
      return k;
    }

   private:
    base::FakeClock& c_;
    std::string data_;
    size_t pos_ = 0;
  };
  class SlowTransport : public netfx::HTTPTransport {
   public:
    SlowTransport(base::FakeClock& c, std::string data) : c_(c), data_(std::move(data)) {}
    // Answers any request with the whole file from the start and a new body at position 0; context
    // and headers are not looked at.
    base::Result<netfx::HTTPResponse> RoundTrip(const base::Context&, const netfx::HTTPRequest&) override {
      netfx::HTTPResponse r;
      r.StatusCode = 200;
      r.Status = "200 OK";
      r.Body = std::make_unique<SlowBody>(c_, data_);
      return r;
    }

   private:
    base::FakeClock& c_;
    std::string data_;
  };
  d.client =
      std::make_shared<netfx::HTTPClient>(std::make_shared<SlowTransport>(clock, F), netfx::checkRedirect);
  std::vector<int64_t> seen;
  // Receives the running total, not the size of each piece.
  d.progress = [&](int64_t n) { seen.push_back(n); };
  base::Error err = d.attempt(base::Context::Background(), "https://a.example/f.exe", partial);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(partialContent(), F);
  // Ten pieces at 40 s each make 400 s, far above the 60 s limit, so the limit has to count from
  // the last data and not from the start of the try.
  EXPECT_GE(clock.Elapsed(), std::chrono::seconds(400));
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.front(), 1000);
  EXPECT_EQ(seen.back(), 10000);
}

TEST_F(Download, AttemptRefusesWhatItCannotUse) {
  // The error text repeats the URL without its query, since a query can carry credentials.
  base::Error err = d.attempt(base::Context::Background(), "ftp://a.example/f.exe?user=x", partial);
  EXPECT_EQ(err.message(), "netfx: \"ftp://a.example/f.exe\" is not an http(s) URL");

  // A folder now occupies the place of the partial file; the try has to refuse it rather than
  // remove it or write to it.
  ASSERT_FALSE(s.fs().Mkdir(partial));
  err = d.attempt(base::Context::Background(), "https://a.example/f.exe", partial);
  EXPECT_EQ(err.message(), base::Sprintf("netfx: %q exists and is not a regular file", partial));
  // Both refusals come before any request is sent.
  EXPECT_TRUE(transport->Seen().empty());
}

TEST_F(Download, FetchAllResumesAcrossTriesAndLogsRedacted) {
  // The script for three tries: 6000 bytes and then a broken connection, a 503 that leaves those
  // bytes alone, and a 206 with the remaining 4000.
  transport->Add(
      {.code = 200, .body = F.substr(0, 6000), .contentLength = 10000, .bodyErr = netfx::ErrUnexpectedEOF});
  transport->Add({.code = 503});
  transport->Add({.code = 206, .header = {contentRange("bytes 6000-9999/10000")}, .body = F.substr(6000)});
  std::vector<base::Duration> slept;
  // Records the wait and returns at once; success tells fetchAll to go on with the next try.
  auto sleep = [&](const base::Context&, base::Duration dur) {
    slept.push_back(dur);
    return base::Error::success();
  };
  std::vector<int64_t> progress;
  d.progress = [&](int64_t n) { progress.push_back(n); };

  // Five retries allow six tries, hence the "1/6" in the log. The two sources take turns, so the
  // third try is back at the first one.
  base::Error err = d.fetchAll(base::Context::Background(),
                               {"https://a.example/f.exe?token=secret", "https://user:pw@b.example/g.exe"},
                               partial, 5, std::chrono::seconds(1), std::chrono::seconds(30), sleep);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(partialContent(), F);
  // The bytes from the first source are continued at the second: the partial file belongs to the
  // pin, not to a URL.
  EXPECT_EQ(transport->RangeOf(1), "bytes=6000-");
  EXPECT_EQ(transport->RangeOf(2), "bytes=6000-");
  // The request itself needs the full URL with its user part or query; only the log lines leave
  // these out.
  EXPECT_EQ(transport->Seen()[1].URL, "https://user:pw@b.example/g.exe");
  EXPECT_EQ(transport->Seen()[2].URL, "https://a.example/f.exe?token=secret");
  // The wait doubles after each failure, and there is none after the third try because it
  // succeeds.
  EXPECT_EQ(slept, (std::vector<base::Duration>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(logs,
            (std::vector<std::string>{
                "netfx: download try 1/6 from https://a.example/f.exe failed: unexpected EOF",
                "netfx: download try 2/6 from https://b.example/g.exe failed: netfx: server answered 503 "
                "Service Unavailable",
            }));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10000);
}

// A redirect to a port that does not fit (it would wrap into another port) is a bad
// redirect: the try fails and the next source is used.
TEST_F(Download, ARedirectWithAnImpossiblePortMovesToTheNextSource) {
  // Ports end at 65535, and this number does not even fit in 32 bits.
  transport->Add({.code = 302, .header = {{"Location", "https://evil.example:99999999999/f.exe"}}});
  transport->Add({.code = 200, .body = F});
  auto sleep = [](const base::Context&, base::Duration) { return base::Error::success(); };
  base::Error err =
      d.fetchAll(base::Context::Background(), {"https://a.example/f.exe", "https://b.example/f.exe"}, partial,
                 5, std::chrono::seconds(1), std::chrono::seconds(30), sleep);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(partialContent(), F);
  // One request for each source and none to the redirect's host, so the refusal happens before the
  // redirect is followed.
  ASSERT_EQ(transport->Seen().size(), 2u);
  EXPECT_EQ(transport->Seen()[1].URL, "https://b.example/f.exe");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "netfx: download try 1/6 from https://a.example/f.exe failed: netfx: "
                      "refused redirect: unparseable Location from https://a.example/f.exe"}));
}

TEST_F(Download, FetchAllWaitsCappedAndGivesUp) {
  // Each wait is twice the one before, limited by the cap: with a base of 1 s and a cap of 3 s,
  // the third wait would be 4 s and becomes 3 s. With a base of zero the sleep function is still
  // called, each time with zero.
  struct Case {
    const char* name;
    int retries;
    base::Duration base, cap;
    std::vector<base::Duration> wantWaits;
  } cases[] = {
      {"the defaults: 1, 2, 4, 8, 16 s",
       5,
       std::chrono::seconds(1),
       std::chrono::seconds(30),
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
        std::chrono::seconds(16)}},
      {"the cap holds",
       5,
       std::chrono::seconds(1),
       std::chrono::seconds(3),
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(3),
        std::chrono::seconds(3)}},
      {"no base wait, no wait",
       2,
       base::Duration::zero(),
       std::chrono::seconds(30),
       {base::Duration::zero(), base::Duration::zero()}},
      {"no retries, one try", 0, std::chrono::seconds(1), std::chrono::seconds(30), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>(&clock);
    d.client = std::make_shared<netfx::HTTPClient>(transport, netfx::checkRedirect);
    // One answer for the first try and one for each retry, each with its own number, so the final
    // error shows which try it came from.
    for (int i = 0; i <= c.retries; ++i) transport->Add({.err = base::New(base::Sprintf("refused %d", i))});
    // The fixture's log is shared by all cases of this test and would otherwise keep growing.
    logs.clear();
    std::vector<base::Duration> slept;
    base::Error err = d.fetchAll(
        base::Context::Background(), {"https://a.example/1", "https://b.example/2", "https://c.example/3"},
        partial, c.retries, c.base, c.cap, [&](const base::Context&, base::Duration dur) {
          slept.push_back(dur);
          return base::Error::success();
        });
    // There are as many waits as retries: after the last failure the call returns without
    // sleeping.
    EXPECT_EQ(slept, c.wantWaits);
    // Reports the number of tries and the last cause; five retries end in "after 6 tries: refused
    // 5".
    EXPECT_EQ(err.message(),
              base::Sprintf("netfx: download failed after %d tries: refused %d", c.retries + 1, c.retries));
    ASSERT_EQ(transport->Seen().size(), static_cast<size_t>(c.retries + 1));
    for (size_t i = 0; i < transport->Seen().size(); ++i) {
      const char* want[] = {"https://a.example/1", "https://b.example/2", "https://c.example/3"};
      // Sources are used in turn and start over after the third, so six tries visit 1, 2, 3, 1, 2,
      // 3.
      EXPECT_EQ(transport->Seen()[i].URL, want[i % 3]);
    }
    EXPECT_EQ(logs.size(), static_cast<size_t>(c.retries + 1));
  }
}

TEST_F(Download, FetchAllStopsOnSleepErrorCancelAndEmptySources) {
  // Passed to the two calls that have to end without a download: the one with no sources and the
  // one with a canceled context.
  auto never = [](const base::Context&, base::Duration) { return base::Error::success(); };
  EXPECT_EQ(d.fetchAll(base::Context::Background(), {}, partial, 5, std::chrono::seconds(1),
                       std::chrono::seconds(30), never)
                .message(),
            "netfx: no download sources configured");

  const base::Error sleepErr = base::New("sleep broke");
  transport->Add({.err = base::New("refused")});
  base::Error err =
      d.fetchAll(base::Context::Background(), {"https://a.example/1"}, partial, 5, std::chrono::seconds(1),
                 std::chrono::seconds(30), [&](const base::Context&, base::Duration) { return sleepErr; });
  // The sleep error comes back as it is, without the text about failed tries and in place of the
  // download's own error.
  EXPECT_EQ(err, sleepErr);
  EXPECT_EQ(transport->Seen().size(), 1u);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Canceled before the call and without a cause of its own, so the plain ErrCanceled is expected.
  cancel(base::Error());
  err = d.fetchAll(ctx, {"https://a.example/1"}, partial, 5, std::chrono::seconds(1),
                   std::chrono::seconds(30), never);
  EXPECT_EQ(err, base::ErrCanceled);
  // Still the one request of the call before, so the canceled call sent nothing.
  EXPECT_EQ(transport->Seen().size(), 1u);
}

TEST(ParseContentRange, Values) {
  struct Case {
    const char* in;
    // A total of -1 stands for "*", the unknown size. The end of the range is not needed, as
    // "bytes 100/5000" shows. Where ok is false, both numbers are fillers and are not compared.
    int64_t start, total;
    bool ok;
  } cases[] = {
      {"bytes 100-199/*", 100, -1, true},
      {"bytes 100-199/5000", 100, 5000, true},
      {"  bytes 0-0/1 ", 0, 1, true},
      {"bytes 100/5000", 100, 5000, true},
      {"", 0, 0, false},
      {"bytes=100-199/5000", 0, 0, false},
      {"bytes -1-199/5000", 0, 0, false},
      {"bytes 100-199", 0, 0, false},
      {"bytes 100-199/abc", 0, 0, false},
      {"bytes 99999999999999999999-1/*", 0, 0, false},
      {"items 1-2/3", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto got = netfx::parseContentRange(c.in);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.in;
      // The text quotes the header as it was received.
      EXPECT_EQ(got.error().message(), base::Sprintf("netfx: bad Content-Range %q", std::string(c.in)));
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->Start, c.start) << c.in;
    EXPECT_EQ(got->Total, c.total) << c.in;
  }
}

// A file whose size query and bytes are scripted.
class FakeLocked : public netfx::LockedFile {
 public:
  // The reported size and the data are set apart from each other, so a file can claim one length
  // and deliver another. A read error affects ReadAt only; Size still succeeds.
  FakeLocked(int64_t size, std::string data, base::Error readErr = {})
      : size_(size), data_(std::move(data)), readErr_(readErr) {}
  base::Result<int64_t> Size() override { return size_; }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (readErr_) return readErr_;
    size_t o = static_cast<size_t>(off);
    // At or past the end this returns 0, the sign for end of file. Without it the subtraction
    // below would wrap around to a huge count.
    if (o >= data_.size()) return size_t{0};
    size_t k = std::min(n, data_.size() - o);
    std::copy(data_.begin() + o, data_.begin() + o + k, buf);
    return k;
  }

 private:
  int64_t size_;
  std::string data_;
  base::Error readErr_;
};

TEST(VerifyHandle, SizeBytesAndDigest) {
  const std::string F = pinnedBytes();
  const std::string hex = sha256Hex(F);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = hex;
  // Changes the last of the 64 digits to one that surely differs, so a comparison that stops early
  // would miss it.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const base::Error ioErr = base::New("read failed");
  struct Case {
    const char* name;
    // What the size query answers. It is compared first: 10000 against a pin of 9999 fails with
    // the "size" text, whereas one extra byte behind a correct answer is found only by counting
    // while reading.
    int64_t reported;
    std::string data;
    int64_t pinned;
    // The short one is a true prefix of the right digest and still must not match.
    std::string digest;
    std::string wantErr;  // "" success
  } cases[] = {
      {"matching", 10000, F, 10000, hex, ""},
      {"an upper-case pin matches", 10000, F, 10000, upper, ""},
      {"another size", 10000, F, 9999, hex, "size 10000, pinned 9999"},
      {"more bytes than the size says", 10000, F + "x", 10000, hex, "read 10001 bytes, pinned 10000"},
      {"fewer bytes than the size says", 10000, F.substr(1), 10000, hex, "read 9999 bytes, pinned 10000"},
      {"another digest", 10000, F, 10000, wrong, "got " + hex},
      {"a short digest", 10000, F, 10000, hex.substr(0, 63), "got " + hex},
  };
  for (const Case& c : cases) {
    FakeLocked f(c.reported, c.data);
    base::Error err = netfx::verifyHandle(f, "f.exe", c.pinned, c.digest);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), "netfx: downloaded file does not match the pinned sha256: " + c.wantErr)
        << c.name;
    // Size, count and digest failures all share this one sentinel, so callers need not tell them
    // apart.
    EXPECT_TRUE(base::Is(err, netfx::ErrDigestMismatch)) << c.name;
  }
  FakeLocked broken(10000, F, ioErr);
  // A failed read is returned unchanged and is not turned into a digest mismatch.
  EXPECT_EQ(netfx::verifyHandle(broken, "f.exe", 10000, hex), ioErr);
}

TEST(VerifyHandle, ThroughAnOpenedFile) {
  testutil::ScratchFS s;
  const std::string F = pinnedBytes();
  {
    // The enclosing block ends the writer's handle before the file is opened again for
    // verification.
    auto f = s.fs().Create(s.Win("f.exe"), host::CreateMode::Exclusive);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(F).ok());
    ASSERT_FALSE((*f)->Close());
  }
#ifdef _WIN32
  // On Windows the real path is opened directly; elsewhere the scratch file system has to
  // translate the Windows-style path.
  auto opened = netfx::openLocked(s.Win("f.exe"));
#else
  auto opened = netfx::openLockedFS(s.fs(), s.Win("f.exe"));
#endif
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(netfx::verifyHandle(**opened, "f.exe", 10000, sha256Hex(F)));
}

TEST(OpenLocked, RefusesADirectoryAndReportsAMissingFile) {
  testutil::ScratchFS s;
  // The name ends in .exe, so the refusal has to come from what the object is and not from its
  // name.
  ASSERT_FALSE(s.fs().Mkdir(s.Win("dir.exe")));
#ifdef _WIN32
  auto dir = netfx::openLocked(s.Win("dir.exe"));
  auto missing = netfx::openLocked(s.Win("missing.exe"));
#else
  auto dir = netfx::openLockedFS(s.fs(), s.Win("dir.exe"));
  auto missing = netfx::openLockedFS(s.fs(), s.Win("missing.exe"));
#endif
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            base::Sprintf("%q is a reparse point or a directory; refusing to execute it", s.Win("dir.exe")));
  ASSERT_FALSE(missing);
  // A missing file stays recognizable by its cause and does not get the refusal text used for the
  // folder.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();
}

TEST(CopyLocal, SizeCap) {
  testutil::ScratchFS s;
  const std::string F = pinnedBytes();
  struct Case {
    const char* name;
    // The shorter source has 9990 bytes and cannot match the digest passed along, yet it is
    // accepted: copyLocal limits the size here and leaves proving the content to verifyHandle.
    std::string source;
    const char* wantErr;
    bool partialKept;
  } cases[] = {
      {"exact", F, nullptr, true},
      {"shorter passes here", F.substr(10), nullptr, true},
      {"one byte larger", F + "x",
       "netfx: download is larger than the pinned size: local file is larger than 10000 bytes", false},
  };
  for (const Case& c : cases) {
    {
      // Truncate, because the same source name is written again for each case.
      auto f = s.fs().Create(s.Win("src.exe"), host::CreateMode::Truncate);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->Write(c.source).ok());
      ASSERT_FALSE((*f)->Close());
    }
    // The copy of the previous case is still at f.part, so the target has to be replaced: 9990
    // bytes follow 10000, and leftover bytes would show in the content check below.
    base::Error err =
        netfx::copyLocal(s.fs(), s.Win("src.exe"), s.Win("f.part"), "f.exe", 10000, sha256Hex(F));
    if (c.wantErr) {
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
    // A copy that turns out too large must not stay behind as a partial file.
    EXPECT_EQ(s.fs().Lstat(s.Win("f.part")).ok(), c.partialKept) << c.name;
    if (c.partialKept) {
      EXPECT_EQ(testutil::ReadFile(s.Host("f.part")), c.source) << c.name;
    }
  }
  // With no source to open, the call fails with the not-exist cause, so the empty digest plays no
  // part.
  base::Error err = netfx::copyLocal(s.fs(), s.Win("missing.exe"), s.Win("f.part"), "f.exe", 10000, "");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
}

}  // namespace

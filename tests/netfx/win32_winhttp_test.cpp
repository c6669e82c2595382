// The WinHTTP transport under the download, against a small loopback server in this
// test: resume, a server ignoring ranges, 416, a dropped connection, a stall (50 ms of
// real silence) and redirect chains, which the transport hands to the portable client.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fmt.h"
#include "base/win32_owners.h"
#include "hash/sha256.h"
#include "netfx/download.h"
#include "netfx/errors.h"
#include "scratch_fs.h"
#include "win32_tiny_server.h"

namespace {

using netfxtest::Gate;
using netfxtest::sendAll;
using netfxtest::TinyServer;

// Concatenates the multiples of 7919, zero-padded to seven digits ("0000000;0007919;0015838;..."),
// so the text does not repeat and a body spliced at a wrong offset shows up as a mismatch. From i
// = 1263 on the numbers need eight or more digits, so the loop can overshoot, and resize cuts to
// exactly 200000 bytes.
std::string pinnedBytes() {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += base::Sprintf("%07d;", i * 7919);
  s.resize(200000);
  return s;
}

const std::string& F() {
  static const std::string f = pinnedBytes();
  return f;
}

std::string sha256Hex(const std::string& data) {
  hash::Sha256 h;
  h.Update(data.data(), data.size());
  return hash::Hex(h.Final().value());
}

// Each header line passed in extra must bring its own CRLF, because the final CRLF here closes the
// header block. length is just what gets announced: /drop and /stall announce 200000 bytes and
// send fewer.
std::string head(int code, const char* reason, const std::string& extra, size_t length) {
  return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n", code, reason,
                       length, extra);
}

void serveFile(const std::string& range, SOCKET s) {
  if (range.rfind("bytes=", 0) == 0) {
    // stoul stops at the dash, so "bytes=50000-" gives 50000 and the reply is Content-Range
    // 50000-199999/200000 with a length of 150000. An end position in the range would be ignored.
    // The offset must not exceed the file size, since substr throws past it.
    size_t from = std::stoul(range.substr(6));
    sendAll(s, head(206, "Partial Content",
                    base::Sprintf("Content-Range: bytes %d-%d/%d\r\n", from, F().size() - 1, F().size()),
                    F().size() - from) +
                   F().substr(from));
    return;
  }
  sendAll(s, head(200, "OK", "", F().size()) + F());
}

class WinHttpDownload : public ::testing::Test {
 protected:
  WinHttpDownload()
      : server([this](const std::string& path, const std::string& range, SOCKET s) {
          {
            std::lock_guard<std::mutex> lk(mu);
            // A request without a Range header is recorded with a trailing space, as in "/file ";
            // the tests compare against that form.
            seen.push_back(path + " " + range);
          }
          if (path == "/file") return serveFile(range, s);
          if (path == "/ignore-range") return (void)sendAll(s, head(200, "OK", "", F().size()) + F());
          if (path == "/416") return (void)sendAll(s, head(416, "Requested Range Not Satisfiable", "", 0));
          if (path == "/407") {
            return (void)sendAll(s, head(407, "Proxy Authentication Required",
                                         "Proxy-Authenticate: Basic realm=\"corp\"\r\n", 0));
          }
          if (path == "/huge-port") {
            return (void)sendAll(s, head(302, "Found", "Location: http://127.0.0.1:99999999999/file\r\n", 0));
          }
          if (path == "/drop") {
            // The first request is cut at 60000 of the announced 200000 bytes; the retry, which
            // carries a Range header, gets the rest.
            if (!range.empty()) return serveFile(range, s);
            sendAll(s, head(200, "OK", "", F().size()) + F().substr(0, 60000));
            return;
          }
          if (path == "/stall") {
            sendAll(s, head(200, "OK", "", F().size()) + F().substr(0, 1000));
            // Holds the handler with the body incomplete until TearDown releases the gate, so the
            // client sees silence rather than an end of stream.
            gate.wait();
            return;
          }
          if (path.rfind("/r/", 0) == 0) {
            int n = std::stoi(path.substr(3));
            // /r/5 leads through /r/4 down to /r/1 and then /file: n redirects and n + 1 requests.
            std::string to = n == 1 ? "/file" : base::Sprintf("/r/%d", n - 1);
            sendAll(s, head(302, "Found", "Location: " + to + "\r\n", 0));
            return;
          }
          sendAll(s, head(404, "Not Found", "", 0));
        }) {}

  void SetUp() override {
    ASSERT_FALSE(s.fs().Mkdir(s.Win("dl")));
    partial = s.Win("dl\\f.part");
    d.client = std::make_shared<netfx::HTTPClient>(netfx::SystemTransport(), netfx::checkRedirect);
    d.pin = {"f.exe", static_cast<int64_t>(F().size()), sha256Hex(F())};
    d.stall = std::chrono::seconds(20);
    d.clock = &base::SystemClock();
    d.fs = &s.fs();
    d.log = [this](const std::string& l) { logs.push_back(l); };
  }
  // Runs before the members are destroyed, so a /stall handler still parked on the gate can return
  // before the server goes away.
  void TearDown() override { gate.release(); }

  std::string url(const std::string& path) {
    return base::Sprintf("http://127.0.0.1:%d%s", server.port(), path);
  }
  void writePartial(const std::string& content) {
    auto f = s.fs().Create(partial, host::CreateMode::Truncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(content).ok());
    ASSERT_FALSE((*f)->Close());
  }
  std::optional<std::string> partialContent() {
    if (!s.fs().Lstat(partial).ok()) return std::nullopt;
    return testutil::ReadFile(s.Host("dl\\f.part"));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }

  // gate, mu and seen are declared before server because its handler uses them: they are
  // constructed first and destroyed after it. d likewise follows s, whose file system it points
  // to.
  Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  TinyServer server;
  testutil::ScratchFS s;
  std::string partial;
  netfx::Downloader d;
  std::vector<std::string> logs;
};

TEST_F(WinHttpDownload, ServerBehaviours) {
  const std::string part = F().substr(0, 50000);
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> before;
    const char* wantErr;  // "" success
    std::optional<std::string> after;
    size_t requests;
  } cases[] = {
      {"a range request resumes", "/file", part, "", F(), 1},
      {"a server ignoring Range rewrites from 0", "/ignore-range", part, "", F(), 1},
      {"416 removes the partial file", "/416", part, "netfx: server answered 416 to the resume offset",
       std::nullopt, 1},
      {"five redirects are followed by the client", "/r/5", std::nullopt, "", F(), 6},
      {"a sixth is refused", "/r/6", std::nullopt, "netfx: refused redirect: more than 5 hops", std::nullopt,
       6},
      // A proxy that wants a password is never sent one, and is named as the one refusing.
      {"407 with Basic only", "/407", std::nullopt,
       "netfx: the proxy refused the request (407 Proxy Authentication Required) and asks for a user name "
       "and "
       "password",
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the file and the request log of the row before are cleared;
    // on the first row there is nothing to remove, hence the ignored error.
    s.fs().Remove(partial).ignore();
    if (c.before) writePartial(*c.before);
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    base::Error err = d.attempt(base::Context::Background(), url(c.path), partial);
    EXPECT_EQ(err.message(), std::string(c.wantErr).empty() ? "<nil>" : c.wantErr);
    // EXPECT_TRUE instead of EXPECT_EQ keeps 200000 bytes out of a failure message; the size is
    // printed instead.
    EXPECT_TRUE(partialContent() == c.after) << (partialContent() ? partialContent()->size() : 0);
    auto got = Seen();
    EXPECT_EQ(got.size(), c.requests);
    if (!got.empty()) {
      EXPECT_EQ(got[0], std::string(c.path) + (c.before ? " bytes=50000-" : " "));
    }
  }
}

TEST_F(WinHttpDownload, ARedirectToAPortPast65535IsRefusedNotWrapped) {
  base::Error err = d.attempt(base::Context::Background(), url("/huge-port"), partial);
  EXPECT_TRUE(base::Is(err, netfx::ErrRefusedRedirect)) << err.message();
  EXPECT_EQ(Seen().size(), 1u);  // nothing was asked of the port it would have wrapped into
}

TEST_F(WinHttpDownload, ADroppedConnectionResumesOnTheNextTry) {
  // Stands in for the pause between tries and returns at once, still passing on a cancelled
  // context.
  auto noWait = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
  base::Error err = d.fetchAll(base::Context::Background(), {url("/drop")}, partial, 2,
                               std::chrono::seconds(1), std::chrono::seconds(30), noWait);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(partialContent(), F());
  auto got = Seen();
  ASSERT_EQ(got.size(), 2u);
  // The 60000 bytes of the first try stayed in the partial file, and their count became the resume
  // offset.
  EXPECT_EQ(got[1], "/drop bytes=60000-");
  ASSERT_EQ(logs.size(), 1u) << logs[0];
}

TEST_F(WinHttpDownload, AStallClosesTheBlockedRequest) {
  d.stall = std::chrono::milliseconds(50);
  auto start = std::chrono::steady_clock::now();
  base::Error err = d.attempt(base::Context::Background(), url("/stall"), partial);
  EXPECT_EQ(err, netfx::ErrStalled) << err.message();
  // Five seconds is far above the 50 ms limit yet below the fixture's default of 20 s, so the
  // shortened limit must be what ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(partialContent(), F().substr(0, 1000));
}

}  // namespace

// The download through the libcurl transport against loopback servers that misbehave
// in every way the download guards against. Only the stall cases wait for real, 50 ms.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/fmt.h"
#include "hash/sha256.h"
#include "netfx/download.h"
#include "scratch_fs.h"

namespace {

// The numbers in the text all differ, so bytes written at a wrong offset do not pass for the right
// ones. "%07d" gives only a minimum width: from i = 1263 (10001697) the records grow, so the text
// overshoots and is cut to exactly 200000 bytes.
std::string pinnedBytes() {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += base::Sprintf("%07d;", i * 7919);
  s.resize(200000);
  return s;
}

// Built once, on first use, and never changed. Server threads call this as well, which is fine
// because C++ initialises a local static under a lock, and the reference stays valid while they
// send from it.
const std::string& F() {
  static const std::string f = pinnedBytes();
  return f;
}

std::string sha256Hex(const std::string& data) {
  hash::Sha256 h;
  h.Update(data.data(), data.size());
  return hash::Hex(h.Final().value());
}

// A self-signed certificate for 127.0.0.1, made for the HTTPS server of these tests.
struct TestCert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;
  // Everything the signature covers, extension included, has to be in place before X509_sign; a
  // later change would invalidate it.
  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, relative to the time of the test run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The client connects by address, so the certificate needs an IP entry among its alternative
    // names; a DNS entry would not match.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the text must be copied before
    // BIO_free.
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Lets a stalling handler go at the end of a test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate lets a handler that arrives after release pass at once, as the gate never
    // closes again. The ten seconds bound the wait in case nobody releases it.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Makes a handler answer as if it had never heard of ranges.
void ignoreRange(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// Every test gets its own pair of servers, HTTP and HTTPS, on free ports with a thread each, a
// scratch file system and a Downloader set up for them. Handlers run on server threads and record
// each request; the test thread drives the Downloader and then compares the record, the error and
// the partial file.
class Loopback : public ::testing::Test {
 protected:
  // The certificate is made once and shared by all tests of the suite, while the servers are made
  // anew for each.
  static void SetUpTestSuite() { cert = new TestCert(); }
  static void TearDownTestSuite() {
    delete cert;
    cert = nullptr;
  }

  void SetUp() override {
    routes(http);
    http.Get("/to-https", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The port is still 0 when this handler is registered. It is read through this when a
      // request arrives, by which time both servers are bound.
      res.set_redirect(base::Sprintf("https://127.0.0.1:%d/file", httpsPort));
    });
    https = std::make_unique<httplib::SSLServer>(cert->cert, cert->key);
    routes(*https);
    https->Get("/to-http", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_redirect(base::Sprintf("http://127.0.0.1:%d/file", httpPort));
    });
    // Binding is separate from listening so that the port numbers are known before any thread
    // starts.
    httpPort = http.bind_to_any_port("127.0.0.1");
    httpsPort = https->bind_to_any_port("127.0.0.1");
    ASSERT_GT(httpPort, 0);
    ASSERT_GT(httpsPort, 0);
    threads.emplace_back([this] { http.listen_after_bind(); });
    threads.emplace_back([this] { https->listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and TearDown would wait for
    // ever: the servers must be running before the test goes on.
    while (!http.is_running() || !https->is_running()) std::this_thread::yield();

    ASSERT_FALSE(s.fs().Mkdir(s.Win("dl")));
    partial = s.Win("dl\\f.part");
    // The transport is given this run's own certificate, without which the self-signed HTTPS
    // server would not be accepted.
    d.client = std::make_shared<netfx::HTTPClient>(netfx::CurlTransport(cert->pem), netfx::checkRedirect);
    d.pin = {"f.exe", static_cast<int64_t>(F().size()), sha256Hex(F())};
    // Long enough that the ordinary cases do not run into it; the stall test sets its own value.
    d.stall = std::chrono::seconds(20);
    d.clock = &base::SystemClock();
    d.fs = &s.fs();
    d.log = [this](const std::string& l) { logs.push_back(l); };
  }

  void TearDown() override {
    // The gate must open first: a handler still waiting in it would hold up the shutdown and the
    // joins for up to ten seconds.
    gate.release();
    http.stop();
    https->stop();
    // The threads use the server members, so they must have ended before the fixture is destroyed.
    for (auto& t : threads) t.join();
  }

  void routes(httplib::Server& srv) {
    // httplib applies the Range header itself: "bytes=50000-" yields a 206 with the last 150000
    // bytes.
    srv.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(F(), "application/octet-stream");
    });
    srv.Get("/ignore-range", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // With the ranges left in place httplib would cut the body and answer 206; cleared, it sends
      // the whole file with 200.
      ignoreRange(req);
      res.set_content(F(), "application/octet-stream");
    });
    srv.Get("/wrong-start", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      ignoreRange(req);
      res.status = 206;
      // Claims "bytes 0-199999/200000" whatever offset was asked for, so a client that trusted the
      // status alone would append the start of the file to its partial copy.
      res.set_header("Content-Range", base::Sprintf("bytes 0-%d/%d", F().size() - 1, F().size()));
      res.set_content(F(), "application/octet-stream");
    });
    srv.Get("/416", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      ignoreRange(req);
      res.status = 416;
    });
    srv.Get("/oversize", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      ignoreRange(req);
      // One byte over the pin, with a declared length of 200001, so the client can refuse before
      // it reads the body.
      res.set_content(F() + "x", "application/octet-stream");
    });
    srv.Get("/longer", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      ignoreRange(req);
      // Close-delimited: no length is declared, so only the body itself shows it.
      res.set_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        std::string body = F() + "x";
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    srv.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      ignoreRange(req);
      res.set_content_provider(F().size(), "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 // Declares 200000 bytes, sends 1000 and then falls silent with
                                 // the connection open. Returning false after the gate ends the
                                 // response unfinished.
                                 sink.write(F().data(), 1000);
                                 gate.wait();
                                 return false;
                               });
    });
    srv.Get("/stall-head", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // Nothing is sent until the handler returns, so the client waits without even a status line.
      gate.wait();
      res.status = 503;
    });
    srv.Get("/drop", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      if (!req.has_header("Range")) {
        // The first try: 60000 bytes, then the connection goes away.
        res.set_content_provider(F().size(), "application/octet-stream",
                                 [](size_t off, size_t len, httplib::DataSink& sink) {
                                   // httplib calls the provider again with the new offset until
                                   // the declared length is reached. The call at 0 sends 60000
                                   // bytes; the call at 60000 returns false, which breaks off the
                                   // response.
                                   if (off >= 60000) return false;
                                   sink.write(F().data(), 60000);
                                   return true;
                                 });
        return;
      }
      res.set_content(F(), "application/octet-stream");
    });
    srv.Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      int n = std::stoi(req.matches[1]);
      // Counts down: /r/5 leads to /r/4 and so on to /r/1, which leads to /file. The number in the
      // path is therefore the number of redirects.
      res.set_redirect(n == 1 ? std::string("/file") : base::Sprintf("/r/%d", n - 1));
    });
  }

  void note(const httplib::Request& req) {
    std::lock_guard<std::mutex> lk(mu);
    // A missing header gives an empty string, so a request without Range is recorded with two
    // spaces, as in "/r/5  identity". The path comes without its query.
    seen.push_back(req.path + " " + req.get_header_value("Range") + " " +
                   req.get_header_value("Accept-Encoding"));
  }
  std::vector<std::string> Seen() {
    // Server threads append to the record, so it is copied under the lock.
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
  std::string url(const std::string& path) { return base::Sprintf("http://127.0.0.1:%d%s", httpPort, path); }
  std::string surl(const std::string& path) {
    return base::Sprintf("https://127.0.0.1:%d%s", httpsPort, path);
  }
  void writePartial(const std::string& content) {
    auto f = s.fs().Create(partial, host::CreateMode::Truncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(content).ok());
    ASSERT_FALSE((*f)->Close());
  }
  std::optional<std::string> partialContent() {
    // A missing file gives no value, which keeps it apart from an empty one.
    if (!s.fs().Lstat(partial).ok()) return std::nullopt;
    return testutil::ReadFile(s.Host("dl\\f.part"));
  }

  static TestCert* cert;
  httplib::Server http;
  std::unique_ptr<httplib::SSLServer> https;
  int httpPort = 0;
  int httpsPort = 0;
  std::vector<std::thread> threads;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  testutil::ScratchFS s;
  std::string partial;
  netfx::Downloader d;
  std::vector<std::string> logs;
};

TestCert* Loopback::cert = nullptr;

// Each case makes a single try and fixes three things: the error, what is left of the partial
// file, and the first request. A wrong start leaves the 50000 bytes as they were, while a 416
// removes them, so that a later try would start from 0.
TEST_F(Loopback, ServerBehaviours) {
  const std::string head = F().substr(0, 50000);
  struct Case {
    const char* name;
    std::string path;  // "s:" for the HTTPS server
    std::optional<std::string> before;
    std::string wantErr;  // "" success
    std::optional<std::string> after;
    std::string wantSeen;  // the first request as the server saw it
  } cases[] = {
      {"a range request resumes", "/file", head, "", F(), "/file bytes=50000- identity"},
      {"a server ignoring Range rewrites from 0", "/ignore-range", head, "", F(),
       "/ignore-range bytes=50000- identity"},
      {"206 at a wrong start", "/wrong-start", head, "netfx: server resumed at 0, asked for 50000", head,
       "/wrong-start bytes=50000- identity"},
      {"416 removes the partial file", "/416", head, "netfx: server answered 416 to the resume offset",
       std::nullopt, "/416 bytes=50000- identity"},
      {"an oversize declared length", "/oversize", std::nullopt,
       "netfx: download is larger than the pinned size: server announces 200001 bytes, at most 200000 "
       "allowed",
       std::nullopt, "/oversize  identity"},
      {"a body longer than the pin", "/longer", std::nullopt,
       "netfx: download is larger than the pinned size: the body continues past 200000 bytes", std::nullopt,
       "/longer  identity"},
      {"five redirects are followed", "/r/5", std::nullopt, "", F(), "/r/5  identity"},
      {"a sixth is refused", "/r/6", std::nullopt, "netfx: refused redirect: more than 5 hops", std::nullopt,
       "/r/6  identity"},
      {"http to https is followed", "/to-https", std::nullopt, "", F(), "/to-https  identity"},
      {"https to http is refused", "s:/to-http", std::nullopt, "", std::nullopt, "/to-http  identity"},
  };
  // The cases are not const because the downgrade error contains a port that is known only at run
  // time.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away what the previous case left. The file may not exist, so the error is ignored.
    s.fs().Remove(partial).ignore();
    if (c.before) writePartial(*c.before);
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.clear();
    }
    std::string source = c.path.rfind("s:", 0) == 0 ? surl(c.path.substr(2)) : url(c.path);
    if (c.path == "s:/to-http") {
      c.wantErr = base::Sprintf("netfx: refused redirect: https to http downgrade (http://127.0.0.1:%d/file)",
                                httpPort);
    }
    base::Error err = d.attempt(base::Context::Background(), source, partial);
    // The message of an empty error is "<nil>", so success is compared as text too.
    EXPECT_EQ(err.message(), c.wantErr.empty() ? "<nil>" : c.wantErr);
    // Comparing to a bool keeps a mismatch from printing 200000 bytes; the size is shown instead.
    EXPECT_EQ(partialContent() == c.after, true)
        << "partial file: " << (partialContent() ? partialContent()->size() : -1);
    auto got = Seen();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.wantSeen);
  }
}

TEST_F(Loopback, ADroppedConnectionResumesOnTheNextTry) {
  // Replaces the pause between tries: it returns at once, with an error only if the context has
  // ended.
  auto noWait = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
  // Two retries make three tries in all, hence "try 1/3" in the log line below.
  base::Error err = d.fetchAll(base::Context::Background(), {url("/drop?token=secret")}, partial, 2,
                               std::chrono::seconds(1), std::chrono::seconds(30), noWait);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(partialContent(), F());
  auto got = Seen();
  ASSERT_EQ(got.size(), 2u);
  // The second request must start at the 60000 bytes that the first try saved.
  EXPECT_EQ(got[1], "/drop bytes=60000- identity");
  ASSERT_EQ(logs.size(), 1u);
  // The expected text goes straight from the path to " failed: ", so the query with its token must
  // not reach the log.
  EXPECT_EQ(logs[0].rfind(base::Sprintf("netfx: download try 1/3 from %s failed: ", url("/drop")), 0), 0u)
      << logs[0];
}

// Both handlers stay in the gate until TearDown. The limit of five seconds is below the gate's
// ten, so a pass shows that the client's own stall timer ended the try.
TEST_F(Loopback, StallsBeforeTheHeadAndInTheBody) {
  d.stall = std::chrono::milliseconds(50);
  for (const char* path : {"/stall-head", "/stall"}) {
    SCOPED_TRACE(path);
    s.fs().Remove(partial).ignore();
    auto start = std::chrono::steady_clock::now();
    base::Error err = d.attempt(base::Context::Background(), url(path), partial);
    EXPECT_EQ(err, netfx::ErrStalled) << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Left by the second path, /stall: the bytes that came before the silence are kept for a resume.
  EXPECT_EQ(partialContent(), F().substr(0, 1000));
}

TEST_F(Loopback, RefusedConnectionIsNotAStall) {
  // A port that was bound and released: nobody listens there, so the connection is
  // refused at once and the try fails with the client's own error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, which lets the system choose; this call reads back the port it chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  base::Error err = d.attempt(base::Context::Background(),
                              base::Sprintf("http://127.0.0.1:%d/file", ntohs(addr.sin_port)), partial);
  ASSERT_TRUE(err);
  // The stall timeout is still 20 s here, so a refusal that was merely waited out would also break
  // the time limit below.
  EXPECT_NE(err, netfx::ErrStalled) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

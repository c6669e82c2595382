// kv-netfx-fetch: the download benchmark's two halves (Linux).
//   kv-netfx-fetch serve FILE PORTFILE
//       serves FILE at /f on a loopback port (written to PORTFILE) until killed
//   kv-netfx-fetch fetch URL PARTIAL SIZE SHA256 [--verify]
//       one try of the .NET step's download into PARTIAL (pinned to SIZE bytes), then,
//       with --verify, the proof of the finished file against SHA256
// Exit 0 on success; a failure prints its error.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "netfx/download.h"

namespace {

int serve(const char* file, const char* portFile) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  httplib::Server srv;
  srv.Get("/f", [&data](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(data.size(), "application/octet-stream",
                             [&data](size_t off, size_t len, httplib::DataSink& sink) {
                               return sink.write(data.data() + off, std::min<size_t>(len, 1 << 20));
                             });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::ofstream(portFile) << port << "\n";
  return srv.listen_after_bind() ? 0 : 1;
}

int fetch(int argc, char** argv) {
  netfx::Downloader d;
  d.client = std::make_shared<netfx::HTTPClient>(netfx::SystemTransport(), netfx::checkRedirect);
  d.pin = {"f", std::stoll(argv[4]), argv[5]};
  d.clock = &base::SystemClock();
  auto fs = host::NativeFileSystem();
  d.fs = fs.get();
  d.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  const std::string partial = argv[3];
  base::Error err = d.fetchAll(base::Context::Background(), {argv[2]}, partial, 0, base::Duration::zero(),
                               std::chrono::seconds(30),
                               [](const base::Context& ctx, base::Duration) { return ctx.Err(); });
  if (!err && argc > 6 && std::string(argv[6]) == "--verify") {
    auto f = netfx::openLockedFS(*fs, partial);
    err = f ? netfx::verifyHandle(**f, "f", d.pin.Size, d.pin.SHA256) : f.error();
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], argv[3]);
  if (argc >= 6 && std::string(argv[1]) == "fetch") return fetch(argc, argv);
  std::fprintf(stderr,
               "usage: kv-netfx-fetch serve FILE PORTFILE | fetch URL PARTIAL SIZE SHA256 [--verify]\n");
  return 2;
}

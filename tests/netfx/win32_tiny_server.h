// A loopback HTTP server small enough to live in the Windows tests (the Linux tests use
// cpp-httplib, which the Windows build does not have): one connection at a time, the
// request head read, a handler writes whatever bytes it likes, the connection closes.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <functional>
#include <string>
#include <thread>

#include "base/win32_owners.h"

namespace netfxtest {

struct SocketTraits {
  using type = SOCKET;
  static type invalid() noexcept { return INVALID_SOCKET; }
  static DWORD close(type s) noexcept { return closesocket(s) == 0 ? ERROR_SUCCESS : WSAGetLastError(); }
};
using UniqueSocket = base::win::UniqueResource<SocketTraits>;

inline bool sendAll(SOCKET s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One connection at a time: reads a request head, hands it to the handler, closes.
class TinyServer {
 public:
  using Handler = std::function<void(const std::string& path, const std::string& range, SOCKET s)>;
  explicit TinyServer(Handler h) : handler_(std::move(h)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listen_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_.get(), 16);
    int len = sizeof addr;
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    SOCKET l = listen_.get();
    thread_ = std::thread([this, l] { loop(l); });
  }
  ~TinyServer() {
    listen_.reset();  // accept fails and the loop ends
    thread_.join();
    WSACleanup();
  }
  int port() const { return port_; }

 private:
  void loop(SOCKET l) {
    for (;;) {
      UniqueSocket c(accept(l, nullptr, nullptr));
      if (!c) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = req.find(' ');
      size_t sp2 = req.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string range;
      if (size_t r = req.find("\r\nRange: "); r != std::string::npos) {
        range = req.substr(r + 9, req.find("\r\n", r + 2) - r - 9);
      }
      if (req.find("\r\nAccept-Encoding: identity\r\n") == std::string::npos) path = "/no-identity";
      handler_(path, range, c.get());
      shutdown(c.get(), SD_SEND);
    }
  }

  Handler handler_;
  UniqueSocket listen_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace netfxtest

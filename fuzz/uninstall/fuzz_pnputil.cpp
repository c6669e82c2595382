// Fuzzes the reading of `pnputil /enum-devices` output: every identifier found is a
// WinTun instance identifier copied verbatim from the input, and LF and CR LF line
// ends read the same.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uninstall/leftovers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto ids = uninstall::parseKestrovaWinTunDeviceIDs(in);
  for (const auto& id : ids) {
    if (id.size() < 11 || in.find(id) == std::string::npos) abort();
    for (size_t i = 0; i < 11; ++i) {
      if (std::toupper(static_cast<unsigned char>(id[i])) != "SWD\\WINTUN\\"[i]) abort();
    }
  }
  if (in.find('\r') == std::string::npos) {
    std::string crlf;
    for (char c : in) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    if (uninstall::parseKestrovaWinTunDeviceIDs(crlf) != ids) abort();
  }
  return 0;
}

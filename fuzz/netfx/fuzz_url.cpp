// Fuzzes URL parsing as the download meets it (its sources and every redirect's
// Location): nothing throws, a parsed URL puts itself back together into a URL that
// parses to the same parts, its port is in range, the redacted form never carries the
// user information or the query, and a Location resolved against a source parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netfx/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string red = netfx::redactURL(in);
  auto u = netfx::ParseURL(in);
  if (u) {
    auto again = netfx::ParseURL(u->String());
    if (!again || again->Scheme != u->Scheme || again->Host != u->Host || again->Path != u->Path ||
        again->RawQuery != u->RawQuery || again->User != u->User)
      abort();
    auto port = netfx::PortNumber(*u);
    if (port && *port == 0) abort();
    if (!u->Port().empty() && port && std::to_string(*port).size() > u->Port().size()) abort();
    if (!u->User.empty() && red.rfind(u->Scheme + "://" + u->User + "@", 0) == 0) abort();
    if (u->HasQuery && !u->RawQuery.empty() && red.find("?") != std::string::npos) abort();
  } else if (red != "(unparseable url)") {
    abort();
  }
  static const netfx::URL base = *netfx::ParseURL("https://mirror.example:8443/dir/file.exe?x=1");
  auto next = netfx::ResolveURL(base, in);
  if (next && !netfx::ParseURL(*next)) abort();
  return 0;
}

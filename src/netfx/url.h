// The URLs of the download: parsing the sources and redirect targets, resolving a
// relative Location, and the redacted form every log line and error text uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace netfx {

// A parsed absolute or relative URL, in the escaped form it was given.
struct URL {
  std::string Scheme;         // lower case; empty for a relative reference
  std::string User;           // user information before '@', without it
  std::string Host;           // host[:port] as given (an IPv6 literal keeps its brackets)
  std::string Path;           // escaped path, possibly empty
  std::string RawQuery;       // after '?', without it
  std::string Fragment;       // after '#', without it
  bool HasAuthority = false;  // "//" followed the scheme
  bool HasQuery = false;      // a '?' was present (even with an empty query)

  // The host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or "" when none was given.
  std::string Port() const;
  // The path (or "/" when empty) and "?query" when there is one: what a request names.
  std::string RequestURI() const;
  // The URL put back together (without the fragment).
  std::string String() const;
};

// Parses s. Refused: control characters, a scheme followed by nothing valid, an
// invalid host or port, invalid percent escapes in the host or path, a relative
// reference whose first segment holds a colon.
//
//   auto u = netfx::ParseURL("https://example.com:8443/a/b?x=1");  // u->Host "example.com:8443"
base::Result<URL> ParseURL(std::string_view s);

// The target of ref seen from base (a redirect's Location against the request's URL):
// an absolute ref stands alone, a scheme-relative one takes base's scheme, a path
// replaces or merges with base's, with "." and ".." segments removed.
base::Result<std::string> ResolveURL(const URL& base, std::string_view ref);

// The Content-Range value of a resumed download's answer: "bytes START-END/TOTAL" (TOTAL may be "*": -1).
// Only the start and the total are read; any violation, an empty value included, is "netfx: bad Content-Range
// %q" with the value as received.
struct ContentRange {
  int64_t Start = 0;
  int64_t Total = -1;
};
base::Result<ContentRange> parseContentRange(const std::string& value);

// The port of u as a number: the scheme's default (443 for https, 80 otherwise) when
// none is given; "invalid port %q" for 0 or anything above 65535, which a server's
// redirect may carry and which must never wrap into another port.
base::Result<uint16_t> PortNumber(const URL& u);

// Scheme, "://", host and path; user information, query and fragment dropped.
// "(unparseable url)" when url does not parse. Every URL that reaches a log line or
// an error text goes through it: a query may carry a token.
//
//   redactURL("https://u:p@h/x?sig=1")  // "https://h/x"
std::string redactURL(std::string_view url);

}  // namespace netfx

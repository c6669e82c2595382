/*
 * Splits URL text into its parts, joins a reference onto a base, and reads the numbers in ports
 * and Content-Range values. ParseURL cuts off the fragment, the scheme, the query and the
 * authority in that order and keeps what remains as the path. ResolveURL and redactURL both start
 * from it, so text it refuses goes no further in either. Percent escapes are checked in places but
 * never decoded, so the parts can be joined again as they came. The functions share no state.
 */
#include "netfx/url.h"

#include <cstdint>
#include <vector>

#include "base/casefold.h"
#include "base/fmt.h"

namespace netfx {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Error urlErr(std::string_view what, std::string_view s) {
  return base::Errorf("parse %q: %s", std::string(s), std::string(what));
}

// Every '%' must start a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that a cut-off escape is never read past its end: in "%4", i
    // + 2 is 2 and the size is 2, so it is refused.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a registered host name may hold (RFC 3986 unreserved, sub-delims and
// escapes); anything else (space, quote, angle brackets, backslash...) is refused.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    // Accepted here as a single character; validHost runs validEscapes afterwards to check the two
    // digits behind it.
    case '%':
      return true;
    default:
      return false;
  }
}

// Digits only, and at most 65535 (so at most five digits after any leading zeros): a
// port that does not fit is no URL of ours.
bool validPort(std::string_view p) {
  // Testing after each digit keeps v at 655359 or less, so no length of input can overflow it. An
  // empty port passes: "h:" is valid and later means the default port.
  uint32_t v = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Checked before the multiplication, which could otherwise overflow. With v at
    // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and passes, while 8 is
    // refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::string trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  size_t b = 0;
  size_t e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool validHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // A bracketed literal is handled apart because its own colons are not port separators. Its
  // content is checked by character only, and just ":port" or nothing may follow the bracket.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(isHex(c) || c == ':' || c == '.' || c == '%')) return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    return validPort(rest.substr(1));
  }
  // The last colon splits off the port, so "a:b:80" leaves "a:b" as the name, which hostChar then
  // refuses. An empty host passes.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!validPort(port)) return false;
  }
  for (char c : name) {
    if (!hostChar(c)) return false;
  }
  return validEscapes(name);
}

// RFC 3986 section 5.2.4 on an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool trailingSlash = false;
  // The bound includes path.size() so that a trailing slash yields one last empty segment, which
  // keeps "/a/" as it is. "/a/b/../c/." becomes "/a/c/", and ".." at the root is dropped, so
  // "/../x" becomes "/x".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (i == 0 && seg.empty() && !last) {
      // the leading slash
    } else if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    i = j + 1;
  }
  std::string r;
  for (std::string_view seg : out) {
    r += '/';
    r += seg;
  }
  if (trailingSlash || r.empty()) r += '/';
  return r;
}

}  // namespace

std::string URL::Hostname() const {
  if (!Host.empty() && Host[0] == '[') {
    size_t close = Host.find(']');
    return close == std::string::npos ? Host.substr(1) : Host.substr(1, close - 1);
  }
  size_t colon = Host.rfind(':');
  return colon == std::string::npos ? Host : Host.substr(0, colon);
}

std::string URL::Port() const {
  size_t start = 0;
  if (!Host.empty() && Host[0] == '[') {
    start = Host.find(']');
    if (start == std::string::npos) return "";
  }
  // The search starts at the closing bracket, so "[::1]:8443" gives "8443" and not part of the
  // address.
  size_t colon = Host.find(':', start);
  return colon == std::string::npos ? "" : Host.substr(colon + 1);
}

std::string URL::RequestURI() const {
  std::string r = Path.empty() ? "/" : Path;
  if (HasQuery) r += "?" + RawQuery;
  return r;
}

std::string URL::String() const {
  std::string r;
  if (!Scheme.empty()) r += Scheme + ":";
  if (HasAuthority) {
    r += "//";
    if (!User.empty()) r += User + "@";
    r += Host;
  } else if (Path.rfind("//", 0) == 0) {
    // Without an authority a path starting with "//" would read back as one: "/."
    // keeps it a path (RFC 3986 section 5.3).
    r += "/.";
  }
  r += Path;
  // HasQuery decides, not the text, so a bare "?" at the end survives.
  if (HasQuery) r += "?" + RawQuery;
  return r;
}

base::Result<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return urlErr("invalid control character in URL", s);
  }
  URL u;
  std::string_view rest = s;
  // The fragment goes first because a '?', '/' or ':' behind the '#' belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // The first character that cannot be part of a scheme ends the search, so "a/b:c" has none.
    // "host:8080" does have one: it parses as scheme "host" and path "8080".
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return urlErr("missing protocol scheme", s);
      u.Scheme = base::LowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.HasAuthority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' is the separator, so the user information may itself contain one.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return urlErr("invalid host", s);
    u.Host = std::string(authority);
  } else if (u.Scheme.empty()) {
    // Reached by a reference such as "1a:b", whose leading digit rules out a scheme. "./1a:b" is
    // accepted.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return urlErr("first path segment in URL cannot contain colon", s);
  }
  // The query was cut off above, so its escapes are not checked.
  if (!validEscapes(rest)) return urlErr("invalid URL escape", s);
  u.Path = std::string(rest);
  return u;
}

base::Result<std::string> ResolveURL(const URL& base, std::string_view refText) {
  auto parsed = ParseURL(refText);
  if (!parsed) return parsed.error();
  URL ref = *parsed;
  URL out;
  if (!ref.Scheme.empty()) {
    out = ref;
    // A path that is not absolute, as in "mailto:x", is left alone. With an authority an empty
    // path becomes "/".
    if (out.HasAuthority || (!out.Path.empty() && out.Path[0] == '/')) out.Path = removeDotSegments(out.Path);
  } else if (ref.HasAuthority) {
    out = ref;
    out.Scheme = base.Scheme;
    if (!out.Path.empty()) out.Path = removeDotSegments(out.Path);
  } else {
    out = base;
    out.Fragment = ref.Fragment;
    // An empty path keeps the base's path. Against "/a?x=1", "?y=2" gives "/a?y=2", while "#f"
    // keeps the base's query.
    if (ref.Path.empty()) {
      if (ref.HasQuery) {
        out.HasQuery = true;
        out.RawQuery = ref.RawQuery;
      }
    } else {
      std::string merged;
      if (ref.Path[0] == '/') {
        merged = ref.Path;
      } else {
        // Everything after the base's last slash is replaced: "/a/b/d" with "../c" merges to
        // "/a/b/../c", then shrinks to "/a/c".
        std::string basePath = base.Path.empty() && base.HasAuthority ? "/" : base.Path;
        size_t slash = basePath.rfind('/');
        merged = (slash == std::string::npos ? std::string("/") : basePath.substr(0, slash + 1)) + ref.Path;
      }
      out.Path = removeDotSegments(merged);
      out.HasQuery = ref.HasQuery;
      out.RawQuery = ref.RawQuery;
    }
  }
  return out.String();
}

base::Result<ContentRange> parseContentRange(const std::string& value) {
  auto bad = [&]() { return base::Errorf("netfx: bad Content-Range %q", value); };
  std::string v = trimSpace(value);
  if (v.rfind("bytes ", 0) != 0) return bad();
  // A view into v, which has to outlive the parsing below.
  std::string_view rest = std::string_view(v).substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view range = rest.substr(0, slash);
  std::string_view total = rest.substr(slash + 1);
  std::string_view start = range.substr(0, range.find('-'));
  ContentRange cr;
  if (!parseInt64(start, &cr.Start)) return bad();
  if (total == "*") {
    cr.Total = -1;
  } else if (!parseInt64(total, &cr.Total)) {
    return bad();
  }
  return cr;
}

base::Result<uint16_t> PortNumber(const URL& u) {
  std::string p = u.Port();
  if (p.empty()) return static_cast<uint16_t>(u.Scheme == "https" ? 443 : 80);
  int64_t v = 0;
  // Port 0 gets through ParseURL and is refused only here.
  if (!parseInt64(p, &v) || v < 1 || v > 65535) return base::Errorf("invalid port %q", p);
  return static_cast<uint16_t>(v);
}

std::string redactURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return "(unparseable url)";
  // Built from single fields because String() would bring back the user information and the query.
  return u->Scheme + "://" + u->Host + u->Path;
}

}  // namespace netfx

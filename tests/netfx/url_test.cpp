// URL parsing as the download needs it, the redacted form, redirect targets, and the
// redirect rules.
#include "netfx/url.h"

#include <gtest/gtest.h>

#include "netfx/download.h"

namespace {

TEST(RedactURL, DropsUserQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://example.com/fwlink/?linkid=2088631", "https://example.com/fwlink/"},
      {"https://user:secret@mirror.example:8443/a/b.exe?token=x#frag", "https://mirror.example:8443/a/b.exe"},
      {"HTTP://Example.com", "http://Example.com"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://bad host/x", "(unparseable url)"},
      {"http://h/%zz", "(unparseable url)"},
      {"http://h:80a/", "(unparseable url)"},
      {"http://h/a\nb", "(unparseable url)"},
      {":nothing", "(unparseable url)"},
      {"http://h:65535/x", "http://h:65535/x"},
      {"http://h:65536/x", "(unparseable url)"},
      {"http://h:99999999999/x", "(unparseable url)"},  // would wrap into a valid port
      {"http://[::1]:99999999999/x", "(unparseable url)"},
  };
  for (const Case& c : cases) EXPECT_EQ(netfx::redactURL(c.in), c.want) << c.in;
}

TEST(ResolveURL, RedirectTargets) {
  auto base = netfx::ParseURL("https://a.example/dir/file?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://b.example/x", "http://b.example/x"},
      {"//c.example/y", "https://c.example/y"},
      {"/abs/z", "https://a.example/abs/z"},
      {"rel", "https://a.example/dir/rel"},
      {"../up?x=2", "https://a.example/up?x=2"},
      {"?only=query", "https://a.example/dir/file?only=query"},
      {"./a/./b/../c", "https://a.example/dir/a/c"},
      // A path that starts with "//" once resolved stays a path, never an authority.
      {"http:/..//evil.example/x", "http:/.//evil.example/x"},
  };
  for (const Case& c : cases) {
    auto got = netfx::ResolveURL(*base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
}

TEST(PortNumber, DefaultsAndRange) {
  struct Case {
    const char* url;
    int want;  // -1: refused
  } cases[] = {
      {"https://h/x", 443},           {"http://h/x", 80},   {"https://h:8443/x", 8443},
      {"http://[::1]:65535/", 65535}, {"http://h:0/x", -1}, {"http://h:/x", 80},
  };
  for (const Case& c : cases) {
    auto u = netfx::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto p = netfx::PortNumber(*u);
    if (c.want < 0) {
      EXPECT_FALSE(p) << c.url;
    } else {
      ASSERT_TRUE(p) << c.url << ": " << p.error().message();
      EXPECT_EQ(*p, c.want) << c.url;
    }
  }
  // A parsed URL never carries a port that does not fit.
  EXPECT_FALSE(netfx::ParseURL("https://h:4294967377/x"));
}

TEST(CheckRedirect, HopsSchemesAndDowngrades) {
  const std::vector<std::string> oneHTTPS{"https://a.example/f"};
  const std::vector<std::string> oneHTTP{"http://a.example/f"};
  std::vector<std::string> five(5, "https://a.example/f");
  std::vector<std::string> six(6, "https://a.example/f");
  struct Case {
    const char* name;
    std::string next;
    std::vector<std::string> via;
    const char* wantErr;  // null: followed
  } cases[] = {
      {"the fifth redirect is followed", "https://b.example/f", five, nullptr},
      {"a sixth is refused", "https://b.example/f", six, "netfx: refused redirect: more than 5 hops"},
      {"https to http is refused, redacted", "http://b.example/f?sig=abc", oneHTTPS,
       "netfx: refused redirect: https to http downgrade (http://b.example/f)"},
      {"http to https is followed", "https://b.example/f", oneHTTP, nullptr},
      {"http to http is followed", "http://b.example/f", oneHTTP, nullptr},
      {"other schemes are refused", "ftp://b.example/f", oneHTTP,
       "netfx: refused redirect: \"ftp://b.example/f\" is not an http(s) URL"},
      {"a target without host is refused", "http:///f", oneHTTP,
       "netfx: refused redirect: \"http:///f\" is not an http(s) URL"},
  };
  for (const Case& c : cases) {
    base::Error err = netfx::checkRedirect(c.next, c.via);
    if (!c.wantErr) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_TRUE(base::Is(err, netfx::ErrRefusedRedirect)) << c.name;
  }
}

}  // namespace

// The manifest check on a real tree: engines first, digests compared without regard to
// case, unnamed files never opened, every error text.
#include <gtest/gtest.h>

#include <set>

#include "base/fmt.h"
#include "base/syserr.h"
#include "hash/sha256.h"
#include "manifest/manifests.h"
#include "payload/testutil.h"

namespace manifest {
namespace {

using payloadtest::Sandbox;

// Digests in the manifests, in the spoiled entries and in the expected error texts all come from
// here, computed from the content itself, so changing a file's content means changing the literal
// passed here too.
std::string sha(const std::string& s) {
  hash::Sha256 h;
  h.Update(s.data(), s.size());
  return hash::Hex(*h.Final());
}

// Records which files are opened.
class OpenSpy : public host::FileSystem {
 public:
  // Keeps only a reference, so the wrapped file system must outlive the spy.
  explicit OpenSpy(host::FileSystem& inner) : in(inner) {}
  host::FileSystem& in;
  // A set, so a file opened twice counts once; paths are kept exactly as the caller passed them.
  std::set<std::string> opened;
  base::Result<host::FileInfo> Lstat(const std::string& p) override { return in.Lstat(p); }
  base::Result<host::FileInfo> Stat(const std::string& p) override { return in.Stat(p); }
  base::Error Mkdir(const std::string& p) override { return in.Mkdir(p); }
  base::Error Remove(const std::string& p) override { return in.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return in.RemoveAll(p); }
  base::Error Rename(const std::string& a, const std::string& b) override { return in.Rename(a, b); }
  base::Result<std::unique_ptr<host::File>> Create(const std::string& p, host::CreateMode m) override {
    return in.Create(p, m);
  }
  // The path is noted before the call is forwarded, so an open that fails is recorded as well.
  // Create, Stat and the rest pass through unrecorded.
  base::Result<std::unique_ptr<host::File>> Open(const std::string& p) override {
    opened.insert(p);
    return in.Open(p);
  }
  base::Result<std::vector<host::FileInfo>> ReadDir(const std::string& p) override { return in.ReadDir(p); }
};

// A staging tree like the shipped one, with both manifests.
struct Staging : Sandbox {
  std::vector<std::string> lines;
  // Captures this, so a copied or moved Staging would still log into the lines of the original
  // object.
  base::LogFunc log = [this](const std::string& l) { lines.push_back(l); };
  Staging() {
    mkdir("app");
    mkdir("engines");
    mkdir("engines/openvpn");
    write("kestrovad.exe", "service");
    write("app/Kestrova.exe", "app");
    // Its presence must not fail the check, and the first test proves that it is not even read.
    write("unlisted.dll", "not in any manifest");
    write("engines/openvpn/openvpn.exe", "engine");
    // The two names are not in byte order ("kestrovad.exe" stands before "app/..."), and the log
    // lines expected in the first test follow this order, so sorting them here would break that
    // test.
    write("payload.sha256.json",
          FormatManifest({{{"kestrovad.exe", sha("service")}, {"app/Kestrova.exe", sha("app")}}}));
    // Keys here are relative to the engines folder, not to the root of the tree:
    // "openvpn/openvpn.exe" means engines/openvpn/openvpn.exe.
    write("engines/engines.sha256.json", FormatManifest({{{"openvpn/openvpn.exe", sha("engine")}}}));
  }
};

TEST(VerifyPayloadManifest, PassesEnginesFirstAndOpensOnlyNamedFiles) {
  Staging st;
  OpenSpy spy(st.fs());
  base::Error err = VerifyPayloadManifest(spy, st.path(), st.log);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(st.lines, (std::vector<std::string>{"[install] verified engine openvpn/openvpn.exe",
                                                "[install] verified payload kestrovad.exe",
                                                "[install] verified payload app/Kestrova.exe"}));
  EXPECT_EQ(spy.opened.count(st.path("unlisted.dll")), 0u);
  // Five distinct paths: the two manifests, the one engine and the two payload files.
  EXPECT_EQ(spy.opened.size(), 5u);
}

TEST(VerifyPayloadManifest, UpperCaseDigestsAndEmptyPayloadManifestPass) {
  Staging st;
  std::string up = sha("service");
  // The cast to unsigned char is needed because toupper is undefined for negative values; the
  // digits of the digest stay as they are.
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Replaces the manifest of two entries by one with a single entry, so app/Kestrova.exe is now
  // unnamed, and adds an unknown key that has to be ignored.
  st.write("payload.sha256.json", "{\"hashes\": {\"kestrovad.exe\": \"" + up + "\"}, \"extra\": [1]}");
  EXPECT_FALSE(VerifyPayloadManifest(st.fs(), st.path(), st.log));
  // Each of these names no payload file at all, which is accepted. The engines manifest is
  // untouched and still has to pass; an empty one there is an error, as the table below shows.
  for (const char* empty : {"{\"hashes\": {}}", "{}", "null", "{\"Hashes\": null}"}) {
    st.write("payload.sha256.json", empty);
    EXPECT_FALSE(VerifyPayloadManifest(st.fs(), st.path(), st.log)) << empty;
  }
}

TEST(VerifyPayloadManifest, ErrorTexts) {
  struct Case {
    std::string name;
    // Changes a fresh, valid tree so that it fails in one way. It returns void because the ASSERT
    // macros used inside need that; a failing ASSERT leaves only the lambda, not the test.
    std::function<void(Staging&)> spoil;
    std::string want;  // the start of the text; {engines-manifest} is that file's quoted path
  };
  // A well-formed digest of content that no file in the tree has, so the cases using it fail for
  // their path or key and not for the form of the digest.
  const std::string bad = sha("something else");
  const Case cases[] = {
      {"engines manifest missing",
       [](Staging& s) { ASSERT_FALSE(s.fs().Remove(s.path("engines/engines.sha256.json"))); },
       "read manifest {engines-manifest}: "},
      {"engines manifest not JSON",
       [](Staging& s) { s.write("engines/engines.sha256.json", "{\"hashes\":"); },
       "parse engines manifest: "},
      {"engines manifest with trailing data",
       [](Staging& s) { s.write("engines/engines.sha256.json", "{} {}"); }, "parse engines manifest: "},
      {"engines manifest empty",
       [](Staging& s) { s.write("engines/engines.sha256.json", "{\"hashes\": {}}"); },
       "engines manifest has no hashes — refusing to install"},
      {"engine missing",
       [](Staging& s) { ASSERT_FALSE(s.fs().Remove(s.path("engines/openvpn/openvpn.exe"))); },
       "hash engine \"openvpn/openvpn.exe\": "},
      {"engine differs", [](Staging& s) { s.write("engines/openvpn/openvpn.exe", "tampered"); },
       "engine integrity mismatch for \"openvpn/openvpn.exe\": expected " + sha("engine") + ", got " +
           sha("tampered")},
      {"payload manifest missing",
       [](Staging& s) { ASSERT_FALSE(s.fs().Remove(s.path("payload.sha256.json"))); },
       "payload manifest missing or unreadable ("},
      {"payload manifest not JSON", [](Staging& s) { s.write("payload.sha256.json", "[}"); },
       "parse payload manifest: "},
      {"payload manifest with a number digest",
       [](Staging& s) { s.write("payload.sha256.json", "{\"hashes\": {\"kestrovad.exe\": 1}}"); },
       "parse payload manifest: "},
      {"payload file missing",
       [&](Staging& s) {
         // The path is relative and has no "..", so it passes the path rules and fails only when
         // the file is to be hashed.
         s.write("payload.sha256.json", FormatManifest({{{"not/extracted.exe", bad}}}));
       },
       "hash payload file \"not/extracted.exe\": "},
      {"payload differs", [](Staging& s) { s.write("kestrovad.exe", "tampered"); },
       "payload integrity mismatch for \"kestrovad.exe\": expected " + sha("service") + ", got " +
           sha("tampered")},
      // Refused manifests: a path out of the tree, a key twice (the last one would win).
      {"payload path climbing out",
       [&](Staging& s) {
         // From app, the first ".." leads back to the root and the second one above it. The text
         // shows that the segment itself is what gets refused.
         s.write("payload.sha256.json", FormatManifest({{{"app/../../outside.exe", bad}}}));
       },
       "payload manifest refused: path \"app/../../outside.exe\" has a \"..\" segment"},
      {"payload path climbing out by backslash",
       [&](Staging& s) {
         // The name holds one backslash, which must count as a separator or ".." would not be a
         // segment of its own. The expected text has it twice because the path is quoted with
         // escapes.
         s.write("payload.sha256.json", FormatManifest({{{"..\\outside.exe", bad}}}));
       },
       "payload manifest refused: path \"..\\\\outside.exe\" has a \"..\" segment"},
      {"engines path with a drive",
       [&](Staging& s) {
         s.write("engines/engines.sha256.json", FormatManifest({{{"C:/Windows/x.exe", bad}}}));
       },
       "engines manifest refused: path \"C:/Windows/x.exe\" is not relative"},
      {"payload path from the root",
       [&](Staging& s) {
         s.write("payload.sha256.json", FormatManifest({{{"/x.exe", bad}}}));
       },
       "payload manifest refused: path \"/x.exe\" is not relative"},
      {"second hashes key",
       [](Staging& s) {
         // If the last key won, the empty second object would replace the real list and the check
         // would pass without hashing any payload file.
         s.write("payload.sha256.json",
                 "{\"hashes\": {\"kestrovad.exe\": \"" + sha("service") + "\"}, \"hashes\": {}}");
       },
       "payload manifest refused: json: duplicate key \"hashes\""},
      {"second hashes key in another case",
       [](Staging& s) {
         // Keys are compared without regard to case, and the text quotes the second spelling. The
         // value "x" is no digest, yet the duplicate is what gets reported.
         s.write("payload.sha256.json", "{\"hashes\": {\"kestrovad.exe\": \"x\"}, \"HASHES\": {}}");
       },
       "payload manifest refused: json: duplicate key \"HASHES\""},
      {"engine named twice",
       [&](Staging& s) {
         // Both spellings name one file on a file system that ignores case, with the right digest
         // first and a wrong one second.
         s.write("engines/engines.sha256.json", "{\"hashes\": {\"openvpn/openvpn.exe\": \"" + sha("engine") +
                                                    "\", \"OpenVPN/openvpn.exe\": \"" + bad + "\"}}");
       },
       "engines manifest refused: json: duplicate key \"OpenVPN/openvpn.exe\""},
      {"both broken: the engines error wins",
       [](Staging& s) {
         s.write("payload.sha256.json", "broken");
         s.write("engines/engines.sha256.json", "broken");
       },
       "parse engines manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so the damage done by one cannot reach the next.
    Staging st;
    c.spoil(st);
    base::Error err = VerifyPayloadManifest(st.fs(), st.path(), st.log);
    ASSERT_TRUE(err);
    std::string want = c.want;
    const std::string slot = "{engines-manifest}";
    // The tree's path is known only at run time, so the slot is filled in here: "read manifest
    // {engines-manifest}: " gets the quoted path of this tree's engines manifest.
    if (size_t at = want.find(slot); at != std::string::npos) {
      want.replace(at, slot.size(), base::Sprintf("%q", st.path("engines/engines.sha256.json")));
    }
    // Only the start is compared, since some texts end in a system or parser message. A message
    // shorter than want gives a plain mismatch, because substr clamps the length.
    EXPECT_EQ(err.message().substr(0, want.size()), want);
    // The cause sits in the middle of this text, so the part behind it needs a check of its own.
    if (c.name == "payload manifest missing") {
      EXPECT_NE(err.message().find(
                    ") — install aborted to protect root binary integrity; rebuild payload with mkpayload"),
                std::string::npos);
    }
  }
}

TEST(Sha256HexFile, StreamsTheWholeFileAndReportsOpenErrors) {
  Sandbox sb;
  // 5 << 20 is 5242880 bytes. The expected digest comes from a single Update over the whole
  // string, so the result must not depend on how the file is cut into reads.
  std::string big(5 << 20, 'k');
  sb.write("big", big);
  auto d = Sha256HexFile(sb.fs(), sb.path("big"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, sha(big));
  auto missing = Sha256HexFile(sb.fs(), sb.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace manifest

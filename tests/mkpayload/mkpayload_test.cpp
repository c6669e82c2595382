// The packing tool's operations: pack -> extract -> verify round-trips a tree byte for
// byte; trees and containers that Setup would refuse are refused here as well.
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "manifest/manifests.h"
#include "mkpayload/mkpayload.h"
#include "payload/testutil.h"

namespace mkpayload {
namespace {

using payloadtest::Sandbox;
using Names = std::vector<std::string>;

// The demo product's layout, with content of every kind: empty, text, binary, larger
// than a zstd block.
void productTree(Sandbox& sb) {
  // Parents come before their children. The folder tree/empty gets no file, so it survives the
  // round trip only if directories have entries of their own.
  for (const char* d : {"tree", "tree/app", "tree/engines", "tree/engines/openconnect",
                        "tree/engines/openvpn", "tree/empty"}) {
    sb.mkdir(d);
  }
  std::string binary(400000, '\0');
  // A multiplicative sequence that is the same on each run and needs no seed: bits 13 to 20 of the
  // product become the byte, so index 0 gives 0 and index 1 gives 187.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  sb.write("tree/kestrovad.exe", binary);
  sb.write("tree/app/Kestrova.exe", "MZ app");
  sb.write("tree/app/Kestrova.exe.config", "<configuration/>\n");
  // An empty file with a space in its name. Its capital K also sorts before the lower-case names,
  // which the listing test relies on.
  sb.write("tree/Kestrova Helper.exe", "");
  sb.write("tree/engines/openconnect/openconnect.exe", "oc");
  sb.write("tree/engines/openvpn/openvpn.exe", std::string(70000, 'v'));
}

std::string readAll(Sandbox& sb, const std::string& rel) { return sb.read(rel); }

TEST(Mkpayload, PackExtractVerifyRoundTrip) {
  Sandbox sb;
  productTree(sb);
  // With manifests on, Pack first writes both manifest files into the source tree and then packs
  // them with the rest, so the tree has two more files after this call than productTree made.
  ASSERT_FALSE(Pack(sb.fs(), sb.path("tree"), sb.path("out.kp"), {.manifests = true, .level = 19}));
  std::string container = readAll(sb, "out.kp");

  // Entries in byte order of their names, files 0o666 and directories 0o777.
  Names listed;
  base::Error err = List(container, payload::DefaultLimits, [&](const ListedEntry& e) {
    // The mode is printed in decimal: 0666 is 6*64 + 6*8 + 6 = 438, and 0777 is 511.
    listed.push_back(base::Sprintf("%s %d %s", e.isDir ? "d" : "f", e.mode, e.name));
  });
  ASSERT_FALSE(err) << err.message();
  // "K" is a smaller byte than "a", so the helper comes first. A directory precedes its content
  // because its name is a prefix of the names below it.
  EXPECT_EQ(listed,
            (Names{"f 438 Kestrova Helper.exe", "d 511 app", "f 438 app/Kestrova.exe",
                   "f 438 app/Kestrova.exe.config", "d 511 empty", "d 511 engines",
                   "f 438 engines/engines.sha256.json", "d 511 engines/openconnect",
                   "f 438 engines/openconnect/openconnect.exe", "d 511 engines/openvpn",
                   "f 438 engines/openvpn/openvpn.exe", "f 438 kestrovad.exe", "f 438 payload.sha256.json"}));

  err = payload::Extract(sb.fs(), container, sb.path("staging"), payload::DefaultLimits);
  ASSERT_FALSE(err) << err.message();
  // Both sides hold the manifests, since Pack left them in the source tree; empty folders are
  // compared here too.
  EXPECT_EQ(sb.list("staging"), sb.list("tree"));
  for (const std::string& f : sb.list("tree")) {
    // Names of directories end in a slash in this list and have no content to read.
    if (f.back() != '/') {
      EXPECT_EQ(readAll(sb, "staging/" + f), readAll(sb, "tree/" + f)) << f;
    }
  }
  // The empty function means no log: verification has to work without one.
  EXPECT_FALSE(manifest::VerifyPayloadManifest(sb.fs(), sb.path("staging"), {}));

  // The manifests cover the product files and the engines, never themselves.
  auto product = manifest::ParseManifest(readAll(sb, "tree/payload.sha256.json"));
  ASSERT_TRUE(product);
  // Engine files are absent from this list because the engines manifest carries them.
  Names paths;
  for (const auto& [p, d] : product->Hashes) paths.push_back(p);
  EXPECT_EQ(paths,
            (Names{"Kestrova Helper.exe", "app/Kestrova.exe", "app/Kestrova.exe.config", "kestrovad.exe"}));
  // The first 16 characters are the opening brace, a line break, two spaces, the key with its
  // colon and space, the inner brace and a line break, which pins the indented layout.
  EXPECT_EQ(readAll(sb, "tree/engines/engines.sha256.json").substr(0, 16), "{\n  \"hashes\": {\n");
}

TEST(Mkpayload, RefusesAPayloadWithoutEngines) {
  // Setup would refuse the payload: the manifests are not written.
  Sandbox sb;
  // No engines folder is made at all; the error text speaks of files below it, so its absence is
  // reported the same way as having none.
  sb.mkdir("tree");
  sb.write("tree/kestrovad.exe", "x");
  base::Error err = Pack(sb.fs(), sb.path("tree"), sb.path("out.kp"), {.manifests = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), base::Sprintf("no files below %s; Setup refuses a payload without engines",
                                         sb.path("tree/engines")));
  // Neither a manifest nor out.kp may appear, so the engines check has to come before anything is
  // written.
  EXPECT_EQ(sb.list(), (Names{"tree/", "tree/kestrovad.exe"}));
}

TEST(Mkpayload, ListRefusesWhatExtractRefuses) {
  using namespace payloadtest;
  // The full paths differ in more than case, so comparing whole names would miss the clash; it
  // lies in the parent folders "App" and "app", which Windows would merge.
  std::string twins = Container({File("App/x", "1"), File("app/y", "2")});
  base::Error err = List(twins, payload::DefaultLimits, [](const ListedEntry&) {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "payload: refused entry path: \"app\" differs only in case from \"App\"");
  // The entry itself is valid and only the checksum of the frame is wrong, so the error shows up
  // at the end of the stream.
  std::string corrupt = Header(1, 1) + RawFrame(Stream({File("f", "1")}), {.corruptChecksum = true});
  err = List(corrupt, payload::DefaultLimits, [](const ListedEntry&) {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "payload: bad container format: end of stream: Restored data doesn't match checksum");
}

// A number that does not fit its setting is a wrong command line (exit 2 with the
// usage), not a value that wrapped around.
TEST(Mkpayload, NumberOptionsMustFitTheirSetting) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string why;  // empty: accepted
  };
  // The limits are tried on both sides: the largest signed 64-bit value is accepted and one more
  // is refused, and likewise for the unsigned window size and the int options. An option at the
  // end without a value gives the same text as a bad number.
  const Case cases[] = {
      {"list", {"--max-total", "9223372036854775807", "c"}, ""},
      {"list",
       {"--max-total", "9223372036854775808", "c"},
       "--max-total needs a number from 0 to 9223372036854775807"},
      {"list",
       {"--max-total", "9999999999999999999", "c"},
       "--max-total needs a number from 0 to 9223372036854775807"},
      {"extract",
       {"--max-entries", "99999999999999999999999", "c", "d"},
       "--max-entries needs a number from 0 to 9223372036854775807"},
      {"list", {"--max-window", "18446744073709551615", "c"}, ""},
      {"list",
       {"--max-window", "18446744073709551616", "c"},
       "--max-window needs a number from 0 to 18446744073709551615"},
      {"pack", {"--level", "2147483647", "d", "o"}, ""},
      {"pack", {"--threads", "2147483648", "d", "o"}, "--threads needs a number from 0 to 2147483647"},
      {"pack", {"--level", "-1", "d", "o"}, "--level needs a number from 0 to 2147483647"},
      {"pack", {"d", "o", "--level"}, "--level needs a number from 0 to 2147483647"},
  };
  for (const Case& c : cases) {
    Args a;
    std::string why;
    // The second argument labels the failure, so each case needs at least two arguments.
    EXPECT_EQ(ParseArgs(c.cmd, c.args, &a, &why), c.why.empty()) << c.args[1];
    // On success the reason must stay empty as well.
    EXPECT_EQ(why, c.why) << c.args[1];
  }
  Args a;
  std::string why;
  ASSERT_TRUE(ParseArgs("list", {"--max-window", "18446744073709551615", "--max-entry", "7", "c"}, &a, &why));
  // The largest 64-bit value must arrive whole; passing it through a signed type would not keep
  // it.
  EXPECT_EQ(a.limits.MaxWindow, UINT64_MAX);
  EXPECT_EQ(a.limits.MaxEntry, 7);
  // Options and their values are consumed, and only the container's name is left.
  EXPECT_EQ(a.positional, (Names{"c"}));
}

}  // namespace
}  // namespace mkpayload

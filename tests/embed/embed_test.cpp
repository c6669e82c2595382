// The container compiled into Setup extracts with Setup's limits into a staging
// directory that then passes the manifest check, and holds the product's programs:
// through the staging steps the install runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "embed/embed.h"
#include "payload/testutil.h"
#include "setup/steps/staging_steps.h"

namespace embed {
namespace {

TEST(ExtractPayload, StagesAVerifiedProductTree) {
  EXPECT_EQ(Container().substr(0, 8), "KEPAYLD1");
  payloadtest::Sandbox sb;
  std::vector<std::string> lines;
  auto steps = setup::EmbeddedStagingSteps(sb.fs(), [&](const std::string& l) { lines.push_back(l); });
  base::Error err = steps->ExtractPayload(sb.path("Kestrova.staging"));
  ASSERT_FALSE(err) << err.message();
  err = steps->VerifyPayloadManifest(sb.path("Kestrova.staging"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> files = sb.list("Kestrova.staging");
  for (const char* f :
       {"kestrovad.exe", "app/Kestrova.exe", "app/Kestrova.exe.config", "app/Kestrova.SceneEngine.dll",
        "Kestrova Helper.exe", "Kestrova Update.exe", "uninstall.exe", "engines/openconnect/openconnect.exe",
        "engines/openvpn/openvpn.exe", "payload.sha256.json", "engines/engines.sha256.json"}) {
    EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << f;
  }
  EXPECT_EQ(lines.front(), "[install] verified engine openconnect/openconnect.exe");
  EXPECT_EQ(lines.size(), 9u);
}

}  // namespace
}  // namespace embed

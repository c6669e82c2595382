// The staging steps over the embedded container.
#include "setup/steps/staging_steps.h"

#include <utility>

#include "embed/embed.h"
#include "manifest/manifests.h"

namespace setup {

namespace {

// Binds the two staging steps to the embedded payload: ExtractPayload unpacks it into the staging
// directory and VerifyPayloadManifest then checks that same directory, so extraction has to come
// first. Both share one file system, and their errors go back to the caller unchanged.
class embeddedStaging final : public setup::StagingSteps {
 public:
  embeddedStaging(host::FileSystem& fs, base::LogFunc log) : fs_(fs), log_(std::move(log)) {}
  base::Error ExtractPayload(const std::string& staging) override {
    return embed::ExtractPayload(fs_, staging);
  }
  base::Error VerifyPayloadManifest(const std::string& staging) override {
    return manifest::VerifyPayloadManifest(fs_, staging, log_);
  }

 private:
  host::FileSystem& fs_;
  base::LogFunc log_;
};

}  // namespace

std::unique_ptr<setup::StagingSteps> EmbeddedStagingSteps(host::FileSystem& fs, base::LogFunc log) {
  return std::make_unique<embeddedStaging>(fs, std::move(log));
}

}  // namespace setup

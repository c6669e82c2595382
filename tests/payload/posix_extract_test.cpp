// A destination that is a symbolic link is refused and its target left untouched (on
// Windows, links and junctions read as reparse points the same way).
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <random>

#include "payload/payload.h"
#include "payload/testutil.h"

namespace payload {
namespace {

TEST(Extract, RefusesALinkAsDestination) {
  payloadtest::Sandbox sb;
  sb.mkdir("target");
  std::filesystem::create_directory_symlink(sb.hostPath("target"), sb.hostPath("link"));
  base::Error err =
      Extract(sb.fs(), payloadtest::Container({payloadtest::File("f", "x")}), sb.path("link"), DefaultLimits);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDestNotEmpty));
  EXPECT_EQ(err.message(),
            "payload: destination is not empty: " + sb.path("link") + " is not a plain directory");
  EXPECT_EQ(sb.list("target"), std::vector<std::string>{});
}

TEST(Extract, CompressedDataAcrossTheDecoderRing) {
  // Real compressed blocks whose matches reach back across the decoder's ring as it
  // wraps (a 128 KiB window, files of several megabytes with repeats inside the window),
  // in several files, one of them ending mid-block.
  std::mt19937 rng(7);
  std::vector<payloadtest::Entry> entries;
  for (size_t size : {size_t(3) << 20, size_t(777777), size_t(5) << 20}) {
    std::string data;
    while (data.size() < size) {
      if (data.size() > 1000 && rng() % 2) {
        size_t back = 1 + rng() % std::min<size_t>(data.size(), 100000);
        data += data.substr(data.size() - back, 1 + rng() % 300);
      } else {
        data += static_cast<char>(rng());
      }
    }
    data.resize(size);
    entries.push_back(payloadtest::File("f" + std::to_string(entries.size()), data));
  }
  std::string stream = payloadtest::Stream(entries);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 17);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), stream.data(), stream.size());
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  payloadtest::Sandbox sb;
  base::Error err = Extract(
      sb.fs(),
      payloadtest::Header(static_cast<uint32_t>(entries.size()), payloadtest::TotalOf(entries)) + frame,
      sb.path("out"), DefaultLimits);
  ASSERT_FALSE(err) << err.message();
  for (const payloadtest::Entry& e : entries) EXPECT_TRUE(sb.read("out/" + e.name) == e.data) << e.name;
}

}  // namespace
}  // namespace payload

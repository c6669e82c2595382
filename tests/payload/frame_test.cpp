// The frame walk: one data frame with a content checksum, block by block, nothing after.
#include <gtest/gtest.h>

#include "payload/internal.h"
#include "payload/testutil.h"

namespace payload {
namespace {

using payloadtest::RawFrame;

std::string blockHeader(bool last, unsigned type, uint32_t size) {
  uint32_t h = (last ? 1u : 0u) | (type << 1) | (size << 3);
  return std::string{char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF)};
}

// A frame header with a checksum and a 1 MiB window, followed by body.
std::string frameWith(const std::string& body) { return std::string("\x28\xb5\x2f\xfd\x04\x50", 6) + body; }

TEST(OneFrame, AcceptsWellFormedFrames) {
  EXPECT_FALSE(oneFrame(RawFrame("")));
  EXPECT_FALSE(oneFrame(RawFrame(std::string(300000, 'x'))));  // three raw blocks
  // An RLE block stores one byte whatever its size.
  EXPECT_FALSE(oneFrame(frameWith(blockHeader(true, 1, 100000) + "z" + "CSUM")));
}

TEST(OneFrame, RefusesWithExactText) {
  const std::string p = "payload: bad container format: ";
  std::string good = RawFrame("hello");
  std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  struct Case {
    std::string name, data, want;
  };
  const Case cases[] = {
      {"empty", "", p + "zstd frame header: the data ends inside the frame header (0 bytes)"},
      {"bad magic", "not a zstd frame", p + "zstd frame header: Unknown frame descriptor"},
      {"skippable", skippable, p + "not a zstd data frame with a content checksum"},
      {"no checksum", RawFrame("hello", {.checksum = false}),
       p + "not a zstd data frame with a content checksum"},
      {"second frame", good + good, p + "22 bytes after the last zstd block, want the 4-byte checksum only"},
      {"byte after checksum", good + "x",
       p + "5 bytes after the last zstd block, want the 4-byte checksum only"},
      {"short checksum", good.substr(0, good.size() - 1),
       p + "3 bytes after the last zstd block, want the 4-byte checksum only"},
      {"no last block", frameWith(blockHeader(false, 0, 1) + "a"),
       p + "the zstd frame ends inside a block header"},
      {"cut block header", frameWith(blockHeader(false, 0, 1) + "a" + "\x01"),
       p + "the zstd frame ends inside a block header"},
      {"reserved type", frameWith(blockHeader(true, 3, 0) + "CSUM"), p + "reserved zstd block type"},
      {"block over 128 KiB", frameWith(blockHeader(true, 2, 131073) + "CSUM"),
       p + "zstd block of 131073 bytes, 4 left in the data"},
      {"block past the end", frameWith(blockHeader(true, 0, 10) + "abcd"),
       p + "zstd block of 10 bytes, 4 left in the data"},
  };
  for (const Case& c : cases) {
    base::Error err = oneFrame(c.data);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(err, ErrBadContainer)) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace payload

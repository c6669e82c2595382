// The frame walk: one data frame with a content checksum, block by block, nothing after.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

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

// Given readAt, the walk takes every block header from it and none from the data: past
// the frame header the data may hold anything, the verdicts are those of the real bytes.
TEST(OneFrame, ReadsBlockHeadersThroughReadAt) {
  const size_t base = 24;  // where the frame starts in the container
  auto walk = [&](const std::string& real) {
    std::string mapped = real;
    ZSTD_frameHeader fh{};
    if (ZSTD_getFrameHeader(&fh, real.data(), real.size()) == 0) {
      for (size_t i = fh.headerSize; i < mapped.size(); ++i) mapped[i] = '\xff';  // reserved blocks
    }
    ReadAtFunc readAt = [&](size_t off, char* buf, size_t n) {
      if (off < base || off - base + n > real.size()) return false;
      std::memcpy(buf, real.data() + (off - base), n);
      return true;
    };
    return oneFrame(mapped, {}, base, UINT64_MAX, readAt);
  };
  EXPECT_FALSE(walk(RawFrame(std::string(300000, 'x'))));
  EXPECT_EQ(walk(frameWith(blockHeader(true, 3, 0) + "CSUM")).message(),
            "payload: bad container format: reserved zstd block type");
  EXPECT_EQ(walk(frameWith(blockHeader(false, 0, 1) + "a")).message(),
            "payload: bad container format: the zstd frame ends inside a block header");

  ReadAtFunc failing = [](size_t, char*, size_t) { return false; };
  base::Error err = oneFrame(frameWith(blockHeader(true, 0, 0) + "CSUM"), {}, base, UINT64_MAX, failing);
  EXPECT_TRUE(base::Is(err, ErrBadContainer));
  EXPECT_EQ(err.message(), "payload: bad container format: cannot read the zstd block header at offset 30");
}

}  // namespace
}  // namespace payload

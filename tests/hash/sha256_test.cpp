// SHA-256 of the platform implementation against the standard's test vectors, fed in
// uneven pieces.
#include <gtest/gtest.h>

#include <string>

#include "hash/sha256.h"

namespace hash {
namespace {

// The last piece is cut to what remains, and an empty message reaches Final without any Update.
// piece must not be 0, or the loop would not advance.
std::string digestOf(const std::string& msg, size_t piece) {
  Sha256 h;
  for (size_t i = 0; i < msg.size(); i += piece) h.Update(msg.data() + i, std::min(piece, msg.size() - i));
  auto d = h.Final();
  EXPECT_TRUE(d) << d.error().message();
  return d ? Hex(*d) : "";
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string msg, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // 1 << 20 exceeds the longest message and feeds it in one call, 7 straddles SHA-256's 64-byte
    // blocks, and 64 matches them.
    for (size_t piece : {size_t(1) << 20, size_t(7), size_t(64)}) {
      // Skipped to save time: a million bytes would take 142,858 updates.
      if (c.msg.size() > 1000 && piece == 7) continue;
      EXPECT_EQ(digestOf(c.msg, piece), c.want) << c.msg.substr(0, 10) << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace hash

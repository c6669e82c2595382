// Container builders and the sandbox of the payload suites.
#include "payload/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/winpath.h"

namespace payloadtest {
namespace {

// Multipliers of XXH64. The hash depends on uint64_t arithmetic wrapping modulo 2^64, so these
// steps can't move to a signed or wider type.
constexpr uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull,
                   P4 = 0x85EBCA77C2B2AE63ull, P5 = 0x27D4EB2F165667C5ull;

// r must lie between 1 and 63, because r = 0 would shift by 64, which is undefined for a 64-bit
// value.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t rd64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t rd32(const unsigned char* p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint64_t(p[3]) << 24);
}
uint64_t xround(uint64_t acc, uint64_t in) { return rotl(acc + in * P2, 31) * P1; }
uint64_t merge(uint64_t acc, uint64_t v) { return (acc ^ xround(0, v)) * P1 + P4; }

// Appends the low bytes of v, lowest first, and drops the rest: put(s, 0x0102, 2) adds 02 01, and
// 65536 in two bytes becomes 00 00.
void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

uint64_t xxh64(std::string_view data, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = p + data.size();
  uint64_t h;
  if (data.size() >= 32) {
    uint64_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    for (; end - p >= 32; p += 32) {
      v1 = xround(v1, rd64(p));
      v2 = xround(v2, rd64(p + 8));
      v3 = xround(v3, rd64(p + 16));
      v4 = xround(v4, rd64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge(merge(merge(merge(h, v1), v2), v3), v4);
  } else {
    h = seed + P5;
  }
  h += data.size();
  // The tail left by the 32-byte loop goes in shrinking steps: 47 bytes are one stripe, one 8-byte
  // word, one 4-byte word and three single bytes.
  for (; end - p >= 8; p += 8) h = rotl(h ^ xround(0, rd64(p)), 27) * P1 + P4;
  if (end - p >= 4) {
    h = rotl(h ^ (rd32(p) * P1), 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (*p * P5), 11) * P1;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

Entry File(std::string name, std::string data) { return Entry{0, std::move(name), std::move(data)}; }
Entry Dir(std::string name) { return Entry{1, std::move(name), "", 0777}; }

std::string Stream(const std::vector<Entry>& entries) {
  std::string s;
  for (const Entry& e : entries) {
    s += static_cast<char>(e.kind);
    put(s, e.name.size(), 2);
    s += e.name;
    put(s, e.mode, 4);
    // A size set by the test replaces the real length in the entry header while the data is still
    // written whole, which lets a stream declare more or less than it carries.
    put(s, e.size >= 0 ? static_cast<uint64_t>(e.size) : e.data.size(), 8);
    s += e.data;
  }
  return s;
}

std::string RawFrame(std::string_view content, const FrameOpts& o) {
  std::string f;
  put(f, 0xFD2FB528u, 4);
  // Frame header descriptor: bit 2 the checksum, bits 6-7 = 3 an 8-byte content size.
  f += static_cast<char>((o.checksum ? 0x04 : 0x00) | (o.declaredSize >= 0 ? 0xC0 : 0x00));
  // Written unconditionally, as zstd requires while the descriptor's single-segment bit (bit 5) is
  // clear, which it is in both 0x04 and 0xC0.
  f += static_cast<char>(o.windowDescriptor);
  if (o.declaredSize >= 0) put(f, static_cast<uint64_t>(o.declaredSize), 8);
  size_t pos = 0;
  // Runs at least once so that empty content still gets a final block, of size 0. blockSize must
  // be above 0, or pos would not advance.
  do {
    size_t n = std::min(o.blockSize, content.size() - pos);
    bool last = pos + n == content.size();
    // Block header: bit 0 marks the last block, bits 1-2 hold the type (0 is raw), and the size
    // starts at bit 3. A last block of 5 bytes gives 1 | 40 = 41, written 29 00 00.
    put(f, (last ? 1u : 0u) | (0u << 1) | (uint32_t(n) << 3), 3);
    f.append(content.substr(pos, n));
    pos += n;
  } while (pos < content.size());
  // zstd stores the low 32 bits of the XXH64 of the uncompressed content with seed 0; flipping bit
  // 0 is enough to make the check fail.
  if (o.checksum) put(f, (xxh64(content) & 0xFFFFFFFFu) ^ (o.corruptChecksum ? 1u : 0u), 4);
  return f;
}

std::string Header(uint32_t count, uint64_t total, uint32_t version, std::string_view magic) {
  std::string h(magic);
  put(h, version, 4);
  put(h, count, 4);
  put(h, total, 8);
  return h;
}

uint64_t TotalOf(const std::vector<Entry>& entries) {
  uint64_t t = 0;
  for (const Entry& e : entries) t += e.size >= 0 ? static_cast<uint64_t>(e.size) : e.data.size();
  return t;
}

std::string Container(const std::vector<Entry>& entries, const FrameOpts& o) {
  return Header(static_cast<uint32_t>(entries.size()), TotalOf(entries)) + RawFrame(Stream(entries), o);
}

Sandbox::Sandbox() {
#ifdef _WIN32
  fs_ = host::NativeFileSystem();
  base_ = base::winpath::Clean(tmp_.path());
#else
  std::filesystem::create_directories(tmp_.path() + "/C/sandbox");
  fs_ = host::MappedFileSystem(tmp_.path());
  base_ = "C:\\sandbox";
#endif
}

std::string Sandbox::path(std::string_view rel) const {
  return base::winpath::Join(base_, base::winpath::FromSlash(rel));
}

void Sandbox::mkdir(std::string_view rel) {
  base::Error err = fs_->Mkdir(path(rel));
  // An ASSERT here leaves only this helper, not the test that called it; the failure is recorded
  // and the test carries on.
  ASSERT_FALSE(err) << err.message();
}

void Sandbox::write(std::string_view rel, std::string_view content) {
  auto f = fs_->Create(path(rel), host::CreateMode::Truncate);
  ASSERT_TRUE(f) << f.error().message();
  auto n = (*f)->Write(content);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_FALSE((*f)->Close());
}

std::string Sandbox::read(std::string_view rel) {
  auto f = fs_->Open(path(rel));
  // A failed open comes back as text in angle brackets, so a comparison with the expected content
  // fails and prints the reason.
  if (!f) return "<" + f.error().message() + ">";
  std::string out;
  char buf[4096];
  while (true) {
    auto n = (*f)->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (*f)->Close().ignore();
  return out;
}

std::vector<std::string> Sandbox::list(std::string_view rel) {
  std::vector<std::string> out;
  std::vector<std::string> todo{std::string(rel)};
  while (!todo.empty()) {
    std::string dir = todo.back();
    todo.pop_back();
    auto names = fs_->ReadDir(path(dir));
    if (!names) continue;
    for (const host::FileInfo& fi : *names) {
      std::string child = dir.empty() ? fi.name : dir + "/" + fi.name;
      if (fi.IsDir()) {
        out.push_back(child + "/");
        todo.push_back(child);
      } else {
        out.push_back(child);
      }
    }
  }
  if (!rel.empty()) {
    // Children were built with rel in front; cutting rel and its slash makes them relative, so
    // with rel "out" the path "out/a/b" becomes "a/b".
    for (std::string& s : out) s = s.substr(rel.size() + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace payloadtest

// Fuzzes Extract over in-memory containers into a real temporary directory. After every
// run the whole sandbox is walked: a failed extraction must leave it exactly as it was,
// a successful one may only have added plain files and directories inside the
// destination; and every error wraps exactly one of the package's sentinels.
//
// Input: one flags byte, then
//   bit 0 clear: the container itself (header and frame as given);
//   bit 0 set:   an entry stream, which the target compresses into one well-formed frame
//                with a content checksum and puts behind a header, so that mutations
//                reach the entry logic instead of dying in the frame walk. With bit 1
//                set the header's count and total are those of the stream's whole
//                entries; otherwise they come from the next 6 bytes (u16 count, u32
//                total, little-endian).
//   bit 2: the destination exists (empty) instead of being missing with its parent.
//   bit 3: Setup's own limits instead of small ones that the fuzzer can reach.
#define ZSTD_STATIC_LINKING_ONLY
#include <stdlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "host/fs.h"
#include "payload/payload.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fuzz_extract: %s\n", why.c_str());
  std::abort();
}

// A fresh directory per run (on /dev/shm where there is one, for speed), removed at the
// end of the run: libFuzzer leaves without running exit handlers.
struct Sandbox {
  fs::path root;  // the mapped drive C: is root/C
  std::shared_ptr<host::FileSystem> fs;

  Sandbox() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "kv-fuzz-extract-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
    root = tmpl;
    fs::create_directories(root / "C" / "box");
    std::ofstream(root / "C" / "box" / "keep") << "keep";
    fs = host::MappedFileSystem(root.string());
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The count and data total of the whole entries at the start of stream.
void measure(std::string_view stream, uint32_t* count, uint64_t* total) {
  size_t pos = 0;
  *count = 0;
  *total = 0;
  while (stream.size() - pos >= 3) {
    size_t nameLen = le(stream, pos + 1, 2);
    if (stream.size() - pos - 3 < nameLen + 12) return;
    uint64_t size = le(stream, pos + 3 + nameLen + 4, 8);
    size_t head = 3 + nameLen + 12;
    if (size > stream.size() - pos - head) return;
    pos += head + size;
    ++*count;
    *total += size;
  }
}

std::string compress(std::string_view content) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 17);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) fail(std::string("compress: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Every path below dir, relative to it, without following links.
void walk(const fs::path& dir, const fs::path& rel, std::set<std::string>* out) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    fs::path r = rel / e.path().filename();
    fs::file_status st = e.symlink_status();
    std::string s = r.generic_string();
    if (fs::is_directory(st)) {
      out->insert(s + "/");
      walk(e.path(), r, out);
    } else if (fs::is_regular_file(st)) {
      out->insert(s);
    } else {
      out->insert(s + "?");  // neither a file nor a directory: never allowed
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string container;
  if (flags & 1) {
    uint32_t count = 0;
    uint64_t total = 0;
    if (flags & 2) {
      measure(rest, &count, &total);
    } else {
      if (rest.size() < 6) return 0;
      count = static_cast<uint32_t>(le(rest, 0, 2));
      total = le(rest, 2, 4);
      rest.remove_prefix(6);
    }
    container = "KEPAYLD1";
    put(container, 1, 4);
    put(container, count, 4);
    put(container, total, 8);
    container += compress(rest);
  } else {
    container.assign(rest);
  }

  payload::Limits limits{.MaxTotal = 1 << 20, .MaxEntry = 1 << 18, .MaxEntries = 64, .MaxWindow = 1 << 20};
  if (flags & 8) limits = payload::DefaultLimits;

  Sandbox sb;
  const fs::path out = sb.root / "C" / "box" / "out";
  std::set<std::string> before = {"C/", "C/box/", "C/box/keep"};
  if (flags & 4) {
    fs::create_directories(out / "dest");
    before.insert({"C/box/out/", "C/box/out/dest/"});
  }

  base::Error err = payload::Extract(*sb.fs, container, "C:\\box\\out\\dest", limits);

  std::set<std::string> after;
  walk(sb.root, "", &after);
  if (err) {
    int kinds = base::Is(err, payload::ErrBadContainer) + base::Is(err, payload::ErrDestNotEmpty) +
                base::Is(err, payload::ErrLimitExceeded) + base::Is(err, payload::ErrRefusedEntryPath);
    if (kinds != 1) fail("error wraps " + std::to_string(kinds) + " sentinels: " + err.message());
    if (after != before) {
      std::string diff;
      for (const std::string& p : after)
        if (!before.count(p)) diff += " +" + p;
      for (const std::string& p : before)
        if (!after.count(p)) diff += " -" + p;
      fail("failed extraction (" + err.message() + ") changed the sandbox:" + diff);
    }
  } else {
    for (const std::string& p : before) {
      if (!after.count(p)) fail("extraction removed " + p);
    }
    const std::string inside = "C/box/out/dest/";
    for (const std::string& p : after) {
      if (before.count(p) || p == "C/box/out/" || p == inside) continue;
      if (p.compare(0, inside.size(), inside) != 0 || p.back() == '?') fail("created outside the destination: " + p);
    }
  }
  std::ifstream keep(sb.root / "C" / "box" / "keep");
  std::string text((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
  if (text != "keep") fail("the file beside the destination changed");

  return 0;
}

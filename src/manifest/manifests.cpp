// Manifest reading and verification.
#include "manifest/manifests.h"

#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/winpath.h"
#include "hash/sha256.h"

namespace manifest {

// Checks files on disk against the SHA-256 digests listed in JSON manifests. A manifest is read up
// to a size cap, parsed into path and digest pairs, and then each listed file is hashed and
// compared, the first failure ending the run. VerifyPayloadManifest does this for the engines
// directory first and then for the root. This error marks a manifest that reads as JSON but must
// not be used, because of duplicate keys or a path leading outside its base; parseFailure tells it
// apart from a plain parse error.
const base::Error ErrManifestRefused = base::New("manifest refused");

namespace {

// Manifests name a few dozen files; anything past this is not a manifest.
constexpr size_t kMaxManifestBytes = 1 << 20;
// Read size in bytes, 64 KiB, for loading manifests as well as for hashing.
constexpr size_t kHashBuffer = 1 << 16;

base::Result<std::string> readCapped(host::FileSystem& fs, const std::string& path) {
  base::Result<std::unique_ptr<host::File>> f = fs.Open(path);
  if (!f) return f.error();
  std::string out;
  std::vector<char> buf(kHashBuffer);
  base::Error err;
  // One byte past the cap is enough for the parser to refuse the size.
  while (out.size() <= kMaxManifestBytes) {
    base::Result<size_t> n = (*f)->Read(buf.data(), buf.size());
    if (!n) {
      // Kept instead of returned at once, so that the file is closed on this way out too.
      err = n.error();
      break;
    }
    if (*n == 0) break;
    // Sixteen full reads reach the cap of 1048576 bytes exactly, and the loop still runs once
    // more: a file of just that size then reads 0 and is accepted, a longer one goes past the cap.
    out.append(buf.data(), *n);
  }
  (*f)->Close().ignore();
  if (err) return err;
  // An oversized text is returned without an error; ParseManifest hands the same cap to the
  // parser, which does the refusing.
  return out;
}

// Verifies every file of one manifest below base; kind is "payload" or "engine".
base::Error verifyEntries(host::FileSystem& fs, const std::string& base, const EngineManifest& m,
                          bool engines, const base::LogFunc& log) {
  // Goes in manifest order. An empty list succeeds, so a caller that needs at least one entry must
  // check for it first, as VerifyEngineManifest does.
  for (const auto& [path, want] : m.Hashes) {
    std::string file = base::winpath::Join(base, base::winpath::FromSlash(path));
    base::Result<std::string> got = Sha256HexFile(fs, file);
    if (!got) {
      return engines ? base::Errorf("hash engine %q: %w", path, got.error())
                     : base::Errorf("hash payload file %q: %w", path, got.error());
    }
    // Hex digits may be in either case in the manifest. A malformed digest needs no check of its
    // own: it cannot equal a computed one and is reported as a mismatch.
    if (!base::winpath::EqualFoldASCII(want, *got)) {
      return engines
                 ? base::Errorf("engine integrity mismatch for %q: expected %s, got %s", path, want, *got)
                 : base::Errorf("payload integrity mismatch for %q: expected %s, got %s", path, want, *got);
    }
    if (log)
      log(base::Sprintf(engines ? "[install] verified engine %s" : "[install] verified payload %s", path));
  }
  return base::Error::success();
}

// Why a manifest path would lead outside the manifest's base directory, or success.
// Both separators count: the path is joined to the base as a Windows path.
base::Error checkPath(const std::string& path) {
  // A colon is refused anywhere, which covers drive forms such as "C:x" and stream names such as
  // "a.txt:s". A leading separator covers rooted and UNC paths.
  if (path.find(':') != std::string::npos || (!path.empty() && (path[0] == '/' || path[0] == '\\'))) {
    return base::Errorf("%w: path %q is not relative", ErrManifestRefused, path);
  }
  size_t start = 0;
  // Start may equal the size after a trailing separator; that last segment is empty and legal to
  // compare. In "a\..\b" the second pass compares units 2 to 4 and refuses, while "a..b" passes
  // because only a whole segment counts.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) {
      return base::Errorf("%w: path %q has a \"..\" segment", ErrManifestRefused, path);
    }
    start = end + 1;
  }
  return base::Error::success();
}

// "parse ... manifest: %w" for a document that does not read, "... manifest refused: ..."
// for one that reads but must not be used.
base::Error parseFailure(const char* kind, const base::Error& err) {
  // The wrapped text already begins with "manifest refused", so only the kind goes in front.
  if (base::Is(err, ErrManifestRefused)) return base::Errorf("%s %w", kind, err);
  return base::Errorf("parse %s manifest: %w", kind, err);
}

}  // namespace

base::Result<EngineManifest> ParseManifest(std::string_view text) {
  base::Result<base::json::Value> v =
      base::json::ParseUniqueKeys(text, base::json::KeyMatch::IgnoreCase, kMaxManifestBytes);
  if (!v) {
    // Two digests for one path would leave it open which one counts. Keys are matched without
    // case, so "A.dll" and "a.dll" clash, as they would name one file on Windows.
    if (base::Is(v.error(), base::json::ErrDuplicateKey)) {
      return base::Errorf("%w: %w", ErrManifestRefused, v.error());
    }
    return v.error();
  }
  EngineManifest m;
  // A null document, like a missing or null "hashes" below, gives an empty manifest and no error;
  // whether that is acceptable is the caller's decision.
  if (v->IsNull()) return m;
  base::Result<base::json::Object> obj =
      base::json::Object::From(*v, {"hashes"}, base::json::KeyMatch::IgnoreCase, false);
  if (!obj) return obj.error();
  const base::json::Value* hashes = obj->Find("hashes");
  if (hashes == nullptr || hashes->IsNull()) return m;
  if (!hashes->IsObject()) return base::New("json: \"hashes\" is not an object");
  for (const auto& [path, digest] : hashes->Members()) {
    if (!digest.IsString()) return base::Errorf("json: the digest of %q is not a string", path);
    // Done while parsing, so every path in a returned manifest has passed before verifyEntries
    // joins it to a directory.
    if (base::Error err = checkPath(path)) return err;
    m.Hashes.emplace_back(path, digest.AsString());
  }
  return m;
}

// Writes the shape ParseManifest reads. Paths go out as given: checkPath runs only on reading.
std::string FormatManifest(const EngineManifest& m) {
  base::json::Value hashes = base::json::Value::MakeObject();
  for (const auto& [path, digest] : m.Hashes) hashes[path] = digest;
  base::json::Value doc = base::json::Value::MakeObject();
  doc["hashes"] = std::move(hashes);
  return base::json::Indented(doc) + "\n";
}

// Feeds the file through the digest in chunks, so large binaries are not held in memory. A read
// error closes the file and yields no digest, even for the part already read.
base::Result<std::string> Sha256HexFile(host::FileSystem& fs, const std::string& path) {
  base::Result<std::unique_ptr<host::File>> f = fs.Open(path);
  if (!f) return f.error();
  std::unique_ptr<host::File> file = std::move(*f);
  hash::Sha256 h;
  std::vector<char> buf(kHashBuffer);
  while (true) {
    base::Result<size_t> n = file->Read(buf.data(), buf.size());
    if (!n) {
      file->Close().ignore();
      return n.error();
    }
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  file->Close().ignore();
  base::Result<hash::Digest> d = h.Final();
  if (!d) return d.error();
  return hash::Hex(*d);
}

base::Error VerifyEngineManifest(host::FileSystem& fs, const std::string& dir, const base::LogFunc& log) {
  std::string path = base::winpath::Join(dir, kEnginesManifest);
  base::Result<std::string> text = readCapped(fs, path);
  if (!text) return base::Errorf("read manifest %q: %w", path, text.error());
  base::Result<EngineManifest> m = ParseManifest(*text);
  if (!m) return parseFailure("engines", m.error());
  if (m->Hashes.empty()) return base::New("engines manifest has no hashes — refusing to install");
  return verifyEntries(fs, dir, *m, true, log);
}

base::Error VerifyPayloadManifest(host::FileSystem& fs, const std::string& root, const base::LogFunc& log) {
  // Engines come first: if one fails, its error is returned and the payload manifest is not even
  // opened.
  if (base::Error err = VerifyEngineManifest(fs, base::winpath::Join(root, kEnginesDir), log)) return err;
  base::Result<std::string> text = readCapped(fs, base::winpath::Join(root, kPayloadManifest));
  if (!text) {
    return base::Errorf(
        "payload manifest missing or unreadable (%w) — install aborted to protect root binary integrity; "
        "rebuild payload with mkpayload",
        text.error());
  }
  base::Result<EngineManifest> m = ParseManifest(*text);
  if (!m) return parseFailure("payload", m.error());
  return verifyEntries(fs, root, *m, false, log);
}

}  // namespace manifest

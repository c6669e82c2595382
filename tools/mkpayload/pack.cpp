// Packing a tree into a container, and writing its manifests.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/winpath.h"
#include "manifest/manifests.h"
#include "mkpayload/mkpayload.h"
#include "payload/internal.h"

namespace mkpayload {
namespace {

// Turns a directory tree into a container and reads one back for listing. Pack scans the tree,
// sorts and checks the names, then writes a plain header followed by one zstd frame in which each
// entry's head comes right before its data. Sizes are fixed by the scan and written ahead of the
// bytes, so the copy loop has to confirm them. List walks the same layout in the same order.
// WriteManifests has to run before Pack's own scan, or the new manifests would not be packed with
// their final sizes.
constexpr size_t kReadBuffer = 1 << 17;

struct treeEntry {
  std::string name;  // '/'-separated, relative
  bool isDir = false;
  uint64_t size = 0;
};

// Every entry below dir, unsorted; links and devices are refused.
base::Error scan(host::FileSystem& fs, const std::string& dir, const std::string& rel,
                 std::vector<treeEntry>* out) {
  std::string here = rel.empty() ? dir : base::winpath::Join(dir, base::winpath::FromSlash(rel));
  base::Result<std::vector<host::FileInfo>> names = fs.ReadDir(here);
  if (!names) return names.error();
  for (const host::FileInfo& fi : *names) {
    std::string name = rel.empty() ? fi.name : rel + "/" + fi.name;
    // The link test comes before any descent, so a junction cannot lead the recursion out of the
    // tree or round in a loop.
    if (fi.IsReparse() || (!fi.IsDir() && !fi.IsRegular())) {
      return base::Errorf("%s is a link or a device; a payload holds plain files and directories only",
                          base::winpath::Join(dir, base::winpath::FromSlash(name)));
    }
    // A directory is recorded with size 0, which lets the totals in packEntries add up all entries
    // without a special case.
    out->push_back(treeEntry{name, fi.IsDir(), fi.IsDir() ? 0 : fi.size});
    if (fi.IsDir()) {
      if (base::Error err = scan(fs, dir, name, out)) return err;
    }
  }
  return base::Error::success();
}

// Appends the low bytes of v, lowest first, whatever the machine's byte order: 258 in 2 bytes
// becomes 02 01. Higher bytes are dropped, so v has to fit the width.
void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Compresses into one frame and writes it out as it goes.
class frameWriter {
 public:
  // Keeps a reference to out, which must outlive the writer. The order of calls is init once,
  // write as often as needed, then finish.
  frameWriter(host::File& out) : out_(out), buf_(ZSTD_CStreamOutSize()) {}
  ~frameWriter() { ZSTD_freeCCtx(cctx_); }

  // streamSize: the decompressed stream's length, known from the scan.
  base::Error init(const PackOptions& o, uint64_t streamSize) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return base::New("zstd: cannot allocate the compressor");
    // The window is what the decoder must hold: no larger than the stream needs, and
    // within what Setup accepts.
    unsigned windowLog = ZSTD_getCParams(o.level, streamSize, 0).windowLog;
    // Finds the largest power of two within the limit, as zstd takes the window as an exponent. A
    // limit of 100 would give 6, since 64 fits and 128 does not.
    unsigned maxLog = 0;
    while ((uint64_t(1) << (maxLog + 1)) <= payload::DefaultLimits.MaxWindow) ++maxLog;
    std::pair<ZSTD_cParameter, int> params[] = {
        {ZSTD_c_compressionLevel, o.level},
        {ZSTD_c_windowLog, static_cast<int>(std::min(windowLog, maxLog))},
        {ZSTD_c_checksumFlag, 1},
        // No declared content size: the entries stream through, and a decoder with a
        // memory ceiling never sees a frame size it could refuse.
        {ZSTD_c_contentSizeFlag, 0},
    };
    for (auto [p, v] : params) {
      size_t r = ZSTD_CCtx_setParameter(cctx_, p, v);
      if (ZSTD_isError(r)) return base::Errorf("zstd: %s", ZSTD_getErrorName(r));
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    int threads =
        o.threads > 0 ? o.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A library built without threads refuses workers; it then compresses on this one.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, threads);
    return base::Error::success();
  }

  base::Error write(const char* p, size_t n) { return run(p, n, ZSTD_e_continue); }
  // Writes out what the compressor still holds, along with the frame's end and checksum. Without
  // this call the frame is incomplete.
  base::Error finish() { return run(nullptr, 0, ZSTD_e_end); }

 private:
  base::Error run(const char* p, size_t n, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{p, n, 0};
    while (true) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t r = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(r)) return base::Errorf("zstd: %s", ZSTD_getErrorName(r));
      if (out.pos > 0) {
        base::Result<size_t> w = out_.Write(std::string_view(buf_.data(), out.pos));
        if (!w) return w.error();
      }
      // The two modes end differently. While continuing, it is enough that all input is taken,
      // even if zstd keeps some of it inside. At the end, r is the number of bytes still to flush,
      // so the loop goes on until it is 0.
      bool done = mode == ZSTD_e_end ? r == 0 : in.pos == in.size;
      if (done) return base::Error::success();
    }
  }

  host::File& out_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<char> buf_;
};

base::Error packEntries(host::FileSystem& fs, const std::string& dir, const std::vector<treeEntry>& entries,
                        host::File& out, const PackOptions& o) {
  uint64_t total = 0, streamSize = 0;
  for (const treeEntry& e : entries) {
    total += e.size;
    // 15 is the fixed part of an entry head: kind 1, name length 2, mode 4, size 8. A 10-byte file
    // named "a.txt" adds 15 + 5 + 10 = 30. Change this sum together with the head written below.
    streamSize += 15 + e.name.size() + e.size;
  }
  // The header goes straight to out, uncompressed, so a reader can check it before it opens the
  // frame.
  std::string header(payload::kMagic);
  put(header, payload::kVersion, 4);
  put(header, entries.size(), 4);
  put(header, total, 8);
  base::Result<size_t> w = out.Write(header);
  if (!w) return w.error();

  frameWriter fw(out);
  if (base::Error err = fw.init(o, streamSize)) return err;
  std::vector<char> buf(kReadBuffer);
  for (const treeEntry& e : entries) {
    std::string head;
    head += static_cast<char>(e.isDir ? payload::kKindDir : payload::kKindFile);
    put(head, e.name.size(), 2);
    head += e.name;
    put(head, e.isDir ? 0777 : 0666, 4);
    put(head, e.size, 8);
    if (base::Error err = fw.write(head.data(), head.size())) return err;
    if (e.isDir) continue;
    std::string path = base::winpath::Join(dir, base::winpath::FromSlash(e.name));
    base::Result<std::unique_ptr<host::File>> in = fs.Open(path);
    if (!in) return in.error();
    uint64_t got = 0;
    base::Error err;
    while (!err) {
      base::Result<size_t> n = (*in)->Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got += *n;
      // A file that grew stops here before its extra bytes are written; one that shrank ends the
      // loop with got too small. Both fail the size test below. The head already promises e.size
      // bytes, and a different number would shift every later entry.
      if (got > e.size) break;
      err = fw.write(buf.data(), *n);
    }
    (*in)->Close().ignore();
    if (err) return err;
    if (got != e.size) return base::Errorf("%s changed size while it was packed", path);
  }
  return fw.finish();
}

}  // namespace

base::Error WriteManifests(host::FileSystem& fs, const std::string& dir) {
  std::vector<treeEntry> entries;
  if (base::Error err = scan(fs, dir, "", &entries)) return err;
  // Sorting makes the manifests list files in the same order whatever order ReadDir returns.
  std::sort(entries.begin(), entries.end(),
            [](const treeEntry& a, const treeEntry& b) { return a.name < b.name; });
  const std::string enginesPrefix = std::string(manifest::kEnginesDir) + "/";
  const std::string enginesManifest = enginesPrefix + manifest::kEnginesManifest;
  manifest::EngineManifest product, engines;
  for (const treeEntry& e : entries) {
    // Manifests left from an earlier run are skipped, because they are about to be replaced and
    // their digests would be out of date.
    if (e.isDir || e.name == manifest::kPayloadManifest || e.name == enginesManifest) continue;
    base::Result<std::string> digest =
        manifest::Sha256HexFile(fs, base::winpath::Join(dir, base::winpath::FromSlash(e.name)));
    if (!digest) return digest.error();
    // The prefix ends in a slash, so a sibling directory whose name merely starts the same way
    // stays in the product manifest. Names in the engines manifest are cut to be relative to the
    // engines directory.
    if (e.name.compare(0, enginesPrefix.size(), enginesPrefix) == 0) {
      engines.Hashes.emplace_back(e.name.substr(enginesPrefix.size()), *digest);
    } else {
      product.Hashes.emplace_back(e.name, *digest);
    }
  }
  // Setup refuses an engines manifest without entries; better to hear it now.
  if (engines.Hashes.empty()) {
    return base::Errorf("no files below %s; Setup refuses a payload without engines",
                        base::winpath::Join(dir, manifest::kEnginesDir));
  }
  std::pair<std::string, const manifest::EngineManifest*> docs[] = {
      {base::winpath::Join(dir, manifest::kPayloadManifest), &product},
      {base::winpath::Join(dir, manifest::kEnginesDir, manifest::kEnginesManifest), &engines},
  };
  for (const auto& [path, m] : docs) {
    base::Result<std::unique_ptr<host::File>> f = fs.Create(path, host::CreateMode::Truncate);
    if (!f) return f.error();
    base::Result<size_t> w = (*f)->Write(manifest::FormatManifest(*m));
    // The file is closed even when the write failed, and the write's error is reported first. A
    // failed close counts too, since data may reach the disk only then.
    base::Error closed = (*f)->Close();
    if (!w) return w.error();
    if (closed) return closed;
  }
  return base::Error::success();
}

base::Error Pack(host::FileSystem& fs, const std::string& dirIn, const std::string& outIn,
                 const PackOptions& o) {
  base::Result<std::string> dir = payload::AbsPath(dirIn);
  if (!dir) return dir.error();
  base::Result<std::string> out = payload::AbsPath(outIn);
  if (!out) return out.error();
  // The added backslash keeps neighbours apart: for the tree C:\a, C:\a\x.bin is refused but
  // C:\ab\x.bin is allowed. A container inside the tree could be picked up by a scan as one of its
  // own entries.
  if (out->compare(0, dir->size() + 1, *dir + "\\") == 0) {
    return base::Errorf("the container %s would land inside the tree %s", *out, *dir);
  }
  if (o.manifests) {
    if (base::Error err = WriteManifests(fs, *dir)) return err;
  }
  std::vector<treeEntry> entries;
  if (base::Error err = scan(fs, *dir, "", &entries)) return err;
  // A directory sorts before everything below it, as its name is a prefix of theirs, but others
  // may come between: "a", "a-b", "a/c".
  std::sort(entries.begin(), entries.end(),
            [](const treeEntry& a, const treeEntry& b) { return a.name < b.name; });
  // Refuse what extraction would refuse, so a bad tree fails here and not on a
  // customer's machine.
  payload::PathSet paths;
  for (const treeEntry& e : entries) {
    if (base::Error err = payload::ValidateEntryPath(e.name)) return err;
    base::Result<payload::PathSet::Added> added = paths.add(e.name, e.isDir);
    if (!added) return added.error();
  }
  std::string tmp = *out + ".tmp";
  base::Result<std::unique_ptr<host::File>> f = fs.Create(tmp, host::CreateMode::Truncate);
  if (!f) return f.error();
  base::Error err = packEntries(fs, *dir, entries, **f, o);
  // The file must be closed before the rename, and a close error stops the rename. After any
  // failure the temporary file is removed, and nothing has been put at out.
  base::Error closed = (*f)->Close();
  if (!err) err = closed;
  if (!err) err = fs.Rename(tmp, *out);
  if (err) fs.Remove(tmp).ignore();
  return err;
}

base::Error List(std::string_view data, const payload::Limits& limits,
                 const std::function<void(const ListedEntry&)>& fn) {
  base::Result<payload::ContainerHeader> h = payload::CheckHeader(data, limits);
  if (!h) return h.error();
  base::Result<std::unique_ptr<payload::ZstdReader>> zr =
      payload::ZstdReader::Open(h->frame, limits.MaxWindow, 0, {});
  if (!zr) return zr.error();
  std::vector<char> buf(32768);
  payload::PathSet paths;
  uint64_t sum = 0;
  for (uint32_t i = 1; i <= h->count; ++i) {
    // sum holds the sizes of the entries before this one, so the new head can be judged against
    // the running total.
    base::Result<payload::EntryHead> e = payload::ReadEntryHead(**zr, i, *h, sum, limits, buf.data());
    if (!e) return e.error();
    base::Result<payload::PathSet::Added> added = paths.add(e->name, e->isDir);
    if (!added) return added.error();
    for (uint64_t left = e->size; left > 0;) {
      // Data has to be decoded even though it is thrown away, since the next head follows it in
      // the same stream. Capping each read at what is left keeps that head unread: 70000 bytes are
      // asked for as 32768, 32768 and 4464 when reads come back full.
      size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      base::Result<size_t> n = (*zr)->Read(buf.data(), want);
      if (!n) {
        // A stream that stops inside an entry is reported as a bad container with its progress:
        // size 100 with 40 left reads "after 60 of 100 bytes".
        if (base::Is(n.error(), payload::ErrEndOfStream)) {
          return base::Errorf("%w: %q: the stream ends after %d of %d bytes", payload::ErrBadContainer,
                              e->name, e->size - left, e->size);
        }
        return payload::StreamErr(base::Sprintf("data of %q", e->name), n.error());
      }
      left -= *n;
    }
    sum += e->size;
    fn(ListedEntry{e->isDir, e->name, e->mode, e->size});
  }
  // Entries have already been handed to fn by now, so a caller should treat them as provisional
  // until this returns success.
  return payload::CheckEnd(**zr, *h, sum);
}

}  // namespace mkpayload

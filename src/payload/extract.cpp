// Extract: header and frame checks, the destination, then every entry in one streaming
// pass through a single copy buffer, with a rollback armed on every way out.
#include <array>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "payload/internal.h"

namespace payload {
namespace {

// Writes queued for the writing thread at most: views of the decoder's ring, up to a
// block each, so what is in flight is bounded by the ring itself.
constexpr size_t kWriteQueue = 64;
constexpr uint32_t kDirPerm = 0755;

// Combining the bytes by shifts makes the result little-endian on any host and asks no alignment
// of p. Reading through unsigned char keeps a byte of 0x80 or more from being sign-extended. Bytes
// 01 02 00 00 give 1 + 2 * 256 = 513.
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

uint64_t le64(const char* p) { return le32(p) | (uint64_t(le32(p + 4)) << 32); }

// One extraction: the destination and everything this call created, in creation order.
//
// The permission bits of entries are computed but not handed to the file system: the
// rules always leave the owner write bit set, and that bit is the only one Windows
// honours (as the read-only attribute).
class extraction {
 public:
  explicit extraction(host::FileSystem& fs) : fs_(fs) {}

  base::Error prepareDest(const std::string& dst);
  base::Error create(ZstdReader& zr, PathSet& paths, const std::string& name, bool isDir, uint32_t mode,
                     uint64_t size, WriteBehind& out);
  base::Error rollback();

 private:
  base::Error mkdir(const std::string& name, uint32_t perm);
  base::Result<std::string> target(const std::string& name) const;

  host::FileSystem& fs_;
  std::string root_;
  std::vector<std::string> created_;
};

// Sets root_, which target needs, so it must run before create. A directory that was already there
// is not recorded in created_, so rollback leaves it in place. A failed Mkdir is rolled back here,
// so the caller has nothing to undo when this returns an error.
base::Error extraction::prepareDest(const std::string& dst) {
  base::Result<std::string> abs = AbsPath(dst);
  if (!abs) return base::Errorf("%w: %w", ErrDestNotEmpty, abs.error());
  root_ = *abs;
  base::Result<host::FileInfo> fi = fs_.Lstat(root_);
  if (!fi) {
    if (!base::Is(fi.error(), base::ErrNotExist)) return base::Errorf("%w: %w", ErrDestNotEmpty, fi.error());
    // Collects absent directories innermost first: with only C:\a present, C:\a\b\c yields
    // C:\a\b\c, then C:\a\b. The loop also ends once Dir returns the path it was given, so it
    // cannot climb forever.
    std::vector<std::string> missing{root_};
    for (std::string p = base::winpath::Dir(root_); p != missing.back(); p = base::winpath::Dir(p)) {
      base::Result<host::FileInfo> up = fs_.Lstat(p);
      if (up) break;
      if (!base::Is(up.error(), base::ErrNotExist))
        return base::Errorf("%w: %w", ErrDestNotEmpty, up.error());
      missing.push_back(p);
    }
    // Walked backwards so that a parent exists before its child is made. Each success is recorded
    // at once, which lets a later failure remove the earlier ones.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (base::Error err = fs_.Mkdir(*it)) {
        base::Error wrapped = base::Errorf("%w: %w", ErrDestNotEmpty, err);
        if (base::Error rb = rollback()) return base::Join(wrapped, rb);
        return wrapped;
      }
      created_.push_back(*it);
    }
    return base::Error::success();
  }
  // A reparse point is refused even when it leads to an empty directory, because the entries would
  // land wherever it points.
  if (!fi->IsDir() || fi->IsReparse())
    return base::Errorf("%w: %s is not a plain directory", ErrDestNotEmpty, root_);
  base::Result<std::vector<host::FileInfo>> names = fs_.ReadDir(root_);
  if (!names) return base::Errorf("%w: %w", ErrDestNotEmpty, names.error());
  if (!names->empty()) return base::Errorf("%w: %s holds %q", ErrDestNotEmpty, root_, names->front().name);
  return base::Error::success();
}

// Second barrier behind ValidateEntryPath: the joined path must still lie strictly below root_.
base::Result<std::string> extraction::target(const std::string& name) const {
  std::string p = base::winpath::Join(root_, base::winpath::FromSlash(name));
  std::string prefix = root_;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) {
    return base::Errorf("%w: %q escapes the destination", ErrRefusedEntryPath, name);
  }
  return p;
}

base::Error extraction::mkdir(const std::string& name, uint32_t perm) {
  base::Result<std::string> p = target(name);
  if (!p) return p.error();
  if (base::Error err = fs_.Mkdir(*p)) {
    return base::Errorf("%w: create directory %q: %w", ErrDestNotEmpty, name, err);
  }
  created_.push_back(*p);
  return base::Error::success();
}

// Places one entry and, for a file, takes exactly size bytes from zr, leaving it at the next
// entry's head. Success for a file means its writes and close are queued, not done; a later
// failure shows up through out.Failed or out.Drain.
base::Error extraction::create(ZstdReader& zr, PathSet& paths, const std::string& name, bool isDir,
                               uint32_t mode, uint64_t size, WriteBehind& out) {
  // The name is checked against all earlier ones before the file system is touched, so a clash
  // leaves nothing new on disk.
  base::Result<PathSet::Added> added = paths.add(name, isDir);
  if (!added) return added.error();
  for (const std::string& parent : added->newParents) {
    if (base::Error err = mkdir(parent, kDirPerm)) return err;
  }
  if (isDir) {
    // A child entry came first and its directory was made then; a second Mkdir would fail on it.
    if (added->alreadyImplied) return base::Error::success();
    // Clears write access for group and others and gives the owner full access: 0577 becomes 0555,
    // then 0755.
    return mkdir(name, (mode & ~uint32_t(022)) | 0700);
  }
  base::Result<std::string> p = target(name);
  if (!p) return p.error();
  base::Result<std::unique_ptr<host::File>> f = fs_.Create(*p, host::CreateMode::Exclusive);
  if (!f) return base::Errorf("%w: create %q: %w", ErrDestNotEmpty, name, f.error());
  // Recorded only after Create succeeded, so rollback does not remove a file this call did not
  // make, and before any data is copied, so a partial file is removed.
  created_.push_back(*p);
  auto entry = std::make_shared<OpenEntry>();
  entry->file = std::move(*f);
  entry->name = name;
  // Every way out of the copy before the close is queued: what is queued is written
  // first, since a failed write of earlier data is what went wrong first; then the file
  // is closed (again, harmlessly, if its write failed) so the rollback can remove it.
  auto abandon = [&](base::Error err) {
    if (base::Error werr = out.Drain()) err = werr;
    entry->file->Close().ignore();
    return err;
  };
  uint64_t copied = 0;
  // An empty file skips the loop and goes straight to the queued close.
  while (copied < size) {
    // The success value is only a placeholder: Drain inside abandon returns the write failure that
    // Failed noticed.
    if (out.Failed()) return abandon(base::Error::success());
    // The remaining count is 64 bits wide, so it is clamped where size_t is narrower.
    size_t want = size - copied < SIZE_MAX ? static_cast<size_t>(size - copied) : SIZE_MAX;
    base::Result<std::string_view> got = zr.Next(want);
    if (!got) {
      if (base::Is(got.error(), ErrEndOfStream)) {
        return abandon(base::Errorf("%w: %q: the stream ends after %d of %d bytes", ErrBadContainer, name,
                                    copied, size));
      }
      return abandon(StreamErr(base::Sprintf("data of %q", name), got.error()));
    }
    // Only a view is queued. The bytes stay in the decoder's ring until the guard set in
    // extractEntries lets the decoder overwrite them.
    out.Write(entry, *got);
    copied += got->size();
  }
  out.Close(std::move(entry));
  return base::Error::success();
}

// Removes in reverse order of creation, so a directory is emptied before its own turn comes. A
// failed removal does not stop the rest; the errors are collected and joined. An already absent
// path counts as removed, and clearing the list makes a repeated call do nothing.
base::Error extraction::rollback() {
  std::vector<base::Error> errs;
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    base::Error err = fs_.Remove(*it);
    if (err && !base::Is(err, base::ErrNotExist)) errs.push_back(err);
  }
  created_.clear();
  if (errs.empty()) return base::Error::success();
  return base::Errorf("payload: cleanup after a failed extract: %w", base::Join(errs));
}

base::Error extractEntries(extraction& ex, const ContainerHeader& h, const Limits& limits,
                           const ReleaseFunc& release) {
  base::Result<std::unique_ptr<ZstdReader>> opened =
      ZstdReader::Open(h.frame, limits.MaxWindow, kHeaderSize, release);
  if (!opened) return opened.error();
  ZstdReader& zr = **opened;
  // Declared after opened, so it is destroyed first: its destructor waits for queued writes while
  // the ring they read from still exists.
  WriteBehind out(kWriteQueue);
  // Must be set before the first Next, or the decoder could overwrite bytes that the writer has
  // not yet written.
  zr.SetGuard([&out](const char* b, const char* e) { out.WaitFree(b, e); });
  std::array<char, kMaxNameLen + 12> scratch;
  PathSet paths;
  uint64_t sum = 0;
  // Whatever stopped the entries, a failure of the writing side concerns data that came
  // earlier in the stream: it is the error to report.
  auto finish = [&](base::Error err) {
    // Drained on success too, since the last files may still be queued. It also lets the writer
    // finish with the files before Extract starts a rollback.
    if (base::Error werr = out.Drain()) return werr;
    return err;
  };
  for (uint32_t i = 1; i <= h.count; ++i) {
    if (out.Failed()) return finish(base::Error::success());
    base::Result<EntryHead> e = ReadEntryHead(zr, i, h, sum, limits, scratch.data());
    if (!e) return finish(e.error());
    if (base::Error err = ex.create(zr, paths, e->name, e->isDir, e->mode, e->size, out)) return finish(err);
    sum += e->size;
  }
  return finish(CheckEnd(zr, h, sum));
}

}  // namespace

// Validates the cheap fields first and walks the frame last. The returned frame is a view into
// data, so data must outlive the header.
base::Result<ContainerHeader> CheckHeader(std::string_view data, const Limits& limits,
                                          const ReleaseFunc& release, const ReadAtFunc& readAt) {
  // Signed limits are proved positive here, which keeps the casts to uint64_t below from turning a
  // negative limit into a huge one.
  if (limits.MaxTotal < 1 || limits.MaxEntry < 1 || limits.MaxEntries < 1 || limits.MaxWindow < 1024) {
    return base::Errorf("%w: unusable limits %+v", ErrLimitExceeded, limits);
  }
  if (data.size() < kHeaderSize) {
    return base::Errorf("%w: %d bytes, shorter than the %d-byte header", ErrBadContainer, data.size(),
                        kHeaderSize);
  }
  if (data.substr(0, kMagic.size()) != kMagic) {
    return base::Errorf("%w: magic %q, want %q", ErrBadContainer, data.substr(0, kMagic.size()), kMagic);
  }
  // Fixed offsets: magic at 0, version at 8, entry count at 12, total at 16, and the frame from
  // 24.
  uint32_t version = le32(data.data() + 8);
  if (version != kVersion) return base::Errorf("%w: version %d, want %d", ErrBadContainer, version, kVersion);
  ContainerHeader h;
  h.count = le32(data.data() + 12);
  if (h.count > static_cast<uint64_t>(limits.MaxEntries)) {
    return base::Errorf("%w: %d entries, above %d", ErrLimitExceeded, h.count, limits.MaxEntries);
  }
  h.total = le64(data.data() + 16);
  if (h.total > static_cast<uint64_t>(limits.MaxTotal)) {
    return base::Errorf("%w: total %d bytes, above %d", ErrLimitExceeded, h.total, limits.MaxTotal);
  }
  h.frame = data.substr(kHeaderSize);
  if (base::Error err = oneFrame(h.frame, release, kHeaderSize, limits.MaxWindow, readAt)) return err;
  return h;
}

base::Result<EntryHead> ReadEntryHead(ZstdReader& zr, uint32_t i, const ContainerHeader& h, uint64_t sum,
                                      const Limits& limits, char* scratch) {
  char head[3];
  // The header promised this entry, so even a clean end of stream is an error here, and StreamErr
  // maps it to ErrBadContainer.
  if (base::Error err = zr.ReadFull(head, sizeof(head))) {
    return StreamErr(base::Sprintf("entry %d of %d", i, h.count), err);
  }
  uint8_t kind = static_cast<uint8_t>(head[0]);
  // Little-endian length: bytes 2C 01 give 44 + 256 = 300.
  uint16_t nameLen =
      static_cast<uint16_t>(static_cast<uint8_t>(head[1]) | (static_cast<uint8_t>(head[2]) << 8));
  if (kind != kKindFile && kind != kKindDir) {
    return base::Errorf("%w: entry %d has unknown kind %d", ErrBadContainer, i, kind);
  }
  if (nameLen == 0 || nameLen > kMaxNameLen) {
    return base::Errorf("%w: entry %d has a %d-byte name, want 1..%d", ErrBadContainer, i, nameLen,
                        kMaxNameLen);
  }
  // Reads name, 4-byte mode and 8-byte size in one go. The length check above must come first: it
  // caps the read at 1024 + 12 = 1036 bytes, the size of scratch.
  if (base::Error err = zr.ReadFull(scratch, nameLen + 12u)) {
    return StreamErr(base::Sprintf("entry %d of %d", i, h.count), err);
  }
  EntryHead e;
  e.name.assign(scratch, nameLen);
  e.mode = le32(scratch + nameLen);
  e.size = le64(scratch + nameLen + 4);
  e.isDir = kind == kKindDir;
  if (base::Error err = ValidateEntryPath(e.name)) return err;
  // create reads no data for a directory, so declared bytes would be taken for the next entry's
  // head.
  if (e.isDir && e.size != 0) {
    return base::Errorf("%w: directory entry %q declares %d bytes", ErrBadContainer, e.name, e.size);
  }
  if (e.size > static_cast<uint64_t>(limits.MaxEntry)) {
    return base::Errorf("%w: %q declares %d bytes, above %d", ErrLimitExceeded, e.name, e.size,
                        limits.MaxEntry);
  }
  // Subtracting avoids the overflow that sum + e.size could hit. It cannot wrap, because earlier
  // entries passed this same check and so sum <= h.total. With a total of 100 and a sum of 70, a
  // size of 40 exceeds the remaining 30.
  if (e.size > h.total - sum) {
    return base::Errorf("%w: %q takes the sum of sizes above the header's %d", ErrLimitExceeded, e.name,
                        h.total);
  }
  return e;
}

base::Error CheckEnd(ZstdReader& zr, const ContainerHeader& h, uint64_t sum) {
  if (sum != h.total) {
    return base::Errorf("%w: entries hold %d bytes, the header declares %d", ErrBadContainer, sum, h.total);
  }
  char extra;
  // Asking for one more byte drives the decoder to the end of the frame. Only ErrEndOfStream is
  // success; a byte delivered means trailing data, and another error is a decoding failure.
  base::Result<size_t> r = zr.Read(&extra, 1);
  if (!r && base::Is(r.error(), ErrEndOfStream)) return base::Error::success();
  if (r) return base::Errorf("%w: data after the last of %d entries", ErrBadContainer, h.count);
  return StreamErr("end of stream", r.error());
}

base::Error Extract(host::FileSystem& fs, std::string_view data, const std::string& dst, const Limits& limits,
                    const ReleaseFunc& release, const ReadAtFunc& readAt) {
  // Runs before the destination is touched, so a container with a bad header or frame leaves no
  // trace on disk.
  base::Result<ContainerHeader> h = CheckHeader(data, limits, release, readAt);
  if (!h) return h.error();

  extraction ex(fs);
  if (base::Error err = ex.prepareDest(dst)) return err;
  base::Error err = extractEntries(ex, *h, limits, release);
  if (!err) return base::Error::success();
  // The original error is joined with the cleanup error, so neither hides the other.
  if (base::Error rb = ex.rollback()) return base::Join(err, rb);
  return err;
}

}  // namespace payload

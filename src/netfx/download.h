// The pinned, resumable download of the .NET redistributable: tries rotating through
// the sources with a capped exponential wait, resume from the bytes on disk, a stall
// timer per try, redirects that never leave HTTPS or go on too long, a size cap that
// holds against every server behaviour, and the proof of the finished file against
// the pinned size and SHA-256 digest through an open handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"
#include "netfx/errors.h"
#include "netfx/http.h"
#include "netfx/url.h"

namespace netfx {

// What the redistributable must be.
struct Pin {
  std::string FileName;  // a bare name inside the download folder
  int64_t Size = 0;      // exact size in bytes
  std::string SHA256;    // 64 hexadecimal characters, compared without case
};

// Waits between tries: returns the context's error when it ends first.
using SleepFunc = std::function<base::Error(const base::Context& ctx, base::Duration d)>;

// An open file proven and then run: its size and its bytes read through the handle.
// The destructor closes it.
class LockedFile {
 public:
  virtual ~LockedFile() = default;
  virtual base::Result<int64_t> Size() = 0;
  // Up to n bytes from offset; 0 at the end of the file.
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

// The chunk size of the copy and the longest redirect chain followed.
inline constexpr size_t kCopyChunk = 65536;
inline constexpr int kMaxRedirects = 5;

class stallTimer;

// One download (one per Ensure). The client, clock and file system must be set.
//
//   netfx::Downloader d{client, pin, 60s, onBytes, log, &clock, &fs};
//   if (auto err = d.fetchAll(ctx, sources, partial, 5, 1s, 30s, netfx::sleepCtx)) return err;
class Downloader {
 public:
  std::shared_ptr<HTTPClient> client;
  Pin pin;
  base::Duration stall{std::chrono::seconds(60)};
  std::function<void(int64_t onDisk)> progress;  // may be empty
  base::LogFunc log;                             // may be empty
  base::Clock* clock = nullptr;
  host::FileSystem* fs = nullptr;

  // Tries 0..retries, source i modulo the list, waiting baseWait * 2^(i-1) (at most
  // capWait, 0 when baseWait <= 0) through sleep before every try but the first. No
  // error once the partial file holds exactly the pinned size; else "netfx: download
  // failed after %d tries: %w", or the context's or the sleep's error unchanged.
  base::Error fetchAll(const base::Context& ctx, const std::vector<std::string>& sources,
                       const std::string& partial, int retries, base::Duration baseWait,
                       base::Duration capWait, const SleepFunc& sleep);

  // One try against one source, resuming from the partial file.
  base::Error attempt(const base::Context& ctx, const std::string& source, const std::string& partial);

  // Copies body into file in kCopyChunk reads, each asking for at most what the budget
  // still allows, restarting the stall timer (when given) and reporting offset + count
  // after every chunk written; at the budget one more byte is read, and a byte there
  // fails with "%w: the body continues past %d bytes" (ErrTooLarge). Returns the
  // bytes copied; a read or write failure is returned as it is.
  base::Result<int64_t> copyCapped(host::File& file, HTTPBody& body, int64_t budget, int64_t offset,
                                   stallTimer* timer);
};

// The redirect check of the download's client: at most kMaxRedirects hops ("%w: more
// than %d hops"), http(s) targets with a host only ("%w: %q is not an http(s) URL"),
// never from HTTPS to anything else ("%w: https to http downgrade (%s)"); all wrap
// ErrRefusedRedirect and name the target redacted.
base::Error checkRedirect(const std::string& next, const std::vector<std::string>& via);

// The size of the partial file, examined without following links: 0 when absent;
// "netfx: %q exists and is not a regular file" for a directory, link, device...
base::Result<int64_t> partialSize(host::FileSystem& fs, const std::string& path);

// parseContentRange: netfx/url.h.

// Proves an open file against the pin: its size, then its bytes from the start (read
// through a limit of size + 1) hashed with SHA-256 and compared with the digest in
// constant time. Mismatches wrap ErrDigestMismatch ("%w: size %d, pinned %d", "%w: read
// %d bytes, pinned %d", "%w: got %s"); a failing size query or read is returned as is.
base::Error verifyHandle(LockedFile& file, const std::string& name, int64_t size, const std::string& digest);

// Copies a local redistributable into the partial path through a limit of size + 1
// bytes; more than size bytes removes the partial file and fails with "%w: local file is
// larger than %d bytes" (ErrTooLarge). A shorter file passes here (verifyHandle finds it).
base::Error copyLocal(host::FileSystem& fs, const std::string& source, const std::string& partial,
                      const std::string& name, int64_t size, const std::string& digest);

// ErrStalled itself when ctx was cancelled by the stall timer, else err: the client's
// own cancellation text would hide why the try was abandoned.
base::Error causeOr(const base::Context& ctx, const base::Error& err);

// Opens path for running it after the proof, so that it cannot be replaced, written or
// deleted meanwhile: read access, read sharing only, a reparse point opened as itself;
// "%q is a reparse point or a directory; refusing to execute it" otherwise.
// On Linux (tests only) the file is opened through fs, after the same refusal.
base::Result<std::unique_ptr<LockedFile>> openLockedFS(host::FileSystem& fs, const std::string& path);
#ifdef _WIN32
base::Result<std::unique_ptr<LockedFile>> openLocked(const std::string& path);
#endif

}  // namespace netfx

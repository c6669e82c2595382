/*
 * Fetches a file of known size and SHA-256 into a partial file and proves the finished file
 * through an open handle. fetchAll rotates through the sources and hands each try to attempt,
 * which requests only the bytes missing on disk, chooses between appending and truncating from the
 * server's answer, and lets copyCapped write the body. The partial file is the state shared
 * between tries: a broken connection leaves it to be resumed, an oversized body removes it. Each
 * try has its own stall timer, which cancels a child context. Nothing checks the content during
 * the download, so verifyHandle must run before the file is used.
 */
#include "netfx/download.h"

#include <algorithm>
#include <mutex>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/scope.h"
#include "base/syserr.h"
#include "hash/sha256.h"
#include "netfx/proxy.h"
#include "netfx/url.h"

namespace netfx {

// Abandons a try that receives nothing for the stall timeout. Restarting it happens
// for every chunk, so it only records the time; the one pending timer re-arms itself
// for the rest of the period when it finds progress since it was set, which keeps a
// fast download from starting a timer per chunk. The pending callback holds the
// state, never this object, so it may run after the try has ended.
class stallTimer {
 public:
  stallTimer(base::Clock& clock, base::Duration timeout, std::function<void()> fire)
      : s_(std::make_shared<State>()) {
    s_->clock = &clock;
    s_->timeout = timeout;
    s_->fire = std::move(fire);
    s_->last = clock.Mono();
    // Armed before the lock is taken: a clock that ran the callback at once, for a zero timeout
    // say, would otherwise block on the same mutex. By the time the lock is held the callback may
    // have fired or re-armed, so t is stored only if neither happened.
    auto t = arm(s_, timeout);
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->stopped && !s_->timer) s_->timer = std::move(t);
  }
  ~stallTimer() { stop(); }
  stallTimer(const stallTimer&) = delete;
  stallTimer& operator=(const stallTimer&) = delete;

  // Restarts the full period from now.
  void reset() {
    base::MonoTime now = s_->clock->Mono();
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->last = now;
  }

  // A second call, such as the destructor's after the guard in attempt, finds no timer and changes
  // nothing. The handle is moved out and stopped after the lock is released, because the callback
  // takes the same lock.
  void stop() {
    std::shared_ptr<base::Timer> t;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->stopped = true;
      t = std::move(s_->timer);
    }
    if (t) t->Stop();
  }

 private:
  struct State {
    std::mutex mu;
    bool stopped = false;
    base::Clock* clock = nullptr;
    base::Duration timeout{0};
    base::MonoTime last;
    std::function<void()> fire;
    std::shared_ptr<base::Timer> timer;
  };

  // Starts the pending timer. A re-arm happens under the lock, with d above zero, so a
  // fake clock never runs the callback inside this call.
  static std::shared_ptr<base::Timer> arm(const std::shared_ptr<State>& s, base::Duration d) {
    // A weak reference, so a pending wake-up does not keep the state alive; once the try's timer
    // object is gone, lock() yields null and the callback returns.
    std::weak_ptr<State> weak = s;
    return s->clock->AfterFunc(d, [weak]() {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        if (st->stopped) return;
        // With a 60 s timeout and the last chunk at 45 s, the wake-up at 60 s finds 45 s left and
        // re-arms for 105 s. Only a full period without a reset lets the timer fire.
        auto left = std::chrono::duration_cast<base::Duration>(st->last + st->timeout - st->clock->Mono());
        if (left > base::Duration::zero()) {
          st->timer = arm(st, left);
          return;
        }
        st->stopped = true;
      }
      // Called after the lock is released, so a cancellation that leads back into stop() or
      // reset() does not deadlock.
      st->fire();
    });
  }

  std::shared_ptr<State> s_;
};

namespace {

bool httpURL(const std::string& s) {
  auto u = ParseURL(s);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// A decimal 64-bit integer of digits only.
}  // namespace

// Needs the try's own child context, because the stall cause is set there and not on the caller's
// context.
base::Error causeOr(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done() && base::Is(ctx.Cause(), ErrStalled)) return ErrStalled;
  return err;
}

base::Error checkRedirect(const std::string& next, const std::vector<std::string>& via) {
  // A chain of five entries in via still passes; six are refused.
  if (via.size() > static_cast<size_t>(kMaxRedirects)) {
    return base::Errorf("%w: more than %d hops", ErrRefusedRedirect, kMaxRedirects);
  }
  auto u = ParseURL(next);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
    return base::Errorf("%w: %q is not an http(s) URL", ErrRefusedRedirect, redactURL(next));
  }
  if (!via.empty()) {
    // Comparing with the latest hop is enough when each hop passes through here: after a step to
    // https, the next target must be https too.
    auto last = ParseURL(via.back());
    if (last && last->Scheme == "https" && u->Scheme != "https") {
      return base::Errorf("%w: https to http downgrade (%s)", ErrRefusedRedirect, redactURL(next));
    }
  }
  return base::Error::success();
}

base::Result<int64_t> partialSize(host::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) {
    // Only absence counts as zero. Any other error reported as zero would make attempt start over
    // and truncate a file it could not examine.
    if (base::Is(info.error(), base::ErrNotExist)) return int64_t{0};
    return info.error();
  }
  if (!info->IsRegular()) return base::Errorf("netfx: %q exists and is not a regular file", path);
  return static_cast<int64_t>(info->size);
}

base::Error Downloader::fetchAll(const base::Context& ctx, const std::vector<std::string>& sources,
                                 const std::string& partial, int retries, base::Duration baseWait,
                                 base::Duration capWait, const SleepFunc& sleep) {
  if (sources.empty()) return base::New("netfx: no download sources configured");
  // Retries of 5 give six tries, and a negative count still gives one. With a base of 1 s and a
  // cap of 30 s the waits are 1, 2, 4, 8 and 16 s; a further one would be 32 s, cut to 30 s.
  const int tries = std::max(retries, 0) + 1;
  base::Error last;
  base::Duration wait = baseWait;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      base::Duration d =
          baseWait <= base::Duration::zero() ? base::Duration::zero() : std::min(wait, capWait);
      if (base::Error err = sleep(ctx, d)) return err;
      // Doubling stops at the cap, so the wait never overflows however many tries.
      if (wait < capWait && wait <= base::Duration::max() / 2) wait *= 2;
    }
    // Also covers the first try, which has no sleep before it to notice an ended context.
    if (ctx.Done()) return ctx.Err();
    const std::string& source = sources[static_cast<size_t>(i) % sources.size()];
    // A try continues the bytes an earlier one left, even from another source, so one file may
    // hold data from several servers. The later digest check settles whether they fit together.
    last = attempt(ctx, source, partial);
    if (!last) return base::Error::success();
    if (log)
      log(base::Sprintf("netfx: download try %d/%d from %s failed: %v", i + 1, tries, redactURL(source),
                        last));
  }
  return base::Errorf("netfx: download failed after %d tries: %w", tries, last);
}

base::Error Downloader::attempt(const base::Context& ctx, const std::string& source,
                                const std::string& partial) {
  if (!httpURL(source)) return base::Errorf("netfx: %q is not an http(s) URL", redactURL(source));
  auto size = partialSize(*fs, partial);
  if (!size) return size.error();
  int64_t offset = *size;
  // More bytes than the pin allows cannot be the start of the right file, so resuming is
  // pointless.
  if (offset > pin.Size) {
    if (base::Error err = fs->Remove(partial)) return err;
    offset = 0;
  }
  // Complete by length alone, so no request is sent; asking for a range that starts at the end of
  // the file would only earn a refusal.
  if (offset == pin.Size) return base::Error::success();

  // Cancelling the child ends this try only; the caller's context stays usable for the next one.
  auto [tctx, cancel] = ctx.WithCancel();
  stallTimer timer(*clock, stall, [cancel = cancel]() { cancel(ErrStalled); });
  // Runs on every return below, stopping the timer before the context is released without a cause.
  // It is declared after timer, so the timer still exists when it runs.
  base::OnExit done([&timer, cancel = cancel]() {
    timer.stop();
    cancel(base::Error());
  });

  // The transport's own idle limit stays behind the stall timer: it only matters where
  // cancelling cannot interrupt a blocked call.
  HTTPRequest req{source, {{"Accept-Encoding", "identity"}}, stall * 2};
  if (offset > 0) req.Header.push_back({"Range", base::Sprintf("bytes=%d-", offset)});
  auto resp = client->Do(tctx, req);
  if (!resp) return causeOr(tctx, resp.error());
  timer.reset();

  switch (resp->StatusCode) {
    case 200:
      // A zero offset also makes the Create below truncate, and gives the budget the full pinned
      // size.
      offset = 0;  // the whole file again: a server that ignores ranges costs a restart
      break;
    case 206: {
      auto cr = parseContentRange(resp->Get("Content-Range"));
      if (!cr) return cr.error();
      // Appending from any other position would leave a gap or repeat bytes in the file.
      if (cr->Start != offset)
        return base::Errorf("netfx: server resumed at %d, asked for %d", cr->Start, offset);
      // A negative total skips this comparison; the budget still limits what is written.
      if (cr->Total >= 0 && cr->Total != pin.Size) {
        return base::Errorf("%w: server reports %d bytes, pinned %d", ErrTooLarge, cr->Total, pin.Size);
      }
      break;
    }
    case 416:
      // Without the partial file the next try starts at byte zero and sends no Range header.
      fs->Remove(partial).ignore();
      return base::New("netfx: server answered 416 to the resume offset");
    case 407:
      // The proxy, not the server, said no: the log must point at the proxy.
      return base::New(proxyRefusal(resp->Status, resp->ProxyAuthAnswered));
    default:
      return base::Errorf("netfx: server answered %s", resp->Status);
  }

  // The bytes still missing: with 121346568 pinned and 100000000 on disk, 21346568. Lengths
  // announced above this are refused before the file is opened; smaller or negative ones go on to
  // the copy, which counts for itself.
  const int64_t budget = pin.Size - offset;
  if (resp->ContentLength > budget) {
    fs->Remove(partial).ignore();
    return base::Errorf("%w: server announces %d bytes, at most %d allowed", ErrTooLarge, resp->ContentLength,
                        budget);
  }

  auto file = fs->Create(partial, offset == 0 ? host::CreateMode::Truncate : host::CreateMode::Append);
  if (!file) return file.error();
  auto copied = copyCapped(**file, *resp->Body, budget, offset, &timer);
  // Closed before the result is judged, so a failure reported at close still fails the try and the
  // file is no longer open when it is removed. The copy's own error takes precedence.
  base::Error closeErr = (*file)->Close();
  base::Error err = copied ? closeErr : copied.error();
  if (err) {
    if (base::Is(err, ErrTooLarge)) {
      fs->Remove(partial).ignore();
      return err;
    }
    // The partial file stays, so the next try resumes after the bytes already written.
    return causeOr(tctx, err);
  }
  if (*copied < budget) {
    return base::Errorf("netfx: connection ended after %d of %d bytes: %w", *copied, budget,
                        ErrUnexpectedEOF);
  }
  return base::Error::success();
}

base::Result<int64_t> Downloader::copyCapped(host::File& file, HTTPBody& body, int64_t budget, int64_t offset,
                                             stallTimer* timer) {
  std::vector<char> buf(kCopyChunk);
  int64_t count = 0;
  while (count < budget) {
    // A budget of 100000 is read as at most 65536 and then 34464 bytes when the chunks come full,
    // so the loop never writes past the budget.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), budget - count));
    auto n = body.Read(buf.data(), want);
    if (!n) return n.error();
    // An early end is not an error here; the caller compares the count with the budget.
    if (*n == 0) return count;
    if (timer) timer->reset();
    if (auto w = file.Write(std::string_view(buf.data(), *n)); !w) return w.error();
    count += static_cast<int64_t>(*n);
    if (progress) progress(offset + count);
  }
  // At the budget: one more byte tells a body that ends from one that goes on.
  auto n = body.Read(buf.data(), 1);
  if (!n) return n.error();
  if (*n > 0) return base::Errorf("%w: the body continues past %d bytes", ErrTooLarge, budget);
  return count;
}

base::Error verifyHandle(LockedFile& file, const std::string& name, int64_t size, const std::string& digest) {
  auto actual = file.Size();
  if (!actual) return actual.error();
  // A wrong length is rejected before any byte is hashed.
  if (*actual != size) return base::Errorf("%w: size %d, pinned %d", ErrDigestMismatch, *actual, size);
  hash::Sha256 h;
  std::vector<char> buf(1 << 20);
  int64_t read = 0;
  // The one byte beyond the pinned size exposes a file longer than its reported size: read then
  // ends at size + 1 and the comparison after the loop fails.
  const int64_t limit = size + 1;
  while (read < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - read));
    auto n = file.ReadAt(buf.data(), want, read);
    if (!n) return n.error();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    read += static_cast<int64_t>(*n);
  }
  if (read != size) return base::Errorf("%w: read %d bytes, pinned %d", ErrDigestMismatch, read, size);
  auto d = h.Final();
  if (!d) return d.error();
  const std::string got = hash::Hex(*d);
  const std::string want = base::LowerASCII(digest);
  // Every byte is compared, whatever the first difference: the time taken says nothing
  // about how much of a forged digest was right.
  unsigned diff = got.size() == want.size() ? 0u : 1u;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]));
  }
  if (diff != 0) return base::Errorf("%w: got %s", ErrDigestMismatch, got);
  return base::Error::success();
}

base::Error copyLocal(host::FileSystem& fs, const std::string& source, const std::string& partial,
                      const std::string& name, int64_t size, const std::string& digest) {
  auto src = fs.Open(source);
  if (!src) return src.error();
  auto dst = fs.Create(partial, host::CreateMode::Truncate);
  if (!dst) return dst.error();
  std::vector<char> buf(kCopyChunk);
  int64_t copied = 0;
  // For a size of 10 and a source of 12 bytes the copy stops at 11, which is enough to know that
  // the source is too large.
  const int64_t limit = size + 1;
  base::Error copyErr;
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    auto n = (*src)->Read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = (*dst)->Write(std::string_view(buf.data(), *n)); !w) {
      copyErr = w.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  base::Error closeErr = (*dst)->Close();
  // A read or write error outranks the close error, and both outrank the size check, which means
  // something only after a complete copy.
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  if (copied > size) {
    fs.Remove(partial).ignore();
    return base::Errorf("%w: local file is larger than %d bytes", ErrTooLarge, size);
  }
  return base::Error::success();
}

namespace {

// A file opened through the file-system seam, read from its start in order.
class fsLockedFile : public LockedFile {
 public:
  fsLockedFile(std::unique_ptr<host::File> f, int64_t size, std::string path)
      : f_(std::move(f)), size_(size), path_(std::move(path)) {}
  // The size recorded at opening, not measured again; verifyHandle counts the bytes it reads and
  // so notices a different length.
  base::Result<int64_t> Size() override { return size_; }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    // The underlying file is read in order without seeking, so an offset other than the current
    // position would return the wrong bytes. verifyHandle meets this by passing its running count.
    if (offset != pos_) return base::Errorf("read %s: only sequential reads from the start", path_);
    auto got = f_->Read(buf, n);
    if (got) pos_ += static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<host::File> f_;
  int64_t size_;
  int64_t pos_ = 0;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<LockedFile>> openLockedFS(host::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) return info.error();
  if (info->IsReparse() || info->IsDir()) {
    return base::Errorf("%q is a reparse point or a directory; refusing to execute it", path);
  }
  auto f = fs.Open(path);
  if (!f) return f.error();
  return std::unique_ptr<LockedFile>(
      std::make_unique<fsLockedFile>(std::move(*f), static_cast<int64_t>(info->size), path));
}

}  // namespace netfx

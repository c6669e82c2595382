// The writing side of an extraction: entries' data is written on a second thread while
// the decoder produces the next block, as a decompressor that keeps the disk busy does.
// The queue is bounded, and it holds views of the decoder's ring, not copies.
#include "base/contain.h"
#include "base/fmt.h"
#include "payload/internal.h"

namespace payload {

WriteBehind::WriteBehind(size_t maxJobs) : jobs_(maxJobs) {
  thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::push(Job j) {
  std::unique_lock<std::mutex> lock(mu_);
  // Data that continues the last queued write of the same file, which the writer has
  // not started yet, joins it: fewer write calls and fewer wake-ups. Writes stay
  // moderate in size, so that the copy into the system's cache stays in the processor's.
  if (!j.close && queued_ > 1) {
    Job& last = jobs_[(head_ + queued_ - 1) % jobs_.size()];
    if (!last.close && last.entry == j.entry && last.data.data() + last.data.size() == j.data.data() &&
        last.data.size() < kMaxWrite) {
      last.data = std::string_view(last.data.data(), last.data.size() + j.data.size());
      unannounced_ += j.data.size();
      if (unannounced_ >= kWakeBytes) wakeWriter();
      return;
    }
  }
  if (queued_ == jobs_.size()) {
    wakeWriter();
    waiting_ = true;
    changed_.wait(lock, [this] { return queued_ < jobs_.size(); });
    waiting_ = false;
  }
  unannounced_ += j.data.size();
  jobs_[(head_ + queued_) % jobs_.size()] = std::move(j);
  ++queued_;
  // The writer is woken for a batch, not for every block: each wake-up costs a system
  // call and a switch, as much as writing a small block.
  if (idle_ && (unannounced_ >= kWakeBytes || queued_ >= jobs_.size() / 2)) wakeWriter();
}

void WriteBehind::wakeWriter() {
  unannounced_ = 0;
  if (idle_) changed_.notify_all();
}

void WriteBehind::Write(const std::shared_ptr<OpenEntry>& e, std::string_view data) {
  push(Job{e, data, false});
}

void WriteBehind::Close(std::shared_ptr<OpenEntry> e) { push(Job{std::move(e), {}, true}); }

void WriteBehind::WaitFree(const char* begin, const char* end) {
  std::unique_lock<std::mutex> lock(mu_);
  auto free = [&] {
    for (size_t i = 0; i < queued_; ++i) {
      const Job& j = jobs_[(head_ + i) % jobs_.size()];
      if (!j.data.empty() && j.data.data() < end && begin < j.data.data() + j.data.size()) return false;
    }
    return true;
  };
  if (free()) return;
  wakeWriter();
  waiting_ = true;
  changed_.wait(lock, free);
  waiting_ = false;
}

base::Error WriteBehind::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  wakeWriter();
  waiting_ = true;
  changed_.wait(lock, [this] { return queued_ == 0; });
  waiting_ = false;
  return err_;
}

bool WriteBehind::Failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(err_);
}

void WriteBehind::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    idle_ = true;
    changed_.wait(lock, [this] { return queued_ > 0 || stop_; });
    idle_ = false;
    if (queued_ == 0) return;
    // The job stays queued until it is done, so that WaitFree keeps its bytes.
    Job& j = jobs_[head_];
    bool failed = static_cast<bool>(err_);
    lock.unlock();
    // The extraction waits on this thread: an exception here becomes the extraction's
    // error (the caller reads it from Drain), a failure at the destination like any
    // other, rather than ending the process.
    base::Error err = base::Contain("extraction writer", [&] { return perform(j, failed); });
    if (err && !base::Is(err, ErrDestNotEmpty)) err = base::Errorf("%w: %w", ErrDestNotEmpty, err);
    lock.lock();
    if (err && !err_) err_ = err;
    j = Job{};
    head_ = (head_ + 1) % jobs_.size();
    --queued_;
    if (waiting_) changed_.notify_all();
  }
}

// After the first failure the files still queued are closed without being written: the
// extraction is failing and its rollback removes them.
base::Error WriteBehind::perform(Job& j, bool failed) {
  OpenEntry& e = *j.entry;
  if (j.close) {
    if (e.failed) return base::Error::success();  // closed when its write failed
    base::Error err = e.file->Close();
    if (!err || failed) return base::Error::success();
    return base::Errorf("%w: close %q: %w", ErrDestNotEmpty, e.name, err);
  }
  if (failed || e.failed) return base::Error::success();
  base::Result<size_t> r = e.file->Write(j.data);
  if (r) return base::Error::success();
  e.failed = true;
  e.file->Close().ignore();
  return base::Errorf("%w: write %q: %w", ErrDestNotEmpty, e.name, r.error());
}

}  // namespace payload

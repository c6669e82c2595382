// What both program runners share: the refusal of a relative program path, the cap on
// captured output and when a child is killed.
#include "base/process.h"
#include "base/fmt.h"

namespace base {

Error ErrNotAbsolute(const std::string& program) {
  return Errorf("program path %q is not absolute", program);
}

namespace {

class deferredRun final : public PreparedRun {
 public:
  deferredRun(ProgramRunner& runner, ProgramSpec spec) : runner_(runner), spec_(std::move(spec)) {}
  Result<ProgramResult> Run(const Context& ctx) override { return runner_.Run(ctx, spec_); }

 private:
  ProgramRunner& runner_;
  ProgramSpec spec_;
};

}  // namespace

std::unique_ptr<PreparedRun> ProgramRunner::Prepare(const ProgramSpec& spec) {
  return std::make_unique<deferredRun>(*this, spec);
}

namespace detail {

void KeepOutput(ProgramResult& res, size_t cap, const char* p, size_t n) {
  size_t room = cap > res.output.size() ? cap - res.output.size() : 0;
  if (n > room) res.truncated = true;
  res.output.append(p, n < room ? n : room);
}

bool KillDue(const Context& ctx, bool hasDeadline, std::chrono::steady_clock::time_point deadline,
             ProgramResult& res) {
  if (ctx.Done()) {
    (Is(ctx.Err(), ErrDeadlineExceeded) ? res.timedOut : res.cancelled) = true;
    return true;
  }
  if (hasDeadline && std::chrono::steady_clock::now() >= deadline) {
    res.timedOut = true;
    return true;
  }
  return false;
}

}  // namespace detail

}  // namespace base

// Version parsing and comparison, the installed-version search and the bounded
// first-line probe of the service binary.
#include "versions/version.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/contain.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/winpath.h"

namespace versions {

// Decides whether an install would replace a newer version. CheckDowngrade gets the installed
// version from InstalledVersion and lets IsDowngrade compare it with the target; an unreadable
// version travels as an empty string and does not block. InstalledVersionFromBinary gets its
// answer by running RunVersionCommand inside ProbeFirstLine. The probe runs on a detached thread,
// so the caller waits no longer than the timeout, and what both sides touch lives in shared
// pointers.
const base::Error ErrNotInstalled = base::New("updatesig: Kestrova is not installed (no daemon binary)");

namespace {

// The first line of a program's answer: the text trimmed, cut at the first line feed,
// trimmed again (so leading blank lines are skipped).
std::string firstLine(std::string_view output) {
  std::string_view text = base::TrimSpace(output);
  size_t lf = text.find('\n');
  if (lf != std::string_view::npos) text = text.substr(0, lf);
  // The second trim matters for Windows line ends: "1.2.3\r\nmore" is cut to "1.2.3\r" and then
  // becomes "1.2.3".
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Result<std::array<int64_t, 4>> ParseVersion(std::string_view text) {
  auto fail = [&] { return base::Errorf("version %q is not dotted-numeric", text); };
  std::array<int64_t, 4> out{0, 0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Stops a fifth component before it could be written past the end of out.
    if (count == 4) return fail();
    // Digits only: this also rules out signs, spaces and suffixes.
    if (part.empty() || part.size() > 9) return fail();
    // Nine digits give at most 999999999, so v cannot overflow. Leading zeros vanish, which makes
    // "1.02" equal to "1.2".
    int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return fail();
      v = v * 10 + (c - '0');
    }
    out[count++] = v;
    // A trailing dot does not end the loop here: "1.2." goes round once more and fails on the
    // empty part.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count < 2) return fail();
  return out;
}

std::string cleanVersion(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 64 || !ParseVersion(t)) return "";
  return std::string(t);
}

// Components compare as numbers, not text, so "1.10" is above "1.9", and "1.2" equals "1.2.0"
// through the zero padding.
base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  if (!pa) return pa.error();
  auto pb = ParseVersion(b);
  if (!pb) return pb.error();
  for (size_t i = 0; i < 4; ++i) {
    if ((*pa)[i] < (*pb)[i]) return -1;
    if ((*pa)[i] > (*pb)[i]) return 1;
  }
  return 0;
}

// Equal versions are no downgrade, so a reinstall passes. Installed "2.1" against candidate
// "2.0.9" is one, decided at the second component.
bool IsDowngrade(std::string_view installed, std::string_view candidate) {
  std::string i = cleanVersion(installed);
  std::string c = cleanVersion(candidate);
  if (i.empty() || c.empty()) return false;
  auto cmp = CompareVersions(i, c);
  return cmp && *cmp > 0;
}

std::string InstalledVersion(const VersionSource& binary, const VersionSource& registry) {
  for (const VersionSource* src : {&binary, &registry}) {
    if (!*src) continue;
    base::Result<std::string> r = (*src)();
    if (!r) {
      if (base::Is(r.error(), ErrNotInstalled)) return "";
      continue;
    }
    std::string v = cleanVersion(*r);
    if (!v.empty()) return v;
  }
  return "";
}

base::Result<size_t> CapWriter::Write(std::string_view data) {
  // With max 10 and 8 bytes kept, writing "abcdef" stores "ab" and still returns 6. The size test
  // also keeps the unsigned subtraction from wrapping.
  if (buf.size() < max) buf.append(data.substr(0, max - buf.size()));
  return data.size();
}

namespace {

// Where the probe task and the context's expiry meet; whichever arrives first wins.
// Shared with the task, which may outlive the caller after a timeout.
struct probeRendezvous {
  enum class First { None, Result, Expired };
  std::mutex mu;
  std::condition_variable cv;
  First first = First::None;
  base::Error result;

  void arrive(First what, base::Error err = base::Error()) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first arrival is final: a result that comes in after the expiry must not change what
      // the waiting caller is about to read.
      if (first != First::None) return;
      first = what;
      result = std::move(err);
    }
    cv.notify_all();
  }
};

}  // namespace

base::Result<std::string> ProbeFirstLine(const ProbeFunc& probe, base::Duration timeout, size_t cap,
                                         base::Clock& clock) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(clock, timeout);
  // Both objects are shared with the task, because after a timeout it may still write to them when
  // this call has returned.
  auto out = std::make_shared<CapWriter>(cap);
  auto rv = std::make_shared<probeRendezvous>();
  uint64_t cb = ctx.OnDone([rv] { rv->arrive(probeRendezvous::First::Expired); });

  // The task may outlive this call: an exception in it must still end as its result,
  // not end Setup.
  std::thread([probe, ctx = ctx, out, rv] {
    base::Error err = base::Contain("version probe", [&] { return probe(ctx, *out); });
    rv->arrive(probeRendezvous::First::Result, std::move(err));
  }).detach();

  probeRendezvous::First first;
  base::Error probeErr;
  {
    std::unique_lock<std::mutex> lk(rv->mu);
    // The predicate covers an arrival before the wait begins, which would otherwise be a lost
    // notification, as well as spurious wakeups.
    rv->cv.wait(lk, [&] { return rv->first != probeRendezvous::First::None; });
    first = rv->first;
    probeErr = rv->result;
  }
  // Read before cancel() below, so that the error reported for an expiry is the context's own and
  // not one left by the cancellation.
  base::Error ctxErr = ctx.Err();
  ctx.RemoveCallback(cb);
  cancel(base::Error());

  // Returns without touching out, since the task may still be writing to it.
  if (first == probeRendezvous::First::Expired) return base::Errorf("version probe: %w", ctxErr);
  if (probeErr) return probeErr;
  // The probe has finished: the buffer is no longer written.
  return firstLine(out->buf);
}

base::Result<std::string> RunVersionCommand(base::ProgramRunner& runner, const base::Context& ctx,
                                            const VersionCommand& c) {
  base::ProgramSpec spec;
  spec.program = c.exe;
  spec.args = {"--version"};
  spec.dir = c.dir;
  spec.timeout = c.timeout;
  spec.capture = base::Capture::Stdout;
  spec.captureCap = kVersionProbeCap;
  spec.drainLimit = std::chrono::seconds(2);
  auto r = runner.Run(ctx, spec);
  if (!r) return r.error();
  if (r->timedOut || r->cancelled) {
    // The context's error comes first, so an expired outer deadline is not reported as the
    // runner's own timeout.
    if (base::Error err = ctx.Err()) return err;
    if (r->timedOut) return base::Errorf("no answer within %v", c.timeout);
    return base::New("cancelled");
  }
  if (r->exitCode != 0) return base::Errorf("exit status %d", r->exitCode);
  return firstLine(r->output);
}

base::Result<std::string> InstalledVersionFromBinary(const BinaryProbe& p) {
  base::Result<std::string> dir = p.installDir();
  if (!dir) return dir.error();
  std::string exe = base::winpath::Join(*dir, "kestrovad.exe");
  auto st = p.fs->Stat(exe);
  // Only a missing file means not installed. After another Stat failure the binary is still tried,
  // and if that fails too, InstalledVersion can go on to the registry source.
  if (!st && base::Is(st.error(), base::ErrNotExist)) return base::Errorf("%w: %s", ErrNotInstalled, exe);

  // The lambda owns its runner and command instead of referring to p, which may be gone while a
  // timed-out task is still running.
  std::shared_ptr<base::ProgramRunner> runner = p.runner;
  // The command's timeout stays zero, which leaves the probe's context as the one deadline.
  VersionCommand cmd{exe, *dir};
  ProbeFunc run = [runner, cmd](const base::Context& ctx, base::Writer& out) -> base::Error {
    auto line = RunVersionCommand(*runner, ctx, cmd);
    if (!line) return line.error();
    return out.Write(*line).error();
  };
  return ProbeFirstLine(run, kVersionProbeTimeout, kVersionProbeCap, *p.clock);
}

std::string DowngradeError::message() const {
  return "a newer Kestrova (" + Installed +
         ") is already installed; uninstall it first to install an older version";
}

base::Error CheckDowngrade(const VersionSource& binary, const VersionSource& registry,
                           std::string_view target) {
  std::string installed = InstalledVersion(binary, registry);
  // An empty installed version or an unusable target makes IsDowngrade false, so both let the
  // install continue.
  if (!IsDowngrade(installed, target)) return base::Error::success();
  return base::Make<DowngradeError>(installed);
}

}  // namespace versions

/*
 * Runs the native image generator on the installed app and reports problems as log lines. The
 * install and uninstall entry points differ only in the verb; both pass the real file checks, path
 * resolver and process runner to ngenAt, which tests each precondition in turn and hands over to
 * ngenApp for the timed run. Whether the app is managed is decided by reading its PE headers
 * directly, without loading it. The removal of the download folder stands apart and shares nothing
 * with the generator run.
 */
#include "netfx/ngen.h"

#include <cstring>

#include "base/fmt.h"
#include "base/process.h"
#include "base/winpath.h"
#include "netfx/errors.h"
#include "syspaths/knownfolders.h"

namespace netfx {

namespace {

// Reads a little-endian value without a bounds check, so callers must have made sure the bytes are
// there. The casts to unsigned char keep bytes of 0x80 and above from being sign-extended: 0x0b,
// 0x02 gives 0x020b.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}

// Reads the file's first n bytes (fewer when it is shorter).
bool readPrefix(host::File& f, std::string* out, size_t n) {
  // n is the wanted total length of out, not an amount to add. A later call with a larger n
  // continues where the last one stopped, which works only with the same file and the same string.
  while (out->size() < n) {
    char buf[4096];
    auto got = f.Read(buf, std::min(sizeof buf, n - out->size()));
    if (!got) return false;
    // The end of the file is not a failure here, so callers must compare the size of the string
    // with what they asked for.
    if (*got == 0) break;
    out->append(buf, *got);
  }
  return true;
}

base::Duration roundMillis(base::Duration d) {
  // Adding half a millisecond before the truncating cast rounds to nearest: 12.6 ms becomes 13.1
  // and then 13 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
  return std::chrono::duration_cast<base::Duration>(ms);
}

}  // namespace

std::string NGenExe(const std::string& windowsDir, bool is64) {
  return base::winpath::Join(windowsDir, "Microsoft.NET", is64 ? "Framework64" : "Framework", "v4.0.30319",
                             "ngen.exe");
}

base::Result<std::string> NGenExePath() {
  auto win = syspaths::WindowsDir();
  if (!win) return base::Errorf("ngen: windows directory: %w", win.error());
  return NGenExe(*win, true);
}

bool IsManagedAssembly(host::FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path);
  if (!f) return false;
  std::string b;
  // 64 bytes cover the DOS header, whose last four bytes, at 0x3c, hold the offset of the PE
  // header.
  if (!readPrefix(**f, &b, 64) || b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return false;
  const uint32_t pe = le32(b, 0x3c);
  // The offset comes from the file, so this bound also limits how much the next read can pull into
  // memory.
  if (pe > (1u << 20)) return false;  // no loader accepts a header that far in
  // 24 bytes are the 4-byte signature and the 20-byte COFF header; the optional header starts
  // right after them.
  if (!readPrefix(**f, &b, size_t{pe} + 24) || b.size() < size_t{pe} + 24) return false;
  if (std::memcmp(b.data() + pe, "PE\0\0", 4) != 0) return false;
  // The optional header's size sits 16 bytes into the COFF header. Being 16 bits wide, it keeps
  // the next read below 64 KiB.
  const uint16_t optSize = le16(b, pe + 4 + 16);
  const size_t opt = size_t{pe} + 24;
  if (!readPrefix(**f, &b, opt + optSize) || b.size() < opt + optSize || optSize < 2) return false;
  const uint16_t magic = le16(b, opt);
  size_t countAt, dirsAt;
  if (magic == 0x10b) {  // PE32
    // Offsets within the optional header of the directory count and of the first directory entry.
    // PE32+ has both 16 bytes later because of its wider fields.
    countAt = 92;
    dirsAt = 96;
  } else if (magic == 0x20b) {  // PE32+
    countAt = 108;
    dirsAt = 112;
  } else {
    return false;
  }
  constexpr size_t kCLRDir = 14;
  // The size test must come first, since it guarantees that the four count bytes were read.
  // Directory 14 exists only when the count is at least 15.
  if (optSize < countAt + 4 || le32(b, opt + countAt) <= kCLRDir) return false;
  const size_t entry = opt + dirsAt + kCLRDir * 8;
  // The whole 8-byte entry must lie inside the optional header: for PE32 that takes 96 + 15 * 8 =
  // 216 bytes, for PE32+ 232.
  if (optSize < dirsAt + (kCLRDir + 1) * 8) return false;
  return le32(b, entry) != 0 && le32(b, entry + 4) != 0;
}

std::string tail(const std::string& output) {
  size_t b = output.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = output.find_last_not_of(" \t\r\n\v\f");
  std::string t = output.substr(b, e - b + 1);
  // Keeps the end rather than the start: of 3000 trimmed bytes the first 952 are dropped. The cut
  // counts bytes, so it can fall inside a multi-byte character.
  if (t.size() > kNGenTail) t = t.substr(t.size() - kNGenTail);
  return " (output: " + t + ")";
}

base::Error ngenApp(const base::Context& ctx, bool enabled, const std::string& verb,
                    const std::string& generator, const std::string& app, const NGenRunner& runner,
                    const base::LogFunc& logIn, base::Clock& clock) {
  base::LogFunc log = base::OrDiscard(logIn);
  if (!enabled) {
    log(base::Sprintf("ngen: %s skipped (NGen is switched off)", verb));
    return ErrNGenDisabled;
  }
  if (generator.empty() || app.empty() || !base::winpath::IsAbs(generator) || !base::winpath::IsAbs(app)) {
    return base::Errorf("ngen: %s needs absolute paths (ngen %q, app %q)", verb, generator, app);
  }
  auto [runCtx, cancel] = ctx.WithTimeout(clock, kNGenDeadline);
  // Measured on the monotonic clock, so a change of the system time during the run does not
  // distort the logged duration.
  const base::MonoTime start = clock.Mono();
  NGenRun run = runner(runCtx, generator, {verb, app});
  cancel(base::Error());
  const base::Duration elapsed = roundMillis(clock.Mono() - start);
  if (run.Err) {
    return base::Errorf("ngen %s %s (via %s) failed after %s: %w%s", verb, app, generator, elapsed, run.Err,
                        tail(run.Output));
  }
  log(base::Sprintf("ngen: %s %s (via %s) ok in %s", verb, app, generator, elapsed));
  return base::Error::success();
}

void ngenAt(const base::Context& ctx, const std::string& verb, const std::string& installDir, bool enabled,
            const NGenResolver& resolver, const FileCheck& fileCheck, const ManagedCheck& managedCheck,
            const NGenRunner& runner, const base::LogFunc& logIn, base::Clock& clock) {
  base::LogFunc log = base::OrDiscard(logIn);
  if (!enabled) {
    log(base::Sprintf("[ngen] %s skipped: NGen is switched off", verb));
    return;
  }
  if (!fileCheck) {
    log(base::Sprintf("[ngen] warning: %s skipped: no file check", verb));
    return;
  }
  const std::string app = base::winpath::Join(installDir, "app", "Kestrova.exe");
  // An absent app ends the run as a plain skip, without "warning", and before the generator is
  // looked up. Problems with the generator itself are logged as warnings.
  if (base::Error err = fileCheck(app)) {
    log(base::Sprintf("[ngen] %s skipped: %v", verb, err));
    return;
  }
  if (!managedCheck || !managedCheck(app)) {
    log(base::Sprintf("[ngen] %s skipped: %s is not a managed assembly", verb, app));
    return;
  }
  if (!resolver) {
    log(base::Sprintf("[ngen] warning: %s skipped: no ngen.exe resolver", verb));
    return;
  }
  auto generator = resolver();
  if (!generator) {
    log(base::Sprintf("[ngen] warning: %s skipped: %v", verb, generator.error()));
    return;
  }
  if (base::Error err = fileCheck(*generator)) {
    log(base::Sprintf("[ngen] warning: %s skipped: ngen.exe not found at %s: %v", verb, *generator, err));
    return;
  }
  if (!runner) {
    log(base::Sprintf("[ngen] warning: %s skipped: no runner", verb));
    return;
  }
  if (base::Error err = ngenApp(ctx, enabled, verb, *generator, app, runner, log, clock)) {
    log(base::Sprintf("[ngen] warning: %s failed (non-fatal, the app will JIT): %v", verb, err));
  }
}

NGenRunner hiddenNGenRunner(std::shared_ptr<base::ProgramRunner> runner) {
  return [runner](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
    base::ProgramSpec spec;
    spec.program = exe;
    spec.args = args;
    spec.capture = base::Capture::Both;
    // The error keeps only the end of the output; a generous cap keeps that end for
    // all but a runaway generator.
    spec.captureCap = 4u << 20;
    spec.drainLimit = kNGenOutputWait;
    auto r = runner->Run(ctx, spec);
    if (!r) return NGenRun{"", r.error()};
    // Tested before the exit code, because the code of a killed process would hide that the
    // deadline or a cancellation ended it.
    if (r->timedOut || r->cancelled || ctx.Done()) {
      // The runner can report a timeout while the context carries no error yet; the deadline error
      // then stands in, so %w has a cause to wrap.
      return NGenRun{r->output, base::Errorf("timed out or cancelled: %w",
                                             ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded)};
    }
    if (r->exitCode != 0) return NGenRun{r->output, base::Errorf("exit status %d", r->exitCode)};
    return NGenRun{r->output, base::Error::success()};
  };
}

namespace {

void ngenProduction(host::FileSystem& fs, base::Clock& clock, const std::string& verb,
                    const std::string& installDir, const base::LogFunc& logIn) {
  // Unlike ngenAt, which discards messages without a logger, this falls back to the process log.
  base::LogFunc log = logIn ? logIn : base::LogTo(base::ProcessLog());
  // The lambdas hold fs by reference; that is enough because ngenAt finishes the run before it
  // returns.
  ngenAt(
      base::Context::Background(), verb, installDir, true, NGenExePath,
      [&fs](const std::string& path) {
        auto st = fs.Stat(path);
        return st ? base::Error::success() : st.error();
      },
      [&fs](const std::string& path) { return IsManagedAssembly(fs, path); },
      hiddenNGenRunner(base::SystemRunner()), log, clock);
}

}  // namespace

void NGenInstallApp(host::FileSystem& fs, base::Clock& clock, const std::string& installDir,
                    const base::LogFunc& log) {
  ngenProduction(fs, clock, "install", installDir, log);
}

// Must run while the app's files still exist: once they are gone, the file check in ngenAt skips
// the run and the generator is not asked to release the images.
void NGenUninstallApp(host::FileSystem& fs, base::Clock& clock, const std::string& installDir,
                      const base::LogFunc& log) {
  ngenProduction(fs, clock, "uninstall", installDir, log);
}

base::Error RemoveDownloadDir(const std::string& installDir,
                              const std::function<base::Error(const std::string&)>& removeAll,
                              const base::LogFunc& logIn) {
  base::LogFunc log = base::OrDiscard(logIn);
  const std::string clean = base::winpath::Clean(installDir);
  if (installDir.empty() || clean == "." || base::winpath::Dir(clean) == clean) {
    return base::Errorf("netfx: refusing to derive a download dir from %q", installDir);
  }
  const std::string dl = clean + ".netfx";
  if (!removeAll) return base::Errorf("netfx: remove %s: no removal given", dl);
  if (base::Error err = removeAll(dl)) return base::Errorf("netfx: remove %s: %w", dl, err);
  log(base::Sprintf("[uninstall] removed %s", dl));
  return base::Error::success();
}

}  // namespace netfx

// Native images: every skip and failure of ngenAt as one log line, the generator's run,
// the PE test for managed assemblies, and the removal of the download folder.
#include "netfx/ngen.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/fmt.h"
#include "netfx/errors.h"
#include "scratch_fs.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const std::string kDir = "C:\\Program Files\\Kestrova";
const std::string kApp = "C:\\Program Files\\Kestrova\\app\\Kestrova.exe";
const std::string kGen = "C:\\Windows\\Microsoft.NET\\Framework64\\v4.0.30319\\ngen.exe";

// One call of the fake runner, kept so that the checks can be made after ngenAt has returned.
struct Call {
  std::string exe;
  std::vector<std::string> args;
  // Time left until the context's deadline when the runner was entered, measured on the fake
  // clock.
  base::Duration deadlineIn{0};
};

// The defaults of Case describe a run that succeeds, and a case changes only what it is about.
// Skips that are normal (switched off, no app, not managed) log without "warning:"; a missing
// dependency or generator and a failed run log with it.
TEST(NGenAt, EverySkipAndFailureIsOneLine) {
  const base::Error missing = base::New("stat C:\\Program Files\\Kestrova\\app\\Kestrova.exe: not found");
  struct Case {
    const char* name;
    bool enabled = true;
    bool appMissing = false;
    bool managed = true;
    bool noManagedCheck = false;
    bool noResolver = false;
    base::Error resolverErr{};
    bool genMissing = false;
    bool noRunner = false;
    bool noFileCheck = false;
    netfx::NGenRun run{};
    std::string want;
    // Whether the generator must have been started; a skip has to leave the runner uncalled.
    bool ran = false;
  } cases[] = {
      {.name = "switched off", .enabled = false, .want = "[ngen] install skipped: NGen is switched off"},
      {.name = "no app", .appMissing = true, .want = "[ngen] install skipped: " + missing.message()},
      {.name = "a native app",
       .managed = false,
       .want = "[ngen] install skipped: " + kApp + " is not a managed assembly"},
      {.name = "no managed check",
       .noManagedCheck = true,
       .want = "[ngen] install skipped: " + kApp + " is not a managed assembly"},
      {.name = "no resolver",
       .noResolver = true,
       .want = "[ngen] warning: install skipped: no ngen.exe resolver"},
      {.name = "resolver fails",
       .resolverErr = base::New("ngen: windows directory: gone"),
       .want = "[ngen] warning: install skipped: ngen: windows directory: gone"},
      {.name = "no 64-bit generator",
       .genMissing = true,
       .want = "[ngen] warning: install skipped: ngen.exe not found at " + kGen + ": no such file"},
      {.name = "no runner", .noRunner = true, .want = "[ngen] warning: install skipped: no runner"},
      {.name = "no file check",
       .noFileCheck = true,
       .want = "[ngen] warning: install skipped: no file check"},
      {.name = "the generator fails",
       .run = {"\n  Failed to compile\n", base::New("exit status 1")},
       .want = "[ngen] warning: install failed (non-fatal, the app will JIT): ngen install " + kApp +
               " (via " + kGen + ") failed after 1.5s: exit status 1 (output: Failed to compile)",
       .ran = true},
      {.name = "success", .want = "ngen: install " + kApp + " (via " + kGen + ") ok in 1.5s", .ran = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    std::vector<std::string> logs;
    std::vector<Call> calls;
    // One check serves both the app and the generator. The path decides which error comes back,
    // and with it whether the line is a plain skip or a warning.
    netfx::FileCheck fileCheck = [&](const std::string& p) -> base::Error {
      if (p == kApp && c.appMissing) return missing;
      if (p == kGen && c.genMissing) return base::New("no such file");
      return base::Error::success();
    };
    netfx::ManagedCheck managed = [&](const std::string& p) {
      EXPECT_EQ(p, kApp);
      return c.managed;
    };
    netfx::NGenResolver resolver = [&]() -> base::Result<std::string> {
      if (c.resolverErr) return c.resolverErr;
      return kGen;
    };
    netfx::NGenRunner runner = [&](const base::Context& ctx, const std::string& exe,
                                   const std::vector<std::string>& args) {
      // The deadline is read before the clock is advanced; the other way round the expected five
      // minutes would come out about 1.5 s short.
      calls.push_back({exe, args, *ctx.Deadline() - clock.Mono()});
      // 1499600 us is 1.4996 s, yet the log line must say 1.5s. The duration therefore has to be
      // rounded: cutting it to milliseconds would print 1.499s.
      clock.Advance(std::chrono::microseconds(1499600));
      return c.run;
    };
    // A null function stands for a dependency that was not supplied. ngenAt must report it in the
    // log instead of calling it.
    netfx::ngenAt(
        base::Context::Background(), "install", kDir, c.enabled, c.noResolver ? nullptr : resolver,
        c.noFileCheck ? nullptr : fileCheck, c.noManagedCheck ? nullptr : managed,
        c.noRunner ? nullptr : runner, [&](const std::string& l) { logs.push_back(l); }, clock);
    // Comparing the whole vector proves both the text and that nothing else was logged.
    EXPECT_EQ(logs, std::vector<std::string>{c.want});
    // This must be an ASSERT, because the checks below index calls[0].
    ASSERT_EQ(calls.size(), c.ran ? 1u : 0u);
    if (c.ran) {
      EXPECT_EQ(calls[0].exe, kGen);
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{"install", kApp}));
      // Exact equality is possible because the fake clock does not move between the call of ngenAt
      // and the runner's reading.
      EXPECT_EQ(calls[0].deadlineIn, std::chrono::minutes(5));
    }
  }
}

// Three refusals come first and must leave the runner untouched; only the fourth call reaches it.
// The same failing runner is passed each time, so a refusal that slipped through would show in the
// run count.
TEST(NGenApp, RefusalsAndTheOutputTail) {
  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };
  int runs = 0;
  auto fails = [&](const base::Context&, const std::string&, const std::vector<std::string>&) {
    ++runs;
    // 7952 + 2048 makes 10000 bytes of output. The last 2048 are all 'z', so a tail that is one
    // byte too long would show an 'a'.
    std::string out(7952, 'a');
    out += std::string(2048, 'z');
    return netfx::NGenRun{out, base::New("exit status 1")};
  };
  // Nothing advances this clock, which is why the failure further down reads "after 0s".
  base::FakeClock clock;

  // Being switched off is reported twice: as a sentinel error the caller can compare with, and as
  // one log line.
  base::Error err =
      netfx::ngenApp(base::Context::Background(), false, "install", kGen, kApp, fails, log, clock);
  EXPECT_EQ(err, netfx::ErrNGenDisabled);
  EXPECT_EQ(logs, std::vector<std::string>{"ngen: install skipped (NGen is switched off)"});

  // A bare file name is refused as generator. The message quotes both paths with escapes, so each
  // backslash of the path is doubled in the text and written as four in this literal.
  err = netfx::ngenApp(base::Context::Background(), true, "uninstall", "ngen.exe", kApp, fails, log, clock);
  EXPECT_EQ(err.message(),
            "ngen: uninstall needs absolute paths (ngen \"ngen.exe\", app \"C:\\\\Program "
            "Files\\\\Kestrova\\\\app\\\\"
            "Kestrova.exe\")");
  // An empty app path is refused as well, even though the generator's path is absolute.
  err = netfx::ngenApp(base::Context::Background(), true, "uninstall", kGen, "", fails, log, clock);
  EXPECT_TRUE(err);
  EXPECT_EQ(runs, 0);

  // The accepted call: the error carries the runner's error and only the end of its output.
  err = netfx::ngenApp(base::Context::Background(), true, "install", kGen, kApp, fails, log, clock);
  const std::string msg = err.message();
  EXPECT_EQ(msg, "ngen install " + kApp + " (via " + kGen +
                     ") failed after 0s: exit status 1 (output: " + std::string(2048, 'z') + ")");
}

// Output that is empty or only white space gives an empty string, not an empty "(output: )", so
// the result can be appended to a message as it is.
TEST(Tail, TrimsAndKeepsTheLast2048Bytes) {
  EXPECT_EQ(netfx::tail(""), "");
  EXPECT_EQ(netfx::tail(" \r\n\t"), "");
  EXPECT_EQ(netfx::tail("  done \n"), " (output: done)");
  // The trailing newline shows the order of the steps. Trimming first leaves 2047 'x' and the '!'
  // as the last 2048 bytes; cutting first would spend one byte on the newline and keep only 2046
  // 'x'.
  std::string big = "head" + std::string(9000, '.') + std::string(2047, 'x') + "!\n";
  EXPECT_EQ(netfx::tail(big), " (output: " + std::string(2047, 'x') + "!)");
}

// The runner under test turns a program's result into output and error. The fake stores the spec
// it was given and plays back what the test has put into it.
TEST(HiddenNGenRunner, SpecAndOutcomes) {
  class FakeRunner : public base::ProgramRunner {
   public:
    base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
      seen = spec;
      // An error here means the program never started, unlike a result with a nonzero exit code.
      if (startErr) return startErr;
      return result;
    }
    base::ProgramSpec seen;
    base::ProgramResult result;
    base::Error startErr;
  };
  auto fake = std::make_shared<FakeRunner>();
  // The test keeps its own pointer to the fake, so changing its result between calls changes what
  // this one runner sees.
  netfx::NGenRunner run = netfx::hiddenNGenRunner(fake);

  fake->result = base::ProgramResult{.started = true, .exitCode = 0, .output = "ok"};
  netfx::NGenRun r = run(base::Context::Background(), kGen, {"install", kApp});
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Output, "ok");
  EXPECT_EQ(fake->seen.program, kGen);
  EXPECT_EQ(fake->seen.args, (std::vector<std::string>{"install", kApp}));
  EXPECT_EQ(fake->seen.capture, base::Capture::Both);
  // Besides capturing both output streams, the spec must limit the draining of output to ten
  // seconds.
  EXPECT_EQ(fake->seen.drainLimit, std::chrono::seconds(10));

  // A nonzero exit code becomes an error, and the output is kept, since it says why the generator
  // failed.
  fake->result = base::ProgramResult{.started = true, .exitCode = 3, .output = "bad"};
  r = run(base::Context::Background(), kGen, {"install", kApp});
  EXPECT_EQ(r.Err.message(), "exit status 3");
  EXPECT_EQ(r.Output, "bad");

  base::FakeClock clock;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(clock, std::chrono::minutes(5));
  // Advancing by the whole timeout expires the context without any real waiting.
  clock.Advance(std::chrono::minutes(5));
  // The result has both a timeout and exit code 1. The timeout must win, with the context's own
  // error as the reason, not "exit status 1".
  fake->result = base::ProgramResult{.started = true, .timedOut = true, .exitCode = 1};
  r = run(ctx, kGen, {"install", kApp});
  EXPECT_EQ(r.Err.message(), "timed out or cancelled: context deadline exceeded");

  // The timed-out result is still set, but the fake looks at the start error first. That error
  // must come back unchanged.
  fake->startErr = base::New("start: access denied");
  r = run(base::Context::Background(), kGen, {"install", kApp});
  EXPECT_EQ(r.Err, fake->startErr);
  cancel(base::Error());
}

TEST(NGenExe, Paths) {
  EXPECT_EQ(netfx::NGenExe("C:\\Windows", true), kGen);
  // A trailing backslash on the Windows directory must not be doubled, and false selects Framework
  // instead of Framework64.
  EXPECT_EQ(netfx::NGenExe("C:\\Windows\\", false),
            "C:\\Windows\\Microsoft.NET\\Framework\\v4.0.30319\\ngen.exe");
#ifdef _WIN32
  auto p = netfx::NGenExePath();
  ASSERT_TRUE(p) << p.error().message();
  // The Windows directory differs between machines, so only the part below it is checked.
  EXPECT_NE(p->find("\\Microsoft.NET\\Framework64\\v4.0.30319\\ngen.exe"), std::string::npos) << *p;
#else
  // Without a Windows directory the lookup fails. rfind with position 0 is a prefix test, which
  // leaves the rest of the message open.
  EXPECT_EQ(netfx::NGenExePath().error().message().rfind("ngen: windows directory: ", 0), 0u);
#endif
}

// A PE image as small as the test needs: DOS header, signature, file header and an
// optional header of the given kind with `dirs` data directories.
std::string makePE(uint16_t magic, uint32_t dirs, uint32_t clrRVA, uint32_t clrSize) {
  const bool plus = magic == 0x20b;
  // The data directories start at 112 in a PE32+ optional header and at 96 in a PE32 one. With 16
  // directories of 8 bytes the header is 240 or 224 bytes long.
  const size_t dirsAt = plus ? 112 : 96;
  const size_t optSize = dirsAt + dirs * 8;
  // 24 is the 4-byte signature plus the 20-byte file header. Everything not written below stays
  // zero, including 64 bytes after the headers.
  std::string b(0x80 + 24 + optSize + 64, '\0');
  // PE fields are little-endian; writing byte by byte makes the image the same on any host.
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v & 0xffff));
    put16(at + 2, static_cast<uint16_t>(v >> 16));
  };
  b[0] = 'M';
  b[1] = 'Z';
  // The DOS header's field at 0x3c holds the offset of the PE signature.
  put32(0x3c, 0x80);
  std::memcpy(b.data() + 0x80, "PE\0\0", 4);
  put16(0x84, plus ? 0x8664 : 0x14c);
  // The file header starts at 0x84, after the signature, and the optional header's size is 16
  // bytes into it.
  put16(0x84 + 16, static_cast<uint16_t>(optSize));
  const size_t opt = 0x80 + 24;
  put16(opt, magic);
  put32(opt + (plus ? 108 : 92), dirs);
  // Directory 14 is the CLR header, so at least 15 entries are needed. With exactly 14 its place
  // would lie past the optional header, and the two values are left out.
  if (dirs > 14) {
    put32(opt + dirsAt + 14 * 8, clrRVA);
    put32(opt + dirsAt + 14 * 8 + 4, clrSize);
  }
  return b;
}

// An image counts as managed only with a known optional header kind and a CLR directory that has a
// size. The "cut short" image ends after 252 bytes, before the directory count at 260.
TEST(IsManagedAssembly, PEKindsAndTheCLRDirectory) {
  testutil::ScratchFS s;
  struct Case {
    const char* name;
    std::string bytes;
    bool managed;
  } cases[] = {
      {"PE32 with a CLR header", makePE(0x10b, 16, 0x2008, 0x48), true},
      {"PE32+ with a CLR header", makePE(0x20b, 16, 0x2008, 0x48), true},
      {"PE32+ native", makePE(0x20b, 16, 0, 0), false},
      {"a CLR address without size", makePE(0x20b, 16, 0x2008, 0), false},
      {"only 14 directories", makePE(0x20b, 14, 0x2008, 0x48), false},
      {"another optional header kind", makePE(0x107, 16, 0x2008, 0x48), false},
      {"cut short", makePE(0x20b, 16, 0x2008, 0x48).substr(0, 0x80 + 24 + 100), false},
      {"not MZ", "ZM" + makePE(0x20b, 16, 0x2008, 0x48).substr(2), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const std::string p = s.Win("probe.exe");
    // All cases share one path; truncating keeps a shorter image from inheriting the end of the
    // one before.
    auto f = s.fs().Create(p, host::CreateMode::Truncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(c.bytes).ok());
    ASSERT_FALSE((*f)->Close());
    EXPECT_EQ(netfx::IsManagedAssembly(s.fs(), p), c.managed) << c.name;
  }
  // The answer is a plain bool, so a file that cannot be opened reads as "not managed".
  EXPECT_FALSE(netfx::IsManagedAssembly(s.fs(), s.Win("missing.exe")));
}

TEST(IsManagedAssembly, ANativeProgramIsNot) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path(self, self + n);  // the test's own (ASCII) path
  EXPECT_FALSE(netfx::IsManagedAssembly(*host::NativeFileSystem(), path));
#else
  const char* pe = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe";
  // The sample program comes with Wine, so machines without it skip the test instead of failing.
  if (!std::filesystem::exists(pe)) GTEST_SKIP() << "no Windows program on this machine";
  EXPECT_FALSE(netfx::IsManagedAssembly(*host::NativeFileSystem(), pe));
#endif
}

// The folder sits beside the install directory and has its cleaned path plus ".netfx". Inputs
// without a last path element, such as a drive, a root or a bare share, are refused because there
// is no name to add the suffix to.
TEST(RemoveDownloadDir, RefusalsAndTheDerivedFolder) {
  struct Case {
    std::string in;
    const char* want;  // the folder removed, or null for a refusal
  } cases[] = {
      {"C:\\Program Files\\Kestrova\\", "C:\\Program Files\\Kestrova.netfx"},
      {"C:\\Program Files\\.\\Kestrova", "C:\\Program Files\\Kestrova.netfx"},
      {"", nullptr},
      {".", nullptr},
      {"C:\\", nullptr},
      {"C:", nullptr},
      {"\\", nullptr},
      {"\\\\server\\share", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> removed, logs;
    base::Error err = netfx::RemoveDownloadDir(
        c.in,
        [&](const std::string& p) {
          removed.push_back(p);
          return base::Error::success();
        },
        [&](const std::string& l) { logs.push_back(l); });
    if (!c.want) {
      EXPECT_EQ(err.message(), base::Sprintf("netfx: refusing to derive a download dir from %q", c.in))
          << c.in;
      // The refusal must come before the removal function is called, not merely be reported
      // afterwards.
      EXPECT_TRUE(removed.empty()) << c.in;
      continue;
    }
    EXPECT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(removed, std::vector<std::string>{c.want}) << c.in;
    EXPECT_EQ(logs, std::vector<std::string>{std::string("[uninstall] removed ") + c.want}) << c.in;
  }
  // A failed removal is wrapped with the derived folder, so the message says what could not be
  // removed.
  base::Error err = netfx::RemoveDownloadDir("C:\\K", [](const std::string&) { return base::New("in use"); });
  EXPECT_EQ(err.message(), "netfx: remove C:\\K.netfx: in use");
  // A missing removal function is an error too; otherwise the folder would stay behind while the
  // caller saw success.
  EXPECT_EQ(netfx::RemoveDownloadDir("C:\\K", nullptr).message(),
            "netfx: remove C:\\K.netfx: no removal given");
}

TEST(RemoveDownloadDir, RemovesTheTree) {
  testutil::ScratchFS s;
  ASSERT_FALSE(s.fs().Mkdir(s.Win("K.netfx")));
  // The install directory exists only so that the test can see it survive beside the removed
  // folder.
  ASSERT_FALSE(s.fs().Mkdir(s.Win("K")));
  {
    // The file makes the folder non-empty, so removing it takes a recursive removal. The block
    // ends the handle's life before that.
    auto f = s.fs().Create(s.Win("K.netfx\\ndp48.log"), host::CreateMode::Exclusive);
    ASSERT_TRUE(f.ok());
  }
  auto removeAll = [&](const std::string& p) { return s.fs().RemoveAll(p); };
  EXPECT_FALSE(netfx::RemoveDownloadDir(s.Win("K"), removeAll));
  EXPECT_FALSE(s.fs().Lstat(s.Win("K.netfx")).ok());
  EXPECT_TRUE(s.fs().Lstat(s.Win("K")).ok()) << "the install directory itself is untouched";
  EXPECT_FALSE(netfx::RemoveDownloadDir(s.Win("K"), removeAll)) << "a missing folder is success";
}

#ifdef _WIN32
// The temporary directory holds no app, so the real dependencies end in a skip. Only the prefix is
// checked, as the reason contains a path and a system message.
TEST(NGenInstallApp, ProductionPathLogsTheSkip) {
  testutil::TempDir t;
  std::vector<std::string> logs;
  base::FakeClock clock;
  netfx::NGenInstallApp(*host::NativeFileSystem(), clock, t.path(),
                        [&](const std::string& l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("[ngen] install skipped: ", 0), 0u) << logs[0];
}
#endif

}  // namespace

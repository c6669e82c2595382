// Version texts, the installed-version search and the bounded --version probe.
#include "versions/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/fmt.h"
#include "fakes/test_tempdir.h"

namespace {

using namespace std::chrono_literals;

// Checks version handling from the text upwards: parsing and comparing, the downgrade rule, the
// search that asks the binary before the registry, and the time-limited probe that runs the
// binary. The search takes its sources as callables, so canned answers and errors stand in for
// both. Probes run on a task of their own against a FakeClock that moves only when a test advances
// it, so no test waits out the 15 s limit. Whatever a probe captures must therefore stay alive
// until that task is finished, even when the call has already returned.
TEST(Version, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"10.0.64", "10.0.64.0", 0}, {"10.0", "10.0.0.0", 0},    {"10.0.100", "10.0.64", 1},
      {"10.1", "10.0.999", 1},     {"10.0.63", "10.0.64", -1}, {"010.0.64", "10.0.64", 0},
      {"999999999.0", "1.0", 1},   {"1.0.0.1", "1.0", 1},
  };
  for (const Case& c : cases) {
    auto r = versions::CompareVersions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  auto p = versions::ParseVersion("10.0.64");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::array<int64_t, 4>{10, 0, 64, 0}));
}

TEST(Version, UnusableTexts) {
  // Two to four parts are accepted, each of digits only, with no sign, prefix or inner space. A
  // ten-digit part is refused, while the nine digits of 999999999 pass in the test above. The last
  // entry is 65 characters long.
  for (const std::string& bad : std::vector<std::string>{
           "10", "1.2.3.4.5", "10..1", "10.0.x", "10.0.-1", "10.0.+1", "10.0.1a", "10.0.1234567890", ".10.0",
           "10.0.", "", "10 .0", "v10.0.64", "10.0.64" + std::string(58, '0')}) {
    auto r = versions::ParseVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), base::Sprintf("version %q is not dotted-numeric", bad));
    // cleanVersion has no error to return; an empty result is how it reports the same refusal.
    EXPECT_EQ(versions::cleanVersion(bad), "") << bad;
  }
  auto r = versions::CompareVersions("10.0", "bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "version \"bad\" is not dotted-numeric");
  r = versions::CompareVersions("x", "y");
  EXPECT_EQ(r.error().message(), "version \"x\" is not dotted-numeric") << "the left side is parsed first";

  EXPECT_EQ(versions::cleanVersion("\t 10.0.64 \r\n"), "10.0.64");
  // 67 characters as given but 7 once trimmed, so the surrounding blanks don't count towards the
  // length.
  EXPECT_EQ(versions::cleanVersion(std::string(60, ' ') + "10.0.64"), "10.0.64")
      << "length counts after trim";
}

TEST(Version, IsDowngrade) {
  struct Case {
    const char* installed;
    bool want;
  } cases[] = {{"10.0.70", true}, {"10.0.64", false}, {"10.0.64.0", false}, {"10.0.63", false},
               {"", false},       {"garbage", false}, {"11", false},        {" 10.1 ", true}};
  // Only a readable, strictly higher installed version is a downgrade. "11" looks higher than
  // 10.0.64 but has a single part, so it is unusable and gives false; " 10.1 " is trimmed first
  // and gives true.
  for (const Case& c : cases) EXPECT_EQ(versions::IsDowngrade(c.installed, "10.0.64"), c.want) << c.installed;
  EXPECT_FALSE(versions::IsDowngrade("10.0.70", "bad")) << "an unusable candidate never refuses";
}

// A source that succeeds with v on each call. Only the address of the counter is copied, so the
// counter must outlive the source.
versions::VersionSource answer(std::string v, int* calls = nullptr) {
  return [v, calls] {
    if (calls) ++*calls;
    return base::Result<std::string>(v);
  };
}
// A source that fails with e on each call; a wrapped ErrNotInstalled stays recognisable to the
// search.
versions::VersionSource failing(base::Error e) {
  return [e] { return base::Result<std::string>(e); };
}

TEST(Version, InstalledVersionSearch) {
  int registryCalls = 0;
  // Wrapped with %w, so the search can tell this error from other failures although its text also
  // carries the path.
  base::Error missing = base::Errorf("%w: %s", versions::ErrNotInstalled, "C:\\K\\kestrovad.exe");
  EXPECT_EQ(versions::InstalledVersion(answer(" 10.0.64\n"), answer("9.0")), "10.0.64");
  // The binary answered, but not with a bare version, so the search goes on to the registry just
  // as it does after an error or for a null source.
  EXPECT_EQ(versions::InstalledVersion(answer("kestrovad 10.0.64"), answer("10.0.60")), "10.0.60");
  EXPECT_EQ(versions::InstalledVersion(failing(base::New("timeout")), answer("10.0.60")), "10.0.60");
  EXPECT_EQ(versions::InstalledVersion(failing(missing), answer("10.0.99", &registryCalls)), "");
  EXPECT_EQ(registryCalls, 0) << "a missing binary ends the search before the registry";
  EXPECT_EQ(versions::InstalledVersion(nullptr, answer("10.0.60")), "10.0.60");
  EXPECT_EQ(versions::InstalledVersion(answer(""), answer("junk")), "");
  EXPECT_EQ(versions::InstalledVersion(nullptr, nullptr), "");
}

TEST(Version, CapWriterKeepsThePrefixAndReportsEverythingWritten) {
  versions::CapWriter w(5);
  // With room for 5 bytes, "abc" fits, "defg" adds only "de" and "hij" adds nothing. Each call
  // still reports the full chunk size, so the writing side never sees a short write as a failure.
  for (std::string_view chunk : {"abc", "defg", "hij"}) {
    auto n = w.Write(chunk);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, chunk.size());
  }
  EXPECT_EQ(w.buf, "abcde");
}

TEST(ProbeFirstLine, TakesTheFirstNonBlankLine) {
  struct Case {
    std::string output;
    size_t cap;
    std::string want;
  } cases[] = {
      {"\r\n\n  10.0.64  \r\nsecond line\n", 4096, "10.0.64"},
      {"kestrovad 10.0.64\n", 4096, "kestrovad 10.0.64"},
      {"", 4096, ""},
      {"10.0.64 and a long tail", 7, "10.0.64"},
      {std::string(5000, 'x') + "\n10.0.64", 4096, std::string(4096, 'x')},
  };
  base::FakeClock clock;
  // The cap cuts the output before the line is picked: of 5000 x's the first 4096 are kept, and
  // the version on the next line is lost. Blank lines are skipped and the chosen line is trimmed.
  for (const Case& c : cases) {
    auto r = versions::ProbeFirstLine(
        [&](const base::Context&, base::Writer& out) {
          out.Write(c.output).error().ignore();
          return base::Error::success();
        },
        15s, c.cap, clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ProbeFirstLine, ProbeErrorIsReturnedUnchanged) {
  base::FakeClock clock;
  // The probe's own error comes back without the "version probe:" prefix that timeouts and
  // exceptions get.
  const base::Error boom = base::New("exit status 3");
  auto r =
      versions::ProbeFirstLine([&](const base::Context&, base::Writer&) { return boom; }, 15s, 10, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boom);
}

// The probe runs on a task of its own: what it throws must come back as its error, not
// end the process.
TEST(ProbeFirstLine, AProbeThatThrowsIsReportedNotFatal) {
  base::FakeClock clock;
  struct Case {
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("pipe gone"); }, "version probe: unexpected exception: pipe gone"},
      {[] { throw 7; }, "version probe: unexpected exception of an unknown type"},
  };
  // raise() throws inside the probe, on its task. An int has no what(), so the second message can
  // only say that the type is unknown.
  for (const Case& c : cases) {
    auto r = versions::ProbeFirstLine(
        [&](const base::Context&, base::Writer&) -> base::Error {
          c.raise();
          return base::Error::success();
        },
        15s, 10, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ProbeFirstLine, TimeoutWinsOverAHangingProbe) {
  base::FakeClock clock;
  // The probe outlives the call; the test waits for it before its locals go.
  auto probeDone = std::make_shared<std::promise<bool>>();
  // Taken before the probe starts; the lambda holds its own reference to the promise, so setting
  // the value stays valid whatever the caller has left by then.
  auto sawCancel = probeDone->get_future();
  auto r = versions::ProbeFirstLine(
      [&clock, probeDone](const base::Context& ctx, base::Writer& out) {
        out.Write("10.0.64\n").error().ignore();
        // By now the probe has written a usable line and goes on to return success, yet the passed
        // deadline decides the result.
        clock.Advance(15s);  // the deadline passes while the program still runs
        probeDone->set_value(ctx.Done());
        return base::Error::success();
      },
      15s, 4096, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "version probe: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // get() blocks until the probe has set the value, which comes after its last use of clock; only
  // then may the local clock be destroyed.
  EXPECT_TRUE(sawCancel.get()) << "the probe's context ended with the deadline";
}

// Runs nothing; records what it was asked to start and answers with a canned result.
// Runs happen on the probe's own task, which may outlive the caller after a timeout:
// WaitIdle lets a test wait for them.
class FakeRunner : public base::ProgramRunner {
 public:
  std::function<base::Result<base::ProgramResult>(const base::Context&, const base::ProgramSpec&)> answer;
  std::vector<base::ProgramSpec> specs;
  base::Result<base::ProgramResult> Run(const base::Context& ctx, const base::ProgramSpec& spec) override {
    // started_ goes up before the run touches anything and finished_ after the answer is back, so
    // equal counts mean that no run already begun is still using the test's data. An answer must
    // not throw: finished_ would stay behind and WaitIdle would spin for ever.
    ++started_;
    specs.push_back(spec);
    auto r = answer(ctx, spec);
    ++finished_;
    return r;
  }
  void WaitIdle() {
    while (finished_ != started_) std::this_thread::yield();
  }

 private:
  std::atomic<int> started_{0}, finished_{0};
};

// Joins a BinaryProbe to a FakeRunner, a FakeClock and a temporary directory. installDir_ is the
// path the probe is told, hostDir_ the place where the test really creates files. On Windows they
// are the same; elsewhere the mapped file system turns C:\Program Files\Kestrova into C/Program
// Files/Kestrova below the temporary directory.
class BinaryProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    installDir_ = dir_.path() + "\\Kestrova";
    hostDir_ = installDir_;
    probe_.fs = host::NativeFileSystem();
#else
    installDir_ = "C:\\Program Files\\Kestrova";
    hostDir_ = dir_.path() + "/C/Program Files/Kestrova";
    probe_.fs = host::MappedFileSystem(dir_.path());
#endif
    std::filesystem::create_directories(hostDir_);
    probe_.installDir = [this] { return base::Result<std::string>(installDir_); };
    probe_.runner = runner_;
    // The probe keeps a pointer to clock_, which is declared before probe_ and so is destroyed
    // after it.
    probe_.clock = &clock_;
  }
  // Two bytes are enough: the probe needs the file to exist, and FakeRunner never executes it.
  void installBinary() { std::ofstream(hostDir_ + "/kestrovad.exe") << "MZ"; }
  // The result of a program that did start and then ended with this code; timedOut keeps its
  // default.
  static base::ProgramResult exited(int code, std::string out) {
    base::ProgramResult r;
    r.started = true;
    r.exitCode = code;
    r.output = std::move(out);
    return r;
  }

  testutil::TempDir dir_;
  std::string installDir_, hostDir_;
  base::FakeClock clock_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  versions::BinaryProbe probe_;
};

TEST_F(BinaryProbeTest, RunsVersionVerbHiddenFromTheInstallDir) {
  installBinary();
  runner_->answer = [](const base::Context&, const base::ProgramSpec&) {
    return exited(0, "\n10.0.64\r\nok\n");
  };
  auto r = versions::InstalledVersionFromBinary(probe_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "10.0.64");
  ASSERT_EQ(runner_->specs.size(), 1u);
  const base::ProgramSpec& s = runner_->specs[0];
  EXPECT_EQ(s.program, installDir_ + "\\kestrovad.exe");
  EXPECT_EQ(s.args, std::vector<std::string>{"--version"});
  EXPECT_EQ(s.dir, installDir_);
  EXPECT_EQ(s.capture, base::Capture::Stdout);
  EXPECT_EQ(s.captureCap, 4096u);
  EXPECT_EQ(s.drainLimit, base::Duration(2s));
}

TEST_F(BinaryProbeTest, MissingBinaryIsNotInstalled) {
  auto r = versions::InstalledVersionFromBinary(probe_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), versions::ErrNotInstalled));
  EXPECT_EQ(r.error().message(),
            "updatesig: Kestrova is not installed (no daemon binary): " + installDir_ + "\\kestrovad.exe");
  // The file is looked for before anything is started, so the runner was never asked.
  EXPECT_TRUE(runner_->specs.empty());
}

TEST_F(BinaryProbeTest, FailuresFallThroughToTheRegistry) {
  installBinary();
  struct Case {
    const char* name;
    std::function<base::Result<base::ProgramResult>(const base::Context&, const base::ProgramSpec&)> answer;
    std::string wantErr;
  } cases[] = {
      {"non-zero exit", [](auto&, auto&) { return exited(1, "10.0.64\n"); }, "exit status 1"},
      {"cannot start",
       [](auto&, auto&) {
         return base::Result<base::ProgramResult>(base::New("start C:\\x: Access is denied."));
       },
       "start C:\\x: Access is denied."},
      {"hangs past 15 s",
       [this](const base::Context& ctx, auto&) {
         // Moves the clock to the limit from inside the run, so the deadline passes while the
         // program counts as running. The caller then gets the deadline error, not "exit status
         // 1".
         clock_.Advance(15s);
         auto r = exited(1, "");
         r.timedOut = ctx.Done();
         return base::Result<base::ProgramResult>(r);
       },
       "version probe: context deadline exceeded"},
  };
  for (auto& c : cases) {
    runner_->answer = c.answer;
    int registryCalls = 0;
    auto bin = [this] { return versions::InstalledVersionFromBinary(probe_); };
    auto r = bin();
    // After a timeout the run may still be inside its answer. It has to finish before the probe is
    // used again and before the next round replaces the answer.
    runner_->WaitIdle();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.wantErr) << c.name;
    // This calls bin a second time, so the case's failure is produced again, now within the
    // search; the registry is then asked exactly once.
    EXPECT_EQ(versions::InstalledVersion(bin, answer("10.0.60", &registryCalls)), "10.0.60") << c.name;
    runner_->WaitIdle();
    EXPECT_EQ(registryCalls, 1) << c.name;
  }
}

TEST(CheckDowngrade, RefusesOnlyANewerReadableVersion) {
  using Src = versions::VersionSource;
  // These local lambdas hide the functions of the same names above.
  auto answer = [](std::string v) -> Src { return [v] { return base::Result<std::string>(v); }; };
  auto failing = [](base::Error e) -> Src { return [e] { return base::Result<std::string>(e); }; };
  Src notInstalled = failing(base::Errorf("%w: %s", versions::ErrNotInstalled, "C:\\x\\kestrovad.exe"));
  struct Case {
    const char* name;
    Src binary, registry;
    std::string installed;  // empty: no refusal
  } cases[] = {
      {"newer binary", answer("10.0.70"), answer("10.0.1"), "10.0.70"},
      {"same version", answer("10.0.64"), answer("10.0.99"), ""},
      {"older version", answer("10.0.9"), nullptr, ""},
      {"unparsable binary, newer registry", answer("kestrovad 10.0.70"), answer("10.1"), "10.1"},
      {"binary fails, newer registry", failing(base::New("timeout")), answer(" 10.0.100 "), "10.0.100"},
      {"binary missing ends the search", notInstalled, answer("99.0"), ""},
      {"nothing readable", failing(base::New("x")), failing(base::New("y")), ""},
      {"no sources", nullptr, nullptr, ""},
  };
  // The candidate is 10.0.64 throughout. In "same version" the binary's readable answer settles
  // the matter and the registry's 10.0.99 is not considered; in "binary missing" the registry's
  // 99.0 doesn't count either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = versions::CheckDowngrade(c.binary, c.registry, "10.0.64");
    if (c.installed.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    auto r = base::As<versions::DowngradeError>(err);
    ASSERT_TRUE(r);
    // Holds the cleaned text: the registry's " 10.0.100 " is reported as "10.0.100".
    EXPECT_EQ(r->Installed, c.installed);
    EXPECT_EQ(err.message(), "a newer Kestrova (" + c.installed +
                                 ") is already installed; uninstall it first to install an older version");
  }
}

}  // namespace

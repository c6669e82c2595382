// The whole prerequisite flow on the real bindings under Wine: a stand-in redistributable
// (kv_standin_redist.exe, pinned here by its own size and digest) is served from a
// loopback server that drops the first connection halfway; Ensure resumes it over
// WinHTTP, proves the file through the locked handle, runs it through the system's
// program runner, reads the Release value it wrote and reports the restart its exit
// code 3010 asks for.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "download_fixture.h"
#include "netfx/ensure.h"
#include "test_tempdir.h"
#include "win32_tiny_server.h"

namespace {

const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";

std::string besideThisTest(const char* name) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::winpath::Join(base::winpath::Dir(base::utf8::Narrow(std::wstring_view(self, n))), name);
}

// Sets the 64-bit view's Release value for the test and puts the old state back.
class ReleaseValue {
 public:
  ReleaseValue() {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                    key_.put(), nullptr);
    DWORD size = sizeof saved_;
    had_ = RegQueryValueExW(key_.get(), L"Release", nullptr, &type_, saved_, &size) == ERROR_SUCCESS;
    size_ = size;
  }
  ~ReleaseValue() {
    if (had_) {
      RegSetValueExW(key_.get(), L"Release", 0, type_, saved_, size_);
    } else {
      RegDeleteValueW(key_.get(), L"Release");
    }
  }
  void set(DWORD v) {
    RegSetValueExW(key_.get(), L"Release", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }

 private:
  base::win::UniqueHkey key_;
  bool had_ = false;
  DWORD type_ = 0;
  BYTE saved_[16] = {};
  DWORD size_ = 0;
};

TEST(EnsureEndToEnd, InterruptedDownloadResumedAndRestartRecommended) {
  const std::string standin = testutil::ReadFile(besideThisTest("kv_standin_redist.exe"));
  ASSERT_GT(standin.size(), 1000u) << "kv_standin_redist.exe is built beside this test";
  const std::string digest = netfxtest::Sha256Hex(standin);
  const size_t half = standin.size() / 2;

  std::mutex mu;
  std::vector<std::string> seen;
  netfxtest::TinyServer server([&](const std::string& path, const std::string& range, SOCKET s) {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(path + " " + range);
    }
    if (range.empty()) {
      // The first try: the whole file announced, half of it sent, the connection gone.
      netfxtest::sendAll(s,
                         base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                       standin.size()) +
                             standin.substr(0, half));
      return;
    }
    size_t from = std::stoul(range.substr(6));
    netfxtest::sendAll(s, base::Sprintf("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                                        "Content-Length: %d\r\nConnection: close\r\n\r\n",
                                        from, standin.size() - 1, standin.size(), standin.size() - from) +
                              standin.substr(from));
  });

  ReleaseValue release;
  release.set(461814);  // 4.7.2: below the threshold

  testutil::TempDir tmp;
  const std::string dir = base::winpath::Join(tmp.path(), "Kestrova.netfx");
  netfx::Options o = netfx::DefaultOptions(host::NativeFileSystem(), base::SystemClock(), dir);
  o.Sources = {base::Sprintf("http://127.0.0.1:%d/ndp48.exe?token=secret", server.port())};
  o.Pin = {"ndp48-x86-x64-allos-enu.exe", static_cast<int64_t>(standin.size()), digest};
  std::vector<base::Duration> slept;
  o.Sleep = [&](const base::Context& ctx, base::Duration d) {
    slept.push_back(d);
    return ctx.Err();
  };
  std::vector<std::string> logs;
  o.Logf = [&](const std::string& l) { logs.push_back(l); };
  std::vector<int> phases;
  o.Progress = [&](const netfx::Event& e) {
    if (phases.empty() || phases.back() != e.Phase) phases.push_back(e.Phase);
  };

  netfx::EnsureResult r = netfx::Ensure(base::Context::Background(), o);
  std::string logText;
  for (const std::string& l : logs) logText += "\n  " + l;
  ASSERT_FALSE(r.Err) << r.Err.message() << logText;
  EXPECT_FALSE(r.AlreadyPresent);
  EXPECT_TRUE(r.RestartRecommended);
  EXPECT_EQ(r.Release, 528040u);
  EXPECT_EQ(r.ExitCode, 3010);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "/ndp48.exe?token=secret ");
  EXPECT_EQ(seen[1], base::Sprintf("/ndp48.exe?token=secret bytes=%d-", half));
  EXPECT_EQ(slept, std::vector<base::Duration>{std::chrono::seconds(1)});
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], "netfx: .NET Framework 4.8 missing (Release=461814, need >= 528040)");
  EXPECT_EQ(logs[1].rfind(base::Sprintf("netfx: download try 1/6 from http://127.0.0.1:%d/ndp48.exe failed: ",
                                        server.port()),
                          0),
            0u)
      << logs[1];
  EXPECT_EQ(logs[2], "netfx: running the .NET Framework 4.8 setup (log " + dir + "\\ndp48.log)");
  EXPECT_EQ(logs[3], "netfx: setup exited 3010: installed; a restart is required to finish (3010)");
  EXPECT_EQ(phases, (std::vector<int>{netfx::PhaseChecking, netfx::PhaseDownloading, netfx::PhaseVerifying,
                                      netfx::PhaseInstalling}));
  EXPECT_EQ(testutil::ReadFile(dir + "\\ndp48.log"), "stand-in redistributable: installed\r\n");
  EXPECT_EQ(GetFileAttributesW(base::utf8::Widen(dir + "\\ndp48-x86-x64-allos-enu.exe").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(base::utf8::Widen(dir + "\\ndp48-x86-x64-allos-enu.exe.part").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

}  // namespace

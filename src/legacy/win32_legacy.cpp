// The older generations' removal on Windows: the registry of HKEY_LOCAL_MACHINE,
// msi.dll from the system directory, and the rest of the running system.
#include <windows.h>

#include <mutex>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_system.h"
#include "base/winpath.h"
#include "deferdel/acl.h"
#include "legacy/legacy.h"
#include "processes/terminate.h"
#include "syspaths/knownfolders.h"
#include "syspaths/trusteddirs.h"

namespace legacy {

namespace {

// Backs the seams of legacy.h with live Windows calls, which ProductionDeps gathers into the Deps
// a Migration is built from. The registry classes turn each LSTATUS into a base::Error through
// status(), where ERROR_SUCCESS becomes the empty error that tests false. Product queries go from
// SystemMsi's two lambdas into msi.dll, whose handle and function pointers loadMsi fills once;
// they are the state shared by all callers. Nothing here decides what is old or may be removed:
// that stays with the code that calls through Deps.
base::Error status(LSTATUS rc) {
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  return {};
}

// Owns its handle, so the key stays open exactly as long as this object lives. sweepARPHive relies
// on that when it lets an entry go out of scope before deleting the same key.
class systemKey final : public RegKey {
 public:
  explicit systemKey(base::win::UniqueHkey k) : k_(std::move(k)) {}

  base::Result<std::string> GetString(const std::string& name) override {
    return base::win::ReadRegString(k_.get(), base::utf8::Widen(name).c_str());
  }

  base::Result<std::vector<std::string>> SubKeyNames() override {
    DWORD count = 0;
    DWORD maxLen = 0;
    if (auto err = status(RegQueryInfoKeyW(k_.get(), nullptr, nullptr, nullptr, &count, &maxLen, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr))) {
      return err;
    }
    std::vector<std::string> names;
    // Key names are at most 255 units; the reported maximum only sizes the first try.
    std::wstring buf(std::max<DWORD>(maxLen, 255) + 1, L'\0');
    // The end is taken from ERROR_NO_MORE_ITEMS, not from the count queried above, which may be
    // stale by now. The names are all collected before returning, so a caller can delete sub-keys
    // while going through the list without shifting the index of this walk.
    for (DWORD i = 0;; ++i) {
      // Reset on each pass because the call overwrites it: capacity with terminator going in, name
      // length without it coming out. Left at 3 after a name such as "abc", it would make the next
      // longer name fail with ERROR_MORE_DATA.
      DWORD len = static_cast<DWORD>(buf.size());
      LSTATUS rc = RegEnumKeyExW(k_.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (auto err = status(rc)) return err;
      names.push_back(base::utf8::Narrow(std::wstring_view(buf.data(), len)));
    }
    return names;
  }

 private:
  base::win::UniqueHkey k_;
};

class systemRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<RegKey>> Open(const std::string& path) override {
    base::win::UniqueHkey k;
    // The native (64-bit) view; the 32-bit entries are reached by their WOW6432Node paths.
    if (auto err = status(RegOpenKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(path).c_str(), 0,
                                        KEY_READ | KEY_WOW64_64KEY, k.put()))) {
      return err;
    }
    return std::unique_ptr<RegKey>(std::make_unique<systemKey>(std::move(k)));
  }
  base::Error DeleteKey(const std::string& path) override {
    // With what lies below it: an entry with a sub-key of its own would otherwise stay.
    return status(RegDeleteTreeW(HKEY_LOCAL_MACHINE, base::utf8::Widen(path).c_str()));
  }
};

using EnumProductsW = UINT(WINAPI*)(DWORD index, LPWSTR productBuf);

struct msiModule {
  base::win::UniqueModule module;
  EnumProductsW enumProducts = nullptr;
  GetProductInfoW getProductInfo = nullptr;
};

// msi.dll from the system directory, loaded once and kept for the process's life (the
// functions handed out point into it).
const msiModule& loadMsi() {
  static msiModule m;
  static std::once_flag once;
  // A failed load is remembered too: the lambda returns normally, so it does not run again and the
  // pointers stay null for the rest of the process.
  std::call_once(once, [] {
    auto sys = syspaths::SystemDir();
    if (!sys) return;
    // With a full path, this flag makes the search for msi.dll's own dependencies start in its
    // folder instead of the program's.
    m.module.reset(LoadLibraryExW(base::utf8::Widen(base::winpath::Join(*sys, "msi.dll")).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!m.module) return;
    m.enumProducts = reinterpret_cast<EnumProductsW>(
        reinterpret_cast<void*>(GetProcAddress(m.module.get(), "MsiEnumProductsW")));
    m.getProductInfo = reinterpret_cast<GetProductInfoW>(
        reinterpret_cast<void*>(GetProcAddress(m.module.get(), "MsiGetProductInfoW")));
  });
  return m;
}

bool testModeOverride() {
  if (!syspaths::AllowInstallDirEnv.load()) return false;
  // With no buffer the call returns the size needed, terminator included: 0 when unset, 1 when set
  // but empty. Only a non-empty value therefore turns test mode on.
  return GetEnvironmentVariableW(L"KESV_INSTALL_DIR", nullptr, 0) > 1;
}

}  // namespace

std::string msiProductInfo(GetProductInfoW get, const std::string& productCode, const std::string& property) {
  std::wstring code = base::utf8::Widen(productCode);
  std::wstring prop = base::utf8::Widen(property);
  std::wstring buf(512, L'\0');
  unsigned long len = static_cast<unsigned long>(buf.size());
  unsigned rc = get(code.c_str(), prop.c_str(), buf.data(), &len);
  if (rc == kErrorMoreData) {
    // len is the text's length without its terminator.
    buf.assign(static_cast<size_t>(len) + 1, L'\0');
    // Going in, the length must count the terminator: for a text of 600 units the first call
    // reports 600, and the second is offered 601.
    len = static_cast<unsigned long>(buf.size());
    rc = get(code.c_str(), prop.c_str(), buf.data(), &len);
  }
  // A value that grew between the two calls ends here as "", since there is no third try. The
  // length check keeps the view below inside the buffer.
  if (rc != 0 || len >= buf.size()) return "";
  return base::utf8::Narrow(std::wstring_view(buf.data(), len));
}

MsiCalls SystemMsi() {
  const msiModule& m = loadMsi();
  // Both or neither: legacyMSIProductsWith takes empty functions to mean that no products can be
  // listed, and returns an empty result.
  if (!m.enumProducts || !m.getProductInfo) return {};
  MsiCalls c;
  c.enumProducts = [e = m.enumProducts](uint32_t index, std::string& code) -> uint32_t {
    // A product code is a GUID in braces, 38 characters and a terminator, so 64 units leave room.
    // On failure the caller's string is left untouched.
    wchar_t buf[64] = {};
    UINT rc = e(index, buf);
    if (rc == ERROR_SUCCESS) code = base::utf8::Narrow(std::wstring_view(buf, wcsnlen(buf, 64)));
    return rc;
  };
  c.productInfo = [g = m.getProductInfo](const std::string& code, const std::string& property) {
    return msiProductInfo(g, code, property);
  };
  return c;
}

Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log) {
  Deps d;
  d.log = log;
  d.registry = std::make_shared<systemRegistry>();
  d.msi = SystemMsi();
  d.runner = base::SystemRunner();
  d.fs = fs;
  d.installDir = [] { return syspaths::InstallDir(syspaths::KnownProgramFiles); };
  d.programFiles = syspaths::KnownProgramFiles;
  d.systemDir = syspaths::SystemDir;
  d.trustedDirs = [] { return syspaths::TrustedSystemDirs(); };
  d.userWritable = deferdel::UserWritable;
  // The file system is held by shared pointer, but the clock only by reference: it must outlive
  // the returned Deps and any Migration holding a copy.
  d.terminateApp = [fs, &clock, log](const std::string& dir) {
    processes::EndProcessesUnder(dir, processes::SystemTerminator(fs, clock, log));
  };
  d.testModeOverride = testModeOverride;
  d.msiProductCode = LegacyMSIProductCode();
  d.cliAppID = LegacyCLIAppID();
  return d;
}

}  // namespace legacy

// The shell entries on Windows: the uninstall key in the 64-bit registry view, the
// all-users known folders, and shell links through COM.
#include <windows.h>
// clang-format off
#include <knownfolders.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/winpath.h"
#include "kestrova/settings.h"
#include "securefolders/shareddirs.h"
#include "shellentry/shellentry.h"
#include "syspaths/knownfolders.h"

namespace shellentry {

namespace {

class registryKey final : public KeyWriter {
 public:
  explicit registryKey(base::win::UniqueHkey k) : k_(std::move(k)) {}
  base::Error SetString(const std::string& name, const std::string& value) override {
    std::wstring v = base::utf8::Widen(value);
    return status(RegSetValueExW(k_.get(), base::utf8::Widen(name).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(v.c_str()),
                                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))));
  }
  base::Error SetDword(const std::string& name, uint32_t value) override {
    DWORD v = value;
    return status(RegSetValueExW(k_.get(), base::utf8::Widen(name).c_str(), 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&v), sizeof(v)));
  }

 private:
  static base::Error status(LSTATUS rc) {
    if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
    return {};
  }
  base::win::UniqueHkey k_;
};

base::Result<std::unique_ptr<KeyWriter>> openARPKey() {
  base::win::UniqueHkey k;
  // The 64-bit view: the list of programs reads it there whatever this build's bitness.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(kARPKeyPath).c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, k.put(), nullptr);
  if (rc != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(rc));
  return std::unique_ptr<KeyWriter>(std::make_unique<registryKey>(std::move(k)));
}

base::Result<std::string> known(REFKNOWNFOLDERID id) {
  base::win::UniqueCoTaskMem<wchar_t> p;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, p.put());
  if (FAILED(hr)) return base::FromSysCode(static_cast<uint32_t>(hr));
  return base::utf8::Narrow(p.get());
}

base::Result<std::string> commonPrograms() { return known(FOLDERID_CommonPrograms); }
base::Result<std::string> publicDesktop() { return known(FOLDERID_PublicDesktop); }

// The text as the COM calls take it. A NUL inside would silently cut it short there,
// so it is refused the way the system refuses such a name.
base::Result<std::wstring> wide(const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::New("invalid argument");
  return base::utf8::Widen(s);
}

base::Error hrError(const char* call, HRESULT hr) {
  return base::Errorf("%s hr=0x%08X", call, static_cast<uint32_t>(hr));
}

// One IShellLinkW setter: the text converted, the call made, both failures wrapped alike.
base::Error setText(IShellLinkW* link, HRESULT (STDMETHODCALLTYPE IShellLinkW::*set)(LPCWSTR),
                    const char* call, const char* wrap, const std::string& value) {
  auto w = wide(value);
  if (!w) return base::Errorf("%s: %w", wrap, w.error());
  if (HRESULT hr = (link->*set)(w->c_str()); FAILED(hr))
    return base::Errorf("%s: %w", wrap, hrError(call, hr));
  return {};
}

}  // namespace

base::Error createShellLink(const base::LogFunc& log, const std::string& link, const std::string& target,
                            const std::string& workDir, const std::string& description) {
  // Declared first so that it ends last: COM is given back only after both interfaces
  // below are released (IPersistFile before IShellLinkW, the reverse of their making).
  // A thread that already lives in another apartment keeps it (RPC_E_CHANGED_MODE):
  // the shell-link object works from either, and that apartment is not ours to end.
  base::win::ComApartment com(COINIT_APARTMENTTHREADED);
  HRESULT init = com.result();
  if (init != S_OK && init != S_FALSE && init != RPC_E_CHANGED_MODE) {
    return base::Errorf("CoInitialize: hr=0x%08X", static_cast<uint32_t>(init));
  }
  base::win::ComPtr<IShellLinkW> shellLink;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                IID_IShellLinkW, shellLink.putVoid());
  if (FAILED(hr)) return hrError("CoCreateInstance(IShellLinkW)", hr);
  if (auto err = setText(shellLink.get(), &IShellLinkW::SetPath, "IShellLinkW.SetPath", "IShellLink.SetPath",
                         target)) {
    return err;
  }
  if (auto err = setText(shellLink.get(), &IShellLinkW::SetWorkingDirectory,
                         "IShellLinkW.SetWorkingDirectory", "IShellLink.SetWorkingDirectory", workDir)) {
    return err;
  }
  if (auto err = setText(shellLink.get(), &IShellLinkW::SetDescription, "IShellLinkW.SetDescription",
                         "IShellLink.SetDescription", description)) {
    return err;
  }
  base::win::ComPtr<IPersistFile> file;
  hr = shellLink->QueryInterface(IID_IPersistFile, file.putVoid());
  if (FAILED(hr)) return hrError("QI(IPersistFile)", hr);
  auto path = wide(link);
  if (!path) return path.error();
  hr = file->Save(path->c_str(), TRUE);
  if (FAILED(hr)) return hrError("IPersistFile.Save", hr);
  log(base::Sprintf("[install] shortcut created: %s", link));
  return {};
}

base::Result<std::string> StartMenuShortcutPath() {
  auto dir = commonPrograms();
  if (!dir) return dir.error();
  return base::winpath::Join(*dir, kShortcutName);
}

base::Result<std::string> DesktopShortcutPath() {
  auto dir = publicDesktop();
  if (!dir) return dir.error();
  return base::winpath::Join(*dir, kShortcutName);
}

Deps ProductionDeps(std::shared_ptr<host::FileSystem> fs, base::LogFunc log) {
  Deps d;
  d.log = log;
  d.openARPKey = openARPKey;
  d.fs = std::move(fs);
  d.version = KV_TARGET_VERSION;
  d.commonPrograms = commonPrograms;
  d.publicDesktop = publicDesktop;
  d.programData = syspaths::KnownProgramData;
  d.createLink = [log](const std::string& link, const std::string& target, const std::string& workDir,
                       const std::string& description) {
    return createShellLink(log, link, target, workDir, description);
  };
  d.ensureLogsDir = [](const std::string& path) { return securefolders::EnsureSharedLogsDir(path); };
  return d;
}

}  // namespace shellentry

// The removal of the older product generations over the seams in legacy.h.
#include "legacy/legacy.h"

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "syspaths/toolpath.h"
#include "syspaths/trusted.h"

namespace legacy {

namespace {

// Exit codes of msiexec that leave the machine as wanted: the product is already gone,
// or it is gone once the machine restarts.
constexpr int kMsiUnknownProduct = 1605;
constexpr int kMsiRestartRequired = 3010;

// The comparison form of an install location: trimmed, backslashes only, no trailing
// separators, lower case.
std::string normLocation(const std::string& p) {
  std::string s(base::TrimSpace(p));
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return base::LowerRunes(s);
}

}  // namespace

std::vector<std::string> innoCLIKeys(const std::string& appID) {
  return {std::string(kUninstallRoot) + "\\" + appID + "_is1",
          std::string(kUninstallRootWow) + "\\" + appID + "_is1"};
}

bool IsLegacyKestrovaMSI(const std::string& productName, const std::string& version,
                         const std::string& installLocation, const std::string& installDir) {
  if (base::LowerRunes(base::TrimSpace(productName)).rfind("kestrova", 0) != 0) return false;
  if (base::TrimSpace(version).substr(0, 2) == "8.") return true;
  // Another version of the package installed into the current install directory would
  // be overwritten under its own uninstaller's feet: it goes too.
  std::string loc = normLocation(installLocation);
  return !loc.empty() && loc == normLocation(installDir);
}

LegacyProducts legacyMSIProductsWith(const MsiCalls& msi, const std::string& installDir) {
  LegacyProducts out;
  if (!msi.enumProducts || !msi.productInfo) return out;
  // The walk's index is state of the calling thread inside the installer service's
  // client: every call stays on this thread, which this loop never leaves.
  int failures = 0;
  for (uint32_t i = 0; i < kMaxProductIndex; ++i) {
    std::string code;
    uint32_t rc = msi.enumProducts(i, code);
    if (rc == kErrorNoMoreItems) break;
    if (rc != 0) {
      if (++failures >= kMaxConsecutiveEnumFailures) break;
      continue;
    }
    failures = 0;
    std::string name = msi.productInfo(code, "InstalledProductName");
    std::string version = msi.productInfo(code, "VersionString");
    std::string location = msi.productInfo(code, "InstallLocation");
    if (IsLegacyKestrovaMSI(name, version, location, installDir)) {
      out.codes.push_back(code);
      out.descriptions.push_back(name + " " + version);
    }
  }
  return out;
}

std::string parseUninstallExe(const std::string& uninstallString) {
  std::string s(base::TrimSpace(uninstallString));
  if (s.empty()) return "";
  if (s[0] == '"') {
    size_t close = s.find('"', 1);
    if (close == std::string::npos) return std::string(base::TrimSpace(std::string_view(s).substr(1)));
    return s.substr(1, close - 1);
  }
  return s.substr(0, s.find(' '));
}

bool isAllowedUninstallerPathWith(host::FileSystem& fs, const std::vector<std::string>& trustedDirs,
                                  const UserWritableFunc& userWritable, const std::string& path,
                                  std::string* why) {
  auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (!fs.Stat(path)) return refuse("it does not exist");
  const std::string* home = nullptr;
  for (const std::string& d : trustedDirs) {
    if (syspaths::UnderAnyDir(path, {d})) {
      home = &d;
      break;
    }
  }
  if (!home) return refuse("it is not under a trusted system directory");
  if (!userWritable) return refuse("its security cannot be checked");
  // The file, then each folder up to the trusted one: whoever can change any of them
  // can swap the program that runs elevated.
  std::string cur = base::winpath::Clean(path);
  for (;;) {
    auto writable = userWritable(cur);
    if (!writable) return refuse(base::Sprintf("cannot prove %s is admin-only: %v", cur, writable.error()));
    if (*writable) return refuse(base::Sprintf("%s is writable by a standard user", cur));
    if (!syspaths::UnderAnyDir(cur, {*home})) return true;  // the trusted folder itself
    std::string up = base::winpath::Dir(cur);
    if (up == cur) return true;
    cur = std::move(up);
  }
}

Migration::Migration(Deps deps) : d_(std::move(deps)) {}

void Migration::logf(const std::string& line) const { d_.log(line); }

base::Error Migration::RemoveLegacy(progress::ProgressController&) { return RemoveLegacy(); }

base::Error Migration::RemoveLegacy() {
  if (d_.testModeOverride && d_.testModeOverride()) {
    logf("[legacy] KESV_INSTALL_DIR is set \xE2\x80\x94 skipping legacy migration (test mode)");
    return {};
  }
  logf("[legacy] starting legacy migration");
  const std::string& configured = d_.msiProductCode;
  bool configuredPresent = registryKeyExists(std::string(kUninstallRoot) + "\\" + configured);
  std::string installDir;
  if (auto dir = d_.installDir()) installDir = *dir;
  LegacyProducts found = LegacyMSIProducts(installDir);

  // The old app holds its files open; its uninstaller would otherwise ask for a restart.
  if (configuredPresent || !found.codes.empty()) stopLegacyApp();

  if (configuredPresent) {
    uninstallMSI(configured, base::Sprintf("[legacy] detected legacy MSI %s \xE2\x80\x94 running msiexec /x",
                                           configured));
  } else {
    logf(base::Sprintf("[legacy] MSI %s not detected \xE2\x80\x94 skipping", configured));
  }
  for (size_t i = 0; i < found.codes.size(); ++i) {
    const std::string& code = found.codes[i];
    if (configuredPresent && base::EqualFoldRunes(code, configured)) continue;  // removed above
    uninstallMSI(code, base::Sprintf("[legacy] detected legacy MSI %s (%s) \xE2\x80\x94 running msiexec /x",
                                     code, found.descriptions[i]));
  }

  removeInnoCLI();
  sweepARPHive(kUninstallRoot);
  sweepARPHive(kUninstallRootWow);
  removeLegacyCLIDir();
  logf("[legacy] legacy migration complete");
  return {};
}

void Migration::uninstallMSI(const std::string& code, const std::string& detected) {
  logf(detected);
  if (auto err = runMSIUninstall(code)) {
    logf(base::Sprintf("[legacy] warning: msiexec /x %s: %v (continuing)", code, err));
  } else {
    logf(base::Sprintf("[legacy] MSI %s removed", code));
  }
}

LegacyProducts Migration::LegacyMSIProducts(const std::string& installDir) {
  return legacyMSIProductsWith(d_.msi, installDir);
}

void Migration::stopLegacyApp() {
  auto dir = d_.installDir();
  if (!dir || dir->empty()) return;
  // A current-generation install is the swap's to stop, with its service, not ours.
  if (d_.fs->Stat(base::winpath::Join(*dir, "kestrovad.exe"))) {
    logf(base::Sprintf(
        "[legacy] %s holds a new-style install (kestrovad.exe) \xE2\x80\x94 not killing its processes here",
        *dir));
    return;
  }
  auto info = d_.fs->Stat(*dir);
  if (!info || !info->IsDir()) return;
  logf(base::Sprintf("[legacy] closing the legacy app under %s before removing its MSI", *dir));
  if (d_.terminateApp) d_.terminateApp(*dir);
}

base::Result<base::ProgramResult> Migration::runLogged(const std::string& exe,
                                                       const std::vector<std::string>& args) {
  base::ProgramSpec spec{
      .program = exe, .args = args, .timeout = kUninstallerDeadline, .capture = base::Capture::Both};
  auto r = d_.runner->Run(base::Context::Background(), spec);
  if (r) base::LogLines(d_.log, r->output);
  return r;
}

base::Error Migration::runMSIUninstall(const std::string& productCode) {
  // Never searched for: from the system directory, or a path that cannot start.
  std::string msiexec =
      syspaths::ToolPathOrUnavailable(syspaths::SystemToolPath(d_.systemDir, "msiexec.exe"), "msiexec.exe");
  auto r = runLogged(msiexec, {"/x", productCode, "/qn", "/norestart"});
  if (!r) return base::Errorf("msiexec /x %s: %w", productCode, r.error());
  if (r->exitCode == 0) return {};
  if (r->exitCode == kMsiUnknownProduct || r->exitCode == kMsiRestartRequired) {
    logf(base::Sprintf("[legacy] msiexec exited %d (treated as success)", r->exitCode));
    return {};
  }
  return base::Errorf("msiexec /x %s exited %d", productCode, r->exitCode);
}

void Migration::removeInnoCLI() {
  std::string key;
  for (const std::string& k : innoCLIKeys(d_.cliAppID)) {
    if (registryKeyExists(k)) {
      key = k;
      break;
    }
  }
  if (key.empty()) {
    logf("[legacy] Inno CLI not detected in either hive \xE2\x80\x94 skipping");
    return;
  }
  auto uninstall = readRegistryString(key, "UninstallString");
  if (!uninstall) {
    logf(base::Sprintf("[legacy] warning: read Inno UninstallString from %q: %v (skipping)", key,
                       uninstall.error()));
    return;
  }
  std::string exe = parseUninstallExe(*uninstall);
  if (exe.empty()) {
    logf(base::Sprintf("[legacy] warning: could not parse Inno UninstallString %q (skipping)", *uninstall));
    return;
  }
  // An elevated Setup must not run whatever a registry value names: only an uninstaller
  // in a folder that ordinary users cannot write to.
  if (!IsAllowedUninstallerPath(exe)) {
    logf(
        base::Sprintf("[legacy] warning: Inno UninstallString %q is not under a trusted system directory "
                      "\xE2\x80\x94 skipping for "
                      "safety",
                      *uninstall));
    return;
  }
  const std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
  logf(base::Sprintf("[legacy] detected legacy Inno CLI at %q \xE2\x80\x94 running %q %v", key, exe, args));
  if (auto err = runInnoUninstall(exe)) {
    logf(base::Sprintf("[legacy] warning: Inno uninstall %q: %v (continuing)", exe, err));
  } else {
    logf("[legacy] Inno CLI removed");
  }
}

bool Migration::IsAllowedUninstallerPath(const std::string& path) {
  std::string why;
  if (isAllowedUninstallerPathWith(*d_.fs, d_.trustedDirs(), d_.userWritable, path, &why)) return true;
  // The location refusals are told by the caller's warning; a security refusal names
  // the entry that failed.
  if (why != "it does not exist" && why != "it is not under a trusted system directory") {
    logf(base::Sprintf("[legacy] uninstaller %q refused: %s", path, why));
  }
  return false;
}

base::Error Migration::runInnoUninstall(const std::string& exe) {
  auto r = runLogged(exe, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"});
  if (!r) return base::Errorf("inno uninstall %q: %w", exe, r.error());
  if (r->exitCode != 0) return base::Errorf("inno uninstall %q exited %d", exe, r->exitCode);
  return {};
}

void Migration::sweepARPHive(const std::string& path) {
  auto key = d_.registry->Open(path);
  if (!key) {
    logf(base::Sprintf("[legacy] sweep: open %q: %v (skipping)", path, key.error()));
    return;
  }
  auto names = (*key)->SubKeyNames();
  if (!names) {
    logf(base::Sprintf("[legacy] sweep: ReadSubKeyNames %q: %v (skipping)", path, names.error()));
    return;
  }
  for (const std::string& name : *names) {
    std::string sub = path + "\\" + name;
    std::string version;
    {
      // Closed again before the key is deleted.
      auto entry = d_.registry->Open(sub);
      if (!entry) continue;
      auto display = (*entry)->GetString("DisplayName");
      // Exactly the old generation's name and version: the current product's own entry
      // carries a later version, and a look-alike name is someone else's.
      if (!display || *display != "Kestrova") continue;
      auto v = (*entry)->GetString("DisplayVersion");
      if (!v || v->rfind("8.", 0) != 0) continue;
      version = *v;
    }
    logf(base::Sprintf("[legacy] sweep: removing straggler %q (DisplayVersion=%q)", sub, version));
    if (auto err = d_.registry->DeleteKey(sub)) {
      logf(base::Sprintf("[legacy] sweep: warning: delete %q: %v", sub, err));
    } else {
      logf(base::Sprintf("[legacy] sweep: removed %q", sub));
    }
  }
}

base::Result<std::string> Migration::legacyCLIDir() {
  auto pf = d_.programFiles();
  if (!pf) return pf.error();
  if (pf->empty()) return base::New("Program Files folder is empty");
  return base::winpath::Join(*pf, kCLIDirName);
}

void Migration::removeLegacyCLIDir() {
  auto dir = legacyCLIDir();
  if (!dir) {
    logf(base::Sprintf("[legacy] warning: cannot determine legacy CLI dir (%%ProgramFiles%% unset)"));
    return;
  }
  auto info = d_.fs->Lstat(*dir);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      logf(base::Sprintf("[legacy] legacy CLI dir %q not present \xE2\x80\x94 skipping", *dir));
    } else {
      logf(base::Sprintf("[legacy] warning: stat legacy CLI dir %q: %v", *dir, info.error()));
    }
    return;
  }
  // A link in its place is not followed: what it leads to is not the tool's folder.
  if (!info->IsDir() || info->IsReparse()) {
    logf(base::Sprintf("[legacy] %q is not a directory \xE2\x80\x94 skipping CLI dir removal", *dir));
    return;
  }
  logf(base::Sprintf("[legacy] removing legacy CLI dir %q", *dir));
  if (auto err = d_.fs->RemoveAll(*dir)) {
    logf(base::Sprintf("[legacy] warning: RemoveAll %q: %v (continuing)", *dir, err));
  } else {
    logf(base::Sprintf("[legacy] legacy CLI dir removed: %q", *dir));
  }
}

bool Migration::registryKeyExists(const std::string& path) {
  return static_cast<bool>(d_.registry->Open(path));
}

base::Result<std::string> Migration::readRegistryString(const std::string& path, const std::string& name) {
  auto key = d_.registry->Open(path);
  if (!key) return base::Errorf("open %q: %w", path, key.error());
  auto v = (*key)->GetString(name);
  if (!v) return base::Errorf("get %q/%q: %w", path, name, v.error());
  return v;
}

}  // namespace legacy

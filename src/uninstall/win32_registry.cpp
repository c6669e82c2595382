// The registry bindings: the Run keys of the autostart step and the uninstall entry.
#include <windows.h>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "uninstall/leftovers.h"
#include "uninstall/uninstall.h"

namespace uninstall {

namespace {

// Registry functions return their error code instead of setting the thread's last error, so it is
// carried over here; callers read it back with base::SysCode.
base::Error sysErr(LSTATUS rc) { return base::FromSysCode(static_cast<uint32_t>(rc)); }

}  // namespace

// Opens an existing key and never creates one, so a missing Run key comes back as
// ERROR_FILE_NOT_FOUND. The caller owns the handle.
base::Result<base::win::UniqueHkey> RegistryRunKeys::openRun(const std::string& hive, REGSAM rights) {
  const std::string path = subPath.empty() ? kRunKeyPath : subPath;
  HKEY root = HKEY_CURRENT_USER;
  std::string sub = path;
  if (hive != "HKCU") {
    root = HKEY_USERS;
    sub = hive + "\\" + path;
  }
  base::win::UniqueHkey key;
  LSTATUS rc = RegOpenKeyExW(root, base::utf8::Widen(sub).c_str(), 0, rights, key.put());
  if (rc != ERROR_SUCCESS) return sysErr(rc);
  return key;
}

base::Result<RunValue> RegistryRunKeys::Get(const std::string& hive, const std::string& name) {
  auto key = openRun(hive, KEY_QUERY_VALUE);
  if (!key) {
    // A user without a Run key simply has no autostart value; other failures, such as denied
    // access, stay errors.
    if (base::SysCode(key.error()) == ERROR_FILE_NOT_FOUND) return RunValue{};
    return key.error();
  }
  const std::wstring wname = base::utf8::Widen(name);
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD type = 0;
    // Set again on each pass, because the call overwrites it with the size of the data.
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LSTATUS rc = RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(buf.data()), &bytes);
    if (rc == ERROR_MORE_DATA) {
      // The call has put the needed size in bytes: 600 bytes give 301 characters, one to spare.
      // The value can grow between two calls, hence the loop.
      buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return RunValue{};
    if (rc != ERROR_SUCCESS) return sysErr(rc);
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return base::Errorf("value %q has type %d, not a string", name, static_cast<int>(type));
    }
    // Bytes, not characters: "C:\a" stored with its terminator is 10 bytes, so 5 characters, and 4
    // after the trimming below.
    buf.resize(bytes / sizeof(wchar_t));
    // The stored terminator (or terminators) are not part of the text.
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return RunValue{base::utf8::Narrow(buf), true};
  }
}

// Unlike Get, a missing key or value is an error here.
base::Error RegistryRunKeys::Delete(const std::string& hive, const std::string& name) {
  auto key = openRun(hive, KEY_SET_VALUE);
  if (!key) return key.error();
  LSTATUS rc = RegDeleteValueW(key->get(), base::utf8::Widen(name).c_str());
  return rc == ERROR_SUCCESS ? base::Error::success() : sysErr(rc);
}

base::Result<std::vector<std::string>> RegistryRunKeys::UserHives() {
  base::win::UniqueHkey users;
  LSTATUS rc = RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, users.put());
  if (rc != ERROR_SUCCESS) return sysErr(rc);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // a key name has at most 255 characters
    // In: the buffer size with the terminator. Out: the name's length without it, so it is reset
    // for each key.
    DWORD len = 256;
    rc = RegEnumKeyExW(users.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A failure midway discards the names gathered so far.
    if (rc != ERROR_SUCCESS) return sysErr(rc);
    names.push_back(base::utf8::Narrow(std::wstring(name, len)));
  }
  return names;
}

void RemoveAutostartEntries(const std::string& installDir, const base::LogFunc& log) {
  static RegistryRunKeys keys;
  RemoveAutostart(keys, installDir, log);
}

base::Error RemoveARPEntry(const base::LogFunc& log) {
  return removeARPEntryWith(
      [](const std::string& keyPath) {
        // Without the 64-bit flag a 32-bit process would be redirected to the WOW6432Node view.
        // The call refuses a key that has subkeys.
        LSTATUS rc =
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, base::utf8::Widen(keyPath).c_str(), KEY_WOW64_64KEY, 0);
        return rc == ERROR_SUCCESS ? base::Error::success() : sysErr(rc);
      },
      log);
}

}  // namespace uninstall

// The pending file-rename list in the registry. Entries of other programs must come
// back exactly as they were read, so the strings are converted with WTF-8: a lone
// surrogate, which plain UTF-8 would turn into U+FFFD, survives the round trip.
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "deferdel/pending.h"

namespace deferdel {

namespace {

constexpr const wchar_t* kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* kValue = L"PendingFileRenameOperations";

}  // namespace

base::Result<std::vector<std::string>> ReadPendingDeletes() {
  base::win::UniqueHkey key;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.put());
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  DWORD type = 0;
  DWORD size = 0;
  st = RegQueryValueExW(key.get(), kValue, nullptr, &type, nullptr, &size);
  std::vector<BYTE> buf;
  // The value can grow between the size query and the read: then ask again.
  for (int i = 0; st == ERROR_SUCCESS && type == REG_MULTI_SZ; ++i) {
    buf.resize(size);
    st = RegQueryValueExW(key.get(), kValue, nullptr, &type, buf.data(), &size);
    if (st != ERROR_MORE_DATA || i == 8) break;
    st = ERROR_SUCCESS;
  }
  if (st == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  if (type != REG_MULTI_SZ) {
    return base::Errorf("PendingFileRenameOperations is not a multi-string value (registry type %d)", type);
  }
  std::wstring data(size / sizeof(wchar_t), L'\0');
  if (!data.empty()) std::memcpy(data.data(), buf.data(), data.size() * sizeof(wchar_t));
  // The last zero ends the list; every zero before it ends one entry, so an empty
  // target stays an empty entry. Text after the last zero (a value written without
  // its terminators) is kept as a last entry rather than lost.
  std::vector<std::string> out;
  if (!data.empty() && data.back() == L'\0') data.pop_back();
  size_t from = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == L'\0') {
      out.push_back(
          base::utf8::Narrow(std::wstring_view(data).substr(from, i - from), base::utf8::Lone::Keep));
      from = i + 1;
    }
  }
  if (from < data.size())
    out.push_back(base::utf8::Narrow(std::wstring_view(data).substr(from), base::utf8::Lone::Keep));
  return out;
}

base::Error WritePendingDeletes(const std::vector<std::string>& list) {
  base::win::UniqueHkey key;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, key.put());
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  if (list.empty()) {
    st = RegDeleteValueW(key.get(), kValue);
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
      return base::FromSysCode(static_cast<uint32_t>(st));
    return base::Error::success();
  }
  std::wstring data;
  for (const std::string& e : list) {
    data += base::utf8::Widen(e, base::utf8::Lone::Keep);
    data += L'\0';
  }
  data += L'\0';
  st = RegSetValueExW(key.get(), kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  return base::Error::success();
}

}  // namespace deferdel

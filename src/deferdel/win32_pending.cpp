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

// UTF-16 code units to WTF-8: pairs become one 4-byte sequence, a lone surrogate its
// own 3-byte sequence.
std::string narrowWTF8(const wchar_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t c = static_cast<char16_t>(p[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      char32_t lo = static_cast<char16_t>(p[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::utf8::AppendWTF8(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    base::utf8::AppendWTF8(out, c);
  }
  return out;
}

// WTF-8 back to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::wstring widenWTF8(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t r = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      r = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(i + 1)) {
      r = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
      r = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
      if (r < 0x800)
        r = 0xFFFD, len = 1;  // overlong
      else
        len = 3;
    } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      r = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
      if (r < 0x10000 || r > 0x10FFFF)
        r = 0xFFFD, len = 1;
      else
        len = 4;
    }
    if (r >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(r);
    }
    i += len;
  }
  return out;
}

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
      out.push_back(narrowWTF8(data.data() + from, i - from));
      from = i + 1;
    }
  }
  if (from < data.size()) out.push_back(narrowWTF8(data.data() + from, data.size() - from));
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
    data += widenWTF8(e);
    data += L'\0';
  }
  data += L'\0';
  st = RegSetValueExW(key.get(), kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return base::FromSysCode(static_cast<uint32_t>(st));
  return base::Error::success();
}

}  // namespace deferdel

// Windows path functions with the semantics of Go's path/filepath on Windows
// (both slashes separate, drive letters, UNC and device volumes), on every host.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::winpath {

inline constexpr char kSeparator = '\\';

bool IsSeparator(char c);

// The leading volume: "C:", "\\host\share", "\\.\C:", or "".
std::string VolumeName(std::string_view path);
// The shortest equivalent path: one separator (backslash) between elements, no "."
// elements, ".." resolved where possible, no trailing separator; "." for empty.
std::string Clean(std::string_view path);
// Joins the non-empty elements with one separator and cleans the result; "" when
// all are empty. Join("C:", "f") is "C:f".
std::string Join(const std::vector<std::string_view>& elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join(std::vector<std::string_view>{std::string_view(elems)...});
}
// Everything but the last element, cleaned; "." for a bare name.
std::string Dir(std::string_view path);
// The last element (trailing separators removed); "." for "", "\" for a root.
std::string Base(std::string_view path);
// The extension of the last element, with its dot; "" when none.
std::string Ext(std::string_view path);
// Split into directory (with its trailing separator) and file name.
std::pair<std::string, std::string> Split(std::string_view path);
// Absolute: a volume followed by a separator, or any UNC/device path.
bool IsAbs(std::string_view path);
// Turns every slash into a backslash.
std::string FromSlash(std::string_view path);
std::string ToSlash(std::string_view path);

// The form a full path is handed to the file system in: a drive path becomes
// "\\?\" + Clean(path), a UNC path "\\?\UNC\host\share\...". Without the prefix the
// Win32 layer rewrites names before the file system sees them (a trailing dot or
// blank is cut, "CON" or "aux.txt" in any folder names the device), so such an
// entry could not be reached, and a path of MAX_PATH or more is refused. Paths that
// already carry a "\\?\" or "\\.\" prefix and relative paths are returned unchanged
// (slashes turned into backslashes).
//   Extended("C:/a/b/../CON") == "\\?\C:\a\CON"
std::string Extended(std::string_view path);

// ASCII-only case folding, the way the program compares names it generated itself.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether two paths name the same entry after Clean, ignoring ASCII case.
bool SamePath(std::string_view a, std::string_view b);

}  // namespace base::winpath

// Trusted-location tests and the environment filter used before other programs are
// started: path comparison form, "strictly inside" test, reparse checks of a folder
// and its parent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace syspaths {

// The comparison form of a path: backslashes become slashes, the result is cleaned
// as a slash-separated path (duplicate separators, "." and ".." elements and a
// trailing slash removed) and lower-cased rune by rune (Unicode simple mapping).
//
//   norm("C:\\Program Files\\.\\Foo\\")  // "c:/program files/foo"
std::string norm(std::string_view path);

// Whether path lies strictly inside one of dirs, either slash, with letter case
// compared as the Windows file system compares it (base::UpperUnits): a look-alike such as
// "Fİles" (U+0130) is another folder there, so it is not inside "Files" here either.
// Directory entries that are empty or have no drive colon are skipped; a path equal
// to a directory is not inside it.
//
//   UnderAnyDir("C:\\PROGRAM FILES\\Foo\\u.exe", {"c:/program files"})  // true
bool UnderAnyDir(std::string_view path, const std::vector<std::string>& dirs);

// A copy of env (KEY=value entries) without the entries whose key equals name,
// ignoring case; the others keep their order. An entry without "=", or whose first
// character is "=", is compared as a whole.
//
//   FilterEnv(env, "KESTROVA_SERVICE_NAME")
std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name);

// Reads the attribute bits of one entry without following links.
using AttributesFunc = std::function<base::Result<uint32_t>(const std::string& path)>;

// The system's reader: GetFileAttributesW on Windows; on Linux the attributes the
// mapped file system synthesises for the entry itself.
base::Result<uint32_t> fileAttributes(const std::string& path);

// The directories AnyReparseOnPath checks, in order: the cleaned dir and its parent.
std::vector<std::string> markerReparseCheckDirs(const std::string& dir);

// Whether dir or its parent carries the reparse-point attribute. The first one that
// does answers true without reading the rest; a failed read is
// "attributes of %s: %w".
base::Result<bool> AnyReparseOnPath(const std::string& dir, const AttributesFunc& attrs);
base::Result<bool> AnyReparseOnPath(const std::string& dir);

}  // namespace syspaths

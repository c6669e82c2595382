// Operating-system error codes as errors (Win32 codes on Windows, errno on Linux),
// their category sentinels, and the "op path: error" wrapper of file operations.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// Categories a system error reports through Is: "file does not exist",
// "file already exists", "permission denied".
extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrPermission;

// A system error code with its system text. Is(err, ErrNotExist) holds for the
// codes that mean "not found" on the platform (Windows 2 and 3; ENOENT only, so an
// ENOTDIR from a file in the path's place is not "not found"), ErrExist for 80 and
// 183 (EEXIST, ENOTEMPTY), ErrPermission for 5 (EACCES, EPERM).
class SysError : public ErrorNode {
 public:
  SysError(uint32_t code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string message() const override { return Text; }
  std::vector<Error> unwrap() const override;
  uint32_t Code;
  std::string Text;
};

// The error for a Win32 code (with FormatMessage's text, or "Winapi error #N" when the
// system has none) on Windows; for an errno value elsewhere.
Error FromSysCode(uint32_t code);
// The calling thread's last error (GetLastError / errno).
Error LastSysError();

// The code of the first SysError in the chain, or 0.
uint32_t SysCode(const Error& err);

// "op path: err", with err reachable (Go's *PathError).
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err)
      : Op(std::move(op)), Path(std::move(path)), Err(std::move(err)) {}
  std::string message() const override { return Op + " " + Path + ": " + Err.message(); }
  std::vector<Error> unwrap() const override { return {Err}; }
  std::string Op;
  std::string Path;
  Error Err;
};

inline Error MakePathError(std::string op, std::string path, Error err) {
  return Make<PathError>(std::move(op), std::move(path), std::move(err));
}

// Windows error codes the program tests for by number.
namespace win32err {
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kObjectNotFound = 4312;
}  // namespace win32err

}  // namespace base

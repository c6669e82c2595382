// System error codes: text, category and lookup.
#include "base/syserr.h"

#include <cerrno>
#include <cstring>

#include "base/fmt.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf8.h"
#include "base/win32_owners.h"
#endif

namespace base {

const Error ErrNotExist = New("file does not exist");
const Error ErrExist = New("file already exists");
const Error ErrPermission = New("permission denied");

// Gives at most one category, which is what lets Is match a sentinel through a SysError. A code
// outside the lists has none and is known only by its number and text.
std::vector<Error> SysError::unwrap() const {
#ifdef _WIN32
  switch (Code) {
    case win32err::kFileNotFound:
    case win32err::kPathNotFound:
      return {ErrNotExist};
    case win32err::kFileExists:
    case win32err::kAlreadyExists:
      return {ErrExist};
    case win32err::kAccessDenied:
      return {ErrPermission};
    default:
      return {};
  }
#else
  switch (Code) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
    case ENOTEMPTY:
      return {ErrExist};
    case EACCES:
    case EPERM:
      return {ErrPermission};
    default:
      return {};
  }
#endif
}

Error FromSysCode(uint32_t code) {
#ifdef _WIN32
  win::UniqueLocal<wchar_t> buf;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is where the allocation goes.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = utf8::Narrow(std::wstring_view(buf.get(), n));
    // System messages end in a line break, which would split the line once the text is wrapped
    // into a longer error.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (text.empty()) text = Sprintf("Winapi error #%d", code);
  return Make<SysError>(code, text);
#else
  // The text is copied into the SysError, because a later strerror call may reuse its buffer.
  return Make<SysError>(code, std::strerror(static_cast<int>(code)));
#endif
}

// Call this straight after the failing call: another system call in between can overwrite the
// thread's code.
Error LastSysError() {
#ifdef _WIN32
  return FromSysCode(GetLastError());
#else
  return FromSysCode(static_cast<uint32_t>(errno));
#endif
}

uint32_t SysCode(const Error& err) {
  auto s = As<SysError>(err);
  // A SysError whose code is 0 gives the same answer as a chain without one.
  return s ? s->Code : 0;
}

}  // namespace base

// Small Windows reads that several packages make the same way: a registry string as
// stored, and the owner of an open file as a SID string.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "base/error.h"

namespace base::win {

// A REG_SZ or REG_EXPAND_SZ value as stored: no expansion, ended at the first NUL (a
// stored string may or may not carry its terminator). Another type fails with
// "unexpected key value type"; a registry failure is its system error.
Result<std::string> ReadRegString(HKEY key, const wchar_t* name);

// The owner of the open file h as a SID string ("S-1-5-18"). Failures read
// "owner of <path>: ...".
Result<std::string> FileOwnerSid(HANDLE h, const std::string& path);

}  // namespace base::win
#endif

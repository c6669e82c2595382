// What both stand-in tools share: writing bytes to standard output and the system's
// text for an error code.
#pragma once

#include <windows.h>

#include <string>

namespace winetools {

// Writes text to standard output as it is (the tools build their own CRLF line ends).
void Out(const std::string& text);

// The message for code without its trailing line end ("Access is denied."): Windows'
// wording for the service and parameter errors, else the system's.
std::string SysText(DWORD code);

// Lower-case ASCII, for comparing options and names without case.
std::wstring Lower(std::wstring s);

}  // namespace winetools

// Linux has no known folders, Windows directory or WOW64: the sources fail (or say
// "no WOW64"), so that the portable logic above them builds and takes its error
// paths. Tests pass their own sources.
#include "base/error.h"
#include "syspaths/knownfolders.h"

namespace syspaths {

namespace {
base::Error unavailable() { return base::New("known folders are not available on this platform"); }
}  // namespace

base::Result<std::string> KnownProgramFiles() { return unavailable(); }
base::Result<std::string> KnownProgramFilesX86() { return unavailable(); }
base::Result<std::string> KnownProgramData() { return unavailable(); }
base::Result<std::string> KnownCommonPrograms() { return unavailable(); }
base::Result<std::string> KnownPublicDesktop() { return unavailable(); }
base::Result<std::string> WindowsDir() {
  return base::New("the Windows directory is not available on this platform");
}
base::Result<std::string> SystemDir() {
  return base::New("the system directory is not available on this platform");
}
base::Result<bool> ProcessIsWow64() { return false; }

}  // namespace syspaths

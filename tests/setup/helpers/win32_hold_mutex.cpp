// Holds Setup's single-instance mutex until a release file appears (or a minute has
// passed), so the end-to-end check can start Setup while "another Setup" runs.
// Usage: kv-hold-setup-mutex.exe RELEASE-FILE; prints "held" once it owns the name.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "setup/entry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv-hold-setup-mutex RELEASE-FILE\n");
    return 2;
  }
  std::wstring name = base::utf8::Widen(setup::kSingleInstanceMutex);
  base::win::UniqueHandle h(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!h || GetLastError() == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "could not take the mutex (error %lu)\n", GetLastError());
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::wstring release = base::utf8::Widen(argv[1]);
  for (int i = 0; i < 1200 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  return 0;
}

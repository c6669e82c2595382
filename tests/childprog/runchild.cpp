// The child the runner tests start on Windows. Its verbs run in order, each doing one
// thing the test can observe:
//   args A...    writes each following argument as UTF-8 plus a NUL, then ends
//   exit N       ends with code N (0x... accepted, the full 32 bits)
//   outerr       writes out1, err1, out2, err2 alternately to stdout and stderr
//   lots N       writes N bytes to stdout
//   sleep MS     sleeps
//   env NAME     writes the variable's value, or "unset", and a newline
//   cwd          writes the current directory
//   touch PATH   creates the file
//   waitfile P   waits until the file exists
//   spawn MS     starts a copy of itself that sleeps MS and shares our standard
//                handles, and writes its process id and a newline
#include <windows.h>

#include <cwchar>
#include <string>

#include "base/win32_owners.h"

namespace {

void put(HANDLE h, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return;
    done += n;
  }
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

unsigned long number(const wchar_t* s) { return std::wcstoul(s, nullptr, 0); }

int spawnSleeper(HANDLE out, const wchar_t* ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep " + ms;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return 101;
  }
  base::win::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  put(out, std::to_string(pi.dwProcessId) + "\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  for (int i = 1; i < argc; ++i) {
    std::wstring verb = argv[i];
    bool hasValue = i + 1 < argc;
    if (verb == L"args") {
      for (int j = i + 1; j < argc; ++j) put(out, narrow(argv[j]) + std::string(1, '\0'));
      return 0;
    } else if (verb == L"outerr") {
      put(out, "out1");
      put(err, "err1");
      put(out, "out2");
      put(err, "err2");
      continue;
    } else if (verb == L"cwd") {
      wchar_t dir[MAX_PATH];
      DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
      put(out, narrow(std::wstring(dir, n)));
      continue;
    } else if (!hasValue) {
      return 100;
    } else if (verb == L"exit") {
      return static_cast<int>(number(argv[i + 1]));
    } else if (verb == L"lots") {
      std::string chunk(64 * 1024, 'x');
      for (unsigned long left = number(argv[i + 1]); left > 0;) {
        unsigned long n = left < chunk.size() ? left : chunk.size();
        put(out, chunk.substr(0, n));
        left -= n;
      }
    } else if (verb == L"sleep") {
      Sleep(number(argv[i + 1]));
    } else if (verb == L"env") {
      wchar_t value[4096];
      DWORD n = GetEnvironmentVariableW(argv[i + 1], value, 4096);
      put(out,
          (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "unset" : narrow(std::wstring(value, n))) +
              "\n");
    } else if (verb == L"touch") {
      base::win::UniqueFileHandle f(
          CreateFileW(argv[i + 1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      if (!f) return 102;
    } else if (verb == L"waitfile") {
      while (GetFileAttributesW(argv[i + 1]) == INVALID_FILE_ATTRIBUTES) Sleep(5);
    } else if (verb == L"spawn") {
      if (int rc = spawnSleeper(out, argv[i + 1])) return rc;
    } else {
      return 100;
    }
    ++i;
  }
  return 0;
}

// The end-to-end scenarios' hands inside a Wine prefix (scripts/e2e), so that no test
// hook lives in the product:
//
//   kv-e2e-helper.exe run BOX-DIR PROGRAM [ARGS...]
//       starts PROGRAM with our standard streams and, while it runs, answers every
//       message box whose caption ends in "Kestrova": its static text is written,
//       exactly as shown (UTF-8), to BOX-DIR\box-N.txt (N = 1, 2, ... in the order the
//       boxes appeared) and printed after "box N: " on standard output, then its OK
//       button is pressed. Exits with PROGRAM's exit code, and writes it in decimal to
//       BOX-DIR\exit-code.txt too: a Unix exit status keeps only its low 8 bits, and
//       the deployment codes (1618, 3010...) need all of them.
//   kv-e2e-helper.exe run --close-when TRIGGER-FILE BOX-DIR PROGRAM [ARGS...]
//       the same, and once TRIGGER-FILE exists, asks Setup's window to close as its close
//       box does (WM_CLOSE to each top-level window of PROGRAM's process that is not a
//       message box) and prints "closed".
//   kv-e2e-helper.exe run-line BOX-DIR COMMAND-LINE
//       the same for a whole command line, started as the shell starts an uninstall
//       entry's UninstallString (the program named by the line itself).
//   kv-e2e-helper.exe hold FILE RELEASE-FILE
//       opens FILE with share mode 0 (as the apply lock does), prints "held", and keeps
//       it open until RELEASE-FILE exists (at most five minutes).
//   kv-e2e-helper.exe queue-delete PATH...
//       queues each PATH for deletion at the next start (MoveFileEx, delay until reboot).
//
// Exit codes of the helper's own failures: 100 usage, 101 the program or file could
// not be opened, 102 a box could not be written down.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/win32_owners.h"

namespace {

constexpr int kUsage = 100, kCannotStart = 101, kCannotRecord = 102;
constexpr const wchar_t kCaptionEnd[] = L"Kestrova";

// One argument as the Microsoft C runtime splits a command line back into arguments.
void appendArg(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

std::wstring className(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return name;
}

// A window's text through WM_GETTEXT, which the system carries across processes.
std::wstring windowText(HWND w) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len)) return L"";
  std::wstring text(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           2000, &got))
    return L"";
  text.resize(got);
  return text;
}

bool captionIsSetups(const std::wstring& caption) {
  const std::wstring end = kCaptionEnd;
  return caption.size() >= end.size() && caption.compare(caption.size() - end.size(), end.size(), end) == 0;
}

// The visible dialog boxes captioned like Setup's message boxes.
std::vector<HWND> setupBoxes() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND w, LPARAM out) -> BOOL {
        if (IsWindowVisible(w) && className(w) == L"#32770" && captionIsSetups(windowText(w)))
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The message of a box: its longest static text (the icon is a static without text).
std::wstring boxMessage(HWND box) {
  std::wstring best;
  EnumChildWindows(
      box,
      [](HWND w, LPARAM out) -> BOOL {
        auto* best = reinterpret_cast<std::wstring*>(out);
        if (_wcsicmp(className(w).c_str(), L"Static") == 0) {
          std::wstring t = windowText(w);
          if (t.size() > best->size()) *best = std::move(t);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&best));
  return best;
}

bool writeFile(const std::wstring& path, const std::string& bytes) {
  base::win::UniqueFileHandle f(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD wrote = 0;
  return f && WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) &&
         wrote == bytes.size();
}

// Asks every top-level window of process pid, other than a dialog box, to close.
int closeWindowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    int posted;
  } search{pid, 0};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == s->pid && IsWindowVisible(w) && className(w) != L"#32770" &&
            PostMessageW(w, WM_CLOSE, 0, 0))
          ++s->posted;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.posted;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// app: the program, or null to let the command line name it as the shell does;
// closeWhen: "" for none; otherwise the file whose appearance asks for the close.
int runAnswering(const std::wstring& boxDir, const wchar_t* app, std::wstring cmd,
                 const std::wstring& closeWhen) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "kv-e2e-helper: cannot start %s (error %lu)\n", base::utf8::Narrow(cmd).c_str(),
                 GetLastError());
    return kCannotStart;
  }
  base::win::UniqueHandle process(pi.hProcess), thread(pi.hThread);

  std::set<HWND> answered;  // a pressed box may stay on screen for a moment
  int boxes = 0;
  bool closed = closeWhen.empty();
  for (;;) {
    bool ended = WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0;
    // Until a window took the request: the trigger may come before the window is up.
    if (!ended && !closed && exists(closeWhen) && closeWindowsOf(pi.dwProcessId) > 0) {
      closed = true;
      std::printf("closed\n");
      std::fflush(stdout);
    }
    std::set<HWND> shown;
    for (HWND box : setupBoxes()) {
      shown.insert(box);
      if (answered.count(box)) continue;
      std::string text = base::utf8::Narrow(boxMessage(box));
      std::wstring file = boxDir + L"\\box-" + std::to_wstring(++boxes) + L".txt";
      if (!writeFile(file, text)) {
        std::fprintf(stderr, "kv-e2e-helper: cannot write %s (error %lu)\n", base::utf8::Narrow(file).c_str(),
                     GetLastError());
        TerminateProcess(process.get(), kCannotRecord);
        return kCannotRecord;
      }
      std::printf("box %d: %s\n", boxes, text.c_str());
      std::fflush(stdout);
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
      answered.insert(box);
    }
    // Forget boxes that are gone: their handles may be given to a later box.
    for (auto it = answered.begin(); it != answered.end();)
      it = shown.count(*it) ? std::next(it) : answered.erase(it);
    if (ended) break;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  writeFile(boxDir + L"\\exit-code.txt", std::to_string(code));
  return static_cast<int>(code);
}

int holdFile(const std::wstring& path, const std::wstring& release) {
  base::win::UniqueFileHandle f(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    std::fprintf(stderr, "kv-e2e-helper: cannot open %s (error %lu)\n", base::utf8::Narrow(path).c_str(),
                 GetLastError());
    return kCannotStart;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (int i = 0; i < 3000 && !exists(release); ++i) Sleep(100);
  return 0;
}

int queueDeletes(const std::vector<std::wstring>& paths) {
  for (const std::wstring& p : paths) {
    if (!MoveFileExW(p.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      std::fprintf(stderr, "kv-e2e-helper: cannot queue %s (error %lu)\n", base::utf8::Narrow(p).c_str(),
                   GetLastError());
      return kCannotStart;
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  auto run = [&](const std::wstring& boxDir, size_t from, const std::wstring& closeWhen) {
    std::wstring cmd;
    for (auto a = args.begin() + from; a != args.end(); ++a) appendArg(cmd, *a);
    return runAnswering(boxDir, args[from].c_str(), cmd, closeWhen);
  };
  if (args.size() >= 5 && args[0] == L"run" && args[1] == L"--close-when") return run(args[3], 4, args[2]);
  if (args.size() >= 3 && args[0] == L"run") return run(args[1], 2, L"");
  if (args.size() == 3 && args[0] == L"run-line") return runAnswering(args[1], nullptr, args[2], L"");
  if (args.size() == 3 && args[0] == L"hold") return holdFile(args[1], args[2]);
  if (args.size() >= 2 && args[0] == L"queue-delete") return queueDeletes({args.begin() + 1, args.end()});
  std::fprintf(
      stderr,
      "usage: kv-e2e-helper run [--close-when TRIGGER-FILE] BOX-DIR PROGRAM [ARGS...] | run-line BOX-DIR "
      "COMMAND-LINE | hold FILE RELEASE-FILE | queue-delete PATH...\n");
  return kUsage;
}

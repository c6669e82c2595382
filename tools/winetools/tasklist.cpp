// A stand-in for Windows' tasklist.exe in Wine test prefixes (never part of the
// product): Wine's own prints nothing. Lists the processes of a toolhelp snapshot the
// way Windows does, with the filters and formats the installer uses:
//
//   tasklist [/FI "PID eq|ne N"] [/FI "IMAGENAME eq|ne NAME"] ... [/FO TABLE|CSV] [/NH]
//
// Filters combine with AND; names compare without case, and a NAME ending in * matches
// every name that begins with the rest. When nothing matches, the informational line
// Windows prints goes to standard output and the exit code is 0.
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/utf8.h"
#include "base/win32_owners.h"
#include "console.h"

namespace {

using base::Sprintf;
using base::utf8::Narrow;
using base::win::UniqueFileHandle;
using base::win::UniqueHandle;
using winetools::Lower;
using winetools::Out;

// One parsed /FI condition. byPid decides which of pid and image is compared; the other keeps its
// default.
struct Filter {
  bool byPid = false;  // else by image name
  bool equal = true;   // eq, else ne
  DWORD pid = 0;
  // Never empty once parseFilter has returned true, which matches() needs because it reads the
  // last character.
  std::wstring image;  // lower case
};

// One output row. The zero defaults stay in place when a process cannot be queried, so the row is
// still printed.
struct Task {
  std::string image;
  DWORD pid = 0;
  DWORD session = 0;
  SIZE_T workingSetKb = 0;
};

int invalid(const std::wstring& arg) {
  Out(Sprintf("ERROR: Invalid argument/option - '%s'.\r\nType \"TASKLIST /?\" for usage.\r\n", Narrow(arg)));
  return 1;
}

int badFilter() {
  Out("ERROR: The search filter cannot be recognized.\r\n");
  return 1;
}

// Splits on spaces only. A run of spaces counts as one separator, so no empty words come out.
std::vector<std::wstring> words(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == L' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != L' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "PID eq 1234", "IMAGENAME eq kestrovad.exe" (the name may hold blanks).
bool parseFilter(const std::wstring& text, Filter& f) {
  auto w = words(text);
  if (w.size() < 3) return false;
  std::wstring key = Lower(w[0]);
  std::wstring op = Lower(w[1]);
  if (op != L"eq" && op != L"ne") return false;
  // f is already changed here although parsing may still fail, so callers must drop it when the
  // result is false.
  f.equal = op == L"eq";
  // The value is cut from the original text rather than rebuilt from the words, so blanks inside
  // an image name survive as typed. The first hit is the operator itself, because neither "pid"
  // nor "imagename" contains "eq" or "ne".
  size_t valueAt = text.find(w[1]) + w[1].size();
  std::wstring value = text.substr(valueAt);
  while (!value.empty() && value.front() == L' ') value.erase(value.begin());
  while (!value.empty() && value.back() == L' ') value.pop_back();
  if (key == L"pid") {
    // Ten digits are enough for the largest DWORD, 4294967295, and keep v far from overflowing its
    // 64 bits. The range check after the loop then turns away values such as 4294967296.
    if (w.size() != 3 || value.empty() || value.size() > 10) return false;
    unsigned long long v = 0;
    for (wchar_t c : value) {
      if (c < L'0' || c > L'9') return false;
      v = v * 10 + static_cast<unsigned>(c - L'0');
    }
    if (v > 0xFFFFFFFFull) return false;
    f.byPid = true;
    f.pid = static_cast<DWORD>(v);
    return true;
  }
  if (key == L"imagename") {
    f.image = Lower(value);
    return !f.image.empty();
  }
  return false;
}

bool matches(const Filter& f, DWORD pid, const std::wstring& lowerImage) {
  bool hit;
  if (f.byPid) {
    hit = pid == f.pid;
  } else if (f.image.back() == L'*') {
    // Compares only the part before the asterisk: "setup*" checks five characters. A shorter image
    // name compares unequal, and a lone "*" compares zero characters and so matches every process.
    hit = lowerImage.compare(0, f.image.size() - 1, f.image, 0, f.image.size() - 1) == 0;
  } else {
    hit = lowerImage == f.image;
  }
  return f.equal ? hit : !hit;
}

// 7312 -> "7,312"
std::string grouped(SIZE_T n) {
  // A comma goes in wherever a multiple of three digits remains. For 7312, three remain at i = 1,
  // giving "7,312"; the i > 0 test keeps 312 from becoming ",312".
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string sessionName(DWORD session) { return session == 0 ? "Services" : "Console"; }

std::string csvLine(const Task& t) {
  return Sprintf("\"%s\",\"%d\",\"%s\",\"%d\",\"%s K\"\r\n", t.image, t.pid, sessionName(t.session),
                 t.session, grouped(t.workingSetKb));
}

std::string padRight(std::string s, size_t width) {
  // Longer text is cut so that the columns after it stay aligned.
  if (s.size() > width) s.resize(width);
  return s + std::string(width - s.size(), ' ');
}

// Unlike padRight, this never cuts: a number too wide for its column pushes the row out instead of
// losing digits.
std::string padLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The widths 25, 8, 16, 11 and 12 must agree with the header and ruler lines in wmain.
std::string tableLine(const Task& t) {
  return padRight(t.image, 25) + " " + padLeft(std::to_string(t.pid), 8) + " " +
         padRight(sessionName(t.session), 16) + " " + padLeft(std::to_string(t.session), 11) + " " +
         padLeft(grouped(t.workingSetKb) + " K", 12) + "\r\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<Filter> filters;
  bool csv = false;
  bool header = true;
  for (int i = 1; i < argc; ++i) {
    // Lowered for comparison only; error messages quote argv as the user typed it.
    std::wstring arg = Lower(argv[i]);
    if (arg == L"/fi" || arg == L"-fi") {
      // i has already moved past the option, so i - 1 names the option that lacks its value.
      if (++i >= argc) return invalid(argv[i - 1]);
      Filter f;
      if (!parseFilter(argv[i], f)) return badFilter();
      filters.push_back(f);
    } else if (arg == L"/fo" || arg == L"-fo") {
      if (++i >= argc) return invalid(argv[i - 1]);
      std::wstring fmt = Lower(argv[i]);
      if (fmt == L"csv") {
        csv = true;
      } else if (fmt == L"table") {
        // Resets csv, so the last /FO given wins.
        csv = false;
      } else {
        return invalid(argv[i]);
      }
    } else if (arg == L"/nh" || arg == L"-nh") {
      header = false;
    } else {
      return invalid(argv[i]);
    }
  }

  UniqueFileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) {
    Out(Sprintf("ERROR: %s\r\n", winetools::SysText(GetLastError())));
    return 1;
  }
  std::vector<Task> tasks;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless dwSize is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    std::wstring lower = Lower(pe.szExeFile);
    bool keep = true;
    // With no filters keep stays true and every process is listed; one failed filter is enough to
    // drop it.
    for (const Filter& f : filters) keep = keep && matches(f, pe.th32ProcessID, lower);
    if (!keep) continue;
    Task t;
    t.image = Narrow(pe.szExeFile);
    t.pid = pe.th32ProcessID;
    ProcessIdToSessionId(pe.th32ProcessID, &t.session);
    // Opening can be refused, for example for protected system processes. The task is then still
    // listed, with "0 K" as its memory.
    if (UniqueHandle h{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID)}) {
      PROCESS_MEMORY_COUNTERS pmc{};
      if (GetProcessMemoryInfo(h.get(), &pmc, sizeof pmc)) t.workingSetKb = pmc.WorkingSetSize / 1024;
    }
    tasks.push_back(t);
  }

  // Returns before any header is built, so /FO and /NH make no difference to an empty result.
  if (tasks.empty()) {
    Out("INFO: No tasks are running which match the specified criteria.\r\n");
    return 0;
  }
  std::string out;
  if (csv) {
    if (header) out += "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
    for (const Task& t : tasks) out += csvLine(t);
  } else {
    if (header) {
      out += "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n";
      out += "========================= ======== ================ =========== ============\r\n";
    }
    for (const Task& t : tasks) out += tableLine(t);
  }
  Out(out);
  return 0;
}

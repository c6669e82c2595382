// kv-fwpstate.exe: reads (and for tests, plans failures in) the stand-in filtering
// engine of a Wine test prefix, and watches a service and the blocks over time.
//
//   kv-fwpstate show                       every object, one a line
//   kv-fwpstate fault OP IMAGE SKIP COUNT HR   plan a failure (HR in hex)
//   kv-fwpstate clear-faults
//   kv-fwpstate hold SUBLAYER              a dynamic session holding that sublayer,
//                                          "held" on standard output, then waits to die
//   kv-fwpstate watch SERVICE OUT STOP     every 50 ms one line "MS STATE SETUP DAEMON"
//                                          until the file STOP exists
// STATE is RUNNING, DOWN (registered, not running) or ABSENT (not registered); SETUP and
// DAEMON count the block filters in Setup's sublayer and in the service's.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwpstate.h"

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

const char* serviceState(SC_HANDLE scm, const wchar_t* name) {
  SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
  if (svc == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? "ABSENT" : "UNKNOWN";
  SERVICE_STATUS st{};
  bool ok = QueryServiceStatus(svc, &st);
  CloseServiceHandle(svc);
  if (!ok) return "UNKNOWN";
  return st.dwCurrentState == SERVICE_RUNNING ? "RUNNING" : "DOWN";
}

int watch(const wchar_t* service, const wchar_t* out, const wchar_t* stop) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    std::fprintf(stderr, "kv-fwpstate: OpenSCManager failed %lu\n", GetLastError());
    return 1;
  }
  FILE* f = _wfopen(out, L"w");
  if (f == nullptr) {
    std::fprintf(stderr, "kv-fwpstate: cannot write %ls\n", out);
    return 1;
  }
  ULONGLONG t0 = GetTickCount64();
  ULONGLONG next = t0;
  for (;;) {
    const char* state = serviceState(scm, service);
    int setup = 0, daemon = 0;
    {
      fwpstate::Lock lock;
      fwpstate::State s = fwpstate::Load();
      s.DropDead();
      setup = s.BlockFilters(fwpstate::kSetupSubLayer);
      daemon = s.BlockFilters(fwpstate::kDaemonSubLayer);
    }
    std::fprintf(f, "%llu %s %d %d\n", static_cast<unsigned long long>(GetTickCount64() - t0), state, setup,
                 daemon);
    std::fflush(f);
    if (GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES) break;
    next += 50;
    ULONGLONG now = GetTickCount64();
    if (next > now)
      Sleep(static_cast<DWORD>(next - now));
    else
      next = now;  // a slow sample: the next one 50 ms from now, no burst
  }
  std::fclose(f);
  CloseServiceHandle(scm);
  return 0;
}

// Through the fwpuclnt.dll beside this program (or the system's): a dynamic session that
// adds one sublayer and stays open until the process is ended.
int hold(const wchar_t* keyText) {
  GUID key{};
  if (!fwpstate::ParseGuid(narrow(keyText), &key)) return 2;
  HMODULE m = LoadLibraryW(L"fwpuclnt.dll");
  if (m == nullptr) return 1;
  using OpenFn = DWORD WINAPI(const wchar_t*, UINT32, void*, const void*, HANDLE*);
  using AddFn = DWORD WINAPI(HANDLE, const void*, void*);
  auto* open = reinterpret_cast<OpenFn*>(reinterpret_cast<void*>(GetProcAddress(m, "FwpmEngineOpen0")));
  auto* add = reinterpret_cast<AddFn*>(reinterpret_cast<void*>(GetProcAddress(m, "FwpmSubLayerAdd0")));
  if (open == nullptr || add == nullptr) return 1;
  uint8_t session[72] = {};
  session[32] = 1;  // FWPM_SESSION_FLAG_DYNAMIC
  HANDLE engine = nullptr;
  if (open(nullptr, 0xFFFFFFFF, nullptr, session, &engine) != 0) return 1;
  uint8_t subLayer[72] = {};
  std::memcpy(subLayer, &key, sizeof key);
  if (add(engine, subLayer, nullptr) != 0) return 1;
  std::puts("held");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kv-fwpstate show | fault OP IMAGE SKIP COUNT HR | clear-faults | hold SUBLAYER |"
               " watch SERVICE OUT STOP\n");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return usage();
  std::wstring cmd = argv[1];
  if (cmd == L"show" && argc == 2) {
    fwpstate::Lock lock;
    fwpstate::State s = fwpstate::Load();
    s.DropDead();
    fwpstate::Save(s);
    std::fputs(fwpstate::Describe(s).c_str(), stdout);
    return 0;
  }
  if (cmd == L"fault" && argc == 7) {
    fwpstate::Fault x;
    x.op = narrow(argv[2]);
    x.image = narrow(argv[3]);
    x.skip = _wtoi(argv[4]);
    x.count = _wtoi(argv[5]);
    x.status = static_cast<DWORD>(wcstoul(argv[6], nullptr, 16));
    fwpstate::Lock lock;
    fwpstate::State s = fwpstate::Load();
    s.faults.push_back(x);
    return fwpstate::Save(s) ? 0 : 1;
  }
  if (cmd == L"clear-faults" && argc == 2) {
    fwpstate::Lock lock;
    fwpstate::State s = fwpstate::Load();
    s.faults.clear();
    return fwpstate::Save(s) ? 0 : 1;
  }
  if (cmd == L"hold" && argc == 3) return hold(argv[2]);
  if (cmd == L"watch" && argc == 5) return watch(argv[2], argv[3], argv[4]);
  return usage();
}

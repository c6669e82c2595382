// The stand-in engine's state file: one object a line, read and written under the
// engine's named mutex.
#include "fwpstate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace fwpstate {

namespace {

std::wstring statePath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  // On success n is the length without the terminator; a value of MAX_PATH or more means the
  // buffer was too small.
  if (n == 0 || n >= MAX_PATH) return L"C:\\windows\\kv-fwpstate.txt";
  return std::wstring(dir, n) + L"\\kv-fwpstate.txt";
}

// Digits only, without 0x; Load reads these fields back in base 16.
std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Empty or non-numeric text gives 0, so a field missing from a line reads as 0.
uint64_t parseU64(const std::string& s, int base = 10) { return std::strtoull(s.c_str(), nullptr, base); }

// The rest of the line after the stream's position, without the separating blank.
std::string rest(std::istringstream& in) {
  std::string r;
  std::getline(in, r);
  // Save puts one blank before the name, so only one is removed and a name's own leading blanks
  // survive.
  if (!r.empty() && r[0] == ' ') r.erase(0, 1);
  return r;
}

}  // namespace

const Session* State::FindSession(uint64_t id) const {
  for (const auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

// The pointer goes into the vector: adding or erasing sublayers makes it invalid. Null when no key
// matches.
SubLayer* State::FindSubLayer(const GUID& key) {
  for (auto& s : subLayers)
    if (Equal(s.key, key)) return &s;
  return nullptr;
}

Provider* State::FindProvider(const GUID& key) {
  for (auto& p : providers)
    if (Equal(p.key, key)) return &p;
  return nullptr;
}

// Removes the objects and frees the transaction but leaves the entry in sessions to the caller.
// The id must not be 0, which marks objects that outlive their session.
void State::DropOwnedBy(uint64_t session) {
  auto owned = [session](const auto& o) { return o.owner == session; };
  filters.erase(std::remove_if(filters.begin(), filters.end(), owned), filters.end());
  subLayers.erase(std::remove_if(subLayers.begin(), subLayers.end(), owned), subLayers.end());
  providers.erase(std::remove_if(providers.begin(), providers.end(), owned), providers.end());
  if (txnSession == session) txnSession = 0;
}

void State::DropDead() {
  std::vector<Session> live;
  for (const auto& s : sessions) {
    if (Alive(s.proc)) {
      live.push_back(s);
    } else {
      // DropOwnedBy does not touch sessions, so the loop over them stays valid.
      DropOwnedBy(s.id);
    }
  }
  sessions = std::move(live);
  // Covers a transaction whose session is missing from the list altogether, which the loop above
  // cannot meet.
  if (txnSession != 0 && FindSession(txnSession) == nullptr) txnSession = 0;
  // What a session owned that no longer exists (closed while another one held a copy).
  auto orphan = [this](const auto& o) { return o.owner != 0 && FindSession(o.owner) == nullptr; };
  filters.erase(std::remove_if(filters.begin(), filters.end(), orphan), filters.end());
  subLayers.erase(std::remove_if(subLayers.begin(), subLayers.end(), orphan), subLayers.end());
  providers.erase(std::remove_if(providers.begin(), providers.end(), orphan), providers.end());
}

int State::BlockFilters(const char* subLayer) const {
  GUID key{};
  // Text that is not a GUID counts as a sublayer without filters.
  if (!ParseGuid(subLayer, &key)) return 0;
  int n = 0;
  for (const auto& f : filters)
    if (Equal(f.subLayer, key) && f.action == kActionBlock) n++;
  return n;
}

Lock::Lock() {
  // The mutex is created unowned and then waited for, so the first process and later ones take the
  // same path: CreateMutexW ignores a request for ownership when the mutex already exists.
  m_ = CreateMutexW(nullptr, FALSE, L"Local\\kv-fwp-standin-engine");
  if (m_ != nullptr) WaitForSingleObject(m_, INFINITE);  // WAIT_ABANDONED: ours now
}

Lock::~Lock() {
  if (m_ != nullptr) {
    // Only the owning thread can release a mutex, so a Lock must be destroyed on the thread that
    // made it.
    ReleaseMutex(m_);
    CloseHandle(m_);
  }
}

// Reads one object a line, chosen by its first word; lines with an unknown word are skipped.
// Without a file the defaults stand: no objects, and nextId 1.
State Load() {
  State s;
  HANDLE f =
      CreateFileW(statePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return s;
  std::string text;
  char buf[8192];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(f);

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Accepts a file with CRLF line ends too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "next") {
      std::string v;
      in >> v;
      s.nextId = parseU64(v);
    } else if (kind == "txn") {
      std::string v;
      in >> v;
      s.txnSession = parseU64(v);
    } else if (kind == "session") {
      Session x;
      // Fields are read as text and converted afterwards, so a short line leaves the missing ones
      // empty, which become 0 or a zero GUID.
      std::string id, pid, created, dyn;
      in >> id >> pid >> created >> dyn;
      x.id = parseU64(id);
      x.proc.pid = static_cast<DWORD>(parseU64(pid));
      // The creation time is stored in hex, unlike the pid and ids.
      x.proc.created = parseU64(created, 16);
      x.dynamic = dyn == "dynamic";
      s.sessions.push_back(x);
    } else if (kind == "provider") {
      Provider x;
      std::string key, owner;
      in >> key >> owner;
      ParseGuid(key, &x.key);
      x.owner = parseU64(owner);
      s.providers.push_back(x);
    } else if (kind == "sublayer") {
      SubLayer x;
      std::string key, weight, provider, owner;
      in >> key >> weight >> provider >> owner;
      ParseGuid(key, &x.key);
      x.weight = static_cast<uint16_t>(parseU64(weight));
      ParseGuid(provider, &x.provider);
      x.owner = parseU64(owner);
      // The name comes last on the line because it may hold blanks; the fields before it are split
      // at them.
      x.name = rest(in);
      s.subLayers.push_back(x);
    } else if (kind == "filter") {
      Filter x;
      std::string id, key, layer, sub, provider, weight, action, conds, owner;
      in >> id >> key >> layer >> sub >> provider >> weight >> action >> conds >> owner;
      x.id = parseU64(id);
      ParseGuid(key, &x.key);
      ParseGuid(layer, &x.layer);
      ParseGuid(sub, &x.subLayer);
      ParseGuid(provider, &x.provider);
      x.weight = static_cast<uint8_t>(parseU64(weight));
      x.action = static_cast<uint32_t>(parseU64(action, 16));
      x.conditions = static_cast<uint32_t>(parseU64(conds));
      x.owner = parseU64(owner);
      x.name = rest(in);
      s.filters.push_back(x);
    } else if (kind == "fault") {
      Fault x;
      // Both op and image are single words here, so neither can hold a blank.
      std::string skip, count, status;
      in >> x.op >> x.image >> skip >> count >> status;
      x.skip = static_cast<int>(parseU64(skip));
      x.count = static_cast<int>(parseU64(count));
      x.status = static_cast<DWORD>(parseU64(status, 16));
      s.faults.push_back(x);
    }
  }
  return s;
}

// Writes the lines Load reads, so a change of field order or number base must be made in both.
// Faults with no count left are not written and so vanish from the file.
bool Save(const State& s) {
  std::ostringstream o;
  o << "next " << s.nextId << "\n";
  o << "txn " << s.txnSession << "\n";
  for (const auto& x : s.sessions)
    o << "session " << x.id << " " << x.proc.pid << " " << hex(x.proc.created) << " "
      << (x.dynamic ? "dynamic" : "plain") << "\n";
  for (const auto& x : s.providers) o << "provider " << GuidText(x.key) << " " << x.owner << "\n";
  for (const auto& x : s.subLayers)
    o << "sublayer " << GuidText(x.key) << " " << x.weight << " " << GuidText(x.provider) << " " << x.owner
      << " " << x.name << "\n";
  for (const auto& x : s.filters)
    o << "filter " << x.id << " " << GuidText(x.key) << " " << GuidText(x.layer) << " "
      << GuidText(x.subLayer) << " " << GuidText(x.provider) << " " << static_cast<unsigned>(x.weight) << " "
      << hex(x.action) << " " << x.conditions << " " << x.owner << " " << x.name << "\n";
  for (const auto& x : s.faults)
    if (x.count > 0)
      o << "fault " << x.op << " " << x.image << " " << x.skip << " " << x.count << " " << hex(x.status)
        << "\n";
  std::string text = o.str();

  std::wstring path = statePath();
  // The new text goes to a file beside the old one and replaces it only when complete; a failed
  // write leaves the previous state in place.
  std::wstring tmp = path + L".new";
  HANDLE f =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) && put == text.size();
  CloseHandle(f);
  return ok && MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

Proc Self() {
  Proc p;
  p.pid = GetCurrentProcessId();
  FILETIME c, e, k, u;
  if (GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u))
    p.created = (static_cast<uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
  return p;
}

// The pid alone is not enough, as Windows reuses pids; the creation time must match as well.
bool Alive(const Proc& p) {
  if (p.pid == GetCurrentProcessId()) return Self().created == p.created;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
  if (h == nullptr) return false;
  DWORD code = 0;
  FILETIME c, e, k, u;
  // An ended process can still be opened while someone holds a handle to it, so the exit code is
  // checked too.
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && GetProcessTimes(h, &c, &e, &k, &u) &&
               ((static_cast<uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime) == p.created;
  CloseHandle(h);
  return alive;
}

std::string GuidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// Takes exactly the 36 characters GuidText writes, without braces, in either case. On failure out
// is left as it was, so Load's keys stay zero.
bool ParseGuid(const std::string& text, GUID* out) {
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  if (text.size() != 36 || std::sscanf(text.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3,
                                       &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  out->Data1 = d1;
  out->Data2 = static_cast<unsigned short>(d2);
  out->Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; i++) out->Data4[i] = static_cast<unsigned char>(b[i]);
  return true;
}

bool IsZero(const GUID& g) {
  static const GUID zero{};
  return Equal(g, zero);
}

// A GUID is 16 bytes without padding (4 + 2 + 2 + 8), so comparing the bytes is exact.
bool Equal(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::string SelfImage() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string name;
  // Walks back from the end to the last separator: C:\Tools\Setup.EXE gives setup.exe. Characters
  // outside ASCII become '?'.
  for (DWORD i = n; i > 0; i--) {
    if (path[i - 1] == L'\\' || path[i - 1] == L'/') break;
    name.insert(name.begin(), static_cast<char>(path[i - 1] < 128 ? towlower(path[i - 1]) : '?'));
  }
  return name;
}

// Moves at most one plan per call, the first that matches. With skip 1 and count 2, the first call
// returns 0, the second and third return the status, and the fourth passes.
DWORD TakeFault(State& s, const char* op, bool* changed) {
  *changed = false;
  std::string image = SelfImage();
  for (auto& f : s.faults) {
    if (f.count <= 0 || f.op != op) continue;
    if (f.image != "*" && image.find(f.image) == std::string::npos) continue;
    *changed = true;
    // A plan still skipping ends the search, so a later plan for the same op does not see this
    // call.
    if (f.skip > 0) {
      f.skip--;
      return 0;
    }
    f.count--;
    return f.status;
  }
  return 0;
}

std::string Describe(const State& s) {
  // Owner 0 shows as "kept"; an owner whose session is not in the list shows pid 0.
  auto owner = [&s](uint64_t id) -> std::string {
    if (id == 0) return "kept";
    const Session* x = s.FindSession(id);
    return "dynamic:" + std::to_string(x ? x->proc.pid : 0);
  };
  std::ostringstream o;
  for (const auto& x : s.sessions)
    o << "session " << x.id << " pid=" << x.proc.pid << " " << (x.dynamic ? "dynamic" : "plain")
      << (s.txnSession == x.id ? " transaction" : "") << "\n";
  for (const auto& x : s.providers) o << "provider " << GuidText(x.key) << " " << owner(x.owner) << "\n";
  for (const auto& x : s.subLayers)
    o << "sublayer " << GuidText(x.key) << " weight=" << x.weight << " " << owner(x.owner)
      << " name=" << x.name << "\n";
  for (const auto& x : s.filters)
    o << "filter " << x.id << " sublayer=" << GuidText(x.subLayer) << " layer=" << GuidText(x.layer)
      << " action="
      << (x.action == kActionBlock    ? "block"
          : x.action == kActionPermit ? "permit"
                                      : hex(x.action))
      << " weight=" << static_cast<unsigned>(x.weight) << " conditions=" << x.conditions << " "
      << owner(x.owner) << " name=" << x.name << "\n";
  for (const auto& x : s.faults)
    if (x.count > 0)
      o << "fault " << x.op << " image=" << x.image << " skip=" << x.skip << " count=" << x.count
        << " status=0x" << hex(x.status) << "\n";
  return o.str();
}

}  // namespace fwpstate

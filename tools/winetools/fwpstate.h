// The shared state of the stand-in filtering engine (fwpuclnt.dll of the Wine test
// prefixes): sessions, the one write transaction, providers, sublayers, filters and
// planned failures, kept as a text file in the prefix's Windows folder and changed
// only under one named mutex, so that every process of the prefix sees the same engine.
// Objects of a dynamic session belong to it; when its process is gone (ended, killed,
// crashed) the next reader drops them, as the real engine does when the session dies.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fwpstate {

// The statuses the stand-in answers (the platform's own values).
inline constexpr DWORD kErrFilterNotFound = 0x80320003;
inline constexpr DWORD kErrProviderNotFound = 0x80320005;
inline constexpr DWORD kErrSubLayerNotFound = 0x80320007;
inline constexpr DWORD kErrAlreadyExists = 0x80320009;
inline constexpr DWORD kErrInUse = 0x8032000A;
inline constexpr DWORD kErrNoTxnInProgress = 0x8032000D;
inline constexpr DWORD kErrTxnInProgress = 0x8032000E;
inline constexpr DWORD kErrTimeout = 0x80320012;

inline constexpr uint32_t kActionBlock = 0x1001;
inline constexpr uint32_t kActionPermit = 0x1002;

// The sublayers whose block filters count as "blocked": Setup's upgrade block and the
// product service's kill switch.
inline constexpr const char* kSetupSubLayer = "b3a7d2e1-9c4f-4a86-8e15-2d6f0c7a9b41";
inline constexpr const char* kDaemonSubLayer = "5f1a2b3c-4d5e-6f7a-8b9c-0d1e2f3a4b5c";
inline constexpr const char* kDaemonProvider = "2e8a3c1f-7b4d-4e6a-9f2c-1a5d8b3e7f0c";

// A process told apart from a later one with the same number.
struct Proc {
  DWORD pid = 0;
  uint64_t created = 0;  // FILETIME of its start
};

struct Session {
  uint64_t id = 0;
  Proc proc;
  bool dynamic = false;
};

struct Provider {
  GUID key{};
  uint64_t owner = 0;  // the dynamic session that added it; 0: outlives its session
};

struct SubLayer {
  GUID key{};
  uint16_t weight = 0;
  GUID provider{};  // zero: none
  uint64_t owner = 0;
  std::string name;
};

struct Filter {
  uint64_t id = 0;
  GUID key{};
  GUID layer{};
  GUID subLayer{};
  GUID provider{};
  uint8_t weight = 0;
  uint32_t action = 0;
  uint32_t conditions = 0;
  uint64_t owner = 0;
  std::string name;
};

// A planned failure: the operation op (an export's name) fails with status in processes
// whose image name contains image (lower case; "*" for every process), after skip calls
// that pass, count times.
struct Fault {
  std::string op;
  std::string image;
  int skip = 0;
  int count = 0;
  DWORD status = 0;
};

struct State {
  uint64_t nextId = 1;      // filter ids and session ids
  uint64_t txnSession = 0;  // the session holding the write transaction, 0: none
  std::vector<Session> sessions;
  std::vector<Provider> providers;
  std::vector<SubLayer> subLayers;
  std::vector<Filter> filters;
  std::vector<Fault> faults;

  const Session* FindSession(uint64_t id) const;
  SubLayer* FindSubLayer(const GUID& key);
  Provider* FindProvider(const GUID& key);
  // Drops the sessions of processes that are gone, and with them what their dynamic
  // sessions added and the transaction they held.
  void DropDead();
  // Drops everything the session owned (when it closes or its process ends).
  void DropOwnedBy(uint64_t session);
  // Block filters in the sublayer given as text.
  int BlockFilters(const char* subLayer) const;
};

// Holds the engine's mutex for its lifetime (an abandoned mutex counts as held).
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  HANDLE m_ = nullptr;
};

// Under the lock: the state as stored (empty when there is none yet), and writing it
// back through a temporary file, so that no reader ever sees half of it.
State Load();
bool Save(const State& s);

Proc Self();
bool Alive(const Proc& p);

std::string GuidText(const GUID& g);
bool ParseGuid(const std::string& text, GUID* out);
bool IsZero(const GUID& g);
bool Equal(const GUID& a, const GUID& b);

// The lower-case file name of this process's image.
std::string SelfImage();

// Counts a call of op against the planned failures for this process: the status of
// the one it meets, or 0. changed says whether a plan moved (the state must be saved).
DWORD TakeFault(State& s, const char* op, bool* changed);

// One line per object, for people and for the test scripts.
std::string Describe(const State& s);

}  // namespace fwpstate

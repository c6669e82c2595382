// The stand-in service's kill switch, as the product's service keeps it: while armed,
// block filters (and loopback permits) of its own provider in its own sublayer. It arms
// at start when the test hook says the user armed it, when the Always intent Setup left
// asks for it, when a user's settings ask for the Always mode, or when its sublayer
// still holds filters an earlier run kept. Builds from 10.0.58 on add them in a plain
// session, so they stay in force when the service stops or dies; earlier builds add them
// in a dynamic session that ends with the service, taking them along.
#pragma once

#include <string>

namespace productstub {

class KillSwitch {
 public:
  KillSwitch() = default;
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;
  ~KillSwitch() { Stop(); }

  // Arms when asked (see above); version is the one the service reports. Failures are
  // only logged: a service without a filtering platform runs on unprotected.
  void Start(const std::string& version, bool armedByUser);
  // The service stops: an earlier build's dynamic session ends, and its filters with it.
  void Stop();

 private:
  void* dynamicSession_ = nullptr;
};

// Whether version (two to four dotted numbers) is at least 10.0.58; an unreadable one
// counts as an earlier build.
bool KeepsFiltersWhenStopped(const std::string& version);

}  // namespace productstub

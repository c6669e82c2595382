// The service's state as the health check needs it: whether it is RUNNING and under
// which process number, read from `sc queryex <name>`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "servicectl/servicectl.h"

namespace healthcheck {

// One look at the service. With err set the state could not be read, and running and
// pid say nothing.
struct Snapshot {
  bool running = false;
  uint32_t pid = 0;
  base::Error err;
};

// The snapshot of one `sc queryex` run (its standard output and the run's error). An
// unclassifiable query gives servicectl::ClassifyScQuery's error; a stopped or absent
// service is not running, process 0. Otherwise running when a STATE line's second
// field is exactly "RUNNING", and the process number of the last PID line whose text
// after the colon is a decimal number.
Snapshot snapshotFromQueryEx(std::string_view output, const base::Error& runErr);

inline constexpr base::Duration kSnapshotTimeout = std::chrono::seconds(20);

// Runs hidden `sc queryex <name>` through sc's tool runner (sc.exe from the trusted
// system directory), killed after kSnapshotTimeout, and reads its snapshot.
Snapshot queryServiceSnapshot(servicectl::ServiceControl& sc, const std::string& name);

}  // namespace healthcheck

// The readiness marker: once the service is up it tells the installer which version
// and which process are ready, in <ProgramData>\Kestrova\state\daemon-ready.json.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace productstub {

// The marker's JSON text: {"schema":1,"version":...,"pid":...,"startedAt":...}.
std::string MarkerJSON(const std::string& version, uint32_t pid, const std::string& startedAt);

// A text that differs from one start of the service to the next: the UTC start time
// with nanoseconds and the process number.
std::string StartedAtNow(uint32_t pid);

// <ProgramData>\Kestrova\state, from the known folder.
base::Result<std::string> MarkerDir();

// Writes content to dir\name atomically: a temporary file in the same folder, flushed,
// then renamed over the old one, so a reader never sees half a marker. Creates dir and
// its parent when they are missing.
base::Error WriteFileAtomic(const std::string& dir, const std::string& name, const std::string& content);

}  // namespace productstub

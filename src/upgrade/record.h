// The upgrade's commit record: one small file beside the install directory that says how
// far the running upgrade got (begun → swapped → committed), so that a run killed in the
// middle (Setup ended, the window closed, the power cut) is finished by the next run: an
// upgrade that was never committed is rolled back, a committed one only tidied.
//
// The record lives beside the install directory ("<install>.transaction") rather than
// under ProgramData: Program Files is writable by administrators only, so no standard
// user can plant, replace or link it. It is written atomically (a temporary file,
// flushed, renamed over the record), so a reader sees the old record or the new one.
//
//   upgrade::Record r{upgrade::Phase::Begun, install + ".old", true, true};
//   if (auto err = upgrade::WriteRecord(fs, install, r)) return err;  // before the park
//   ...
//   auto found = upgrade::ReadRecord(fs, install);  // the next run, first thing
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/fs.h"

namespace upgrade {

// How far an upgrade got. Begun: the old install may be (partly) parked; Swapped: the
// new install is being (or has been) promoted; Committed: the new install was proved
// healthy and the parked one is only waiting to be deleted.
enum class Phase { Begun, Swapped, Committed };

struct Record {
  Phase phase = Phase::Begun;
  // Where the previous install is (or is about to be) parked; "" for a fresh install.
  std::string parked;
  // The previous install had its service program, so a rollback starts its service.
  bool hadService = false;
  // The previous service had restart-on-failure recovery actions, which the swap cleared
  // and a rollback sets again.
  bool recoveryActions = false;

  bool operator==(const Record&) const = default;
};

// The file the record of the install directory lives in.
std::string RecordPath(const std::string& installDir);

// The record's text, and its strict reading (a record that does not read is an error, so
// the caller can say so and fall back to what the folders show).
std::string FormatRecord(const Record& r);
base::Result<Record> ParseRecord(std::string_view text);

// Writes the record atomically and durably.
base::Error WriteRecord(host::FileSystem& fs, const std::string& installDir, const Record& r);
// The record, or nullopt when there is none.
base::Result<std::optional<Record>> ReadRecord(host::FileSystem& fs, const std::string& installDir);
// Removes the record; none is success.
base::Error RemoveRecord(host::FileSystem& fs, const std::string& installDir);

std::string_view PhaseName(Phase p);

}  // namespace upgrade

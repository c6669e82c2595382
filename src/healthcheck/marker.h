// The readiness marker the product's service writes into <ProgramData>\Kestrova\state
// once it is ready: how it is read without trusting a link, how its JSON is decoded,
// and whether it may be believed for a given target version and service process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace healthcheck {

inline constexpr const char* kMarkerName = "daemon-ready.json";
// The marker's size limits; the reader takes one byte more, so an oversized marker is
// recognisable as such.
inline constexpr size_t kMaxMarkerBytes = 4096;
inline constexpr size_t kMarkerReadBytes = kMaxMarkerBytes + 1;

// A marker may be owned by LocalSystem or the Administrators group
// (securefolders::AdminOwner), and in one build by this account too.
// The account Wine reports as the owner of every file. Trusted only by a build made
// with KV_TRUST_WINE_USER (the Wine end-to-end test build), never by a release.
inline constexpr const char* kSidWineTestUser = "S-1-5-21-0-0-0-1000";

// Whether this build trusts kSidWineTestUser (KV_TRUST_WINE_USER at build time).
bool TrustsWineTestUser();

// The marker's JSON object. Keys match without regard to letter case; other keys are
// ignored; a missing key leaves its zero value.
struct DaemonReadyMarker {
  int64_t Schema = 0;
  std::string Version;
  uint32_t Pid = 0;
  std::string StartedAt;
};

// What was read of the marker file. With Reparse set nothing was read: the file, its
// folder or the folder's parent is a link or junction.
struct MarkerFile {
  std::string Content;  // at most kMarkerReadBytes
  std::string Owner;    // SID string, e.g. "S-1-5-18"
  bool Reparse = false;
};

// Decodes a marker. Failures: "marker is %d bytes (want 1..4096)", "marker is not valid:
// %w" (malformed JSON, a leading byte-order mark, not an object, a value of the wrong
// type or out of range),
// "marker schema %d" (below 1), "marker has no version", "marker has no pid".
base::Result<DaemonReadyMarker> parseDaemonReadyMarker(std::string_view content);

// Whether a marker read from disk may be believed. The first failing check, in this
// order, gives the reason: the reparse flag ("the marker is a reparse point or lies
// behind one"); an owner other than the trusted ones ("the marker is owned by %q, not
// SYSTEM/Administrators"); the decoder's error text; the version ("the marker names
// version %q, not the target %q"); the process number ("the marker names pid %d, the
// service runs pid %d (stale marker)"). An empty reason accepts the marker, which
// then comes with it.
struct Verdict {
  DaemonReadyMarker Marker;
  std::string Reason;
};
Verdict markerVerdict(const MarkerFile& file, const std::string& target, uint32_t servicePID);
// The same with the Wine test account trusted or not, whatever this build does.
Verdict markerVerdictWith(bool trustWineTestUser, const MarkerFile& file, const std::string& target,
                          uint32_t servicePID);

// Reads dir\daemon-ready.json on Windows without following a link: dir and its parent
// are checked for reparse points (their error is returned as it is), the file is opened
// as itself, must be a file with exactly one link, and then its owner SID and at most
// kMarkerReadBytes bytes are read. A reparse point on the way (or the file itself)
// returns Reparse with nothing read. Failures: "open %s: %w", "stat %s: %w", "%s is a
// directory", "%s has %d hard links, want 1", "owner of %s: %w", "read %s: %w". Linux,
// which has no owners to judge, always fails.
base::Result<MarkerFile> readDaemonReadyMarkerFrom(const std::string& dir);

}  // namespace healthcheck

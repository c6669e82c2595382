// The two hash manifests of the payload (payload.sha256.json at the staging root,
// engines/engines.sha256.json for the tunnel engines) and the check that ties the
// extracted tree to what the build meant to ship.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "host/fs.h"

namespace manifest {

inline constexpr const char* kPayloadManifest = "payload.sha256.json";
inline constexpr const char* kEnginesDir = "engines";
inline constexpr const char* kEnginesManifest = "engines.sha256.json";

// The in-memory form of either manifest: '/'-separated paths relative to the
// manifest's base directory, each with the hexadecimal SHA-256 of its file, in the
// order the document lists them.
struct EngineManifest {
  std::vector<std::pair<std::string, std::string>> Hashes;
};

// "manifest refused": a manifest that reads as JSON but names a path outside its
// base directory, or holds a key twice.
extern const base::Error ErrManifestRefused;

// Reads the "hashes" member (matched without regard to case; other members ignored).
// A null document or a null or absent "hashes" gives an empty table. Refused, with
// ErrManifestRefused: a key that an object holds twice, compared without regard to
// case (a second "hashes" would otherwise replace the first, and could empty the
// check), and a path that is not relative or has a ".." segment (the file would be
// hashed outside the tree).
//
//   ParseManifest(R"({"hashes":{"../x":"..."}})")  // manifest refused: path "../x" has a ".." segment
base::Result<EngineManifest> ParseManifest(std::string_view text);

// The manifest document the packing tool writes: the table indented with two spaces.
std::string FormatManifest(const EngineManifest& m);

// Checks every file the engines manifest names (engines first), then every file the
// payload manifest names, against the tree at root; the first failure ends the check.
// Logs one "[install] verified ..." line per file. A refused manifest fails as
// "payload manifest refused: ..." or "engines manifest refused: ...", before any file
// is hashed.
//
//   if (base::Error err = manifest::VerifyPayloadManifest(*fs, staging, log))
//     return base::Errorf("install: payload verification failed: %w", err);
base::Error VerifyPayloadManifest(host::FileSystem& fs, const std::string& root, const base::LogFunc& log);

// Checks the engines manifest inside dir; an engines manifest without entries is
// refused.
base::Error VerifyEngineManifest(host::FileSystem& fs, const std::string& dir, const base::LogFunc& log);

// The SHA-256 of the file's whole content, streamed, as 64 lower-case hex digits.
// Opening and reading errors are returned unchanged.
base::Result<std::string> Sha256HexFile(host::FileSystem& fs, const std::string& path);

}  // namespace manifest

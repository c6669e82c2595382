// The machine-wide update sequence file: a per channel/OS floor against rollback,
// read only when it can be trusted and replaced atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "freshness/freshness.h"
#include "host/fs.h"
#include "securefolders/protectedfile.h"

namespace freshness {

// "updatesig: the stored update sequence file is not trustworthy"
extern const base::Error ErrSeqUntrusted;
// "updatesig: freshness sequence is below the last applied one"
extern const base::Error ErrSeqRollback;
// "updatesig: the update sequence file would exceed 4096 bytes"
extern const base::Error ErrSeqFileFull;

inline constexpr const char* kSeqFileName = "update-seq.json";
// The most a trusted sequence file may hold: a larger one is read as untrusted.
inline constexpr size_t kMaxSeqFileBytes = 4096;

// What is known about an existing file before it is trusted.
using FileObservation = securefolders::ProtectedFile;

using Observer = std::function<base::Result<FileObservation>(const std::string& path)>;

// Reads at most limit bytes of path; "%s is larger than %d bytes" beyond.
base::Result<std::string> ReadBounded(host::FileSystem& fs, const std::string& path, size_t limit);

// The stored sequence for channel/os (0 when none). Every failure wraps ErrSeqUntrusted.
base::Result<int64_t> ParseSeqFile(const FileObservation& obs, const std::string& channel,
                                   const std::string& os);

// The new file content with channel/os set to seq: compact, keys sorted, no final
// line break. An untrusted existing file is disregarded entirely. Content above
// kMaxSeqFileBytes is refused (ErrSeqFileFull): written, it would read back as
// untrusted and the floors of every channel would be lost.
base::Result<std::string> RenderSeqFile(const FileObservation& obs, const std::string& channel,
                                        const std::string& os, int64_t seq);

// Records seq for channel/os in stateDir\update-seq.json (temp file, flush, rename).
// The state folder is never created here.
base::Error CommitSeq(host::FileSystem& fs, const std::string& stateDir, const Observer& observe,
                      const std::string& channel, const std::string& os, int64_t seq);

// Verifies the document at docPath and commits its sequence when it names exactly
// this installer's version; returns the committed channel.
base::Result<std::string> CommitFromFreshFile(const Verifier& v, host::FileSystem& fs,
                                              const std::string& stateDir, const Observer& observe,
                                              const std::string& docPath,
                                              const std::string& installerVersion);

}  // namespace freshness

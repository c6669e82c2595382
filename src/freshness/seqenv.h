// The update sequence file's system side: the state folder under ProgramData, the
// reparse-aware observation of a file in it, and the commit step the install runs
// at its end for the document named by -fresh.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "freshness/freshness.h"
#include "freshness/seqfile.h"
#include "host/fs.h"
#include "syspaths/installdir.h"

namespace freshness {

// Where the sequence file lives and how a file there is judged.
struct SeqEnv {
  std::string stateDir;  // <ProgramData>\Kestrova\state
  freshness::Observer observe;
};

// The state folder under ProgramData with ObserveSeqFile; "resolve ProgramData: %w"
// when the known folder fails.
base::Result<SeqEnv> SystemSeqEnv();
base::Result<SeqEnv> SeqEnvFrom(const syspaths::PathSource& programData);

// What is known about the file at path before it is trusted. A reparse point on the
// file's folder or that folder's parent, a directory or reparse point at the path,
// or more than one link makes it NotPlain (and then neither owner nor data is read);
// a missing file or folder is Exists false without error. Otherwise the owner's SID
// string and at most the first 4097 bytes. Failures: the reparse check's error,
// "open %s: %w", "stat %s: %w", "owner of %s: %w", "read %s: %w". Linux has no owners
// to judge: there it fails.
base::Result<freshness::FileObservation> ObserveSeqFile(const std::string& path);

// What CommitFreshSeq works with; SystemFreshSeqDeps gives the production values.
struct FreshSeqDeps {
  std::string fresh;  // the -fresh value the entry parsed: the document's path, or ""
  std::function<base::Result<SeqEnv>()> env;
  std::shared_ptr<host::FileSystem> fs;
  const freshness::Verifier* verifier = nullptr;
  std::string version;  // the installer's own version
  base::LogFunc log;
};
// The production values for the document fresh (the -fresh value, "" for none) on the
// machine's file system.
FreshSeqDeps SystemFreshSeqDeps(std::shared_ptr<host::FileSystem> fs, std::string fresh);

// Records the sequence of the freshness document named by deps.fresh (the -fresh
// option). With an empty value it does nothing. Otherwise the document is verified
// with both trusted keys and committed for this installer's version; success is
// logged as "[install] update sequence recorded for channel %s". The caller logs a
// failure as a warning and keeps the install.
//
//   if (auto err = freshness::CommitFreshSeq(freshness::SystemFreshSeqDeps(fs, fresh)))
//     log("[install] warning: ...");
base::Error CommitFreshSeq(const FreshSeqDeps& deps);

}  // namespace freshness

// The state folder and the end-of-install sequence commit.
#include "freshness/seqenv.h"

#include <utility>

#include "base/fmt.h"
#include "base/winpath.h"
#include "kestrova/settings.h"
#include "syspaths/knownfolders.h"

namespace freshness {

// Binds the sequence commit to the real machine. SystemFreshSeqDeps gathers the production values,
// SeqEnvFrom names the state folder and its observer, and CommitFreshSeq runs the commit with
// whatever deps it is handed, so tests can pass substitutes.
base::Result<SeqEnv> SeqEnvFrom(const syspaths::PathSource& programData) {
  auto pd = programData();
  if (!pd) return base::Errorf("resolve ProgramData: %w", pd.error());
  return SeqEnv{base::winpath::Join(*pd, "Kestrova", "state"), ObserveSeqFile};
}

base::Result<SeqEnv> SystemSeqEnv() { return SeqEnvFrom(syspaths::KnownProgramData); }

FreshSeqDeps SystemFreshSeqDeps(std::shared_ptr<host::FileSystem> fs, std::string fresh) {
  FreshSeqDeps d;
  d.fresh = std::move(fresh);
  // Stored as a function and not called here: ProgramData is looked up only once CommitFreshSeq
  // has a document to commit.
  d.env = SystemSeqEnv;
  d.fs = std::move(fs);
  d.verifier = &freshness::EmbeddedVerifier();
  d.version = KV_TARGET_VERSION;
  d.log = base::LogTo(base::ProcessLog());
  return d;
}

base::Error CommitFreshSeq(const FreshSeqDeps& deps) {
  if (deps.fresh.empty()) return base::Error::success();
  auto env = deps.env();
  if (!env) return env.error();
  auto channel = freshness::CommitFromFreshFile(*deps.verifier, *deps.fs, env->stateDir, env->observe,
                                                deps.fresh, deps.version);
  if (!channel) return channel.error();
  // Reached only after the commit has succeeded; log may be empty.
  if (deps.log) deps.log(base::Sprintf("[install] update sequence recorded for channel %s", *channel));
  return base::Error::success();
}

}  // namespace freshness

// Failure classification over every package's error types.
#include "setup/classify.h"

#include "applylock/applylock_errors.h"
#include "upgrade/rollback_errors.h"
#include "instmsg/errors.h"
#include "instmsg/messages.h"
#include "netfx/errors.h"
#include "upgrade/swap_errors.h"
#include "versions/version.h"

namespace setup {

using instmsg::Kind;

// Order decides when a chain holds several of these types: a RolledBackError that wraps a
// BlockedError gives RolledBack, not FolderInUse.
Kind Classify(const base::Error& err) {
  if (base::As<upgrade::RolledBackError>(err)) return Kind::RolledBack;
  if (auto f = base::As<upgrade::RollbackFailedError>(err)) {
    // Zero or a negative BlockRemaining counts as unblocked; 1 already gives UpdateFailedBlocked.
    return f->BlockRemaining <= 0 ? Kind::UpdateFailedUnblocked : Kind::UpdateFailedBlocked;
  }
  if (auto r = base::As<instmsg::RefusedError>(err)) return r->Kind;
  if (base::As<versions::DowngradeError>(err)) return Kind::Downgrade;
  if (base::Is(err, applylock::ErrApplyInProgress)) return Kind::Busy;
  if (base::As<upgrade::BlockedError>(err)) return Kind::FolderInUse;
  auto step = base::As<instmsg::NetFxStepError>(err);
  // The tests below count only inside a NetFxStepError; a netfx::ExitError without one stays
  // Generic.
  if (!step) return Kind::Generic;
  if (base::Is(err, netfx::ErrNotEnoughSpace)) return Kind::NetFxDiskSpace;
  auto exit = base::As<netfx::ExitError>(err);
  // Tested before Prereq, so exit code 1618 gives NetFxBusy even when Prereq is NetFxWin8.
  if (exit && exit->Code == 1618) return Kind::NetFxBusy;
  // Without the redistributable's own verdict (a download or digest failure) the
  // floor gate's guess about missing updates would mislead.
  if (!exit) return Kind::NetFxFailed;
  // Only these three Prereq values replace the exit code's meaning: code 5100 with NetFxWin8
  // returns NetFxWin8, with another value NetFxUnsupportedPC.
  if (step->Prereq == Kind::NetFxWin7Updates || step->Prereq == Kind::NetFxWin81Update ||
      step->Prereq == Kind::NetFxWin8) {
    return step->Prereq;
  }
  if (exit->Code == 5100) return Kind::NetFxUnsupportedPC;
  return Kind::NetFxFailed;
}

std::string BodyFor(Kind kind, const base::Error& err) {
  if (kind == Kind::Downgrade) {
    if (auto d = base::As<versions::DowngradeError>(err)) return instmsg::BodyNamingInstalled(d->Installed);
    // Reached when Classify took the kind from a RefusedError and no DowngradeError is in the
    // chain.
    if (auto r = base::As<instmsg::RefusedError>(err)) return instmsg::BodyNamingInstalled(r->Installed);
    return instmsg::Body(kind);
  }
  if (kind == Kind::FolderInUse) {
    auto b = base::As<upgrade::BlockedError>(err);
    // A RefusedError can also carry FolderInUse, so b may be null; the holder list is then empty.
    return instmsg::BodyNamingHolders(b ? b->Names() : std::vector<std::string>{});
  }
  return instmsg::Body(kind);
}

}  // namespace setup

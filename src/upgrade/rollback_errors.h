// The outcomes of a failed upgrade after the swap: the previous install runs again
// (RolledBackError) or could not be brought back to a working state
// (RollbackFailedError). Both unwrap to the step that failed first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace upgrade {

// The upgrade failed and the previous install was put back with its service running.
//
//   return base::Make<upgrade::RolledBackError>(err, launched);
class RolledBackError : public base::ErrorNode {
 public:
  RolledBackError(base::Error cause, bool appLaunched) : Cause(std::move(cause)), AppLaunched(appLaunched) {}
  std::string message() const override;
  std::vector<base::Error> unwrap() const override { return {Cause}; }

  base::Error Cause;  // the failed step
  bool AppLaunched;   // the previous app was relaunched without error
};

// The upgrade failed and the rollback did not bring back a working install.
// BlockRemaining counts the product's kill-switch filters still in force after the
// lift (1 also when the lift was not attempted or failed unexpectedly); it decides
// whether the user is told the internet works again.
//
//   return base::Make<upgrade::RollbackFailedError>(err, false, rerr, remaining);
class RollbackFailedError : public base::ErrorNode {
 public:
  RollbackFailedError(base::Error cause, bool restored, base::Error restoreErr, int blockRemaining)
      : Cause(std::move(cause)),
        Restored(restored),
        RestoreErr(std::move(restoreErr)),
        BlockRemaining(blockRemaining) {}
  std::string message() const override;
  std::vector<base::Error> unwrap() const override { return {Cause}; }

  base::Error Cause;       // what failed first
  bool Restored;           // the previous files are back but its service did not reach RUNNING
  base::Error RestoreErr;  // why the files could not be put back; success when Restored
  int BlockRemaining;
};

}  // namespace upgrade

// Texts of the rollback outcomes.
#include "upgrade/rollback_errors.h"

#include "base/fmt.h"

namespace upgrade {

std::string RolledBackError::message() const {
  return base::Sprintf("%v; the previous install was restored and its service is running again", Cause);
}

std::string RollbackFailedError::message() const {
  // Restored means the files are back and only the service failed, so RestoreErr holds success and
  // is left out of the text; otherwise both errors are shown.
  if (Restored) {
    return base::Sprintf("%v; the previous install was restored but its service did not reach RUNNING",
                         Cause);
  }
  return base::Sprintf("%v; rolling back to the previous install FAILED: %v", Cause, RestoreErr);
}

}  // namespace upgrade

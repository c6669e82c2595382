// Texts of the swap engine's holder and blocked-directory errors.
#include "upgrade/swap_errors.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/fmt.h"

namespace upgrade {

// Renders one blocked swap in two ways from the same Holders list: message() puts each entry in
// full, with the directory and the cause, into a single line, and Names() reduces the entries to
// distinct display names.
const base::Error ErrNoParkedInstall = base::New("swapcore: the parked previous install is not on disk");

std::string BlockedError::message() const {
  std::string held;
  if (Holders.empty()) {
    held =
        "no holder was identified (File Explorer, a command prompt or an antivirus scan can hold a folder "
        "without being listed)";
  } else {
    held = "held by ";
    for (size_t i = 0; i < Holders.size(); ++i) {
      if (i) held += "; ";
      held += Holders[i].String();
    }
  }
  return base::Sprintf("apply-update: rotate old install: %s is in use (%s): %v", Dir, held, Cause);
}

std::vector<std::string> BlockedError::Names() const {
  std::vector<std::string> names;
  for (const Holder& h : Holders) {
    std::string n = h.display();
    // Compares with the names kept so far, so the first spelling wins and order holds: "App",
    // "APP", "Tool" gives "App", "Tool".
    bool seen = std::any_of(names.begin(), names.end(),
                            [&](const std::string& m) { return base::EqualFoldRunes(m, n); });
    if (!seen) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace upgrade

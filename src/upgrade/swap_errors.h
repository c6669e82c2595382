// The swap engine's error values: the processes that hold the install directory and
// the error that names them when the directory cannot be rotated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "processes/holders.h"

namespace upgrade {

// "swapcore: the parked previous install is not on disk": there is nothing to put back.
// Restore wraps it with the parked path it looked for.
extern const base::Error ErrNoParkedInstall;

using processes::Holder;

// The install directory could not be swapped because processes hold files in it.
// Names() is what the user is shown; the error text is for the log.
//
//   return base::Make<upgrade::BlockedError>(dir, holders, cause);
//   if (auto b = base::As<upgrade::BlockedError>(err)) show(b->Names());
class BlockedError : public base::ErrorNode {
 public:
  BlockedError(std::string dir, std::vector<Holder> holders, base::Error cause)
      : Dir(std::move(dir)), Holders(std::move(holders)), Cause(std::move(cause)) {}

  std::string message() const override;
  std::vector<base::Error> unwrap() const override { return {Cause}; }

  // The holders' display names in holder order, without repeats; names that differ
  // only in letter case count once, with the first one's letters.
  std::vector<std::string> Names() const;

  std::string Dir;
  std::vector<Holder> Holders;
  base::Error Cause;
};

}  // namespace upgrade

// Error values of the .NET Framework 4.8 step that the failure messages tell apart:
// the redistributable's reported failure and the disk-space refusal.
#pragma once

#include <string>

#include "base/error.h"

namespace netfx {

// "netfx: not enough free disk space for .NET Framework 4.8"
extern const base::Error ErrNotEnoughSpace;

// The redistributable ran and reported failure with an exit code.
//
//   return base::Make<netfx::ExitError>(1618, "another installation is in progress");
//   if (auto x = base::As<netfx::ExitError>(err); x && x->Code == 5100) ...
class ExitError : public base::ErrorNode {
 public:
  ExitError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  // "netfx: <reason> [exit <code>]"
  std::string message() const override;

  int Code;
  std::string Reason;
};

}  // namespace netfx

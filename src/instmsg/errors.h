// The two error types that carry a failure kind: a refusal before anything changed,
// and the .NET step's failure with the floor gate's prerequisite verdict.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "instmsg/kinds.h"

namespace instmsg {

// Ends an install before anything is changed. Its text is exactly Msg.
//
//   return base::Make<instmsg::RefusedError>(instmsg::Kind::NetFxWin8, msg, "");
class RefusedError : public base::ErrorNode {
 public:
  RefusedError(instmsg::Kind kind, std::string msg, std::string installed)
      : Kind(kind), Msg(std::move(msg)), Installed(std::move(installed)) {}
  std::string message() const override { return Msg; }

  instmsg::Kind Kind;
  std::string Msg;
  std::string Installed;  // the installed version for the downgrade message; may be empty
};

// The .NET step failed. Its text is Err's and it unwraps to Err; Prereq is the floor
// gate's prerequisite kind (0 when none), used only when the redistributable itself
// reported a failure.
//
//   return base::Make<instmsg::NetFxStepError>(err, instmsg::KindFor(verdict.NetFx.Kind));
class NetFxStepError : public base::ErrorNode {
 public:
  NetFxStepError(base::Error err, instmsg::Kind prereq) : Err(std::move(err)), Prereq(prereq) {}
  std::string message() const override { return Err.message(); }
  std::vector<base::Error> unwrap() const override { return {Err}; }

  base::Error Err;
  instmsg::Kind Prereq;
};

}  // namespace instmsg

// Which failure kind a returned error is, and the message body that names what the
// error carries: the one place that knows every package's error types.
#pragma once

#include <string>

#include "base/error.h"
#include "instmsg/kinds.h"

namespace setup {

// The kind of a returned error; first match wins, through wraps and joins: rolled
// back, rollback failed, refused (a refusal or a newer install), apply lock busy,
// folder blocked, then the .NET step's finer kinds; everything else is Generic.
//
//   instmsg::Kind k = setup::Classify(err);
//   show(instmsg::kCaption, setup::BodyFor(k, err), instmsg::IsError(k));
instmsg::Kind Classify(const base::Error& err);

// instmsg::Body(kind), naming the holders of a blocked install folder (kind 9) or the
// installed version of a refused downgrade (kind 14) when err carries them.
std::string BodyFor(instmsg::Kind kind, const base::Error& err);

}  // namespace setup

// Message bodies, failure classification and the downgrade refusal: how a returned
// error becomes the one bilingual message box the user sees.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"
#include "versions/version.h"

namespace instmsg {

// Puts the Persian and English halves into one right-to-left message body: the
// Persian half embedded right to left with ".NET Framework 4.8" kept left to right
// inside it, a blank line, then the English half embedded left to right with a
// left-to-right mark after every space so that Windows never reorders its words.
std::string render(std::string_view persian, std::string_view english);

// render(Text(kind)).
std::string Body(Kind kind);

// Body(kind), naming the holders of a blocked install folder (kind 9) or the
// installed version of a refused downgrade (kind 14) when err carries them.
std::string BodyFor(Kind kind, const base::Error& err);

// The kind of a returned error; first match wins, through wraps and joins:
// rolled back, rollback failed, refused, apply lock busy, folder blocked, then the
// .NET step's finer kinds; everything else is Kind::Generic.
//
//   instmsg::Kind k = instmsg::Classify(err);
//   show(instmsg::kCaption, instmsg::BodyFor(k, err), instmsg::IsError(k));
Kind Classify(const base::Error& err);

// Refuses (RefusedError of kind 14) when the installed version, read from the binary
// source and then the registry source, is newer than target. Every state in which
// the installed version cannot be read lets the install go on.
base::Error CheckDowngrade(const versions::VersionSource& binary, const versions::VersionSource& registry,
                           std::string_view target);

}  // namespace instmsg

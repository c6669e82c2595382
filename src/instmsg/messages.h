// Message bodies: how a failure kind becomes the one bilingual message box the user
// sees. Which kind an error is belongs to the program (setup::Classify), which knows
// every package's error types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "floorgate/floorgate.h"
#include "instmsg/errors.h"
#include "instmsg/kinds.h"

namespace instmsg {

// Puts the Persian and English halves into one right-to-left message body: the
// Persian half embedded right to left with ".NET Framework 4.8" kept left to right
// inside it, a blank line, then the English half embedded left to right with a
// left-to-right mark after every space so that Windows never reorders its words.
std::string render(std::string_view persian, std::string_view english);

// render(Text(kind)).
std::string Body(Kind kind);

// The folder-in-use body naming the programs that hold the folder, each once, in the
// given order (the plain body when names is empty).
std::string BodyNamingHolders(const std::vector<std::string>& names);

// The downgrade body naming the installed version (the plain body when it is empty).
std::string BodyNamingInstalled(const std::string& installed);

// The message kind of the floor gate's .NET prerequisite verdict (Generic for none).
Kind KindFor(floorgate::PrereqKind prereq);

}  // namespace instmsg

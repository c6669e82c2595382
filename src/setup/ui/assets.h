// The resources compiled into the program for the window: the three Roboto faces and
// the wordmark PNG.
#pragma once

#include <array>
#include <string_view>

namespace ui {

struct EmbeddedFont {
  std::string_view Name;   // for error texts
  std::string_view Bytes;  // the OpenType file
};

// Regular, Medium and Bold, in that order.
std::array<EmbeddedFont, 3> embeddedFonts();
std::string_view embeddedWordmark();

}  // namespace ui

// The wordmark PNG embedded into the scene tests, and a PNG decoder for them.
#pragma once

#include <string_view>

#include "scene/scene.h"

namespace scene {

// The bytes of assets/wordmark/kestrova-wordmark.png.
std::string_view testWordmarkPng();

// Decodes a PNG into a premultiplied raster (the program uses WIC; the tests use a
// portable decoder so that they run on Linux too).
base::Result<Pixmap> decodePngForTest(std::string_view png);

}  // namespace scene

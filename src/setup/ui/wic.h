// PNG decoding through the Windows Imaging Component (present on every supported
// Windows release), for the wordmark.
#pragma once

#include <string_view>

#include "base/error.h"
#include "scene/scene.h"

namespace ui {

// Decodes PNG bytes into a premultiplied RGBA raster. COM must be initialised on the
// calling thread.
base::Result<scene::Pixmap> decodePng(std::string_view png);

}  // namespace ui

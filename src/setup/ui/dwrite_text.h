// The scene's text in software: DirectWrite lays the label out in the Roboto-only
// collection and draws its glyphs into a bitmap of its own (the GDI interop target),
// which is copied onto the window's surface. No graphics device is involved.
#pragma once

#include <dwrite.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "scene/raster.h"
#include "setup/ui/com.h"
#include "setup/ui/fonts.h"

namespace ui {

//   ui::DWriteText text(fonts);
//   scene::RasterCanvas canvas(surface, &text);
//   if (base::Error err = text.TakeError()) ...
class DWriteText : public scene::TextPainter {
 public:
  explicit DWriteText(std::shared_ptr<FontCollection> fonts);
  ~DWriteText() override;

  int Measure(const scene::TextStyle& style, std::string_view text, int maxWidth, int maxHeight) override;
  void Paint(const scene::Surface& s, const scene::Rect& clip, const scene::TextStyle& style,
             std::string_view text, scene::Point origin, int maxWidth, int maxHeight,
             scene::Color c) override;
  // The first failure since the last call (a layout or a bitmap that could not be
  // made), if any.
  base::Error TakeError() { return std::exchange(err_, base::Error::success()); }

 private:
  struct Layout {
    scene::Font font;
    int sizePx = 0, maxWidth = 0, maxHeight = 0;
    std::string text;
    ComPtr<IDWriteTextLayout> layout;
    int width = 0;
  };
  const Layout* layoutFor(const scene::TextStyle& style, std::string_view text, int maxWidth, int maxHeight);
  void fail(base::Error err);
  base::Error makeStage(int w, int h);

  std::shared_ptr<FontCollection> fonts_;
  std::vector<Layout> layouts_;  // most recently used first
  ComPtr<IDWriteGdiInterop> gdi_;
  ComPtr<IDWriteRenderingParams> params_;
  ComPtr<IDWriteBitmapRenderTarget> target_;
  int targetW_ = 0, targetH_ = 0;
  // A bitmap of the target's size, top row first, that pixels pass through.
  UniqueMemoryDc stageDc_;
  UniqueGdiBitmap stageBmp_;
  HGDIOBJ stageOld_ = nullptr;
  uint32_t* stageBits_ = nullptr;
  base::Error err_;
};

}  // namespace ui

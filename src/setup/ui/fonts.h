// The window's only fonts: a DirectWrite collection built from the three embedded
// Roboto faces, with the system's fonts and font fallback kept out, so every text is
// drawn in Roboto whatever the machine has installed.
#pragma once

#include <dwrite.h>
#include <dwrite_2.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scene/scene.h"
#include "setup/ui/assets.h"
#include "setup/ui/com.h"

namespace ui {

// Owns the loaders registered with the factory and the collection they feed; the
// loaders are unregistered when it goes.
//
//   auto fonts = ui::loadFonts(dwriteFactory, ui::embeddedFonts());
//   if (!fonts) return fonts.error();
//   auto format = (*fonts)->TextFormat(state.robotoRegular, 15);
class FontCollection {
 public:
  ~FontCollection();
  FontCollection(const FontCollection&) = delete;
  FontCollection& operator=(const FontCollection&) = delete;

  IDWriteFactory* Factory() const { return factory_.get(); }
  IDWriteFontCollection* Collection() const { return collection_.get(); }
  // The faces in load order (Regular, Medium, Bold) with their weights set explicitly.
  const std::vector<scene::FontFace>& Faces() const { return faces_; }

  // A single-line, start-aligned text format in font at sizePx pixels (the render
  // target works in pixels); lines that do not fit end in an ellipsis. Cached.
  base::Result<ComPtr<IDWriteTextFormat>> TextFormat(const scene::Font& font, int sizePx);

 private:
  friend base::Result<std::shared_ptr<FontCollection>> loadFonts(IDWriteFactory* factory,
                                                                 const std::array<EmbeddedFont, 3>& fonts);
  FontCollection() = default;

  ComPtr<IDWriteFactory> factory_;
  ComPtr<IDWriteFontFileLoader> fileLoader_;
  ComPtr<IDWriteFontCollectionLoader> collectionLoader_;
  bool fileLoaderRegistered_ = false;
  bool collectionLoaderRegistered_ = false;
  ComPtr<IDWriteFontCollection> collection_;
  ComPtr<IDWriteFontFallback> robotoFallback_;  // where the system has font fallback
  std::vector<scene::FontFace> faces_;
  struct Format {
    scene::Font font;
    int sizePx;
    ComPtr<IDWriteTextFormat> format;
  };
  std::vector<Format> formats_;
};

// Parses the Regular, Medium and Bold faces in this order as OpenType faces and builds
// the collection. The first face that does not parse ends it with an error, and no
// faces are returned. The bytes must outlive the collection (they are the program's own).
base::Result<std::shared_ptr<FontCollection>> loadFonts(IDWriteFactory* factory,
                                                        const std::array<EmbeddedFont, 3>& fonts);

// DirectWrite's weight for the scene's scale (0 normal, 100 medium, 300 bold).
DWRITE_FONT_WEIGHT dwriteWeight(int weight);

}  // namespace ui

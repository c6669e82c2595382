// The scene's canvas on a Direct2D render target: a window's, or a WIC bitmap's for
// offscreen rendering. Text goes through DirectWrite with the Roboto-only collection.
#pragma once

#include <d2d1.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "scene/scene.h"
#include "setup/ui/com.h"
#include "setup/ui/fonts.h"

namespace ui {

// Records a frame's operations into a list that every frame reuses and paints them at
// End. The leading run of operations that repeats from one frame to the next (the
// backdrop, the glow, the wordmark) is painted once into a layer and then copied, so a
// frame costs one copy plus what changed (the spinner's dots, the label). Device
// bitmaps, the brush and the laid-out labels are kept between frames too.
//
//   ui::D2DCanvas canvas(fonts);
//   rt->BeginDraw();
//   canvas.Begin(rt);
//   scene::Draw(state, canvas, metrics, phase, percent, t);
//   base::Error err = canvas.End();
//   if (rt->EndDraw() == D2DERR_RECREATE_TARGET) canvas.DropDeviceResources();
class D2DCanvas : public scene::Canvas {
 public:
  explicit D2DCanvas(std::shared_ptr<FontCollection> fonts);

  // Starts a frame for rt (which works in pixels: 96 DPI). A different target from the
  // previous frame's drops the device resources first.
  void Begin(ID2D1RenderTarget* rt);
  // Paints the frame's operations on the target; returns the first failure (a layout
  // or a bitmap that could not be made), if any.
  base::Error End();
  // Forgets everything tied to the render target (after the device was lost).
  void DropDeviceResources();

  void FillRect(const scene::Rect& r, scene::Color c) override;
  void FillEllipse(const scene::Rect& r, scene::Color c) override;
  void FillCircle(scene::Point centre, float radius, scene::Color c) override;
  void PaintImage(const scene::Image& img, const scene::Affine& xf, const scene::Rect& clip) override;
  int MeasureText(const scene::TextStyle& style, std::string_view text, int maxWidth, int maxHeight) override;
  void DrawText(const scene::TextStyle& style, std::string_view text, scene::Point origin, int maxWidth,
                int maxHeight, scene::Color c) override;

 private:
  struct Op {
    enum Kind { Rect, Ellipse, Image, Text } kind = Rect;
    scene::Color color;
    scene::Rect rect;  // Rect; the clip of Image
    D2D1_ELLIPSE ellipse{};
    scene::Image image;
    scene::Affine xf;
    scene::TextStyle style;
    std::string text;
    scene::Point origin;
    int maxWidth = 0, maxHeight = 0;
    bool operator==(const Op& o) const;
  };
  struct Layout {
    scene::Font font;
    int sizePx = 0, maxWidth = 0, maxHeight = 0;
    std::string text;
    ComPtr<IDWriteTextLayout> layout;
    int width = 0;
  };
  struct Bitmap {
    const scene::Pixmap* key = nullptr;
    std::weak_ptr<const scene::Pixmap> alive;
    int width = 0, height = 0;
    ComPtr<ID2D1Bitmap> bitmap;
  };

  Op& record(Op::Kind k);
  void paint(ID2D1RenderTarget* to, const Op& op);
  bool buildLayer(size_t count);
  ID2D1SolidColorBrush* brush(scene::Color c);
  ID2D1Bitmap* bitmapFor(const scene::Image& img, int w, int h);
  const Layout* layoutFor(const scene::TextStyle& style, std::string_view text, int maxWidth, int maxHeight);
  void fail(base::Error err);

  std::shared_ptr<FontCollection> fonts_;
  ID2D1RenderTarget* rt_ = nullptr;
  ID2D1RenderTarget* lastRt_ = nullptr;
  std::vector<Op> ops_;       // this frame's, reused
  std::vector<Op> prevOps_;   // the previous frame's
  std::vector<Op> layerOps_;  // what layer_ holds
  ComPtr<ID2D1BitmapRenderTarget> layer_;
  ComPtr<ID2D1Bitmap> layerBitmap_;
  ComPtr<ID2D1SolidColorBrush> brush_;
  std::vector<Bitmap> bitmaps_;
  std::vector<Layout> layouts_;  // most recently used first
  base::Error err_;
};

}  // namespace ui

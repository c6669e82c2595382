// The scene painted in software: a canvas over a 32-bit pixel surface (the window's
// device-independent bitmap), and a retained frame that repaints only what changed.
// A window this small needs no graphics device: painting it on the processor costs
// less than starting one, and on machines without a GPU driver the device would be a
// software rasteriser anyway, only a slower one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.h"

namespace scene {

// Pixels as 0xAARRGGBB words (B, G, R, A bytes in memory, the layout of a 32-bit
// Windows bitmap), premultiplied, rows top to bottom, Stride words apart.
struct Surface {
  int Width = 0, Height = 0, Stride = 0;
  uint32_t* Pix = nullptr;
  uint32_t& At(int x, int y) const { return Pix[size_t(y) * size_t(Stride) + size_t(x)]; }
  Rect Bounds() const { return {0, 0, Width, Height}; }
};

// Premultiplied 0xAARRGGBB of a straight colour.
uint32_t packPremultiplied(Color c);
// The straight colour of an opaque pixel (alpha kept as it is).
Color unpack(uint32_t px);
Rect Intersect(const Rect& a, const Rect& b);

// Lays out and paints text; the window's is DirectWrite.
class TextPainter {
 public:
  virtual ~TextPainter() = default;
  // As Canvas::MeasureText.
  virtual int Measure(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) = 0;
  // As Canvas::DrawText, onto s, touching no pixel outside clip.
  virtual void Paint(const Surface& s, const Rect& clip, const TextStyle& style, std::string_view text,
                     Point origin, int maxWidth, int maxHeight, Color c) = 0;
};

// Paints the scene's operations straight onto a surface, source over, clipped to a
// rectangle. Shapes are antialiased by their exact horizontal coverage over 16 rows
// a pixel; an image drawn much smaller than it is gets averaged down first (once per
// size, kept while the image lives) and is then sampled bilinearly.
//
//   scene::RasterCanvas canvas(surface, &text);
//   scene::Draw(state, canvas, metrics, "Extracting…", 25, t);
class RasterCanvas : public Canvas {
 public:
  RasterCanvas(const Surface& s, TextPainter* text);
  void SetClip(const Rect& r) { clip_ = Intersect(r, s_.Bounds()); }
  void SetSurface(const Surface& s);

  void FillRect(const Rect& r, Color c) override;
  void FillEllipse(const Rect& r, Color c) override;
  void FillCircle(Point centre, float radius, Color c) override;
  void PaintImage(const Image& img, const Affine& xf, const Rect& clip) override;
  int MeasureText(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) override;
  void DrawText(const TextStyle& style, std::string_view text, Point origin, int maxWidth, int maxHeight,
                Color c) override;

 private:
  struct Scaled {
    const Pixmap* key = nullptr;
    std::weak_ptr<const Pixmap> alive;
    std::shared_ptr<Pixmap> pixmap;
  };
  void fillEllipseAt(float cx, float cy, float rx, float ry, Color c);
  const Pixmap* scaledFor(const Image& img, int w, int h);

  Surface s_;
  Rect clip_;
  TextPainter* text_;
  std::vector<Scaled> scaled_;
  std::vector<float> coverage_;
};

// A window's picture kept between frames: the backdrop is painted once per size, the
// label once per phase text, and a frame repaints only the spinner's ring, and nothing
// at all when no dot changed. The surface then holds exactly what Draw paints.
//
//   scene::RetainedFrame frame(state, text);
//   scene::Rect changed = frame.Update(surface, metrics, phase, t);
//   if (!changed.Empty()) /* show changed */;
class RetainedFrame {
 public:
  RetainedFrame(const UIState& st, TextPainter& text);
  // Brings out (m's size) up to date with the frame; returns the rectangle that changed,
  // empty when nothing did.
  Rect Update(const Surface& out, const FrameMetrics& m, std::string_view phase, float t);

 private:
  const UIState& st_;
  TextPainter& text_;
  RasterCanvas canvas_;
  FrameMetrics m_{0, 0, 0, 0};
  std::vector<uint32_t> backdrop_;  // the backdrop alone
  std::vector<uint32_t> labelled_;  // the backdrop with the label
  std::string phase_;
  bool haveLabel_ = false;
  SpinnerGeometry g_;
  std::array<uint8_t, 12> alphas_{};
  bool haveDots_ = false;
};

}  // namespace scene

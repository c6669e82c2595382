// The installer scene: the dark backdrop with its radial light and dot grid, the teal
// glow behind the wordmark, and the twelve-dot spinner beside the phase text. It paints
// through a small Canvas so that the same code drives the window and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace scene {

// A colour in straight (not premultiplied) 8-bit channels.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

struct Point {
  int X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

// A pixel rectangle from (X0, Y0) to (X1, Y1), the far edges excluded.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool Empty() const { return X1 <= X0 || Y1 <= Y0; }
  bool operator==(const Rect&) const = default;
};

// A premultiplied RGBA raster, rows top to bottom, 4 bytes per pixel.
struct Pixmap {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pix;
  const uint8_t* At(int x, int y) const { return &Pix[(size_t(y) * Width + x) * 4]; }
  uint8_t* At(int x, int y) { return &Pix[(size_t(y) * Width + x) * 4]; }
};

// An image ready to paint. Canvases may keep device copies of it for as long as it
// lives, keyed by its address.
using Image = std::shared_ptr<const Pixmap>;

// Weights in the scale where normal is 0, medium 100 and bold 300 (400, 500 and 700
// in the usual one).
inline constexpr int kWeightNormal = 0;
inline constexpr int kWeightMedium = 100;
inline constexpr int kWeightBold = 300;

enum class FontStyle { Regular, Italic };

// A font as the text code selects it: typeface name, style and weight.
struct Font {
  std::string Typeface;
  FontStyle Style = FontStyle::Regular;
  int Weight = kWeightNormal;
  bool operator==(const Font&) const = default;
};

// What the scene knows of one loaded font face: its description. The face itself
// stays with the canvas that shapes text with it.
using FontFace = Font;

// Maps image coordinates p to canvas pixels: Offset + Scale * p.
struct Affine {
  float OffsetX = 0, OffsetY = 0;
  float ScaleX = 1, ScaleY = 1;
};

// A single-line label: typeface and size in physical pixels.
struct TextStyle {
  Font Face;
  int SizePx = 0;
};

// What the scene paints with. Coordinates are physical pixels with the origin at the
// window's top-left corner; each call stands alone (no state carries between calls).
//
//   class Recorder : public scene::Canvas { ... };   // tests
//   scene::RasterCanvas canvas(surface, &text);            // the window
//   scene::Draw(state, canvas, frame, "Extracting…", 25, t);
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void FillRect(const Rect& r, Color c) = 0;
  // Fills the ellipse inscribed in r.
  virtual void FillEllipse(const Rect& r, Color c) = 0;
  virtual void FillCircle(Point centre, float radius, Color c) = 0;
  // Paints img through xf, clipped to clip given in the image's own coordinates.
  virtual void PaintImage(const Image& img, const Affine& xf, const Rect& clip) = 0;
  // The width in whole pixels of text laid out as one start-aligned line within
  // maxWidth x maxHeight; a line that does not fit is cut and ends in an ellipsis.
  virtual int MeasureText(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) = 0;
  // Paints text laid out as MeasureText does, with its layout box's top-left corner
  // at origin.
  virtual void DrawText(const TextStyle& style, std::string_view text, Point origin, int maxWidth,
                        int maxHeight, Color c) = 0;
};

// One frame's layout facts: the window's size in physical pixels and the pixels per
// device-independent pixel (dp) and per scaled pixel (sp).
struct FrameMetrics {
  int Width = 0, Height = 0;
  float PxPerDp = 1, PxPerSp = 1;
  // Whole physical pixels for a length in dp / sp, rounded half away from zero.
  int Dp(float v) const;
  int Sp(float v) const;
};

// What the scene prepares once per window; never changed afterwards.
struct UIState {
  Image wordmark;
  Point wordmarkSize;
  Font robotoRegular;
  Font robotoMedium;  // kept for later use; no drawing step uses it
  Font robotoBold;    // likewise
  Image glow;
  Point glowSize;
};

// Decodes PNG bytes into a premultiplied raster (WIC in the program).
using PngDecoder = std::function<base::Result<Pixmap>(std::string_view png)>;

// Builds the scene's state: fonts by weight (normal, medium, bold; a missing medium
// falls back to regular and a missing bold to medium), the decoded wordmark and the
// glow texture. Fails only when the wordmark does not decode ("ui: wordmark decode: ..."),
// which means a broken build.
base::Result<UIState> NewUIState(const std::vector<FontFace>& faces, std::string_view wordmarkPng,
                                 const PngDecoder& decode);

// Paints one frame from scratch. t in [0, 1) is the spinner's phase; percent is not shown.
// It is DrawBackdrop followed by drawSpinner: a window that keeps its picture between
// frames paints the backdrop once per size and the rest as it changes.
void Draw(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase, float percent,
          float t);
// What never changes while the window keeps its size: the background, the radial
// light, the dot grid, the glow and the wordmark.
void DrawBackdrop(const UIState& st, Canvas& c, const FrameMetrics& m);

// The colours of the scene.
inline constexpr Color kBackground{22, 31, 39, 255};
inline constexpr Color kRadialCentre{36, 52, 65, 255};
inline constexpr Color kSpinnerDot{85, 211, 186, 255};  // alpha set per dot
inline constexpr Color kLabel{193, 207, 207, 255};
inline constexpr Color kGridDot{255, 255, 255, 11};
inline constexpr Color kGlow{61, 189, 164, 64};  // alpha per pixel, at most 64

inline constexpr int kGlowWidth = 320;
inline constexpr int kGlowHeight = 190;
inline constexpr float kLabelSp = 15;
inline constexpr float kSpinnerGapDp = 8;

// The drawing steps, in the order Draw runs them.
void drawRadialBg(Canvas& c, int w, int h);
void drawDotTexture(Canvas& c, int w, int h);
void drawGlowTexture(const UIState& st, Canvas& c, int cx, int cy, int width, int height);
void drawLogo(const UIState& st, Canvas& c, int w, int h);
void drawSpinner(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase, float t);

// Where the spinner goes for a label of labelWidth pixels.
struct SpinnerGeometry {
  int LabelSize = 0;  // s: the label's text size in pixels
  int Gap = 0;        // between the ring's box and the label
  float Radius = 0;   // of the ring through the dot centres
  int DotRadius = 0;
  int Box = 0;   // side of the square that holds the ring
  int Left = 0;  // x of the ring's box
  Point Centre;  // of the ring
};
SpinnerGeometry SpinnerGeometryFor(const FrameMetrics& m, int labelWidth);
// The phase label beside the ring, lwid being its measured width.
void drawSpinnerLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase,
                      const SpinnerGeometry& g, int lwid);
// The twelve dots of the ring at phase t.
void drawSpinnerDots(Canvas& c, const SpinnerGeometry& g, float t);
// The pixels the ring's dots can touch (its box).
Rect spinnerRingBox(const SpinnerGeometry& g);
// The alpha of dot i (0 at the top, clockwise) at phase t.
uint8_t spinnerDotAlpha(int i, float t);

int MeasureLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view text);
void drawLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view text, Point origin,
               int maxWidth, int maxHeight);

// The elliptical teal glow, premultiplied: alpha 64 in the centre, fading
// quadratically to nothing at the inscribed ellipse.
Pixmap buildGlowTexture(int w, int h);
// Channel-wise int(b*s + a*(1-s)).
Color lerpColor(Color a, Color b, double s);
// The premultiplied form of c, as the glow stores it.
Color premultiply(Color c);

// The spinner's phase at a wall-clock time: one turn every 0.9 s, in [0, 1).
float SpinnerPhase(base::WallTime t);

// The window's size in physical pixels for a display of dpi dots per inch (96 is 100 %).
Point WindowPixelSize(int dpi);

// Area-averages a premultiplied raster down to w x h (each no larger than the source).
// Canvases use it so that the 2000-pixel wordmark stays smooth at a tenth of its size.
Pixmap downscale(const Pixmap& src, int w, int h);

}  // namespace scene

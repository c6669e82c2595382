// The installer scene's drawing steps. The arithmetic is deliberately exact (int
// truncation, 32-bit float constants) so that every display size lays out the same way
// on every machine.
#include "scene/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/fmt.h"

namespace scene {

namespace {
// Largest layout height a label may take when only its width matters.
constexpr int kUnboundedHeight = 1 << 20;
constexpr int kWindowWidthDp = 420;
constexpr int kWindowHeightDp = 258;
}  // namespace

// Rounds to the nearest pixel, halves away from zero: 5 dp at 1.5 pixels per dp is 7.5 and becomes
// 8.
int FrameMetrics::Dp(float v) const { return int(std::lround(double(PxPerDp) * double(v))); }

int FrameMetrics::Sp(float v) const { return int(std::lround(double(PxPerSp) * double(v))); }

base::Result<UIState> NewUIState(const std::vector<FontFace>& faces, std::string_view wordmarkPng,
                                 const PngDecoder& decode) {
  UIState st;
  // If two faces share a weight, the later one wins.
  for (const FontFace& f : faces) {
    switch (f.Weight) {
      case kWeightNormal:
        st.robotoRegular = f;
        break;
      case kWeightMedium:
        st.robotoMedium = f;
        break;
      case kWeightBold:
        st.robotoBold = f;
        break;
      default:
        break;  // other weights have no use in the scene
    }
  }
  // Medium is settled before bold, so with a regular face alone both end up regular.
  if (st.robotoMedium.Typeface.empty()) st.robotoMedium = st.robotoRegular;
  if (st.robotoBold.Typeface.empty()) st.robotoBold = st.robotoMedium;

  base::Result<Pixmap> wm = decode(wordmarkPng);
  if (!wm) return base::Errorf("ui: wordmark decode: %v", wm.error());
  // Read before the next line moves the pixmap out of wm.
  st.wordmarkSize = {wm->Width, wm->Height};
  st.wordmark = std::make_shared<const Pixmap>(std::move(wm).value());

  Pixmap glow = buildGlowTexture(kGlowWidth, kGlowHeight);
  st.glowSize = {glow.Width, glow.Height};
  st.glow = std::make_shared<const Pixmap>(std::move(glow));
  return st;
}

void Draw(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase, float percent,
          float t) {
  (void)percent;  // the window shows the phase text only
  DrawBackdrop(st, c, m);
  drawSpinner(st, c, m, phase, t);
}

// Paints from back to front. The result depends on the state and metrics alone, not on phase or
// time, which is what lets RetainedFrame keep it between frames.
void DrawBackdrop(const UIState& st, Canvas& c, const FrameMetrics& m) {
  const int w = m.Width, h = m.Height;
  c.FillRect({0, 0, w, h}, kBackground);
  drawRadialBg(c, w, h);
  drawDotTexture(c, w, h);
  // At 420 by 258 pixels the glow is 300 wide and 146 high.
  drawGlowTexture(st, c, w / 2, int(0.5 * h), int(0.71428573f * float(w)), int(0.56666666f * float(h)));
  drawLogo(st, c, w, h);
}

void drawRadialBg(Canvas& c, int w, int h) {
  const float R = 0.72f * float(w);
  const int cx = int(0.5 * w), cy = int(0.28 * h);
  // Largest first, so each smaller and lighter step lies on top of the larger ones.
  for (int n = 0; n <= 9; n++) {
    // The radii shrink from R to a tenth of it: at a width of 420 they run from 302 down to 30.
    const int rx = int((1.0f - float(n) / 10.0f) * R);
    // In a very small window the inner steps truncate to nothing.
    if (rx <= 0) continue;
    const int ry = int(0.7 * rx);
    const Rect r{cx - rx, cy - ry, cx + rx, cy + ry};
    if (r.Empty()) continue;
    // n / 9.0 reaches exactly 1 at the last step, so the innermost ellipse has the full centre
    // colour.
    c.FillEllipse(r, lerpColor(kBackground, kRadialCentre, n / 9.0));
  }
}

void drawDotTexture(Canvas& c, int w, int h) {
  // Physical pixels on purpose: the grid stays a one-pixel texture at every scale.
  for (int y = 0; y < h; y += 16) {
    for (int x = 0; x < w; x += 16) c.FillRect({x, y, x + 1, y + 1}, kGridDot);
  }
}

void drawGlowTexture(const UIState& st, Canvas& c, int cx, int cy, int width, int height) {
  // The sizes are divisors below, so an empty texture has to stop here.
  if (!st.glow || st.glowSize.X <= 0 || st.glowSize.Y <= 0) return;
  Affine xf;
  xf.OffsetX = float(cx - width / 2);
  xf.OffsetY = float(cy - height / 2);
  xf.ScaleX = float(width) / float(st.glowSize.X);
  xf.ScaleY = float(height) / float(st.glowSize.Y);
  c.PaintImage(st.glow, xf, {0, 0, st.glowSize.X, st.glowSize.Y});
}

void drawLogo(const UIState& st, Canvas& c, int w, int h) {
  if (!st.wordmark) return;
  const float lw = 0.5142857f * float(w);
  const int ilw = int(lw);
  const int wmW = st.wordmarkSize.X, wmH = st.wordmarkSize.Y;
  // Keeps the wordmark's proportions. Multiplying first matters in integers: 200 * 150 / 800 is
  // 37, while 150 / 800 alone would be 0.
  const int lh = wmW < 1 ? ilw : ilw * wmH / wmW;
  Affine xf;
  xf.OffsetX = float((w - ilw) / 2);
  xf.OffsetY = float(int(0.5 * h) - lh / 2);
  if (wmW > 0 && wmH > 0) {
    xf.ScaleX = float(ilw) / float(wmW);
    xf.ScaleY = float(lh) / float(wmH);
  }
  c.PaintImage(st.wordmark, xf, {0, 0, wmW, wmH});
}

// Sizes the ring from the label's text size and centres ring, gap and label as one group. With a
// label size of 20, Radius is 12.6, DotRadius 2 and Box (12 + 2) * 2 = 28. In a width of 300 with
// a gap of 8 and a label of 100, Left is 82 and the label runs from 118 to 218, leaving 82 on
// either side.
SpinnerGeometry SpinnerGeometryFor(const FrameMetrics& m, int labelWidth) {
  SpinnerGeometry g;
  g.LabelSize = m.Sp(kLabelSp);
  g.Gap = m.Dp(kSpinnerGapDp);
  g.Radius = 0.63f * float(g.LabelSize);
  // Below a label size of 8 the product truncates to 0, and the dots would vanish.
  g.DotRadius = std::max(1, int(0.13 * g.LabelSize));
  g.Box = (int(g.Radius) + g.DotRadius) * 2;
  g.Left = (m.Width - g.Gap - g.Box - labelWidth) / 2;
  g.Centre = {g.Left + g.Box / 2, int(m.Height * 0.87)};
  return g;
}

uint8_t spinnerDotAlpha(int i, float t) {
  // k is how many dot steps ago the bright head passed dot i. Adding 12 keeps the argument
  // positive for i up to 11, since fmod would return a negative remainder.
  const double k = std::fmod(double(12.0f * t) - i + 12, 12.0);
  const double f = 1 - k / 12;
  // Fades with the square of f, from 255 at the head towards 35. At t = 0, dot 0 has 255, dot 11
  // just behind the head 219, and dot 1 at the tail's end 36.
  return uint8_t(int(35 + f * 220 * f));
}

void drawSpinner(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase, float t) {
  // Measured once: the same width centres the group and limits the label.
  const int lwid = MeasureLabel(st, c, m, phase);
  const SpinnerGeometry g = SpinnerGeometryFor(m, lwid);
  drawSpinnerDots(c, g, t);
  drawSpinnerLabel(st, c, m, phase, g, lwid);
}

void drawSpinnerLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view phase,
                      const SpinnerGeometry& g, int lwid) {
  // Starts one gap right of the ring, its top half a label size above the ring's centre. The
  // limits leave a little room beyond the measured width and the text size.
  drawLabel(st, c, m, phase, {g.Left + g.Box + g.Gap, g.Centre.Y - g.LabelSize / 2}, lwid + 4,
            g.LabelSize + 6);
}

Rect spinnerRingBox(const SpinnerGeometry& g) {
  // Box is even, so the halves are equal. Dot centres lie at most int(Radius) from the middle on
  // each axis, and DotRadius beyond that just reaches the box's edge.
  const int half = g.Box / 2;
  return {g.Centre.X - half, g.Centre.Y - half, g.Centre.X - half + g.Box, g.Centre.Y - half + g.Box};
}

void drawSpinnerDots(Canvas& c, const SpinnerGeometry& g, float t) {
  for (int i = 0; i < 12; i++) {
    // Dot 0 at the top; dots advance clockwise on screen (y grows downwards).
    const double angle = 2 * std::numbers::pi * i / 12 - std::numbers::pi / 2;
    // The casts cut towards zero, so offsets on both sides shrink towards the centre and the ring
    // stays inside its box.
    const Point p{g.Centre.X + int(std::cos(angle) * double(g.Radius)),
                  g.Centre.Y + int(std::sin(angle) * double(g.Radius))};
    Color col = kSpinnerDot;
    col.A = spinnerDotAlpha(i, t);
    c.FillCircle(p, float(g.DotRadius), col);
  }
}

int MeasureLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view text) {
  // Takes the same face and size as drawLabel; if they differed, the centring would no longer fit
  // the drawn text.
  return c.MeasureText({st.robotoRegular, m.Sp(kLabelSp)}, text, m.Width, kUnboundedHeight);
}

void drawLabel(const UIState& st, Canvas& c, const FrameMetrics& m, std::string_view text, Point origin,
               int maxWidth, int maxHeight) {
  c.DrawText({st.robotoRegular, m.Sp(kLabelSp)}, text, origin, maxWidth, maxHeight, kLabel);
}

Pixmap buildGlowTexture(int w, int h) {
  Pixmap p;
  p.Width = w;
  p.Height = h;
  p.Pix.assign(size_t(w) * size_t(h) * 4, 0);
  for (int x = 0; x < w; x++) {
    for (int y = 0; y < h; y++) {
      const double a = (x - w * 0.5) / (w * 0.5);
      const double b = (y - 0.5 * h) / (0.5 * h);
      // Squared distance from the middle, 1 on the inscribed ellipse and capped there, so the
      // corners stay transparent.
      const double d = std::min(1.0, a * a + b * b);
      // Alpha is 64 in the middle. Halfway to the side d is 0.25, and 0.75 * 0.75 * 64 gives 36.
      const uint8_t alpha = uint8_t(int((1 - d) * (1 - d) * 64));
      if (alpha == 0) continue;
      // Stored premultiplied, as PaintImage blends it without scaling the colours again.
      const Color pc = premultiply({kGlow.R, kGlow.G, kGlow.B, alpha});
      uint8_t* px = p.At(x, y);
      px[0] = pc.R, px[1] = pc.G, px[2] = pc.B, px[3] = pc.A;
    }
  }
  return p;
}

Color lerpColor(Color a, Color b, double s) {
  // Truncates: a quarter of the way from 10 to 20 is 12.5 and gives 12. s has to stay within 0 to
  // 1, or the result may not fit a byte.
  auto ch = [s](uint8_t x, uint8_t y) { return uint8_t(int(y * s + x * (1 - s))); };
  return {ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), ch(a.A, b.A)};
}

Color premultiply(Color c) {
  const float e = float(c.A) / 255.0f;
  // Truncation keeps each channel at or below alpha: 200 at alpha 128 becomes 100.
  return {uint8_t(int(float(c.R) * e)), uint8_t(int(float(c.G) * e)), uint8_t(int(float(c.B) * e)), c.A};
}

float SpinnerPhase(base::WallTime t) {
  constexpr int64_t kPeriodNs = 900'000'000;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % kPeriodNs;
  // Times before the epoch leave a negative remainder; one period more brings it into range.
  if (ns < 0) ns += kPeriodNs;
  const float f = float(ns) / 9e8f;
  // The last 32 ns of a turn round up to 1.0 in 32 bits; that instant is the next
  // turn's start, and callers rely on t < 1.
  return f < 1.0f ? f : 0.0f;
}

Point WindowPixelSize(int dpi) {
  FrameMetrics m;
  // 96 dpi is one pixel per dp, so 144 dpi gives 1.5 and a window of 630 by 387.
  m.PxPerDp = float(dpi) / 96.0f;
  return {m.Dp(kWindowWidthDp), m.Dp(kWindowHeightDp)};
}

namespace {
// For each destination index along one axis, the source indexes it covers and their
// share of it (shares sum to one).
struct Tap {
  int Src;
  float Weight;
};
// Reducing 5 to 2 has a step of 2.5. Index 0 covers 0 to 2.5 and takes sources 0 and 1 at 0.4 each
// and source 2 at 0.2; index 1 takes source 2 at 0.2 and sources 3 and 4 at 0.4.
std::vector<std::vector<Tap>> boxTaps(int srcLen, int dstLen) {
  std::vector<std::vector<Tap>> taps(size_t(std::max(dstLen, 0)));
  const double step = double(srcLen) / dstLen;
  for (int i = 0; i < dstLen; i++) {
    const double lo = i * step, hi = (i + 1) * step;
    for (int s = int(lo); s < srcLen && s < hi; s++) {
      const double cover = std::min(hi, s + 1.0) - std::max(lo, double(s));
      // Divided by step, so that the shares are an average and brightness is kept.
      if (cover > 0) taps[i].push_back({s, float(cover / step)});
    }
  }
  return taps;
}
}  // namespace

Pixmap downscale(const Pixmap& src, int w, int h) {
  Pixmap out;
  // Never enlarges: a larger request comes back at the source's size, so callers should read the
  // size from the result.
  out.Width = std::clamp(w, 0, src.Width);
  out.Height = std::clamp(h, 0, src.Height);
  out.Pix.assign(size_t(out.Width) * size_t(out.Height) * 4, 0);
  if (out.Width == 0 || out.Height == 0) return out;
  // The shares along one axis don't depend on the other, so each axis is worked out once and
  // applied in its own pass.
  const auto xt = boxTaps(src.Width, out.Width);
  const auto yt = boxTaps(src.Height, out.Height);
  // Horizontal pass into floats, then vertical.
  std::vector<float> mid(size_t(out.Width) * size_t(src.Height) * 4, 0);
  for (int y = 0; y < src.Height; y++) {
    for (int x = 0; x < out.Width; x++) {
      // mid has the new width but still the old height. Staying in floats leaves the rounding to
      // the end.
      float* m = &mid[(size_t(y) * out.Width + x) * 4];
      for (const Tap& t : xt[x]) {
        const uint8_t* s = src.At(t.Src, y);
        for (int k = 0; k < 4; k++) m[k] += t.Weight * s[k];
      }
    }
  }
  for (int y = 0; y < out.Height; y++) {
    for (int x = 0; x < out.Width; x++) {
      float acc[4] = {0, 0, 0, 0};
      for (const Tap& t : yt[y]) {
        const float* m = &mid[(size_t(t.Src) * out.Width + x) * 4];
        for (int k = 0; k < 4; k++) acc[k] += t.Weight * m[k];
      }
      uint8_t* d = out.At(x, y);
      // Rounded rather than truncated, because the float shares may sum to just under one and
      // would darken flat areas by a level; the clamp covers the other side.
      for (int k = 0; k < 4; k++) d[k] = uint8_t(std::clamp(std::lround(acc[k]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace scene

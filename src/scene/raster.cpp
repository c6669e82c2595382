// Software painting of the scene and the retained frame.
#include "scene/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace scene {

namespace {

// Rows sampled per pixel row when antialiasing a shape's top and bottom edges.
constexpr int kSubRows = 16;

// Source over: the premultiplied source (s0..s3 as A, R, G, B in 0..255) on px.
inline uint32_t over(uint32_t px, float sa, float sr, float sg, float sb) {
  // The source is premultiplied already, so only the destination is scaled. Black with sa 127.5
  // over opaque white gives keep 0.5: the colours become 127.5, cut to 127, while alpha adds up to
  // 255 and stays opaque.
  const float keep = 1.0f - sa / 255.0f;
  auto ch = [keep](uint32_t d, float s) {
    const float v = s + float(d) * keep;
    return uint32_t(std::clamp(v, 0.0f, 255.0f));
  };
  return ch(px >> 24, sa) << 24 | ch((px >> 16) & 0xFF, sr) << 16 | ch((px >> 8) & 0xFF, sg) << 8 |
         ch(px & 0xFF, sb);
}

// c at a share cover (0..1) of a pixel.
inline uint32_t overCovered(uint32_t px, Color c, float cover) {
  const float a = float(c.A) * cover;
  // Alpha this close to full replaces the pixel outright, with no blending.
  if (a >= 254.5f) return 0xFF000000u | uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B;
  // c is a straight colour, so the reduced alpha over 255 both premultiplies it and applies the
  // coverage.
  const float e = a / 255.0f;
  return over(px, a, float(c.R) * e, float(c.G) * e, float(c.B) * e);
}

}  // namespace

uint32_t packPremultiplied(Color c) {
  const Color p = c.A == 255 ? c : premultiply(c);
  return uint32_t(p.A) << 24 | uint32_t(p.R) << 16 | uint32_t(p.G) << 8 | p.B;
}

Color unpack(uint32_t px) { return {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px), uint8_t(px >> 24)}; }

Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.X0, b.X0), std::max(a.Y0, b.Y0), std::min(a.X1, b.X1), std::min(a.Y1, b.Y1)};
  // Rectangles that don't meet give crossed edges, such as X0 20 and X1 10 for 0..10 against
  // 20..30; callers get a default Rect instead of those.
  return r.Empty() ? Rect{} : r;
}

RasterCanvas::RasterCanvas(const Surface& s, TextPainter* text) : s_(s), clip_(s.Bounds()), text_(text) {}

void RasterCanvas::SetSurface(const Surface& s) {
  s_ = s;
  // The clip falls back to the whole surface, so SetClip has to come after SetSurface. The scaled
  // images are kept.
  clip_ = s.Bounds();
}

void RasterCanvas::FillRect(const Rect& r, Color c) {
  const Rect a = Intersect(r, clip_);
  if (a.Empty() || c.A == 0) return;
  const uint32_t solid = 0xFF000000u | uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B;
  for (int y = a.Y0; y < a.Y1; y++) {
    uint32_t* row = &s_.At(0, y);
    for (int x = a.X0; x < a.X1; x++) row[x] = c.A == 255 ? solid : overCovered(row[x], c, 1.0f);
  }
}

void RasterCanvas::FillEllipse(const Rect& r, Color c) {
  if (r.Empty()) return;
  // Dividing by 2.0f keeps half pixels: a box from 10 to 15 has its centre at 12.5 and a radius of
  // 2.5.
  fillEllipseAt((r.X0 + r.X1) / 2.0f, (r.Y0 + r.Y1) / 2.0f, (r.X1 - r.X0) / 2.0f, (r.Y1 - r.Y0) / 2.0f, c);
}

void RasterCanvas::FillCircle(Point centre, float radius, Color c) {
  if (radius <= 0) return;
  fillEllipseAt(float(centre.X), float(centre.Y), radius, radius, c);
}

// Each pixel row is cut into kSubRows sample rows; on each, the ellipse covers one span
// whose share of every pixel is exact. Whole pixels of a span are counted through a
// running difference, so a wide ellipse costs a few operations a sample row.
void RasterCanvas::fillEllipseAt(float cx, float cy, float rx, float ry, Color c) {
  // Written as a negation so that a NaN radius is rejected too.
  if (!(rx > 0 && ry > 0) || c.A == 0) return;
  const Rect box = Intersect(
      {int(std::floor(cx - rx)), int(std::floor(cy - ry)), int(std::ceil(cx + rx)), int(std::ceil(cy + ry))},
      clip_);
  if (box.Empty()) return;
  const int n = box.X1 - box.X0;
  // One buffer holds both arrays and is reused between calls. diff needs its extra slot because a
  // span reaching the right edge of the box ends at index n.
  coverage_.resize(size_t(n) * 2 + 1);
  float* part = coverage_.data();  // partly covered pixels, directly
  float* diff = part + n;          // whole pixels, as a running difference (n + 1 slots)
  constexpr float kRow = 1.0f / kSubRows;
  for (int py = box.Y0; py < box.Y1; py++) {
    std::fill(coverage_.begin(), coverage_.end(), 0.0f);
    bool any = false;
    for (int s = 0; s < kSubRows; s++) {
      // Distance of the sample row's middle from the centre, in units of ry; at 1 or beyond the
      // row misses the ellipse.
      const float dy = (float(py) + (float(s) + 0.5f) * kRow - cy) / ry;
      if (dy <= -1 || dy >= 1) continue;
      const float half = rx * std::sqrt(1 - dy * dy);
      const float a = std::max(cx - half, float(box.X0)), b = std::min(cx + half, float(box.X1));
      if (!(b > a)) continue;
      any = true;
      const int ia = int(std::floor(a)), ib = int(std::floor(b));
      // Both ends fall within one pixel, which gets just the span's width.
      if (ia == ib) {
        part[ia - box.X0] += (b - a) * kRow;
        continue;
      }
      // A span from 2.25 to 5.5 adds 0.75 of a row to pixel 2 and 0.5 to pixel 5; diff goes up at
      // 3 and down at 5, which marks pixels 3 and 4 as whole.
      part[ia - box.X0] += (float(ia + 1) - a) * kRow;
      if (ib > ia + 1) {
        diff[ia + 1 - box.X0] += kRow;
        diff[ib - box.X0] -= kRow;
      }
      // A span ending on the box's right edge has ib equal to box.X1. There is no such pixel, and
      // part[n] is already diff's first slot.
      if (ib < box.X1) part[ib - box.X0] += (b - float(ib)) * kRow;
    }
    if (!any) continue;
    uint32_t* row = &s_.At(0, py);
    float whole = 0;
    for (int i = 0; i < n; i++) {
      whole += diff[i];
      // Sums of sixteenths and fractions may drift just above 1, hence the cap.
      const float cover = std::min(1.0f, whole + part[i]);
      // A smaller share would be worth less than half an alpha level even for an opaque colour.
      if (cover > 1.0f / 512) row[box.X0 + i] = overCovered(row[box.X0 + i], c, cover);
    }
  }
}

// Returns the image itself at its own size, otherwise a cached reduction. w and h must not exceed
// the image's size: downscale clamps them, and the clamped pixmap would not be found by the next
// lookup.
const Pixmap* RasterCanvas::scaledFor(const Image& img, int w, int h) {
  if (w == img->Width && h == img->Height) return img.get();
  // Dead entries go before the search, because a new image may be allocated at the address of a
  // freed one and would then match its key.
  std::erase_if(scaled_, [](const Scaled& s) { return s.alive.expired(); });
  for (const Scaled& s : scaled_) {
    if (s.key == img.get() && s.pixmap->Width == w && s.pixmap->Height == h) return s.pixmap.get();
  }
  scaled_.push_back({img.get(), img, std::make_shared<Pixmap>(downscale(*img, w, h))});
  return scaled_.back().pixmap.get();
}

void RasterCanvas::PaintImage(const Image& img, const Affine& xf, const Rect& clip) {
  if (!img || img->Width <= 0 || img->Height <= 0 || clip.Empty()) return;
  const float dw = xf.ScaleX * float(img->Width), dh = xf.ScaleY * float(img->Height);
  if (!(dw > 0 && dh > 0)) return;
  // An image drawn much smaller is averaged down first: sampling alone would skip most
  // of the wordmark's thin strokes.
  int bw = img->Width, bh = img->Height;
  // One axis below half is enough to reduce both. A 1000 by 200 image drawn at 216 by 43.2 is
  // averaged to 216 by 43, leaving sx at 1 and sy just above it for the sampling below.
  if (dw < 0.5f * float(bw) || dh < 0.5f * float(bh)) {
    bw = std::clamp(int(std::lround(dw)), 1, img->Width);
    bh = std::clamp(int(std::lround(dh)), 1, img->Height);
  }
  const Pixmap& src = *scaledFor(img, bw, bh);
  const float sx = dw / float(bw), sy = dh / float(bh);
  // The pixels whose centres lie in both the drawn image and the clip.
  const float l = std::max(xf.OffsetX, xf.OffsetX + xf.ScaleX * float(clip.X0));
  const float t = std::max(xf.OffsetY, xf.OffsetY + xf.ScaleY * float(clip.Y0));
  const float r = std::min(xf.OffsetX + dw, xf.OffsetX + xf.ScaleX * float(clip.X1));
  const float b = std::min(xf.OffsetY + dh, xf.OffsetY + xf.ScaleY * float(clip.Y1));
  // ceil(l - 0.5) is the first pixel whose centre is not left of l, and the right edge is
  // exclusive by the same rule. Edges at 10.5 and 20.5 give pixels 10 to 19, so images that abut
  // share no pixel.
  const Rect a = Intersect({int(std::ceil(l - 0.5f)), int(std::ceil(t - 0.5f)), int(std::ceil(r - 0.5f)),
                            int(std::ceil(b - 0.5f))},
                           clip_);
  if (a.Empty()) return;
  for (int y = a.Y0; y < a.Y1; y++) {
    // Maps the pixel's centre back into the source; the last 0.5 is there because a source value
    // sits at its own pixel's centre. At scale 1 and a whole offset, fv is 0 and pixels are copied
    // unfiltered.
    const float v = (float(y) + 0.5f - xf.OffsetY) / sy - 0.5f;
    const int v0 = int(std::floor(v));
    const float fv = v - float(v0);
    // Clamping repeats the border pixels where the sample falls outside the source.
    const int ya = std::clamp(v0, 0, src.Height - 1), yb = std::clamp(v0 + 1, 0, src.Height - 1);
    uint32_t* row = &s_.At(0, y);
    for (int x = a.X0; x < a.X1; x++) {
      const float u = (float(x) + 0.5f - xf.OffsetX) / sx - 0.5f;
      const int u0 = int(std::floor(u));
      const float fu = u - float(u0);
      const int xa = std::clamp(u0, 0, src.Width - 1), xb = std::clamp(u0 + 1, 0, src.Width - 1);
      const uint8_t* p00 = src.At(xa, ya);
      const uint8_t* p10 = src.At(xb, ya);
      const uint8_t* p01 = src.At(xa, yb);
      const uint8_t* p11 = src.At(xb, yb);
      float ch[4];
      for (int k = 0; k < 4; k++) {
        const float top = float(p00[k]) + (float(p10[k]) - float(p00[k])) * fu;
        const float bottom = float(p01[k]) + (float(p11[k]) - float(p01[k])) * fu;
        ch[k] = top + (bottom - top) * fv;
      }
      if (ch[3] <= 0.5f) continue;
      // Pixmap bytes run R, G, B, A and are taken as premultiplied; over wants alpha first.
      row[x] = over(row[x], ch[3], ch[0], ch[1], ch[2]);
    }
  }
}

int RasterCanvas::MeasureText(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) {
  return text_ ? text_->Measure(style, text, maxWidth, maxHeight) : 0;
}

void RasterCanvas::DrawText(const TextStyle& style, std::string_view text, Point origin, int maxWidth,
                            int maxHeight, Color c) {
  if (text.empty() || !text_ || clip_.Empty()) return;
  text_->Paint(s_, clip_, style, text, origin, maxWidth, maxHeight, c);
}

RetainedFrame::RetainedFrame(const UIState& st, TextPainter& text)
    : st_(st), text_(text), canvas_(Surface{}, &text) {}

namespace {
void copyRect(const Surface& to, const uint32_t* from, int fromStride, const Rect& r) {
  for (int y = r.Y0; y < r.Y1; y++) {
    // Row by row, since the two strides may differ. r has the same coordinates in both buffers and
    // must lie inside both.
    std::memcpy(&to.At(r.X0, y), from + size_t(y) * size_t(fromStride) + size_t(r.X0),
                size_t(r.X1 - r.X0) * sizeof(uint32_t));
  }
}
Rect unite(const Rect& a, const Rect& b) {
  // An empty rectangle is left out, or its zero corner would stretch the result to the origin.
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.X0, b.X0), std::min(a.Y0, b.Y0), std::max(a.X1, b.X1), std::max(a.Y1, b.Y1)};
}
}  // namespace

// Works in three layers: the backdrop, the backdrop with its label, and the dots drawn straight
// onto out. Redoing a layer forces the ones above it. out must still hold what the previous call
// left there, since often only the ring is rewritten.
Rect RetainedFrame::Update(const Surface& out, const FrameMetrics& m, std::string_view phase, float t) {
  const int w = m.Width, h = m.Height;
  if (w <= 0 || h <= 0 || out.Width != w || out.Height != h) return {};
  const size_t pixels = size_t(w) * size_t(h);
  Rect changed;
  if (backdrop_.size() != pixels || m.Width != m_.Width || m.Height != m_.Height || m.PxPerDp != m_.PxPerDp ||
      m.PxPerSp != m_.PxPerSp) {
    m_ = m;
    backdrop_.assign(pixels, 0);
    canvas_.SetSurface({w, h, w, backdrop_.data()});
    DrawBackdrop(st_, canvas_, m);
    haveLabel_ = false;
  }
  if (!haveLabel_ || phase != phase_) {
    // Copied before SetSurface takes the pointer, because the assignment may reallocate labelled_.
    labelled_ = backdrop_;
    canvas_.SetSurface({w, h, w, labelled_.data()});
    const int lwid = MeasureLabel(st_, canvas_, m, phase);
    // Kept for later frames, which place the dots without measuring the label again.
    g_ = SpinnerGeometryFor(m, lwid);
    drawSpinnerLabel(st_, canvas_, m, phase, g_, lwid);
    phase_ = std::string(phase);
    haveLabel_ = true;
    // The whole picture is copied, because a label of another width shifts the spinner too. This
    // wipes the dots, so haveDots_ is cleared to force them back.
    copyRect(out, labelled_.data(), w, out.Bounds());
    changed = out.Bounds();
    haveDots_ = false;
  }
  std::array<uint8_t, 12> alphas;
  for (int i = 0; i < 12; i++) alphas[i] = spinnerDotAlpha(i, t);
  // Dots differ between frames only in alpha, so equal alphas mean equal pixels.
  if (haveDots_ && alphas == alphas_) return changed;
  // The ring's box with a pixel to spare for the antialiased edge.
  Rect ring = spinnerRingBox(g_);
  ring = Intersect({ring.X0 - 1, ring.Y0 - 1, ring.X1 + 1, ring.Y1 + 1}, out.Bounds());
  // Restores the ring without dots first; the dots are translucent and would otherwise build up
  // over those of the last frame.
  copyRect(out, labelled_.data(), w, ring);
  canvas_.SetSurface(out);
  canvas_.SetClip(ring);
  drawSpinnerDots(canvas_, g_, t);
  alphas_ = alphas;
  haveDots_ = true;
  return unite(changed, ring);
}

}  // namespace scene

// The recording canvas of the scene tests.
#include "recording_canvas.h"

#include <cmath>
#include <tuple>

#include "base/utf8.h"

namespace scene {

namespace {
// Splits text into its UTF-8 sequences, taking each length from Decode. The loop ends only because
// a non-empty input yields a length of at least 1.
std::vector<std::string> runes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t n = 0;
    base::utf8::Decode(s, &n);
    out.emplace_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}
}  // namespace

// Every code point counts as half the font size wide, so results don't depend on installed fonts.
// At size 20 each is 10 wide: "Preparing…" takes 100, and with maxWidth 75 it becomes "Prepar…",
// 70 wide.
std::pair<std::string, int> fakeLayout(const TextStyle& style, std::string_view text, int maxWidth) {
  const float adv = style.SizePx * 0.5f;
  const auto rs = runes(text);
  if (rs.size() * adv <= maxWidth) return {std::string(text), int(std::ceil(rs.size() * adv))};
  std::string shown;
  // The 2 in the loop's test stands for the next code point and the ellipsis. If not even the
  // ellipsis fits, keep stays 0 and the ellipsis is returned alone, wider than maxWidth.
  size_t keep = 0;
  while (keep < rs.size() && (keep + 2) * adv <= maxWidth) keep++;  // room for "…"
  for (size_t i = 0; i < keep; i++) shown += rs[i];
  shown += "…";
  return {shown, int(std::ceil((keep + 1) * adv))};
}

void RecordingCanvas::FillRect(const Rect& r, Color c) {
  CanvasOp& op = add(CanvasOp::FillRect);
  op.rect = r;
  op.color = c;
}

void RecordingCanvas::FillEllipse(const Rect& r, Color c) {
  CanvasOp& op = add(CanvasOp::FillEllipse);
  op.rect = r;
  op.color = c;
}

void RecordingCanvas::FillCircle(Point centre, float radius, Color c) {
  CanvasOp& op = add(CanvasOp::FillCircle);
  op.centre = centre;
  op.radius = radius;
  op.color = c;
}

void RecordingCanvas::PaintImage(const Image& img, const Affine& xf, const Rect& clip) {
  CanvasOp& op = add(CanvasOp::PaintImage);
  op.image = img;
  op.xf = xf;
  // For an image, rect holds the clip, not a destination; the placement is in xf.
  op.rect = clip;
}

int RecordingCanvas::MeasureText(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) {
  CanvasOp& op = add(CanvasOp::MeasureText);
  op.style = style;
  op.text = std::string(text);
  op.maxWidth = maxWidth;
  // Recorded for tests to inspect; the fake layout ignores height.
  op.maxHeight = maxHeight;
  std::tie(op.shown, op.width) = fakeLayout(style, text, maxWidth);
  return op.width;
}

void RecordingCanvas::DrawText(const TextStyle& style, std::string_view text, Point origin, int maxWidth,
                               int maxHeight, Color c) {
  CanvasOp& op = add(CanvasOp::DrawText);
  op.style = style;
  op.text = std::string(text);
  op.origin = origin;
  op.maxWidth = maxWidth;
  op.maxHeight = maxHeight;
  op.color = c;
  std::tie(op.shown, op.width) = fakeLayout(style, text, maxWidth);
}

// The reference points into ops, so it is valid only until the next add, which may reallocate the
// vector. Callers fill in their fields at once.
CanvasOp& RecordingCanvas::add(CanvasOp::Kind k) {
  ops.emplace_back();
  ops.back().kind = k;
  return ops.back();
}

// Returns copies in call order, which stay valid when more is recorded.
std::vector<CanvasOp> RecordingCanvas::Of(CanvasOp::Kind k) const {
  std::vector<CanvasOp> out;
  for (const auto& op : ops) {
    if (op.kind == k) out.push_back(op);
  }
  return out;
}

}  // namespace scene

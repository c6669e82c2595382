// The scene painted in software: shapes and images on a surface, and the retained frame,
// which must always hold exactly what a frame drawn from scratch holds while repainting
// only what changed.
#include "scene/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "scene_testdata.h"

namespace scene {
namespace {

// A surface with its own pixels.
struct Owned {
  std::vector<uint32_t> pix;
  Surface s;
  Owned(int w, int h, uint32_t fill = 0) : pix(size_t(w) * h, fill), s{w, h, w, pix.data()} {}
};

// Text as solid boxes: 7 px an ASCII byte, as high as the label's size.
class BoxText : public TextPainter {
 public:
  int Measure(const TextStyle&, std::string_view text, int maxWidth, int) override {
    measured++;
    return std::min(int(text.size()) * 7, maxWidth);
  }
  void Paint(const Surface& s, const Rect& clip, const TextStyle& style, std::string_view text, Point origin,
             int maxWidth, int maxHeight, Color c) override {
    painted++;
    RasterCanvas canvas(s, nullptr);
    canvas.SetClip(clip);
    const int w = std::min(int(text.size()) * 7, maxWidth);
    canvas.FillRect({origin.X, origin.Y, origin.X + w, origin.Y + std::min(style.SizePx, maxHeight)}, c);
  }
  int measured = 0, painted = 0;
};

const UIState& sceneState() {
  static const UIState st = [] {
    auto r = NewUIState({{"Roboto", FontStyle::Regular, kWeightNormal}}, testWordmarkPng(), decodePngForTest);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
  }();
  return st;
}

FrameMetrics metricsAt(int dpi) {
  const Point sz = WindowPixelSize(dpi);
  return {sz.X, sz.Y, dpi / 96.0f, dpi / 96.0f};
}

float alphaSum(const Owned& o) {
  float sum = 0;
  for (uint32_t px : o.pix) sum += float(px >> 24) / 255.0f;
  return sum;
}

TEST(RasterCanvas, ShapesCoverTheirArea) {
  struct Case {
    const char* name;
    float cx, cy, rx, ry;
  };
  const Case cases[] = {
      {"dot of radius 1 on a pixel corner", 10, 10, 1, 1},
      {"dot of radius 3", 10, 10, 3, 3},
      {"wide ellipse", 20, 12, 17.5f, 9},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Owned o(40, 24);
    RasterCanvas c(o.s, nullptr);
    const Rect r{int(tc.cx - tc.rx), int(tc.cy - tc.ry), int(tc.cx + tc.rx), int(tc.cy + tc.ry)};
    c.FillEllipse(r, {255, 255, 255, 255});
    const float area = std::numbers::pi_v<float> * float(r.X1 - r.X0) * float(r.Y1 - r.Y0) / 4;
    EXPECT_NEAR(alphaSum(o), area, 0.02f * area + 0.1f);
  }
  // A circle on a pixel corner is symmetric about it.
  Owned o(20, 20);
  RasterCanvas c(o.s, nullptr);
  c.FillCircle({10, 10}, 1.3f, {85, 211, 186, 200});
  for (auto [x, y] : {std::pair{9, 9}, {10, 9}, {9, 10}, {10, 10}}) EXPECT_EQ(o.s.At(x, y), o.s.At(9, 9));
  EXPECT_EQ(o.s.At(8, 8), o.s.At(11, 11));
}

TEST(RasterCanvas, BlendsSourceOverAndKeepsToTheClip) {
  Owned o(32, 32, packPremultiplied(kBackground));
  RasterCanvas c(o.s, nullptr);
  c.FillRect({16, 16, 17, 17}, kGridDot);
  EXPECT_EQ(unpack(o.s.At(16, 16)), (Color{32, 40, 48, 255}));  // white at 11 over #161F27
  EXPECT_EQ(unpack(o.s.At(17, 16)), kBackground);

  c.SetClip({0, 0, 8, 32});
  c.FillEllipse({0, 0, 32, 32}, {255, 0, 0, 255});
  c.FillRect({0, 0, 32, 32}, {0, 255, 0, 255});
  for (int y = 0; y < 32; y++) {
    for (int x = 8; x < 32; x++) {
      if (x == 16 && y == 16) continue;
      ASSERT_EQ(unpack(o.s.At(x, y)), kBackground) << x << "," << y;
    }
  }
  EXPECT_EQ(unpack(o.s.At(3, 3)), (Color{0, 255, 0, 255}));
}

TEST(RasterCanvas, ImagesScaledIntoPlace) {
  auto img = std::make_shared<Pixmap>();
  img->Width = 4, img->Height = 2;
  img->Pix.assign(4 * 2 * 4, 0);
  for (int i = 0; i < 8; i++) {
    uint8_t* p = &img->Pix[i * 4];
    p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
  }
  Owned o(16, 16);
  RasterCanvas c(o.s, nullptr);
  // Drawn 1:1 at (3, 5): exactly its pixels, nothing beside them.
  c.PaintImage(img, {3, 5, 1, 1}, {0, 0, 4, 2});
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      const bool in = x >= 3 && x < 7 && y >= 5 && y < 7;
      ASSERT_EQ(o.s.At(x, y), in ? 0xFF0A141Eu : 0u) << x << "," << y;
    }
  }
  // Twice its size, clipped to its left half in its own coordinates.
  Owned p(16, 16);
  RasterCanvas c2(p.s, nullptr);
  c2.PaintImage(img, {0, 0, 2, 2}, {0, 0, 2, 2});
  EXPECT_EQ(p.s.At(3, 3), 0xFF0A141Eu);
  EXPECT_EQ(p.s.At(4, 3), 0u);
  EXPECT_EQ(p.s.At(3, 4), 0u);
}

// Steps a window goes through: frames over time, phase changes, a new display scale.
struct Step {
  int dpi;
  const char* phase;
  float t;
};
const Step kSteps[] = {
    {96, "Preparing…", 0.0f},
    {96, "Preparing…", 1e-7f},  // no dot changes
    {96, "Preparing…", 0.31f},
    {96, "Extracting payload…", 0.33f},
    {96, "Extracting payload…", 0.95f},
    {96, "", 0.5f},
    {96, "An overlong phase text that is much wider than the whole of the window, cut to one line", 0.6f},
    {144, "Verifying…", 0.7f},
    {144, "Verifying…", 0.75f},
};

TEST(RetainedFrame, AlwaysHoldsTheFrameDrawnFromScratch) {
  BoxText text;
  RetainedFrame frame(sceneState(), text);
  std::unique_ptr<Owned> out;
  for (const Step& st : kSteps) {
    SCOPED_TRACE(std::string(st.phase) + " at " + std::to_string(st.t) + ", dpi " + std::to_string(st.dpi));
    const FrameMetrics m = metricsAt(st.dpi);
    if (!out || out->s.Width != m.Width) out = std::make_unique<Owned>(m.Width, m.Height);
    const std::vector<uint32_t> before = out->pix;
    const Rect changed = frame.Update(out->s, m, st.phase, st.t);

    Owned fresh(m.Width, m.Height);
    RasterCanvas c(fresh.s, &text);
    Draw(sceneState(), c, m, st.phase, 0, st.t);
    int diffs = 0, outside = 0;
    for (int y = 0; y < m.Height; y++) {
      for (int x = 0; x < m.Width; x++) {
        const size_t i = size_t(y) * m.Width + x;
        diffs += out->pix[i] != fresh.pix[i];
        const bool in = x >= changed.X0 && x < changed.X1 && y >= changed.Y0 && y < changed.Y1;
        outside += !in && out->pix[i] != before[i];
      }
    }
    EXPECT_EQ(diffs, 0);
    EXPECT_EQ(outside, 0) << "pixels changed outside the reported rectangle";
  }
}

TEST(RetainedFrame, RepaintsOnlyTheRingAndNothingForAnUnchangedFrame) {
  BoxText text;
  RetainedFrame frame(sceneState(), text);
  const FrameMetrics m = metricsAt(96);
  Owned out(m.Width, m.Height);
  EXPECT_EQ(frame.Update(out.s, m, "Preparing…", 0.2f), (Rect{0, 0, m.Width, m.Height}));
  const int painted = text.painted;
  // A moment later no dot's alpha differs: nothing to do.
  EXPECT_TRUE(frame.Update(out.s, m, "Preparing…", 0.2f + 1e-6f).Empty());
  // A frame later: the ring's box alone, the label not painted again.
  const Rect ring = frame.Update(out.s, m, "Preparing…", 0.2f + 17.0f / 900);
  const SpinnerGeometry g = SpinnerGeometryFor(m, int(std::string_view("Preparing…").size()) * 7);
  const Rect box = spinnerRingBox(g);
  EXPECT_EQ(ring, (Rect{box.X0 - 1, box.Y0 - 1, box.X1 + 1, box.Y1 + 1}));
  EXPECT_LT((ring.X1 - ring.X0) * (ring.Y1 - ring.Y0), 30 * 30);
  EXPECT_EQ(text.painted, painted);
}

}  // namespace
}  // namespace scene

// The installer scene drawn into a recording canvas: layout at 96 DPI and at other
// scales, the spinner's dot alphas and period, labels that are empty or too long, the
// state's font fallbacks and the glow texture.
#include "scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "recording_canvas.h"
#include "scene_testdata.h"

namespace scene {
namespace {

std::vector<FontFace> robotoFaces() {
  return {{"Roboto", FontStyle::Regular, kWeightNormal},
          {"Roboto", FontStyle::Regular, kWeightMedium},
          {"Roboto", FontStyle::Regular, kWeightBold}};
}

const UIState& sceneState() {
  static const UIState st = [] {
    auto r = NewUIState(robotoFaces(), testWordmarkPng(), decodePngForTest);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
  }();
  return st;
}

FrameMetrics metricsAt(int dpi) {
  const Point sz = WindowPixelSize(dpi);
  const float px = float(dpi) / 96.0f;
  return {sz.X, sz.Y, px, px};
}

RecordingCanvas drawn(const FrameMetrics& m, std::string_view phase, float t) {
  RecordingCanvas c;
  Draw(sceneState(), c, m, phase, 42, t);
  return c;
}

// Where the image lands on the canvas: its top-left corner and drawn size.
struct Placement {
  float x, y, w, h;
};
Placement placed(const CanvasOp& op) {
  return {op.xf.OffsetX, op.xf.OffsetY, op.xf.ScaleX * op.rect.X1, op.xf.ScaleY * op.rect.Y1};
}

TEST(Scene, LayoutAt96Dpi) {
  const FrameMetrics m = metricsAt(96);
  ASSERT_EQ(m.Width, 420);
  ASSERT_EQ(m.Height, 258);
  RecordingCanvas c = drawn(m, "Extracting…", 0);

  // Background first, over the whole window.
  ASSERT_FALSE(c.ops.empty());
  EXPECT_EQ(c.ops[0].kind, CanvasOp::FillRect);
  EXPECT_EQ(c.ops[0].rect, (Rect{0, 0, 420, 258}));
  EXPECT_EQ(c.ops[0].color, kBackground);

  // Radial light: ten steps around (210, 72), largest (background colour) first.
  auto ell = c.Of(CanvasOp::FillEllipse);
  ASSERT_EQ(ell.size(), 10u);
  EXPECT_EQ(ell[0].rect, (Rect{210 - 302, 72 - 211, 210 + 302, 72 + 211}));
  EXPECT_EQ(ell[0].color, kBackground);
  EXPECT_EQ(ell[9].color, kRadialCentre);
  for (size_t i = 1; i < ell.size(); i++) {
    EXPECT_EQ(ell[i].rect.X0 + ell[i].rect.X1, 420) << i;
    EXPECT_EQ(ell[i].rect.Y0 + ell[i].rect.Y1, 144) << i;
    EXPECT_LT(ell[i].rect.X1, ell[i - 1].rect.X1) << i;
  }

  // Dot grid: one-pixel squares every 16 pixels, 27 columns x 17 rows.
  auto rects = c.Of(CanvasOp::FillRect);
  ASSERT_EQ(rects.size(), 1u + 27 * 17);
  EXPECT_EQ(rects[1].rect, (Rect{0, 0, 1, 1}));
  EXPECT_EQ(rects.back().rect, (Rect{416, 256, 417, 257}));
  EXPECT_EQ(rects.back().color, kGridDot);

  // Glow, then wordmark.
  auto imgs = c.Of(CanvasOp::PaintImage);
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].image, sceneState().glow);
  Placement g = placed(imgs[0]);
  EXPECT_EQ(g.x, 60);
  EXPECT_EQ(g.y, 56);
  EXPECT_FLOAT_EQ(g.w, 300);
  EXPECT_FLOAT_EQ(g.h, 146);
  EXPECT_EQ(imgs[0].rect, (Rect{0, 0, kGlowWidth, kGlowHeight}));

  EXPECT_EQ(imgs[1].image, sceneState().wordmark);
  Placement wm = placed(imgs[1]);
  EXPECT_EQ(wm.x, 102);
  EXPECT_EQ(wm.y, 95);
  // 0.5142857 x 420 is 215.99998 in 32-bit floats, so the truncated width is 215, not
  // the 216 that 18/35 of the window would give.
  EXPECT_FLOAT_EQ(wm.w, 215);
  EXPECT_FLOAT_EQ(wm.h, 69);
  EXPECT_EQ(imgs[1].rect, (Rect{0, 0, 2000, 645}));

  // Spinner: ring centred at height 224, radius 9.45, dots of radius 1.
  auto dots = c.Of(CanvasOp::FillCircle);
  ASSERT_EQ(dots.size(), 12u);
  const SpinnerGeometry sg = SpinnerGeometryFor(m, c.Of(CanvasOp::MeasureText).at(0).width);
  EXPECT_EQ(sg.Centre.Y, 224);
  EXPECT_FLOAT_EQ(sg.Radius, 9.45f);
  EXPECT_EQ(sg.DotRadius, 1);
  EXPECT_EQ(dots[0].centre, (Point{sg.Centre.X, 224 - 9}));  // top
  EXPECT_EQ(dots[3].centre, (Point{sg.Centre.X + 9, 224}));  // right: clockwise
  EXPECT_EQ(dots[6].centre, (Point{sg.Centre.X, 224 + 9}));  // bottom
  EXPECT_EQ(dots[9].centre, (Point{sg.Centre.X - 9, 224}));  // left
  for (const auto& d : dots) {
    EXPECT_EQ(d.radius, 1);
    EXPECT_EQ((Color{d.color.R, d.color.G, d.color.B, 255}), kSpinnerDot);
  }

  // The label: Roboto regular at 15 px, in the label colour, right of the ring.
  auto text = c.Of(CanvasOp::DrawText);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text, "Extracting…");
  EXPECT_EQ(text[0].style.Face, sceneState().robotoRegular);
  EXPECT_EQ(text[0].style.SizePx, 15);
  EXPECT_EQ(text[0].color, kLabel);
  EXPECT_EQ(text[0].origin, (Point{sg.Left + 20 + 8, 224 - 7}));
  EXPECT_EQ(text[0].maxHeight, 21);

  // Ring and label together are centred in the window.
  const int right = text[0].origin.X + c.Of(CanvasOp::MeasureText)[0].width;
  EXPECT_LE(std::abs(sg.Left - (420 - right)), 1);

  // The label is last: nothing paints over it.
  EXPECT_EQ(c.ops.back().kind, CanvasOp::DrawText);
}

TEST(Scene, ScalesWithTheDisplay) {
  struct Case {
    int dpi;
    Point window;
    int labelPx, gap, dotRadius, box;
  };
  const Case cases[] = {
      {96, {420, 258}, 15, 8, 1, 20},
      {120, {525, 323}, 19, 10, 2, 26},  // 18.75 px rounds to 19; 322.5 rows to 323
      {144, {630, 387}, 23, 12, 2, 32},  // 150 %
      {192, {840, 516}, 30, 16, 3, 42},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.dpi);
    const FrameMetrics m = metricsAt(tc.dpi);
    EXPECT_EQ((Point{m.Width, m.Height}), tc.window);
    const SpinnerGeometry g = SpinnerGeometryFor(m, 100);
    EXPECT_EQ(g.LabelSize, tc.labelPx);
    EXPECT_EQ(g.Gap, tc.gap);
    EXPECT_EQ(g.DotRadius, tc.dotRadius);
    EXPECT_EQ(g.Box, tc.box);
    EXPECT_EQ(g.Centre.Y, int(tc.window.Y * 0.87));

    RecordingCanvas c = drawn(m, "Verifying…", 0.3f);
    EXPECT_EQ(c.Of(CanvasOp::DrawText).at(0).style.SizePx, tc.labelPx);
    // The dot grid stays in physical pixels.
    EXPECT_EQ(c.Of(CanvasOp::FillRect).size(),
              1u + size_t((tc.window.X + 15) / 16) * size_t((tc.window.Y + 15) / 16));
  }
}

std::vector<int> dotAlphas(float t) {
  std::vector<int> a;
  for (const auto& d : drawn(metricsAt(96), "Preparing…", t).Of(CanvasOp::FillCircle)) {
    a.push_back(d.color.A);
  }
  return a;
}

int brightestDot(float t) {
  auto a = dotAlphas(t);
  return int(std::max_element(a.begin(), a.end()) - a.begin());
}

TEST(Scene, SpinnerHeadChasesClockwise) {
  auto a0 = dotAlphas(0);
  ASSERT_EQ(a0.size(), 12u);
  EXPECT_EQ(a0[0], 255);
  EXPECT_EQ(a0[1], 36);    // the dot just ahead of the head is the dimmest
  EXPECT_EQ(a0[11], 219);  // the one just behind it has faded least
  for (int i = 2; i < 12; i++) EXPECT_GT(a0[i], a0[i - 1]) << i;

  auto a5 = dotAlphas(0.5f);
  EXPECT_EQ(a5[6], 255);
  EXPECT_EQ(brightestDot(0.5f), 6);
  EXPECT_EQ(brightestDot(0.25f), 3);
  EXPECT_EQ(brightestDot(0.99f), 11);
  for (int a : dotAlphas(0.37f)) {
    EXPECT_GE(a, 35);
    EXPECT_LE(a, 255);
  }
}

TEST(Scene, SpinnerPhaseTurnsEvery900ms) {
  using namespace std::chrono;
  const base::WallTime epoch{};
  struct Case {
    nanoseconds since;
    float want;
  };
  const Case cases[] = {
      {0ns, 0.0f},    {450ms, 0.5f},
      {225ms, 0.25f}, {900ms, 0.0f},
      {1350ms, 0.5f}, {nanoseconds(1'765'432'100'250'000'000LL), 0.5f},  // a date in 2025, 450 ms into a turn
  };
  for (const Case& tc : cases) {
    EXPECT_FLOAT_EQ(SpinnerPhase(epoch + duration_cast<system_clock::duration>(tc.since)), tc.want)
        << tc.since.count();
  }
  // The last instants of a turn stay below 1 although they round up to 1 in 32 bits.
  for (int64_t ns : {899'999'999LL, 899'999'990LL, 899'999'900LL}) {
    const float t = SpinnerPhase(epoch + duration_cast<system_clock::duration>(nanoseconds(ns)));
    EXPECT_GE(t, 0.0f);
    EXPECT_LT(t, 1.0f);
  }
  // Two frames 0.45 s apart show the head on opposite sides of the ring.
  for (int64_t ns : {1'765'432'100'123'456'789LL, 1'765'432'100'700'000'001LL}) {
    const base::WallTime now = epoch + duration_cast<system_clock::duration>(nanoseconds(ns));
    const int a = brightestDot(SpinnerPhase(now));
    const int b = brightestDot(SpinnerPhase(now + milliseconds(450)));
    EXPECT_EQ((a + 6) % 12, b) << ns;
  }
}

TEST(Scene, EmptyLabelStillDrawsTheRingLeftOfCentre) {
  RecordingCanvas c = drawn(metricsAt(96), "", 0);
  EXPECT_EQ(c.Of(CanvasOp::FillCircle).size(), 12u);
  EXPECT_EQ(c.Of(CanvasOp::MeasureText).at(0).width, 0);
  const SpinnerGeometry g = SpinnerGeometryFor(metricsAt(96), 0);
  EXPECT_EQ(g.Left, 196);  // (420 - 8 - 20 - 0) / 2
  EXPECT_EQ(g.Centre.X, 206);
  EXPECT_LT(g.Centre.X, 210);
  auto text = c.Of(CanvasOp::DrawText);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].origin.X, 196 + 20 + 8);
  EXPECT_EQ(text[0].maxWidth, 4);
}

TEST(Scene, OverlongLabelIsMeasuredAgainstTheWindowAndCutToOneLine) {
  const std::string longText(200, 'x');
  RecordingCanvas c = drawn(metricsAt(96), longText, 0);
  auto measure = c.Of(CanvasOp::MeasureText);
  ASSERT_EQ(measure.size(), 1u);
  EXPECT_EQ(measure[0].maxWidth, 420);
  EXPECT_EQ(measure[0].maxHeight, 1 << 20);
  EXPECT_LE(measure[0].width, 420);
  auto text = c.Of(CanvasOp::DrawText);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].maxWidth, measure[0].width + 4);
  EXPECT_EQ(text[0].maxHeight, 15 + 6);
  EXPECT_EQ(text[0].shown, measure[0].shown);
  EXPECT_LT(text[0].shown.size(), longText.size());
}

TEST(SceneState, FontsByWeightWithFallbacks) {
  const FontFace regular{"Roboto", FontStyle::Regular, kWeightNormal};
  const FontFace medium{"Roboto", FontStyle::Regular, kWeightMedium};
  const FontFace bold{"Roboto", FontStyle::Regular, kWeightBold};
  const FontFace light{"Roboto", FontStyle::Regular, -100};
  struct Case {
    const char* name;
    std::vector<FontFace> faces;
    FontFace wantRegular, wantMedium, wantBold;
  };
  const Case cases[] = {
      {"all three", {bold, regular, medium}, regular, medium, bold},
      {"no medium", {regular, bold}, regular, regular, bold},
      {"no bold", {regular, medium}, regular, medium, medium},
      {"regular only, other weights ignored", {light, regular}, regular, regular, regular},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = NewUIState(tc.faces, "png", [](std::string_view) -> base::Result<Pixmap> {
      return Pixmap{1, 1, {0, 0, 0, 0}};
    });
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->robotoRegular, tc.wantRegular);
    EXPECT_EQ(st->robotoMedium, tc.wantMedium);
    EXPECT_EQ(st->robotoBold, tc.wantBold);
  }
}

TEST(SceneState, WordmarkAndGlowArePreparedOnce) {
  const UIState& st = sceneState();
  EXPECT_EQ(st.wordmarkSize, (Point{2000, 645}));
  EXPECT_EQ(st.glowSize, (Point{320, 190}));
  ASSERT_TRUE(st.glow);
  EXPECT_EQ(st.glow->Width, 320);

  // The wordmark: transparent around the name, white strokes in its first part and
  // teal ones in its last.
  const Pixmap& wm = *st.wordmark;
  EXPECT_EQ(wm.At(0, 0)[3], 0);
  EXPECT_EQ(wm.At(1999, 644)[3], 0);
  int white = 0, teal = 0;
  for (int y = 0; y < wm.Height; y++) {
    for (int x = 0; x < wm.Width; x++) {
      const uint8_t* p = wm.At(x, y);
      if (p[3] != 255) continue;
      if (x < 1000 && p[0] == 255 && p[1] == 255 && p[2] == 255) white++;
      if (x >= 1000 && p[0] == 61 && p[1] == 189 && p[2] == 164) teal++;
    }
  }
  EXPECT_GT(white, 1000);
  EXPECT_GT(teal, 1000);
}

TEST(SceneState, BrokenWordmarkIsAnError) {
  auto st = NewUIState(robotoFaces(), "not a png", decodePngForTest);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("ui: wordmark decode: png: ", 0), 0u) << st.error().message();
}

TEST(GlowTexture, TealEllipseFadingFromTheCentre) {
  const Pixmap g = buildGlowTexture(320, 190);
  ASSERT_EQ(g.Pix.size(), 320u * 190 * 4);
  auto px = [&](int x, int y) {
    const uint8_t* p = g.At(x, y);
    return Color{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(160, 95), (Color{15, 47, 41, 64}));  // the centre, premultiplied
  EXPECT_EQ(px(240, 95).A, 36);                     // half-way out: (1 - 0.25)^2 x 64
  EXPECT_EQ(px(0, 0), (Color{}));                   // outside the ellipse
  EXPECT_EQ(px(0, 95), (Color{}));                  // on it
  EXPECT_EQ(px(319, 189), (Color{}));
  int maxA = 0;
  for (int y = 0; y < 190; y++) {
    for (int x = 0; x < 320; x++) {
      const Color c = px(x, y);
      maxA = std::max<int>(maxA, c.A);
      ASSERT_EQ(c, premultiply({61, 189, 164, c.A})) << x << "," << y;
    }
  }
  EXPECT_EQ(maxA, 64);
}

TEST(ColorMath, LerpAndPremultiply) {
  EXPECT_EQ(lerpColor(kBackground, kRadialCentre, 0), kBackground);
  EXPECT_EQ(lerpColor(kBackground, kRadialCentre, 1), kRadialCentre);
  EXPECT_EQ(lerpColor(kBackground, kRadialCentre, 1 / 9.0), (Color{23, 33, 41, 255}));
  EXPECT_EQ(lerpColor(kBackground, kRadialCentre, 5 / 9.0), (Color{29, 42, 53, 255}));
  EXPECT_EQ(premultiply({61, 189, 164, 255}), (Color{61, 189, 164, 255}));
  EXPECT_EQ(premultiply({61, 189, 164, 0}), (Color{0, 0, 0, 0}));
}

TEST(Downscale, AveragesTheCoveredArea) {
  Pixmap src;
  src.Width = 3;
  src.Height = 1;
  src.Pix = {0, 0, 0, 0, 90, 90, 90, 90, 180, 180, 180, 180};
  Pixmap d = downscale(src, 2, 1);
  ASSERT_EQ(d.Width, 2);
  EXPECT_EQ(d.At(0, 0)[0], 30);   // (0 + 90/2) / 1.5
  EXPECT_EQ(d.At(1, 0)[3], 150);  // (90/2 + 180) / 1.5

  // The wordmark keeps its colours and its share of ink at a tenth of its size.
  const Pixmap& wm = *sceneState().wordmark;
  Pixmap small = downscale(wm, 215, 69);
  ASSERT_EQ(small.Width, 215);
  ASSERT_EQ(small.Height, 69);
  auto meanAlpha = [](const Pixmap& p) {
    double s = 0;
    for (size_t i = 3; i < p.Pix.size(); i += 4) s += p.Pix[i];
    return s / (p.Pix.size() / 4);
  };
  EXPECT_NEAR(meanAlpha(small), meanAlpha(wm), 0.5);
}

}  // namespace
}  // namespace scene

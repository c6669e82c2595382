// The installer scene rendered offscreen the way the window paints it (in software, with
// DirectWrite's glyphs), checked pixel by pixel.
#include <wincodec.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "display.h"
#include "scene/raster.h"
#include "scene/scene.h"
#include "setup/ui/assets.h"
#include "setup/ui/dwrite_text.h"
#include "setup/ui/fonts.h"
#include "setup/ui/wic.h"

namespace ui {
namespace {

using scene::Color;
using scene::FrameMetrics;

struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;  // premultiplied; the scene is opaque, so straight as well
  Color At(int x, int y) const {
    const uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
    return {p[2], p[1], p[0], p[3]};
  }
};

bool similar(Color a, Color b, int tol) {
  return std::abs(a.R - b.R) <= tol && std::abs(a.G - b.G) <= tol && std::abs(a.B - b.B) <= tol;
}

class ScenePixels : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_WITHOUT_DISPLAY();
    com_.emplace(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(com_->result()));
    ASSERT_TRUE(SUCCEEDED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
                                              reinterpret_cast<IUnknown**>(dwrite_.put()))));
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory1, nullptr, CLSCTX_INPROC_SERVER,
                                           __uuidof(IWICImagingFactory), wic_.putVoid())));
    auto fonts = loadFonts(dwrite_.get(), embeddedFonts());
    ASSERT_TRUE(fonts.ok()) << fonts.error().message();
    fonts_ = *fonts;
    auto st = scene::NewUIState(fonts_->Faces(), embeddedWordmark(), decodePng);
    ASSERT_TRUE(st.ok()) << st.error().message();
    scene_ = std::move(st).value();
    text_ = std::make_unique<DWriteText>(fonts_);
    canvas_ = std::make_unique<scene::RasterCanvas>(scene::Surface{}, text_.get());
  }
  void TearDown() override {
    canvas_.reset();
    text_.reset();
    fonts_.reset();
    wic_.reset();
    dwrite_.reset();
    com_.reset();
  }

  static FrameMetrics at(int dpi) {
    const auto sz = scene::WindowPixelSize(dpi);
    return {sz.X, sz.Y, dpi / 96.0f, dpi / 96.0f};
  }

  // Draws one frame the way the window does, into a fresh bitmap.
  Frame render(const FrameMetrics& m, std::string_view phase, float t) {
    Frame f;
    std::vector<uint32_t> pix(size_t(m.Width) * m.Height);
    scene::RetainedFrame frame(scene_, *text_);
    frame.Update({m.Width, m.Height, m.Width, pix.data()}, m, phase, t);
    base::Error err = text_->TakeError();
    EXPECT_FALSE(err) << err.message();
    f.w = m.Width;
    f.h = m.Height;
    f.bgra.resize(pix.size() * 4);
    memcpy(f.bgra.data(), pix.data(), f.bgra.size());
    ComPtr<IWICBitmap> bmp;
    if (SUCCEEDED(wic_->CreateBitmapFromMemory(UINT(m.Width), UINT(m.Height), GUID_WICPixelFormat32bppPBGRA,
                                               UINT(m.Width * 4), UINT(f.bgra.size()), f.bgra.data(),
                                               bmp.put()))) {
      dump(bmp.get(), m);
    }
    return f;
  }

  // With KV_UI_TEST_DUMP=<folder>, every rendered frame is also written there as a PNG
  // for a look by eye.
  void dump(IWICBitmap* bmp, const FrameMetrics& m) {
    wchar_t dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"KV_UI_TEST_DUMP", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::wstring path = std::wstring(dir) + L"\\" + base::utf8::Widen(info->name()) + L"-" +
                        std::to_wstring(m.Width) + L"-" + std::to_wstring(dumps_++) + L".png";
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapEncoder> enc;
    ComPtr<IWICBitmapFrameEncode> frame;
    WICPixelFormatGUID fmt = GUID_WICPixelFormat32bppPBGRA;
    if (FAILED(wic_->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) ||
        FAILED(wic_->CreateEncoder(GUID_ContainerFormatPng, nullptr, enc.put())) ||
        FAILED(enc->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
        FAILED(enc->CreateNewFrame(frame.put(), nullptr)) || FAILED(frame->Initialize(nullptr)) ||
        FAILED(frame->SetSize(UINT(m.Width), UINT(m.Height))) || FAILED(frame->SetPixelFormat(&fmt)) ||
        FAILED(frame->WriteSource(bmp, nullptr)) || FAILED(frame->Commit()) || FAILED(enc->Commit())) {
      ADD_FAILURE() << "could not write " << base::utf8::Narrow(path);
    }
  }

  scene::SpinnerGeometry spinner(const FrameMetrics& m, std::string_view phase) {
    return scene::SpinnerGeometryFor(m, scene::MeasureLabel(scene_, *canvas_, m, phase));
  }

  // Pixels within tol of c inside [x0, x1) x [y0, y1).
  static int count(const Frame& f, Color c, int tol, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, f.h); y++) {
      for (int x = std::max(x0, 0); x < std::min(x1, f.w); x++) n += similar(f.At(x, y), c, tol);
    }
    return n;
  }

  std::optional<base::win::ComApartment> com_;
  int dumps_ = 0;
  ComPtr<IDWriteFactory> dwrite_;
  ComPtr<IWICImagingFactory> wic_;
  std::shared_ptr<FontCollection> fonts_;
  scene::UIState scene_;
  std::unique_ptr<DWriteText> text_;
  std::unique_ptr<scene::RasterCanvas> canvas_;
};

TEST_F(ScenePixels, BackgroundInTheCorners) {
  const FrameMetrics m = at(96);
  const Frame f = render(m, "Preparing…", 0);
  ASSERT_EQ(f.w, 420);
  // The bottom corners lie outside every step of the radial light.
  EXPECT_EQ(f.At(3, 253), scene::kBackground);
  EXPECT_EQ(f.At(416, 253), scene::kBackground);
  // The light is brighter at its centre (210, 72) than at the edge.
  EXPECT_EQ(f.At(213, 53), scene::kRadialCentre);  // inside the innermost step, above the glow
  // A grid dot: white at alpha 11 over the background.
  const Color dot = f.At(16, 240);
  EXPECT_TRUE(similar(dot, {32, 40, 48, 255}, 2)) << int(dot.R) << "," << int(dot.G) << "," << int(dot.B);
}

TEST_F(ScenePixels, SpinnerHeadFollowsThePhase) {
  const FrameMetrics m = at(192);  // dots of radius 3, easy to sample
  const auto g = spinner(m, "Verifying…");
  const int r = int(g.Radius);
  struct Case {
    float t;
    int headX, tailX;  // the bright dot and the one across the ring
  };
  const Case cases[] = {
      {0.25f, g.Centre.X + r, g.Centre.X - r},  // head at 3 o'clock
      {0.75f, g.Centre.X - r, g.Centre.X + r},  // 0.45 s later: 9 o'clock
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.t);
    const Frame f = render(m, "Verifying…", tc.t);
    const Color head = f.At(tc.headX, g.Centre.Y);
    const Color tail = f.At(tc.tailX, g.Centre.Y);
    EXPECT_TRUE(similar(head, scene::kSpinnerDot, 3))
        << int(head.R) << "," << int(head.G) << "," << int(head.B);
    EXPECT_LT(tail.G, 140);  // alpha 90 of teal over the dark background
    EXPECT_GT(tail.G, head.G / 3);
    // Top and bottom dots are in between and dimmer than the head.
    EXPECT_LT(f.At(g.Centre.X, g.Centre.Y - r).G, head.G - 40);
    EXPECT_LT(f.At(g.Centre.X, g.Centre.Y + r).G, head.G - 40);
  }
}

TEST_F(ScenePixels, LabelInItsBoxAndColour) {
  for (int dpi : {96, 192}) {
    SCOPED_TRACE(dpi);
    const FrameMetrics m = at(dpi);
    const std::string phase = "Installing tunnel engines…";
    const auto g = spinner(m, phase);
    const int lwid = scene::MeasureLabel(scene_, *canvas_, m, phase);
    EXPECT_GT(lwid, 10 * g.LabelSize);  // 26 characters of 15 px Roboto, about 180 px
    const Frame f = render(m, phase, 0.1f);
    const int x0 = g.Left + g.Box + g.Gap, y0 = g.Centre.Y - g.LabelSize / 2;
    const int x1 = x0 + lwid + 4, y1 = y0 + g.LabelSize + 6;
    // Glyph stems are fully covered: the label colour itself.
    EXPECT_GT(count(f, scene::kLabel, 4, x0, y0, x1, y1), 20 * dpi / 96);
    // Nothing of it outside the box (the ring is teal, the rest dark), but for the
    // tips of descenders, which may reach a pixel past the layout box.
    const int ink = 2 * dpi / 96;
    EXPECT_EQ(count(f, scene::kLabel, 40, x1, 0, f.w, f.h), 0);
    EXPECT_EQ(count(f, scene::kLabel, 40, 0, y1 + ink, f.w, f.h), 0);
    EXPECT_EQ(count(f, scene::kLabel, 40, 0, g.Centre.Y - 2 * g.LabelSize, f.w, y0), 0);
  }
}

TEST_F(ScenePixels, OverlongLabelIsCutToOneLine) {
  const FrameMetrics m = at(96);
  const std::string phase(120, 'W');
  const int lwid = scene::MeasureLabel(scene_, *canvas_, m, phase);
  EXPECT_LE(lwid, m.Width);
  EXPECT_GT(lwid, m.Width - 40);
  const auto g = spinner(m, phase);
  const Frame f = render(m, phase, 0);
  const int y0 = g.Centre.Y - g.LabelSize / 2, y1 = y0 + g.LabelSize + 6;
  EXPECT_GT(count(f, scene::kLabel, 4, 0, y0, f.w, y1), 50);
  // One line: no second row of text below the box.
  EXPECT_EQ(count(f, scene::kLabel, 40, 0, y1, f.w, f.h), 0);
  // The last pixels before the window's edge are still text (the line was cut to the
  // measured width, not to nothing).
  EXPECT_GT(count(f, scene::kLabel, 40, g.Left + g.Box + g.Gap + lwid / 2, y0, f.w, y1), 10);
}

TEST_F(ScenePixels, WordmarkWhiteThenTeal) {
  const FrameMetrics m = at(192);
  const Frame f = render(m, "Preparing…", 0);
  // The logo box at 840 x 516: width int(0.5142857 x 840) = 431, height 431 x 645 / 2000 = 139.
  const int lw = 431, lh = 139, x0 = (840 - lw) / 2, y0 = 258 - lh / 2;
  const int white = count(f, {255, 255, 255, 255}, 20, x0, y0, x0 + lw / 2, y0 + lh);
  const int teal = count(f, {61, 189, 164, 255}, 14, x0 + lw / 2, y0, x0 + lw, y0 + lh);
  EXPECT_GT(white, 200);
  EXPECT_GT(teal, 500);
  EXPECT_EQ(count(f, {61, 189, 164, 255}, 14, x0, y0, x0 + lw / 3, y0 + lh), 0);
}

}  // namespace
}  // namespace ui

// Label layout and glyph drawing through DirectWrite's GDI interop bitmap target.
#include "setup/ui/dwrite_text.h"

#include <dwrite_1.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/syserr.h"
#include "base/utf8.h"

namespace ui {

namespace {

constexpr size_t kLayoutCache = 4;  // a label's layouts, for two texts
constexpr int kOversample = 4;

// A label is one line: the text stops at its first line break, which shows as cut.
std::string oneLine(std::string_view text) {
  size_t cut = text.find_first_of("\r\n");
  for (std::string_view sep : {"\u0085", "\u2028", "\u2029"}) cut = std::min(cut, text.find(sep));
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Hands a layout's glyph runs (and its ellipsis, an inline object that draws itself
// through the same renderer) to the bitmap target in one colour.
class GlyphSink : public IDWriteTextRenderer {
 public:
  GlyphSink(IDWriteBitmapRenderTarget* target, IDWriteRenderingParams* params, COLORREF colour)
      : target_(target), params_(params), colour_(colour) {}
  // Lives on the caller's stack for one Draw call: the counts are nominal.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDWritePixelSnapping) ||
        iid == __uuidof(IDWriteTextRenderer)) {
      *out = static_cast<IDWriteTextRenderer*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE IsPixelSnappingDisabled(void*, WINBOOL* disabled) override {
    *disabled = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTransform(void*, DWRITE_MATRIX* m) override {
    return target_->GetCurrentTransform(m);
  }
  HRESULT STDMETHODCALLTYPE GetPixelsPerDip(void*, FLOAT* ppd) override {
    *ppd = target_->GetPixelsPerDip();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawGlyphRun(void*, FLOAT x, FLOAT y, DWRITE_MEASURING_MODE mode,
                                         const DWRITE_GLYPH_RUN* run, const DWRITE_GLYPH_RUN_DESCRIPTION*,
                                         IUnknown*) override {
    return target_->DrawGlyphRun(x, y, mode, run, params_, colour_, nullptr);
  }
  HRESULT STDMETHODCALLTYPE DrawUnderline(void*, FLOAT, FLOAT, const DWRITE_UNDERLINE*, IUnknown*) override {
    return S_OK;  // labels have none
  }
  HRESULT STDMETHODCALLTYPE DrawStrikethrough(void*, FLOAT, FLOAT, const DWRITE_STRIKETHROUGH*,
                                              IUnknown*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawInlineObject(void* ctx, FLOAT x, FLOAT y, IDWriteInlineObject* obj,
                                             WINBOOL sideways, WINBOOL rtl, IUnknown* effect) override {
    return obj ? obj->Draw(ctx, this, x, y, sideways, rtl, effect) : S_OK;
  }

 private:
  IDWriteBitmapRenderTarget* target_;
  IDWriteRenderingParams* params_;
  COLORREF colour_;
};

}  // namespace

DWriteText::DWriteText(std::shared_ptr<FontCollection> fonts) : fonts_(std::move(fonts)) {}

DWriteText::~DWriteText() {
  if (stageDc_ && stageOld_) SelectObject(stageDc_.get(), stageOld_);
}

void DWriteText::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
}

int DWriteText::Measure(const scene::TextStyle& style, std::string_view text, int maxWidth, int maxHeight) {
  const Layout* l = layoutFor(style, text, maxWidth, maxHeight);
  return l ? l->width : 0;
}

void DWriteText::Paint(const scene::Surface& s, const scene::Rect& clip, const scene::TextStyle& style,
                       std::string_view text, scene::Point origin, int maxWidth, int maxHeight,
                       scene::Color c) {
  const Layout* l = layoutFor(style, text, maxWidth, maxHeight);
  if (!l) return;
  // The layout box with room for ink past it (descenders, overhanging glyphs), as the
  // text is not cut at its box.
  const int spare = std::max(2, style.SizePx / 2);
  const scene::Rect area = scene::Intersect(
      {origin.X - spare, origin.Y - spare, origin.X + maxWidth + spare, origin.Y + maxHeight + spare}, clip);
  if (area.Empty()) return;
  const int w = area.X1 - area.X0, h = area.Y1 - area.Y0;
  // Glyphs are drawn kOversample times as wide and averaged back: bitmap targets place
  // each glyph on a whole pixel (Wine's always), which spaces letters unevenly; a
  // quarter pixel is as fine as the eye can tell.
  const int ww = w * kOversample;
  HRESULT hr = S_OK;
  if (!gdi_) {
    hr = fonts_->Factory()->GetGdiInterop(gdi_.put());
    if (FAILED(hr)) return fail(hrError("text interop", hr));
    // Greyscale antialiasing, as on any background: no colour fringes.
    ComPtr<IDWriteRenderingParams> def;
    hr = fonts_->Factory()->CreateRenderingParams(def.put());
    if (FAILED(hr)) return fail(hrError("text rendering parameters", hr));
    hr = fonts_->Factory()->CreateCustomRenderingParams(
        def->GetGamma(), def->GetEnhancedContrast(), 0.0f, DWRITE_PIXEL_GEOMETRY_FLAT,
        DWRITE_RENDERING_MODE_NATURAL_SYMMETRIC, params_.put());
    if (FAILED(hr)) return fail(hrError("text rendering parameters", hr));
  }
  if (!target_ || targetW_ < ww || targetH_ < h) {
    target_.reset();
    hr = gdi_->CreateBitmapRenderTarget(nullptr, UINT32(std::max(ww, targetW_)),
                                        UINT32(std::max(h, targetH_)), target_.put());
    if (FAILED(hr)) return fail(hrError("text bitmap", hr));
    targetW_ = std::max(ww, targetW_);
    targetH_ = std::max(h, targetH_);
    if (base::Error err = makeStage(targetW_, targetH_)) {
      target_.reset();
      targetW_ = targetH_ = 0;
      return fail(err);
    }
    target_->SetPixelsPerDip(1.0f);
    const DWRITE_MATRIX wide{float(kOversample), 0, 0, 1, 0, 0};
    target_->SetCurrentTransform(&wide);
    if (ComPtr<IDWriteBitmapRenderTarget1> t1 = target_.as<IDWriteBitmapRenderTarget1>()) {
      t1->SetTextAntialiasMode(DWRITE_TEXT_ANTIALIAS_MODE_GRAYSCALE);
    }
  }
  // The target's own bitmap is reached through GDI copies to and from a bitmap of
  // ours whose layout is known (top row first): the target's may be either way up.
  GdiFlush();
  for (int y = 0; y < h; y++) {
    uint32_t* to = stageBits_ + size_t(y) * size_t(targetW_);
    const uint32_t* from = &s.At(area.X0, area.Y0 + y);
    for (int x = 0; x < w; x++) std::fill_n(to + x * kOversample, kOversample, from[x]);
  }
  HDC tdc = target_->GetMemoryDC();
  if (!BitBlt(tdc, 0, 0, ww, h, stageDc_.get(), 0, 0, SRCCOPY)) {
    return fail(base::Errorf("ui: text bitmap: %w", base::LastSysError()));
  }
  GlyphSink sink(target_.get(), params_.get(), RGB(c.R, c.G, c.B));
  hr = l->layout->Draw(nullptr, &sink, float(origin.X - area.X0), float(origin.Y - area.Y0));
  if (FAILED(hr)) return fail(hrError("draw text", hr));
  if (!BitBlt(stageDc_.get(), 0, 0, ww, h, tdc, 0, 0, SRCCOPY)) {
    return fail(base::Errorf("ui: text bitmap: %w", base::LastSysError()));
  }
  GdiFlush();
  for (int y = 0; y < h; y++) {
    const uint32_t* from = stageBits_ + size_t(y) * size_t(targetW_);
    uint32_t* to = &s.At(area.X0, area.Y0 + y);
    // GDI leaves the alpha byte alone or clears it; the scene is opaque.
    for (int x = 0; x < w; x++) {
      uint32_t sum[3] = {0, 0, 0};
      for (int k = 0; k < kOversample; k++) {
        const uint32_t px = from[x * kOversample + k];
        sum[0] += (px >> 16) & 0xFF, sum[1] += (px >> 8) & 0xFF, sum[2] += px & 0xFF;
      }
      constexpr uint32_t half = kOversample / 2;
      to[x] = 0xFF000000u | (sum[0] + half) / kOversample << 16 | (sum[1] + half) / kOversample << 8 |
              (sum[2] + half) / kOversample;
    }
  }
}

base::Error DWriteText::makeStage(int w, int h) {
  if (stageDc_ && stageOld_) SelectObject(stageDc_.get(), stageOld_);
  stageOld_ = nullptr;
  stageBmp_.reset();
  stageDc_.reset(CreateCompatibleDC(nullptr));
  if (!stageDc_) return base::Errorf("ui: text bitmap: %w", base::LastSysError());
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  stageBmp_.reset(CreateDIBSection(stageDc_.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!stageBmp_ || !bits) return base::Errorf("ui: text bitmap: %w", base::LastSysError());
  stageOld_ = SelectObject(stageDc_.get(), stageBmp_.get());
  stageBits_ = static_cast<uint32_t*>(bits);
  return base::Error::success();
}

const DWriteText::Layout* DWriteText::layoutFor(const scene::TextStyle& style, std::string_view text,
                                                int maxWidth, int maxHeight) {
  for (size_t i = 0; i < layouts_.size(); i++) {
    const Layout& l = layouts_[i];
    if (l.font == style.Face && l.sizePx == style.SizePx && l.maxWidth == maxWidth &&
        l.maxHeight == maxHeight && l.text == text) {
      std::rotate(layouts_.begin(), layouts_.begin() + i, layouts_.begin() + i + 1);
      return &layouts_.front();
    }
  }
  auto format = fonts_->TextFormat(style.Face, style.SizePx);
  if (!format) {
    fail(format.error());
    return nullptr;
  }
  const std::wstring wide = base::utf8::Widen(oneLine(text));
  Layout l;
  l.font = style.Face;
  l.sizePx = style.SizePx;
  l.maxWidth = maxWidth;
  l.maxHeight = maxHeight;
  l.text = std::string(text);
  HRESULT hr = fonts_->Factory()->CreateTextLayout(wide.data(), UINT32(wide.size()), format->get(),
                                                   float(std::max(maxWidth, 0)),
                                                   float(std::max(maxHeight, 0)), l.layout.put());
  if (FAILED(hr)) {
    fail(hrError("text layout", hr));
    return nullptr;
  }
  DWRITE_TEXT_METRICS m{};
  hr = l.layout->GetMetrics(&m);
  if (FAILED(hr)) {
    fail(hrError("text metrics", hr));
    return nullptr;
  }
  l.width = std::clamp(int(std::ceil(m.width)), 0, std::max(maxWidth, 0));
  layouts_.insert(layouts_.begin(), std::move(l));
  if (layouts_.size() > kLayoutCache) layouts_.pop_back();
  return &layouts_.front();
}

}  // namespace ui

// Direct2D painting of the scene's operations, with the repeating part of each frame
// kept in a layer.
#include "setup/ui/d2d_canvas.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace ui {

namespace {

// Drawing calls only append to ops_, and End decides what to paint: it compares the list with the
// layer's and the previous frame's, copies the layer if it can, then paints the rest in order.
// Measuring and painting share one small cache of text layouts, which survives a change of target,
// while the brush, bitmaps and layer are dropped with theirs. A failed layout, brush or bitmap is
// noted in err_ and its operation skipped, so the rest of the frame still appears. The target must
// be between its own BeginDraw and EndDraw when End runs.
constexpr size_t kLayoutCache = 4;  // a label's measure and draw layouts, for two texts
// A repeating run shorter than this is painted directly: a layer would not pay off.
constexpr size_t kMinLayerOps = 4;

D2D1_COLOR_F colorF(scene::Color c) { return {c.R / 255.0f, c.G / 255.0f, c.B / 255.0f, c.A / 255.0f}; }

D2D1_RECT_F rectF(const scene::Rect& r) { return {float(r.X0), float(r.Y0), float(r.X1), float(r.Y1)}; }

// A label is one line: the text stops at its first line break, which shows as cut.
std::string oneLine(std::string_view text) {
  size_t cut = text.find_first_of("\r\n");
  // A separator that is not found gives npos, the largest size_t, so min keeps the earliest real
  // break. "Copying\r\nfiles" is cut at 7 and shows as "Copying" plus an ellipsis.
  for (std::string_view sep : {"\u0085", "\u2028", "\u2029"}) cut = std::min(cut, text.find(sep));
  if (cut == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

bool sameEllipse(const D2D1_ELLIPSE& a, const D2D1_ELLIPSE& b) {
  return a.point.x == b.point.x && a.point.y == b.point.y && a.radiusX == b.radiusX && a.radiusY == b.radiusY;
}

}  // namespace

bool D2DCanvas::Op::operator==(const Op& o) const {
  // Only the fields that this kind uses are compared below, so a field added to Op must be added
  // to its case, or a changed operation would pass for a repeated one.
  if (kind != o.kind || !(color == o.color)) return false;
  switch (kind) {
    case Rect:
      return rect == o.rect;
    case Ellipse:
      return sameEllipse(ellipse, o.ellipse);
    case Image:
      // Images compare by pointer, not by pixels: an equal copy in a new Pixmap counts as a
      // change.
      return image == o.image && rect == o.rect && xf.OffsetX == o.xf.OffsetX && xf.OffsetY == o.xf.OffsetY &&
             xf.ScaleX == o.xf.ScaleX && xf.ScaleY == o.xf.ScaleY;
    case Text:
      return style.Face == o.style.Face && style.SizePx == o.style.SizePx && text == o.text &&
             origin == o.origin && maxWidth == o.maxWidth && maxHeight == o.maxHeight;
  }
  return false;
}

D2DCanvas::D2DCanvas(std::shared_ptr<FontCollection> fonts) : fonts_(std::move(fonts)) {}

void D2DCanvas::Begin(ID2D1RenderTarget* rt) {
  if (rt != lastRt_) DropDeviceResources();
  // rt_ is set only between Begin and End; lastRt_ outlives the frame so that the next Begin can
  // notice a new target.
  rt_ = lastRt_ = rt;
  ops_.clear();
  err_ = base::Error::success();
}

base::Error D2DCanvas::End() {
  // The leading operations this frame shares with the layer, or else with the previous
  // frame (then they become the layer).
  auto common = [this](const std::vector<Op>& other) {
    size_t n = 0;
    while (n < ops_.size() && n < other.size() && ops_[n] == other[n]) n++;
    return n;
  };
  size_t start = 0;
  // The layer is one flat picture, so it is usable only if all its operations lead this frame.
  // With 5 repeating operations, the first frame paints everything, the second builds a layer of
  // 5, and later ones copy it and paint from index 5.
  if (layerBitmap_ && !layerOps_.empty() && common(layerOps_) == layerOps_.size()) {
    start = layerOps_.size();
  } else if (size_t n = common(prevOps_); n >= kMinLayerOps && buildLayer(n)) {
    start = n;
  }
  if (start > 0) {
    const D2D1_SIZE_F size = layerBitmap_->GetSize();
    // The layer has the target's pixel size, so nearest-neighbour sampling copies its pixels
    // without blurring them.
    rt_->DrawBitmap(layerBitmap_.get(), {0, 0, size.width, size.height}, 1.0f,
                    D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr);
  }
  for (size_t i = start; i < ops_.size(); i++) paint(rt_, ops_[i]);
  // Swapping rather than copying lets the next Begin clear and reuse the older list's storage.
  std::swap(prevOps_, ops_);
  rt_ = nullptr;
  return std::exchange(err_, base::Error::success());
}

// Paints the first count operations into a layer the size of the target. Painting
// them there and the layer onto the target gives the same pixels as painting them on
// the target directly: "over" composition is associative.
bool D2DCanvas::buildLayer(size_t count) {
  layer_.reset();
  layerBitmap_.reset();
  layerOps_.clear();
  const D2D1_SIZE_F size = rt_->GetSize();
  const D2D1_SIZE_U pixels = rt_->GetPixelSize();
  const D2D1_PIXEL_FORMAT format{DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED};
  // A failure here or below is not recorded as an error: End then paints the whole frame directly.
  if (FAILED(rt_->CreateCompatibleRenderTarget(&size, &pixels, &format,
                                               D2D1_COMPATIBLE_RENDER_TARGET_OPTIONS_NONE, layer_.put()))) {
    return false;
  }
  // Text in the layer must be smoothed as on the target, or a label would change its look on
  // moving into the layer.
  layer_->SetTextAntialiasMode(rt_->GetTextAntialiasMode());
  layer_->BeginDraw();
  // Starting fully transparent keeps whatever the target already shows wherever no operation
  // paints.
  layer_->Clear(D2D1_COLOR_F{0, 0, 0, 0});
  for (size_t i = 0; i < count; i++) paint(layer_.get(), ops_[i]);
  if (FAILED(layer_->EndDraw()) || FAILED(layer_->GetBitmap(layerBitmap_.put()))) {
    layer_.reset();
    layerBitmap_.reset();
    return false;
  }
  // Copied, not moved: End still paints the remaining entries of ops_ and then keeps the list as
  // prevOps_.
  layerOps_.assign(ops_.begin(), ops_.begin() + count);
  return true;
}

// Layouts stay, as DirectWrite objects are not tied to a device. prevOps_ stays too, so the very
// next frame can rebuild the layer if enough operations repeat.
void D2DCanvas::DropDeviceResources() {
  brush_.reset();
  bitmaps_.clear();
  layer_.reset();
  layerBitmap_.reset();
  layerOps_.clear();
  lastRt_ = nullptr;
}

void D2DCanvas::fail(base::Error err) {
  // The first failure wins; later ones in the same frame are dropped.
  if (!err_) err_ = std::move(err);
}

// The returned reference holds only until the next record, which may move the list's storage.
D2DCanvas::Op& D2DCanvas::record(Op::Kind k) {
  ops_.emplace_back();
  ops_.back().kind = k;
  return ops_.back();
}

void D2DCanvas::FillRect(const scene::Rect& r, scene::Color c) {
  if (r.Empty()) return;
  Op& op = record(Op::Rect);
  op.rect = r;
  op.color = c;
}

void D2DCanvas::FillEllipse(const scene::Rect& r, scene::Color c) {
  if (r.Empty()) return;
  Op& op = record(Op::Ellipse);
  // Dividing as float keeps half pixels: X0 = 10 and X1 = 15 give centre 12.5 and radius 2.5.
  op.ellipse = {{(r.X0 + r.X1) / 2.0f, (r.Y0 + r.Y1) / 2.0f}, (r.X1 - r.X0) / 2.0f, (r.Y1 - r.Y0) / 2.0f};
  op.color = c;
}

void D2DCanvas::FillCircle(scene::Point centre, float radius, scene::Color c) {
  if (radius <= 0) return;
  Op& op = record(Op::Ellipse);
  op.ellipse = {{float(centre.X), float(centre.Y)}, radius, radius};
  op.color = c;
}

void D2DCanvas::PaintImage(const scene::Image& img, const scene::Affine& xf, const scene::Rect& clip) {
  if (!img || img->Width <= 0 || img->Height <= 0 || clip.Empty()) return;
  Op& op = record(Op::Image);
  // The recorded operation shares ownership, so the pixels stay alive until End and while a kept
  // list still names them.
  op.image = img;
  op.xf = xf;
  op.rect = clip;
}

void D2DCanvas::DrawText(const scene::TextStyle& style, std::string_view text, scene::Point origin,
                         int maxWidth, int maxHeight, scene::Color c) {
  if (text.empty()) return;
  Op& op = record(Op::Text);
  op.style = style;
  // Painting waits until End, when the caller's view may no longer be valid, so the text is
  // copied.
  op.text = std::string(text);
  op.origin = origin;
  op.maxWidth = maxWidth;
  op.maxHeight = maxHeight;
  op.color = c;
}

int D2DCanvas::MeasureText(const scene::TextStyle& style, std::string_view text, int maxWidth,
                           int maxHeight) {
  // Needs no render target. A later DrawText with the same style, text and box finds this layout
  // in the cache.
  const Layout* l = layoutFor(style, text, maxWidth, maxHeight);
  return l ? l->width : 0;
}

// The brush and bitmaps are made by rt_ even when painting into the layer; a compatible render
// target can use its parent's resources.
void D2DCanvas::paint(ID2D1RenderTarget* to, const Op& op) {
  switch (op.kind) {
    case Op::Rect:
      if (auto* b = brush(op.color)) to->FillRectangle(rectF(op.rect), b);
      break;
    case Op::Ellipse:
      if (auto* b = brush(op.color)) to->FillEllipse(op.ellipse, b);
      break;
    case Op::Image: {
      const scene::Pixmap& img = *op.image;
      const scene::Affine& xf = op.xf;
      const float dw = xf.ScaleX * img.Width, dh = xf.ScaleY * img.Height;
      // Written as a negation so that a NaN scale is rejected along with zero and negative ones.
      if (!(dw > 0 && dh > 0)) break;
      // A large image drawn much smaller is averaged down once on the CPU: the target's
      // linear filter would skip most of the wordmark's thin strokes.
      int bw = img.Width, bh = img.Height;
      // A 1000x200 image at scale 0.3 has dw = 300, under half of 1000, so a 300x60 bitmap is
      // made. At scale 0.6 the full-size bitmap is used and the target filters it.
      if (dw < 0.5f * bw || dh < 0.5f * bh) {
        bw = std::clamp(int(std::lround(dw)), 1, img.Width);
        bh = std::clamp(int(std::lround(dh)), 1, img.Height);
      }
      ID2D1Bitmap* bmp = bitmapFor(op.image, bw, bh);
      if (!bmp) break;
      const scene::Rect& c = op.rect;
      // The clip is in image pixels and goes through the same transform as the image: with offset
      // 20 and scale 0.3, X1 = 1000 lands at 320.
      to->PushAxisAlignedClip({xf.OffsetX + xf.ScaleX * c.X0, xf.OffsetY + xf.ScaleY * c.Y0,
                               xf.OffsetX + xf.ScaleX * c.X1, xf.OffsetY + xf.ScaleY * c.Y1},
                              D2D1_ANTIALIAS_MODE_ALIASED);
      to->DrawBitmap(bmp, {xf.OffsetX, xf.OffsetY, xf.OffsetX + dw, xf.OffsetY + dh}, 1.0f,
                     D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
      to->PopAxisAlignedClip();
      break;
    }
    case Op::Text: {
      const Layout* l = layoutFor(op.style, op.text, op.maxWidth, op.maxHeight);
      auto* b = l ? brush(op.color) : nullptr;
      if (b) {
        to->DrawTextLayout({float(op.origin.X), float(op.origin.Y)}, l->layout.get(), b,
                           D2D1_DRAW_TEXT_OPTIONS_NONE);
      }
      break;
    }
  }
}

ID2D1SolidColorBrush* D2DCanvas::brush(scene::Color c) {
  const D2D1_COLOR_F cf = colorF(c);
  if (!brush_) {
    HRESULT hr = rt_->CreateSolidColorBrush(cf, brush_.put());
    if (FAILED(hr)) {
      fail(hrError("brush", hr));
      return nullptr;
    }
  } else {
    // One brush serves every colour, so a caller must draw with it before asking for the next.
    brush_->SetColor(cf);
  }
  return brush_.get();
}

ID2D1Bitmap* D2DCanvas::bitmapFor(const scene::Image& img, int w, int h) {
  // Entries of freed images go first: a new Pixmap could get the same address and would otherwise
  // match the old one's bitmap.
  std::erase_if(bitmaps_, [](const Bitmap& b) { return b.alive.expired(); });
  for (const Bitmap& b : bitmaps_) {
    if (b.key == img.get() && b.width == w && b.height == h) return b.bitmap.get();
  }
  scene::Pixmap scaled;
  const scene::Pixmap* src = img.get();
  if (w != img->Width || h != img->Height) {
    scaled = scene::downscale(*img, w, h);
    src = &scaled;
  }
  // The swap of red and blue below works on a copy, since the Pixmap is shared and const: bytes
  // 10, 20, 30, 255 become 30, 20, 10, 255.
  std::vector<uint8_t> bgra(src->Pix);
  for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  D2D1_BITMAP_PROPERTIES props{};
  props.pixelFormat = {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED};
  props.dpiX = props.dpiY = 96;
  Bitmap b;
  b.key = img.get();
  b.alive = img;
  b.width = w;
  b.height = h;
  HRESULT hr = rt_->CreateBitmap(D2D1_SIZE_U{UINT32(src->Width), UINT32(src->Height)}, bgra.data(),
                                 UINT32(src->Width * 4), &props, b.bitmap.put());
  if (FAILED(hr)) {
    // Nothing is cached on failure, so the next paint of this image tries again.
    fail(hrError("bitmap", hr));
    return nullptr;
  }
  bitmaps_.push_back(std::move(b));
  return bitmaps_.back().bitmap.get();
}

const D2DCanvas::Layout* D2DCanvas::layoutFor(const scene::TextStyle& style, std::string_view text,
                                              int maxWidth, int maxHeight) {
  for (size_t i = 0; i < layouts_.size(); i++) {
    const Layout& l = layouts_[i];
    if (l.font == style.Face && l.sizePx == style.SizePx && l.maxWidth == maxWidth &&
        l.maxHeight == maxHeight && l.text == text) {
      // Moves the hit to the front and keeps the others in order: a hit at index 2 turns A, B, C,
      // D into C, A, B, D. The returned pointer is good only until the next call, which may
      // reorder or evict entries.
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
  // The key is the full text as passed, not the cut line, so lookups need no cutting.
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
  // Rounded up so that a fraction of a pixel is not lost: 87.2 gives 88, or 80 if maxWidth is 80.
  l.width = std::clamp(int(std::ceil(m.width)), 0, std::max(maxWidth, 0));
  layouts_.insert(layouts_.begin(), std::move(l));
  if (layouts_.size() > kLayoutCache) layouts_.pop_back();
  return &layouts_.front();
}

}  // namespace ui

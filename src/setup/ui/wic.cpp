// WIC-based PNG decoding.
#include "setup/ui/wic.h"

#include <wincodec.h>

#include "setup/ui/com.h"

namespace ui {

// Builds a chain of WIC objects, stream to decoder to frame to converter, and pulls the pixels
// through it at the end. Each step returns its own error text, which tells where a bad image was
// refused.
base::Result<scene::Pixmap> decodePng(std::string_view png) {
  // The original factory: the newer one needs the Windows 7 platform update.
  ComPtr<IWICImagingFactory> wic;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory1, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IWICImagingFactory), wic.putVoid());
  if (FAILED(hr)) return hrError("imaging factory", hr);
  ComPtr<IWICStream> stream;
  hr = wic->CreateStream(stream.put());
  if (FAILED(hr)) return hrError("png stream", hr);
  // The stream reads the caller's memory in place, so png must stay valid until CopyPixels is
  // done. The const_cast only satisfies the signature.
  hr =
      stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), DWORD(png.size()));
  if (FAILED(hr)) return hrError("png stream", hr);
  ComPtr<IWICBitmapDecoder> decoder;
  hr = wic->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put());
  if (FAILED(hr)) return hrError("png decoder", hr);
  hr = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand);
  if (FAILED(hr)) return hrError("png header", hr);
  ComPtr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return hrError("png frame", hr);
  ComPtr<IWICFormatConverter> conv;
  hr = wic->CreateFormatConverter(conv.put());
  if (FAILED(hr)) return hrError("png converter", hr);
  // Premultiplied BGRA is the one 32-bit format every WIC release converts to.
  hr = conv->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                        WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return hrError("png convert", hr);
  UINT w = 0, h = 0;
  hr = conv->GetSize(&w, &h);
  if (FAILED(hr)) return hrError("png size", hr);
  // Checked before anything is allocated. At the limit, 16384 x 16384 x 4 is 2^30 bytes, so the
  // stride and buffer size below still fit in a UINT.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) {
    return base::Errorf("ui: png size %dx%d out of range", w, h);
  }
  scene::Pixmap p;
  p.Width = int(w);
  p.Height = int(h);
  p.Pix.resize(size_t(w) * h * 4);
  // A null rectangle means the whole image, and a stride of w * 4 leaves no padding between rows.
  hr = conv->CopyPixels(nullptr, w * 4, UINT(p.Pix.size()), p.Pix.data());
  if (FAILED(hr)) return hrError("png pixels", hr);
  for (size_t i = 0; i < p.Pix.size(); i += 4) std::swap(p.Pix[i], p.Pix[i + 2]);  // BGRA -> RGBA
  return p;
}

}  // namespace ui

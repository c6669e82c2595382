// The in-memory font loaders behind the window's Roboto-only collection. The system's
// in-memory loader only exists from Windows 10 on, so the stream and both loaders are
// our own.
#include "setup/ui/fonts.h"

#include <atomic>

#include "base/utf8.h"

namespace ui {

namespace {

// Reference counting shared by the small COM objects below.
template <class Iface>
class RefCounted : public Iface {
 public:
  // Release deletes through this base type, so the destructor has to be virtual for members of the
  // derived object, such as BlobFileLoader's vector, to be destroyed.
  virtual ~RefCounted() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because refs_ no longer exists once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Iface)) {
      *out = static_cast<Iface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // A new object starts with one reference, owned by whoever called new. That is why the Create
  // methods below can hand a fresh object to their caller without AddRef.
  std::atomic<ULONG> refs_{1};
};

// One font file's bytes, read in place.
class MemoryStream : public RefCounted<IDWriteFontFileStream> {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  HRESULT STDMETHODCALLTYPE ReadFileFragment(const void** start, UINT64 offset, UINT64 size,
                                             void** context) override {
    *context = nullptr;
    // The size is compared with what remains after offset, because offset + size could wrap around
    // in 64 bits. With 1000 bytes, offset 990 and size 20 fail (20 > 10), while offset 1000 and
    // size 0 still pass.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      *start = nullptr;
      return E_FAIL;
    }
    *start = bytes_.data() + offset;
    return S_OK;
  }
  // Fragments point straight into bytes_ and carry a null context, so there is nothing to give
  // back.
  void STDMETHODCALLTYPE ReleaseFileFragment(void*) override {}
  HRESULT STDMETHODCALLTYPE GetFileSize(UINT64* size) override {
    *size = bytes_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLastWriteTime(UINT64* t) override {
    *t = 0;  // the bytes never change
    return S_OK;
  }

 private:
  std::string_view bytes_;
};

// Font files named by their index into the embedded list (the key is a uint32_t).
class BlobFileLoader : public RefCounted<IDWriteFontFileLoader> {
 public:
  // Only the views are kept. The bytes behind them must stay valid as long as any stream can read
  // them.
  explicit BlobFileLoader(std::vector<std::string_view> blobs) : blobs_(std::move(blobs)) {}
  HRESULT STDMETHODCALLTYPE CreateStreamFromKey(const void* key, UINT32 keySize,
                                                IDWriteFontFileStream** out) override {
    *out = nullptr;
    uint32_t i = 0;
    if (keySize != sizeof i) return E_INVALIDARG;
    // The key arrives as untyped bytes with no promised alignment, so it is copied out rather than
    // read through a cast pointer.
    memcpy(&i, key, sizeof i);
    if (i >= blobs_.size()) return E_INVALIDARG;
    *out = new MemoryStream(blobs_[i]);
    return S_OK;
  }
  size_t Count() const { return blobs_.size(); }

 private:
  std::vector<std::string_view> blobs_;
};

// Walks the file loader's blobs in index order, starting before the first, so MoveNext has to
// succeed once before GetCurrentFontFile has anything to return. The factory and loader are held
// as plain pointers without a reference, and both must outlive the enumerator.
class BlobEnumerator : public RefCounted<IDWriteFontFileEnumerator> {
 public:
  BlobEnumerator(IDWriteFactory* f, BlobFileLoader* loader) : factory_(f), loader_(loader) {}
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    // Dropping the previous file first leaves current_ empty after the last blob or a failure, and
    // GetCurrentFontFile then reports E_FAIL.
    current_.reset();
    if (next_ >= loader_->Count()) {
      *has = FALSE;
      return S_OK;
    }
    // The key is the blob's index in the exact form CreateStreamFromKey expects, a four-byte
    // uint32_t.
    uint32_t key = next_++;
    HRESULT hr = factory_->CreateCustomFontFileReference(&key, sizeof key, loader_, current_.put());
    *has = SUCCEEDED(hr);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentFontFile(IDWriteFontFile** out) override {
    *out = current_.get();
    if (!*out) return E_FAIL;
    (*out)->AddRef();
    return S_OK;
  }

 private:
  IDWriteFactory* factory_;
  BlobFileLoader* loader_;
  uint32_t next_ = 0;
  ComPtr<IDWriteFontFile> current_;
};

// Gives DirectWrite a new enumerator over the file loader for each request. The collection key is
// ignored, since there is just one set of files to list.
class BlobCollectionLoader : public RefCounted<IDWriteFontCollectionLoader> {
 public:
  explicit BlobCollectionLoader(BlobFileLoader* files) : files_(ComPtr<BlobFileLoader>::retain(files)) {}
  HRESULT STDMETHODCALLTYPE CreateEnumeratorFromKey(IDWriteFactory* f, const void*, UINT32,
                                                    IDWriteFontFileEnumerator** out) override {
    *out = new BlobEnumerator(f, files_.get());
    return S_OK;
  }

 private:
  ComPtr<BlobFileLoader> files_;
};

// Prefers the US English name and falls back to the first one listed. Any failure yields an empty
// string rather than an error.
std::string familyName(IDWriteFontFamily* family) {
  ComPtr<IDWriteLocalizedStrings> names;
  if (FAILED(family->GetFamilyNames(names.put()))) return "";
  UINT32 index = 0;
  BOOL exists = FALSE;
  if (FAILED(names->FindLocaleName(L"en-us", &index, &exists)) || !exists) index = 0;
  UINT32 len = 0;
  if (FAILED(names->GetStringLength(index, &len))) return "";
  // GetStringLength leaves out the terminator but GetString writes it: a name of 6 characters
  // needs a buffer of 7, cut back to 6 afterwards.
  std::wstring s(len + 1, L'\0');
  if (FAILED(names->GetString(index, s.data(), len + 1))) return "";
  s.resize(len);
  return base::utf8::Narrow(s);
}

}  // namespace

// For example, 0 becomes 400, 100 becomes 500 and 300 becomes 700.
DWRITE_FONT_WEIGHT dwriteWeight(int weight) {
  // The scene's scale puts normal at 0 and one step of 100 per usual 100.
  return DWRITE_FONT_WEIGHT(400 + weight);
}

// The cached formats and the collection are let go while the loaders are still registered. The
// flags matter when loadFonts returned early: only what was actually registered is unregistered.
FontCollection::~FontCollection() {
  formats_.clear();
  collection_.reset();
  if (collectionLoaderRegistered_) factory_->UnregisterFontCollectionLoader(collectionLoader_.get());
  if (fileLoaderRegistered_) factory_->UnregisterFontFileLoader(fileLoader_.get());
}

// Works in three passes: register the file loader and check each face alone, build the collection
// through the second loader, then look each face up in it to learn its family and style. An early
// return destroys fc, whose destructor undoes the registrations made so far.
base::Result<std::shared_ptr<FontCollection>> loadFonts(IDWriteFactory* factory,
                                                        const std::array<EmbeddedFont, 3>& fonts) {
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  std::shared_ptr<FontCollection> fc(new FontCollection());
  fc->factory_ = ComPtr<IDWriteFactory>::retain(factory);

  std::vector<std::string_view> blobs;
  for (const auto& f : fonts) blobs.push_back(f.Bytes);
  auto* files = new BlobFileLoader(blobs);
  fc->fileLoader_ = ComPtr<IDWriteFontFileLoader>(files);
  HRESULT hr = factory->RegisterFontFileLoader(files);
  if (FAILED(hr)) return hrError("register font file loader", hr);
  fc->fileLoaderRegistered_ = true;

  // Parse each face on its own first, so that a broken one is named.
  std::vector<ComPtr<IDWriteFontFace>> parsed;
  for (uint32_t i = 0; i < fonts.size(); i++) {
    ComPtr<IDWriteFontFile> file;
    hr = factory->CreateCustomFontFileReference(&i, sizeof i, files, file.put());
    if (FAILED(hr)) return hrError(base::Sprintf("font %s", fonts[i].Name), hr);
    BOOL supported = FALSE;
    DWRITE_FONT_FILE_TYPE fileType = DWRITE_FONT_FILE_TYPE_UNKNOWN;
    DWRITE_FONT_FACE_TYPE faceType = DWRITE_FONT_FACE_TYPE_UNKNOWN;
    UINT32 faces = 0;
    hr = file->Analyze(&supported, &fileType, &faceType, &faces);
    if (FAILED(hr)) return hrError(base::Sprintf("font %s", fonts[i].Name), hr);
    // Analyze can succeed on a file DirectWrite cannot use, so its answer is checked as well as
    // its result code.
    if (!supported || faces == 0) {
      return base::Errorf("ui: font %s: not an OpenType face", fonts[i].Name);
    }
    IDWriteFontFile* one = file.get();
    ComPtr<IDWriteFontFace> face;
    hr = factory->CreateFontFace(faceType, 1, &one, 0, DWRITE_FONT_SIMULATIONS_NONE, face.put());
    if (FAILED(hr)) return hrError(base::Sprintf("font %s", fonts[i].Name), hr);
    parsed.push_back(std::move(face));
  }

  auto* coll = new BlobCollectionLoader(files);
  fc->collectionLoader_ = ComPtr<IDWriteFontCollectionLoader>(coll);
  hr = factory->RegisterFontCollectionLoader(coll);
  if (FAILED(hr)) return hrError("register font collection loader", hr);
  fc->collectionLoaderRegistered_ = true;
  const uint32_t collectionKey = 0;
  // DirectWrite calls back into CreateEnumeratorFromKey here, and the enumerator lists the same
  // blobs under the same keys as the loop above.
  hr = factory->CreateCustomFontCollection(coll, &collectionKey, sizeof collectionKey, fc->collection_.put());
  if (FAILED(hr)) return hrError("font collection", hr);

  // Weights go by position, not by what the file says, so the caller's order matters: index 1 is
  // always given the medium weight.
  static constexpr int kWeights[3] = {scene::kWeightNormal, scene::kWeightMedium, scene::kWeightBold};
  for (size_t i = 0; i < parsed.size(); i++) {
    ComPtr<IDWriteFont> font;
    // The lookup can match because the parsed face and the collection refer to the same loader and
    // key.
    hr = fc->collection_->GetFontFromFontFace(parsed[i].get(), font.put());
    if (FAILED(hr)) return hrError(base::Sprintf("font %s not in the collection", fonts[i].Name), hr);
    ComPtr<IDWriteFontFamily> family;
    hr = font->GetFontFamily(family.put());
    if (FAILED(hr)) return hrError(base::Sprintf("font %s family", fonts[i].Name), hr);
    scene::FontFace f;
    f.Typeface = familyName(family.get());
    f.Style =
        font->GetStyle() == DWRITE_FONT_STYLE_NORMAL ? scene::FontStyle::Regular : scene::FontStyle::Italic;
    f.Weight = kWeights[i];
    fc->faces_.push_back(f);
  }

  // Windows 8.1 and later fill missing glyphs from system fonts. A fallback that maps
  // every code point back to Roboto in our own collection keeps every glyph in Roboto
  // (a missing one shows as Roboto's own placeholder).
  if (ComPtr<IDWriteFactory2> f2 = fc->factory_.as<IDWriteFactory2>()) {
    // Failure in any of these steps is not an error: robotoFallback_ stays null and TextFormat
    // leaves the format's fallback alone.
    ComPtr<IDWriteFontFallbackBuilder> builder;
    ComPtr<IDWriteFontFallback> fallback;
    const DWRITE_UNICODE_RANGE all{0, 0x10FFFF};
    const std::wstring family = base::utf8::Widen(fc->faces_[0].Typeface);
    const WCHAR* families[] = {family.c_str()};
    if (SUCCEEDED(f2->CreateFontFallbackBuilder(builder.put())) &&
        SUCCEEDED(builder->AddMapping(&all, 1, families, 1, fc->collection_.get())) &&
        SUCCEEDED(builder->CreateFontFallback(fallback.put()))) {
      fc->robotoFallback_ = std::move(fallback);
    }
  }
  return fc;
}

// Searches the cache by font and pixel size, and builds and stores a format on a miss. Failed
// attempts are not stored, so the next call tries again.
base::Result<ComPtr<IDWriteTextFormat>> FontCollection::TextFormat(const scene::Font& font, int sizePx) {
  for (const Format& f : formats_) {
    if (f.font == font && f.sizePx == sizePx) return f.format.share();
  }
  ComPtr<IDWriteTextFormat> format;
  const std::wstring family = base::utf8::Widen(font.Typeface);
  HRESULT hr = factory_->CreateTextFormat(
      family.c_str(), collection_.get(), dwriteWeight(font.Weight),
      font.Style == scene::FontStyle::Italic ? DWRITE_FONT_STYLE_ITALIC : DWRITE_FONT_STYLE_NORMAL,
      DWRITE_FONT_STRETCH_NORMAL, float(sizePx), L"en-us", format.put());
  if (FAILED(hr)) return hrError("text format", hr);
  format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
  format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
  format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
  ComPtr<IDWriteInlineObject> ellipsis;
  // The ellipsis is optional: if the sign cannot be made, the format is still returned, without
  // trimming.
  if (SUCCEEDED(factory_->CreateEllipsisTrimmingSign(format.get(), ellipsis.put()))) {
    DWRITE_TRIMMING trim{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
    format->SetTrimming(&trim, ellipsis.get());
  }
  if (robotoFallback_) {
    if (ComPtr<IDWriteTextFormat1> f1 = format.as<IDWriteTextFormat1>()) {
      f1->SetFontFallback(robotoFallback_.get());
    }
  }
  // Stored only once fully set up. Cache and callers share one object, so changing a returned
  // format would change it for later callers too.
  formats_.push_back({font, sizePx, format.share()});
  return format;
}

}  // namespace ui

// The window's font collection holds the three embedded Roboto faces and nothing else,
// and text laid out with it never reaches for a system font.
#include "setup/ui/fonts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/utf8.h"
#include "display.h"
#include "progress/progress.h"

namespace ui {
namespace {

// Checks what loadFonts yields from several sides: the family and weights in the collection, the
// glyphs behind each phase text, the error for a damaged face, and the faces DirectWrite picks
// when it lays out text. Each test first leaves early if there is no display, then makes its own
// factory with isolatedFactory and hands it to loadFonts, so no test depends on another. The skip
// has to come before the factory, because DirectWrite itself needs the display under Wine. The
// layout test draws into FaceCollector, which keeps the face of each glyph run, and then looks
// those faces up in the collection.
ComPtr<IDWriteFactory> isolatedFactory() {
  ComPtr<IDWriteFactory> f;
  // An isolated factory does not share DirectWrite's process-wide state, so loaders and cached
  // fonts of one test cannot reach the next.
  HRESULT hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
                                   reinterpret_cast<IUnknown**>(f.put()));
  // EXPECT, because gtest's ASSERT macros return void and cannot stand in a function with a
  // result. A failure therefore still returns an empty pointer, which callers must assert on
  // before use.
  EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
  return f;
}

TEST(Fonts, CollectionHoldsOnlyRoboto) {
  KV_SKIP_WITHOUT_DISPLAY();
  ComPtr<IDWriteFactory> f = isolatedFactory();
  ASSERT_TRUE(f);
  auto fonts = loadFonts(f.get(), embeddedFonts());
  ASSERT_TRUE(fonts.ok()) << fonts.error().message();
  IDWriteFontCollection* coll = (*fonts)->Collection();

  // With exactly one family, index 0 below is the whole collection, and a stray second family
  // fails here.
  ASSERT_EQ(coll->GetFontFamilyCount(), 1u);
  ComPtr<IDWriteFontFamily> family;
  ASSERT_TRUE(SUCCEEDED(coll->GetFontFamily(0, family.put())));
  ComPtr<IDWriteLocalizedStrings> names;
  ASSERT_TRUE(SUCCEEDED(family->GetFamilyNames(names.put())));
  wchar_t name[64] = {};
  ASSERT_TRUE(SUCCEEDED(names->GetString(0, name, 64)));
  EXPECT_EQ(std::wstring(name), L"Roboto");

  // The family may also list slanted faces that DirectWrite simulates from these.
  std::multiset<int> weights;
  for (UINT32 i = 0; i < family->GetFontCount(); i++) {
    ComPtr<IDWriteFont> font;
    ASSERT_TRUE(SUCCEEDED(family->GetFont(i, font.put())));
    // A simulated slanted face would fail the style check and enter its weight a second time.
    if (font->GetSimulations() != DWRITE_FONT_SIMULATIONS_NONE) continue;
    weights.insert(font->GetWeight());
    EXPECT_EQ(font->GetStyle(), DWRITE_FONT_STYLE_NORMAL);
  }
  // A multiset, so that a face listed twice fails: {400, 400, 500, 700} differs here but would
  // pass as a set.
  EXPECT_EQ(weights, (std::multiset<int>{400, 500, 700}));

  const std::vector<scene::FontFace> want = {
      {"Roboto", scene::FontStyle::Regular, scene::kWeightNormal},
      {"Roboto", scene::FontStyle::Regular, scene::kWeightMedium},
      {"Roboto", scene::FontStyle::Regular, scene::kWeightBold},
  };
  // Vectors compare in order, so Faces() must list normal, medium and bold in just this sequence.
  EXPECT_EQ((*fonts)->Faces(), want);
}

// The faces are cut down to the characters the window draws: every phase text, the
// .NET texts included, must still find each of its characters in every face.
TEST(Fonts, EveryPhaseTextHasItsGlyphs) {
  KV_SKIP_WITHOUT_DISPLAY();
  ComPtr<IDWriteFactory> f = isolatedFactory();
  ASSERT_TRUE(f);
  auto fonts = loadFonts(f.get(), embeddedFonts());
  ASSERT_TRUE(fonts.ok()) << fonts.error().message();

  // A set, since the lists may share texts and each needs checking once.
  std::set<std::string> texts;
  for (const auto& p : progress::kInstallPhases) texts.insert(p.Text);
  for (const auto& p : progress::kDemoPhases) texts.insert(p.Text);
  progress::ProgressController pc;
  // The text of an untouched controller, which is on screen until the first update.
  texts.insert(pc.Get().Phase);
  auto netfx = progress::NetfxPhaseUpdater(pc);
  for (int phase : {progress::PhaseChecking, progress::PhaseDownloading, progress::PhaseVerifying,
                    progress::PhaseInstalling}) {
    netfx({phase, 3 << 20, 100 << 20});
    // The updater leaves its text in pc, so it is read after each call, before the next phase
    // replaces it.
    texts.insert(pc.Get().Phase);
  }

  ComPtr<IDWriteFontFamily> family;
  ASSERT_TRUE(SUCCEEDED((*fonts)->Collection()->GetFontFamily(0, family.put())));
  for (UINT32 i = 0; i < family->GetFontCount(); i++) {
    ComPtr<IDWriteFont> font;
    ASSERT_TRUE(SUCCEEDED(family->GetFont(i, font.put())));
    for (const std::string& text : texts) {
      // Widen gives UTF-16 units, and each is looked up as a code point of its own. That fits
      // characters up to U+FFFF, such as the ellipsis U+2026.
      for (char32_t c : base::utf8::Widen(text)) {
        BOOL has = FALSE;
        ASSERT_TRUE(SUCCEEDED(font->HasCharacter(UINT32(c), &has)));
        // EXPECT, so that one run reports all missing characters rather than the first.
        EXPECT_TRUE(has) << "weight " << font->GetWeight() << " lacks U+" << std::hex << UINT32(c) << " of \""
                         << text << "\"";
      }
    }
  }
}

TEST(Fonts, BrokenFaceIsAnError) {
  KV_SKIP_WITHOUT_DISPLAY();
  ComPtr<IDWriteFactory> f = isolatedFactory();
  ASSERT_TRUE(f);
  auto fonts = embeddedFonts();
  // Only the middle face is damaged; the load must fail as a whole and name that face, not return
  // the two good ones.
  fonts[1].Bytes = "this is not a font file";
  auto loaded = loadFonts(f.get(), fonts);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "ui: font Roboto Medium: not an OpenType face");
}

// Collects the font faces DirectWrite picks for each glyph run.
class FaceCollector : public IDWriteTextRenderer {
 public:
  std::vector<ComPtr<IDWriteFontFace>> faces;
  HRESULT STDMETHODCALLTYPE DrawGlyphRun(void*, FLOAT, FLOAT, DWRITE_MEASURING_MODE,
                                         const DWRITE_GLYPH_RUN* run, const DWRITE_GLYPH_RUN_DESCRIPTION*,
                                         IUnknown*) override {
    // DirectWrite lends the face for the duration of this call, and the test reads it after Draw
    // has returned, so the collector needs a reference of its own.
    faces.push_back(ComPtr<IDWriteFontFace>::retain(run->fontFace));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawUnderline(void*, FLOAT, FLOAT, const DWRITE_UNDERLINE*, IUnknown*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawStrikethrough(void*, FLOAT, FLOAT, const DWRITE_STRIKETHROUGH*,
                                              IUnknown*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawInlineObject(void*, FLOAT, FLOAT, IDWriteInlineObject* obj, BOOL, BOOL,
                                             IUnknown*) override {
    // The object draws itself back into this renderer, so the sign's glyph runs also arrive in
    // DrawGlyphRun and are collected.
    return obj->Draw(nullptr, this, 0, 0, FALSE, FALSE, nullptr);  // the ellipsis sign
  }
  HRESULT STDMETHODCALLTYPE IsPixelSnappingDisabled(void*, BOOL* off) override {
    *off = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentTransform(void*, DWRITE_MATRIX* m) override {
    *m = {1, 0, 0, 1, 0, 0};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixelsPerDip(void*, FLOAT* p) override {
    *p = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // One pointer serves all three interfaces, as they form a single chain of inheritance.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDWriteTextRenderer) ||
        iid == __uuidof(IDWritePixelSnapping)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants: Release must not delete a local object, and nothing may hold on to
  // it after Draw.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

TEST(Fonts, TextNeverFallsBackToSystemFonts) {
  KV_SKIP_WITHOUT_DISPLAY();
  ComPtr<IDWriteFactory> f = isolatedFactory();
  ASSERT_TRUE(f);
  auto fonts = loadFonts(f.get(), embeddedFonts());
  ASSERT_TRUE(fonts.ok()) << fonts.error().message();
  auto format = (*fonts)->TextFormat({"Roboto", scene::FontStyle::Regular, 0}, 15);
  ASSERT_TRUE(format.ok()) << format.error().message();
  // Latin with the phase texts' punctuation, plus scripts Roboto lacks (Arabic, Han),
  // which a system fallback would take from another font; a narrow box adds the ellipsis.
  for (float maxWidth : {10000.0f, 60.0f}) {
    const std::wstring text = base::utf8::Widen("Ready — launching Kestrova… نصب 中文");
    ComPtr<IDWriteTextLayout> layout;
    ASSERT_TRUE(SUCCEEDED(
        f->CreateTextLayout(text.data(), UINT32(text.size()), format->get(), maxWidth, 100, layout.put())));
    FaceCollector rec;
    ASSERT_TRUE(SUCCEEDED(layout->Draw(nullptr, &rec, 0, 0)));
    // Without a recorded face the loop below would pass without checking anything.
    ASSERT_FALSE(rec.faces.empty());
    for (auto& face : rec.faces) {
      ComPtr<IDWriteFont> font;
      // The lookup fails for a face that is not part of this collection, which is what exposes a
      // fallback.
      EXPECT_TRUE(SUCCEEDED((*fonts)->Collection()->GetFontFromFontFace(face.get(), font.put())))
          << "a glyph run used a font outside the Roboto collection (width " << maxWidth << ")";
    }
  }
}

}  // namespace
}  // namespace ui

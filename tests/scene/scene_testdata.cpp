// The embedded wordmark and the tests' PNG decoder.
#include "scene_testdata.h"

#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "base/fmt.h"

// The asset is pulled in by the assembler: no generated source, no build-time cost.
#ifdef _WIN32
#define KV_RODATA ".section .rdata,\"dr\"\n"
#else
#define KV_RODATA ".section .rodata\n"
#endif
// Two labels bracket the raw PNG bytes. The closing .text switches back to the code section, so
// that whatever the compiler emits next does not land among the read-only data.
asm(KV_RODATA
    ".balign 16\n"
    ".globl kv_test_wordmark\n"
    "kv_test_wordmark:\n"
    ".incbin \"" KV_WORDMARK_PNG
    "\"\n"
    ".globl kv_test_wordmark_end\n"
    "kv_test_wordmark_end:\n"
    ".text\n");
// Declared as arrays, so that each name stands for its label's address; a pointer would take the
// PNG's first bytes for an address.
extern "C" const char kv_test_wordmark[];
extern "C" const char kv_test_wordmark_end[];

namespace scene {

std::string_view testWordmarkPng() {
  return {kv_test_wordmark, size_t(kv_test_wordmark_end - kv_test_wordmark)};
}

base::Result<Pixmap> decodePngForTest(std::string_view png) {
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever the file holds, which the copy of w * h * 4 bytes relies
  // on; n goes unused.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &w, &h, &n, 4),
      stbi_image_free);
  if (!data) return base::Errorf("png: %s", stbi_failure_reason());
  Pixmap p;
  p.Width = w;
  p.Height = h;
  p.Pix.assign(data.get(), data.get() + size_t(w) * h * 4);
  // Alpha stays as decoded; a pixel with alpha 0 loses its colour too.
  for (size_t i = 0; i < p.Pix.size(); i += 4) {
    const Color c = premultiply({p.Pix[i], p.Pix[i + 1], p.Pix[i + 2], p.Pix[i + 3]});
    p.Pix[i] = c.R, p.Pix[i + 1] = c.G, p.Pix[i + 2] = c.B;
  }
  return p;
}

}  // namespace scene

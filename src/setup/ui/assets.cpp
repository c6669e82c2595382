// The embedded resources: the assembler pulls the files in at build time, which costs
// nothing to compile (a byte-array source of this size would take seconds).
#include "setup/ui/assets.h"

#define KV_EMBED(sym, path) \
  ".balign 16\n"            \
  ".globl " sym "\n" sym    \
  ":\n"                     \
  ".incbin \"" path         \
  "\"\n"                    \
  ".globl " sym "_end\n" sym "_end:\n"

asm(".section .rdata,\"dr\"\n"                                             //
    KV_EMBED("kv_ui_roboto_regular", KV_ROBOTO_DIR "/Roboto-Regular.ttf")  //
    KV_EMBED("kv_ui_roboto_medium", KV_ROBOTO_DIR "/Roboto-Medium.ttf")    //
    KV_EMBED("kv_ui_roboto_bold", KV_ROBOTO_DIR "/Roboto-Bold.ttf")        //
    KV_EMBED("kv_ui_wordmark", KV_WORDMARK_PNG)                            //
    ".text\n");

extern "C" {
extern const char kv_ui_roboto_regular[], kv_ui_roboto_regular_end[];
extern const char kv_ui_roboto_medium[], kv_ui_roboto_medium_end[];
extern const char kv_ui_roboto_bold[], kv_ui_roboto_bold_end[];
extern const char kv_ui_wordmark[], kv_ui_wordmark_end[];
}

namespace ui {

namespace {
std::string_view span(const char* begin, const char* end) { return {begin, size_t(end - begin)}; }
}  // namespace

std::array<EmbeddedFont, 3> embeddedFonts() {
  return {{
      {"Roboto Regular", span(kv_ui_roboto_regular, kv_ui_roboto_regular_end)},
      {"Roboto Medium", span(kv_ui_roboto_medium, kv_ui_roboto_medium_end)},
      {"Roboto Bold", span(kv_ui_roboto_bold, kv_ui_roboto_bold_end)},
  }};
}

std::string_view embeddedWordmark() { return span(kv_ui_wordmark, kv_ui_wordmark_end); }

}  // namespace ui

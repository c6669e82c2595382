// The container file itself, assembled into read-only data by .incbin: a payload of
// tens of megabytes costs nothing to compile this way. The build defines
// KV_EMBED_CONTAINER as the file's path and recompiles this file when it changes.
#include <cstddef>

#include "embed/embed.h"

#ifndef KV_EMBED_CONTAINER
#error "KV_EMBED_CONTAINER must name the container file"
#endif

// The PE assembler has no section stack: return to .text, where the compiler expects to
// be between its own directives.
#ifdef _WIN32
#define KV_EMBED_ENTER ".section .rdata,\"dr\"\n"
#define KV_EMBED_LEAVE ".text\n"
#else
#define KV_EMBED_ENTER ".pushsection .rodata.kv_payload,\"a\"\n"
#define KV_EMBED_LEAVE ".popsection\n"
#endif

asm(KV_EMBED_ENTER
    ".balign 16\n"
    ".globl kv_payload_container_begin\n"
    "kv_payload_container_begin:\n"
    ".incbin \"" KV_EMBED_CONTAINER
    "\"\n"
    ".globl kv_payload_container_end\n"
    "kv_payload_container_end:\n" KV_EMBED_LEAVE);

extern "C" const char kv_payload_container_begin[];
extern "C" const char kv_payload_container_end[];

namespace embed {

std::string_view Container() {
  return std::string_view(kv_payload_container_begin,
                          static_cast<size_t>(kv_payload_container_end - kv_payload_container_begin));
}

}  // namespace embed

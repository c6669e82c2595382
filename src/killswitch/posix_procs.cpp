// The Linux side: there is no filtering platform, so every procedure answers
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND); a GUID parser with the platform's rules
// for the braced form; random GUIDs from the system's random device.
#include <mutex>
#include <random>

#include "killswitch/engine.h"
#include "killswitch/platform.h"

namespace killswitch {

namespace {

// Stands in for the filtering platform where there is none, and supplies GUID parsing and random
// GUIDs in the Windows memory layout. Because the procedures answer this nonzero code, a clean-up
// pass ends at EngineOpen0 with an error, and a lift on Linux answers 1, not 0.
constexpr uint32_t kProcNotFound = 0x8007007F;

// Has no state and leaves its output arguments unwritten, so a caller must test the answer before
// it reads a handle or a list.
class AbsentProcs : public Procs {
 public:
  uint32_t EngineOpen0(const void*, Handle*) override { return kProcNotFound; }
  uint32_t EngineClose0(Handle) override { return kProcNotFound; }
  uint32_t TransactionBegin0(Handle, uint32_t) override { return kProcNotFound; }
  uint32_t TransactionCommit0(Handle) override { return kProcNotFound; }
  uint32_t TransactionAbort0(Handle) override { return kProcNotFound; }
  uint32_t SubLayerAdd0(Handle, const void*) override { return kProcNotFound; }
  uint32_t SubLayerDeleteByKey0(Handle, const Guid&) override { return kProcNotFound; }
  uint32_t SubLayerGetByKey0(Handle, const Guid&, void**) override { return kProcNotFound; }
  uint32_t ProviderDeleteByKey0(Handle, const Guid&) override { return kProcNotFound; }
  uint32_t FilterAdd0(Handle, const void*, uint64_t*) override { return kProcNotFound; }
  uint32_t FilterDeleteById0(Handle, uint64_t) override { return kProcNotFound; }
  uint32_t FilterCreateEnumHandle0(Handle, Handle*) override { return kProcNotFound; }
  uint32_t FilterEnum0(Handle, Handle, uint32_t, void***, uint32_t*) override { return kProcNotFound; }
  uint32_t FilterDestroyEnumHandle0(Handle, Handle) override { return kProcNotFound; }
  void FreeMemory0(void**) override {}
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Procs& SystemProcs() {
  static AbsentProcs procs;
  return procs;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" exactly, as the Windows parser wants it.
std::string platformParseGUID(const std::string& braced, Guid* out) {
  const std::string bad = "Invalid class string";
  if (braced.size() != 38 || braced.front() != '{' || braced.back() != '}') return bad;
  std::string hex;
  for (size_t i = 1; i < 37; i++) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // Tests both ways: a dash missing from its place and a dash anywhere else are both refused.
    // With the brace at index 0, the dashes of the 8-4-4-4-12 form fall on 9, 14, 19 and 24.
    if (dash != (braced[i] == '-')) return bad;
    if (!dash) {
      if (hexValue(braced[i]) < 0) return bad;
      hex += braced[i];
    }
  }
  uint8_t t[16];
  for (size_t i = 0; i < 16; i++)
    t[i] = static_cast<uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
  // The first three fields are stored low byte first, the last eight bytes as written:
  // {00112233-4455-6677-8899-aabbccddeeff} becomes 33 22 11 00 55 44 77 66 88 99 aa and so on. out
  // is written only here, so a refused text leaves it unchanged.
  const size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; i++) out->b[i] = t[order[i]];
  return "";
}

base::Result<Guid> NewGUID() {
  static std::mutex mu;
  static std::random_device rd;
  // The random device is shared by all callers and must not be used by two threads at once.
  std::lock_guard<std::mutex> lock(mu);
  Guid g;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t v = rd();
    for (size_t k = 0; k < 4; k++) g.b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // Data3 is stored low byte first, so its high byte is b[7], not b[6]: a drawn 0xB7 becomes 0x47.
  g.b[7] = static_cast<uint8_t>((g.b[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  g.b[8] = static_cast<uint8_t>((g.b[8] & 0x3F) | 0x80);  // the RFC variant
  return g;
}

}  // namespace killswitch

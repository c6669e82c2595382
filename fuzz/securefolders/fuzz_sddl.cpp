// Fuzzes the admin-only DACL test over arbitrary SDDL text. Surrounding white space
// never changes the verdict.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "securefolders/sddl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  bool verdict = securefolders::AdminOnlySDDL(in);
  if (verdict != securefolders::AdminOnlySDDL(" \t" + in + "\r\n")) abort();
  if (verdict && in.find("D:") == std::string::npos) abort();
  return 0;
}

// The process environment from the system's own block, which holds every entry
// (the C runtime's copy can lag behind SetEnvironmentVariableW).
#include <windows.h>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "servicectl/servicectl.h"

namespace servicectl {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  base::win::UniqueEnvironmentStrings block(GetEnvironmentStringsW());
  if (!block) return env;
  for (const wchar_t* p = block.get(); *p; p += wcslen(p) + 1) env.push_back(base::utf8::Narrow(p));
  return env;
}

}  // namespace servicectl

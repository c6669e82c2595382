// The running program's own path on Linux (the tools and tests): the kernel's link
// to the executable, resolved.
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "base/fmt.h"
#include "base/syserr.h"
#include "syspaths/trusteddirs.h"

namespace syspaths {

ExecutablePath SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return {"", base::Errorf("executable path: %w", base::LastSysError())};
  std::string unresolved(buf, static_cast<size_t>(n));
  char* real = realpath(unresolved.c_str(), nullptr);
  if (!real) return {unresolved, base::Errorf("resolve %s: %w", unresolved, base::LastSysError())};
  std::string out(real);
  free(real);
  return {out, base::Error::success()};
}

}  // namespace syspaths

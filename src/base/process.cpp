// What both program runners share: the refusal of a relative program path.
#include "base/process.h"
#include "base/fmt.h"

namespace base {

Error ErrNotAbsolute(const std::string& program) {
  return Errorf("program path %q is not absolute", program);
}

}  // namespace base

// placeholder, replaced by the POSIX runner
#include "base/process.h"
#include "base/fmt.h"
namespace base {
Error ErrNotAbsolute(const std::string& program) { return Errorf("program path %q is not absolute", program); }
std::shared_ptr<ProgramRunner> SystemRunner() { return nullptr; }
}  // namespace base

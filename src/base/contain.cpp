// The text of a contained exception.
#include "base/contain.h"

#include "base/fmt.h"

namespace base {

std::string CurrentExceptionText() {
  try {
    // A bare throw rethrows the exception being handled, so the handlers below can sort it by
    // type; with none being handled it would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

Error CurrentException(std::string_view what) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Errorf("%s: unexpected exception: %s", what, e.what());
  } catch (...) {
    return Errorf("%s: unexpected exception of an unknown type", what);
  }
}

}  // namespace base

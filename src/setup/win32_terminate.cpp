// What ends Setup when an exception escapes everything (the tasks contain their own, so
// this is a defect): one line on standard error, which also carries the setup log,
// then abort. The runtime's default handler prints the exception's type through the
// C++ name demangler, 46 KB of code for that one line; the exception's own text says
// more.
#include <cstdio>
#include <cstdlib>
#include <exception>

// The runtime's default handler by name, which the runtime's own terminate-handler
// slot and std::set_terminate(nullptr) refer to. Defined here, in an object the program
// links directly, it keeps the runtime's definition (and the demangler) out.
void __gnu_cxx::__verbose_terminate_handler() {
  static bool entered = false;  // a throw from the text below comes back here
  if (!entered) {
    entered = true;
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "terminate called after an exception: %s\n", ex.what());
      } catch (...) {
        std::fputs("terminate called after an exception that is no std::exception\n", stderr);
      }
    } else {
      std::fputs("terminate called without an active exception\n", stderr);
    }
  }
  std::abort();
}

// A stand-in for one of the product's helper programs (helper, updater, tunnel
// engines): it prints its name and exits 0. The build gives each copy its name.
#include <cstdio>

#ifndef KV_STUB_NAME
#error "KV_STUB_NAME must be defined by the build"
#endif

int main() {
  std::puts(KV_STUB_NAME " (stand-in)");
  return 0;
}

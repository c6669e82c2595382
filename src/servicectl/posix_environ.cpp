// The process environment (Linux builds, where the product's tests run its logic).
#include "servicectl/servicectl.h"

extern char** environ;

namespace servicectl {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

}  // namespace servicectl

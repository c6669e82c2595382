// The part of the scratch folder both platforms share.
#include "fs_scratch.h"

namespace hosttest {

std::string Scratch::Path(std::string_view rel) const {
  std::string p = dir_;
  if (!rel.empty()) {
    p += '\\';
    p += rel;
  }
  return p;
}

}  // namespace hosttest

/*
 * Picks one Release number from two registry views through a reader the caller supplies, treating
 * an absent value as an answer and a failed read as none.
 */
#include "netfx/release.h"

#include <algorithm>

#include "base/fmt.h"

namespace netfx {

const base::Error ErrReleaseNotPresent = base::New("netfx: NDP Release value not present");

base::Result<uint32_t> DetectRelease(const ReleaseReader& read) {
  bool anyRead = false;
  uint32_t best = 0;
  base::Error firstFailure;
  for (int view = 0; view < 2; ++view) {
    base::Result<uint32_t> v = read(view);
    if (v) {
      if (view == 0 && *v >= kRelease48) return *v;
      anyRead = true;
      best = std::max(best, *v);
    } else if (base::Is(v.error(), ErrReleaseNotPresent)) {
      anyRead = true;
    } else if (!firstFailure) {
      firstFailure = base::Errorf("registry view %d: %w", view, v.error());
    }
  }
  // One view answering is enough: absent in one and failed in the other returns 0.
  if (anyRead) return best;
  return firstFailure;
}

}  // namespace netfx

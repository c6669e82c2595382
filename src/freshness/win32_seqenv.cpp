// The observation of a file in the state folder on Windows: the protected read, with a
// missing file or one that is no single plain file reported rather than refused (an
// untrusted sequence file is replaced by the commit).
#include "freshness/seqenv.h"
#include "securefolders/protectedfile.h"

namespace freshness {

namespace {

// One byte beyond the file's cap, so an oversized file is recognisable as such.
inline constexpr size_t kObserveBytes = kMaxSeqFileBytes + 1;

}  // namespace

base::Result<freshness::FileObservation> ObserveSeqFile(const std::string& path) {
  return securefolders::ReadProtectedFile(path, kObserveBytes, securefolders::ProtectedReadRules{});
}

}  // namespace freshness

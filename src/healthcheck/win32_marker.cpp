// The readiness marker read on Windows: the protected read, with a missing marker, a
// directory or a second link refused outright (the service writes exactly one plain
// file), and a reparse point on the way reported for the verdict to reject.
#include "base/winpath.h"
#include "healthcheck/marker.h"
#include "securefolders/protectedfile.h"

namespace healthcheck {

base::Result<MarkerFile> readDaemonReadyMarkerFrom(const std::string& dir) {
  securefolders::ProtectedReadRules rules;
  rules.MissingIsError = true;
  rules.ShapeIsError = true;
  auto f = securefolders::ReadProtectedFile(base::winpath::Join(dir, kMarkerName), kMarkerReadBytes, rules);
  if (!f) return f.error();
  return MarkerFile{std::move(f->Data), std::move(f->Owner), f->NotPlain};
}

}  // namespace healthcheck

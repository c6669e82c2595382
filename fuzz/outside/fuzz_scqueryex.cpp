// Fuzzes the output of `sc queryex` (a program other than Setup writes it): the
// service snapshot and the query classification. A running snapshot has no error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "healthcheck/snapshot.h"
#include "servicectl/scoutput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  healthcheck::Snapshot s = healthcheck::snapshotFromQueryEx(out, base::Error::success());
  if (s.running && s.err) abort();
  (void)servicectl::ClassifyScQuery(out, base::Error::success());
  (void)servicectl::parseSwapServicePID(out);
  (void)servicectl::exitedWithFailure(out);
  (void)servicectl::parseTasklistMatchSwap(out, "kestrovad.exe");
  return 0;
}

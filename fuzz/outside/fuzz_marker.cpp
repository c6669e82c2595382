// Fuzzes the readiness marker the service writes: decoding and the verdict. An
// accepted marker always names the target version and the service's process, and a
// marker with a byte-order mark is never accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "healthcheck/marker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  auto m = healthcheck::parseDaemonReadyMarker(content);
  if (m && (m->Schema < 1 || m->Version.empty() || m->Pid == 0)) abort();
  if (m && content.substr(0, 3) == "\xEF\xBB\xBF") abort();

  healthcheck::MarkerFile file{content, "S-1-5-18", false};
  const uint32_t pid = m ? m->Pid : 7;
  const std::string target = m ? m->Version : "10.0.64";
  healthcheck::Verdict v = healthcheck::markerVerdictWith({"S-1-5-18"}, file, target, pid);
  if (v.Reason.empty() != bool(m)) abort();
  if (v.Reason.empty() && (v.Marker.Version != target || v.Marker.Pid != pid)) abort();
  file.Reparse = true;
  if (healthcheck::markerVerdictWith({"S-1-5-18"}, file, target, pid).Reason.empty()) abort();
  return 0;
}

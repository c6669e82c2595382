// The health check bound to the running system.
#include <memory>
#include <utility>

#include "healthcheck/health.h"
#include "syspaths/knownfolders.h"

namespace healthcheck {

base::Error WaitDaemonHealthy(const std::string& serviceName, const std::string& targetVersion,
                              ReleaseBlockFunc release, base::LogFunc log) {
  if (!log) log = base::LogTo(base::ProcessLog());
  auto sc = std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(log));
  HealthDeps deps;
  deps.programData = syspaths::KnownProgramData;
  deps.snapshot = [sc](const std::string& name) { return queryServiceSnapshot(*sc, name); };
  deps.readMarker = readDaemonReadyMarkerFrom;
  deps.clock = &base::SystemClock();
  deps.log = std::move(log);
  deps.completion = releaseOnCompletion(std::move(release));
  return waitDaemonHealthyFor(deps, serviceName, targetVersion);
}

}  // namespace healthcheck

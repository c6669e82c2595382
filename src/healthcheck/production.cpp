// The health check bound to the running system.
#include <memory>
#include <utility>

#include "healthcheck/health.h"
#include "syspaths/knownfolders.h"

namespace healthcheck {

// Binds the health check to the real service control, marker reader and ProgramData folder, then
// runs it on the calling thread. The snapshot callback shares ownership of the service control,
// whereas the clock is held by plain pointer and must outlive the call.
base::Error WaitDaemonHealthy(std::shared_ptr<host::FileSystem> fs, base::Clock& clock,
                              const std::string& serviceName, const std::string& targetVersion,
                              ReleaseBlockFunc release, base::LogFunc log) {
  // Filled in before log goes to the service control and the loop, because the loop calls it
  // without testing for an empty function.
  if (!log) log = base::LogTo(base::ProcessLog());
  auto sc =
      std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(std::move(fs), clock, log));
  HealthDeps deps;
  deps.programData = syspaths::KnownProgramData;
  deps.snapshot = [sc](const std::string& name) { return queryServiceSnapshot(*sc, name); };
  deps.readMarker = readDaemonReadyMarkerFrom;
  deps.clock = &clock;
  deps.log = std::move(log);
  deps.completion = releaseOnCompletion(std::move(release));
  return waitDaemonHealthyFor(deps, serviceName, targetVersion);
}

}  // namespace healthcheck

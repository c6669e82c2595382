// The production terminator: taskkill through the service tools' runner, which gives
// every run its deadline.
#include "base/context.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"

namespace processes {

Terminator SystemTerminator(base::LogFunc log) {
  Terminator t;
  t.processes = SystemProcesses();
  auto sc = std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(log));
  t.killByName = [sc](const std::string& exe) {
    sc->RunTool(base::Context::Background(), servicectl::kTaskkillTool, {"/F", "/IM", exe},
                servicectl::Output::Log);
  };
  t.clock = &base::SystemClock();
  t.log = std::move(log);
  return t;
}

}  // namespace processes

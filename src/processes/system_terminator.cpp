// The production terminator: taskkill through the service tools' runner, which gives
// every run its deadline.
#include "base/context.h"
#include "processes/terminate.h"
#include "servicectl/servicectl.h"

namespace processes {

Terminator SystemTerminator(std::shared_ptr<host::FileSystem> fs, base::Clock& clock, base::LogFunc log) {
  Terminator t;
  t.processes = SystemProcesses();
  auto sc =
      std::make_shared<servicectl::ServiceControl>(servicectl::ProductionDeps(std::move(fs), clock, log));
  t.killByName = [sc](const std::string& exe) {
    sc->RunTool(base::Context::Background(), servicectl::kTaskkillTool, {"/F", "/IM", exe},
                servicectl::Output::Log);
  };
  t.clock = &clock;
  t.log = std::move(log);
  return t;
}

}  // namespace processes

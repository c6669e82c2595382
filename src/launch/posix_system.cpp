// Linux has no Windows session to launch into: every call fails, so the production
// entry points answer with an error there. The tests drive the logic through fakes.
#include "launch/launch.h"

namespace launch {

namespace {

base::Error notWindows() { return base::New("not a Windows build"); }

class NoSystem : public System {
 public:
  base::Error Stat(const std::string&) override { return notWindows(); }
  uint32_t OSMajorVersion() override { return 0; }
  base::Result<std::string> WindowsDir() override { return notWindows(); }
  ProcessList Processes() override { return ProcessList{{}, WalkStep::Snapshot, notWindows()}; }
  base::Result<uint32_t> SessionOf(uint32_t) override { return notWindows(); }
  uint32_t CurrentPID() override { return 0; }
  base::Result<std::unique_ptr<Process>> Open(uint32_t) override { return notWindows(); }
  base::Result<std::unique_ptr<StartedProcess>> Start(const std::string&, const std::string&,
                                                      const std::string&) override {
    return notWindows();
  }
  base::Result<uint32_t> StartWithToken(Token&, const std::string&, const std::string&,
                                        const std::string&) override {
    return notWindows();
  }
};

}  // namespace

System& SystemCalls() {
  static NoSystem sys;
  return sys;
}

}  // namespace launch

// Ending the processes under a folder: which ones end, and which never do.
#include "processes/terminate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One row of the scripted process table; the process number is the map key, so it isn't repeated
// here.
struct Proc {
  uint32_t parent;
  std::string image;
};

// Stands in for an opened process. Terminate ends nothing real: it appends its number to the
// vector owned by endUnder, which must outlive every object made by the open callback.
class fakeProcess : public processes::Process {
 public:
  fakeProcess(std::string image, std::vector<uint32_t>& killed, uint32_t pid)
      : image_(std::move(image)), killed_(killed), pid_(pid) {}
  base::Result<std::string> ImagePath() override { return image_; }
  base::Error Terminate(uint32_t) override {
    killed_.push_back(pid_);
    return {};
  }

 private:
  std::string image_;
  std::vector<uint32_t>& killed_;
  uint32_t pid_;
};

// Ends the processes of table under dir with self as the running program; returns the
// ended ones in snapshot order.
std::vector<uint32_t> endUnder(const std::map<uint32_t, Proc>& table, uint32_t self,
                               std::vector<std::string>* log) {
  std::vector<uint32_t> killed;
  base::FakeClock clock;
  processes::Terminator t;
  t.processes.snapshot = [&] {
    processes::ProcessList l;
    // std::map iterates by ascending number, so the snapshot, and with it the expected results,
    // are in that order whatever the order of the table literal.
    for (const auto& [pid, p] : table) {
      l.pids.push_back(pid);
      l.parents.push_back(p.parent);
    }
    return l;
  };
  t.processes.open = [&](uint32_t pid) -> std::unique_ptr<processes::Process> {
    // at() throws for a number that isn't in the table, so opening a process the snapshot never
    // listed fails the test.
    return std::make_unique<fakeProcess>(table.at(pid).image, killed, pid);
  };
  // A self of 0 leaves the member as it was constructed, which is how the last case below runs
  // without a known self.
  if (self) t.processes.self = [self] { return self; };
  t.clock = &clock;
  t.log = [log](const std::string& line) {
    if (log) log->push_back(line);
  };
  processes::EndProcessesUnder("C:\\Program Files\\Kestrova", t);
  return killed;
}

const std::string kApp = "C:\\Program Files\\Kestrova\\app\\Kestrova.exe";
const std::string kUninstaller = "C:\\Program Files\\Kestrova\\uninstall.exe";
const std::string kSetup = "C:\\Program Files\\Kestrova\\kestrova-setup.exe";

// Each case walks parents upward from self. In the second, 30 was started by 20 and 20 by 4, so
// both Kestrova images at 30 and 20 stay and only 40 ends. In the loop case the walk goes 30, 20,
// 30 and must stop there; 40 is a child of 20, not an ancestor of 30, so it still ends.
TEST(EndProcessesUnder, SparesTheRunningProgramAndWhatStartedIt) {
  const struct {
    const char* what;
    std::map<uint32_t, Proc> table;
    uint32_t self;
    std::vector<uint32_t> want;
  } cases[] = {
      {"an uninstaller started from inside the folder by the shell",
       {{4, {0, "C:\\Windows\\explorer.exe"}}, {30, {4, kUninstaller}}, {40, {4, kApp}}},
       30,
       {40}},
      {"Setup inside the folder, started and awaited by the product's uninstaller there",
       {{4, {0, "C:\\Windows\\explorer.exe"}}, {20, {4, kUninstaller}}, {30, {20, kSetup}}, {40, {4, kApp}}},
       30,
       {40}},
      {"a child of the running program is not spared", {{30, {4, kSetup}}, {31, {30, kApp}}}, 30, {31}},
      {"a loop of parents (reused numbers) ends the walk",
       {{20, {30, kUninstaller}}, {30, {20, kSetup}}, {40, {20, kApp}}},
       30,
       {40}},
      {"without a known self everything inside ends",
       {{20, {4, kUninstaller}}, {40, {4, kApp}}},
       0,
       {20, 40}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    EXPECT_EQ(endUnder(c.table, c.self, &log), c.want) << c.what;
  }
}

// The table holds only self, so the first logged line has to be the reason for sparing it.
TEST(EndProcessesUnder, SayingWhyItIsSpared) {
  std::vector<std::string> log;
  endUnder({{30, {4, kSetup}}}, 30, &log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "[uninstall] not ending process 30 (" + kSetup + "): it is this program or one that started it");
}

}  // namespace

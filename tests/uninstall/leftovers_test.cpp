// The leftover adapters, routes, resolver cache and autostart values, with a scripted
// program runner and registry.
#include "uninstall/leftovers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Runs the clean-up steps of the uninstaller against scripted answers and compares the exact calls
// they make and the exact lines they log. Lines gathers the log, ScriptedRunner replies to program
// starts and keeps their specs, and FakeRunKeys holds autostart values in memory; toolEnv joins a
// runner to fixed Windows directories. The text parsers are tested alone first, then the functions
// that act on the same listings. Callbacks write into locals of each test, so these must outlive
// the call, and recorded calls are cleared between runs that share a recorder.
struct Lines {
  Strings lines;
  base::LogFunc log() {
    // The callback holds a pointer to this object, which must stay in place for as long as the
    // callback is used.
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// pnputil writes CR LF line ends.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must have bare LF ends, or
    // the CR would be doubled.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `pnputil /enum-devices /class Net /ids` as Windows 11 prints it: a title block, then one
// block per device, the continuation lines of a multi-valued field without a label.
const std::string kEnumDevices = crlf(R"(Microsoft PnP Utility

Instance ID:                PCI\VEN_8086&DEV_15F3&SUBSYS_00008086&REV_03\6&1A2B3C4D&0&00E8
Device Description:         Intel(R) Ethernet Controller I225-V
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          Intel
Status:                     Started
Driver Name:                oem12.inf
Hardware IDs:               PCI\VEN_8086&DEV_15F3&SUBSYS_00008086&REV_03
                            PCI\VEN_8086&DEV_15F3&SUBSYS_00008086
                            PCI\VEN_8086&DEV_15F3&CC_020000
Compatible IDs:             PCI\VEN_8086&DEV_15F3&REV_03
                            PCI\VEN_8086&DEV_15F3
                            PCI\VEN_8086&CC_020000

Instance ID:                SWD\Wintun\{8A6B1E2C-1D4F-4C63-9F0A-5B7E2D3C4A10}
Device Description:         Kestrova Tunnel
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          WireGuard LLC
Status:                     Disconnected
Driver Name:                oem57.inf
Hardware IDs:               Wintun

Instance ID:                SWD\Wintun\{1F0C9E55-7A1B-4D0E-8C44-3E2B6A9D0F21}
Device Description:         WireGuard Tunnel
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          WireGuard LLC
Status:                     Started
Driver Name:                oem57.inf
Hardware IDs:               Wintun

Instance ID:                SWD\WINTUN\{5C3D2E1F-0A9B-4C8D-B7E6-F5A4B3C2D1E0}
Device Description:         sing-tun Tunnel
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          WireGuard LLC
Status:                     Started
Driver Name:                oem57.inf
Hardware IDs:               Wintun

Instance ID:                ROOT\NET\0000
Device Description:         Kestrova TAP Adapter
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          Kestrova
Status:                     Started
Driver Name:                oem31.inf
Hardware IDs:               root\kestrova_tap

Instance ID:                swd\wintun\{0D1E2F3A-4B5C-4D6E-8F70-8192A3B4C5D6}
Device Description:         openconnect tunnel
Class Name:                 Net
Class GUID:                 {4d36e972-e325-11ce-bfc1-08002be10318}
Manufacturer Name:          WireGuard LLC
Status:                     Started
Driver Name:                oem57.inf
Hardware IDs:               Wintun

)");

// An adapter counts as the product's when one block holds both a WinTun instance identifier and
// the product's name in some field. Both are matched without regard to case, but the identifier
// comes back spelled as in the listing, ready to be passed to pnputil.
TEST(ParseKestrovaWinTunDeviceIDs, Table) {
  struct Case {
    const char* name;
    std::string output;
    Strings want;
  };
  // A blank line ends a block. In the row with different blocks, {A} has no mark beside it and the
  // mark has no identifier, so neither counts. In the last row the first "Instance ID:" has no
  // value and does not take the identifier's place, so {C} on the later line is still found.
  const std::vector<Case> cases = {
      {"a machine with ours, another product's and a non-WinTun adapter of ours",
       kEnumDevices,
       // Exactly as written; the WireGuard one, the TAP adapter (not WinTun) and the
       // adapters under an engine's default name (another product's just as well) stay.
       {"SWD\\Wintun\\{8A6B1E2C-1D4F-4C63-9F0A-5B7E2D3C4A10}"}},
      {"no adapters of the class",
       crlf("Microsoft PnP Utility\n\nNo devices were found on the system.\n"),
       {}},
      {"empty", "", {}},
      {"blank", " \r\n\r\n \n", {}},
      {"LF line ends", "Instance ID: SWD\\Wintun\\{A}\nDevice Description: KESTROVA\n", {"SWD\\Wintun\\{A}"}},
      {"the mark in another field, the first WinTun value wins",
       "Instance ID: SWD\\Wintun\\{A}\nContainer ID: SWD\\Wintun\\{B}\nManufacturer Name: Kestrova "
       "Labs\n",
       {"SWD\\Wintun\\{A}"}},
      {"no mark", "Instance ID: SWD\\Wintun\\{A}\nDevice Description: OpenConnect Tunnel 2\n", {}},
      {"an engine's default names are not the product's",
       "Instance ID: SWD\\Wintun\\{A}\nDevice Description: OpenConnect Tunnel\n\n"
       "Instance ID: SWD\\Wintun\\{B}\nDevice Description: sing-tun\n",
       {}},
      {"the prefix alone is not an identifier",
       "Instance ID: SWD\\WINTUN\nDevice Description: Kestrova\n",
       {}},
      {"the mark and the identifier in different blocks",
       "Instance ID: SWD\\Wintun\\{A}\nDevice Description: Other\n\nDevice Description: Kestrova\n",
       {}},
      {"empty values and lines without a colon are passed over",
       "Instance ID:\nKestrova\nInstance ID: SWD\\Wintun\\{C}\nDevice Description:   Kestrova Tunnel  \n",
       {"SWD\\Wintun\\{C}"}},
  };
  for (const auto& c : cases) {
    // The row's name goes into the message, and EXPECT lets the remaining rows run after a
    // failure.
    EXPECT_EQ(uninstall::parseKestrovaWinTunDeviceIDs(c.output), c.want) << c.name;
  }
}

// The result tests false in all three runs, even after a failed listing or removal: this clean-up
// does not stop the uninstall, and its failures show only in the log.
TEST(RemoveLeftoverAdapters, EnumerationFailsNothingFoundAndPartialRemoval) {
  std::vector<Strings> calls;
  // Builds a program runner for one run. The listing and the failing identifier are copied into
  // it, since they are parameters that end with this call, while calls is shared by reference so
  // that the test can read it.
  auto pnputil = [&](base::Result<std::string> listing, std::string failId) {
    return [&calls, listing, failId](const Strings& args) -> base::Result<std::string> {
      calls.push_back(args);
      if (args.front() == "/enum-devices") return listing;
      // For a removal the last argument is the instance identifier, so only the device equal to
      // failId fails.
      if (args.back() == failId) return base::New("exit status 5");
      return std::string("Device removed successfully.\r\n");
    };
  };

  Lines old;
  EXPECT_FALSE(uninstall::RemoveLeftoverAdapters(pnputil(base::New("exit status 87"), ""), old.log()));
  // After a failed listing there is no second call: nothing is removed on a guess.
  EXPECT_EQ(calls, (std::vector<Strings>{{"/enum-devices", "/class", "Net", "/ids"}}));
  EXPECT_EQ(old.lines,
            Strings{"[uninstall] adapter cleanup: pnputil enum-devices: exit status 87 (skipping)"});

  calls.clear();
  Lines none;
  EXPECT_FALSE(
      uninstall::RemoveLeftoverAdapters(pnputil(std::string("Microsoft PnP Utility\r\n"), ""), none.log()));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(none.lines, Strings{"[uninstall] adapter cleanup: no leftover Kestrova WinTun adapters found"});

  calls.clear();
  Lines some;
  // The product's engine adapter, named by the product, after the listing's others.
  const std::string failing = "SWD\\Wintun\\{F}";
  // kEnumDevices ends with a blank line, so the added text forms a block of its own. The listing
  // then holds two matches, {8A6B1E2C-...} and {F}, in that order.
  const std::string listing =
      kEnumDevices + crlf("Instance ID: SWD\\Wintun\\{F}\nDevice Description: Kestrova OpenConnect\n");
  EXPECT_FALSE(uninstall::RemoveLeftoverAdapters(pnputil(listing, failing), some.log()));
  // One listing and two removals. ASSERT, because the lines below index into calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Strings{"/remove-device", "SWD\\Wintun\\{8A6B1E2C-1D4F-4C63-9F0A-5B7E2D3C4A10}"}));
  EXPECT_EQ(calls[2], (Strings{"/remove-device", failing}));
  // The last line counts successes over matches: two found, {F} refused, hence 1/2.
  EXPECT_EQ(some.lines,
            (Strings{
                "[uninstall] adapter cleanup: removing 2 leftover WinTun adapter(s)",
                "[uninstall] adapter cleanup: failed to remove " + failing + ": exit status 5 (ignored)",
                "[uninstall] adapter cleanup: removed 1/2",
            }));
}

// A runner that records every spec and answers from a script keyed by the program's
// file name and first argument.
class ScriptedRunner : public base::ProgramRunner {
 public:
  // The defaults describe a program that started and exited with 0, so a script entry sets only
  // what differs.
  struct Answer {
    base::Error startErr;
    base::ProgramResult result{.started = true, .exitCode = 0};
  };
  // Looks up the answer under the file name and up to two arguments. Arguments after the second
  // are not part of the key, so one entry can answer several calls.
  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
    // Recorded before the lookup, so failed and unscripted starts are seen by the tests too.
    specs.push_back(spec);
    // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string key = spec.program.substr(spec.program.find_last_of('\\') + 1);
    if (!spec.args.empty()) key += " " + spec.args[0] + (spec.args.size() > 1 ? " " + spec.args[1] : "");
    auto it = script.find(key);
    // A call missing from the script succeeds with no output.
    if (it == script.end()) return base::ProgramResult{.started = true, .exitCode = 0};
    // A failed start is the error of the Result itself; a bad exit code or a timeout travels
    // inside a successful Result, and the code under test has to look for it.
    if (it->second.startErr) return it->second.startErr;
    return it->second.result;
  }
  std::vector<base::ProgramSpec> specs;
  std::map<std::string, Answer> script;
};

// The runner is shared, so the test keeps its own pointer and reads the specs afterwards. With
// resolvable false the system directory lookup returns an error; wow64 is what the environment
// reports about the process.
uninstall::ToolEnv toolEnv(std::shared_ptr<ScriptedRunner> runner, bool wow64 = false,
                           bool resolvable = true) {
  uninstall::ToolEnv env;
  env.runner = std::move(runner);
  // Captured by value, as the environment outlives this function's parameters.
  env.systemDir = [resolvable]() -> base::Result<std::string> {
    if (!resolvable) return base::New("no system directory");
    return std::string("C:\\Windows\\System32");
  };
  env.windowsDir = [] { return base::Result<std::string>(std::string("C:\\Windows")); };
  env.wow64 = [wow64] { return base::Result<bool>(wow64); };
  return env;
}

TEST(RunPnputil, NativeToolHiddenWithDeadlineAndItsOutcomes) {
  struct Case {
    const char* name;
    bool wow64;
    bool resolvable;
    const char* program;
  };
  // Windows redirects System32 to the 32-bit directory for a 32-bit process, and Sysnative is the
  // alias that reaches the native tools. If the system directory is unknown, the program is still
  // given as a full path that cannot be started, not as a bare name that Windows would search for.
  for (const Case& c : {
           Case{"64-bit process", false, true, "C:\\Windows\\System32\\pnputil.exe"},
           Case{"32-bit process on 64-bit Windows", true, true, "C:\\Windows\\Sysnative\\pnputil.exe"},
           Case{"no system directory", false, false, "\\\\?\\unavailable-system-directory\\pnputil.exe"},
       }) {
    auto runner = std::make_shared<ScriptedRunner>();
    // The key stops after two arguments, so "Net" is left out of it.
    runner->script["pnputil.exe /enum-devices /class"].result = {
        .started = true, .exitCode = 0, .output = "listing"};
    auto out =
        uninstall::runPnputil(toolEnv(runner, c.wow64, c.resolvable), {"/enum-devices", "/class", "Net"});
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, "listing");
    ASSERT_EQ(runner->specs.size(), 1u);
    EXPECT_EQ(runner->specs[0].program, c.program) << c.name;
    EXPECT_EQ(runner->specs[0].args, (Strings{"/enum-devices", "/class", "Net"}));
    EXPECT_EQ(runner->specs[0].timeout, 30s);
    // Only standard output is captured, which keeps error text out of the listing to be parsed.
    EXPECT_EQ(runner->specs[0].capture, base::Capture::Stdout);
  }

  // Three ways to fail, each with its own message: a non-zero exit gives the code without the
  // program's output, a timeout gives the deadline text, and a failed start passes its error on
  // unchanged.
  auto runner = std::make_shared<ScriptedRunner>();
  runner->script["pnputil.exe /remove-device X"].result = {
      .started = true, .exitCode = 5, .output = "denied"};
  // The exit code is set as well, yet the deadline message is expected, so the timeout has to be
  // tested before the code.
  runner->script["pnputil.exe /remove-device Y"].result = {.started = true, .timedOut = true, .exitCode = 1};
  runner->script["pnputil.exe /remove-device Z"].startErr = base::New("start pnputil.exe: not found");
  EXPECT_EQ(uninstall::runPnputil(toolEnv(runner), {"/remove-device", "X"}).error().message(),
            "exit status 5");
  EXPECT_EQ(uninstall::runPnputil(toolEnv(runner), {"/remove-device", "Y"}).error().message(),
            "killed at the deadline: context deadline exceeded");
  EXPECT_EQ(uninstall::runPnputil(toolEnv(runner), {"/remove-device", "Z"}).error().message(),
            "start pnputil.exe: not found");
}

// `route print -4` with the product's tunnel (23), another VPN's tunnel (31) holding the
// same two half-default routes, and an adapter with a hardware address.
const std::string kRoutePrint =
    crlf(R"(===========================================================================
Interface List
 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Controller I225-V
 23...........................Kestrova Tunnel
 31...........................sing-tun Tunnel
 40...00 ff 6d 2e 1a 3b ......KESTROVA TAP Adapter
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25
          0.0.0.0        128.0.0.0         On-link       172.19.0.1      5
          0.0.0.0        128.0.0.0         On-link        10.8.0.2      5
        128.0.0.0        128.0.0.0         On-link       172.19.0.1      5
        128.0.0.0        128.0.0.0         On-link        10.8.0.2      5
===========================================================================
)");

TEST(ParseProductInterfaces, OnlyTheProductsInterfaces) {
  EXPECT_EQ(uninstall::parseProductInterfaces(kRoutePrint), (Strings{"23", "40"}));
  // The last line carries the mark where the index belongs, so it names no interface.
  EXPECT_EQ(uninstall::parseProductInterfaces(crlf(" 31...........................sing-tun Tunnel\n"
                                                   " 7...........................OpenConnect Tunnel\n"
                                                   "Kestrova...........x\n")),
            Strings{});
  EXPECT_EQ(uninstall::parseProductInterfaces(""), Strings{});
}

TEST(RestoreNetworkState, OnlyTheProductsRoutesThenFlushAMissingRouteIsSilent) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->script["route.exe print -4"].result = {.started = true, .exitCode = 0, .output = kRoutePrint};
  // One entry covers both interfaces. A route that is already gone is the wanted state, so this
  // failure must not be logged.
  runner->script["route.exe delete 0.0.0.0"].result = {
      .started = true, .exitCode = 1, .output = "The route deletion failed: Element not found.\r\n\r\n"};
  Lines quiet;
  uninstall::RestoreNetworkState(toolEnv(runner), quiet.log());
  // One print, two routes on each of two interfaces, and one flush: 1 + 2 x 2 + 1 = 6.
  ASSERT_EQ(runner->specs.size(), 6u);
  EXPECT_EQ(runner->specs[0].program, "C:\\Windows\\System32\\route.exe");
  EXPECT_EQ(runner->specs[0].args, (Strings{"print", "-4"}));
  // Interface 31, the other tunnel, is never named: its routes stay.
  EXPECT_EQ(runner->specs[1].args, (Strings{"delete", "0.0.0.0", "mask", "128.0.0.0", "if", "23"}));
  EXPECT_EQ(runner->specs[2].args, (Strings{"delete", "128.0.0.0", "mask", "128.0.0.0", "if", "23"}));
  // Interface 40 gets the same two deletions although it may own no such route; the silent "not
  // found" answer makes that harmless.
  EXPECT_EQ(runner->specs[3].args, (Strings{"delete", "0.0.0.0", "mask", "128.0.0.0", "if", "40"}));
  EXPECT_EQ(runner->specs[4].args, (Strings{"delete", "128.0.0.0", "mask", "128.0.0.0", "if", "40"}));
  for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(runner->specs[i].timeout, 5s);
  // Both streams are captured because the tool's own message goes into the log line when a call
  // fails.
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(runner->specs[i].capture, base::Capture::Both);
  EXPECT_EQ(runner->specs[5].program, "C:\\Windows\\System32\\ipconfig.exe");
  EXPECT_EQ(runner->specs[5].args, Strings{"/flushdns"});
  EXPECT_EQ(runner->specs[5].timeout, 10s);
  EXPECT_EQ(runner->specs[5].capture, base::Capture::Both);
  const std::string dnsLine =
      "[uninstall] DNS cleanup: leaving adapter DNS settings untouched (only the daemon's redirect receipt "
      "can "
      "attribute a DNS change to Kestrova)";
  // Successful deletions leave no line either, so a quiet run logs only the two DNS lines.
  EXPECT_EQ(quiet.lines, (Strings{dnsLine, "[uninstall] DNS cleanup: flushed resolver cache"}));

  runner->specs.clear();
  // Another reason for failure is logged, once for each interface, with the surrounding spaces and
  // line ends trimmed from the output.
  runner->script["route.exe delete 128.0.0.0"].result = {
      .started = true, .exitCode = 1, .output = "  The requested operation requires elevation.\r\n"};
  runner->script["ipconfig.exe /flushdns"].result = {
      .started = true,
      .exitCode = 1,
      .output = "\r\nCould not flush the DNS Resolver Cache: Function failed.\r\n"};
  Lines loud;
  uninstall::RestoreNetworkState(toolEnv(runner), loud.log());
  // The failed deletions do not end the work: the second interface is still tried, and the flush
  // still follows.
  EXPECT_EQ(
      loud.lines,
      (Strings{
          "[uninstall] route cleanup: delete 128.0.0.0 mask 128.0.0.0 if 23: exit status 1 (output: The "
          "requested operation requires elevation.)",
          "[uninstall] route cleanup: delete 128.0.0.0 mask 128.0.0.0 if 40: exit status 1 (output: The "
          "requested operation requires elevation.)",
          dnsLine,
          "[uninstall] DNS cleanup: ipconfig /flushdns: exit status 1 (output: Could not flush the "
          "DNS Resolver Cache: Function failed.)",
      }));

  // Only another product's tunnel: no route is deleted.
  auto foreign = std::make_shared<ScriptedRunner>();
  foreign->script["route.exe print -4"].result = {
      .started = true, .exitCode = 0, .output = crlf(" 31...........................sing-tun Tunnel\n")};
  Lines none;
  uninstall::RestoreNetworkState(toolEnv(foreign), none.log());
  // Just the print and the flush: with no interface of the product, no deletion is sent.
  ASSERT_EQ(foreign->specs.size(), 2u);
  EXPECT_EQ(foreign->specs[1].args, Strings{"/flushdns"});
  EXPECT_EQ(none.lines.front(), "[uninstall] route cleanup: no Kestrova interface left (no route touched)");

  // Without a system directory nothing is searched for: every start fails and is logged.
  auto unresolvedRunner = std::make_shared<ScriptedRunner>();
  unresolvedRunner->script["route.exe print -4"].startErr = base::New("cannot start");
  unresolvedRunner->script["ipconfig.exe /flushdns"].startErr = base::New("cannot start");
  Lines unresolved;
  // The arguments are wow64 and resolvable, both false. The script still matches, since its keys
  // use only the file name at the end of the unavailable path.
  uninstall::RestoreNetworkState(toolEnv(unresolvedRunner, false, false), unresolved.log());
  ASSERT_EQ(unresolvedRunner->specs.size(), 2u);
  EXPECT_EQ(unresolvedRunner->specs[0].program, "\\\\?\\unavailable-system-directory\\route.exe");
  EXPECT_EQ(unresolvedRunner->specs[1].program, "\\\\?\\unavailable-system-directory\\ipconfig.exe");
  EXPECT_EQ(unresolved.lines.size(), 3u);
  // Without a route listing the interfaces are unknown, so no deletion is tried, and the log says
  // so.
  EXPECT_EQ(unresolved.lines[0], "[uninstall] route cleanup: route print: cannot start (no route touched)");
}

TEST(IsUserHive, Table) {
  // Accepts the hives of user accounts. S-1-5-18, -19 and -20 are the built-in service accounts,
  // and the _Classes hive is a companion of a user's own. S-1-5-201 passes, which shows that the
  // service accounts are compared as whole names, not as prefixes.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"s-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5-21-3623811015-3361044348-30300820-1013_Classes", false},
      {"S-1-5-18", false},
      {"S-1-5-19", false},
      {"S-1-5-20", false},
      {"S-1-5-201", true},
      {".DEFAULT", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(uninstall::isUserHive(name), want) << name;
}

TEST(RunValuePaths, NormaliseExtractAndContain) {
  // Spaces at the ends go, backslashes become slashes, "app\.." cancels out and the letters are
  // lowered, so that two spellings of one path compare equal.
  EXPECT_EQ(uninstall::normWinPath("  C:\\Program Files\\Kestrova\\app\\..\\Kestrova.exe "),
            "c:/program files/kestrova/kestrova.exe");
  EXPECT_EQ(uninstall::normWinPath(" "), "");
  // The trailing separator is dropped even from a root, which leaves a bare drive.
  EXPECT_EQ(uninstall::normWinPath("C:\\"), "c:");
  // Lowering also covers letters outside ASCII, and a trailing "." part disappears.
  EXPECT_EQ(uninstall::normWinPath("ÄPFEL\\.\\"), "äpfel");

  // A quoted value ends at its closing quote, or at the end of the text if that quote is missing.
  EXPECT_EQ(uninstall::runValueExePath(" \"C:\\A B\\x.exe\" --minimized"), "C:\\A B\\x.exe");
  EXPECT_EQ(uninstall::runValueExePath("\"C:\\A B\\x.exe"), "C:\\A B\\x.exe");
  // Without quotes a space may belong to the path, so the arguments stay attached. The directory
  // test still works, because it depends on how the path begins.
  EXPECT_EQ(uninstall::runValueExePath("C:\\A\\x.exe --minimized "), "C:\\A\\x.exe --minimized");

  struct Case {
    const char* value;
    const char* dir;
    bool inside;
  };
  // Inside means below the directory at a separator. The first row gives "c:/program
  // files/kestrova/app/kestrova.exe", which continues the directory with "/", whereas
  // "kestrovabeta" does not, and the directory itself is not inside. Parts such as ".." are
  // resolved before comparing. A root, "." or an empty directory contains nothing, and an empty
  // quoted path is not replaced by the text after it.
  const std::vector<Case> cases = {
      {"\"C:\\Program Files\\Kestrova\\app\\Kestrova.exe\" --autostart", "C:\\Program Files\\Kestrova", true},
      {"c:/program files/KESTROVA/app/Kestrova.exe", "C:\\Program Files\\Kestrova\\", true},
      {"C:\\Program Files\\Kestrova\\app\\Kestrova.exe --autostart", "C:\\Program Files\\Kestrova", true},
      {"\"C:\\Program Files\\KestrovaBeta\\x.exe\"", "C:\\Program Files\\Kestrova", false},
      {"\"C:\\Program Files\\Kestrova\"", "C:\\Program Files\\Kestrova", false},
      {"\"C:\\Program Files\\Kestrova\\..\\Other\\x.exe\"", "C:\\Program Files\\Kestrova", false},
      {"\"C:\\Windows\\x.exe\"", "C:\\", false},
      {"\"C:\\Windows\\x.exe\"", "C:", false},
      {"\"C:\\Windows\\x.exe\"", "c:/", false},
      {"\"\\x.exe\"", "\\", false},
      {"x.exe", ".", false},
      {"\\x.exe", "", false},
      {"\"\" C:\\Program Files\\Kestrova\\app\\Kestrova.exe", "C:\\Program Files\\Kestrova", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uninstall::runValueInsideDir(c.value, c.dir), c.inside) << c.value << " in " << c.dir;
  }
}

// Keeps one value for each hive; the value's name is only recorded, not used for the lookup. Get
// and Delete log their call before they can fail, while UserHives leaves no trace in calls.
class FakeRunKeys : public uninstall::RunKeyAccess {
 public:
  base::Error Delete(const std::string& hive, const std::string& name) override {
    calls.push_back("delete " + hive + " " + name);
    // A failed deletion leaves the value in place.
    if (deleteErr.count(hive)) return deleteErr[hive];
    // Erased for real, so a later pass over the same object finds it missing.
    values.erase(hive);
    return base::Error::success();
  }
  base::Result<uninstall::RunValue> Get(const std::string& hive, const std::string& name) override {
    calls.push_back("get " + hive + " " + name);
    if (getErr.count(hive)) return getErr[hive];
    auto it = values.find(hive);
    // A missing value is a success with a default RunValue, apart from the error of a failed read;
    // true in the second field marks a value that exists.
    if (it == values.end()) return uninstall::RunValue{};
    return uninstall::RunValue{it->second, true};
  }
  base::Result<Strings> UserHives() override {
    if (hivesErr) return hivesErr;
    return hives;
  }
  Strings calls;
  std::map<std::string, std::string> values;
  // Errors by hive; a hive without an entry succeeds.
  std::map<std::string, base::Error> getErr, deleteErr;
  Strings hives;
  base::Error hivesErr;
};

TEST(RemoveAutostart, VisitsHKCUThenUserHivesAndDeletesOnlyValuesInside) {
  const std::string dir = "C:\\Program Files\\Kestrova";
  const std::string inside = "\"C:\\Program Files\\Kestrova\\app\\Kestrova.exe\" --autostart";
  const std::string outside = "\"C:\\Program Files\\KestrovaBeta\\x.exe\"";
  const std::string userA = "S-1-5-21-1-2-3-1001", userB = "S-1-5-21-1-2-3-1002",
                    userC = "S-1-5-21-1-2-3-1003", userD = "S-1-5-21-1-2-3-1004";
  FakeRunKeys keys;
  // The hives to be passed over stand between the users', so the selection must go by name and not
  // by position.
  keys.hives = {".DEFAULT", "S-1-5-18", userA, userA + "_Classes", userB,
                "S-1-5-19", userC,      userD, "S-1-5-20"};
  // The system account and .DEFAULT hold values that point inside the directory, so a wrong visit
  // would show as a deletion.
  keys.values = {{"HKCU", inside}, {userA, outside},     {userC, inside},
                 {userD, inside},  {"S-1-5-18", inside}, {".DEFAULT", inside}};
  keys.getErr[userB] = base::New("access denied");
  keys.deleteErr[userD] = base::New("access denied");
  Lines out;
  uninstall::RemoveAutostart(keys, dir, out.log());
  // HKCU comes first, then the user hives in the order listed. User A's value points elsewhere and
  // user B's cannot be read, so neither is followed by a deletion, and user B's error does not
  // keep C and D from being visited.
  EXPECT_EQ(keys.calls, (Strings{"get HKCU Kestrova", "delete HKCU Kestrova", "get " + userA + " Kestrova",
                                 "get " + userB + " Kestrova", "get " + userC + " Kestrova",
                                 "delete " + userC + " Kestrova", "get " + userD + " Kestrova",
                                 "delete " + userD + " Kestrova"}));
  EXPECT_EQ(out.lines,
            (Strings{
                "[uninstall] autostart: removed Run\\Kestrova from HKCU",
                base::Sprintf("[uninstall] autostart: Run\\Kestrova in %s points outside %s -- left alone "
                              "(value %q)",
                              userA, dir, outside),
                "[uninstall] warning: autostart: read Run\\Kestrova in " + userB + ": access denied",
                "[uninstall] autostart: removed Run\\Kestrova from " + userC,
                "[uninstall] warning: autostart: delete Run\\Kestrova in " + userD + ": access denied",
            }));
  EXPECT_EQ(keys.values.count(userA), 1u);
  EXPECT_EQ(keys.values.count("S-1-5-18"), 1u) << "service accounts' hives are not visited";

  // Without the list of loaded hives only HKCU is checked; a second pass finds nothing.
  keys.calls.clear();
  keys.hivesErr = base::New("access denied");
  Lines second;
  uninstall::RemoveAutostart(keys, dir, second.log());
  // The first pass removed the HKCU value, so the read finds nothing and no deletion follows.
  EXPECT_EQ(keys.calls, Strings{"get HKCU Kestrova"});
  EXPECT_EQ(
      second.lines,
      Strings{
          "[uninstall] warning: autostart: list loaded user hives: access denied (only HKCU is checked)"});

  // A root install directory matches nothing.
  keys.calls.clear();
  // Clears the listing error, so the user hives are visited again.
  keys.hivesErr = base::Error::success();
  keys.values = {{"HKCU", "\"C:\\Windows\\x.exe\""}};
  Lines root;
  uninstall::RemoveAutostart(keys, "C:\\", root.log());
  // "C:\" normalises to "c:", which contains nothing, although the file does lie on that drive.
  // Otherwise an install directory at the root would cost other programs their autostart values.
  EXPECT_EQ(keys.values.count("HKCU"), 1u);
}

}  // namespace

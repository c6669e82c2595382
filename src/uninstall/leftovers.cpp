// Adapters, routes, resolver cache and autostart values left behind by the product.
#include "uninstall/leftovers.h"

#include <array>

#include "base/casefold.h"
#include "base/fmt.h"
#include "base/slashpath.h"
#include "base/strings.h"
#include "servicectl/scoutput.h"
#include "syspaths/knownfolders.h"

namespace uninstall {

namespace {

// Clears away what an installation can leave in the system: network adapters, routes, cached DNS
// answers and autostart values. For adapters, routes and autostart values the existing entries are
// read first, and only those that can be attributed to the product are deleted, one at a time.
// System tools are run through runTool with paths built from the ToolEnv sources, while autostart
// values are reached through RunKeyAccess. Failures are logged and passed over, so one stubborn
// entry does not keep the others from being handled.
struct ToolRun {
  std::string output;
  base::Error err;
};

// One hidden run of a system tool under a deadline; a non-zero exit code is an error.
ToolRun runTool(const ToolEnv& env, const std::string& program, std::vector<std::string> args,
                base::Capture capture, base::Duration timeout, size_t cap = 64 * 1024) {
  base::ProgramSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = timeout;
  spec.capture = capture;
  spec.captureCap = cap;
  ToolRun out;
  auto r = env.runner->Run(base::Context::Background(), spec);
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.output = std::move(r->output);
  // The deadline is tested before the exit code, so a killed run is reported as a timeout. Output
  // is kept beside the error in both cases, because RestoreNetworkState searches and logs it.
  if (r->timedOut) {
    out.err = base::Errorf("killed at the deadline: %w", base::ErrDeadlineExceeded);
  } else if (r->exitCode != 0) {
    out.err = base::Make<servicectl::ExitCodeError>(r->exitCode);
  }
  return out;
}

// substr clamps its count, so a text shorter than the prefix simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a shorter text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether a pnputil value names the product: the product gives every adapter it creates,
// its engines' included, a name that starts with the product's name. The engines' own
// default names ("sing-tun ...", "OpenConnect Tunnel") are other products' too, and prove
// nothing.
bool productMark(std::string_view value) { return hasPrefix(base::UpperASCII(value), "KESTROVA"); }

// Expects forward slashes, as normWinPath leaves them: "c:" and "c:/" are roots, "c:/x" is not.
bool isDriveRoot(std::string_view p) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return (p.size() == 2 || (p.size() == 3 && p[2] == '/')) && letter(p[0]) && p[1] == ':';
}

}  // namespace

ToolEnv ProductionToolEnv() {
  ToolEnv env;
  env.runner = base::SystemRunner();
  env.systemDir = syspaths::SystemDir;
  env.windowsDir = syspaths::WindowsDir;
  env.wow64 = syspaths::ProcessIsWow64;
  return env;
}

// Unlike runTool, this gives up the output when the run fails. An unresolved tool path is not
// reported separately; it shows up as the failure of the run itself.
base::Result<std::string> runPnputil(const ToolEnv& env, const std::vector<std::string>& args) {
  const std::string program = syspaths::ToolPathOrUnavailable(
      syspaths::NativeToolPath(env.wow64, env.windowsDir, env.systemDir, "pnputil.exe"), "pnputil.exe");
  // A machine with many ghost adapters lists far more than the runner's usual cap.
  auto run = runTool(env, program, args, base::Capture::Stdout, kPnputilTimeout, 8 * 1024 * 1024);
  if (run.err) return run.err;
  return std::move(run.output);
}

// Works on blocks separated by blank lines, one per device, and looks at values only, so
// translated labels do no harm. A block holding "SWD\Wintun\{A}" and "Kestrova Tunnel" yields
// "SWD\Wintun\{A}"; the same block with "sing-tun Tunnel" yields nothing.
std::vector<std::string> parseKestrovaWinTunDeviceIDs(std::string_view output) {
  std::vector<std::string> ids;
  if (base::TrimSpace(output).empty()) return ids;
  std::string text;
  text.reserve(output.size());
  for (size_t i = 0; i < output.size(); ++i) {
    // CRLF becomes LF so that a blank line is the "\n\n" searched for below; a lone carriage
    // return stays.
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  std::string_view rest = text;
  while (true) {
    // Without a further blank line end is npos and the block is the whole remainder, so the last
    // device is handled before the loop breaks.
    size_t end = rest.find("\n\n");
    std::string_view block = rest.substr(0, end);
    if (!base::TrimSpace(block).empty()) {
      std::string id;
      bool marked = false;
      size_t at = 0;
      while (at <= block.size()) {
        size_t nl = block.find('\n', at);
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view line = block.substr(at, nl - at);
        // After the last line this is one past the block's size, which ends the inner loop.
        at = nl + 1;
        // Only the first colon splits the line, so a value may contain colons itself.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = base::TrimSpace(line.substr(colon + 1));
        if (value.empty()) continue;
        // The first match wins, so a later identifier in the block cannot replace it. The original
        // spelling is kept, as it is passed on to /remove-device.
        if (id.empty() && hasPrefix(base::UpperASCII(value), "SWD\\WINTUN\\")) id = std::string(value);
        if (productMark(value)) marked = true;
      }
      if (!id.empty() && marked) ids.push_back(std::move(id));
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 2);
  }
  return ids;
}

base::Error RemoveLeftoverAdapters(const PnputilFunc& pnputil, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  auto listed = pnputil({"/enum-devices", "/class", "Net", "/ids"});
  if (!listed) {
    // Windows before 10 2004 has no /enum-devices: nothing can be attributed there.
    log(base::Sprintf("[uninstall] adapter cleanup: pnputil enum-devices: %v (skipping)", listed.error()));
    return base::Error::success();
  }
  auto ids = parseKestrovaWinTunDeviceIDs(*listed);
  if (ids.empty()) {
    log("[uninstall] adapter cleanup: no leftover Kestrova WinTun adapters found");
    return base::Error::success();
  }
  log(base::Sprintf("[uninstall] adapter cleanup: removing %d leftover WinTun adapter(s)", ids.size()));
  size_t removed = 0;
  for (const auto& id : ids) {
    // Each device gets its own run, so a failure costs only that device: with three ids and one
    // failure the summary reads 2/3.
    auto r = pnputil({"/remove-device", id});
    if (!r) {
      log(base::Sprintf("[uninstall] adapter cleanup: failed to remove %s: %v (ignored)", id, r.error()));
      continue;
    }
    ++removed;
  }
  log(base::Sprintf("[uninstall] adapter cleanup: removed %d/%d", removed, ids.size()));
  return base::Error::success();
}

// Returns the interface indexes as text, ready for the "if" argument of route delete. The line
// "23...00 ff 6d 2e 1a 3b ......Kestrova Tunnel" gives "23".
std::vector<std::string> parseProductInterfaces(std::string_view output) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = base::TrimSpace(output.substr(at, nl - at));
    at = nl + 1;
    // " 23...00 ff 6d 2e 1a 3b ......Kestrova Tunnel": the index, dots, the hardware
    // address when there is one, dots, the description. The shape is matched, not the
    // heading above it, which Windows translates.
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || line.substr(digits, 3) != "...") continue;
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // A hardware address is 17 characters, six hex pairs with five spaces between them; the length
    // test also guards the indexing below.
    bool mac = rest.size() >= 17;
    // Every third position (2, 5, 8, 11, 14) must be a space, the rest hex digits. A description
    // such as "Software Loopback" fails at its first letter, so nothing is cut from it.
    for (size_t i = 0; mac && i < 17; ++i) mac = (i % 3 == 2) ? rest[i] == ' ' : hex(rest[i]);
    if (mac) rest.remove_prefix(17);
    while (!rest.empty() && (rest.front() == '.' || rest.front() == ' ')) rest.remove_prefix(1);
    if (productMark(rest)) found.emplace_back(line.substr(0, digits));
  }
  return found;
}

// The steps are independent: when the route listing fails, the list of interfaces stays empty and
// no route is deleted, yet the resolver cache is still flushed.
void RestoreNetworkState(const ToolEnv& env, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  const std::string route =
      syspaths::ToolPathOrUnavailable(syspaths::SystemToolPath(env.systemDir, "route.exe"), "route.exe");
  // The two halves of the default route a full tunnel installs in place of 0.0.0.0/0.
  // Another VPN's tunnel uses the same two, so only those on the product's own
  // interfaces are deleted.
  static constexpr std::array<std::array<const char*, 2>, 2> kRoutes = {{
      {"0.0.0.0", "128.0.0.0"},
      {"128.0.0.0", "128.0.0.0"},
  }};
  auto listed = runTool(env, route, {"print", "-4"}, base::Capture::Stdout, kRouteTimeout, 1024 * 1024);
  std::vector<std::string> ours;
  if (listed.err) {
    log(base::Sprintf("[uninstall] route cleanup: route print: %v (no route touched)", listed.err));
  } else {
    ours = parseProductInterfaces(listed.output);
    if (ours.empty()) log("[uninstall] route cleanup: no Kestrova interface left (no route touched)");
  }
  for (const std::string& ifIndex : ours) {
    for (const auto& [dest, mask] : kRoutes) {
      auto run = runTool(env, route, {"delete", dest, "mask", mask, "if", ifIndex}, base::Capture::Both,
                         kRouteTimeout);
      // A route reported as "not found" is already gone, which is the state wanted, so it is not
      // logged. Both streams are captured above so the text is seen on either.
      if (run.err && base::LowerRunes(run.output).find("not found") == std::string::npos) {
        log(base::Sprintf("[uninstall] route cleanup: delete %s mask %s if %s: %v (output: %s)", dest, mask,
                          ifIndex, run.err, base::TrimSpace(run.output)));
      }
    }
  }
  log("[uninstall] DNS cleanup: leaving adapter DNS settings untouched (only the daemon's redirect receipt "
      "can attribute a DNS change to Kestrova)");
  const std::string ipconfig = syspaths::ToolPathOrUnavailable(
      syspaths::SystemToolPath(env.systemDir, "ipconfig.exe"), "ipconfig.exe");
  auto run = runTool(env, ipconfig, {"/flushdns"}, base::Capture::Both, kIpconfigTimeout);
  if (run.err) {
    log(base::Sprintf("[uninstall] DNS cleanup: ipconfig /flushdns: %v (output: %s)", run.err,
                      base::TrimSpace(run.output)));
    return;
  }
  log("[uninstall] DNS cleanup: flushed resolver cache");
}

// Accepts account hives such as "S-1-5-21-1-2-3-1001". The "_Classes" companions hold a user's
// class registrations, and the three excluded SIDs are LocalSystem, LocalService and
// NetworkService; ".DEFAULT" already fails the prefix test.
bool isUserHive(std::string_view name) {
  const std::string up = base::UpperASCII(name);
  if (!hasPrefix(up, "S-1-") || hasSuffix(up, "_CLASSES")) return false;
  return up != "S-1-5-18" && up != "S-1-5-19" && up != "S-1-5-20";
}

// Blank input comes back empty, which runValueInsideDir tests for on both of its paths.
std::string normWinPath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return p;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return base::LowerRunes(base::CleanSlash(p));
}

// A quoted program ends at the next quote, or at the end of the value when there is none. An
// unquoted value is returned whole, arguments included, since a space may belong to the path;
// runValueInsideDir compares only its beginning.
std::string runValueExePath(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(v);
}

bool runValueInsideDir(std::string_view value, std::string_view dir) {
  const std::string d = normWinPath(dir);
  // A directory without a real folder name proves no ownership: "C:" would otherwise claim every
  // program on that drive.
  if (d.empty() || d == "." || d == "/" || isDriveRoot(d)) return false;
  const std::string exe = normWinPath(runValueExePath(value));
  // The added slash makes the match end at a folder boundary: "c:/app" contains "c:/app/x.exe" but
  // not "c:/app2/x.exe".
  return !exe.empty() && hasPrefix(exe, d + "/");
}

void RemoveAutostart(RunKeyAccess& access, const std::string& installDir, const base::LogFunc& logIn) {
  const base::LogFunc log = base::OrDiscard(logIn);
  // HKCU goes in first, so it is still checked when the user hives cannot be listed. The current
  // user's hive may also turn up under its SID; once the value is deleted through HKCU, that
  // second visit has nothing left to remove.
  std::vector<std::string> hives{"HKCU"};
  auto users = access.UserHives();
  if (!users) {
    log(base::Sprintf("[uninstall] warning: autostart: list loaded user hives: %v (only HKCU is checked)",
                      users.error()));
  } else {
    for (auto& h : *users) {
      if (isUserHive(h)) hives.push_back(std::move(h));
    }
  }
  for (const auto& hive : hives) {
    auto got = access.Get(hive, kAutostartValue);
    if (!got) {
      log(base::Sprintf("[uninstall] warning: autostart: read Run\\%s in %s: %v", kAutostartValue, hive,
                        got.error()));
      continue;
    }
    // A missing value is the normal case and is passed over without a log line.
    if (!got->found) continue;
    if (!runValueInsideDir(got->value, installDir)) {
      // Another install (or the user) owns this value; it is not ours to delete.
      log(base::Sprintf("[uninstall] autostart: Run\\%s in %s points outside %s -- left alone (value %q)",
                        kAutostartValue, hive, installDir, got->value));
      continue;
    }
    if (auto err = access.Delete(hive, kAutostartValue)) {
      log(base::Sprintf("[uninstall] warning: autostart: delete Run\\%s in %s: %v", kAutostartValue, hive,
                        err));
      continue;
    }
    log(base::Sprintf("[uninstall] autostart: removed Run\\%s from %s", kAutostartValue, hive));
  }
}

}  // namespace uninstall

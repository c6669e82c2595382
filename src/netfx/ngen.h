// Native images of the app: after an install the .NET native image generator
// precompiles app\Kestrova.exe so its first start does not pay for just-in-time
// compilation; before an uninstall it releases those images. Best effort throughout:
// every problem is one "[ngen]" log line and the app simply runs JIT-compiled. The
// removal of the .NET download folder, which the uninstall uses, lives here too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "host/fs.h"

namespace netfx {

// A run's deadline, the output wait after it, and the most of its output an error keeps.
inline constexpr base::Duration kNGenDeadline = std::chrono::minutes(5);
inline constexpr base::Duration kNGenOutputWait = std::chrono::seconds(10);
inline constexpr size_t kNGenTail = 2048;

// One run of the generator: standard output and standard error together, and how it
// failed (not started, killed at the deadline, a non-zero exit status).
struct NGenRun {
  std::string Output;
  base::Error Err{};
};
using NGenRunner = std::function<NGenRun(const base::Context& ctx, const std::string& exe,
                                         const std::vector<std::string>& args)>;
using NGenResolver = std::function<base::Result<std::string>()>;
using FileCheck = std::function<base::Error(const std::string& path)>;
using ManagedCheck = std::function<bool(const std::string& path)>;

// <windowsDir>\Microsoft.NET\Framework64 (or Framework)\v4.0.30319\ngen.exe
std::string NGenExe(const std::string& windowsDir, bool is64);
// The 64-bit generator under the Windows directory; "ngen: windows directory: %w".
base::Result<std::string> NGenExePath();

// Whether the file is a PE image (PE32 or PE32+) whose CLR runtime header directory
// (data directory 14) has an address and a size. Anything unreadable is not managed.
bool IsManagedAssembly(host::FileSystem& fs, const std::string& path);

// " (output: <the last 2048 bytes of the trimmed output>)", or "" for no output.
std::string tail(const std::string& output);

// One run of the generator: exactly the verb and the app as arguments, under a 5-minute
// deadline; "ngen %s %s (via %s) failed after %s: %w%s" with the elapsed time and the
// output's tail, or the logged "ngen: %s %s (via %s) ok in %s". Switched off it logs and
// returns ErrNGenDisabled; relative paths are refused.
base::Error ngenApp(const base::Context& ctx, bool enabled, const std::string& verb,
                    const std::string& generator, const std::string& app, const NGenRunner& runner,
                    const base::LogFunc& log, base::Clock& clock);

// All checks and logging around ngenApp for installDir\app\Kestrova.exe; every skip or
// failure is one "[ngen]" line and nothing is returned. An empty log discards; without a
// file check nothing is looked at and the run is skipped with a warning.
void ngenAt(const base::Context& ctx, const std::string& verb, const std::string& installDir, bool enabled,
            const NGenResolver& resolver, const FileCheck& fileCheck, const ManagedCheck& managedCheck,
            const NGenRunner& runner, const base::LogFunc& log, base::Clock& clock);

// The production runner: hidden, killed at the context's deadline, output collected
// from both streams with a 10-second wait after the end.
NGenRunner hiddenNGenRunner(std::shared_ptr<base::ProgramRunner> runner);

// ngenAt with "install" / "uninstall", a context that is never cancelled and the
// production dependencies (NGenExePath, a status query, IsManagedAssembly, the hidden
// runner). The log defaults to the process log.
//
//   netfx::NGenInstallApp(fs, clock, installDir, log);    // after a successful install
//   netfx::NGenUninstallApp(fs, clock, installDir, log);  // before the app's files are deleted
void NGenInstallApp(host::FileSystem& fs, base::Clock& clock, const std::string& installDir,
                    const base::LogFunc& log = nullptr);
void NGenUninstallApp(host::FileSystem& fs, base::Clock& clock, const std::string& installDir,
                      const base::LogFunc& log = nullptr);

// Removes <installDir cleaned>.netfx with everything in it ("[uninstall] removed %s",
// also when it was not there). Refuses an empty directory, one that cleans to "." and
// a root: "netfx: refusing to derive a download dir from %q"; a failed removal is
// "netfx: remove %s: %w"; without removeAll nothing is removed ("netfx: remove %s: no
// removal given").
base::Error RemoveDownloadDir(const std::string& installDir,
                              const std::function<base::Error(const std::string&)>& removeAll,
                              const base::LogFunc& log = nullptr);

}  // namespace netfx

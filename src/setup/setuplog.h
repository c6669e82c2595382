// The setup log: <Program Files>\Kestrova.logs\setup.log, written together with
// standard error through a tee that ignores standard error's failures.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "base/log.h"
#include "host/fs.h"
#include "securefolders/securedir.h"
#include "syspaths/installdir.h"

namespace setup {

// A log writer over the open setup log f: each buffer goes first to standard error,
// whose outcome is ignored (a GUI program's standard error is usually not
// connected), then to f, whose byte count and error are the result. The logger's
// lock serialises the two writes of a line.
class SafeTee : public base::Writer {
 public:
  SafeTee(std::shared_ptr<base::Writer> errOut, std::unique_ptr<host::File> f)
      : errOut_(std::move(errOut)), f(std::move(f)) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<base::Writer> errOut_;
  std::unique_ptr<host::File> f;
};

// Points log at a SafeTee over a fresh setup.log in the install directory's ".logs"
// sibling, resolved from programFiles with the environment override refused; the
// folder is made through mkdirAdmin. When the directory cannot be resolved or the log
// cannot be opened, log keeps writing to standard error alone, silently.
//
//   setup::SetupFileLog(base::ProcessLog(), *host::NativeFileSystem(), syspaths::KnownProgramFiles,
//                       securefolders::MkdirAdminWindows);
void SetupFileLog(base::Logger& log, host::FileSystem& fs, const syspaths::PathSource& programFiles,
                  const securefolders::MkdirAdminFunc& mkdirAdmin,
                  std::shared_ptr<base::Writer> errOut = base::Stderr());

// What the first line of a run's log says about the run.
struct RunFacts {
  std::string Version;      // the version this Setup installs
  std::string BuildKind;    // "release build", "demo build", "Wine test build"...
  std::string CommandLine;  // as the process received it
  std::string Windows;      // the running Windows: "6.1.7601 Service Pack 1"
};

// The local date and time of t with the offset from UTC: "2026-12-18 10:49:05 +01:00".
std::string FormatRunDate(base::WallTime t);

// The header of a run's log, written once per run before anything else: the log's
// lines carry only the time of day, and an administrator reading a log from another
// machine needs the date, what ran and where.
//
//   [setup] Kestrova Setup 10.0.64 (release build) started 2026-12-18 10:49:05 +01:00
//   on Windows 6.1.7601 Service Pack 1; command line: "\"C:\\...\\kestrova-setup.exe\" -uninstall"
std::string HeaderLine(base::WallTime now, const RunFacts& facts);

// The last line of a run's log: its exit code, and in an unattended run what the code
// tells a deployment tool ("[setup] exit code 1618 (another install is running; try
// again later)").
std::string ClosingLine(int code, bool unattended);

}  // namespace setup

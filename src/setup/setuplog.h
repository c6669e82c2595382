// The setup log: <Program Files>\Kestrova.logs\setup.log, written together with
// standard error through a tee that ignores standard error's failures.
#pragma once

#include <memory>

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
class safeTee : public base::Writer {
 public:
  safeTee(std::shared_ptr<base::Writer> errOut, std::unique_ptr<host::File> f)
      : errOut_(std::move(errOut)), f(std::move(f)) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<base::Writer> errOut_;
  std::unique_ptr<host::File> f;
};

// Points log at a safeTee over a fresh setup.log in the install directory's ".logs"
// sibling, resolved from programFiles with the environment override refused; the
// folder is made through mkdirAdmin. When the directory cannot be resolved or the log
// cannot be opened, log keeps writing to standard error alone, silently.
//
//   setup::setupFileLog(base::ProcessLog(), *host::NativeFileSystem(), syspaths::KnownProgramFiles,
//                       securefolders::mkdirAdminWindows);
void setupFileLog(base::Logger& log, host::FileSystem& fs, const syspaths::PathSource& programFiles,
                  const securefolders::MkdirAdminFunc& mkdirAdmin,
                  std::shared_ptr<base::Writer> errOut = base::Stderr());

}  // namespace setup

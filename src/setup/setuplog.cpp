// The setup log's tee and its opener.
#include "setup/setuplog.h"

#include "base/winpath.h"
#include "securefolders/adminlog.h"

namespace setup {

base::Result<size_t> safeTee::Write(std::string_view data) {
  if (errOut_) errOut_->Write(data).error().ignore();
  return f->Write(data);
}

void setupFileLog(base::Logger& log, host::FileSystem& fs, const syspaths::PathSource& programFiles,
                  const securefolders::MkdirAdminFunc& mkdirAdmin, std::shared_ptr<base::Writer> errOut) {
  auto dir = syspaths::InstallDirFrom(false, "", programFiles);
  if (!dir) return;
  auto f = securefolders::OpenAdminLog(fs, mkdirAdmin, base::winpath::Clean(*dir) + ".logs", "setup.log");
  if (!f) return;
  log.SetOutput(std::make_shared<safeTee>(std::move(errOut), std::move(*f)));
}

}  // namespace setup

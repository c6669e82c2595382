// The setup log opener: a fresh log file in a protected folder, one earlier
// generation kept, never opened through a link.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/fs.h"

namespace updatesig {

// No error when path is a directory that is neither a symbolic link nor any other
// reparse point; otherwise "%q is not a plain directory" (or the status error).
base::Error plainDir(host::FileSystem& fs, const std::string& path);

// Opens a new log file name inside the protected folder dir (made through mkdirAdmin
// with users' read access), rotating an existing one to name + ".1".
base::Result<std::unique_ptr<host::File>> OpenAdminLog(host::FileSystem& fs, const std::string& dir,
                                                       const std::string& name);

}  // namespace updatesig

// The setup log opener: a fresh log file in a protected folder, one earlier
// generation kept, never opened through a link.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "host/fs.h"
#include "securefolders/securedir.h"

namespace securefolders {

// No error when path is a directory that is neither a symbolic link nor any other
// reparse point; otherwise "%q is not a plain directory" (or the status error,
// unchanged). The entry is examined without following links.
base::Error plainDir(host::FileSystem& fs, const std::string& path);

// Opens a new log file name inside the protected folder dir, rotating an existing
// one to name + ".1" (an older ".1" is lost). The folder is made or re-secured
// through mkdirAdmin (mkdirAdminWindows in production) with users' read access and
// must then be a plain directory.
// Refusals: "invalid log name %q" (empty, ".", "..", or containing '/', '\' or
// ':'), "%q exists and is not a regular file; refusing to open through it" for
// anything but a plain file at the log's path. The file is created exclusively, so
// an entry planted after the rotation makes the call fail instead of being reused.
//
//   auto f = securefolders::OpenAdminLog(fs, securefolders::mkdirAdminWindows, dir + ".logs", "setup.log");
//   if (f) logger.SetOutput(...);
base::Result<std::unique_ptr<host::File>> OpenAdminLog(host::FileSystem& fs, const MkdirAdminFunc& mkdirAdmin,
                                                       const std::string& dir, const std::string& name);

}  // namespace securefolders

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
// through mkdirAdmin (MkdirAdminWindows in production) with users' read access and
// must then be a plain directory.
// Refusals: "invalid log name %q" (empty, ".", "..", or containing '/', '\' or
// ':'), "%q exists and is not a regular file; refusing to open through it" for
// anything but a plain file at the log's path or, when there is a log to rotate, at
// name + ".1" (rotateLog). The file is created exclusively, so an entry planted after
// the rotation makes the call fail instead of being reused.
//
//   auto f = securefolders::OpenAdminLog(fs, securefolders::MkdirAdminWindows, dir + ".logs", "setup.log");
//   if (f) logger.SetOutput(...);
base::Result<std::unique_ptr<host::File>> OpenAdminLog(host::FileSystem& fs, const MkdirAdminFunc& mkdirAdmin,
                                                       const std::string& dir, const std::string& name);

// The rotation, decided on the files themselves and never through a link: the log at
// path and the older generation at older are each looked at as the entry itself, and
// a reparse point, directory or device at either is refused (notRegularFile) before
// anything is moved or deleted; then older is deleted (a failure ignored) and path
// renamed to older. No file at path: nothing is done. On Windows both are opened
// without following links, judged by the opened handle's attributes and deleted or
// renamed through that handle, so an entry swapped in after a look at its path is
// still refused; fs is not used there. On Linux unlink and rename never follow the
// last element, and the entries are judged through fs.
base::Error rotateLog(host::FileSystem& fs, const std::string& path, const std::string& older);

// "%q exists and is not a regular file; refusing to open through it"
base::Error notRegularFile(const std::string& path);

}  // namespace securefolders

// Linux has no profile list: the settings logic runs there on files the tests make.
// The file is opened as itself, as on Windows: a link is refused, not followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/scope.h"
#include "base/syserr.h"
#include "killswitch/upgradeblock.h"

namespace killswitch {

ProfileListing systemProfileListing() {
  ProfileListing list;
  list.openErr = base::New("there is no profile list on this platform");
  return list;
}

std::optional<std::string> ReadSettingsFile(const std::string& path, const base::LogFunc& log) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // ELOOP is the link itself, which Windows opens and then refuses by its attributes.
    if (e != ENOENT && e != ENOTDIR && e != ELOOP && log)
      log(base::Sprintf("[upgrade-block] cannot open %s (%v)", path,
                        base::FromSysCode(static_cast<uint32_t>(e))));
    return std::nullopt;
  }
  base::OnExit closeIt([fd] { close(fd); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readLimited([fd](char* buf, size_t n) -> base::Result<size_t> {
    ssize_t got = read(fd, buf, n);
    if (got < 0) return base::FromSysCode(static_cast<uint32_t>(errno));
    return static_cast<size_t>(got);
  });
}

}  // namespace killswitch

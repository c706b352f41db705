#include "fcntl-safer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qs {

int dup_safer(int fd)
{
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int fd_safer(int fd)
{
  if (0 <= fd && fd <= 2) {
    int f = dup_safer(fd);
    int e = errno;
    close(fd);
    errno = e;
    fd = f;
  }
  return fd;
}

int open_safer(const char *file, int flags, mode_t mode)
{
  // Every descriptor of ours is close-on-exec, so the strip program
  // inherits none of them.
  return fd_safer(open(file, flags | O_CLOEXEC, (flags & O_CREAT) ? mode : 0));
}

DIR *opendir_safer(const char *name)
{
  int fd = open_safer(name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  DIR *dp = fdopendir(fd);
  if (dp == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return dp;
}

} // namespace qs

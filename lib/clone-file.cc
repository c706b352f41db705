#include "clone-file.h"

#include "system.h"

#include <cerrno>
#include <sys/ioctl.h>

#ifdef HAVE_FICLONE
#include <linux/fs.h>
#endif

namespace qs {

int clone_file(int dest_fd, int src_fd)
{
#ifdef HAVE_FICLONE
  // The kernel checks everything (same file system, both regular, the
  // destination writable and not in use for swap) before it changes the
  // destination, so a refusal leaves it untouched.
  return ioctl(dest_fd, FICLONE, src_fd);
#else
  (void)dest_fd;
  (void)src_fd;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

} // namespace qs

#include "fd.h"

#include "fcntl-safer.h"
#include "utimens.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace qs {

namespace {

// Runs OP on a readable descriptor of the file that the path-only
// descriptor FD holds, reached through its entry under /proc (which names
// exactly that file, not whatever its name leads to now). -1 with errno
// when /proc is not there or the file cannot be opened so.
template <typename Op> int through_proc(int fd, Op op)
{
  char proc_name[32];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  Fd reopened(open_safer(proc_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!reopened)
    return -1;
  if (op(reopened.get()) != 0)
    return -1;
  return reopened.close();
}

} // namespace

int fd_chown(int fd, uid_t owner, gid_t group)
{
  int r = fchown(fd, owner, group);
  if (r != 0 && errno == EBADF)
    r = fchownat(fd, "", owner, group, AT_EMPTY_PATH);
  return r;
}

int fd_chmod(int fd, mode_t mode)
{
  int r = fchmod(fd, mode);
  if (r == 0 || errno != EBADF)
    return r;
  // fchmod does not take a path-only descriptor; fchmodat2 does, on kernels
  // that have it.
  r = static_cast<int>(syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH));
  if (r != 0 && (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
    r = through_proc(fd, [mode](int f) { return fchmod(f, mode); });
  return r;
}

int fd_utimens(int fd, const struct timespec ts[2])
{
  int r = fdutimens(fd, nullptr, ts);
  if (r == 0 || errno != EBADF)
    return r;
  r = utimensat(fd, "", ts, AT_EMPTY_PATH);
  if (r != 0 && errno == EINVAL)
    r = through_proc(fd, [ts](int f) { return fdutimens(f, nullptr, ts); });
  return r;
}

} // namespace qs

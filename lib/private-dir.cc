#include "private-dir.h"

#include "fcntl-safer.h"
#include "tempname.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qs {

namespace {

// Tries before giving up on a directory where every name drawn is taken.
constexpr int max_tries = 1000;

// The records that getdents64 fills in.
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

bool dot_or_dotdot(const char *n)
{
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Whether the directory FD holds nothing but "." and "..": 1, 0, or -1
// with errno.
int is_empty_dir(int fd)
{
  alignas(Dirent64) char buf[1024];
  long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
  if (n < 0)
    return -1;
  for (long off = 0; off < n;) {
    const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + off);
    if (!dot_or_dotdot(d->d_name))
      return 0;
    off += d->d_reclen;
  }
  return 1;
}

// 0 when FD, just opened by the name of a directory made by this process,
// is an empty directory of the effective user with permission bits 0700
// (a set-group-ID bit taken from its parent stays); -1 with errno
// otherwise (EPERM: another directory).
int taken_as_private(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  int empty = is_empty_dir(fd);
  if (empty < 0)
    return -1;
  if (st.st_uid != geteuid() || empty == 0 || (st.st_mode & 0777) != S_IRWXU) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

} // namespace

bool others_can_write(const struct stat &st)
{
  return st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int make_private_dir(int parent_fd, const char *base, char **name)
{
  *name = nullptr;
  char *tmp = make_temp_name(base);
  // Made with the owner's bits whatever the umask, so that it can be
  // opened (and, not being readable, would otherwise need a change of mode
  // by its name).
  mode_t mask = umask(0);
  int r;
  for (int i = 0; (r = mkdirat(parent_fd, tmp, S_IRWXU)) != 0 && errno == EEXIST && i < max_tries;
       i++)
    renew_temp_name(tmp);
  int mkdir_errno = errno;
  umask(mask);
  errno = mkdir_errno;
  int fd = -1;
  if (r == 0) {
    fd = fd_safer(openat(parent_fd, tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd >= 0 && taken_as_private(fd) != 0) {
      int err = errno;
      close(fd);
      fd = -1;
      errno = err;
    }
    if (fd < 0) {
      // Only an empty directory goes: the one made here, or one that
      // whoever swapped it in could remove as well.
      int err = errno;
      unlinkat(parent_fd, tmp, AT_REMOVEDIR);
      errno = err;
    }
  }
  if (fd < 0) {
    int err = errno;
    free(tmp);
    errno = err;
    return -1;
  }
  *name = tmp;
  return fd;
}

int empty_dir(int fd)
{
  int err = 0;
  alignas(Dirent64) char buf[4096];
  // Removing entries while reading may hide others from the same pass: the
  // reading starts again until a pass removes nothing.
  for (bool removed = true; removed && err == 0;) {
    removed = false;
    if (lseek(fd, 0, SEEK_SET) != 0)
      return -1;
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && err == 0)
          err = errno;
        break;
      }
      for (long off = 0; off < n;) {
        const Dirent64 *d = reinterpret_cast<const Dirent64 *>(buf + off);
        off += d->d_reclen;
        if (dot_or_dotdot(d->d_name))
          continue;
        if (unlinkat(fd, d->d_name, 0) == 0)
          removed = true;
        else if (err == 0 && errno != EISDIR && errno != ENOENT)
          err = errno;
      }
    }
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

} // namespace qs

/*
 * Funnels each sync into sync_fd's fsync loop; the other functions open, close and free around it
 * while preserving its errno.
 */
#include "sync-file.h"

#include "dirname.h"
#include "fcntl-safer.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace qs {

int sync_fd(int fd)
{
  int r;
  do
    r = fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

int sync_named(const char *name, int flags)
{
  int fd = open_safer(name, O_RDONLY | flags);
  if (fd < 0)
    return -1;
  int r = sync_fd(fd);
  // close may overwrite errno, so fsync's error is held across it.
  int err = errno;
  close(fd);
  errno = err;
  return r;
}

int sync_parent_dir(const char *file)
{
  char *dir = dir_name(file);
  int r = sync_named(dir, O_DIRECTORY);
  int err = errno;
  free(dir);
  errno = err;
  return r;
}

int sync_new_dir(const char *dir, char **failed_name)
{
  *failed_name = nullptr;
  if (sync_named(dir, O_DIRECTORY | O_NOFOLLOW) != 0) {
    *failed_name = xstrdup(dir);
    return -1;
  }
  // Reached only after the directory itself synced; for "a/b" this step syncs "a".
  if (sync_parent_dir(dir) != 0) {
    int err = errno;
    *failed_name = dir_name(dir);
    errno = err;
    return -1;
  }
  return 0;
}

} // namespace qs

#include "dirchownmod.h"

#include "fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {

int dirchownmod(int fd, const char *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits)
{
  Fd owned(fd);
  struct stat st;
  int result = 0 <= fd ? fstat(fd, &st) : stat(dir, &st);

  if (result == 0) {
    mode_t dir_mode = st.st_mode;

    if (!S_ISDIR(dir_mode)) {
      errno = ENOTDIR;
      result = -1;
    } else {
      mode_t indeterminate = 0;

      if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
          (group != static_cast<gid_t>(-1) && group != st.st_gid)) {
        // A directory made here is changed without following a link that
        // might have replaced it since; an existing one is taken as named.
        if (0 <= fd)
          result = fd_chown(fd, owner, group);
        else if (mkdir_mode != static_cast<mode_t>(-1))
          result = lchown(dir, owner, group);
        else
          result = chown(dir, owner, group);

        // Some systems clear the set-id bits of a searchable directory when
        // its owner changes: whatever stat said about them is stale now.
        if (result == 0 && (dir_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
          indeterminate = dir_mode & (S_ISUID | S_ISGID);
      }

      if (result == 0 && (((dir_mode ^ mode) | indeterminate) & mode_bits)) {
        mode_t chmod_mode = mode | (dir_mode & 07777 & ~mode_bits);
        result = 0 <= fd ? fd_chmod(fd, chmod_mode) : chmod(dir, chmod_mode);
      }
    }
  }

  // A failed close counts only when all else went well; otherwise the
  // descriptor is closed keeping errno.
  if (result == 0)
    result = owned.close();
  return result;
}

} // namespace qs

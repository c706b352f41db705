#include "mkdir-p.h"

#include "dirchownmod.h"
#include "error.h"
#include "mkancesdirs.h"
#include "quotearg.h"
#include "savewd.h"
#include "system.h"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

namespace qs {

bool make_dir_parents(char *dir, savewd *wd,
                      int (*make_ancestor)(const char *, const char *, void *), void *options,
                      mode_t mode, void (*announce)(const char *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group, bool preserve_existing)
{
  // A relative name means nothing once the starting directory is lost.
  int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);

  if (mkdir_errno == 0) {
    ptrdiff_t prefix_len = 0;
    int savewd_chdir_options = SAVEWD_CHDIR_SKIP_READABLE;

    if (make_ancestor != nullptr) {
      prefix_len = mkancesdirs(dir, wd, make_ancestor, options);
      if (prefix_len < 0) {
        if (prefix_len < -1)
          return true; // a child process does the work
        mkdir_errno = errno;
      }
    }

    if (0 <= prefix_len) {
      const char *target = dir + prefix_len;
      bool keep_owner = owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
      bool keep_special_mode_bits = (mode_bits & (S_ISUID | S_ISGID)) == 0 && (mode & S_ISVTX) == 0;

      // Until its owner and mode are right, the new directory must be no more
      // open to others than it will end up: no group or other access at all
      // before a change of owner, and no write access for them before the
      // special bits are set.
      mode_t mkdir_mode = mode;
      if (!keep_owner)
        mkdir_mode &= ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
      else if (!keep_special_mode_bits)
        mkdir_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);

      if (mkdir(target, mkdir_mode) == 0) {
        // mkdir alone gets the mode right only when no permission bit to be
        // enforced is one that the umask could have taken away.
        bool umask_must_be_ok = (mode & mode_bits & 0777) == 0;
        announce(dir, options);
        preserve_existing = keep_owner && keep_special_mode_bits && umask_must_be_ok;
        savewd_chdir_options |= SAVEWD_CHDIR_NOFOLLOW;
        if (mode & S_IRUSR)
          savewd_chdir_options |= SAVEWD_CHDIR_READABLE;
      } else {
        mkdir_errno = errno;
        mkdir_mode = static_cast<mode_t>(-1);
      }

      if (preserve_existing) {
        if (mkdir_errno == 0)
          return true;
        if (mkdir_errno != ENOENT && make_ancestor != nullptr) {
          struct stat st;
          if (stat(target, &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        }
      } else {
        int open_result[2];
        int chdir_result = savewd_chdir(wd, target, savewd_chdir_options, open_result);
        if (chdir_result < -1)
          return true; // a child process does the work

        const char *subdir = chdir_result == 0 ? "." : target;
        int r;
        if (mkdir_errno == 0 && open_result[0] < 0) {
          // What was just made is no longer a directory at that name: its
          // owner and mode are never given through the name.
          errno = open_result[1] != 0 ? open_result[1] : errno;
          r = -1;
        } else {
          r = dirchownmod(open_result[0], subdir, mkdir_mode, owner, group, mode, mode_bits);
        }
        if (r == 0)
          return true;

        // A step that fails with ENOENT after a failed mkdir only shows that
        // nothing was made: the mkdir's error is the one to tell.
        if (mkdir_errno == 0 || (mkdir_errno != ENOENT && make_ancestor != nullptr &&
                                 errno != ENOTDIR && errno != ENOENT)) {
          error(0, errno,
                keep_owner ? _("cannot change permissions of %s")
                           : _("cannot change owner and permissions of %s"),
                quote(dir));
          return false;
        }
      }
    }
  }

  error(0, mkdir_errno, _("cannot create directory %s"), quote(dir));
  return false;
}

} // namespace qs

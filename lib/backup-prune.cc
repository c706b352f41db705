#include "backup-prune.h"

#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "quotearg.h"
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

// The digits of a numbered backup's name, compared as numbers of any size:
// no leading zeros, so a longer run of digits is a larger number.
bool newer(const std::string &a, const std::string &b)
{
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

} // namespace

bool is_numbered_backup_of(const char *name, const char *base, size_t base_len)
{
  if (strncmp(name, base, base_len) != 0 || name[base_len] != '.' || name[base_len + 1] != '~')
    return false;
  const char *p = name + base_len + 2;
  if (*p < '1' || *p > '9')
    return false;
  while ('0' <= *p && *p <= '9')
    p++;
  return p[0] == '~' && p[1] == '\0';
}

bool prune_numbered_backups(const char *file, const Backup_bound &bound, bool verbose)
{
  const char *base = last_component(file);
  size_t blen = base_len(base);
  size_t dir_part = base - file; // FILE up to its last component
  std::string name(base, blen);
  if (bound.keep == 0)
    return true;

  char *dir = dir_name(file);
  int dfd = open_safer(dir, O_RDONLY | O_DIRECTORY);
  free(dir);
  // The directory that was opened is the one the file went into only when
  // it holds that file at its name; someone who can write a parent may
  // have given the name to another directory since.
  struct stat st;
  bool installed_here = dfd >= 0 && fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        st.st_dev == bound.dev && st.st_ino == bound.ino;
  DIR *dirp = installed_here ? fdopendir(dfd) : nullptr;
  if (dirp == nullptr) {
    if (dfd >= 0)
      close(dfd);
    return true;
  }

  // The numbers of our own backups, newest first; each name is FILE's last
  // component with ".~N~" added. A backup that another user planted (in a
  // directory that others can write) must not push ours out of the bound,
  // nor be removed in their place.
  uid_t euid = geteuid();
  std::vector<std::string> numbers;
  while (const dirent *dp = readdir(dirp))
    if (is_numbered_backup_of(dp->d_name, base, blen) &&
        fstatat(dirfd(dirp), dp->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_uid == euid || st.st_uid == bound.owner))
      numbers.emplace_back(dp->d_name + blen + 2, strlen(dp->d_name) - blen - 3);
  std::sort(numbers.begin(), numbers.end(), newer);

  bool ok = true;
  for (size_t i = bound.keep; i < numbers.size(); i++) {
    std::string entry = name + ".~" + numbers[i] + "~";
    std::string shown = std::string(file, dir_part) + entry;
    // Relative to the directory that was read, so that the names removed
    // are those that were found, wherever the directory's name leads now.
    if (unlinkat(dirfd(dirp), entry.c_str(), 0) == 0) {
      if (verbose) {
        output_begins();
        printf(_("removed %s\n"), quote(shown.c_str()));
      }
    } else if (errno != ENOENT) {
      int saved_errno = errno;
      error(0, saved_errno, _("cannot remove old backup %s"), quote(shown.c_str()));
      ok = false;
    }
  }
  closedir(dirp);
  return ok;
}

} // namespace qs

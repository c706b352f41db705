#include "mkdir-p.h"

#include "dirchownmod.h"
#include "error.h"
#include "fcntl-safer.h"
#include "fd.h"
#include "mkancesdirs.h"
#include "quotearg.h"
#include "savewd.h"
#include "system.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {

namespace {

// The request of make_dir_parents for its final directory.
struct Final_dir {
  char *dir;          // the whole name, for messages
  const char *target; // its last component, made in the current directory
  savewd *wd;
  bool have_ancestors; // ancestors were made on the way (make_ancestor given)
  void *options;
  mode_t mode;
  void (*announce)(const char *, void *);
  mode_t mode_bits;
  uid_t owner;
  gid_t group;
};

// The text of the symbolic link open (path-only) as FD, in *TEXT; false
// with errno when it cannot be read.
bool read_link(int fd, std::string *text)
{
  for (size_t size = 256;; size *= 2) {
    text->resize(size);
    ssize_t n = readlinkat(fd, "", text->data(), size);
    if (n < 0)
      return false;
    if (static_cast<size_t>(n) < size) {
      text->resize(n);
      return true;
    }
  }
}

// The name by which the existing final directory TARGET is reached for its
// owner and mode, in *VIA. A symbolic link at TARGET is followed only when it
// belongs to the effective user or to root: anyone else who can write the
// directory holding it could point it at any directory of ours. Such a link
// is followed by the text read from the very link that was checked, so that
// a link swapped in after the check is never followed; whatever else is at
// TARGET is opened without following a link (SAVEWD_CHDIR_NOFOLLOW is added
// to *CHDIR_OPTIONS). 0, or -1 with errno (ELOOP for another user's link).
int existing_target(const char *target, std::string *via, int *chdir_options)
{
  // A trailing slash would make the open follow a link there.
  std::string name(target);
  while (name.size() > 1 && name.back() == '/')
    name.pop_back();
  Fd link(open_safer(name.c_str(), O_PATH | O_NOFOLLOW));
  struct stat st;
  if (!link || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *via = target;
    *chdir_options |= SAVEWD_CHDIR_NOFOLLOW;
    return 0;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    errno = ELOOP;
    return -1;
  }
  std::string text;
  if (!read_link(link.get(), &text))
    return -1;
  // A relative link leads on from the directory that holds it: the current
  // one, or the root when only slashes precede the name.
  *via = text.starts_with('/') ? text : name.substr(0, name.find_last_of('/') + 1) + text;
  return 0;
}

// Gives the final directory F its owner and mode after the mkdir; MKDIR_MODE
// is what it was made with, or -1 when it existed already. CHDIR_OPTIONS go
// to savewd_chdir. 0, -2 when a child process does the work, or -1 with
// errno.
int set_owner_and_mode(const Final_dir &f, mode_t mkdir_mode, int chdir_options)
{
  std::string via = f.target;
  if (mkdir_mode == static_cast<mode_t>(-1) && existing_target(f.target, &via, &chdir_options) != 0)
    return -1;
  int open_result[2];
  int chdir_result = savewd_chdir(f.wd, via.c_str(), chdir_options, open_result);
  if (chdir_result < -1)
    return -2;
  if ((chdir_options & SAVEWD_CHDIR_NOFOLLOW) && open_result[0] < 0) {
    // What is at that name now is not the directory to be changed (a link
    // put there, or not a directory): its owner and mode are never given
    // through the name.
    if (open_result[1] != 0)
      errno = open_result[1];
    return -1;
  }
  const char *subdir = chdir_result == 0 ? "." : via.c_str();
  return dirchownmod(open_result[0], subdir, mkdir_mode, f.owner, f.group, f.mode, f.mode_bits);
}

// Makes the final directory of F and gives it its owner and mode. 1 on
// success, 0 after a reported failure, -1 when "cannot create directory"
// with *MKDIR_ERRNO is to be reported.
int make_final_dir(const Final_dir &f, bool preserve_existing, int *mkdir_errno)
{
  bool keep_owner = f.owner == static_cast<uid_t>(-1) && f.group == static_cast<gid_t>(-1);
  bool keep_special_mode_bits = (f.mode_bits & (S_ISUID | S_ISGID)) == 0 && (f.mode & S_ISVTX) == 0;

  // Until its owner and mode are right, the new directory must be no more
  // open to others than it will end up: no group or other access at all
  // before a change of owner, and no write access for them before the
  // special bits are set.
  mode_t mkdir_mode = f.mode;
  if (!keep_owner)
    mkdir_mode &= ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
  else if (!keep_special_mode_bits)
    mkdir_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);

  int chdir_options = SAVEWD_CHDIR_SKIP_READABLE;
  if (mkdir(f.target, mkdir_mode) == 0) {
    // mkdir alone gets the mode right only when no permission bit to be
    // enforced is one that the umask could have taken away.
    bool umask_must_be_ok = (f.mode & f.mode_bits & 0777) == 0;
    f.announce(f.dir, f.options);
    preserve_existing = keep_owner && keep_special_mode_bits && umask_must_be_ok;
    chdir_options |= SAVEWD_CHDIR_NOFOLLOW;
    if (f.mode & S_IRUSR)
      chdir_options |= SAVEWD_CHDIR_READABLE;
  } else {
    *mkdir_errno = errno;
    mkdir_mode = static_cast<mode_t>(-1);
  }

  if (preserve_existing) {
    if (*mkdir_errno == 0)
      return 1;
    struct stat st;
    if (*mkdir_errno != ENOENT && f.have_ancestors && stat(f.target, &st) == 0 &&
        S_ISDIR(st.st_mode))
      return 1;
    return -1;
  }

  int r = set_owner_and_mode(f, mkdir_mode, chdir_options);
  if (r == 0 || r == -2)
    return 1; // done, or a child process does the work

  // A step that fails with ENOENT after a failed mkdir only shows that
  // nothing was made: the mkdir's error is the one to tell.
  if (*mkdir_errno == 0 ||
      (*mkdir_errno != ENOENT && f.have_ancestors && errno != ENOTDIR && errno != ENOENT)) {
    error(0, errno,
          keep_owner ? _("cannot change permissions of %s")
                     : _("cannot change owner and permissions of %s"),
          quote(f.dir));
    return 0;
  }
  return -1;
}

} // namespace

bool make_dir_parents(char *dir, savewd *wd,
                      int (*make_ancestor)(const char *, const char *, void *), void *options,
                      mode_t mode, void (*announce)(const char *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group, bool preserve_existing)
{
  // A relative name means nothing once the starting directory is lost.
  int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);
  ptrdiff_t prefix_len = 0;
  if (mkdir_errno == 0 && make_ancestor != nullptr) {
    prefix_len = mkancesdirs(dir, wd, make_ancestor, options);
    if (prefix_len < -1)
      return true; // a child process does the work
    if (prefix_len < 0)
      mkdir_errno = errno;
  }

  if (mkdir_errno == 0) {
    Final_dir f{dir,      dir + prefix_len,
                wd,       make_ancestor != nullptr,
                options,  mode,
                announce, mode_bits,
                owner,    group};
    int r = make_final_dir(f, preserve_existing, &mkdir_errno);
    if (r >= 0)
      return r == 1;
  }

  error(0, mkdir_errno, _("cannot create directory %s"), quote(dir));
  return false;
}

} // namespace qs

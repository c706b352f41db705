// Compare mode (-C): whether an existing destination is already what the
// installation would make of it.
#include "install.h"

#include "fcntl-safer.h"
#include "fd.h"
#include "full-write.h"
#include "safe-read.h"
#include "selinux.h"
#include "system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qs {

namespace {

// Whether the owner (or group) ID of the destination is the one the run
// gives: WANTED, or when that is -1 the process's real one, GET_REAL.
template <typename Id> bool id_matches(Id have, Id wanted, Id (*get_real)())
{
  if (wanted != static_cast<Id>(-1))
    return have == wanted;
  errno = 0;
  Id real = get_real();
  return !(real == static_cast<Id>(-1) && errno) && have == real;
}

// Whether the security contexts of SRC_NAME and DEST_NAME are the same;
// false when either cannot be read.
bool same_context(const char *src_name, const char *dest_name)
{
  char *file_scontext = nullptr;
  char *to_scontext = nullptr;
  if (qs_getfilecon(src_name, &file_scontext) == -1)
    return false;
  if (qs_getfilecon(dest_name, &to_scontext) == -1) {
    qs_freecon(file_scontext);
    return false;
  }
  bool match = strcmp(file_scontext, to_scontext) == 0;
  qs_freecon(file_scontext);
  qs_freecon(to_scontext);
  return match;
}

// The real user and group IDs do not change during a run: asked once.
uid_t real_uid()
{
  static uid_t id = getuid();
  return id;
}

gid_t real_gid()
{
  static gid_t id = getgid();
  return id;
}

// need_copy for a destination that is to be a link: it may stay when it is
// that link already, the same inode as the source for a hard link, a
// symbolic link with the same text and the owner and group asked for
// otherwise.
bool need_link(const char *src_name, Destination &dest, const Ownership_settings &s)
{
  struct stat dest_sb;
  if (lstat(dest.name(), &dest_sb) != 0)
    return true;
  if (dest.made() == Made::hard_link) {
    struct stat src_sb;
    if (stat(src_name, &src_sb) != 0 || !S_ISREG(src_sb.st_mode) ||
        src_sb.st_ino != dest_sb.st_ino || src_sb.st_dev != dest_sb.st_dev)
      return true;
  } else {
    const char *text = dest.link_text();
    size_t len = strlen(text);
    if (!S_ISLNK(dest_sb.st_mode) || static_cast<size_t>(dest_sb.st_size) != len)
      return true;
    // One byte more than the text shows a longer one written meanwhile.
    std::string have(len + 1, '\0');
    ssize_t n = readlink(dest.name(), have.data(), have.size());
    if (n < 0 || static_cast<size_t>(n) != len || have.compare(0, len, text) != 0)
      return true;
    if (!s.unprivileged && (!id_matches<uid_t>(dest_sb.st_uid, s.owner_id, real_uid) ||
                            !id_matches<gid_t>(dest_sb.st_gid, s.group_id, real_gid)))
      return true;
  }
  // The attribute steps and the record then check that the name still
  // holds this link.
  return dest.adopt_link(dest_sb) != 0;
}

} // namespace

bool extra_mode(mode_t input)
{
  mode_t mask = S_IRWXUGO | S_IFMT;
  return !!(input & ~mask);
}

bool need_copy(const char *src_name, Destination &dest, const Ownership_settings &s,
               const cp_options &x)
{
  if (dest.is_link())
    return need_link(src_name, dest, s);
  const char *dest_name = dest.name();
  if (extra_mode(s.mode))
    return true;

  struct stat src_sb, dest_sb;
  if (lstat(src_name, &src_sb) != 0)
    return true;
  if (lstat(dest_name, &dest_sb) != 0)
    return true;
  if (!S_ISREG(src_sb.st_mode) || !S_ISREG(dest_sb.st_mode) || extra_mode(src_sb.st_mode) ||
      extra_mode(dest_sb.st_mode))
    return true;
  if (src_sb.st_size != dest_sb.st_size || (dest_sb.st_mode & CHMOD_MODE_BITS) != s.mode)
    return true;
  // Under --unprivileged ownership is only recorded: it cannot make a copy
  // necessary.
  if (!s.unprivileged && (!id_matches<uid_t>(dest_sb.st_uid, s.owner_id, real_uid) ||
                          !id_matches<gid_t>(dest_sb.st_gid, s.group_id, real_gid)))
    return true;
  if (selinux_enabled && x.preserve_security_context && !same_context(src_name, dest_name))
    return true;

  Fd src_fd(open_safer(src_name, O_RDONLY));
  if (!src_fd)
    return true;
  // The file compared is the one that keeps its attributes: the name is
  // not looked up again.
  Fd dest_fd(open_safer(dest_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!dest_fd)
    return true;
  struct stat open_sb;
  if (fstat(dest_fd.get(), &open_sb) != 0 || open_sb.st_ino != dest_sb.st_ino ||
      open_sb.st_dev != dest_sb.st_dev)
    return true;
  if (!have_same_content(src_fd.get(), dest_fd.get()))
    return true;
  dest.adopt(std::move(dest_fd), open_sb);
  return false;
}

bool have_same_content(int a_fd, int b_fd)
{
  constexpr size_t block_size = 4096;
  char a_buff[block_size];
  char b_buff[block_size];
  for (;;) {
    size_t size = full_read(a_fd, a_buff, sizeof a_buff);
    if (size < sizeof a_buff && errno != 0)
      return false;
    if (size == 0)
      return true;
    size_t bsize = full_read(b_fd, b_buff, sizeof b_buff);
    if (bsize < sizeof b_buff && errno != 0)
      return false;
    if (bsize != size || memcmp(a_buff, b_buff, size) != 0)
      return false;
  }
}

} // namespace qs

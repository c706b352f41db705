#include "destination.h"

#include "error.h"
#include "fcntl-safer.h"
#include "quotearg.h"
#include "set-acl.h"
#include "system.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qs {

namespace {

// The flags that open a file only to give it its attributes: no link is
// followed, and a FIFO or device swapped in does not block or become the
// controlling terminal.
constexpr int attr_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

} // namespace

Destination::Destination(const char *name, Placement way) : name_(name), way_(way) {}

Destination::~Destination()
{
  if (!done_)
    abandon();
}

int Destination::create(mode_t mode)
{
  fd_.reset(open_safer(name_, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd_)
    return -1;
  created_ = true;
  return 0;
}

int Destination::stat(struct stat *sb)
{
  if (fstat(fd_.get(), sb) != 0)
    return -1;
  dev_ = sb->st_dev;
  ino_ = sb->st_ino;
  identity_known_ = true;
  return 0;
}

void Destination::adopt(Fd fd, const struct stat &sb)
{
  fd_ = std::move(fd);
  created_ = false;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  identity_known_ = true;
}

bool Destination::name_is_held() const
{
  struct stat st;
  return identity_known_ && lstat(name_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void Destination::recheck_after_replacement()
{
  if (lost_errno_ != 0 || name_is_held())
    return;

  // Replaced: only a file that the program itself can have made is taken.
  Fd repl(open_safer(name_, attr_open_flags));
  if (!repl && errno == EACCES) {
    // Our own file without read permission: it still takes its attributes
    // through a path-only descriptor.
    repl.reset(open_safer(name_, O_PATH | O_NOFOLLOW));
  }
  struct stat st;
  if (!repl || fstat(repl.get(), &st) != 0) {
    lost_errno_ = errno;
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    lost_errno_ = EPERM;
    return;
  }
  // The copy that was replaced is gone from the name; what closing it says
  // is of no consequence for the file installed.
  fd_ = std::move(repl);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

bool Destination::fail(const char *msg, int err) const
{
  error(0, err, msg, quote(name_));
  return false;
}

bool Destination::set_owner(uid_t owner, gid_t group)
{
  const char *msg = _("cannot change ownership of %s");
  if (lost_errno_ != 0)
    return fail(msg, lost_errno_);
  return fd_chown(fd_.get(), owner, group) == 0 || fail(msg, errno);
}

bool Destination::set_mode(mode_t mode)
{
  const char *msg = _("cannot change permissions of %s");
  if (lost_errno_ != 0)
    return fail(msg, lost_errno_);
  return fd_chmod(fd_.get(), mode) == 0 || fail(msg, errno);
}

bool Destination::set_times(const struct timespec ts[2])
{
  const char *msg = _("cannot set time stamps for %s");
  if (lost_errno_ != 0)
    return fail(msg, lost_errno_);
  return fd_utimens(fd_.get(), ts) == 0 || fail(msg, errno);
}

bool Destination::set_mode_acl(mode_t mode)
{
  return set_acl(name_, fd_.get(), mode) == 0;
}

bool Destination::end_writing()
{
  Fd dup(dup_safer(fd_.get()));
  if (!dup)
    return true;
  std::swap(fd_, dup);
  if (dup.close() != 0)
    return fail(_("failed to close %s"), errno);
  return true;
}

bool Destination::close()
{
  if (fd_.close() != 0)
    return fail(_("failed to close %s"), errno);
  return true;
}

bool Destination::commit()
{
  done_ = true;
  // At the final name the file is in place already.
  return close();
}

bool Destination::abandon()
{
  done_ = true;
  bool remove = created_ && name_is_held();
  fd_.reset();
  if (remove && unlink(name_) != 0 && errno != ENOENT)
    return false;
  return true;
}

bool Destination::finish(bool ok)
{
  switch (way_) {
  case Placement::final_name:
    return commit();
  }
  return ok ? commit() : abandon();
}

} // namespace qs

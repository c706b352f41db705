#include "destination.h"

#include "error.h"
#include "fcntl-safer.h"
#include "inherit-acl.h"
#include "quotearg.h"
#include "set-acl.h"
#include "sync-file.h"
#include "system.h"
#include "tempname.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#ifdef HAVE_FREMOVEXATTR
#include <sys/xattr.h>
#endif
#ifdef HAVE_STATFS
#include <sys/vfs.h>
#endif
#include <utility>

namespace qs {

namespace {

// The flags that open a file only to give it its attributes: no link is
// followed, and a FIFO or device swapped in does not block or become the
// controlling terminal.
constexpr int attr_open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

} // namespace

void read_dir_facts(const char *dir, Dir_facts *facts)
{
  *facts = Dir_facts{};
  struct stat st;
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  facts->dev = st.st_dev;
#ifdef HAVE_FREMOVEXATTR
  // Only the directory's owner (or the superuser) can give it a default
  // list; one that another user owns may get one in the middle of the run.
  if (st.st_uid == geteuid()) {
    ssize_t size = getxattr(dir, "system.posix_acl_default", nullptr, 0);
    facts->no_acl = size < 0 && (errno == ENODATA || errno == ENOTSUP || errno == ENOSYS);
  }
#else
  facts->no_acl = true;
#endif
#ifdef HAVE_STATFS
  // These file systems keep nothing to write back or report when a file is
  // closed: closing only drops the reference.
  constexpr unsigned long ext_magic = 0xef53; // ext2, ext3, ext4
  constexpr unsigned long tmpfs_magic = 0x01021994;
  struct statfs sfs;
  if (statfs(dir, &sfs) == 0) {
    unsigned long type = static_cast<unsigned long>(sfs.f_type);
    facts->quiet_close = type == ext_magic || type == tmpfs_magic;
  }
#endif
}

Destination::Destination(const char *name, Placement way) : name_(name), way_(way) {}

Destination::~Destination()
{
  if (!done_)
    abandon();
}

int Destination::create(mode_t mode)
{
  if (staged()) {
    char *temp;
    fd_.reset(create_temp_file(name_, O_WRONLY, mode, &temp));
    if (fd_)
      staging_set_temp(&staging_, temp);
  } else {
    fd_.reset(open_safer(name_, O_WRONLY | O_CREAT | O_EXCL, mode));
  }
  if (!fd_)
    return -1;
  created_ = true;
  return 0;
}

void Destination::keep_backup(char *backup)
{
  staging_set_backup(&staging_, backup);
}

int Destination::stat(struct stat *sb)
{
  if (fstat(fd_.get(), sb) != 0)
    return -1;
  dev_ = sb->st_dev;
  ino_ = sb->st_ino;
  identity_known_ = true;
  if (created_ && S_ISREG(sb->st_mode)) {
    mode_known_ = true;
    mode_ = sb->st_mode & 07777;
    // The directory's facts hold for a file on its file system (a directory
    // swapped for one elsewhere since they were read does not pass them on).
    bool here = facts_ != nullptr && facts_->dev == sb->st_dev;
    no_acl_ = here && facts_->no_acl;
    quiet_close_ = here && facts_->quiet_close;
  }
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
  return identity_known_ && lstat(made_name(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void Destination::recheck_after_replacement()
{
  if (lost_errno_ != 0 || name_is_held())
    return;

  // Replaced: only a file that the program itself can have made is taken.
  Fd repl(open_safer(made_name(), attr_open_flags));
  if (!repl && errno == EACCES) {
    // Our own file without read permission: it still takes its attributes
    // through a path-only descriptor.
    repl.reset(open_safer(made_name(), O_PATH | O_NOFOLLOW));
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

bool Destination::fail(const char *msgid, int err) const
{
  // Looked up only now: a lookup may search the catalogue's files, which a
  // run without failures never needs.
  error(0, err, _(msgid), quote(name_));
  return false;
}

bool Destination::set_owner(uid_t owner, gid_t group)
{
  const char *msgid = N_("cannot change ownership of %s");
  if (lost_errno_ != 0)
    return fail(msgid, lost_errno_);
  return fd_chown(fd_.get(), owner, group) == 0 || fail(msgid, errno);
}

bool Destination::set_mode(mode_t mode)
{
  const char *msgid = N_("cannot change permissions of %s");
  if (lost_errno_ != 0)
    return fail(msgid, lost_errno_);
  return fd_chmod(fd_.get(), mode) == 0 || fail(msgid, errno);
}

bool Destination::set_times(const struct timespec ts[2])
{
  const char *msgid = N_("cannot set time stamps for %s");
  if (lost_errno_ != 0)
    return fail(msgid, lost_errno_);
  return fd_utimens(fd_.get(), ts) == 0 || fail(msgid, errno);
}

bool Destination::set_mode_acl(mode_t mode)
{
  if (!mode_known_)
    return set_acl(name_, fd_.get(), mode) == 0;
  acl_known known{mode_, no_acl_};
  if (set_acl(name_, fd_.get(), mode, &known) != 0)
    return false;
  mode_ = mode & 07777;
  return true;
}

bool Destination::sync()
{
  const char *msg = N_("failed to sync %s");
  if (lost_errno_ != 0)
    return fail(msg, lost_errno_);
  if (sync_fd(fd_.get()) == 0)
    return true;
  if (errno != EBADF)
    return fail(msg, errno);
  // A path-only descriptor: its name under /proc opens exactly this file.
  char proc_name[32];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd_.get());
  return sync_named(proc_name, 0) == 0 || fail(msg, errno);
}

bool Destination::set_mode_inherited_acl(mode_t mode)
{
  return set_inherited_acl(name_, fd_.get(), mode) == 0;
}

bool Destination::end_writing()
{
  if (quiet_close_)
    return true;
  Fd dup(dup_safer(fd_.get()));
  if (!dup)
    return true;
  std::swap(fd_, dup);
  if (dup.close() != 0)
    return fail(N_("failed to close %s"), errno);
  return true;
}

bool Destination::close()
{
  if (fd_.close() != 0)
    return fail(N_("failed to close %s"), errno);
  return true;
}

bool Destination::commit()
{
  // At the final name the file is in place already, and so is a file that
  // compare mode kept.
  if (staging_.temp == nullptr) {
    done_ = true;
    return close();
  }
  if (!close()) {
    abandon();
    return false;
  }
  done_ = true;
  return staging_commit(&staging_, name_);
}

bool Destination::commit_later(const char *src)
{
  if (!close()) {
    abandon();
    return false;
  }
  done_ = true;
  ledger_add(src, name_, &staging_);
  return true;
}

bool Destination::abandon()
{
  done_ = true;
  if (staged()) {
    fd_.reset();
    staging_abandon(&staging_);
    return true;
  }
  bool remove = created_ && name_is_held();
  fd_.reset();
  if (remove) {
    if (unlink(name_) != 0 && errno != ENOENT)
      return false;
    created_ = false;
  }
  return true;
}

bool Destination::finish(bool ok)
{
  switch (way_) {
  case Placement::final_name:
    return commit();
  case Placement::temporary:
    break;
  }
  return ok ? commit() : abandon();
}

} // namespace qs

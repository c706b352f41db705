#include "destination.h"

#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "inherit-acl.h"
#include "private-dir.h"
#include "quotearg.h"
#include "set-acl.h"
#include "sync-file.h"
#include "system.h"
#include "tempname.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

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

std::string link_target_name(const char *name, const char *text)
{
  if (text[0] == '/')
    return text;
  // NAME's directory part as written, so that a name without one gives
  // TEXT itself.
  return std::string(name, last_component(name) - name) + text;
}

std::string relative_name(const std::string &target, const std::string &dir)
{
  std::vector<std::string> to = name_components(target);
  std::vector<std::string> from = name_components(dir);
  size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common])
    common++;
  std::string text;
  for (size_t i = common; i < from.size(); i++)
    text += text.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); i++) {
    if (!text.empty())
      text += '/';
    text += to[i];
  }
  return text.empty() ? "." : text;
}

void read_dir_facts(const char *dir, Dir_facts *facts)
{
  *facts = Dir_facts{};
  // Everything is read through the descriptor, so the facts are those of
  // the directory it holds even when the name is given to another one
  // meanwhile; files made relative to it are made in that directory.
  int fd = open_safer(dir, O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (fd < 0)
    return;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  facts->fd = fd;
  facts->dev = st.st_dev;
  // Its owner alone (or the superuser) can change its mode, so this holds
  // for the run.
  facts->ours_alone = !others_can_write(st);
#ifdef HAVE_FREMOVEXATTR
  // Only the directory's owner (or the superuser) can give it a default
  // list; one that another user owns may get one in the middle of the run.
  if (st.st_uid == geteuid()) {
    ssize_t size = fgetxattr(fd, "system.posix_acl_default", nullptr, 0);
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
  if (fstatfs(fd, &sfs) == 0) {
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

void Destination::use_dir_facts(const Dir_facts *facts)
{
  facts_ = facts;
  facts_base_ = nullptr;
  if (facts_ == nullptr || facts_->fd < 0)
    return;
  // A name that ends in a slash is made by name, so that it fails as such.
  const char *base = last_component(name_);
  if (*base != '\0' && base[base_len(base)] == '\0')
    facts_base_ = base;
}

const char *Destination::name_in_facts_dir() const
{
  return facts_base_;
}

int Destination::lstat_name(struct stat *st) const
{
  if (const char *base = name_in_facts_dir())
    return fstatat(facts_->fd, base, st, AT_SYMLINK_NOFOLLOW);
  return lstat(name_, st);
}

int Destination::unlink_name() const
{
  if (const char *base = name_in_facts_dir())
    return unlinkat(facts_->fd, base, 0);
  return unlink(name_);
}

int Destination::create(mode_t mode)
{
  if (staged()) {
    // Relative to the facts' descriptor, the temporary file is made, renamed
    // and removed in the directory they were read from.
    const char *base = name_in_facts_dir();
    int dirfd = base != nullptr ? facts_->fd : AT_FDCWD;
    char *temp;
    fd_.reset(create_temp_file(name_, O_WRONLY, mode, &temp, dirfd));
    if (fd_) {
      staging_set_temp(&staging_, temp);
      staging_.dirfd = dirfd;
      made_in_facts_dir_ = base != nullptr;
    }
  } else if (const char *base = name_in_facts_dir()) {
    fd_.reset(fd_safer(openat(facts_->fd, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)));
    made_in_facts_dir_ = static_cast<bool>(fd_);
  } else {
    fd_.reset(open_safer(name_, O_WRONLY | O_CREAT | O_EXCL, mode));
  }
  if (!fd_)
    return -1;
  created_ = true;
  return 0;
}

int Destination::hold_link_dir()
{
  char *dir = dir_name(name_);
  dir_fd_.reset(open_safer(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  int err = errno;
  free(dir);
  if (!dir_fd_) {
    errno = err;
    return -1;
  }
  return 0;
}

int Destination::create_link(struct stat *sb, const struct stat &source)
{
  // The link is made, checked and given its attributes relative to its
  // directory as opened now: a directory swapped in later changes nothing.
  if (hold_link_dir() != 0)
    return -1;
  int r;
  bool hard = made_ == Made::hard_link;
  if (staged()) {
    char *temp;
    r = hard ? hard_link_temp_name(link_text_, dir_fd_.get(), name_, &temp)
             : symlink_temp_name(link_text_, dir_fd_.get(), name_, &temp);
    if (r == 0)
      staging_set_temp(&staging_, temp);
  } else if (hard) {
    // A symbolic link given as the source is followed, as a copy reads the
    // file it leads to.
    r = linkat(AT_FDCWD, link_text_, dir_fd_.get(), made_base(), AT_SYMLINK_FOLLOW);
  } else {
    r = symlinkat(link_text_, dir_fd_.get(), made_base());
  }
  if (r != 0)
    return -1;
  created_ = true;
  if (fstatat(dir_fd_.get(), made_base(), sb, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // A link cannot be opened to hold it: what the name shows now is taken
  // for it only when it is the source's inode, or a symbolic link of ours
  // holding our text (another user's file swapped in before this look fails
  // the test). Otherwise no attribute step touches it, and it is never
  // removed as ours.
  bool ours = hard ? sb->st_dev == source.st_dev && sb->st_ino == source.st_ino : is_own_link(*sb);
  if (!ours) {
    lost_errno_ = EPERM;
    return 0;
  }
  dev_ = sb->st_dev;
  ino_ = sb->st_ino;
  identity_known_ = true;
  return 0;
}

bool Destination::is_own_link(const struct stat &sb) const
{
  size_t len = strlen(link_text_);
  if (!S_ISLNK(sb.st_mode) || sb.st_uid != geteuid() || static_cast<size_t>(sb.st_size) != len)
    return false;
  // One byte more than the text shows a longer one.
  std::string text(len + 1, '\0');
  ssize_t n = readlinkat(dir_fd_.get(), made_base(), text.data(), text.size());
  return n >= 0 && static_cast<size_t>(n) == len && text.compare(0, len, link_text_) == 0;
}

int Destination::adopt_link(const struct stat &sb)
{
  if (hold_link_dir() != 0)
    return -1;
  created_ = false;
  dev_ = sb.st_dev;
  ino_ = sb.st_ino;
  identity_known_ = true;
  return 0;
}

Fd Destination::open_hard_link() const
{
  if (made_ != Made::hard_link || lost_errno_ != 0 || !identity_known_) {
    errno = lost_errno_ != 0 ? lost_errno_ : EPERM;
    return Fd();
  }
  Fd fd(fd_safer(openat(dir_fd_.get(), made_base(), attr_open_flags | O_CLOEXEC)));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0)
    return Fd();
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    errno = EPERM;
    return Fd();
  }
  return fd;
}

const char *Destination::made_base() const
{
  return last_component(made_name());
}

int Destination::link_is_held() const
{
  struct stat st;
  if (fstatat(dir_fd_.get(), made_base(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (!identity_known_ || st.st_dev != dev_ || st.st_ino != ino_) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

void Destination::keep_backup(char *backup)
{
  staging_set_backup(&staging_, backup);
}

int Destination::stat(struct stat *sb)
{
  if (is_link()) {
    if (lost_errno_ != 0) {
      errno = lost_errno_;
      return -1;
    }
    if (fstatat(dir_fd_.get(), made_base(), sb, AT_SYMLINK_NOFOLLOW) != 0)
      return -1;
    if (sb->st_dev != dev_ || sb->st_ino != ino_) {
      errno = EPERM;
      return -1;
    }
    return 0;
  }
  if (fstat(fd_.get(), sb) != 0)
    return -1;
  dev_ = sb->st_dev;
  ino_ = sb->st_ino;
  identity_known_ = true;
  if (created_ && S_ISREG(sb->st_mode)) {
    mode_known_ = true;
    mode_ = sb->st_mode & 07777;
    // What the directory passes on holds for a file made in it (through
    // the descriptor the facts were read from: a directory swapped in at
    // its name since then passes on what it has); what its file system
    // tells, for a file on that file system.
    no_acl_ = made_in_facts_dir_ && facts_->no_acl;
    quiet_close_ = facts_ != nullptr && facts_->dev == sb->st_dev && facts_->quiet_close;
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

int Destination::lstat_reached(struct stat *st) const
{
  if (at_name_ != nullptr)
    return fstatat(at_dir_, at_name_, st, AT_SYMLINK_NOFOLLOW);
  return lstat(made_name(), st);
}

int Destination::open_reached(int flags) const
{
  if (at_name_ != nullptr)
    return fd_safer(openat(at_dir_, at_name_, flags | O_CLOEXEC));
  return open_safer(made_name(), flags);
}

bool Destination::name_is_held() const
{
  struct stat st;
  return identity_known_ && lstat_reached(&st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void Destination::recheck_after_replacement()
{
  if (lost_errno_ != 0 || name_is_held())
    return;

  // Replaced: only a file that the program itself can have made is taken.
  Fd repl(open_reached(attr_open_flags));
  if (!repl && errno == EACCES) {
    // Our own file without read permission: it still takes its attributes
    // through a path-only descriptor.
    repl.reset(open_reached(O_PATH | O_NOFOLLOW));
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

void Destination::note_identity()
{
  staging_.identity_known = identity_known_;
  staging_.dir_ours_alone = made_in_facts_dir_ && facts_->ours_alone;
  staging_.dev = dev_;
  staging_.ino = ino_;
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
  if (is_link())
    return (link_is_held() == 0 &&
            fchownat(dir_fd_.get(), made_base(), owner, group, AT_SYMLINK_NOFOLLOW) == 0) ||
           fail(msgid, errno);
  return fd_chown(fd_.get(), owner, group) == 0 || fail(msgid, errno);
}

bool Destination::set_mode(mode_t mode)
{
  const char *msgid = N_("cannot change permissions of %s");
  if (is_link())
    return true;
  if (lost_errno_ != 0)
    return fail(msgid, lost_errno_);
  return fd_chmod(fd_.get(), mode) == 0 || fail(msgid, errno);
}

bool Destination::set_times(const struct timespec ts[2])
{
  const char *msgid = N_("cannot set time stamps for %s");
  if (lost_errno_ != 0)
    return fail(msgid, lost_errno_);
  if (is_link())
    return (link_is_held() == 0 &&
            utimensat(dir_fd_.get(), made_base(), ts, AT_SYMLINK_NOFOLLOW) == 0) ||
           fail(msgid, errno);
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
  if (is_link())
    return true;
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
  dir_fd_.reset();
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
  note_identity();
  return staging_commit(&staging_, name_);
}

bool Destination::commit_later(const char *src, uid_t owner)
{
  if (!close()) {
    abandon();
    return false;
  }
  done_ = true;
  if (keep_backups_ != 0 && identity_known_)
    staging_.bound = Backup_bound{keep_backups_, owner, dev_, ino_};
  keep_backups_ = 0;
  note_identity();
  ledger_add(src, name_, &staging_);
  return true;
}

bool Destination::prune_backups(uid_t owner, bool verbose)
{
  if (keep_backups_ == 0 || !identity_known_)
    return true;
  return prune_numbered_backups(name_, Backup_bound{keep_backups_, owner, dev_, ino_}, verbose);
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

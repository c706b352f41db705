#include "record.h"

#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "fd.h"
#include "full-write.h"
#include "quotearg.h"
#include "system.h"
#include "unending.h"
#include "xstrtol.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

// The name of the id looked up last.
struct NameCache {
  bool valid = false;
  unsigned long id = 0;
  bool has_name = false;
  std::string name;
};

// An owner (or GROUP) NAME without a number in the entry of FILE.
struct Unnumbered {
  std::string file;
  std::string name;
  bool group;
};

// The record of this run.
struct Record {
  int fd = -1;
  const char *file = nullptr;
  const char *root_arg = "/";
  std::string root;  // normalised
  std::string cwd;   // the starting directory, when known
  int cwd_errno = 0; // why it is not known
  int start_fd = -1; // path-only descriptor of the starting directory
  pid_t pid = -1;    // of the process that opened the record

  bool unprivileged = false;
  mtree_id owner{nullptr, 0, true};
  mtree_id group{nullptr, 0, true};

  Digest_algo digest = Digest_algo::none; // --record-digest
  const char *tags = nullptr;             // --record-tags

  std::string queue; // entries waiting for the operand to succeed
  // The queued entries of set-ID files whose owner or group has a name but
  // no number, warned about once the entries are written.
  std::vector<Unnumbered> warnings;
  // A child process that does directory work for the run inherits the
  // queue: its first INHERITED bytes are its parent's, QUEUE_PID queued the
  // rest.
  size_t inherited = 0;
  pid_t queue_pid = -1;
  bool deferred = false;

  NameCache users; // names of the ids last looked up
  NameCache groups;
  bool checking = false; // record_open_check: names checked, nothing written
  Id_source ids;         // where the names of ids are looked up (--ids-from)
};

Unending<Record> rec_;
Record &rec = rec_.value();

// The "./rest" form of NAME below the root, or false when NAME is outside
// it or cannot be placed (a relative NAME, the starting directory unknown;
// errno then holds why).
bool recorded_name(const char *name, std::string *rel)
{
  if (name[0] != '/' && rec.cwd.empty()) {
    errno = rec.cwd_errno;
    return false;
  }
  errno = 0;
  return file_name_under_root(rec.root, normalize_file_name(rec.cwd.c_str(), name), rel);
}

// Fills CACHE with the name NAME of ID.
void know_name(NameCache &cache, unsigned long id, const char *name)
{
  cache.valid = true;
  cache.id = id;
  cache.has_name = mtree_plain_name(name);
  cache.name = cache.has_name ? name : "";
}

// The name of ID in the user (group) database (LOOKUP) as an entry's owner
// or group, or the number; the last answer is kept in CACHE.
mtree_id name_of(NameCache &cache, unsigned long id,
                 bool (*lookup)(const Id_source &, unsigned long, std::string *))
{
  if (!cache.valid || cache.id != id) {
    std::string name;
    if (!lookup(rec.ids, id, &name))
      name.clear();
    know_name(cache, id, name.c_str());
  }
  return {cache.has_name ? cache.name.c_str() : nullptr, id, true};
}

mtree_id user_of(uid_t uid)
{
  return name_of(rec.users, uid, name_of_user);
}

mtree_id group_of(gid_t gid)
{
  return name_of(rec.groups, gid, name_of_group);
}

// Under --unprivileged: ID when it was given, else 0 (with the other
// system's name for it under --ids-from, through LOOKUP).
mtree_id given_or_zero(const mtree_id &id, bool given, mtree_id (*lookup)(unsigned long))
{
  if (given && (id.name != nullptr || id.id != static_cast<unsigned long>(-1)))
    return id;
  if (rec.ids.users != nullptr)
    return lookup(0);
  return {nullptr, 0, true};
}

// Keeps the warnings for the entry of the set-ID file NAME when its OWNER
// or GROUP has a name but no number: an archiver that does not know the
// name either gives the file uid or gid 0.
void keep_unnumbered_warnings(const char *name, const mtree_id &owner, const mtree_id &group)
{
  if (!owner.has_id && owner.name != nullptr)
    rec.warnings.push_back({name, owner.name, false});
  if (!group.has_id && group.name != nullptr)
    rec.warnings.push_back({name, group.name, true});
}

void give_warnings()
{
  for (const Unnumbered &w : rec.warnings)
    if (w.group)
      error(0, 0,
            _("warning: %s: group %s has no number in the record; an archive may give the file "
              "to the root group"),
            quote_n(0, w.file.c_str()), quote_n(1, w.name.c_str()));
    else
      error(0, 0,
            _("warning: %s: owner %s has no number in the record; an archive may give the file "
              "to root"),
            quote_n(0, w.file.c_str()), quote_n(1, w.name.c_str()));
  rec.warnings.clear();
}

// TEXT: a symbolic link's, null for others; WITH_TIME: its time goes in.
void queue_entry(const char *name, const struct stat &st, bool is_dir, bool operand,
                 const std::string *digest = nullptr, const char *text = nullptr,
                 bool with_time = true)
{
  if (rec.fd < 0)
    return;
  std::string rel;
  if (!recorded_name(name, &rel))
    return;
  mtree_entry e;
  e.path = rel.c_str();
  e.is_dir = is_dir;
  if (rec.unprivileged) {
    e.owner = given_or_zero(rec.owner, operand, [](unsigned long id) { return user_of(id); });
    e.group = given_or_zero(rec.group, operand, [](unsigned long id) { return group_of(id); });
  } else {
    e.owner = user_of(st.st_uid);
    e.group = group_of(st.st_gid);
  }
  if (!is_dir && (st.st_mode & (S_ISUID | S_ISGID)) != 0)
    keep_unnumbered_warnings(name, e.owner, e.group);
  e.mode = st.st_mode;
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  if (digest != nullptr) {
    e.digest_key = digest_keyword(rec.digest);
    e.digest = digest->c_str();
  }
  e.tags = rec.tags;
  e.link = text;
  e.has_time = with_time;
  pid_t me = getpid();
  if (me != rec.queue_pid) {
    rec.inherited = rec.queue.size();
    rec.queue_pid = me;
  }
  mtree_append_entry(rec.queue, e);
}

// The digest of the file open as FD (or, when FD is -1, named NAME) into
// *HEX. 0, or -1 with errno.
int digest_of(const char *name, int fd, std::string *hex)
{
  Fd own;
  if (fd < 0) {
    own.reset(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!own)
      return -1;
    fd = own.get();
  }
  if (digest_fd(fd, rec.digest, hex) == 0)
    return 0;
  if (errno != EBADF)
    return -1;
  // A write-only or path-only descriptor: its name under /proc opens
  // exactly this file for reading.
  char proc_name[32];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  Fd reader(open(proc_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!reader)
    return -1;
  return digest_fd(reader.get(), rec.digest, hex);
}

// Takes the exclusive lock of the record. A record that --finish-record
// replaced while this run waited for the lock (the descriptor then has no
// name left) is opened again at its name, which holds the finished one.
// 0, or -1 with errno.
int lock_record(struct stat *st)
{
  for (;;) {
    while (flock(rec.fd, LOCK_EX) != 0)
      if (errno != EINTR)
        return -1;
    if (fstat(rec.fd, st) != 0)
      break;
    if (st->st_nlink != 0)
      return 0;
    flock(rec.fd, LOCK_UN);
    int dir = rec.file[0] == '/' || rec.start_fd < 0 ? AT_FDCWD : rec.start_fd;
    int fd = openat(dir, rec.file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return -1;
    int err = fstat(fd, st) != 0 ? errno : S_ISREG(st->st_mode) ? 0 : EINVAL;
    if (err != 0) {
      close(fd);
      errno = err;
      return -1;
    }
    dup3(fd, rec.fd, O_CLOEXEC);
    close(fd);
  }
  int saved_errno = errno;
  flock(rec.fd, LOCK_UN);
  errno = saved_errno;
  return -1;
}

// Appends TEXT to the record in one write under an exclusive lock, after
// the header when the record is empty. 0, or -1 with errno.
int append_locked(const std::string &text)
{
  struct stat st;
  if (lock_record(&st) != 0)
    return -1;
  int result = -1;
  std::string out;
  if (st.st_size == 0) {
    out = mtree_header;
    out += text;
  }
  const std::string &data = st.st_size == 0 ? out : text;
  if (full_write(rec.fd, data.data(), data.size()) == data.size())
    result = 0;
  int saved_errno = errno;
  flock(rec.fd, LOCK_UN);
  errno = saved_errno;
  return result;
}

// The starting directory and the root of record_open.
void fix_root(const char *file, const char *root)
{
  if (char *cwd = getcwd(nullptr, 0)) {
    rec.cwd = cwd;
    free(cwd);
    rec.start_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (rec.cwd.empty() || rec.start_fd < 0) {
    rec.cwd_errno = errno;
    rec.cwd.clear();
  }
  if (root != nullptr) {
    rec.root_arg = root;
    if (root[0] != '/' && rec.cwd.empty())
      error(EXIT_FAILURE, rec.cwd_errno, _("cannot open record %s"), quote(file));
  }
  rec.root = normalize_file_name(rec.cwd.c_str(), rec.root_arg);
  rec.file = file;
}

// The record opened as FD (errno tells why it is not) is a regular file of
// its own; otherwise the run ends.
void check_opened(const char *file, const Fd &fd)
{
  struct stat st;
  int err = 0;
  if (!fd || fstat(fd.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = ENXIO;
  if (err != 0)
    error(EXIT_FAILURE, err, _("cannot open record %s"), quote(file));
}

// The error with which record_open would fail on FILE, by what can be
// seen without opening it to write (which a FIFO's reader, or a device,
// would notice): 0 when it would open it. An existing name is looked at
// through a path-only descriptor, which opens nothing, and is refused as
// the open refuses it: a symbolic link, a directory, anything the
// effective user may not write, then anything but a regular file. For a
// missing one, which would be created, the name must not be empty or end
// in a slash, and its directory must be one that the effective user may
// search and write.
int record_open_errno(const char *file)
{
  struct stat st;
  Fd fd(open_safer(file, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    if (fstat(fd.get(), &st) != 0)
      return errno;
    if (S_ISLNK(st.st_mode))
      return ELOOP;
    if (S_ISDIR(st.st_mode))
      return EISDIR;
    if (faccessat(AT_FDCWD, file, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return errno;
    return S_ISREG(st.st_mode) ? 0 : ENXIO;
  }
  if (errno != ENOENT || *file == '\0')
    return errno;
  char *dir = dir_name(file);
  bool found = stat(dir, &st) == 0;
  int err = found ? 0 : errno;
  if (found && !S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (found && file[strlen(file) - 1] == '/')
    err = EISDIR;
  else if (found && faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
    err = errno;
  free(dir);
  return err;
}

} // namespace

void record_open(const char *file, const char *root)
{
  fix_root(file, root);
  rec.pid = getpid();
  // Another user who can write the record's directory may have put a link
  // or a FIFO at its name: a link is not followed (nor is a file made where
  // a dangling one points), and the open does not wait for a FIFO's
  // reader. A FIFO that has one, or a device, fails as a FIFO without one
  // does. O_NONBLOCK changes nothing for the writes to a regular file.
  Fd fd(open_safer(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH));
  check_opened(file, fd);
  rec.fd = fd.release();
}

void record_open_check(const char *file, const char *root)
{
  fix_root(file, root);
  if (int err = record_open_errno(file); err != 0)
    error(EXIT_FAILURE, err, _("cannot open record %s"), quote(file));
  rec.checking = true;
}

void record_names_from(const Id_source &ids)
{
  rec.ids = ids;
}

bool record_active()
{
  return rec.fd >= 0;
}

void record_unprivileged_ids(const mtree_id &owner, const mtree_id &group)
{
  rec.unprivileged = true;
  rec.owner = owner;
  rec.group = group;
}

void record_known_names(const char *user, uid_t uid, const char *group, gid_t gid)
{
  if (user != nullptr)
    know_name(rec.users, uid, user);
  if (group != nullptr)
    know_name(rec.groups, gid, group);
}

bool record_check(const char *name)
{
  if (rec.fd < 0 && !rec.checking)
    return true;
  std::string rel;
  if (recorded_name(name, &rel))
    return true;
  if (errno != 0)
    error(0, errno, _("cannot write record %s"), quote(rec.file));
  else
    error(0, 0, _("%s is outside the record root %s"), quote_n(0, name), quote_n(1, rec.root_arg));
  return false;
}

void record_extras(Digest_algo algo, const char *tags)
{
  rec.digest = algo;
  rec.tags = tags;
}

bool record_digest(const char *name, int fd, std::string *hex)
{
  hex->clear();
  if (rec.fd < 0 || rec.digest == Digest_algo::none)
    return true;
  if (digest_of(name, fd, hex) == 0)
    return true;
  error(0, errno, _("cannot read %s"), quote(name));
  return false;
}

bool record_installed_file(const char *name, const struct stat &final, const std::string *digest)
{
  if (rec.fd < 0)
    return true;
  if (rec.digest == Digest_algo::none) {
    queue_entry(name, final, false, true);
    return true;
  }
  std::string hex;
  if (digest == nullptr) {
    if (!record_digest(name, -1, &hex))
      return false;
    digest = &hex;
  }
  queue_entry(name, final, false, true, digest);
  return true;
}

void record_link(const char *name, const struct stat &final, const char *text, bool with_time)
{
  queue_entry(name, final, false, true, nullptr, text, with_time);
}

void record_dir(const char *name, const struct stat &final, bool operand)
{
  queue_entry(name, final, true, operand);
}

int record_stat_dir(const char *name, bool follow, struct stat *st)
{
  if (name[0] != '/' && rec.start_fd < 0) {
    errno = rec.cwd_errno;
    return -1;
  }
  return fstatat(rec.start_fd, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

namespace {

// Writes the queue from byte FROM on and drops that part.
bool write_queue(size_t from)
{
  if (rec.queue.size() <= from)
    return true;
  bool ok = append_locked(rec.queue.substr(from)) == 0;
  if (!ok)
    error(0, errno, _("cannot write record %s"), quote(rec.file));
  rec.queue.resize(from);
  if (from == 0) {
    rec.inherited = 0;
    // Only the entries of files have warnings, and they are written with
    // the whole queue.
    if (ok)
      give_warnings();
    rec.warnings.clear();
  }
  return ok;
}

} // namespace

bool record_commit()
{
  if (rec.fd < 0 || rec.deferred)
    return true;
  return write_queue(0);
}

void record_commit_in_child()
{
  // The entries the child queued itself; what it inherited stays with the
  // parent, which writes it when the operand ends there.
  if (rec.fd >= 0 && getpid() != rec.pid && rec.queue_pid == getpid())
    write_queue(rec.inherited);
}

int record_open_description()
{
  if (rec.fd < 0) {
    errno = EBADF;
    return -1;
  }
  struct stat held, st;
  if (fstat(rec.fd, &held) != 0)
    return -1;
  // Through /proc the very file the descriptor holds; without /proc, the
  // name, which must still lead to that file.
  char proc_name[32];
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", rec.fd);
  int fd = open(proc_name, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int dir = rec.file[0] == '/' || rec.start_fd < 0 ? AT_FDCWD : rec.start_fd;
    fd = openat(dir, rec.file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0)
    return -1;
  if (fstat(fd, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

void record_worker(int fd)
{
  dup3(fd, rec.fd, O_CLOEXEC);
  close(fd);
  rec.pid = getpid();
}

void record_discard()
{
  rec.queue.clear();
  rec.inherited = 0;
  rec.warnings.clear();
}

void record_defer(bool defer)
{
  rec.deferred = defer;
}

bool record_id_of(const char *name, bool known, unsigned long id, unsigned long max, mtree_id *out)
{
  unsigned long n;
  strtol_error err = known ? LONGINT_OK : xstrtoul(name, nullptr, 0, &n);
  if (known)
    *out = {mtree_plain_name(name) ? name : nullptr, id, true};
  else if (err == LONGINT_OK && n <= max)
    *out = {nullptr, n, true};
  else if (err == LONGINT_INVALID && well_formed_account_name(name))
    *out = {name, 0, false}; // the number is the target system's
  else
    return false; // a number out of range, or a malformed name
  return true;
}

bool well_formed_account_name(const char *name)
{
  size_t len = strlen(name);
  if (len == 0 || len > 32 || name[0] == '-')
    return false;
  for (size_t i = 0; i < len; i++) {
    char c = name[i];
    bool portable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!portable && !(c == '$' && i == len - 1 && len > 1))
      return false;
  }
  return true;
}

bool parse_epoch(const char *text, time_t *epoch)
{
  if (*text == '\0')
    return false;
  // time_t is a signed integer type of this platform.
  constexpr time_t max = std::numeric_limits<time_t>::max();
  time_t value = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9')
      return false;
    int digit = *p - '0';
    if (value > (max - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *epoch = value;
  return true;
}

} // namespace qs

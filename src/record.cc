#include "record.h"

#include "error.h"
#include "full-write.h"
#include "quotearg.h"
#include "system.h"
#include "xstrtol.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace qs {

namespace {

// The name of the id looked up last.
struct NameCache {
  bool valid = false;
  unsigned long id = 0;
  bool has_name = false;
  std::string name;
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
  mtree_id owner{nullptr, 0};
  mtree_id group{nullptr, 0};

  std::string queue; // entries waiting for the operand to succeed
  // A child process that does directory work for the run inherits the
  // queue: its first INHERITED bytes are its parent's, QUEUE_PID queued the
  // rest.
  size_t inherited = 0;
  pid_t queue_pid = -1;
  bool deferred = false;

  NameCache users; // names of the ids last looked up
  NameCache groups;
};

Record rec;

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

// The database's name of ID (through LOOKUP, null when it has none) as an
// entry's owner or group, or the number; the last answer is kept in CACHE.
mtree_id name_of(NameCache &cache, unsigned long id, const char *(*lookup)(unsigned long))
{
  if (!cache.valid || cache.id != id) {
    const char *name = lookup(id);
    know_name(cache, id, name != nullptr ? name : "");
  }
  return {cache.has_name ? cache.name.c_str() : nullptr, id};
}

mtree_id user_of(uid_t uid)
{
  return name_of(rec.users, uid, [](unsigned long id) -> const char * {
    const passwd *pw = getpwuid(static_cast<uid_t>(id));
    return pw != nullptr ? pw->pw_name : nullptr;
  });
}

mtree_id group_of(gid_t gid)
{
  return name_of(rec.groups, gid, [](unsigned long id) -> const char * {
    const group *gr = getgrgid(static_cast<gid_t>(id));
    return gr != nullptr ? gr->gr_name : nullptr;
  });
}

// Under --unprivileged: ID when it was given, else 0.
mtree_id given_or_zero(const mtree_id &id, bool given)
{
  if (given && (id.name != nullptr || id.id != static_cast<unsigned long>(-1)))
    return id;
  return {nullptr, 0};
}

void queue_entry(const char *name, const struct stat &st, bool is_dir, bool operand)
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
    e.owner = given_or_zero(rec.owner, operand);
    e.group = given_or_zero(rec.group, operand);
  } else {
    e.owner = user_of(st.st_uid);
    e.group = group_of(st.st_gid);
  }
  e.mode = st.st_mode;
  e.size = st.st_size;
  e.mtime = st.st_mtim;
  pid_t me = getpid();
  if (me != rec.queue_pid) {
    rec.inherited = rec.queue.size();
    rec.queue_pid = me;
  }
  mtree_append_entry(rec.queue, e);
}

// Appends TEXT to the record in one write under an exclusive lock, after
// the header when the record is empty. 0, or -1 with errno.
int append_locked(const std::string &text)
{
  while (flock(rec.fd, LOCK_EX) != 0)
    if (errno != EINTR)
      return -1;
  int result = -1;
  struct stat st;
  if (fstat(rec.fd, &st) == 0) {
    std::string out;
    if (st.st_size == 0) {
      out = mtree_header;
      out += text;
    }
    const std::string &data = st.st_size == 0 ? out : text;
    if (full_write(rec.fd, data.data(), data.size()) == data.size())
      result = 0;
  }
  int saved_errno = errno;
  flock(rec.fd, LOCK_UN);
  errno = saved_errno;
  return result;
}

} // namespace

void record_open(const char *file, const char *root)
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
  rec.pid = getpid();
  rec.fd =
      open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  if (rec.fd < 0)
    error(EXIT_FAILURE, errno, _("cannot open record %s"), quote(file));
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
  if (rec.fd < 0)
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

void record_file(const char *name, const struct stat &final)
{
  queue_entry(name, final, false, true);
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
  if (from == 0)
    rec.inherited = 0;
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

void record_discard()
{
  rec.queue.clear();
  rec.inherited = 0;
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
    *out = {mtree_plain_name(name) ? name : nullptr, id};
  else if (err == LONGINT_OK && n <= max)
    *out = {nullptr, n};
  else if (err == LONGINT_INVALID && well_formed_account_name(name))
    *out = {name, 0};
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

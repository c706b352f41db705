#include "manifest.h"

#include "digest.h"
#include "error.h"
#include "fd.h"
#include "full-write.h"
#include "mtree-read.h"
#include "mtree.h"
#include "prog-fprintf.h"
#include "quotearg.h"
#include "record.h"
#include "sync-file.h"
#include "system.h"
#include "tempname.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

// The entries of a record, one per path (the last one read wins), in byte
// order of their paths.
using Manifest = std::map<std::string, manifest_entry>;

// The record FILE, open as FD, read whole. A line that cannot be read ends
// the run.
Manifest read_manifest(const char *file, int fd)
{
  std::string text;
  char buf[16 * 1024];
  for (off_t pos = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error(EXIT_FAILURE, errno, _("cannot read %s"), quote(file));
    if (n == 0)
      break;
    text.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  std::vector<manifest_entry> entries;
  size_t bad_line = 0;
  if (!mtree_read_all(text, &entries, &bad_line))
    error(EXIT_FAILURE, 0, _("%s:%ju: invalid record entry"), quote(file),
          static_cast<uintmax_t>(bad_line));
  Manifest m;
  for (manifest_entry &e : entries) {
    std::string path = e.path;
    m[path] = std::move(e);
  }
  return m;
}

// The library that computes digests, loaded before the first entry when
// one of M's entries has a digest: without it the run stops.
void load_digests_for(const Manifest &m)
{
  for (const auto &[path, e] : m)
    if (!e.digest_key.empty()) {
      std::string why;
      if (!digest_load(&why))
        error(EXIT_FAILURE, 0, _("cannot compute digests: %s"), why.c_str());
      return;
    }
}

// Opens the record FILE (FLAGS: O_RDONLY or O_RDWR), never through a last
// symbolic link, and requires a regular file; the run ends otherwise.
Fd open_manifest(const char *file, int flags, struct stat *st)
{
  *st = {};
  Fd fd(open(file, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0)
    error(EXIT_FAILURE, errno, _("cannot open record %s"), quote(file));
  if (!S_ISREG(st->st_mode))
    error(EXIT_FAILURE, 0, _("record %s is not a regular file"), quote(file));
  return fd;
}

// Whether ST, the status of a name in the tree, is that of the record
// RECORD_ST (read through the descriptor the record was read from): under
// whatever name the tree holds it, the record is no part of the tree.
bool is_record(const struct stat &st, const struct stat &record_st)
{
  return st.st_dev == record_st.st_dev && st.st_ino == record_st.st_ino;
}

// The root of the tree (--record-root, else "/"), open path-only.
Fd open_root(const Packaging_settings &p)
{
  const char *root = p.record_root != nullptr ? p.record_root : "/";
  Fd fd(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    error(EXIT_FAILURE, errno, _("failed to access %s"), quote(root));
  return fd;
}

// How far a walk from the root to a recorded path got.
enum class Reach {
  found,   // the name exists: ST holds its status
  missing, // a component does not exist
  not_dir, // a leading component is not a directory (a symbolic link...)
  failed,  // another error: ERR
};

// A recorded path looked up below the root: the directory that holds its
// last component (held open, or the root itself), that component, and its
// status.
struct Lookup {
  Reach reach = Reach::failed;
  int err = 0;
  Fd held;
  int dir = -1;
  std::string base;
  struct stat st {};
};

Reach reach_of(int err)
{
  return err == ENOENT                    ? Reach::missing
         : err == ENOTDIR || err == ELOOP ? Reach::not_dir
                                          : Reach::failed;
}

// Walks from ROOT to PATH ("." or "./a/b"), opening each leading component
// path-only without following a symbolic link, and takes the status of the
// last one without following it either.
Lookup look_up(int root, const std::string &path)
{
  Lookup l;
  l.dir = root;
  if (path == ".") {
    l.base = ".";
    l.reach = fstat(root, &l.st) == 0 ? Reach::found : Reach::failed;
    l.err = errno;
    return l;
  }
  size_t start = 2;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    std::string comp = path.substr(start, slash - start);
    int fd = openat(l.dir, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      l.err = errno;
      l.reach = reach_of(l.err);
      return l;
    }
    l.held.reset(fd);
    l.dir = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      l.err = ENOTDIR;
      l.reach = Reach::not_dir;
      return l;
    }
  }
  l.base = path.substr(start);
  if (fstatat(l.dir, l.base.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) != 0) {
    l.err = errno;
    l.reach = reach_of(l.err);
    return l;
  }
  l.reach = Reach::found;
  return l;
}

// The type word of a status, as mtree(5) names the types.
const char *type_word(const struct stat &st)
{
  switch (st.st_mode & S_IFMT) {
  case S_IFREG:
    return "file";
  case S_IFDIR:
    return "dir";
  case S_IFLNK:
    return "link";
  case S_IFIFO:
    return "fifo";
  case S_IFSOCK:
    return "socket";
  case S_IFCHR:
    return "char";
  case S_IFBLK:
    return "block";
  default:
    return "unknown";
  }
}

// The record type of ST, when a record can hold it.
std::optional<mtree_type> type_of(const struct stat &st)
{
  if (S_ISREG(st.st_mode))
    return mtree_type::file;
  if (S_ISDIR(st.st_mode))
    return mtree_type::dir;
  if (S_ISLNK(st.st_mode))
    return mtree_type::link;
  return std::nullopt;
}

// The text of the symbolic link BASE in DIR into *TEXT. 0, or -1 with errno.
int read_link_at(int dir, const std::string &base, std::string *text)
{
  for (size_t size = 256;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = readlinkat(dir, base.c_str(), buf.data(), size);
    if (n < 0)
      return -1;
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      *text = std::move(buf);
      return 0;
    }
  }
}

// The digest of ALGO of the regular file L names into *HEX, read from a
// descriptor opened without following a link, which must still be the file
// whose status L holds. 0; -1 with errno; 1 when the name holds another file
// now.
int digest_at(const Lookup &l, Digest_algo algo, std::string *hex)
{
  Fd fd(openat(l.dir, l.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0)
    return errno == ELOOP ? 1 : -1;
  if (!S_ISREG(st.st_mode) || st.st_dev != l.st.st_dev || st.st_ino != l.st.st_ino)
    return 1;
  return digest_fd(fd.get(), algo, hex);
}

// The parents of PATH below the root, nearest last: "./a/b/c" has "./a" and
// "./a/b".
std::vector<std::string> parents_of(const std::string &path)
{
  std::vector<std::string> out;
  for (size_t slash = path.find('/', 2); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  return out;
}

// Tells the -v line of FORMAT for the recorded path NAME (quoted).
void tell(const char *format, const char *name)
{
  output_begins();
  prog_fprintf(stdout, format, name);
}

// The status line of R's run on one entry, the recorded path NAME (which
// must live as long), from its start to its end.
class Entry_progress {
public:
  Entry_progress(const Manifest_run &r, const char *name) : p_(r.progress)
  {
    if (p_.file != nullptr)
      p_.file(name);
  }
  Entry_progress(const Entry_progress &) = delete;
  Entry_progress &operator=(const Entry_progress &) = delete;
  ~Entry_progress()
  {
    if (p_.done != nullptr)
      p_.done();
  }

private:
  const Manifest_progress &p_;
};

// Starts R's status line for TOTAL entries (0: not known).
void progress_begin(const Manifest_run &r, uintmax_t total)
{
  if (r.progress.start != nullptr)
    r.progress.start(total);
}

// ---- --finish-record ----

// The owner or group that an entry the record lacked gets: NAME (-o or -g)
// as the run resolves it (in IDS), else id 0.
void set_added_id(const Id_source &ids, const char *name, bool is_user, manifest_entry *e)
{
  std::string *text = is_user ? &e->uname : &e->gname;
  bool *has_name = is_user ? &e->has_uname : &e->has_gname;
  unsigned long *id = is_user ? &e->uid : &e->gid;
  bool *has_id = is_user ? &e->has_uid : &e->has_gid;
  *has_id = true;
  *id = 0;
  if (name == nullptr)
    return;
  unsigned long known_id = 0;
  bool known = is_user ? id_of_user(ids, name, &known_id) : id_of_group(ids, name, &known_id);
  mtree_id got{nullptr, 0, false};
  if (!record_id_of(name, known, known_id, UINT32_MAX, &got))
    return; // validation let only resolvable names through
  if (got.name != nullptr) {
    *has_name = true;
    *text = got.name;
  }
  // A name the database does not know has no number to go with it.
  *has_id = known || got.name == nullptr;
  *id = got.id;
}

class Finisher {
public:
  Finisher(const Manifest_run &r, const struct stat &record_st) : r_(r), record_st_(record_st) {}

  // Brings E up to date from the tree (L found it). False when the tree
  // holds nothing a record can list there.
  bool refresh(manifest_entry *e, const Lookup &l)
  {
    std::optional<mtree_type> t = type_of(l.st);
    if (!t || is_record(l.st, record_st_))
      return false;
    e->type = *t;
    e->has_mode = true;
    e->mode = l.st.st_mode & 07777;
    e->has_size = *t == mtree_type::file;
    e->size = e->has_size ? static_cast<intmax_t>(l.st.st_size) : 0;
    e->has_link = *t == mtree_type::link;
    e->link.clear();
    if (e->has_link && read_link_at(l.dir, l.base, &e->link) != 0)
      error(EXIT_FAILURE, errno, _("cannot read %s"), quote(e->path.c_str()));
    Digest_algo algo = Digest_algo::none;
    if (*t == mtree_type::file)
      algo = r_.packaging.record_digest != Digest_algo::none
                 ? r_.packaging.record_digest
                 : digest_algo_of_keyword(e->digest_key.c_str());
    e->digest_key.clear();
    e->digest.clear();
    if (algo != Digest_algo::none) {
      int r = digest_at(l, algo, &e->digest);
      if (r != 0)
        error(EXIT_FAILURE, r < 0 ? errno : EAGAIN, _("cannot read %s"), quote(e->path.c_str()));
      e->digest_key = digest_keyword(algo);
    }
    e->has_time = true;
    e->time = l.st.st_mtim;
    if (r_.packaging.clamp_mtime &&
        (e->time.tv_sec > r_.packaging.clamp_epoch ||
         (e->time.tv_sec == r_.packaging.clamp_epoch && e->time.tv_nsec > 0)))
      e->time = {r_.packaging.clamp_epoch, 0};
    return true;
  }

  // Adds an entry for every name below the directory DIR (recorded as
  // PREFIX) that M lacks, descending into the directories.
  void add_missing(int dir, const std::string &prefix, Manifest *m, std::set<std::string> *added)
  {
    Fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR *d = fd ? fdopendir(fd.get()) : nullptr;
    if (d == nullptr) {
      error(EXIT_FAILURE, errno, _("cannot read %s"), quote(prefix.c_str()));
      return;
    }
    fd.release();
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *de = readdir(d)) {
      if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
        names.emplace_back(de->d_name);
      errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err != 0)
      error(EXIT_FAILURE, err, _("cannot read %s"), quote(prefix.c_str()));
    for (const std::string &name : names) {
      std::string path = prefix;
      path += '/';
      path += name;
      Lookup l;
      l.dir = dir;
      l.base = name;
      if (fstatat(dir, name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
          continue;
        error(EXIT_FAILURE, errno, _("failed to access %s"), quote(path.c_str()));
      }
      if (!type_of(l.st) || is_record(l.st, record_st_))
        continue;
      if (m->find(path) == m->end()) {
        Entry_progress progress(r_, path.c_str());
        manifest_entry e;
        e.path = path;
        set_added_id(r_.ids, r_.owner_name, true, &e);
        set_added_id(r_.ids, r_.group_name, false, &e);
        if (r_.packaging.record_tags != nullptr) {
          e.has_tags = true;
          e.tags = r_.packaging.record_tags;
        }
        refresh(&e, l);
        (*m)[path] = std::move(e);
        added->insert(path);
      }
      if (S_ISDIR(l.st.st_mode)) {
        Fd sub(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
          error(EXIT_FAILURE, errno, _("cannot read %s"), quote(path.c_str()));
        add_missing(sub.get(), path, m, added);
      }
    }
  }

private:
  const Manifest_run &r_;
  struct stat record_st_;
};

// Writes TEXT under a new name beside FILE (with the owner, group and
// permission bits of OLD, FILE's status) and renames it over FILE. False
// after "cannot write record %s".
bool replace_record(const char *file, const std::string &text, const struct stat &old)
{
  char *temp = nullptr;
  Fd fd(create_temp_file(file, O_WRONLY, S_IRUSR | S_IWUSR, &temp));
  // The user whose builds append to the record keeps it: a superuser that
  // finishes it gives it back. Another user cannot (EPERM), and the record,
  // whole all the same, becomes theirs.
  if (fd && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    int r = fchown(fd.get(), old.st_uid, old.st_gid);
    static_cast<void>(r);
  }
  bool ok = fd && fchmod(fd.get(), old.st_mode & 07777) == 0 &&
            full_write(fd.get(), text.data(), text.size()) == text.size() &&
            sync_fd(fd.get()) == 0 && fd.close() == 0 && rename(temp, file) == 0;
  int err = errno;
  if (!ok) {
    if (temp != nullptr)
      unlink(temp);
    error(0, err, _("cannot write record %s"), quote(file));
  }
  free(temp);
  return ok;
}

} // namespace

int finish_record(const Manifest_run &run)
{
  const char *file = run.file;
  struct stat st;
  Fd fd;
  // The lock is held to the rename: a run that appends meanwhile waits,
  // then finds the new record at the name. So does another finishing run,
  // which then reads the new record.
  do {
    // A preview only reads it: it takes no lock and needs no right to
    // write it.
    fd = open_manifest(file, run.preview ? O_RDONLY : O_RDWR, &st);
    if (run.preview)
      break;
    while (flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        error(EXIT_FAILURE, errno, _("cannot open record %s"), quote(file));
    if (fstat(fd.get(), &st) != 0)
      error(EXIT_FAILURE, errno, _("cannot open record %s"), quote(file));
  } while (st.st_nlink == 0);
  Manifest m = read_manifest(file, fd.get());
  Fd root = open_root(run.packaging);
  load_digests_for(m);
  Finisher fin(run, st);
  // The names it adds are known only at the end.
  progress_begin(run, 0);

  for (auto it = m.begin(); it != m.end();) {
    Entry_progress progress(run, it->first.c_str());
    Lookup l = look_up(root.get(), it->first);
    if (l.reach == Reach::failed)
      error(EXIT_FAILURE, l.err, _("failed to access %s"), quote(it->first.c_str()));
    if (l.reach == Reach::found && fin.refresh(&it->second, l)) {
      ++it;
      continue;
    }
    if (run.verbose)
      tell(_("dropping %s"), quote(it->first.c_str()));
    it = m.erase(it);
  }
  std::set<std::string> added;
  fin.add_missing(root.get(), ".", &m, &added);
  if (run.verbose)
    for (const std::string &path : added)
      tell(_("adding %s"), quote(path.c_str()));
  if (run.preview)
    return EXIT_SUCCESS;

  std::string text = mtree_header;
  for (const auto &[path, e] : m)
    mtree_append_manifest_entry(text, e);
  return replace_record(file, text, st) ? EXIT_SUCCESS : EXIT_FAILURE;
}

// ---- --verify ----

namespace {

// Owner and group texts and ids, looked up once each.
class Ids {
public:
  explicit Ids(const Id_source &src) : src_(src) {}

  // The id that the recorded NAME (or, when the name is unknown here or
  // missing, the recorded ID) stands for; none when neither gives one.
  std::optional<unsigned long> user(const manifest_entry &e)
  {
    return resolve(e.has_uname, e.uname, e.has_uid, e.uid, true);
  }
  std::optional<unsigned long> group(const manifest_entry &e)
  {
    return resolve(e.has_gname, e.gname, e.has_gid, e.gid, false);
  }
  // The name of the user (group) ID, else its number.
  std::string user_text(unsigned long id)
  {
    return text(id, true);
  }
  std::string group_text(unsigned long id)
  {
    return text(id, false);
  }

private:
  std::optional<unsigned long> resolve(bool has_name, const std::string &name, bool has_id,
                                       unsigned long id, bool is_user)
  {
    if (has_name) {
      auto &cache = is_user ? users_ : groups_;
      auto it = cache.find(name);
      if (it == cache.end()) {
        std::optional<unsigned long> found;
        unsigned long id_found;
        if (is_user ? id_of_user(src_, name.c_str(), &id_found)
                    : id_of_group(src_, name.c_str(), &id_found))
          found = id_found;
        it = cache.emplace(name, found).first;
      }
      if (it->second)
        return it->second;
    }
    if (has_id)
      return id;
    return std::nullopt;
  }

  std::string text(unsigned long id, bool is_user)
  {
    auto &cache = is_user ? user_names_ : group_names_;
    auto it = cache.find(id);
    if (it == cache.end()) {
      std::string t;
      if (!(is_user ? name_of_user(src_, id, &t) : name_of_group(src_, id, &t)))
        t = std::to_string(id);
      it = cache.emplace(id, t).first;
    }
    return it->second;
  }

  const Id_source &src_;
  std::map<std::string, std::optional<unsigned long>> users_, groups_;
  std::map<unsigned long, std::string> user_names_, group_names_;
};

// The recorded owner (group) text of E.
std::string recorded_id_text(bool has_name, const std::string &name, unsigned long id)
{
  return has_name ? name : std::to_string(id);
}

// One line of a difference on standard output.
[[gnu::format(printf, 1, 2)]] void difference(const char *format, ...)
{
  output_begins();
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
}

// Whether one of the parents of PATH is in SET.
bool below_any(const std::set<std::string> &set, const std::string &path)
{
  if (set.empty())
    return false;
  for (const std::string &p : parents_of(path))
    if (set.count(p) != 0)
      return true;
  return false;
}

} // namespace

int verify_record(const Manifest_run &run)
{
  const char *file = run.file;
  struct stat st;
  // Held open to the end, so that no other file takes its inode meanwhile.
  Fd fd = open_manifest(file, O_RDONLY, &st);
  Manifest m = read_manifest(file, fd.get());
  load_digests_for(m);
  Fd root = open_root(run.packaging);
  Ids ids(run.ids);
  bool differs = false;
  progress_begin(run, m.size());
  // Recorded directories found to be something else: what lies below them
  // is not looked at.
  std::set<std::string> not_dirs;
  for (const auto &[path, e] : m) {
    Entry_progress progress(run, path.c_str());
    if (below_any(not_dirs, path))
      continue;
    const char *name = quote(path.c_str());
    Lookup l = look_up(root.get(), path);
    if (l.reach == Reach::failed) {
      error(0, l.err, _("failed to access %s"), name);
      differs = true;
      continue;
    }
    // The record is not compared with itself.
    if (l.reach == Reach::found && is_record(l.st, st))
      continue;
    if (l.reach != Reach::found) {
      difference(_("%s: missing"), name);
      differs = true;
      if (e.type == mtree_type::dir)
        not_dirs.insert(path);
      continue;
    }
    std::optional<mtree_type> t = type_of(l.st);
    if (!t || *t != e.type) {
      difference(_("%s: type %s, recorded %s"), name, type_word(l.st), mtree_type_word(e.type));
      differs = true;
      if (e.type == mtree_type::dir)
        not_dirs.insert(path);
      continue;
    }
    if (e.type == mtree_type::link) {
      std::string text;
      if (read_link_at(l.dir, l.base, &text) != 0) {
        error(0, errno, _("cannot read %s"), name);
        differs = true;
        continue;
      }
      if (text != e.link) {
        difference(_("%s: link %s, recorded %s"), name, quote_n(1, text.c_str()),
                   quote_n(2, e.link.c_str()));
        differs = true;
      }
    }
    if (e.has_mode && (l.st.st_mode & 07777) != e.mode) {
      difference(_("%s: mode %04o, recorded %04o"), name,
                 static_cast<unsigned>(l.st.st_mode & 07777), static_cast<unsigned>(e.mode));
      differs = true;
    }
    if (e.has_uname || e.has_uid) {
      std::optional<unsigned long> want = ids.user(e);
      if (!want || *want != l.st.st_uid) {
        difference(_("%s: owner %s, recorded %s"), name, ids.user_text(l.st.st_uid).c_str(),
                   recorded_id_text(e.has_uname, e.uname, e.uid).c_str());
        differs = true;
      }
    }
    if (e.has_gname || e.has_gid) {
      std::optional<unsigned long> want = ids.group(e);
      if (!want || *want != l.st.st_gid) {
        difference(_("%s: group %s, recorded %s"), name, ids.group_text(l.st.st_gid).c_str(),
                   recorded_id_text(e.has_gname, e.gname, e.gid).c_str());
        differs = true;
      }
    }
    if (e.type != mtree_type::file)
      continue;
    if (e.has_size && l.st.st_size != e.size) {
      difference(_("%s: size %jd, recorded %jd"), name, static_cast<intmax_t>(l.st.st_size),
                 static_cast<intmax_t>(e.size));
      differs = true;
      continue; // the content differs too, for a reason already given
    }
    Digest_algo algo = digest_algo_of_keyword(e.digest_key.c_str());
    if (algo != Digest_algo::none) {
      std::string hex;
      int r = digest_at(l, algo, &hex);
      if (r < 0) {
        error(0, errno, _("cannot read %s"), name);
        differs = true;
      } else if (r > 0 || hex != e.digest) {
        difference(_("%s: content differs"), name);
        differs = true;
      }
    }
  }
  return differs ? EXIT_FAILURE : EXIT_SUCCESS;
}

// ---- --uninstall ----

namespace {

// Whether the file or link L found is still what E recorded: its type, its
// size, and its digest where one is recorded, else its mode; a link's text.
// -1 with errno when it cannot be read.
int still_installed(const manifest_entry &e, const Lookup &l)
{
  std::optional<mtree_type> t = type_of(l.st);
  if (!t || *t != e.type)
    return 0;
  if (e.type == mtree_type::link) {
    std::string text;
    if (read_link_at(l.dir, l.base, &text) != 0)
      return -1;
    return text == e.link;
  }
  if (e.has_size && l.st.st_size != e.size)
    return 0;
  Digest_algo algo = digest_algo_of_keyword(e.digest_key.c_str());
  if (algo == Digest_algo::none)
    return !e.has_mode || (l.st.st_mode & 07777) == e.mode;
  std::string hex;
  int r = digest_at(l, algo, &hex);
  if (r < 0)
    return -1;
  return r == 0 && hex == e.digest;
}

// In a preview: whether the directory L found, the recorded PATH, would be
// empty once the recorded paths in GONE were removed. One that cannot be
// read counts as not empty.
bool would_be_empty(const Lookup &l, const std::string &path, const std::set<std::string> &gone)
{
  Fd fd(openat(l.dir, l.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR *d = fd ? fdopendir(fd.get()) : nullptr;
  if (d == nullptr)
    return false;
  fd.release();
  bool empty = true;
  while (const dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 &&
        gone.count(path + "/" + de->d_name) == 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

} // namespace

int uninstall_record(const Manifest_run &run)
{
  bool remove = !run.preview;
  const char *file = run.file;
  struct stat st;
  // Held open to the end, so that no other file takes its inode meanwhile.
  Fd fd = open_manifest(file, O_RDONLY, &st);
  Manifest m = read_manifest(file, fd.get());
  load_digests_for(m);
  Fd root = open_root(run.packaging);
  int status = EXIT_SUCCESS;
  // In a preview: the paths it would have removed.
  std::set<std::string> gone;
  progress_begin(run, m.size() - m.count("."));

  // Files and links first, then the directories, deepest first: a path
  // sorts after its parents.
  for (int pass = 0; pass < 2; pass++) {
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      const std::string &path = it->first;
      const manifest_entry &e = it->second;
      bool is_dir = e.type == mtree_type::dir;
      if (is_dir != (pass == 1) || path == ".")
        continue; // the root itself stays
      Entry_progress progress(run, path.c_str());
      const char *name = quote(path.c_str());
      Lookup l = look_up(root.get(), path);
      if (l.reach == Reach::missing)
        continue;
      if (l.reach == Reach::not_dir) {
        error(0, 0, _("keeping %s: a parent is not a directory"), name);
        status = EXIT_FAILURE;
        continue;
      }
      if (l.reach == Reach::failed) {
        error(0, l.err, _("cannot remove %s"), name);
        status = EXIT_FAILURE;
        continue;
      }
      // The record is never touched, whatever name its entry gives it: it
      // is passed over silently, as the root is.
      if (is_record(l.st, st))
        continue;
      if (is_dir) {
        if (!S_ISDIR(l.st.st_mode)) {
          error(0, 0, _("keeping %s: changed since it was installed"), name);
          status = EXIT_FAILURE;
        } else if (remove ? unlinkat(l.dir, l.base.c_str(), AT_REMOVEDIR) == 0
                          : would_be_empty(l, path, gone)) {
          gone.insert(path);
          if (run.verbose)
            tell(_("removed directory %s"), name);
        } else if (remove && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
          error(0, errno, _("cannot remove %s"), name);
          status = EXIT_FAILURE;
        }
        continue;
      }
      int r = still_installed(e, l);
      if (r < 0) {
        error(0, errno, _("cannot read %s"), name);
        status = EXIT_FAILURE;
      } else if (r == 0) {
        error(0, 0, _("keeping %s: changed since it was installed"), name);
        status = EXIT_FAILURE;
      } else if (!remove || unlinkat(l.dir, l.base.c_str(), 0) == 0) {
        gone.insert(path);
        if (run.verbose)
          tell(_("removed %s"), name);
      } else if (remove && errno != ENOENT) {
        error(0, errno, _("cannot remove %s"), name);
        status = EXIT_FAILURE;
      }
    }
  }
  return status;
}

} // namespace qs

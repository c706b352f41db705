// --jobs: worker processes for the pairs of --pairs-from (see jobs.h).
//
// The channel of a worker is one stream socket. The first process sends
// 'P' (a pair: its number and the two names) and at the end of the list
// 'E'. Under --all-or-nothing the worker then answers with an 'I' for each
// file it staged (the pair's number and the ledger item) and 'D' with its
// result; the first process either takes the files over ('R', answered
// with 'K' once the worker no longer removes them on a signal), commits
// them and tells each worker to write its record entries ('C') or drop
// them ('A'), or has every worker remove what it staged ('X').
//
// With the status line, a worker also sends, while it installs its pairs,
// 'N' (the name of the destination it begins), 'B' (a number of bytes
// written) and 'F' (a file done); they come before any answer to 'E'.
//
// Between the pairs the first process sends 'S' (after every few pairs, and
// before a pair that depends on those it has sent), which the worker
// answers with 'S' once it has done every pair before it; so the first
// process knows which pairs may still be in flight. The answers come
// before any answer to 'E', among the reports to the status line.
#include "jobs.h"

#include "cleanup-signals.h"
#include "debuginfo.h"
#include "dirname.h"
#include "error.h"
#include "fcntl-safer.h"
#include "progress.h"
#include "quotearg.h"
#include "record.h"
#include "replace.h"
#include "system.h"
#include "xstrtol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs {

namespace {

// What may wait in a channel: enough pairs for a worker to go on with while
// the first process reads the list, few enough that the pairs in flight stay
// a small number per worker.
constexpr int channel_bytes = 32 * 1024;
// The first process sends a worker's pairs once this many bytes wait.
constexpr size_t batch_bytes = 2048;
// An 'S' follows every this many pairs of a worker, and it may have this
// many of them unanswered: so it never has more than a few groups of pairs
// in flight, while it still has pairs to go on with.
constexpr size_t group_pairs = 128;
constexpr size_t open_groups = 4;
// The directories a Dir_cache holds at most.
constexpr size_t dir_cache_max = 4096;
// The worker of a name in flight that pairs of several workers have.
constexpr int several_jobs = -1;
// Whom a pair waits for: no worker, or every worker (or one, by number).
constexpr int no_job = -1, every_job = -2;

// Reads a channel in blocks.
class Reader {
public:
  explicit Reader(int fd) : fd_(fd) {}

  // Takes TEXT (at most a block) as what the channel gives first.
  void preload(const std::string &text)
  {
    len_ = std::min(text.size(), sizeof buf_);
    memcpy(buf_, text.data(), len_);
    pos_ = 0;
  }

  // The next N bytes into P; false at the end of the channel or on an error.
  bool get(void *p, size_t n)
  {
    char *to = static_cast<char *>(p);
    while (n > 0) {
      if (pos_ == len_ && !fill())
        return false;
      size_t k = std::min(n, len_ - pos_);
      memcpy(to, buf_ + pos_, k);
      pos_ += k;
      to += k;
      n -= k;
    }
    return true;
  }

  bool get_u64(uint64_t *v)
  {
    return get(v, sizeof *v);
  }

  bool get_string(std::string *s)
  {
    uint64_t n;
    if (!get_u64(&n) || n > PATH_MAX * 4)
      return false;
    s->resize(n);
    return get(s->data(), n);
  }

private:
  bool fill()
  {
    for (;;) {
      ssize_t r = read(fd_, buf_, sizeof buf_);
      if (r > 0) {
        pos_ = 0;
        len_ = r;
        return true;
      }
      if (r == 0 || errno != EINTR)
        return false;
    }
  }

  int fd_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
};

void put(std::string *out, const void *p, size_t n)
{
  out->append(static_cast<const char *>(p), n);
}

void put_u64(std::string *out, uint64_t v)
{
  put(out, &v, sizeof v);
}

void put_string(std::string *out, const std::string &s)
{
  put_u64(out, s.size());
  out->append(s);
}

// Sends all of OUT on SOCK, waiting for room; false when the other end is
// gone.
bool send_all(int sock, std::string *out)
{
  size_t done = 0;
  while (done < out->size()) {
    ssize_t w = send(sock, out->data() + done, out->size() - done, MSG_NOSIGNAL);
    if (w >= 0)
      done += w;
    else if (errno != EINTR)
      return false;
  }
  out->clear();
  return true;
}

void put_item(std::string *out, uintmax_t pair, const Ledger_item &item)
{
  out->push_back('I');
  put_u64(out, pair);
  put_string(out, item.src);
  put_string(out, item.dst);
  put_string(out, item.temp);
  put_string(out, item.backup);
  put_u64(out, item.bound.keep);
  put_u64(out, item.bound.owner);
  put_u64(out, item.bound.dev);
  put_u64(out, item.bound.ino);
  put_u64(out, item.identity_known);
  put_u64(out, item.dev);
  put_u64(out, item.ino);
}

bool get_item(Reader &in, uintmax_t *pair, Ledger_item *item)
{
  uint64_t p, keep, owner, bdev, bino, known, dev, ino;
  if (!(in.get_u64(&p) && in.get_string(&item->src) && in.get_string(&item->dst) &&
        in.get_string(&item->temp) && in.get_string(&item->backup) && in.get_u64(&keep) &&
        in.get_u64(&owner) && in.get_u64(&bdev) && in.get_u64(&bino) && in.get_u64(&known) &&
        in.get_u64(&dev) && in.get_u64(&ino)))
    return false;
  *pair = p;
  item->bound.keep = keep;
  item->bound.owner = static_cast<uid_t>(owner);
  item->bound.dev = bdev;
  item->bound.ino = bino;
  item->identity_known = known != 0;
  item->dev = dev;
  item->ino = ino;
  return true;
}

// The directory DIR (as a pair names it) as an absolute name: every
// existing component taken as the file system resolves it (symbolic links
// followed, "." and ".." as they lead), and from the first component that
// does not exist yet on, the name as written, without "." and empty
// components, and with ".." taking off the component before it, as making
// the directories would. A name does not change once the directories it
// names are made, so every pair of one destination gets the same.
std::string canonical_dir(const std::string &dir)
{
  static std::string cwd = [] {
    char *d = getcwd(nullptr, 0);
    std::string r = d != nullptr ? d : ".";
    free(d);
    return r;
  }();
  std::string path = dir[0] == '/' ? "" : (cwd == "/" ? "" : cwd);
  // The components still to go, the next one last.
  std::vector<std::string> todo;
  auto push_components = [&todo](const std::string &text) {
    std::vector<std::string> parts = name_components(text);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(dir);
  // From the first missing component on, nothing is looked up; a ".."
  // that goes back above it leads to existing directories again.
  bool missing = false;
  size_t missing_at = 0;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".")
      continue;
    if (c == "..") {
      size_t slash = path.rfind('/');
      path.erase(slash == std::string::npos ? 0 : slash);
      if (missing && path.size() < missing_at)
        missing = false;
      continue;
    }
    std::string next = path;
    next += '/';
    next += c;
    struct stat st;
    if (!missing && lstat(next.c_str(), &st) != 0) {
      missing = true;
      missing_at = next.size();
    } else if (!missing && S_ISLNK(st.st_mode) && links < 40) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(n);
        links++;
        if (target[0] == '/')
          path.clear();
        push_components(target);
        continue;
      }
    }
    path = std::move(next);
  }
  return path.empty() ? "/" : path;
}

// A worker's channel, for its reports to the status line.
int report_sock = -1;

void send_report(std::string *msg)
{
  send_all(report_sock, msg);
}

void report_file(const char *name)
{
  std::string msg(1, 'N');
  put_string(&msg, name);
  send_report(&msg);
}

void report_bytes(uintmax_t n)
{
  std::string msg(1, 'B');
  put_u64(&msg, n);
  send_report(&msg);
}

void report_done()
{
  std::string msg(1, 'F');
  send_report(&msg);
}

// Writes out the whole lines of TEXT (all of it when ALL) to descriptor FD,
// the status line cleared first, and keeps the rest.
void write_lines(int fd, std::string *text, bool all)
{
  size_t end = all ? text->size() : text->rfind('\n');
  if (end == std::string::npos) {
    // A line longer than a pipe holds goes out as it comes.
    if (text->size() < size_t{64} * 1024)
      return;
    end = text->size();
  } else if (!all) {
    end++;
  }
  if (end == 0)
    return;
  progress_clear();
  FILE *stream = fd == 1 ? stdout : stderr;
  fflush(stdout);
  fwrite(text->data(), 1, end, stream);
  fflush(stream);
  text->erase(0, end);
}

// FNV-1a.
constexpr uint64_t hash_basis = 14695981039346656037ULL;
uint64_t hash_bytes(const char *p, size_t n, uint64_t h = hash_basis)
{
  for (size_t i = 0; i < n; i++)
    h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  return h;
}

// Empties CACHE when N more directories would take it over its bound (so
// that what it holds stays put while they are added).
void make_room(Dir_cache *cache, size_t n)
{
  if (cache->canonical.size() + n > dir_cache_max) {
    cache->canonical.clear();
    cache->new_parts.clear();
    cache->cleared = true;
  }
}

// The directory DIR as CACHE has it, resolved now if it has not.
const Dir_cache::Dir &resolved(const std::string &dir, Dir_cache *cache)
{
  auto it = cache->canonical.find(dir);
  if (it != cache->canonical.end())
    return it->second;
  Dir_cache::Dir d;
  d.name = canonical_dir(dir);
  uint64_t h = hash_basis;
  for (size_t i = 0; i < d.name.size(); i++) {
    if (d.name[i] == '/' && i > 0)
      d.parts.push_back(h);
    h = hash_bytes(&d.name[i], 1, h);
  }
  if (d.name.size() > 1)
    d.parts.push_back(h);
  cache->new_parts.insert(cache->new_parts.end(), d.parts.begin(), d.parts.end());
  return cache->canonical.emplace(dir, std::move(d)).first->second;
}

// A name of a pair: its directory, and where its last component is (without
// the slashes that may follow it).
struct Placed {
  const Dir_cache::Dir *dir;
  size_t base, end;
};

Placed place(const std::string &name, Dir_cache *cache)
{
  size_t end = name.size();
  while (end > 1 && name[end - 1] == '/')
    end--;
  size_t base = name.rfind('/', end - 1);
  base = base == std::string::npos ? 0 : base + 1;
  return {&resolved(base == 0 ? "." : name.substr(0, base), cache), base, end};
}

// Which of N workers gets the pairs whose destination is NAME, placed as P.
size_t job_hash(const Placed &p, const std::string &name, size_t n)
{
  const std::string &canon = p.dir->name;
  uint64_t h = hash_bytes(canon.data(), canon.size() + 1);
  h = hash_bytes(name.data() + p.base, p.end - p.base, h);
  return h % n;
}

// The name of a pair as its dependencies go by it: the hash of its canonical
// name (as resolved() hashes each part), and those of the N directories it
// lies in (outermost first; the last is the one it is in).
struct Name_hashes {
  uint64_t name;
  const uint64_t *dirs;
  size_t n;
  uint64_t dir() const
  {
    return n > 0 ? dirs[n - 1] : hash_basis;
  }
};

Name_hashes hashes_of(const std::string &name, const Placed &p, Dir_cache *cache)
{
  size_t len = p.end - p.base;
  const char *last = name.data() + p.base;
  if ((len == 1 && last[0] == '.') || (len == 2 && last[0] == '.' && last[1] == '.')) {
    // A directory named by a way back, as it resolves.
    const std::vector<uint64_t> &parts = resolved(name, cache).parts;
    if (parts.empty())
      return {hash_bytes("/", 1), nullptr, 0};
    return {parts.back(), parts.data(), parts.size() - 1};
  }
  const std::vector<uint64_t> &parts = p.dir->parts;
  uint64_t h = hash_bytes("/", 1, parts.empty() ? hash_basis : parts.back());
  return {hash_bytes(last, len, h), parts.data(), parts.size()};
}

// A table of V by hashes, which are spread well already: open addressing
// with linear probing, at most half full. The hash 0 marks a free slot and
// is taken as 1; names that share a slot cost at worst a wait not needed.
template <class V> class Hash_slots {
public:
  // The value of KEY, or null.
  V *find(uint64_t key)
  {
    key += key == 0;
    if (slots_.empty())
      return nullptr;
    for (size_t i = key & mask();; i = (i + 1) & mask()) {
      if (slots_[i].key == key)
        return &slots_[i].value;
      if (slots_[i].key == 0)
        return nullptr;
    }
  }

  // The value of KEY, made if there was none (*MADE: whether it was).
  V &get(uint64_t key, bool *made = nullptr)
  {
    key += key == 0;
    if (used_ * 2 >= slots_.size())
      grow();
    size_t i = key & mask();
    for (; slots_[i].key != 0; i = (i + 1) & mask())
      if (slots_[i].key == key) {
        if (made != nullptr)
          *made = false;
        return slots_[i].value;
      }
    slots_[i].key = key;
    used_++;
    if (made != nullptr)
      *made = true;
    return slots_[i].value;
  }

  // Removes KEY, which is there.
  void erase(uint64_t key)
  {
    key += key == 0;
    size_t i = key & mask();
    while (slots_[i].key != key)
      i = (i + 1) & mask();
    // Each entry after the hole moves up into it unless that would put it
    // before the slot it belongs in.
    for (size_t j = (i + 1) & mask(); slots_[j].key != 0; j = (j + 1) & mask())
      if (((j - slots_[j].key) & mask()) >= ((j - i) & mask())) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    slots_[i] = Slot{};
    used_--;
  }

  void clear()
  {
    slots_.clear();
    used_ = 0;
  }

private:
  struct Slot {
    uint64_t key = 0;
    V value{};
  };

  size_t mask() const
  {
    return slots_.size() - 1;
  }

  void grow()
  {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    used_ = 0;
    for (Slot &slot : old)
      if (slot.key != 0)
        get(slot.key) = std::move(slot.value);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Names of pairs that may still be in flight, as Name_hashes (told apart by
// their hashes alone): each name (how many pairs, the worker they went to
// or several_jobs, and whether it is a part of a directory that the
// Dir_cache has taken in), the directories they lie in, and every directory
// those lie in (how many of the former lie in each).
struct Names_in_flight {
  struct Name {
    uint32_t count = 0;
    int worker = 0;
    bool leads = false;
  };
  struct Dir {
    uint32_t count = 0;
    std::vector<uint64_t> parts; // itself and the directories it lies in
  };
  Hash_slots<Name> names;
  Hash_slots<Dir> dirs;
  Hash_slots<uint32_t> above;
  size_t leading = 0; // the names that lead to a directory
};

// Whether a name in SET is H, or lies in H, or H lies in it: which workers
// a pair dealt to worker K that reads or writes H waits for. Adds to *WAIT
// (no_job, a worker, or every_job).
void depends(Names_in_flight *set, const Name_hashes &h, size_t k, int *wait)
{
  auto on = [&](int worker) {
    if (worker == static_cast<int>(k))
      return;
    if (*wait == no_job)
      *wait = worker == several_jobs ? every_job : worker;
    else if (*wait != worker)
      *wait = every_job;
  };
  if (const Names_in_flight::Name *name = set->names.find(h.name))
    on(name->worker);
  // Under a name of the set: the workers are not known.
  if (set->above.find(h.name) != nullptr)
    on(several_jobs);
  // H lies under a name of the set only if that name leads to a directory.
  for (size_t i = 0; set->leading > 0 && i < h.n && *wait != every_job; i++)
    if (const Names_in_flight::Name *name = set->names.find(h.dirs[i]))
      on(name->worker);
}

// Marks the name PART of SET, which leads to a directory.
void mark_leading(Names_in_flight *set, uint64_t part)
{
  Names_in_flight::Name *name = set->names.find(part);
  if (name != nullptr && !name->leads) {
    name->leads = true;
    set->leading++;
  }
}

// Adds H, of a pair dealt to worker K, to SET; LEADS: whether it is a part
// of a directory that the Dir_cache has taken in.
void add(Names_in_flight *set, const Name_hashes &h, size_t k, bool leads)
{
  bool made;
  Names_in_flight::Name &name = set->names.get(h.name, &made);
  if (made) {
    name.worker = static_cast<int>(k);
    if ((name.leads = leads))
      set->leading++;
  } else if (name.worker != static_cast<int>(k)) {
    name.worker = several_jobs;
  }
  name.count++;
  Names_in_flight::Dir &dir = set->dirs.get(h.dir(), &made);
  if (made) {
    dir.parts.assign(h.dirs, h.dirs + h.n);
    for (uint64_t part : dir.parts)
      set->above.get(part)++;
  }
  dir.count++;
}

// Takes the name NAME in directory DIR, of a pair done, from SET.
void remove(Names_in_flight *set, uint64_t name, uint64_t dir)
{
  Names_in_flight::Name *n = set->names.find(name);
  if (--n->count == 0) {
    if (n->leads)
      set->leading--;
    set->names.erase(name);
  }
  Names_in_flight::Dir *d = set->dirs.find(dir);
  if (--d->count == 0) {
    for (uint64_t part : d->parts)
      if (--*set->above.find(part) == 0)
        set->above.erase(part);
    set->dirs.erase(dir);
  }
}

// Reports the end of a worker (its wait STATUS) by a signal; whether it
// exited with status 0.
bool check_end(int status)
{
  if (WIFSIGNALED(status)) {
    error(0, 0, _("a job ended by signal %d"), WTERMSIG(status));
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The pairs in flight: their destinations and sources; and every part of
// the directories that the Dir_cache holds.
struct Jobs::In_flight {
  Names_in_flight dests, sources;
  Hash_slots<bool> parts;
};

unsigned long jobs_arg(const char *arg)
{
  if (arg == nullptr) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n;
  }
  unsigned long long n;
  if (!decimal_count(arg, ULONG_MAX, &n)) {
    error(0, 0, _("invalid number of jobs %s"), quote(arg));
    usage(EXIT_FAILURE);
  }
  return n;
}

size_t job_of(const std::string &to, size_t n, Dir_cache *cache)
{
  make_room(cache, 1);
  return job_hash(place(to, cache), to, n);
}

Jobs::Jobs(unsigned long jobs, const Install_settings &s, Pair_install install)
    : s_(s), install_(install), workers_(std::min<unsigned long>(jobs, cleanup_max_workers)),
      flying_(std::make_unique<In_flight>()), relaying_(progress_active())
{
  // The workers' statuses must be collectable, and a signal passed on to
  // them and waited for.
  signal(SIGCHLD, SIG_DFL);
  cleanup_signals_install();
  if (record_active())
    for (Worker &w : workers_)
      if ((w.record_fd = record_open_description()) < 0)
        error(EXIT_FAILURE, errno, _("cannot open record %s"), quote(s.packaging.record_name));
}

Jobs::~Jobs()
{
  for (Worker &w : workers_) {
    if (w.sock >= 0)
      close(w.sock);
    if (w.record_fd >= 0)
      close(w.record_fd);
    for (int fd : w.pipe_fd)
      if (fd >= 0)
        close(fd);
  }
}

bool Jobs::start(size_t k)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error(0, errno, _("cannot start a job"));
    return false;
  }
  // With the status line, the worker's standard output and error, and this
  // process writes its lines: a standard stream closed at the start must
  // not be taken by the channel or the pipes.
  if (relaying_ && ((sv[0] = fd_safer(sv[0])) < 0 || (sv[1] = fd_safer(sv[1])) < 0)) {
    int err = errno;
    for (int fd : sv)
      if (fd >= 0)
        close(fd);
    error(0, err, _("cannot start a job"));
    return false;
  }
  int size = channel_bytes;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  if (relaying_)
    for (auto &p : pipes)
      if (pipe2(p, O_CLOEXEC) != 0 || (p[0] = fd_safer(p[0])) < 0 || (p[1] = fd_safer(p[1])) < 0) {
        int err = errno;
        for (auto &q : pipes)
          for (int &fd : q)
            if (fd >= 0)
              close(fd);
        close(sv[0]);
        close(sv[1]);
        error(0, err, _("cannot start a job"));
        return false;
      }
  // Nothing this process has buffered may be written twice.
  fflush(stdout);
  pid_t pid = cleanup_fork_worker();
  if (pid < 0) {
    int err = errno;
    close(sv[0]);
    close(sv[1]);
    for (auto &p : pipes)
      for (int fd : p)
        if (fd >= 0)
          close(fd);
    error(0, err, _("cannot start a job"));
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    for (size_t j = 0; j < workers_.size(); j++) {
      if (workers_[j].sock >= 0)
        close(workers_[j].sock);
      if (j != k && workers_[j].record_fd >= 0)
        close(workers_[j].record_fd);
      for (int fd : workers_[j].pipe_fd)
        if (fd >= 0)
          close(fd);
    }
    if (relaying_) {
      if (dup2(pipes[0][1], 1) < 0 || dup2(pipes[1][1], 2) < 0)
        _exit(EXIT_FAILURE);
      for (auto &p : pipes)
        for (int fd : p)
          close(fd);
    }
    worker_main(sv[1], workers_[k].record_fd);
  }
  close(sv[1]);
  if (relaying_)
    for (int i = 0; i < 2; i++) {
      close(pipes[i][1]);
      workers_[k].pipe_fd[i] = pipes[i][0];
    }
  workers_[k].pid = pid;
  workers_[k].sock = sv[0];
  return true;
}

// Sends what waits for worker K. Unless WAIT, only what its channel takes
// at once. False when the worker is gone.
bool Jobs::send_out(size_t k, bool wait)
{
  Worker &w = workers_[k];
  if (w.gone)
    return false;
  size_t done = 0;
  while (done < w.out.size()) {
    ssize_t r = send(w.sock, w.out.data() + done, w.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      done += r;
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      w.gone = true;
      return false;
    }
    if (!wait)
      break;
    // While this worker is busy, the others get what waits for them, so
    // that none of them waits for the first process.
    for (size_t j = 0; j < workers_.size(); j++)
      if (j != k && workers_[j].sock >= 0 && !workers_[j].out.empty())
        send_out(j, false);
    if (relaying_) {
      relay(w.sock);
    } else {
      struct pollfd pfd = {w.sock, POLLOUT, 0};
      poll(&pfd, 1, -1);
    }
  }
  w.out.erase(0, done);
  return true;
}

// Takes the whole reports at the start of what worker W sent, until its
// answer to 'E' begins.
void Jobs::take_reports(Worker &w)
{
  size_t pos = 0;
  while (pos < w.got.size()) {
    char c = w.got[pos];
    if (c == 'F') {
      progress_done();
      pos++;
    } else if (c == 'S' && !w.marks.empty()) {
      retire(w);
      pos++;
    } else if (c == 'B' || c == 'N') {
      uint64_t n;
      if (w.got.size() - pos < 1 + sizeof n)
        break;
      memcpy(&n, w.got.data() + pos + 1, sizeof n);
      if (c == 'B') {
        progress_bytes(n);
        pos += 1 + sizeof n;
        continue;
      }
      if (n > PATH_MAX * 4) {
        w.gone = true;
        w.channel_ended = true;
        break;
      }
      if (w.got.size() - pos < 1 + sizeof n + n)
        break;
      w.current.assign(w.got, pos + 1 + sizeof n, n);
      progress_file(w.current.c_str());
      pos += 1 + sizeof n + n;
    } else {
      w.answering = true;
      break;
    }
  }
  w.got.erase(0, pos);
}

// Whether the reports of a worker (before its answer to 'E', if it
// answers) or, with PIPES, its output are still to be read to the end.
bool Jobs::relaying_any(bool pipes) const
{
  for (const Worker &w : workers_) {
    if (w.pid == 0)
      continue;
    if (!w.channel_ended && !w.answering)
      return true;
    if (pipes && (w.pipe_fd[0] >= 0 || w.pipe_fd[1] >= 0))
      return true;
  }
  return false;
}

// With the status line: waits until the channel SOCK (if not -1) takes
// more, or a worker sends something, and passes on what the workers sent:
// their reports to the status line, the whole lines of their output.
void Jobs::relay(int sock)
{
  std::vector<struct pollfd> fds;
  // For each entry of FDS after SOCK's: the worker, and which of its
  // descriptors (0, 1: its pipes; 2: its channel).
  std::vector<std::pair<size_t, int>> whose;
  if (sock >= 0)
    fds.push_back({sock, POLLOUT, 0});
  for (size_t k = 0; k < workers_.size(); k++) {
    Worker &w = workers_[k];
    if (w.pid == 0)
      continue;
    for (int i = 0; i < 2; i++)
      if (w.pipe_fd[i] >= 0) {
        fds.push_back({w.pipe_fd[i], POLLIN, 0});
        whose.emplace_back(k, i);
      }
    if (!w.channel_ended && !w.answering) {
      fds.push_back({w.sock, POLLIN, 0});
      whose.emplace_back(k, 2);
    }
  }
  if (fds.empty() || poll(fds.data(), fds.size(), -1) <= 0)
    return;
  char buf[4096];
  for (size_t e = 0; e < whose.size(); e++) {
    const struct pollfd &pfd = fds[e + (sock >= 0 ? 1 : 0)];
    if (pfd.revents == 0)
      continue;
    Worker &w = workers_[whose[e].first];
    int i = whose[e].second;
    ssize_t n = read(pfd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (i == 2) {
      if (n <= 0) {
        w.channel_ended = true;
        continue;
      }
      w.got.append(buf, n);
      take_reports(w);
    } else if (n <= 0) {
      write_lines(i + 1, &w.lines[i], true);
      close(w.pipe_fd[i]);
      w.pipe_fd[i] = -1;
    } else {
      w.lines[i].append(buf, n);
      write_lines(i + 1, &w.lines[i], false);
    }
  }
}

// Ends the open group of worker W's pairs with an 'S'.
void Jobs::close_group(Worker &w)
{
  w.out.push_back('S');
  w.marks.push_back(w.open);
  w.open = 0;
}

// Takes worker W's answer to its oldest 'S': the pairs before it are done.
void Jobs::retire(Worker &w)
{
  for (size_t i = w.marks.front(); i > 0; i--) {
    const Worker::Flight &f = w.flights.front();
    remove(&flying_->dests, f.to, f.to_dir);
    remove(&flying_->sources, f.from, f.from_dir);
    w.flights.pop_front();
  }
  w.marks.pop_front();
}

// Waits until worker K has answered all but AT_MOST of the 'S' sent to it
// (with the status line, passing on what the workers send meanwhile); the
// other workers get what waits for them first. False when it is gone.
bool Jobs::await(size_t k, size_t at_most)
{
  Worker &w = workers_[k];
  if (w.marks.size() <= at_most)
    return true;
  if (!send_out(k, true))
    return false;
  for (size_t j = 0; j < workers_.size(); j++)
    if (j != k && workers_[j].sock >= 0 && !workers_[j].out.empty())
      send_out(j, false);
  while (w.marks.size() > at_most) {
    if (w.gone || w.channel_ended || w.answering) {
      // It has ended, or does not answer as it should: it gets nothing
      // more, and ends too once it finds its channel shut.
      w.gone = true;
      shutdown(w.sock, SHUT_RDWR);
      return false;
    }
    if (relaying_) {
      relay(-1);
      continue;
    }
    // Nothing else comes before the answer to 'E'.
    char buf[64];
    ssize_t n = read(w.sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    for (ssize_t i = 0; i < n && !w.gone; i++) {
      if (buf[i] == 'S' && !w.marks.empty())
        retire(w);
      else
        w.gone = true;
    }
    if (n <= 0)
      w.gone = true;
  }
  return true;
}

// Waits until worker WHO (every_job: every worker) has done every pair
// dealt to it. False when one is gone.
bool Jobs::settle(int who)
{
  size_t first = who == every_job ? 0 : who;
  size_t last = who == every_job ? workers_.size() : first + 1;
  // Every worker hears first, so that they go on together.
  for (size_t k = first; k < last; k++)
    if (workers_[k].open > 0)
      close_group(workers_[k]);
  for (size_t k = first; k < last; k++)
    if (!await(k, 0))
      return false;
  return true;
}

bool Jobs::deal(uintmax_t pair, const std::string &from, const std::string &to)
{
  if (failed_)
    return false;
  // Each name resolves at most two directories; what the cache holds stays
  // put until the pair is dealt.
  make_room(&dirs_, 4);
  Placed to_placed = place(to, &dirs_);
  size_t k = job_hash(to_placed, to, workers_.size());
  Name_hashes to_hashes = hashes_of(to, to_placed, &dirs_);
  Name_hashes from_hashes = hashes_of(from, place(from, &dirs_), &dirs_);
  // The names in flight that lead to a directory just taken in.
  In_flight &f = *flying_;
  if (dirs_.cleared) {
    f.parts.clear();
    dirs_.cleared = false;
  }
  for (uint64_t part : dirs_.new_parts) {
    bool made;
    f.parts.get(part, &made);
    if (made) {
      mark_leading(&f.dests, part);
      mark_leading(&f.sources, part);
    }
  }
  dirs_.new_parts.clear();
  // What the pair reads or writes that an earlier pair, not dealt to the
  // same worker, may still be writing or reading.
  int wait = no_job;
  depends(&f.dests, to_hashes, k, &wait);
  depends(&f.dests, from_hashes, k, &wait);
  depends(&f.sources, to_hashes, k, &wait);
  if (wait != no_job && !settle(wait)) {
    failed_ = true;
    return false;
  }
  Worker &w = workers_[k];
  if (w.pid == 0 && !start(k)) {
    failed_ = true;
    return false;
  }
  w.out.push_back('P');
  put_u64(&w.out, pair);
  put_string(&w.out, from);
  put_string(&w.out, to);
  w.flights.push_back({to_hashes.name, to_hashes.dir(), from_hashes.name, from_hashes.dir()});
  add(&f.dests, to_hashes, k, f.parts.find(to_hashes.name) != nullptr);
  add(&f.sources, from_hashes, k, f.parts.find(from_hashes.name) != nullptr);
  if (++w.open == group_pairs) {
    close_group(w);
    if (!await(k, open_groups)) {
      failed_ = true;
      return false;
    }
  }
  if (w.out.size() >= batch_bytes && !send_out(k, true)) {
    failed_ = true;
    return false;
  }
  return true;
}

void Jobs::worker_main(int sock, int record_fd)
{
  if (record_fd >= 0)
    record_worker(record_fd);
  debug_files_shared(true);
  if (relaying_) {
    report_sock = sock;
    progress_report_to({report_file, report_bytes, report_done});
  }
  // The lines of one pair go out together, in one write.
  static char out_buffer[64 * 1024];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  bool ok = true;
  // The pair of each file staged, in the ledger's order.
  std::vector<uintmax_t> staged;
  static Reader in(sock);
  std::string from, to;
  char c;
  for (;;) {
    uint64_t pair;
    if (!in.get(&c, 1) ||
        (c == 'P' && !(in.get_u64(&pair) && in.get_string(&from) && in.get_string(&to)))) {
      // The first process is gone: nothing more is to be done.
      ledger_abandon();
      exit(EXIT_FAILURE);
    }
    if (c == 'S') {
      // Every pair before it is done.
      std::string answer(1, 'S');
      send_all(sock, &answer);
      continue;
    }
    if (c != 'P')
      break;
    size_t before = ledger_size();
    if (!install_(from.c_str(), to.data(), s_))
      ok = false;
    if (ledger_size() > before)
      staged.push_back(pair);
    fflush(stdout);
  }
  if (!s_.placement.all_or_nothing)
    exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);

  std::string out;
  for (size_t i = 0; i < staged.size(); i++) {
    put_item(&out, staged[i], ledger_item(i));
    if (out.size() >= batch_bytes && !send_all(sock, &out))
      break;
  }
  out.push_back('D');
  out.push_back(ok ? 1 : 0);
  bool sent = send_all(sock, &out);
  if (sent && in.get(&c, 1) && c == 'R') {
    // The first process holds the files now.
    ledger_forget();
    out.assign(1, 'K');
    if (send_all(sock, &out) && in.get(&c, 1) && c == 'C') {
      record_defer(false);
      if (!record_commit())
        ok = false;
    }
  } else {
    ledger_abandon();
  }
  record_discard();
  exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);
}

// Reads what the workers staged into ITEMS; false when a worker reported a
// failed pair or did not answer.
bool Jobs::collect_staged(std::vector<std::pair<uintmax_t, Ledger_item>> *items)
{
  bool ok = true;
  for (Worker &w : workers_) {
    if (w.pid == 0)
      continue;
    if (w.gone) {
      ok = false;
      continue;
    }
    Reader in(w.sock);
    in.preload(w.got);
    w.got.clear();
    for (;;) {
      char c;
      uintmax_t pair;
      Ledger_item item;
      bool got = in.get(&c, 1);
      if (got && c == 'S')
        continue; // an answer that dealing did not wait for
      if (!got || (c != 'I' && c != 'D')) {
        w.gone = true;
        ok = false;
        break;
      }
      if (c == 'D') {
        char result;
        if (!in.get(&result, 1) || result == 0)
          ok = false;
        break;
      }
      if (!get_item(in, &pair, &item)) {
        w.gone = true;
        ok = false;
        break;
      }
      items->emplace_back(pair, std::move(item));
    }
  }
  return ok;
}

// Sends REQUEST to every worker and reads ANSWER from each; false when one
// does not answer so.
bool Jobs::ask_all(char request, char answer)
{
  bool ok = true;
  for (Worker &w : workers_)
    if (w.pid != 0 && !w.gone) {
      w.out.assign(1, request);
      if (!send_all(w.sock, &w.out))
        w.gone = true;
    }
  for (Worker &w : workers_) {
    if (w.pid == 0)
      continue;
    char c;
    if (w.gone || read(w.sock, &c, 1) != 1 || c != answer) {
      w.gone = true;
      ok = false;
    }
  }
  return ok;
}

// Sends VERDICT to every worker that still listens.
void Jobs::tell_all(char verdict)
{
  for (Worker &w : workers_)
    if (w.pid != 0 && !w.gone) {
      w.out.assign(1, verdict);
      if (!send_all(w.sock, &w.out))
        w.gone = true;
    }
}

// Waits for every worker; whether each ended with status 0.
bool Jobs::wait_all()
{
  bool ok = true;
  for (Worker &w : workers_) {
    if (w.pid == 0)
      continue;
    int status;
    if (cleanup_wait_worker(w.pid, &status) != 0 || !check_end(status))
      ok = false;
    w.pid = 0;
  }
  return ok;
}

bool Jobs::finish(bool ok)
{
  if (failed_)
    ok = false;
  for (size_t k = 0; k < workers_.size(); k++)
    if (workers_[k].pid != 0) {
      workers_[k].out.push_back('E');
      if (!send_out(k, true))
        ok = false;
    }
  // The reports of the pairs still to be done, and their lines.
  while (relaying_ && relaying_any(false))
    relay(-1);
  if (s_.placement.all_or_nothing) {
    std::vector<std::pair<uintmax_t, Ledger_item>> items;
    if (!collect_staged(&items))
      ok = false;
    if (ok) {
      // In list order, as a run without jobs would have staged them.
      std::stable_sort(items.begin(), items.end(),
                       [](const auto &a, const auto &b) { return a.first < b.first; });
      for (const auto &[pair, item] : items)
        ledger_adopt(item);
      items.clear();
      if (ask_all('R', 'K') && ledger_commit(s_.placement.verbose_at_commit, s_.placement.sync)) {
        fflush(stdout);
        tell_all('C');
      } else {
        // Every worker that took the 'R' has forgotten its files; those
        // that did not answer may still hold theirs, removed twice is no
        // harm.
        ledger_abandon();
        tell_all('A');
        ok = false;
      }
    } else {
      tell_all('X');
    }
  }
  // What the workers still write, to the end.
  while (relaying_ && relaying_any(true))
    relay(-1);
  if (!wait_all())
    ok = false;
  return ok;
}

} // namespace qs

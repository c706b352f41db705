#include "cleanup-signals.h"

#include "private-dir.h"
#include "xalloc.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs {

namespace {

constexpr int caught_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// The handler reads the slots while the program may be changing them, so a
// slot is one atomic pointer; a chunk is filled before it is linked in and
// never freed.
static_assert(std::atomic<const char *>::is_always_lock_free);
constexpr size_t chunk_slots = 64;
struct Chunk {
  std::atomic<const char *> slot[chunk_slots];
  std::atomic<Chunk *> next;
};

// The first chunk is static: a run that stages one file at a time never
// allocates.
Chunk first_chunk;
size_t n_slots = chunk_slots; // slots in all chunks
size_t free_hint;             // no free slot below this index
pid_t owner_pid;              // the process whose files the slots name
bool installed;
// The child at work on a registered file, or 0.
std::atomic<pid_t> child_pid;
static_assert(std::atomic<pid_t>::is_always_lock_free);
// The private directory: registered once its name is set, which is stored
// after the descriptors and cleared first.
std::atomic<int> dir_parent{-1};
std::atomic<int> dir_fd{-1};
std::atomic<const char *> dir_name;
// The worker processes, which the handler passes its signal on to.
std::atomic<pid_t> workers[cleanup_max_workers];
int hold_depth;
sigset_t held_set;

std::atomic<const char *> &slot_at(size_t i)
{
  Chunk *c = &first_chunk;
  for (; i >= chunk_slots; i -= chunk_slots)
    c = c->next.load(std::memory_order_relaxed);
  return c->slot[i];
}

// SIG: the signal that ends the run, passed on to the workers (SIGTERM when
// the run ends otherwise).
void unlink_all_on(int sig)
{
  // A child between fork and exec inherits the handler and the slots; the
  // files are not its own to remove.
  if (getpid() != owner_pid)
    return;
  // The workers remove their own files and wait for their own children.
  bool any_worker = false;
  for (auto &w : workers)
    if (pid_t pid = w.load()) {
      kill(pid, sig);
      any_worker = true;
    }
  if (any_worker)
    for (auto &w : workers)
      if (pid_t pid = w.exchange(0))
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
  if (pid_t child = child_pid.exchange(0)) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (const char *name = dir_name.exchange(nullptr)) {
    empty_dir(dir_fd.load());
    unlinkat(dir_parent.load(), name, AT_REMOVEDIR);
  }
  for (Chunk *c = &first_chunk; c != nullptr; c = c->next.load(std::memory_order_acquire))
    for (auto &s : c->slot)
      if (const char *name = s.load(std::memory_order_acquire))
        unlink(name);
}

void unlink_all()
{
  unlink_all_on(SIGTERM);
}

std::atomic<bool> erase_line{false};

void handler(int sig)
{
  int saved_errno = errno;
  unlink_all_on(sig);
  if (erase_line.load(std::memory_order_relaxed)) {
    static const char erase[] = "\r\033[K";
    ssize_t n = write(STDERR_FILENO, erase, sizeof erase - 1);
    static_cast<void>(n);
  }
  // End with the signal itself, so the parent sees how the run ended.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  errno = saved_errno;
}

} // namespace

void cleanup_erase_line(bool on)
{
  erase_line.store(on, std::memory_order_relaxed);
}

bool cleanup_signals_install()
{
  if (installed)
    return true;
  owner_pid = getpid();
  static bool at_exit = atexit(unlink_all) == 0;
  (void)at_exit;
  sigemptyset(&held_set);
  for (int sig : caught_signals)
    sigaddset(&held_set, sig);
  for (int sig : caught_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0)
      return false;
    if (old.sa_handler == SIG_IGN)
      continue;
    struct sigaction act {};
    act.sa_handler = handler;
    // Every caught signal waits while the handler runs, so one cleanup is
    // not cut short by another.
    act.sa_mask = held_set;
    if (sigaction(sig, &act, nullptr) != 0)
      return false;
  }
  installed = true;
  return true;
}

size_t cleanup_remember(const char *name)
{
  size_t i = free_hint;
  for (; i < n_slots; i++)
    if (slot_at(i).load(std::memory_order_relaxed) == nullptr)
      break;
  if (i == n_slots) {
    Chunk *last = &first_chunk;
    while (Chunk *n = last->next.load(std::memory_order_relaxed))
      last = n;
    Chunk *c = new Chunk{};
    last->next.store(c, std::memory_order_release);
    n_slots += chunk_slots;
  }
  slot_at(i).store(name, std::memory_order_release);
  free_hint = i + 1;
  return i;
}

void cleanup_forget(size_t slot)
{
  slot_at(slot).store(nullptr, std::memory_order_release);
  if (slot < free_hint)
    free_hint = slot;
}

pid_t cleanup_fork()
{
  if (!installed)
    return fork();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &held_set, &old);
  pid_t pid = fork();
  if (pid > 0)
    child_pid.store(pid);
  int saved = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

int cleanup_wait(pid_t pid, int *status)
{
  if (installed) {
    // The child is collected only once it is no longer registered: until
    // then its process id cannot go to another process.
    siginfo_t info;
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        int saved = errno;
        child_pid.store(0);
        errno = saved;
        return -1;
      }
    }
    child_pid.store(0);
  }
  while (waitpid(pid, status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return 0;
}

pid_t cleanup_fork_worker()
{
  size_t free_slot = 0;
  while (free_slot < cleanup_max_workers && workers[free_slot].load() != 0)
    free_slot++;
  if (free_slot == cleanup_max_workers) {
    errno = EAGAIN;
    return -1;
  }
  sigset_t old;
  sigprocmask(SIG_BLOCK, &held_set, &old);
  pid_t pid = fork();
  int saved = errno;
  if (pid > 0) {
    workers[free_slot].store(pid);
  } else if (pid == 0) {
    // Nothing registered so far is this process's to remove or to wait for.
    owner_pid = getpid();
    child_pid.store(0);
    dir_name.store(nullptr);
    for (auto &w : workers)
      w.store(0);
    for (Chunk *c = &first_chunk; c != nullptr; c = c->next.load(std::memory_order_acquire))
      for (auto &s : c->slot)
        s.store(nullptr);
    free_hint = 0;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

int cleanup_wait_worker(pid_t pid, int *status)
{
  // As for the strip program: collected only once no longer registered.
  siginfo_t info;
  int r;
  while ((r = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  int saved = errno;
  for (auto &w : workers)
    if (w.load() == pid)
      w.store(0);
  if (r != 0) {
    errno = saved;
    return -1;
  }
  while (waitpid(pid, status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return 0;
}

void cleanup_remember_dir(int parent_fd, const char *name, int fd)
{
  dir_parent.store(parent_fd);
  dir_fd.store(fd);
  dir_name.store(name);
}

void cleanup_forget_dir()
{
  dir_name.store(nullptr);
}

void cleanup_hold()
{
  if (hold_depth++ == 0 && installed)
    sigprocmask(SIG_BLOCK, &held_set, nullptr);
}

void cleanup_release()
{
  if (--hold_depth == 0 && installed)
    sigprocmask(SIG_UNBLOCK, &held_set, nullptr);
}

void cleanup_run()
{
  pid_t saved = owner_pid;
  owner_pid = getpid();
  unlink_all();
  owner_pid = saved;
}

} // namespace qs

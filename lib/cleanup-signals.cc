#include "cleanup-signals.h"

#include "xalloc.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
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
int hold_depth;
sigset_t held_set;

std::atomic<const char *> &slot_at(size_t i)
{
  Chunk *c = &first_chunk;
  for (; i >= chunk_slots; i -= chunk_slots)
    c = c->next.load(std::memory_order_relaxed);
  return c->slot[i];
}

void unlink_all()
{
  // A child between fork and exec inherits the handler and the slots; the
  // files are not its own to remove.
  if (getpid() != owner_pid)
    return;
  for (Chunk *c = &first_chunk; c != nullptr; c = c->next.load(std::memory_order_acquire))
    for (auto &s : c->slot)
      if (const char *name = s.load(std::memory_order_acquire))
        unlink(name);
}

void handler(int sig)
{
  int saved_errno = errno;
  unlink_all();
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

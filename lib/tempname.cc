#include "tempname.h"

#include "config.h"

#include "dirname.h"
#include "fcntl-safer.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#if HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace qs {

namespace {

constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t n_letters = sizeof letters - 1;
constexpr size_t n_random = 6;
// Tries before giving up on a directory where every name drawn is taken.
constexpr int max_tries = 1000;

// The next 64 random bits. The kernel's random source seeds the sequence
// once per process (one system call per run, not per name); where it
// cannot answer at once, the clock and the process id do. The exclusive
// create, not the quality of the bits, is what keeps a name safe.
uint64_t random_bits()
{
  static uint64_t state;
  static bool seeded;
  if (!seeded) {
#if HAVE_GETRANDOM
    if (getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state))
#endif
    {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      state = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
              (static_cast<uint64_t>(getpid()) << 12);
    }
    seeded = true;
  }
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

} // namespace

void renew_temp_name(char *name)
{
  uint64_t r = random_bits();
  char *p = name + strlen(name) - n_random;
  for (size_t i = 0; i < n_random; i++, r /= n_letters)
    p[i] = letters[r % n_letters];
}

char *make_temp_name(const char *dst)
{
  const char *base = last_component(dst);
  size_t dirlen = base - dst;
  size_t baselen = base_len(base);
  if (baselen > 0 && base[baselen - 1] == '/')
    baselen = 0; // a name of slashes only has no component to show
  // "." + BASE + "." + the random characters.
  size_t room = temp_name_max - 2 - n_random;
  if (baselen > room)
    baselen = room;
  char *name = xcharalloc(dirlen + baselen + n_random + 3);
  char *p = static_cast<char *>(mempcpy(name, dst, dirlen));
  *p++ = '.';
  p = static_cast<char *>(mempcpy(p, base, baselen));
  *p++ = '.';
  memset(p, 'X', n_random);
  p[n_random] = '\0';
  renew_temp_name(name);
  return name;
}

namespace {

// Calls MAKE (which makes something exclusively at the name it is given,
// returning -1 with errno on failure) with temporary names beside DST until
// one is free. MAKE's result with *NAME set, or -1 with errno and *NAME null.
template <typename Make> int at_temp_name(const char *dst, char **name, Make make)
{
  char *tmp = make_temp_name(dst);
  for (int i = 0; i < max_tries; i++) {
    int r = make(tmp);
    if (r >= 0) {
      *name = tmp;
      return r;
    }
    if (errno != EEXIST)
      break;
    renew_temp_name(tmp);
  }
  int err = errno;
  free(tmp);
  *name = nullptr;
  errno = err;
  return -1;
}

} // namespace

int create_temp_file(const char *dst, int flags, mode_t mode, char **name, int dirfd)
{
  return at_temp_name(dst, name, [&](const char *tmp) {
    if (dirfd == AT_FDCWD)
      return open_safer(tmp, flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    return fd_safer(openat(dirfd, last_component(tmp), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  });
}

int link_temp_name(const char *file, const char *dst, char **name)
{
  return at_temp_name(dst, name, [&](const char *tmp) { return link(file, tmp); });
}

int symlink_temp_name(const char *text, int dir_fd, const char *dst, char **name)
{
  return at_temp_name(
      dst, name, [&](const char *tmp) { return symlinkat(text, dir_fd, last_component(tmp)); });
}

int hard_link_temp_name(const char *file, int dir_fd, const char *dst, char **name)
{
  return at_temp_name(dst, name, [&](const char *tmp) {
    return linkat(AT_FDCWD, file, dir_fd, last_component(tmp), AT_SYMLINK_FOLLOW);
  });
}

bool is_temp_name_for(const char *name, const char *base)
{
  const char *b = last_component(name);
  size_t blen = strlen(b);
  size_t want = strlen(base);
  if (want > temp_name_max - 2 - n_random)
    want = temp_name_max - 2 - n_random;
  if (blen != want + 2 + n_random || b[0] != '.' || strncmp(b + 1, base, want) != 0 ||
      b[1 + want] != '.')
    return false;
  for (const char *p = b + 2 + want; *p; p++)
    if (strchr(letters, *p) == nullptr)
      return false;
  return true;
}

} // namespace qs

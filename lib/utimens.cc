/*
 * Sets a file's times through one path: utimens passes its name to fdutimens, which copies the
 * caller's pair, has validate_timespec check it, and reads the file's status when a marker is
 * present. update_timespec then turns markers into real times, or the pair into a null pointer,
 * before the kernel call. That order matters, since update_timespec checks no ranges itself.
 */
#include "utimens.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>

namespace qs {

namespace {

bool is_marker(long nsec)
{
  return nsec == UTIME_NOW || nsec == UTIME_OMIT;
}

} // namespace

void gettime(struct timespec *ts)
{
  if (clock_gettime(CLOCK_REALTIME, ts) == 0)
    return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  ts->tv_sec = tv.tv_sec;
  ts->tv_nsec = tv.tv_usec * 1000;
}

int validate_timespec(struct timespec timespec[2])
{
  assert(timespec != nullptr);
  // The whole pair is checked before the second loop writes to it, so a refused pair stays
  // unmodified.
  for (int i = 0; i < 2; i++) {
    long nsec = timespec[i].tv_nsec;
    if (!is_marker(nsec) && (nsec < 0 || nsec >= 1000000000)) {
      errno = EINVAL;
      return -1;
    }
  }
  bool marker = false;
  int omits = 0;
  for (int i = 0; i < 2; i++) {
    if (is_marker(timespec[i].tv_nsec)) {
      timespec[i].tv_sec = 0;
      marker = true;
      if (timespec[i].tv_nsec == UTIME_OMIT)
        omits++;
    }
  }
  // UTIME_OMIT with UTIME_NOW gives 1 + 1 = 2; two UTIME_OMIT give 1 + 0 = 1.
  return (marker ? 1 : 0) + (omits == 1 ? 1 : 0);
}

bool update_timespec(const struct stat *statbuf, struct timespec **ts)
{
  struct timespec *t = *ts;
  if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT)
    return true;
  if (t[0].tv_nsec == UTIME_NOW && t[1].tv_nsec == UTIME_NOW) {
    *ts = nullptr;
    return false;
  }
  if (t[0].tv_nsec == UTIME_OMIT)
    t[0] = statbuf->st_atim;
  else if (t[0].tv_nsec == UTIME_NOW)
    gettime(&t[0]);
  if (t[1].tv_nsec == UTIME_OMIT)
    t[1] = statbuf->st_mtim;
  else if (t[1].tv_nsec == UTIME_NOW)
    gettime(&t[1]);
  return false;
}

int fdutimens(int fd, const char *file, const struct timespec timespec[2])
{
  struct timespec adjusted_timespec[2];
  struct timespec *ts = nullptr;
  int adjustment_needed = 0;
  if (timespec != nullptr) {
    adjusted_timespec[0] = timespec[0];
    adjusted_timespec[1] = timespec[1];
    ts = adjusted_timespec;
    adjustment_needed = validate_timespec(ts);
    if (adjustment_needed < 0)
      return -1;
  }

  if (fd < 0 && file == nullptr) {
    errno = EBADF;
    return -1;
  }

  if (adjustment_needed != 0) {
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(file, &st)) != 0)
      return -1;
    // Two UTIME_OMIT end here without a time-setting call, but the status call above has already
    // reported a missing file.
    if (update_timespec(&st, &ts))
      return 0;
  }

  // Both calls take nanoseconds, so a copy keeps its source's times exactly
  // and never looks older to make. utimensat without flags follows a
  // symbolic link, setting its target's times.
  if (fd >= 0)
    return futimens(fd, ts);
  return utimensat(AT_FDCWD, file, ts, 0);
}

int utimens(const char *file, const struct timespec timespec[2])
{
  return fdutimens(-1, file, timespec);
}

} // namespace qs

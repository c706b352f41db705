/* A sparse file.  By default the copy goes from data region to data region
   with SEEK_DATA and SEEK_HOLE, reading only what is allocated; with -a it
   reads the whole apparent size and skips the writing of all-zero blocks,
   which is what a copy without an extent map has to do.  Either way the
   destination gets the source's length with ftruncate at the end.
   Usage: floor-sparse [-a] SOURCE DEST  */

#include "floor.h"

static void copy_range(int in, int out, off_t from, off_t to, const char *src, const char *dst)
{
  while (from < to) {
    size_t want = sizeof floor_buf;
    if ((off_t)want > to - from)
      want = (size_t)(to - from);
    ssize_t n = pread(in, floor_buf, want, from);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "read %s", src);
    }
    if (n == 0)
      floor_die(0, "%s shrank while being copied", src);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(out, floor_buf + done, (size_t)(n - done), from + done);
      if (w < 0) {
        if (errno == EINTR)
          continue;
        floor_die(errno, "write %s", dst);
      }
      done += w;
    }
    from += n;
  }
}

static void copy_seek_data(int in, int out, const struct stat *st, const char *src, const char *dst)
{
  off_t pos = 0;
  while (pos < st->st_size) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO)
        break;
      floor_die(errno, "SEEK_DATA %s", src);
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0)
      floor_die(errno, "SEEK_HOLE %s", src);
    copy_range(in, out, data, hole, src, dst);
    pos = hole;
  }
  if (ftruncate(out, st->st_size) != 0)
    floor_die(errno, "ftruncate %s", dst);
}

static int all_zero(const char *p, size_t n)
{
  const unsigned long *w = (const unsigned long *)p;
  size_t words = n / sizeof *w;
  for (size_t i = 0; i < words; i++)
    if (w[i])
      return 0;
  for (size_t i = words * sizeof *w; i < n; i++)
    if (p[i])
      return 0;
  return 1;
}

static void copy_read_all(int in, int out, const struct stat *st, const char *src, const char *dst)
{
  off_t pos = 0;
  for (;;) {
    ssize_t n = read(in, floor_buf, sizeof floor_buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "read %s", src);
    }
    if (n == 0)
      break;
    if (!all_zero(floor_buf, (size_t)n))
      for (ssize_t done = 0; done < n;) {
        ssize_t w = pwrite(out, floor_buf + done, (size_t)(n - done), pos + done);
        if (w < 0) {
          if (errno == EINTR)
            continue;
          floor_die(errno, "write %s", dst);
        }
        done += w;
      }
    pos += n;
  }
  if (pos != st->st_size)
    floor_die(0, "%s changed size while being copied", src);
  if (ftruncate(out, pos) != 0)
    floor_die(errno, "ftruncate %s", dst);
}

int main(int argc, char **argv)
{
  floor_startup();
  int read_all = argc == 4 && strcmp(argv[1], "-a") == 0;
  if (argc != 3 + read_all)
    floor_die(0, "usage: floor-sparse [-a] SOURCE DEST");
  floor_install(argv[1 + read_all], argv[2 + read_all], read_all ? copy_read_all : copy_seek_data);
  return 0;
}

/* One large file by the fastest means the kernel offers, as the reference a
   whole-file copy is measured against.  METHOD is "cfr" (copy_file_range),
   "sendfile" or "rw" (read/write with a 128 KiB buffer).
   Usage: floor-large -m METHOD SOURCE DEST  */

#include "floor.h"
#include <sys/sendfile.h>

#define FLOOR_CHUNK ((size_t)1 << 30)

static void copy_cfr(int in, int out, const struct stat *st, const char *src, const char *dst)
{
  (void)st;
  for (;;) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, FLOOR_CHUNK, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "copy_file_range %s to %s", src, dst);
    }
    if (n == 0)
      return;
  }
}

static void copy_sendfile(int in, int out, const struct stat *st, const char *src, const char *dst)
{
  (void)st;
  for (;;) {
    ssize_t n = sendfile(out, in, NULL, FLOOR_CHUNK);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "sendfile %s to %s", src, dst);
    }
    if (n == 0)
      return;
  }
}

int main(int argc, char **argv)
{
  floor_startup();
  if (argc != 5 || strcmp(argv[1], "-m") != 0)
    floor_die(0, "usage: floor-large -m cfr|sendfile|rw SOURCE DEST");
  void (*copy)(int, int, const struct stat *, const char *, const char *);
  if (strcmp(argv[2], "cfr") == 0)
    copy = copy_cfr;
  else if (strcmp(argv[2], "sendfile") == 0)
    copy = copy_sendfile;
  else if (strcmp(argv[2], "rw") == 0)
    copy = floor_copy_plain;
  else
    floor_die(0, "unknown method %s", argv[2]);
  floor_install(argv[3], argv[4], copy);
  return 0;
}

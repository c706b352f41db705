/* Result checks for the benchmark, so that no command can look fast by
   doing less than the job: the destination must be a regular file with the
   source's size and bytes and, when asked, the given mode.  Ranges that are
   holes in both files read as zeros in both by definition and are skipped,
   so checking a sparse copy costs only its data.

   Usage:
     qscheck [-m MODE] SOURCE DEST
     qscheck [-m MODE] -t DIR SOURCE...     each DIR/<last component of SOURCE>
     qscheck -s FILE      print "ino size allocated mode mtime" of FILE
   Exit status 0 when everything matches, 1 with a message otherwise.  */

#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define CHUNK (1024 * 1024)

static char abuf[CHUNK], bbuf[CHUNK];

/* Print "qscheck: MESSAGE[: ERROR TEXT]" and return 0 (a failed check).  */
static int __attribute__((format(printf, 2, 3))) fail(int errnum, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("qscheck: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (errnum)
    fprintf(stderr, ": %s", strerror(errnum));
  fputc('\n', stderr);
  return 0;
}

/* Offset of the next data at or after POS in FD, or SIZE if there is none.  */
static off_t next_data(int fd, off_t pos, off_t size)
{
  off_t d = lseek(fd, pos, SEEK_DATA);
  if (d < 0)
    return errno == ENXIO ? size : pos;
  return d;
}

static int read_full(int fd, char *buf, size_t n, off_t off)
{
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, off + (off_t)got);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return 0;
    got += (size_t)r;
  }
  return 1;
}

static int check_one(const char *src, const char *dst, long mode)
{
  struct stat a, b;
  if (stat(src, &a) != 0)
    return fail(errno, "cannot stat %s", src);
  if (lstat(dst, &b) != 0)
    return fail(errno, "%s is missing", dst);
  if (!S_ISREG(b.st_mode))
    return fail(0, "%s is not a regular file", dst);
  if (a.st_size != b.st_size)
    return fail(0, "%s has another size than %s", dst, src);
  if (mode >= 0 && (long)(b.st_mode & 07777) != mode) {
    char want[16];
    snprintf(want, sizeof want, "%lo", (unsigned long)mode);
    return fail(0, "%s does not have mode %s", dst, want);
  }
  int fa = open(src, O_RDONLY | O_CLOEXEC);
  if (fa < 0)
    return fail(errno, "cannot open %s", src);
  int fb = open(dst, O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    close(fa);
    return fail(errno, "cannot open %s", dst);
  }
  int ok = 1;
  off_t size = a.st_size, pos = 0;
  while (ok && pos < size) {
    off_t da = next_data(fa, pos, size), db = next_data(fb, pos, size);
    off_t skip = da < db ? da : db;
    if (skip > pos) {
      pos = skip;
      continue;
    }
    size_t n = size - pos < CHUNK ? (size_t)(size - pos) : CHUNK;
    if (!read_full(fa, abuf, n, pos) || !read_full(fb, bbuf, n, pos))
      ok = fail(errno, "cannot read %s or %s", src, dst);
    else if (memcmp(abuf, bbuf, n) != 0)
      ok = fail(0, "%s differs from %s", dst, src);
    pos += (off_t)n;
  }
  close(fa);
  close(fb);
  return ok;
}

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "-s") == 0) {
    struct stat st;
    if (lstat(argv[2], &st) != 0) {
      fail(errno, "cannot stat %s", argv[2]);
      return 1;
    }
    printf("%ju %jd %jd %o %jd.%09ld\n", (uintmax_t)st.st_ino, (intmax_t)st.st_size,
           (intmax_t)st.st_blocks * 512, (unsigned)(st.st_mode & 07777),
           (intmax_t)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return 0;
  }
  long mode = -1;
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-m") == 0) {
    char *end;
    mode = strtol(argv[i + 1], &end, 8);
    if (*end || mode < 0 || mode > 07777) {
      fail(0, "invalid mode %s", argv[i + 1]);
      return 2;
    }
    i += 2;
  }
  if (i + 2 < argc && strcmp(argv[i], "-t") == 0) {
    const char *dir = argv[i + 1];
    int ok = 1;
    /* The first wrong destination is enough.  */
    for (i += 2; ok && i < argc; i++) {
      const char *base = strrchr(argv[i], '/');
      base = base ? base + 1 : argv[i];
      char *dst = malloc(strlen(dir) + strlen(base) + 2);
      if (!dst)
        return 1;
      sprintf(dst, "%s/%s", dir, base);
      ok &= check_one(argv[i], dst, mode);
      free(dst);
    }
    return ok ? 0 : 1;
  }
  if (i + 2 == argc)
    return check_one(argv[i], argv[i + 1], mode) ? 0 : 1;
  fputs("usage: qscheck [-m MODE] SOURCE DEST | [-m MODE] -t DIR SOURCE..."
        " | -s FILE\n",
        stderr);
  return 2;
}

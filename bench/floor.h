/* Shared pieces of the floor programs: the smallest C programs that make only
   the system calls an installation needs, so the benchmark can tell how much
   qinstall spends above the unavoidable cost.  Every failure ends the program
   with a message and status 1, so a broken floor can never look fast.  */

#ifndef QSBENCH_FLOOR_H
#define QSBENCH_FLOOR_H

#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef FLOOR_LOCALEDIR
#define FLOOR_LOCALEDIR "/usr/share/locale"
#endif

/* Built with FLOOR_STEPS, a floor also makes the calls that qinstall's
   specified steps make besides those of the installation itself (the look
   at the opened source and at the new file, and so on; see each floor), so
   that the benchmark can tell qinstall's own cost from theirs.  */
#ifdef FLOOR_STEPS
#define FLOOR_STEP(call) ((void)(call))
#else
#define FLOOR_STEP(call) ((void)0)
#endif

/* Not every floor uses every helper.  */
#define FLOOR_FN static __attribute__((unused))

#define FLOOR_BUFSIZE (128 * 1024)

static char floor_buf[FLOOR_BUFSIZE] __attribute__((aligned(4096)));

/* Print "floor: MESSAGE[: ERROR TEXT]" and exit with status 1.  */
static void __attribute__((noreturn, format(printf, 2, 3)))
floor_die(int errnum, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("floor: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  if (errnum)
    fprintf(stderr, ": %s", strerror(errnum));
  fputc('\n', stderr);
  exit(1);
}

/* The start-up every localised program pays before its first file: the
   locale from the environment, the message catalogue binding and one
   catalogue lookup (which is when the catalogue is actually searched).  */
FLOOR_FN void floor_startup(void)
{
#ifndef FLOOR_BARE
  static const char *volatile looked_up;
  setlocale(LC_ALL, "");
  bindtextdomain("quaystone", FLOOR_LOCALEDIR);
  textdomain("quaystone");
  looked_up = gettext("memory exhausted");
  (void)looked_up;
#endif
}

/* Write all COUNT bytes of BUF to FD, retrying interrupted and short writes.  */
FLOOR_FN void floor_write_all(int fd, const char *buf, size_t count, const char *name)
{
  while (count > 0) {
    ssize_t n = write(fd, buf, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "write %s", name);
    }
    buf += n;
    count -= (size_t)n;
  }
}

/* Copy from IN to OUT with read and write until a read returns 0.  */
FLOOR_FN void floor_copy_rw(int in, int out, const char *src, const char *dst)
{
  for (;;) {
    ssize_t n = read(in, floor_buf, sizeof floor_buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "read %s", src);
    }
    if (n == 0)
      return;
    floor_write_all(out, floor_buf, (size_t)n, dst);
  }
}

/* The installation of one regular file as the floors do it: stat the source,
   lstat and remove an existing destination, open the source, create the
   destination exclusively with mode 0600, copy with COPY, set mode 0644 on
   the descriptor and close both (a failed close of the copy is an error).  */
FLOOR_FN void floor_install(const char *src, const char *dst,
                            void (*copy)(int, int, const struct stat *, const char *, const char *))
{
  struct stat st, dst_st;
  if (stat(src, &st) != 0)
    floor_die(errno, "stat %s", src);
  if (lstat(dst, &dst_st) == 0) {
    if (unlink(dst) != 0)
      floor_die(errno, "unlink %s", dst);
  } else if (errno != ENOENT)
    floor_die(errno, "lstat %s", dst);
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    floor_die(errno, "open %s", src);
  FLOOR_STEP(fstat(in, &st));
  int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0)
    floor_die(errno, "create %s", dst);
  FLOOR_STEP(fstat(out, &dst_st));
  copy(in, out, &st, src, dst);
#ifdef FLOOR_STEPS
  /* The steps of one file named by its destination, with no facts of its
     directory: whether the copy inherited an access ACL, and a duplicate
     that carries the mode once the writing descriptor is closed.  */
  fgetxattr(out, "system.posix_acl_access", NULL, 0);
  int keep = fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (keep < 0 || close(out) != 0)
    floor_die(errno, "close %s", dst);
  out = keep;
  close(in);
  if (fchmod(out, 0644) != 0)
    floor_die(errno, "fchmod %s", dst);
  if (close(out) != 0)
    floor_die(errno, "close %s", dst);
#else
  if (fchmod(out, 0644) != 0)
    floor_die(errno, "fchmod %s", dst);
  if (close(out) != 0)
    floor_die(errno, "close %s", dst);
  close(in);
#endif
}

/* The last component of SRC, the name `-t DIR SRC` gives its copy in DIR.  */
FLOOR_FN const char *floor_base(const char *src)
{
  const char *base = strrchr(src, '/');
  return base ? base + 1 : src;
}

/* A new "DIR/<last component of SRC>", as `-t DIR SRC` names the
   destination.  */
FLOOR_FN char *floor_dest_in(const char *dir, const char *src)
{
  const char *base = floor_base(src);
  size_t dir_len = strlen(dir), base_len = strlen(base);
  char *dst = malloc(dir_len + 1 + base_len + 1);
  if (!dst)
    floor_die(errno, "malloc");
  memcpy(dst, dir, dir_len);
  dst[dir_len] = '/';
  memcpy(dst + dir_len + 1, base, base_len + 1);
  return dst;
}

#define FLOOR_CMP_BLOCK 4096

/* Read up to FLOOR_CMP_BLOCK bytes, repeating short reads until the block
   is full or the file ends.  */
FLOOR_FN size_t floor_read_block(int fd, char *buf, const char *name)
{
  size_t got = 0;
  while (got < FLOOR_CMP_BLOCK) {
    ssize_t n = read(fd, buf + got, FLOOR_CMP_BLOCK - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      floor_die(errno, "read %s", name);
    }
    if (n == 0)
      break;
    got += (size_t)n;
  }
  return got;
}

/* Compare mode over an identical destination: lstat both files and check
   type, size, mode 0644, owner and group, then compare the contents in
   4096-byte blocks, then set the mode again as an installer's attribute
   step does.  A destination that differs ends the program with status 1,
   since the floors measure the identical case only.  */
FLOOR_FN void floor_compare(const char *src, const char *dst)
{
  static char a_buf[FLOOR_CMP_BLOCK], b_buf[FLOOR_CMP_BLOCK];
  struct stat a, b;
  if (lstat(src, &a) != 0)
    floor_die(errno, "lstat %s", src);
  if (lstat(dst, &b) != 0)
    floor_die(errno, "lstat %s", dst);
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size ||
      (b.st_mode & 07777) != 0644 || b.st_uid != getuid() || b.st_gid != getgid())
    floor_die(0, "%s does not match %s in type, size, mode or owner", dst, src);
  int fa = open(src, O_RDONLY | O_CLOEXEC);
  if (fa < 0)
    floor_die(errno, "open %s", src);
  int fb = open(dst, O_RDONLY | O_CLOEXEC);
  if (fb < 0)
    floor_die(errno, "open %s", dst);
  for (;;) {
    size_t n = floor_read_block(fa, a_buf, src);
    if (n == 0)
      break;
    if (floor_read_block(fb, b_buf, dst) != n || memcmp(a_buf, b_buf, n) != 0)
      floor_die(0, "%s differs from %s", dst, src);
  }
  close(fa);
  close(fb);
  if (chmod(dst, 0644) != 0)
    floor_die(errno, "chmod %s", dst);
}

/* floor_install's COPY for ordinary files: the read/write loop.  */
FLOOR_FN void floor_copy_plain(int in, int out, const struct stat *st, const char *src,
                               const char *dst)
{
  (void)st;
  floor_copy_rw(in, out, src, dst);
}

#endif

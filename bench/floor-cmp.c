/* Compare mode over an identical destination: lstat both files and check
   type, size, mode 0644, owner and group, then compare the contents in
   4096-byte blocks, then set the mode again as an installer's attribute
   step does.  A destination that differs ends the program with status 1,
   since this floor measures the identical case only.
   Usage: floor-cmp SOURCE DEST  */

#include "floor.h"

#define CMP_BLOCK 4096

static char a_buf[CMP_BLOCK], b_buf[CMP_BLOCK];

/* Read up to CMP_BLOCK bytes, repeating short reads until the block is full
   or the file ends.  */
static size_t
read_block (int fd, char *buf, const char *name)
{
  size_t got = 0;
  while (got < CMP_BLOCK)
    {
      ssize_t n = read (fd, buf + got, CMP_BLOCK - got);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          floor_die (errno, "read %s", name);
        }
      if (n == 0)
        break;
      got += (size_t) n;
    }
  return got;
}

int
main (int argc, char **argv)
{
  floor_startup ();
  if (argc != 3)
    floor_die (0, "usage: floor-cmp SOURCE DEST");
  const char *src = argv[1], *dst = argv[2];
  struct stat a, b;
  if (lstat (src, &a) != 0)
    floor_die (errno, "lstat %s", src);
  if (lstat (dst, &b) != 0)
    floor_die (errno, "lstat %s", dst);
  if (!S_ISREG (a.st_mode) || !S_ISREG (b.st_mode) || a.st_size != b.st_size
      || (b.st_mode & 07777) != 0644 || b.st_uid != getuid ()
      || b.st_gid != getgid ())
    floor_die (0, "%s does not match %s in type, size, mode or owner", dst,
               src);
  int fa = open (src, O_RDONLY | O_CLOEXEC);
  if (fa < 0)
    floor_die (errno, "open %s", src);
  int fb = open (dst, O_RDONLY | O_CLOEXEC);
  if (fb < 0)
    floor_die (errno, "open %s", dst);
  for (;;)
    {
      size_t n = read_block (fa, a_buf, src);
      if (n == 0)
        break;
      if (read_block (fb, b_buf, dst) != n || memcmp (a_buf, b_buf, n) != 0)
        floor_die (0, "%s differs from %s", dst, src);
    }
  close (fa);
  close (fb);
  if (chmod (dst, 0644) != 0)
    floor_die (errno, "chmod %s", dst);
  return 0;
}

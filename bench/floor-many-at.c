/* Many files into one directory by one process, with the directory opened
   once: the start-up, then for each source the steps of floor_install with
   the destination reached relative to the directory's descriptor by its
   last component (fstatat, unlinkat, openat). With FLOOR_STEPS also the
   look at the opened source and at the new file (fstat of each).
   Usage: floor-many-at -t DIR SOURCE...  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc < 4 || strcmp(argv[1], "-t") != 0)
    floor_die(0, "usage: floor-many-at -t DIR SOURCE...");
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    floor_die(errno, "open %s", argv[2]);
  for (int i = 3; i < argc; i++) {
    const char *src = argv[i];
    const char *base = floor_base(src);
    struct stat src_st, dst_st;
    if (stat(src, &src_st) != 0)
      floor_die(errno, "stat %s", src);
    if (fstatat(dir, base, &dst_st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (unlinkat(dir, base, 0) != 0)
        floor_die(errno, "unlink %s", base);
    } else if (errno != ENOENT)
      floor_die(errno, "lstat %s", base);
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
      floor_die(errno, "open %s", src);
    FLOOR_STEP(fstat(in, &src_st));
    int out = openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
      floor_die(errno, "create %s", base);
    FLOOR_STEP(fstat(out, &dst_st));
    floor_copy_rw(in, out, src, base);
    if (fchmod(out, 0644) != 0)
      floor_die(errno, "fchmod %s", base);
    if (close(out) != 0)
      floor_die(errno, "close %s", base);
    close(in);
  }
  return 0;
}

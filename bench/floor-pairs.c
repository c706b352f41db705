/* Pairs of names from a list by one process, like `--pairs-from=LIST`: the
   start-up once, then the list read in blocks and one installation for each
   SOURCE, DEST pair of newline-separated names.
   Usage: floor-pairs LIST  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc != 2)
    floor_die(0, "usage: floor-pairs LIST");
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    floor_die(errno, "%s", argv[1]);
  static char block[65536];
  char names[2][4096];
  size_t len = 0;
  int which = 0;
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0)
    for (ssize_t i = 0; i < n; i++) {
      if (block[i] != '\n') {
        if (len + 1 >= sizeof names[0])
          floor_die(0, "name too long");
        names[which][len++] = block[i];
        continue;
      }
      names[which][len] = '\0';
      len = 0;
      which = !which;
      if (which == 0)
        floor_install(names[0], names[1], floor_copy_plain);
    }
  if (n < 0)
    floor_die(errno, "%s", argv[1]);
  if (which != 0 || len != 0)
    floor_die(0, "odd number of names");
  close(fd);
  return 0;
}

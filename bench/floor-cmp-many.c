/* Compare mode over many identical installed files in one directory, like
   `-C -t DIR SOURCE...` in a second `make install`: the start-up once, then
   floor_compare for each source and DIR/<last component of SOURCE>.
   Usage: floor-cmp-many -t DIR SOURCE...  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc < 4 || strcmp(argv[1], "-t") != 0)
    floor_die(0, "usage: floor-cmp-many -t DIR SOURCE...");
  for (int i = 3; i < argc; i++) {
    char *dst = floor_dest_in(argv[2], argv[i]);
    floor_compare(argv[i], dst);
    free(dst);
  }
  return 0;
}

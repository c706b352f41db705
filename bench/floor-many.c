/* Many files into one directory by one process, like `-t DIR SOURCE...`:
   the start-up once, then one installation per source into
   DIR/<last component of SOURCE>.
   Usage: floor-many -t DIR SOURCE...  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc < 4 || strcmp(argv[1], "-t") != 0)
    floor_die(0, "usage: floor-many -t DIR SOURCE...");
  for (int i = 3; i < argc; i++) {
    char *dst = floor_dest_in(argv[2], argv[i]);
    floor_install(argv[i], dst, floor_copy_plain);
    free(dst);
  }
  return 0;
}

/* One file per process, as `make install` runs the installer: the locale and
   catalogue start-up (unless built with FLOOR_BARE), then one installation.
   Usage: floor-one SOURCE DEST  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc != 3)
    floor_die(0, "usage: floor-one SOURCE DEST");
  floor_install(argv[1], argv[2], floor_copy_plain);
  return 0;
}

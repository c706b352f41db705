/* Compare mode over an identical destination (floor_compare).
   Usage: floor-cmp SOURCE DEST  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc != 3)
    floor_die(0, "usage: floor-cmp SOURCE DEST");
  floor_compare(argv[1], argv[2]);
  return 0;
}

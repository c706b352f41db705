/* One file per process, as `make install` runs the installer: the locale and
   catalogue start-up (unless built with FLOOR_BARE), then one installation.
   With FLOOR_STEPS also qinstall's other calls: the look for an SELinux file
   system, the effective user, the file-creation mask, whether DEST is a
   directory, and at the end the closing of the standard streams.
   Usage: floor-one SOURCE DEST  */

#include "floor.h"

int main(int argc, char **argv)
{
  floor_startup();
  if (argc != 3)
    floor_die(0, "usage: floor-one SOURCE DEST");
#ifdef FLOOR_STEPS
  struct statfs sfs;
  struct stat st;
  FLOOR_STEP(statfs("/sys/fs/selinux", &sfs));
  FLOOR_STEP(statfs("/selinux", &sfs));
  FLOOR_STEP(geteuid());
  FLOOR_STEP(umask(0));
  FLOOR_STEP(stat(argv[2], &st));
#endif
  floor_install(argv[1], argv[2], floor_copy_plain);
#ifdef FLOOR_STEPS
  close(0);
  close(1);
  close(2);
#endif
  return 0;
}

/* Many files into one directory by one process, like `-t DIR SOURCE...`:
   the start-up once, then one installation per source into
   DIR/<last component of SOURCE>.
   Usage: floor-many -t DIR SOURCE...  */

#include "floor.h"

int
main (int argc, char **argv)
{
  floor_startup ();
  if (argc < 4 || strcmp (argv[1], "-t") != 0)
    floor_die (0, "usage: floor-many -t DIR SOURCE...");
  const char *dir = argv[2];
  size_t dir_len = strlen (dir);
  for (int i = 3; i < argc; i++)
    {
      const char *src = argv[i];
      const char *base = strrchr (src, '/');
      base = base ? base + 1 : src;
      size_t base_len = strlen (base);
      char *dst = malloc (dir_len + 1 + base_len + 1);
      if (!dst)
        floor_die (errno, "malloc");
      memcpy (dst, dir, dir_len);
      dst[dir_len] = '/';
      memcpy (dst + dir_len + 1, base, base_len + 1);
      floor_install (src, dst, floor_copy_plain);
      free (dst);
    }
  return 0;
}

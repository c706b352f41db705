/* Many files into one directory by one process under safe replacement, with
   the directory opened once: the start-up, then for each source: stat and
   open it, create ".NAME.XXXXXX" (six random letters and digits) relative
   to the directory exclusively with mode 0600, copy, fchmod 0644, close,
   exchange the two names with renameat2(RENAME_EXCHANGE) (a plain rename
   when there is no old file yet) and remove the old file under the
   temporary name. With FLOOR_STEPS also the look at the destination before
   the copy (fstatat), at the opened source and at the new file (fstat).
   Usage: floor-atomic -t DIR SOURCE...  */

#include "floor.h"

#include <linux/fs.h>
#include <stdint.h>
#include <sys/random.h>

static uint64_t floor_random_state;

/* Six new random characters at the end of NAME.  */
static void floor_renew(char *name)
{
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t z = (floor_random_state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  char *p = name + strlen(name) - 6;
  for (int i = 0; i < 6; i++, z /= 62)
    p[i] = letters[z % 62];
}

int main(int argc, char **argv)
{
  floor_startup();
  if (argc < 4 || strcmp(argv[1], "-t") != 0)
    floor_die(0, "usage: floor-atomic -t DIR SOURCE...");
  if (getrandom(&floor_random_state, sizeof floor_random_state, GRND_NONBLOCK) < 0)
    floor_random_state = (uint64_t)getpid();
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    floor_die(errno, "open %s", argv[2]);
  for (int i = 3; i < argc; i++) {
    const char *src = argv[i];
    const char *base = floor_base(src);
    struct stat st;
    if (stat(src, &st) != 0)
      floor_die(errno, "stat %s", src);
    struct stat look __attribute__((unused));
    FLOOR_STEP(fstatat(dir, base, &look, AT_SYMLINK_NOFOLLOW));
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
      floor_die(errno, "open %s", src);
    FLOOR_STEP(fstat(in, &look));
    char tmp[300];
    if (snprintf(tmp, sizeof tmp, ".%s.XXXXXX", base) >= (int)sizeof tmp)
      floor_die(0, "name too long: %s", base);
    int out;
    do {
      floor_renew(tmp);
      out = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (out < 0 && errno == EEXIST);
    if (out < 0)
      floor_die(errno, "create %s", tmp);
    FLOOR_STEP(fstat(out, &look));
    floor_copy_rw(in, out, src, tmp);
    if (fchmod(out, 0644) != 0)
      floor_die(errno, "fchmod %s", tmp);
    if (close(out) != 0)
      floor_die(errno, "close %s", tmp);
    close(in);
    if (renameat2(dir, tmp, dir, base, RENAME_EXCHANGE) == 0) {
      if (unlinkat(dir, tmp, 0) != 0)
        floor_die(errno, "unlink %s", tmp);
    } else if (errno != ENOENT || renameat(dir, tmp, dir, base) != 0)
      floor_die(errno, "rename %s", tmp);
  }
  return 0;
}

/* Workload preparation for the benchmark: files of pseudo-random content
   (so no file system can shortcut them), sparse files, and the name of the
   file system a directory is on.  Every file written is flushed with syncfs
   at the end, so its write-back does not run during the timed runs.

   Usage:
     qsprep files DIR COUNT SIZE     DIR/f0 ... DIR/f<COUNT-1>, SIZE bytes each
     qsprep file PATH SIZE [SEED]    one file; the same SEED gives the same bytes
     qsprep sparse PATH LENGTH REGION OFFSET...
                                     a file of LENGTH bytes, all holes except
                                     REGION bytes of data at each OFFSET
     qsprep fstype DIR               the file system type of DIR
   Sizes take the suffixes K, M and G (powers of 1024).  */

#define _GNU_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#define CHUNK (1024 * 1024)

static uint64_t chunk[CHUNK / 8];

static void __attribute__((noreturn)) die(int errnum, const char *what, const char *name)
{
  fprintf(stderr, "qsprep: %s %s%s%s\n", what, name, errnum ? ": " : "",
          errnum ? strerror(errnum) : "");
  exit(1);
}

static long long parse_size(const char *s)
{
  char *end;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || end == s || v < 0)
    die(0, "invalid size", s);
  switch (*end) {
  case 'G':
    v *= 1024; /* fall through */
  case 'M':
    v *= 1024; /* fall through */
  case 'K':
    v *= 1024;
    end++;
    break;
  case '\0':
    break;
  default:
    die(0, "invalid size", s);
  }
  if (*end)
    die(0, "invalid size", s);
  return v;
}

/* xorshift64*: fast, and different for every seed.  */
static uint64_t rng_state;

static void fill_chunk(void)
{
  for (size_t i = 0; i < CHUNK / 8; i++) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    chunk[i] = rng_state * 0x2545F4914F6CDD1DULL;
  }
}

static void write_at(int fd, off_t off, long long len, const char *name)
{
  while (len > 0) {
    fill_chunk();
    size_t n = len < CHUNK ? (size_t)len : CHUNK;
    const char *p = (const char *)chunk;
    while (n > 0) {
      ssize_t w = pwrite(fd, p, n, off);
      if (w < 0)
        die(errno, "write", name);
      p += w;
      n -= (size_t)w;
      off += w;
      len -= w;
    }
  }
}

static int create(const char *name)
{
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    die(errno, "create", name);
  /* Exactly 0644 whatever the umask, as compare mode expects.  */
  if (fchmod(fd, 0644) != 0)
    die(errno, "fchmod", name);
  return fd;
}

static void finish(int fd, const char *name)
{
  if (syncfs(fd) != 0)
    die(errno, "syncfs", name);
  if (close(fd) != 0)
    die(errno, "close", name);
}

static void make_file(const char *name, long long size, uint64_t seed, int sync)
{
  rng_state = seed * 0x9E3779B97F4A7C15ULL + 1;
  int fd = create(name);
  write_at(fd, 0, size, name);
  if (sync)
    finish(fd, name);
  else if (close(fd) != 0)
    die(errno, "close", name);
}

int main(int argc, char **argv)
{
  if (argc == 5 && strcmp(argv[1], "files") == 0) {
    const char *dir = argv[2];
    long long count = parse_size(argv[3]), size = parse_size(argv[4]);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
      die(errno, "mkdir", dir);
    char *name = malloc(strlen(dir) + 32);
    if (!name)
      die(errno, "malloc", dir);
    for (long long i = 0; i < count; i++) {
      sprintf(name, "%s/f%lld", dir, i);
      make_file(name, size, (uint64_t)i + 1000, 0);
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      die(errno, "open", dir);
    finish(fd, dir);
    return 0;
  }
  if (argc == 6 && strcmp(argv[1], "tree") == 0) {
    /* DIR/dNNN/fM: COUNT files dealt round the NDIRS directories, each of a
       size from 1 KiB to 64 KiB (a fixed pseudo-random sequence), and on
       standard output the pairs list that installs them under DEST. */
    const char *dir = argv[2], *dest = argv[5];
    long long count = parse_size(argv[3]), ndirs = parse_size(argv[4]);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
      die(errno, "mkdir", dir);
    char *name = malloc(strlen(dir) + 64);
    if (!name)
      die(errno, "malloc", dir);
    for (long long k = 0; k < ndirs; k++) {
      sprintf(name, "%s/d%03lld", dir, k);
      if (mkdir(name, 0755) != 0 && errno != EEXIST)
        die(errno, "mkdir", name);
    }
    uint64_t sizes = 12345;
    for (long long i = 0; i < count; i++) {
      sizes = sizes * 6364136223846793005ULL + 1442695040888963407ULL;
      long long size = 1024 + (long long)((sizes >> 33) % (63 * 1024 + 1));
      long long k = i % ndirs;
      sprintf(name, "%s/d%03lld/f%lld", dir, k, i);
      make_file(name, size, (uint64_t)i + 2000, 0);
      printf("%s\n%s/d%03lld/f%lld\n", name, dest, k, i);
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      die(errno, "open", dir);
    finish(fd, dir);
    return 0;
  }
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "file") == 0) {
    uint64_t seed = argc == 5 ? (uint64_t)parse_size(argv[4]) : 1;
    make_file(argv[2], parse_size(argv[3]), seed, 1);
    return 0;
  }
  if (argc >= 6 && strcmp(argv[1], "sparse") == 0) {
    const char *name = argv[2];
    long long length = parse_size(argv[3]), region = parse_size(argv[4]);
    rng_state = 7;
    int fd = create(name);
    if (ftruncate(fd, length) != 0)
      die(errno, "ftruncate", name);
    for (int i = 5; i < argc; i++) {
      long long off = parse_size(argv[i]);
      if (off + region > length)
        die(0, "region beyond the end:", argv[i]);
      write_at(fd, off, region, name);
    }
    finish(fd, name);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "fstype") == 0) {
    struct statfs sf;
    if (statfs(argv[2], &sf) != 0)
      die(errno, "statfs", argv[2]);
    switch ((unsigned long)sf.f_type) {
    case 0xEF53:
      puts("ext4");
      break;
    case 0x01021994:
      puts("tmpfs");
      break;
    case 0x58465342:
      puts("xfs");
      break;
    case 0x9123683E:
      puts("btrfs");
      break;
    case 0x794C7630:
      puts("overlayfs");
      break;
    default:
      printf("0x%lx\n", (unsigned long)sf.f_type);
      break;
    }
    return 0;
  }
  fputs("usage: qsprep files DIR COUNT SIZE | tree DIR COUNT NDIRS DEST"
        " | file PATH SIZE [SEED]"
        " | sparse PATH LENGTH REGION OFFSET... | fstype DIR\n",
        stderr);
  return 2;
}

// --reflink: clones on file systems that share blocks (XFS, btrfs), the
// fallback and the failure where they cannot (ext4, another file system),
// and the option's words.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";
constexpr off_t MiB = 1 << 20;
constexpr off_t GiB = 1 << 30;

// One extent of a file's map.
struct Extent {
  uint64_t logical, length;
  uint32_t flags;
};

// The extent map of NAME (flushed first), from FIEMAP.
std::vector<Extent> extents_of(const std::string &name)
{
  std::vector<Extent> out;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  constexpr unsigned batch = 128;
  std::vector<unsigned char> buf(sizeof(fiemap) + batch * sizeof(fiemap_extent));
  uint64_t start = 0;
  for (bool last = false; !last;) {
    std::fill(buf.begin(), buf.end(), 0);
    fiemap *fm = reinterpret_cast<fiemap *>(buf.data());
    fm->fm_start = start;
    fm->fm_length = FIEMAP_MAX_OFFSET - start;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = batch;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0)
      break;
    for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
      const fiemap_extent &e = fm->fm_extents[i];
      out.push_back({e.fe_logical, e.fe_length, e.fe_flags});
      start = e.fe_logical + e.fe_length;
      last = e.fe_flags & FIEMAP_EXTENT_LAST;
    }
  }
  close(fd);
  return out;
}

// Bytes of the file system of DIR in use.
uint64_t used_bytes(const std::string &dir)
{
  struct statvfs v;
  if (statvfs(dir.c_str(), &v) != 0)
    return 0;
  return static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
}

// LEN bytes of NAME from OFFSET.
std::string read_at(const std::string &name, off_t offset, size_t len)
{
  std::string out(len, '\0');
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : pread(fd, out.data(), len, offset);
  if (fd >= 0)
    close(fd);
  out.resize(n < 0 ? 0 : n);
  return out;
}

// A pattern that differs from block to block, so that a misplaced block shows.
std::string pattern(size_t len, unsigned seed)
{
  std::string s(len, '\0');
  for (size_t i = 0; i < len; i++)
    s[i] = static_cast<char>((i / 4096 * 31 + i * 7 + seed) & 0xff);
  return s;
}

// Makes NAME with apparent size SIZE: written throughout when DENSE, else
// with holes and the pattern only in the first and the last MiB and at
// DATA_AT. Each MiB of the pattern differs from the others.
void make_file(const std::string &name, off_t size, bool dense, off_t data_at)
{
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd, size), 0);
  std::string p = pattern(MiB, 0);
  auto write_mib = [&](off_t at) {
    uint64_t n = at / MiB;
    memcpy(p.data(), &n, sizeof n);
    return pwrite(fd, p.data(), p.size(), at) == static_cast<ssize_t>(p.size());
  };
  if (dense) {
    for (off_t at = 0; at < size; at += MiB)
      ASSERT_TRUE(write_mib(at)) << strerror(errno);
  } else {
    for (off_t at : {off_t(0), data_at, size - MiB})
      ASSERT_TRUE(write_mib(at)) << strerror(errno);
  }
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
}

// Expects COPY to hold SRC's bytes at the places make_file wrote, and SRC's
// size.
void expect_same_data(const std::string &src, const std::string &copy, off_t data_at)
{
  struct stat a = lstat_of(src), b = lstat_of(copy);
  EXPECT_EQ(b.st_size, a.st_size) << copy;
  for (off_t at : {off_t(0), data_at, a.st_size - MiB, a.st_size / 2})
    EXPECT_TRUE(read_at(copy, at, MiB) == read_at(src, at, MiB)) << copy << " at " << at;
}

// Expects every extent of NAME to be shared and the extents to cover
// exactly LOGICAL (the source's map).
void expect_shared(const std::string &name, const std::vector<Extent> &source)
{
  std::vector<Extent> map = extents_of(name);
  ASSERT_FALSE(map.empty()) << name;
  for (const Extent &e : map)
    EXPECT_TRUE(e.flags & FIEMAP_EXTENT_SHARED)
        << name << ": extent at " << e.logical << " not shared (flags " << e.flags << ")";
  uint64_t covered = 0, source_covered = 0;
  for (const Extent &e : map)
    covered += e.length;
  for (const Extent &e : source)
    source_covered += e.length;
  EXPECT_EQ(covered, source_covered) << name;
  EXPECT_EQ(map.front().logical, source.front().logical) << name;
}

class Reflink : public CliTest {
protected:
  void TearDown() override
  {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      if (sh("umount " + *it) != 0)
        sh("umount -l " + *it);
    mounts_.clear();
    CliTest::TearDown();
  }

  static int sh(const std::string &cmd)
  {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  }

  // Makes a file system of TYPE (xfs, btrfs or ext4) of SIZE in an image in
  // the test directory and mounts it at path(NAME). False with *WHY set when
  // that cannot be done here.
  bool mount_fs(const std::string &type, const std::string &size, const std::string &name,
                std::string *why)
  {
    if (!is_root()) {
      *why = "needs root to mount file systems";
      return false;
    }
    std::string img = path(name + ".img"), mnt = path(name);
    std::string mkfs = type == "xfs"     ? "mkfs.xfs -q -f -m reflink=1 "
                       : type == "btrfs" ? "mkfs.btrfs -q -f "
                                         : "mkfs.ext4 -q -F ";
    make_dir(mnt);
    if (sh("truncate -s " + size + " " + img) != 0 || sh(mkfs + img) != 0) {
      *why = "cannot make a " + type + " file system (mkfs." + type + " missing?)";
      return false;
    }
    if (sh("mount -o loop " + img + " " + mnt) != 0) {
      *why = "cannot mount a " + type + " image on a loop device here";
      return false;
    }
    mounts_.push_back(mnt);
    chmod(mnt.c_str(), 0755);
    return true;
  }

  RunResult run_in(const std::string &dir, const std::vector<std::string> &args)
  {
    RunOptions o;
    o.cwd = dir;
    return run(args, o);
  }

  // The checks of a clone on the file system TYPE mounted at path(TYPE).
  void expect_clones(const std::string &type);

  std::vector<std::string> mounts_;
};

// The words of the option, and what auto and never do on any file system.
TEST_F(Reflink, Words)
{
  write_file(path("src"), pattern(100000, 1));
  struct Case {
    std::string arg;
    std::string err;
  } bad[] = {
      {"--reflink=bogus", "qinstall: invalid argument 'bogus' for '--reflink'\n"},
      // The empty word abbreviates every word.
      {"--reflink=", "qinstall: ambiguous argument '' for '--reflink'\n"},
      {"--reflink=AUTO", "qinstall: invalid argument 'AUTO' for '--reflink'\n"},
      {"--reflink=a", "qinstall: ambiguous argument 'a' for '--reflink'\n"},
  };
  for (const Case &c : bad) {
    RunResult r = run_here({c.arg, "src", "dst"});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.err,
              c.err + "Valid arguments are:\n  - 'auto'\n  - 'always'\n  - 'never'\n" + try_help)
        << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(path("dst"))) << c.arg;
  }
  // auto (also as the default and abbreviated) copies where the file system
  // cannot clone, never always copies; the rest of the install is as usual.
  for (const char *arg :
       {"--reflink", "--reflink=auto", "--reflink=au", "--reflink=never", "--reflink=n", "--ref"}) {
    unlink(path("dst").c_str());
    RunResult r = run_here({arg, "-m", "640", "src", "dst"});
    EXPECT_EQ(r.status, 0) << arg << ": " << r.err;
    EXPECT_EQ(r.err, "") << arg;
    EXPECT_EQ(read_file(path("dst")), read_file(path("src"))) << arg;
    EXPECT_EQ(mode_of(path("dst")), 0640u) << arg;
  }
}

// Without the option, or with never, no clone is tried; with it, one per
// file, on the descriptors. Only always makes the file under a temporary
// name (auto and never replace the old destination as a plain copy does).
// Whether always succeeds depends on the test directory's file system.
TEST_F(Reflink, CloneCallsOnlyWithTheOption)
{
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  write_file(path("src"), "data");
  struct Case {
    std::vector<std::string> options;
    size_t clones;
    bool staged;
  } cases[] = {{{}, 0, false},
               {{"--reflink=never"}, 0, false},
               {{"--reflink"}, 1, false},
               {{"--reflink=always"}, 1, true}};
  for (const Case &c : cases) {
    write_file(path("dst"), "old");
    std::string log = path("trace");
    RunOptions o;
    o.cwd = dir_;
    o.wrapper = {"strace", "-qq", "-f", "-e", "trace=ioctl,openat", "-o", log};
    // The leak checker of a sanitizer build cannot work under a tracer.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"src", "dst"});
    RunResult r = run(args, o);
    if (!c.staged) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::string trace = read_file(log);
    size_t clones = 0;
    for (size_t at = 0; (at = trace.find("FICLONE", at)) != std::string::npos; at++)
      clones++;
    EXPECT_EQ(clones, c.clones) << trace;
    EXPECT_EQ(trace.find("\"dst\", O_WRONLY|O_CREAT|O_EXCL") == std::string::npos, c.staged)
        << trace;
    EXPECT_EQ(trace.find("\".dst.") != std::string::npos, c.staged) << trace;
    unlink(log.c_str());
  }
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"dst", "src"}));
}

// On XFS and btrfs a gigabyte is cloned: the copy's extents are all shared
// with the source, the file system's use does not grow by the gigabyte (the
// image could not even hold a second copy), holes stay holes, and the
// attributes are applied as for a copy.
void Reflink::expect_clones(const std::string &type)
{
  std::string m = path(type);
  ASSERT_NO_FATAL_FAILURE(make_file(m + "/big", GiB, true, 300 * MiB));
  ASSERT_NO_FATAL_FAILURE(make_file(m + "/sparse", 64 * MiB, false, 16 * MiB));
  std::vector<Extent> big_map = extents_of(m + "/big");
  std::vector<Extent> sparse_map = extents_of(m + "/sparse");
  uint64_t used_before = used_bytes(m);

  struct timespec old_times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, (m + "/big").c_str(), old_times, 0), 0);

  RunResult r = run_in(m, {"--reflink", "-m", "640", "big", "auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run_in(m, {"--reflink=always", "-p", "-o", "65534", "-g", "65534", "big", "always"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run_in(m, {"--reflink=always", "sparse", "sparse-copy"});
  EXPECT_EQ(r.status, 0) << r.err;

  // (The attributes before any reading changes the access time.)
  struct stat st = lstat_of(m + "/auto");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  st = lstat_of(m + "/always");
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mtim.tv_sec, old_times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, old_times[1].tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, old_times[0].tv_sec);

  for (const char *copy : {"auto", "always"}) {
    expect_same_data(m + "/big", m + "/" + copy, 300 * MiB);
    expect_shared(m + "/" + copy, big_map);
  }
  expect_shared(m + "/big", big_map);
  EXPECT_LT(used_bytes(m), used_before + 64 * MiB);

  // The sparse source's holes are holes in the clone: the same extents at
  // the same places, no more blocks.
  expect_same_data(m + "/sparse", m + "/sparse-copy", 16 * MiB);
  expect_shared(m + "/sparse-copy", sparse_map);
  std::vector<Extent> copy_map = extents_of(m + "/sparse-copy");
  ASSERT_EQ(copy_map.size(), sparse_map.size());
  for (size_t i = 0; i < copy_map.size(); i++)
    EXPECT_EQ(copy_map[i].logical, sparse_map[i].logical) << i;
  EXPECT_EQ(lstat_of(m + "/sparse-copy").st_blocks, lstat_of(m + "/sparse").st_blocks);

  // An old destination is replaced by the clone, kept as its backup where
  // one is asked for (simple or numbered), with the -v lines of a copy;
  // nothing else stays beside it.
  write_file(m + "/small", pattern(300000, 2));
  std::vector<Extent> small_map = extents_of(m + "/small");
  write_file(m + "/old", "old");
  ino_t old_ino = lstat_of(m + "/old").st_ino;
  r = run_in(m, {"--reflink=always", "-b", "-v", "-m", "600", "small", "old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'small' -> 'old' (backup: 'old~')\n");
  EXPECT_EQ(read_file(m + "/old~"), "old");
  EXPECT_EQ(lstat_of(m + "/old~").st_ino, old_ino);
  EXPECT_EQ(lstat_of(m + "/old~").st_nlink, 1u);
  EXPECT_EQ(mode_of(m + "/old"), 0600u);
  EXPECT_EQ(read_file(m + "/old"), read_file(m + "/small"));
  expect_shared(m + "/old", small_map);
  old_ino = lstat_of(m + "/old").st_ino;
  r = run_in(m, {"--reflink=always", "--backup=numbered", "-v", "sparse", "old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'sparse' -> 'old' (backup: 'old.~1~')\n");
  EXPECT_EQ(lstat_of(m + "/old.~1~").st_ino, old_ino);
  expect_shared(m + "/old", sparse_map);
  r = run_in(m, {"--reflink=always", "-v", "small", "old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 'old'\n'small' -> 'old'\n");
  expect_shared(m + "/old", small_map);
  for (const std::string &e : entries_of(m))
    EXPECT_NE(e[0], '.') << e;

  // A run ended by a signal while the clone waits under its temporary name
  // (here: the strip program sends it) removes it; the old file stays.
  write_file(m + "/killer", "#!/bin/sh\nkill -TERM $PPID\n", 0755);
  r = run_in(m, {"--reflink=always", "-s", "--strip-program=./killer", "sparse", "old"});
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  expect_shared(m + "/old", small_map);
  for (const std::string &e : entries_of(m))
    EXPECT_NE(e[0], '.') << e;
  unlink((m + "/killer").c_str());

  // A destination the run has just made is not replaced by a later operand.
  make_dir(m + "/x");
  make_dir(m + "/y");
  make_dir(m + "/t");
  write_file(m + "/x/f", "x");
  write_file(m + "/y/f", "y");
  r = run_in(m, {"--reflink=always", "-t", "t", "x/f", "y/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: will not overwrite just-created 't/f' with 'y/f'\n");
  EXPECT_EQ(read_file(m + "/t/f"), "x");
  EXPECT_EQ(entries_of(m + "/t"), std::vector<std::string>{"f"});

  // Across file systems there is nothing to share: auto copies, always
  // fails and leaves nothing.
  r = run({"--reflink", m + "/small", path("across")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("across")), read_file(m + "/small"));
  r = run({"--reflink=always", m + "/small", path("across-always")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: failed to clone '" + path("across-always") + "' from '" + m +
                       "/small': Invalid cross-device link\n");
  EXPECT_FALSE(exists(path("across-always")));
  for (const std::string &e : entries_of(dir_))
    EXPECT_NE(e.rfind(".across", 0), 0u) << e;
  unlink(path("across").c_str());
}

TEST_F(Reflink, ClonesOnXfs)
{
  std::string why;
  if (!mount_fs("xfs", "1400M", "xfs", &why))
    GTEST_SKIP() << why;
  expect_clones("xfs");
}

TEST_F(Reflink, ClonesOnBtrfs)
{
  std::string why;
  if (!mount_fs("btrfs", "1400M", "btrfs", &why))
    GTEST_SKIP() << why;
  expect_clones("btrfs");
}

// ext4 cannot clone: always fails with the message before the old
// destination is touched (same content, same inode, no backup left, nothing
// beside it); auto copies, holes and all.
TEST_F(Reflink, Ext4AlwaysFailsAutoCopies)
{
  std::string why;
  if (!mount_fs("ext4", "64M", "ext4", &why))
    GTEST_SKIP() << why;
  std::string m = path("ext4");
  ASSERT_NO_FATAL_FAILURE(make_file(m + "/src", 8 * MiB, false, 4 * MiB));
  const std::string err = "qinstall: failed to clone 'dst' from 'src': Operation not supported\n";

  RunResult r = run_in(m, {"--reflink=always", "src", "dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries_of(m), (std::vector<std::string>{"lost+found", "src"}));

  write_file(m + "/dst", "old", 0640);
  ino_t ino = lstat_of(m + "/dst").st_ino;
  struct Case {
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"-m", "600", "-p"}, ""},
      {{"-b", "-v"}, "'src' -> 'dst' (backup: 'dst~')\n"},
      {{"--backup=numbered"}, ""},
      {{"-C"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no other option" : c.options[0]);
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--reflink=always");
    args.insert(args.end(), {"src", "dst"});
    r = run_in(m, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file(m + "/dst"), "old");
    struct stat st = lstat_of(m + "/dst");
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_of(m), (std::vector<std::string>{"dst", "lost+found", "src"}));
  }

  r = run_in(m, {"--reflink=auto", "-m", "600", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_same_data(m + "/src", m + "/dst", 4 * MiB);
  for (const Extent &e : extents_of(m + "/dst"))
    EXPECT_FALSE(e.flags & FIEMAP_EXTENT_SHARED);
  EXPECT_LE(lstat_of(m + "/dst").st_blocks, lstat_of(m + "/src").st_blocks);
  EXPECT_EQ(mode_of(m + "/dst"), 0600u);
  EXPECT_EQ(entries_of(m), (std::vector<std::string>{"dst", "lost+found", "src"}));
}

} // namespace
} // namespace qs::test

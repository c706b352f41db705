/*
 * Exercises the copy engine from its small predicates up to whole copies of real files in a
 * scratch directory. Whole copies mostly go through run_copy, which takes a record from
 * driver_options, wraps the target in a Destination and captures both streams, so a test can
 * compare exact messages and then the state left on disk. The inode table is shared by the tests
 * of one process, while a set of created destinations lasts for one scope. Cases about denied
 * access run in a child without privileges, because root is not denied. The sparse tests compare
 * maps of data and holes, and are skipped where the file system has none to show.
 */
#include "copy.h"

#include "backupfile.h"
#include "cp-hash.h"
#include "extent-scan.h"
#include "file-set.h"
#include "install.h"
#include "progname.h"
#include "testdir.h"
#include "unprivileged.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qs {
namespace {

using test::exists;
using test::lstat_of;
using test::read_file;
using test::write_file;

// The record as the installation driver fills it.
cp_options driver_options(backup_type backup = no_backups)
{
  cp_options x;
  cp_option_init(&x);
  // Set after cp_option_init, so that the initialiser cannot overwrite the caller's choice.
  x.backup_type = backup;
  return x;
}

// Gives X a set of created destinations for one scope (the program keeps
// its set to the end; tests free theirs).
struct ScopedDestInfo {
  explicit ScopedDestInfo(cp_options &opts, size_t expected = 0) : x(opts)
  {
    dest_info_init(&x, expected);
    // A constructor cannot use the ASSERT macros, which return from the function, so a missing set
    // is reported and the test goes on.
    EXPECT_NE(x.dest_info, nullptr);
  }
  ~ScopedDestInfo()
  {
    // The record keeps its pointer to the freed set, so it must not be passed to copy() once this
    // scope has ended.
    hash_free(x.dest_info);
  }
  // A reference, so the record must outlive this object. The tests declare the record first, and
  // it is therefore destroyed last.
  cp_options &x;
};

// The result of one captured copy: ok is true only if both copy() and the finish of its
// destination succeeded, and the two strings hold everything that was printed meanwhile.
struct Outcome {
  bool ok;
  std::string out;
  std::string err;
};

// copy() to DST through a Destination that is then ended as the driver
// ends it.
bool copy_to(const std::string &src, const std::string &dst, bool nonexistent_dst,
             const cp_options &x)
{
  Destination dest(dst.c_str());
  bool ok = copy(src.c_str(), dest, nonexistent_dst, &x);
  // finish() stands on the left of the && so that it also runs after a failed copy; with the
  // operands swapped, a failure would skip it.
  return dest.finish(ok) && ok;
}

// copy() with standard output and error captured.
Outcome run_copy(const std::string &src, const std::string &dst, const cp_options &x)
{
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool ok = copy_to(src, dst, false, x);
  // Reading a capture also ends it. Both are read whatever the result was, since the test library
  // permits one capture of a stream at a time.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {ok, out, err};
}

// Adds plain quotes and escapes nothing, so it matches the messages only for names that need no
// escaping.
std::string q(const std::string &name)
{
  return "'" + name + "'";
}

// A buffer as copy_reg makes one: word-aligned, with room for the sentinel.
struct AlignedBuf {
  // The size is N usable bytes plus 64 spare ones, all zero: 65536 gives 65600 bytes. The
  // destructor frees the block, so an object of this type must not be copied.
  explicit AlignedBuf(size_t n)
  {
    EXPECT_EQ(posix_memalign(&mem, 64, n + 64), 0);
    memset(mem, 0, n + 64);
  }
  ~AlignedBuf()
  {
    free(mem);
  }
  char *data()
  {
    return static_cast<char *>(mem);
  }
  void *mem = nullptr;
};

// Lengths 0 to 40 take in up to five 8-byte words with each possible remainder. Length 0 must
// count as zeros although the first byte in memory is then the sentinel.
TEST(CopyIsNul, ZeroRunsOfEveryLengthAndEveryNonZeroPosition)
{
  AlignedBuf b(64);
  char *buf = b.data();
  for (size_t len = 0; len <= 40; len++) {
    // Clears the sentinel of the previous round, which would otherwise lie inside the range: the 1
    // put at index 4 for length 4 is data for length 5.
    memset(buf, 0, 64);
    buf[len] = 1; // sentinel
    EXPECT_TRUE(is_nul(buf, len)) << len;
    for (size_t pos = 0; pos < len; pos++) {
      // Only the top bit is set, and the value is negative where char is signed, so a check of the
      // low bits or for values above zero would miss it.
      buf[pos] = static_cast<char>(0x80);
      EXPECT_FALSE(is_nul(buf, len)) << "len " << len << " pos " << pos;
      // Put back at once, so that a single non-zero byte is present in each check.
      buf[pos] = 0;
    }
  }
}

// The result is never below 65536, and larger usable sizes pass through unchanged. The last two
// rows mark the upper limit: SIZE_MAX / 8 + 1 is still taken, while one more falls back to 65536,
// as zero and negative sizes do.
TEST(CopyIoBlksize, AtLeast64KiBAndUnusableSizesIgnored)
{
  struct Case {
    blksize_t blksize;
    size_t expected;
  } cases[] = {
      {0, 65536},
      {-1, 65536},
      {512, 65536},
      {4096, 65536},
      {65536, 65536},
      {131072, 131072},
      {1 << 20, 1 << 20},
      {static_cast<blksize_t>((SIZE_MAX / 8) + 1), (SIZE_MAX / 8) + 1},
      {static_cast<blksize_t>((SIZE_MAX / 8) + 2), 65536},
  };
  for (const auto &c : cases) {
    struct stat sb {};
    sb.st_blksize = c.blksize;
    EXPECT_EQ(io_blksize(sb), c.expected) << c.blksize;
  }
}

// Blocks are units of 512 bytes, and the size is divided rounding down. 1 MiB implies 2048 blocks,
// so 2047 is sparse and 2048 is not; 1023 bytes imply 1 block, 1024 bytes imply 2. Types other
// than regular files are not sparse whatever their numbers say.
TEST(CopyIsProbablySparse, FewerBlocksThanTheSizeImplies)
{
  struct Case {
    mode_t type;
    off_t size;
    blkcnt_t blocks;
    bool sparse;
  } cases[] = {
      {S_IFREG, 1 << 20, 0, true},  {S_IFREG, 1 << 20, 2047, true}, {S_IFREG, 1 << 20, 2048, false},
      {S_IFREG, 1023, 1, false},    {S_IFREG, 1024, 1, true},       {S_IFREG, 0, 0, false},
      {S_IFIFO, 1 << 20, 0, false}, {S_IFCHR, 1 << 20, 0, false},
  };
  for (const auto &c : cases) {
    struct stat sb {};
    // Permission bits are mixed in, so that comparing the whole mode with S_IFREG, without masking
    // the type, would fail the test.
    sb.st_mode = c.type | 0644;
    sb.st_size = c.size;
    sb.st_blocks = c.blocks;
    EXPECT_EQ(is_probably_sparse(&sb), c.sparse) << c.size << " " << c.blocks;
  }
}

TEST(CopyValidOptions, AcceptsTheDriversRecordAndStopsOnInconsistentOnes)
{
  for (backup_type b : {no_backups, simple_backups, numbered_existing_backups, numbered_backups}) {
    cp_options x = driver_options(b);
    EXPECT_TRUE(valid_options(&x));
  }
  // Each entry spoils one aspect of a fresh record: a sparse mode that is not a choice, a reflink
  // value cast from a plain number, two kinds of link at once, and a reflink demand that conflicts
  // with writing no holes.
  std::vector<std::function<void(cp_options &)>> breakers = {
      [](cp_options &x) { x.sparse_mode = SPARSE_UNUSED; },
      [](cp_options &x) { x.reflink_mode = static_cast<Reflink_type>(3); },
      [](cp_options &x) { x.hard_link = x.symbolic_link = true; },
      [](cp_options &x) {
        x.reflink_mode = REFLINK_ALWAYS;
        x.sparse_mode = SPARSE_NEVER;
      },
  };
  for (const auto &brk : breakers) {
    cp_options x = driver_options();
    brk(x);
    // The statement runs in a child process, so the abort does not end the test program. The text
    // looked for comes from the assert macro, hence the test needs a build with assertions
    // enabled.
    EXPECT_DEATH(valid_options(&x), "Assertion");
  }
}

TEST(CopyOptionsDefault, ZeroedWithPrivilegesOfTheEffectiveUser)
{
  cp_options x;
  // Filled with ones first, so that a field the function leaves alone shows up as non-zero.
  memset(&x, 0xff, sizeof x);
  cp_options_default(&x);
  EXPECT_EQ(x.backup_type, no_backups);
  EXPECT_EQ(x.mode, 0u);
  EXPECT_FALSE(x.verbose);
  EXPECT_EQ(x.dest_info, nullptr);
  EXPECT_EQ(x.chown_privileges, geteuid() == 0);
  EXPECT_EQ(x.owner_privileges, geteuid() == 0);

  // The two privileges are set by hand to opposite values, so the checks below do not depend on
  // which user runs the tests.
  x.chown_privileges = false;
  x.owner_privileges = true;
  // Both functions judge the errno of the call that has just failed, so it has to be set directly
  // before them.
  errno = EPERM;
  EXPECT_TRUE(chown_failure_ok(&x));
  EXPECT_FALSE(owner_failure_ok(&x));
  // Lacking the privilege excuses EPERM but not every error: EACCES remains a failure.
  errno = EACCES;
  EXPECT_FALSE(chown_failure_ok(&x));
}

// The static local below runs hash_init() through a comma expression on the first SetUp of the
// process and not again, so tests of this fixture and those derived from it share one table.
class Copy : public test::TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    // This name is the "qinstall: " prefix in the error messages the tests compare.
    set_program_name("qinstall");
    // The driver makes the inode table before the first copy.
    static bool table_made = (hash_init(), true);
    (void)table_made;
  }
};

TEST_F(Copy, ReplacesAnExistingFileWithANew0600Copy)
{
  std::string src = path("src"), dst = path("dst");
  // The source is 0755 and the old destination 0644, so a result of 0600 can have come from
  // neither.
  write_file(src, "new content", 0755);
  write_file(dst, "old", 0644);
  ino_t old_ino = lstat_of(dst).st_ino;
  // Hold the old inode, so that the new file cannot reuse its number.
  std::string keep = path("keep");
  ASSERT_EQ(link(dst.c_str(), keep.c_str()), 0);

  cp_options x = driver_options();
  x.verbose = true;
  Outcome o = run_copy(src, dst, x);
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.err, "");
  // The order matters too: the old file is removed before the copy is announced.
  EXPECT_EQ(o.out, "removed " + q(dst) + "\n" + q(src) + " -> " + q(dst) + "\n");
  EXPECT_EQ(read_file(dst), "new content");
  EXPECT_EQ(test::mode_of(dst), 0600u);
  EXPECT_NE(lstat_of(dst).st_ino, old_ino);
  // The second link still shows the old text, which proves that the old inode was unlinked and not
  // truncated and rewritten.
  EXPECT_EQ(read_file(keep), "old");
}

TEST_F(Copy, BackupLineAndNoRemovedLine)
{
  std::string src = path("src"), dst = path("dst");
  write_file(src, "new");
  write_file(dst, "old");
  cp_options x = driver_options(simple_backups);
  x.verbose = true;
  Outcome o = run_copy(src, dst, x);
  EXPECT_TRUE(o.ok) << o.err;
  // The comparison is exact, so a "removed" line would fail it: with a backup the old file is
  // moved aside and nothing is left to remove.
  EXPECT_EQ(o.out, q(src) + " -> " + q(dst) + " (backup: " + q(dst + "~") + ")\n");
  EXPECT_EQ(read_file(dst), "new");
  EXPECT_EQ(read_file(dst + "~"), "old");
}

TEST_F(Copy, RefusalsLeaveTheDiskAsItWas)
{
  write_file(path("f"), "data");
  test::make_dir(path("dir"));
  test::make_dir(path("dest_dir"));
  // The link's target does not exist. The expected "cannot stat" shows that a source link is
  // followed.
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);

  struct Case {
    std::string src, dst, err;
  } cases[] = {
      {path("dir"), path("x"), "qinstall: omitting directory " + q(path("dir")) + "\n"},
      {path("dangling"), path("x"),
       "qinstall: cannot stat " + q(path("dangling")) + ": No such file or directory\n"},
      {path("missing"), path("x"),
       "qinstall: cannot stat " + q(path("missing")) + ": No such file or directory\n"},
      {path("f"), path("dest_dir"),
       "qinstall: cannot overwrite directory " + q(path("dest_dir")) + " with non-directory\n"},
      {path("f"), path("f/x"), "qinstall: cannot stat " + q(path("f/x")) + ": Not a directory\n"},
  };
  for (const auto &c : cases) {
    // With backups requested the refusals must be the same; in particular a destination directory
    // must not be moved aside to make room.
    for (backup_type b : {no_backups, numbered_backups}) {
      Outcome o = run_copy(c.src, c.dst, driver_options(b));
      EXPECT_FALSE(o.ok) << c.src;
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.out, "");
    }
  }
  // Three of the cases name this destination, and none of them may have created it.
  EXPECT_FALSE(exists(path("x")));
  EXPECT_EQ(read_file(path("f")), "data");
  EXPECT_TRUE(S_ISDIR(lstat_of(path("dest_dir")).st_mode));
}

TEST_F(Copy, CreateFailureNamesTheRealReason)
{
  write_file(path("f"), "data");
  // A name ending in a slash is not a directory that could be created here.
  Outcome o = run_copy(path("f"), path("new/"), driver_options());
  // Linux reports EISDIR when a name ending in a slash is opened for creation, yet the expected
  // message says "Not a directory", since nothing of that name exists.
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.err,
            "qinstall: cannot create regular file " + q(path("new/")) + ": Not a directory\n");
  EXPECT_FALSE(exists(path("new")));

  // A directory its user cannot write to.
  std::string ro = path("ro");
  test::make_dir(ro, 0555);
  // Root ignores the permission bits, so the copy runs in a child without privileges, which
  // reports its result as an exit status: 0 for success, 1 for failure.
  test::ForkedResult r = test::run_unprivileged(dir_, [&] {
    cp_options x = driver_options();
    return copy_to(path("f"), ro + "/f", false, x) ? 0 : 1;
  });
  // Checked first: had the child kept root's rights, the copy would have succeeded and the next
  // checks would say nothing.
  ASSERT_TRUE(r.dropped);
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.err,
            "qinstall: cannot create regular file " + q(ro + "/f") + ": Permission denied\n");
}

TEST_F(Copy, DestinationSymlinkIsReplacedNeverWrittenThrough)
{
  write_file(path("src"), "new");
  write_file(path("target"), "target");
  for (backup_type b : {no_backups, simple_backups}) {
    // Each round needs a link of its own, as the first round turns its link into a regular file.
    std::string dst = path(b == no_backups ? "link1" : "link2");
    ASSERT_EQ(symlink(path("target").c_str(), dst.c_str()), 0);
    Outcome o = run_copy(path("src"), dst, driver_options(b));
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_TRUE(S_ISREG(lstat_of(dst).st_mode));
    EXPECT_EQ(read_file(dst), "new");
    EXPECT_EQ(read_file(path("target")), "target");
    if (b != no_backups) {
      // The backup is the link itself, renamed, and not a copy of what it points to.
      EXPECT_TRUE(S_ISLNK(lstat_of(dst + "~").st_mode));
    }
  }
}

// A copy is refused when replacing the destination would take away the source's own data. Copying
// l to f would remove the file that l leads to, so it is refused. Copying f to l replaces only the
// link, and copying f to h drops one of two names for the data, so both are allowed.
TEST_F(Copy, SameFileTable)
{
  struct Case {
    const char *what;
    std::string src, dst; // relative to the case's directory
    bool same;            // refused as the same file
  } cases[] = {
      {"same name", "f", "f", true},
      {"dot slash", "./f", "f", true},
      {"through a symlinked parent", "sub2/g", "sub/g", true},
      {"source links to destination", "l", "f", true},
      {"destination links to source", "f", "l", false},
      {"two hard links", "f", "h", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    for (backup_type b : {no_backups, simple_backups}) {
      // Every run gets a directory of its own, because allowed copies change the links: 6 cases
      // with 2 backup types use case0 to case11.
      std::string d = path("case" + std::to_string(n++));
      test::make_dir(d);
      test::make_dir(d + "/sub");
      write_file(d + "/f", "data");
      write_file(d + "/sub/g", "g data");
      ASSERT_EQ(link((d + "/f").c_str(), (d + "/h").c_str()), 0);
      // The link targets are relative and so resolve inside this case's directory.
      ASSERT_EQ(symlink("f", (d + "/l").c_str()), 0);
      ASSERT_EQ(symlink("sub", (d + "/sub2").c_str()), 0);

      std::string src = d + "/" + c.src, dst = d + "/" + c.dst;
      Outcome o = run_copy(src, dst, driver_options(b));
      std::string label = std::string(c.what) + (b == no_backups ? "" : ", with backup");
      if (c.same) {
        EXPECT_FALSE(o.ok) << label;
        EXPECT_EQ(o.err, "qinstall: " + q(src) + " and " + q(dst) + " are the same file\n")
            << label;
        // A refusal must come before the backup step, or the only copy of the data would have been
        // renamed.
        EXPECT_FALSE(exists(dst + "~")) << label;
      } else {
        EXPECT_TRUE(o.ok) << label << ": " << o.err;
        EXPECT_TRUE(S_ISREG(lstat_of(dst).st_mode)) << label;
        EXPECT_EQ(read_file(dst), "data") << label;
        // The backup exists exactly when one was requested.
        EXPECT_EQ(b != no_backups, exists(dst + "~")) << label;
      }
      EXPECT_EQ(read_file(d + "/f"), "data") << label;
      EXPECT_EQ(read_file(d + "/sub/g"), "g data") << label;
    }
  }
}

// The simple backup of f is called f~, which is the source here. Moving f aside would overwrite
// the source before it was read, so both files must be left with their old contents.
TEST_F(Copy, BackupThatWouldBeTheSourceIsRefused)
{
  std::string dst = path("f"), src = path("f~");
  write_file(dst, "old");
  write_file(src, "source");
  Outcome o = run_copy(src, dst, driver_options(simple_backups));
  EXPECT_FALSE(o.ok);
  // The two spaces after the semicolon are part of the message.
  EXPECT_EQ(o.err, "qinstall: backing up " + q(dst) + " would destroy source;  " + q(src) +
                       " not copied\n");
  EXPECT_EQ(read_file(dst), "old");
  EXPECT_EQ(read_file(src), "source");
}

TEST_F(Copy, JustCreatedDestinationIsNotOverwrittenUnlessNumbered)
{
  test::make_dir(path("a"));
  test::make_dir(path("b"));
  test::make_dir(path("d"));
  write_file(path("a/f"), "from a");
  write_file(path("b/f"), "from b");

  for (backup_type b : {no_backups, simple_backups, numbered_backups}) {
    // Starts the round with an empty directory, so that no file or backup of the previous type
    // influences it.
    test::remove_tree(path("d"));
    test::make_dir(path("d"));
    cp_options x = driver_options(b);
    // The set spans several copies, which is what lets the second one recognise the file made by
    // the first.
    ScopedDestInfo set(x);
    std::string dst = path("d/f");
    Outcome first = run_copy(path("a/f"), dst, x);
    EXPECT_TRUE(first.ok) << first.err;
    Outcome second = run_copy(path("b/f"), dst, x);
    // Numbered backups lift the refusal, since the first copy survives under a number of its own.
    if (b == numbered_backups) {
      EXPECT_TRUE(second.ok) << second.err;
      EXPECT_EQ(read_file(dst), "from b");
      EXPECT_EQ(read_file(dst + ".~1~"), "from a");
    } else {
      EXPECT_FALSE(second.ok);
      EXPECT_EQ(second.err, "qinstall: will not overwrite just-created " + q(dst) + " with " +
                                q(path("b/f")) + "\n");
      EXPECT_EQ(read_file(dst), "from a");
      EXPECT_FALSE(exists(dst + "~"));
    }
    // Another file at that name is no longer the one this run created.
    // (The old file is kept, so that its inode number is not reused.)
    if (b == no_backups) {
      // The set matches a file by its identity as well as its name. The rename takes the recorded
      // inode away, so the file written next is treated as an ordinary old destination and
      // replaced.
      ASSERT_EQ(rename(dst.c_str(), path("kept").c_str()), 0);
      write_file(dst, "someone else's");
      Outcome third = run_copy(path("b/f"), dst, x);
      EXPECT_TRUE(third.ok) << third.err;
      EXPECT_EQ(read_file(dst), "from b");
    }
  }
}

// The set is sized for the operands of the run; a size that cannot be had
// still leaves a set, so the guard holds whatever the count.
TEST_F(Copy, JustCreatedGuardHoldsForEverySizeOfTheSet)
{
  write_file(path("a"), "from a");
  write_file(path("b"), "from b");
  for (size_t expected : {size_t{0}, size_t{5000}, SIZE_MAX}) {
    // The size is part of the name, so the first copy of each round finds no file there.
    std::string dst = path("d" + std::to_string(expected));
    cp_options x = driver_options();
    ScopedDestInfo set(x, expected);
    Outcome first = run_copy(path("a"), dst, x);
    EXPECT_TRUE(first.ok) << first.err;
    Outcome second = run_copy(path("b"), dst, x);
    EXPECT_FALSE(second.ok) << expected;
    EXPECT_EQ(read_file(dst), "from a") << expected;
  }
}

TEST_F(Copy, JustCreatedIdentityThatIsNowASymlinkIsNotCopiedThrough)
{
  write_file(path("src"), "data");
  write_file(path("elsewhere"), "precious");
  std::string dst = path("dst");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), dst.c_str()), 0);
  // What the run recorded for this name now has the link's identity, as
  // when another process has put a link in place of a fresh copy.
  cp_options x = driver_options();
  ScopedDestInfo set(x);
  // This is the status of the link, not of the file it leads to; only then does the recorded
  // identity match what now stands at the name.
  struct stat link_sb = lstat_of(dst);
  record_file(x.dest_info, dst.c_str(), &link_sb);

  Outcome o = run_copy(path("src"), dst, x);
  EXPECT_FALSE(o.ok);
  // The just-created check names the existing destination first.
  EXPECT_EQ(o.err, "qinstall: will not overwrite just-created " + q(dst) + " with " +
                       q(path("src")) + "\n");
  EXPECT_EQ(read_file(path("elsewhere")), "precious");

  // Called for a name that it knows to be new, the engine looks again.
  testing::internal::CaptureStderr();
  // copy_to is called directly because run_copy passes false for nonexistent_dst. With true, the
  // expected message is that of the later check, made just before the destination would be
  // created.
  EXPECT_FALSE(copy_to(path("src"), dst, true, x));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qinstall: will not copy " + q(path("src")) +
                                                        " through just-created symlink " + q(dst) +
                                                        "\n");
  EXPECT_TRUE(S_ISLNK(lstat_of(dst).st_mode));
  EXPECT_EQ(read_file(path("elsewhere")), "precious");
}

TEST_F(Copy, FailedCopyPutsTheBackupBack)
{
  // Reading the process's own memory at offset 0 fails with EIO: a source
  // that can be opened but not read, even for root.
  if (!test::proc_self_mem_read_fails())
    GTEST_SKIP() << "/proc/self/mem does not fail to read here";

  std::string dst = path("f");
  for (backup_type b : {simple_backups, numbered_backups}) {
    write_file(dst, "old");
    cp_options x = driver_options(b);
    x.verbose = true;
    // The name depends on the type: f~ for a simple backup and f.~1~ for the first numbered one.
    // The number is 1 again because no backup is left by the previous round.
    std::string backup = dst + (b == simple_backups ? "~" : ".~1~");
    Outcome o = run_copy("/proc/self/mem", dst, x);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "qinstall: error reading '/proc/self/mem': Input/output error\n");
    // The copy is announced before the source is read, so the line stays even though the copy
    // fails, and the line for the restored backup follows it.
    EXPECT_EQ(o.out, "'/proc/self/mem' -> " + q(dst) + " (backup: " + q(backup) + ")\n" +
                         q(backup) + " -> " + q(dst) + " (unbackup)\n");
    EXPECT_EQ(read_file(dst), "old");
    EXPECT_FALSE(exists(backup));
  }

  // Without a backup the partial copy stays, with the bits it was made with.
  Outcome o = run_copy("/proc/self/mem", dst, driver_options());
  EXPECT_FALSE(o.ok);
  // The old contents are gone: the file had already been replaced by a new empty one when the
  // first read failed.
  EXPECT_EQ(read_file(dst), "");
  EXPECT_EQ(test::mode_of(dst), 0600u);
}

// The numbered scan of a directory that cannot be read finds no backup and
// names ".~1~", which exists: the backup must take a free number instead of
// replacing it.
TEST_F(Copy, NumberedBackupNeverReplacesAnExistingBackup)
{
  // The expected number is the first free one counting up from 1: with {1, 3} taken it is 2, the
  // gap, and with 1 to 9 taken it is 10, which has two digits.
  struct Case {
    std::vector<int> existing;
    int expected;
  } cases[] = {
      {{1}, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {{1, 3}, 2},
  };
  std::string src = path("src");
  write_file(src, "new");
  int n = 0;
  for (const auto &c : cases) {
    std::string d = path("d" + std::to_string(n++));
    test::make_dir(d, 0755);
    std::string dst = d + "/f";
    write_file(dst, "current");
    for (int v : c.existing)
      write_file(dst + ".~" + std::to_string(v) + "~", "backup " + std::to_string(v));
    // Mode 0300 gives access to the owner alone, so when root runs the tests the directory must be
    // handed to another user for the child to work in it.
    if (test::is_root()) {
      ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }
    // Write and search without read permission: names can be created and opened in the directory,
    // but it cannot be listed. The files are therefore written before this.
    ASSERT_EQ(chmod(d.c_str(), 0300), 0);

    test::ForkedResult r = test::run_unprivileged(dir_, [&] {
      cp_options x = driver_options(numbered_backups);
      return copy_to(src, dst, false, x) ? 0 : 1;
    });
    ASSERT_TRUE(r.dropped);
    EXPECT_EQ(r.status(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dst), "new");
    // Existing backups carry their number as text, so a replaced or exchanged one is noticed.
    for (int v : c.existing)
      EXPECT_EQ(read_file(dst + ".~" + std::to_string(v) + "~"), "backup " + std::to_string(v));
    EXPECT_EQ(read_file(dst + ".~" + std::to_string(c.expected) + "~"), "current");
    // Gives back read permission, without which an ordinary user could not list the directory to
    // delete its contents.
    chmod(d.c_str(), 0755);
  }
}

TEST_F(Copy, TimesArePreservedToTheNanosecondOnRequest)
{
  std::string src = path("src"), dst = path("dst");
  write_file(src, "data");
  // The first entry is the access time, the second the modification time. They differ in both
  // seconds and nanoseconds, so exchanged or truncated values are found.
  struct timespec ts[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), ts, 0), 0);
  cp_options x = driver_options();
  x.preserve_timestamps = true;
  Outcome o = run_copy(src, dst, x);
  EXPECT_TRUE(o.ok) << o.err;
  // Compared with the requested values and not with the source's present status, because reading
  // the source may have updated its access time. The copy is not read before this, for the same
  // reason.
  struct stat st = lstat_of(dst);
  EXPECT_EQ(st.st_atim.tv_sec, ts[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, ts[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, ts[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, ts[1].tv_nsec);
}

TEST_F(Copy, StreamSourcesAreReadToTheirEnd)
{
  Outcome o = run_copy("/dev/null", path("null-copy"), driver_options());
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_TRUE(S_ISREG(lstat_of(path("null-copy")).st_mode));
  EXPECT_EQ(read_file(path("null-copy")), "");

  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Larger than the usual 64 KiB of a Linux pipe, so the copy needs several reads and cannot rely
  // on a size from stat. The odd byte reveals data that was shifted.
  std::string payload(200000, 'p');
  payload[12345] = 'q';
  // Output still buffered at the fork would be present in both processes.
  fflush(nullptr);
  pid_t writer = fork();
  if (writer == 0) {
    // Blocks until the copy opens the reading end.
    int fd = open(fifo.c_str(), O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < payload.size()) {
      ssize_t n = write(fd, payload.data() + done, payload.size() - done);
      if (n <= 0)
        _exit(1);
      done += n;
    }
    // _exit leaves without running the fixture's clean-up or the test library's reporting in the
    // child.
    _exit(0);
  }
  o = run_copy(fifo, path("fifo-copy"), driver_options());
  int status;
  // Waits only after the copy: before it, the writer would still be blocked for want of a reader.
  waitpid(writer, &status, 0);
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(read_file(path("fifo-copy")), payload);
  EXPECT_TRUE(S_ISREG(lstat_of(path("fifo-copy")).st_mode));
}

TEST_F(Copy, EmptyAndDenseSources)
{
  write_file(path("empty"), "");
  Outcome o = run_copy(path("empty"), path("empty-copy"), driver_options());
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(lstat_of(path("empty-copy")).st_size, 0);

  // Zeros that the source has written stay written: it is not sparse.
  std::string dense(300000, '\0');
  // Non-zero bytes at both ends make a lost or displaced tail visible.
  dense[0] = 'a';
  dense[dense.size() - 1] = 'z';
  write_file(path("dense"), dense);
  o = run_copy(path("dense"), path("dense-copy"), driver_options());
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(read_file(path("dense-copy")), dense);
  struct stat st = lstat_of(path("dense-copy"));
  // 300000 bytes imply at least 585 blocks; a copy that had turned the zeros into holes would have
  // fewer.
  EXPECT_GE(st.st_blocks, st.st_size / 512);
}

// Data and holes of FILE, as (data start, data end) pairs.
std::vector<std::pair<off_t, off_t>> data_map(const std::string &file)
{
  std::vector<std::pair<off_t, off_t>> map;
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  off_t pos = 0;
  for (;;) {
    off_t data = lseek(fd, pos, SEEK_DATA);
    // SEEK_DATA fails when no data follows the position, which ends the loop; a file that is one
    // hole gives an empty map.
    if (data < 0)
      break;
    // The end of a file counts as a hole, so this also succeeds for data reaching the end. 64 KiB
    // at 1 MiB gives the pair (1048576, 1114112).
    off_t hole = lseek(fd, data, SEEK_HOLE);
    map.emplace_back(data, hole);
    pos = hole;
  }
  close(fd);
  return map;
}

// Makes NAME of SIZE bytes, with CHUNK bytes of data at each of OFFSETS and
// holes elsewhere.
void make_sparse(const std::string &name, off_t size, const std::vector<off_t> &offsets,
                 size_t chunk = 65536)
{
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT here leaves only this function; the calling test continues.
  ASSERT_GE(fd, 0);
  // Setting the length first makes the whole file one hole, including any part after the last
  // chunk.
  ASSERT_EQ(ftruncate(fd, size), 0);
  std::string data(chunk, 'x');
  for (off_t off : offsets) {
    // The first byte tells the chunks apart by their MiB: 'b' at 1 MiB, 'i' at 8 MiB. Data copied
    // to the wrong place then differs.
    data[0] = static_cast<char>('a' + (off >> 20) % 26);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  }
  // File systems may allocate blocks late; after the sync the block count and the map are settled.
  ASSERT_EQ(fsync(fd), 0);
  ASSERT_EQ(close(fd), 0);
}

// Probes the file system with a file that is one hole and skips the test unless it both saves the
// blocks and reports the hole.
class CopySparse : public Copy {
protected:
  void SetUp() override
  {
    Copy::SetUp();
    make_sparse(path("probe"), 1 << 20, {});
    struct stat st = lstat_of(path("probe"));
    if (!is_probably_sparse(&st))
      GTEST_SKIP() << "the test directory's file system keeps no holes";
    int fd = open(path("probe").c_str(), O_RDONLY);
    // In a file without data the first hole is at 0. A file system that does not track holes
    // answers with the end of the file instead.
    bool seek_data = lseek(fd, 0, SEEK_HOLE) == 0;
    close(fd);
    if (!seek_data)
      GTEST_SKIP() << "the test directory's file system does not report holes";
  }
};

TEST_F(CopySparse, HolesLandWhereTheSourceHasThem)
{
  const off_t mib = 1 << 20;
  struct Case {
    const char *what;
    off_t size;
    std::vector<off_t> offsets;
  } cases[] = {
      {"holes between and after", 16 * mib, {1 * mib, 8 * mib}},
      {"data at both ends", 8 * mib, {0, 8 * mib - 65536}},
      {"trailing hole only", 4 * mib, {0}},
      {"leading hole only", 4 * mib, {4 * mib - 65536}},
      {"no data at all", 4 * mib, {}},
      {"more extents than one batch", 100 * mib,
       [] {
         // Each chunk begins 4096 bytes past a MiB boundary and is followed by a hole, so the 100
         // chunks are 100 separate extents; the first spans 4096 to 69632.
         std::vector<off_t> v;
         for (off_t i = 0; i < 100; i++)
           v.push_back(i * mib + 4096);
         return v;
       }()},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string src = path("sparse" + std::to_string(n)), dst = path("copy" + std::to_string(n));
    n++;
    make_sparse(src, c.size, c.offsets);
    Outcome o = run_copy(src, dst, driver_options());
    ASSERT_TRUE(o.ok) << c.what << ": " << o.err;
    struct stat s = lstat_of(src), d = lstat_of(dst);
    EXPECT_EQ(d.st_size, s.st_size) << c.what;
    // Eight blocks, or 4096 bytes, of difference in allocation are tolerated.
    EXPECT_LE(d.st_blocks, s.st_blocks + 8) << c.what;
    EXPECT_EQ(data_map(dst), data_map(src)) << c.what;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print files of up to 100 MiB.
    EXPECT_TRUE(read_file(dst) == read_file(src)) << c.what;
    EXPECT_EQ(test::mode_of(dst), 0600u) << c.what;
    // Removed at once to limit the space that the cases need together.
    unlink(src.c_str());
    unlink(dst.c_str());
  }
}

TEST_F(CopySparse, ScannerReportsDataExtentsInOrder)
{
  const off_t mib = 1 << 20;
  std::string src = path("sparse");
  make_sparse(src, 16 * mib, {1 * mib, 8 * mib});
  int fd = open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  extent_scan scan;
  extent_scan_init(fd, &scan);
  std::vector<std::pair<off_t, uint64_t>> seen;
  // One call yields one batch, so the entries are collected before the next call. The final batch
  // is marked by a flag while the call itself still returns true.
  while (extent_scan_read(&scan)) {
    for (uint32_t i = 0; i < scan.ei_count; i++)
      seen.emplace_back(scan.ext_info[i].ext_logical, scan.ext_info[i].ext_length);
    if (scan.hit_final_extent)
      break;
  }
  EXPECT_TRUE(scan.hit_final_extent);
  EXPECT_FALSE(scan.initial_scan_failed);
  std::vector<std::pair<off_t, uint64_t>> expected = {{1 * mib, 65536}, {8 * mib, 65536}};
  EXPECT_EQ(seen, expected);
  // After the final extent a further call returns false, and that is not a failed first scan.
  EXPECT_FALSE(extent_scan_read(&scan));
  extent_scan_free(&scan);

  // A file without data cannot be mapped: the ordinary copy takes it.
  std::string empty = path("hole");
  make_sparse(empty, 4 * mib, {});
  int efd = open(empty.c_str(), O_RDONLY);
  // The same record serves again after being freed, so init has to set it up completely.
  extent_scan_init(efd, &scan);
  EXPECT_FALSE(extent_scan_read(&scan));
  EXPECT_TRUE(scan.initial_scan_failed);
  extent_scan_free(&scan);
  close(efd);
  close(fd);
}

// extent_copy given a source size that no longer holds: the copy gets the
// length that the source has, with every byte of its data.
TEST_F(CopySparse, ExtentCopyKeepsTheLengthTheSourceHasNow)
{
  const off_t mib = 1 << 20;
  struct Case {
    const char *what;
    off_t examined_size; // what the caller's status said
    off_t size;          // what the file is
    std::vector<off_t> offsets;
  } cases[] = {
      {"shrunk, ends in a hole", 32 * mib, 16 * mib, {1 * mib}},
      {"grown, ends in a hole", 4 * mib, 16 * mib, {1 * mib, 12 * mib}},
      {"grown, ends in data", 2 * mib, 8 * mib, {0, 8 * mib - 65536}},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string src = path("s" + std::to_string(n)), dst = path("d" + std::to_string(n));
    n++;
    make_sparse(src, c.size, c.offsets);
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    AlignedBuf buf(65536);
    // Starts as true, so the false expected below must have been stored by extent_copy: it handled
    // the file, and the ordinary copy is not needed.
    bool normal = true;
    testing::internal::CaptureStderr();
    // The size passed is the outdated one. In the second case it is 4 MiB, yet the data at 12 MiB
    // must arrive and the copy must be 16 MiB long.
    bool ok = extent_copy(in, out, buf.data(), 65536, c.examined_size, SPARSE_AUTO, src.c_str(),
                          dst.c_str(), &normal);
    std::string err = testing::internal::GetCapturedStderr();
    close(in);
    close(out);
    EXPECT_TRUE(ok) << c.what << ": " << err;
    EXPECT_FALSE(normal) << c.what;
    EXPECT_EQ(lstat_of(dst).st_size, c.size) << c.what;
    EXPECT_TRUE(read_file(dst) == read_file(src)) << c.what;
    EXPECT_EQ(data_map(dst), data_map(src)) << c.what;
  }
}

TEST_F(CopySparse, ZerosAreWrittenForHolesWhenHolesAreNotWanted)
{
  const off_t mib = 1 << 20;
  std::string src = path("sparse"), dst = path("dense");
  make_sparse(src, 4 * mib, {1 * mib});
  int in = open(src.c_str(), O_RDONLY);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  AlignedBuf buf(65536);
  bool normal = true;
  EXPECT_TRUE(extent_copy(in, out, buf.data(), 65536, 4 * mib, SPARSE_NEVER, src.c_str(),
                          dst.c_str(), &normal));
  close(in);
  close(out);
  struct stat d = lstat_of(dst);
  EXPECT_EQ(d.st_size, 4 * mib);
  // 4 MiB needs 8192 blocks, while the source has data for only 128 of them, so the rest must have
  // been written as zeros.
  EXPECT_GE(d.st_blocks, d.st_size / 512);
  EXPECT_TRUE(read_file(dst) == read_file(src));
}

} // namespace
} // namespace qs

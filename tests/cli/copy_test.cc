// Copying files: sources of every kind, existing destinations, backups and
// the progress lines.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs::test {
namespace {

// Runs the installer on small trees and checks its exit status, the exact text of its output and
// what is left on disk. Each test builds its inputs through path() and passes the same names to
// run_here as relative operands, so the expected messages can quote them exactly. Several tests
// install repeatedly onto one destination, where each run depends on the state the previous one
// left. Tests that need a particular kernel or file system behaviour probe for it and skip when it
// is absent.
class CopyCli : public CliTest {};

TEST_F(CopyCli, StreamSourcesBecomeRegularFiles)
{
  RunResult r = run_here({"/dev/null", "null-copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of(path("null-copy")).st_mode));
  EXPECT_EQ(read_file(path("null-copy")), "");

  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // Larger than the default Linux pipe buffer of 64 KiB, so the data arrives in many reads while
  // the writer blocks in between. The different last byte makes a lost tail show up.
  std::string payload(300000, 'f');
  payload[299999] = '!';
  fflush(nullptr);
  pid_t writer = fork();
  if (writer == 0) {
    // This open blocks until the installer opens the fifo for reading, which is why the writer has
    // to be a separate process.
    int fd = open(path("fifo").c_str(), O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < payload.size()) {
      ssize_t n = write(fd, payload.data() + done, payload.size() - done);
      if (n <= 0)
        _exit(1);
      done += n;
    }
    // _exit keeps the forked child from running the test program's exit handlers or returning into
    // the remaining tests.
    _exit(fd >= 0 ? 0 : 1);
  }
  r = run_here({"fifo", "fifo-copy"});
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of(path("fifo-copy")).st_mode));
  EXPECT_EQ(read_file(path("fifo-copy")), payload);
}

TEST_F(CopyCli, RefusedSourcesAndDestinations)
{
  make_dir(path("dir"));
  make_dir(path("into"));
  // A directory named like the source: installing f into "into" resolves to into/f, which a file
  // must not replace.
  make_dir(path("into/f"));
  write_file(path("f"), "data");
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"dir", "x"}, "qinstall: omitting directory 'dir'\n"},
      {{"dangling", "x"}, "qinstall: cannot stat 'dangling': No such file or directory\n"},
      {{"f", "into"}, "qinstall: cannot overwrite directory 'into/f' with non-directory\n"},
      {{"f", "f"}, "qinstall: 'f' and 'f' are the same file\n"},
      {{"-b", "f", "./f"}, "qinstall: 'f' and './f' are the same file\n"},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(path("x")));
  // The -b case must be refused before any backup is made, otherwise f would have been moved to
  // f~.
  EXPECT_FALSE(exists(path("f~")));
  EXPECT_EQ(read_file(path("f")), "data");
  EXPECT_TRUE(S_ISDIR(lstat_of(path("into/f")).st_mode));
}

TEST_F(CopyCli, DestinationSymlinkIsNeverWrittenThrough)
{
  write_file(path("src"), "new");
  write_file(path("target"), "keep me");
  ASSERT_EQ(symlink("target", path("plain").c_str()), 0);
  ASSERT_EQ(symlink("target", path("backed").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);

  EXPECT_EQ(run_here({"src", "plain"}).status, 0);
  EXPECT_EQ(run_here({"-b", "src", "backed"}).status, 0);
  EXPECT_EQ(run_here({"src", "dangling"}).status, 0);
  for (const char *name : {"plain", "backed", "dangling"}) {
    EXPECT_TRUE(S_ISREG(lstat_of(path(name)).st_mode)) << name;
    EXPECT_EQ(read_file(path(name)), "new") << name;
  }
  // The backup is the link itself, not a copy of the file it points to.
  EXPECT_TRUE(S_ISLNK(lstat_of(path("backed~")).st_mode));
  EXPECT_EQ(read_file(path("target")), "keep me");
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(exists(path("missing")));
}

TEST_F(CopyCli, VerboseLinesInOrder)
{
  write_file(path("a"), "a");
  write_file(path("b"), "b");
  RunResult r = run_here({"-v", "a", "new"});
  EXPECT_EQ(r.out, "'a' -> 'new'\n");
  r = run_here({"-v", "b", "new"});
  EXPECT_EQ(r.out, "removed 'new'\n'b' -> 'new'\n");
  // The old file is moved to its backup name instead of being deleted, so no "removed" line is
  // expected here.
  r = run_here({"-v", "--backup=numbered", "a", "new"});
  EXPECT_EQ(r.out, "'a' -> 'new' (backup: 'new.~1~')\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("new")), "a");
  EXPECT_EQ(read_file(path("new.~1~")), "b");
}

TEST_F(CopyCli, BackupThatWouldDestroyTheSource)
{
  write_file(path("f"), "old");
  write_file(path("f.orig"), "source");
  // With the suffix .orig the backup of f would be named f.orig, which is the source itself.
  RunResult r = run_here({"-S", ".orig", "-b", "f.orig", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: backing up 'f' would destroy source;  'f.orig' not copied\n");
  EXPECT_EQ(read_file(path("f")), "old");
  EXPECT_EQ(read_file(path("f.orig")), "source");
}

TEST_F(CopyCli, SameLastComponentTwiceIntoOneDirectory)
{
  make_dir(path("a"));
  make_dir(path("b"));
  write_file(path("a/f"), "first");
  write_file(path("b/f"), "second");
  write_file(path("a/g"), "g");

  make_dir(path("plain"));
  // a/f and b/f both map to plain/f; without backups the second one would silently discard the
  // first.
  RunResult r = run_here({"a/f", "b/f", "a/g", "plain"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: will not overwrite just-created 'plain/f' with 'b/f'\n");
  EXPECT_EQ(read_file(path("plain/f")), "first");
  EXPECT_EQ(read_file(path("plain/g")), "g"); // the later operand still ran

  make_dir(path("numbered"));
  // With numbered backups the same clash is allowed, because the first copy survives as f.~1~.
  r = run_here({"--backup=numbered", "a/f", "b/f", "numbered"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("numbered/f")), "second");
  EXPECT_EQ(read_file(path("numbered/f.~1~")), "first");
}

TEST_F(CopyCli, FailedCopyPutsTheBackupBack)
{
  // Reading a process's memory at offset 0 fails with EIO, root or not: the
  // program opens its own, after the backup has been made.
  if (!proc_self_mem_read_fails())
    GTEST_SKIP() << "/proc/self/mem does not fail to read here";

  write_file(path("f"), "old");
  RunResult r = run_here({"-v", "-b", "/proc/self/mem", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: error reading '/proc/self/mem': Input/output error\n");
  // The copy line is printed before the read fails, so it appears even though the copy does not
  // succeed; the unbackup line then records the undo.
  EXPECT_EQ(r.out, "'/proc/self/mem' -> 'f' (backup: 'f~')\n'f~' -> 'f' (unbackup)\n");
  EXPECT_EQ(read_file(path("f")), "old");
  EXPECT_FALSE(exists(path("f~")));
}

TEST_F(CopyCli, CannotCreateInAnUnwritableDirectory)
{
  write_file(path("f"), "data");
  make_dir(path("ro"), 0555);
  RunOptions o;
  // Root is not bound by the mode bits, so the refusal needs an unprivileged run.
  o.as_nobody = true;
  RunResult r = run_here({"f", "ro/f"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create regular file 'ro/f': Permission denied\n");
  EXPECT_FALSE(exists(path("ro/f")));
}

// A directory that can be written to but not read: the numbered scan sees
// no backup and names ".~1~", which exists. No existing backup may be
// replaced; the copy takes the next free number.
TEST_F(CopyCli, NumberedBackupInAnUnreadableDirectoryKeepsEveryBackup)
{
  write_file(path("src"), "new");
  make_dir(path("d"), 0755);
  write_file(path("d/f"), "current");
  write_file(path("d/f.~1~"), "one");
  write_file(path("d/f.~2~"), "two");
  // Mode 0300 grants access to the owner alone. Under root the directory therefore gets an
  // unprivileged owner; otherwise the user running the test already owns it.
  if (is_root()) {
    ASSERT_EQ(chown(path("d").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(path("d").c_str(), 0300), 0);
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_here({"-v", "--backup=numbered", "src", "d/f"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'src' -> 'd/f' (backup: 'd/f.~3~')\n");
  // Opening a file by its known name needs only search permission on the directory, so these reads
  // work without restoring its mode.
  EXPECT_EQ(read_file(path("d/f")), "new");
  EXPECT_EQ(read_file(path("d/f.~1~")), "one");
  EXPECT_EQ(read_file(path("d/f.~2~")), "two");
  EXPECT_EQ(read_file(path("d/f.~3~")), "current");
}

TEST_F(CopyCli, SparseSourceKeepsItsHolesAndLength)
{
  const off_t mib = 1 << 20;
  int fd = open(path("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data. The last block ends 64 KiB past 40 MiB, so the file
  // finishes in a hole and a copy that stops after the last data would come out short.
  ASSERT_EQ(ftruncate(fd, 64 * mib), 0);
  std::string data(65536, 'd');
  for (off_t off : {off_t{0}, 20 * mib, 40 * mib})
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(close(fd), 0);
  struct stat s = lstat_of(path("sparse"));
  // st_blocks counts 512-byte units: 64 MiB without holes takes 131072, while the three data
  // blocks alone need 384.
  if (s.st_blocks >= s.st_size / 512)
    GTEST_SKIP() << "the test directory's file system keeps no holes";

  RunResult r = run_here({"sparse", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat d = lstat_of(path("copy"));
  EXPECT_EQ(d.st_size, s.st_size);
  // The allowance of 8 units is 4 KiB, for small differences in allocation.
  EXPECT_LE(d.st_blocks, s.st_blocks + 8);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(read_file(path("copy")) == read_file(path("sparse")));
}

} // namespace
} // namespace qs::test

// Compare mode: a destination that already is what the run would make of it
// is left alone; any difference makes a fresh copy.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::test {
namespace {

class Compare : public CliTest {
protected:
  // Installs SRC as DST with ARGS, then sets DST's times far back, so that a
  // later replacement shows in its modification time as well as its inode.
  void install_first(const std::vector<std::string> &args)
  {
    RunResult r = run_here(args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(args.back()).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }

  bool untouched(const std::string &name, const struct stat &before)
  {
    struct stat now = lstat_of(path(name));
    return now.st_ino == before.st_ino && now.st_mtim.tv_sec == before.st_mtim.tv_sec;
  }
};

TEST_F(Compare, MatchingDestinationIsLeftAlone)
{
  write_file(path("src"), std::string(10000, 'x'));
  write_file(path("empty"), "");
  install_first({"-C", "-m", "644", "src", "dst"});
  install_first({"-C", "-m", "644", "empty", "dst-empty"});
  struct stat before = lstat_of(path("dst"));
  struct stat before_empty = lstat_of(path("dst-empty"));

  RunResult r = run_here({"-C", "-b", "-v", "-m", "644", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(untouched("dst", before));
  EXPECT_FALSE(exists(path("dst~")));

  r = run_here({"-C", "-m", "644", "empty", "dst-empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(untouched("dst-empty", before_empty));

  // Into a directory, as an unprivileged user who owns the destination.
  make_dir(path("d"), 0777);
  RunOptions nobody;
  nobody.as_nobody = true;
  r = run_here({"-C", "-m", "644", "src", "d"}, nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat in_dir = lstat_of(path("d/src"));
  r = run_here({"-C", "-m", "644", "src", "d"}, nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("d/src")).st_ino, in_dir.st_ino);
}

// Each difference makes a fresh copy (a new inode), never an update in place.
TEST_F(Compare, AnyDifferenceMakesAFreshCopy)
{
  std::string content(9000, 'a');
  write_file(path("src"), content);
  std::string last_byte = content;
  last_byte.back() = 'b';

  struct Case {
    const char *what;
    std::string dest_content;
    mode_t dest_mode;
    bool dest_is_link;
  } cases[] = {
      {"last byte differs", last_byte, 0755, false},
      {"shorter", content.substr(1), 0755, false},
      {"mode 0644 where 0755 is asked for", content, 0644, false},
      {"special bit on the destination", content, 04755, false},
      {"destination is a symbolic link to an identical file", content, 0755, true},
  };
  for (const auto &c : cases) {
    std::string dst = path("dst");
    unlink(dst.c_str());
    if (c.dest_is_link) {
      write_file(path("same"), c.dest_content, c.dest_mode);
      ASSERT_EQ(symlink("same", dst.c_str()), 0);
    } else {
      write_file(dst, c.dest_content, c.dest_mode);
    }
    // A second name keeps the old inode alive, so a new file cannot reuse
    // its number.
    std::string hold = path("hold");
    unlink(hold.c_str());
    ASSERT_EQ(link(dst.c_str(), hold.c_str()), 0);
    RunResult r = run_here({"-C", "src", "dst"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    struct stat after = lstat_of(dst);
    EXPECT_NE(after.st_ino, lstat_of(hold).st_ino) << c.what;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.what;
    EXPECT_EQ(after.st_mode & 07777, 0755u) << c.what;
    EXPECT_EQ(read_file(dst), content) << c.what;
  }

  // A source that is a symbolic link to an identical file is always copied.
  ASSERT_EQ(symlink("src", path("src-link").c_str()), 0);
  install_first({"-C", "src", "dst2"});
  struct stat before = lstat_of(path("dst2"));
  RunResult r = run_here({"-C", "src-link", "dst2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(untouched("dst2", before));
}

// Without -o the destination must belong to the user who runs the program;
// with -o naming its owner it is left alone.
TEST_F(Compare, OwnerAndGroup)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to make files of another owner";
  write_file(path("src"), "content");
  install_first({"-C", "src", "dst"});
  ASSERT_EQ(chown(path("dst").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  struct stat before = lstat_of(path("dst"));
  RunResult r = run_here({"-C", "-o", "65534", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(untouched("dst", before));

  r = run_here({"-C", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(untouched("dst", before));
  EXPECT_EQ(lstat_of(path("dst")).st_uid, 0u);

  install_first({"-C", "-g", "65534", "src", "dst-g"});
  before = lstat_of(path("dst-g"));
  r = run_here({"-C", "-g", "65534", "src", "dst-g"});
  EXPECT_TRUE(untouched("dst-g", before));
  r = run_here({"-C", "src", "dst-g"});
  EXPECT_FALSE(untouched("dst-g", before));
}

// A special bit in -m makes every destination a fresh copy, after the
// warning.
TEST_F(Compare, SpecialBitModeAlwaysCopies)
{
  write_file(path("src"), "content");
  install_first({"-m", "4755", "src", "dst"});
  struct stat before = lstat_of(path("dst"));
  RunResult r = run_here({"-C", "-m", "4755", "src", "dst"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qinstall: the --compare (-C) option is ignored when you specify a mode with "
                   "non-permission bits\n");
  EXPECT_FALSE(untouched("dst", before));
  EXPECT_EQ(mode_of(path("dst")), 04755u);
}

// A destination that cannot be read is not taken as equal: the copy is made
// (and, by root, succeeds).
TEST_F(Compare, UnreadableDestinationIsReplaced)
{
  write_file(path("src"), "content");
  make_dir(path("d"), 0777);
  RunOptions nobody;
  nobody.as_nobody = true;
  RunResult r = run_here({"-C", "-m", "0", "src", "d/dst"}, nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  // The copy belongs to the user and its mode already matches, but the user
  // cannot read it: compare mode copies again.
  ASSERT_EQ(link(path("d/dst").c_str(), path("hold").c_str()), 0);
  r = run_here({"-C", "-m", "0", "src", "d/dst"}, nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lstat_of(path("d/dst")).st_ino, lstat_of(path("hold")).st_ino);
  EXPECT_EQ(mode_of(path("d/dst")), 0u);
}

} // namespace
} // namespace qs::test

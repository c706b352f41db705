// Directory creation: -d, and the missing ancestors made by -D.
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

class Directories : public TestDir {
protected:
  RunResult run_in(const std::string &rel, const std::vector<std::string> &args,
                   RunOptions opts = {})
  {
    opts.cwd = path(rel);
    return run(args, opts);
  }

  bool is_dir(const std::string &rel)
  {
    return exists(path(rel)) && S_ISDIR(lstat_of(path(rel)).st_mode);
  }
};

TEST_F(Directories, AncestorsGet0755AndTheTargetExactlyItsMode)
{
  RunOptions o;
  o.umask = 077;
  make_dir(path("a"), 0700);
  RunResult r = run_in("", {"-v", "-d", "-m", "0750", "a/b/c", "x/y"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "qinstall: creating directory 'a/b'\n"
                   "qinstall: creating directory 'a/b/c'\n"
                   "qinstall: creating directory 'x'\n"
                   "qinstall: creating directory 'x/y'\n");
  EXPECT_EQ(mode_of(path("a")), 0700u) << "an existing ancestor is left alone";
  EXPECT_EQ(mode_of(path("a/b")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0750u);
  EXPECT_EQ(mode_of(path("x")), 0755u);
  EXPECT_EQ(mode_of(path("x/y")), 0750u);

  // Existing operands: no line, but the mode is set again.
  r = run_in("", {"-v", "-d", "a/b/c", "x"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(path("a/b/c")), 0755u);
  EXPECT_EQ(mode_of(path("x")), 0755u);
}

TEST_F(Directories, ShortOctalModeKeepsSetGidOfAnExistingDirectory)
{
  make_dir(path("g"));
  ASSERT_EQ(chmod(path("g").c_str(), 02700), 0);
  ASSERT_EQ(mode_of(path("g")), 02700u);

  EXPECT_EQ(run_in("", {"-d", "-m", "755", "g"}).status, 0);
  EXPECT_EQ(mode_of(path("g")), 02755u);
  EXPECT_EQ(run_in("", {"-d", "-m", "00755", "g"}).status, 0);
  EXPECT_EQ(mode_of(path("g")), 0755u);
}

TEST_F(Directories, WhatStandsInTheWay)
{
  write_file(path("f"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-d", "f"}, "qinstall: cannot create directory 'f': File exists\n"},
      {{"-d", "f/b/c"}, "qinstall: cannot create directory 'f': Not a directory\n"},
      {{"-d", "f/"}, "qinstall: cannot create directory 'f/': File exists\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run_in("", c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(read_file(path("f")), "data");

  // A failing operand does not stop the others; ancestors made stay.
  RunResult r = run_in("", {"-d", "n/m", "f/x", "n/ok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'f': Not a directory\n");
  EXPECT_TRUE(is_dir("n/m"));
  EXPECT_TRUE(is_dir("n/ok"));
}

TEST_F(Directories, DotDotAndSlashes)
{
  make_dir(path("s"), 0777);
  make_dir(path("s/in"), 0777);
  RunResult r =
      run_in("s/in", {"-v", "-d", "-m", "0750", ".", "..", "./p/./q", "p/../r/t", "a//b/", "c///"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // "." is skipped and ".." entered without being made; repeated slashes
  // count once, and a trailing slash stays part of the last name.
  EXPECT_EQ(r.out, "qinstall: creating directory './p'\n"
                   "qinstall: creating directory './p/./q'\n"
                   "qinstall: creating directory 'p/../r'\n"
                   "qinstall: creating directory 'p/../r/t'\n"
                   "qinstall: creating directory 'a'\n"
                   "qinstall: creating directory 'a//b/'\n"
                   "qinstall: creating directory 'c///'\n");
  EXPECT_EQ(mode_of(path("s/in")), 0750u);
  EXPECT_EQ(mode_of(path("s")), 0750u);
  for (const char *d : {"s/in/p/q", "s/in/r/t", "s/in/a/b", "s/in/c"})
    EXPECT_TRUE(is_dir(d)) << d;
  EXPECT_EQ(mode_of(path("s/in/p")), 0755u);
  EXPECT_EQ(mode_of(path("s/in/p/q")), 0750u);
  EXPECT_EQ(mode_of(path("s/in/a/b")), 0750u);
}

TEST_F(Directories, UnreadableStartingDirectory)
{
  // The starting directory cannot be opened, so every operand that changes
  // directory is made by a child process; the run must still resolve each
  // relative operand from the starting directory and print every line once.
  make_dir(path("start"), 0777);
  make_dir(path("abs"), 0777);
  ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  RunOptions o;
  o.as_nobody = true;
  std::string abs = path("abs/z");
  RunResult r = run_in("start", {"-v", "-d", "a/b", "c/d", abs, "e", "f"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> expected = {
      "qinstall: creating directory 'a'",           "qinstall: creating directory 'a/b'",
      "qinstall: creating directory 'c'",           "qinstall: creating directory 'c/d'",
      "qinstall: creating directory '" + abs + "'", "qinstall: creating directory 'e'",
      "qinstall: creating directory 'f'",
  };
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(lines[i], expected[i]) << "line " << i;

  ASSERT_EQ(chmod(path("start").c_str(), 0755), 0);
  for (const char *d : {"start/a/b", "start/c/d", "abs/z", "start/e", "start/f"})
    EXPECT_TRUE(is_dir(d)) << d;
  // Nothing landed where an earlier operand's walk ended.
  EXPECT_FALSE(exists(path("start/a/b/c")));
  EXPECT_FALSE(exists(path("start/c/d/e")));
  EXPECT_FALSE(exists(path("abs/e")));
}

TEST_F(Directories, UnreadableStartingDirectoryWithFailures)
{
  make_dir(path("start"), 0777);
  write_file(path("start/file"), "");
  ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_in("start", {"-d", "file/x", "ok/y", "file/z"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'file': Not a directory\n"
                   "qinstall: cannot create directory 'file': Not a directory\n");
  ASSERT_EQ(chmod(path("start").c_str(), 0755), 0);
  EXPECT_TRUE(is_dir("start/ok/y"));

  // Verbose lines that cannot be written are reported by whichever process
  // lost them, and fail the run.
  ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  o.out = Stdout::dev_full;
  r = run_in("start", {"-v", "-d", "w1/x", "w2"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: write error: No space left on device\n"
                   "qinstall: write error: No space left on device\n");
}

TEST_F(Directories, RemovedStartingDirectory)
{
  make_dir(path("gone"));
  int saved = open(".", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  // Run from the removed directory (the harness keeps this process's one).
  RunResult r = run({"-d", "a/b", path("abs/x"), "c"});
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'a': No such file or directory\n"
                   "qinstall: cannot create directory 'c': No such file or directory\n");
  EXPECT_TRUE(is_dir("abs/x"));
}

TEST_F(Directories, ParentsOfTheDestinationWithDashD)
{
  write_file(path("src"), "content");
  RunResult r = run_in("", {"-v", "-D", "src", "a/b/dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "qinstall: creating directory 'a'\n"
                   "qinstall: creating directory 'a/b'\n"
                   "'src' -> 'a/b/dest'\n");
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b")), 0755u);
  EXPECT_EQ(read_file(path("a/b/dest")), "content");

  // Without -D the missing directory fails the copy.
  r = run_in("", {"src", "m/dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(path("m")));

  r = run_in("", {"-D", "-t", "missing", "src"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: failed to access 'missing': No such file or directory\n");
  EXPECT_FALSE(exists(path("missing")));
}

TEST_F(Directories, DashDFromAnUnreadableStartingDirectory)
{
  // The ancestors are made in a child; the file is then installed by the
  // parent, still in the starting directory.
  make_dir(path("start"), 0777);
  write_file(path("start/src"), "content", 0644);
  ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_in("start", {"-v", "-D", "src", "a/b/dest"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "qinstall: creating directory 'a'\n"
                   "qinstall: creating directory 'a/b'\n"
                   "'src' -> 'a/b/dest'\n");
  ASSERT_EQ(chmod(path("start").c_str(), 0755), 0);
  EXPECT_EQ(read_file(path("start/a/b/dest")), "content");

  // An ancestor that cannot be made: the child reports it, and its failure
  // is the operand's (the name as given, cut after that ancestor).
  make_dir(path("start/ro"), 0555);
  ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  r = run_in("start", {"-v", "-D", "src", "ro/b/dest"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qinstall: cannot create directory ro/b: Permission denied\n");
  ASSERT_EQ(chmod(path("start").c_str(), 0755), 0);
  EXPECT_FALSE(exists(path("start/ro/b")));
}

// When the final directory cannot be made, that is the failure reported,
// not the missing directory that the owner-and-mode step then finds.
TEST_F(Directories, FailedFinalMkdirNamesItsOwnError)
{
  make_dir(path("w"), 0777);
  make_dir(path("w/locked"), 0555);
  RunOptions o;
  o.as_nobody = true;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-d", "locked/newdir"},
       "qinstall: cannot create directory 'locked/newdir': Permission denied\n"},
      {{"-d", "-m", "700", "locked/newdir"},
       "qinstall: cannot create directory 'locked/newdir': Permission denied\n"},
      {{"-d", "locked/a", "locked/b/c"},
       "qinstall: cannot create directory 'locked/a': Permission denied\n"
       "qinstall: cannot create directory 'locked/b': Permission denied\n"},
  };
  for (const auto &c : cases) {
    RunResult r = run_in("w", c.args, o);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(exists(path("w/locked/newdir")));
}

// The last component of an existing operand is a symbolic link that another
// user planted: the owner and mode step must not reach the directory it
// points to. A link of root's is followed as before.
TEST_F(Directories, OwnerAndModeStepFollowsNoOtherUsersLink)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own a link as another user";
  make_dir(path("w"), 0755);
  make_dir(path("secret"), 0700);
  ASSERT_EQ(symlink("../secret", path("w/link").c_str()), 0);
  ASSERT_EQ(lchown(path("w/link").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(path("w").c_str(), 65534, 65534), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-d", "-o", "65534", "-m", "777", "w/link"},
       "qinstall: cannot change owner and permissions of 'w/link': Too many levels of symbolic "
       "links\n"},
      {{"-d", "-m", "777", "w/link"},
       "qinstall: cannot change permissions of 'w/link': Too many levels of symbolic links\n"},
      {{"-d", "-m", "777", "w/link/"},
       "qinstall: cannot change permissions of 'w/link/': Too many levels of symbolic links\n"},
      {{"-d", "-g", "65534", path("w/link")},
       "qinstall: cannot change owner and permissions of '" + path("w/link") +
           "': Too many levels of symbolic links\n"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(chown(path("secret").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(path("secret").c_str(), 0700), 0);
    RunResult r = run_in("", c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    struct stat st = lstat_of(path("secret"));
    EXPECT_EQ(st.st_uid, 0u) << c.args.back();
    EXPECT_EQ(st.st_gid, 0u) << c.args.back();
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.args.back();
  }

  // Root's own link is followed.
  ASSERT_EQ(lchown(path("w/link").c_str(), 0, 0), 0);
  RunResult r = run_in("", {"-d", "-o", "65534", "-m", "750", "w/link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st = lstat_of(path("secret"));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(S_ISLNK(lstat_of(path("w/link")).st_mode));
}

// A link of the user who runs the program is followed, root or not.
TEST_F(Directories, OwnLinkIsFollowed)
{
  make_dir(path("w"), 0755);
  make_dir(path("mine"), 0700);
  ASSERT_EQ(symlink("../mine", path("w/link").c_str()), 0);
  if (is_root()) {
    for (const char *n : {"w", "mine", "w/link"})
      ASSERT_EQ(lchown(path(n).c_str(), 65534, 65534), 0) << n;
  }
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_in("", {"-d", "-m", "750", "w/link", "w/link/"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(path("mine")), 0750u);
}

bool have_strace()
{
  return system("strace -V >/dev/null 2>&1") == 0;
}

// The ordinal among the close calls in the strace log LOG (strace's when=N)
// of the first close after the first line holding AFTER; 0 if there is none.
int close_after(const std::string &log, const std::string &after)
{
  int closes = 0;
  bool seen = false;
  for (const std::string &line : lines_of(read_file(log))) {
    bool is_close = line.rfind("close(", 0) == 0;
    closes += is_close;
    if (seen && is_close)
      return closes;
    seen = seen || line.find(after) != std::string::npos;
  }
  return 0;
}

// The link followed is the one that was checked: another user's link put in
// its place while the program is stopped right after the check (as it reads
// the link's text) is not followed.
TEST_F(Directories, LinkSwappedAfterTheCheckIsNotFollowed)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own a link as another user";
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  make_dir(path("w"), 0755);
  make_dir(path("mine"), 0700);
  make_dir(path("secret"), 0700);
  ASSERT_EQ(symlink("../mine", path("w/link").c_str()), 0);
  ASSERT_EQ(symlink("../secret", path("w/planted").c_str()), 0);
  ASSERT_EQ(lchown(path("w/planted").c_str(), 65534, 65534), 0);

  RunOptions o;
  o.cwd = dir_;
  o.wrapper = {"strace",
               "-f",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "trace=readlinkat",
               "-e",
               "inject=readlinkat:signal=SIGSTOP:when=1"};
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult r;
  std::atomic<bool> done = false;
  std::thread t([&] {
    r = run({"-d", "-m", "750", "w/link"}, o);
    done = true;
  });
  pid_t pid = -1;
  for (int i = 0; i < 6000 && pid < 0 && !done; i++) {
    pid = stopped_qinstall_in(path("w"));
    if (pid < 0)
      usleep(10000);
  }
  if (pid > 0) {
    EXPECT_EQ(rename(path("w/planted").c_str(), path("w/link").c_str()), 0);
    // A SIGCONT sent before the stop has settled is lost: repeat it.
    for (int i = 0; !done; i++) {
      kill(pid, i < 6000 ? SIGCONT : SIGKILL);
      usleep(10000);
    }
  }
  t.join();
  ASSERT_GT(pid, 0) << "the run never stopped: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("mine")), 0750u);
  EXPECT_EQ(mode_of(path("secret")), 0700u);
}

// Whatever fails once the walk has entered a directory, the next relative
// operand is made relative to the starting directory.
TEST_F(Directories, FailureAfterAChangeOfDirectoryRestoresTheStartingOne)
{
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> args = {"-d", "a/b/c", "x/y"};
  make_dir(path("clean"));
  std::string log = path("trace");
  RunOptions o;
  o.wrapper = {"strace", "-qq", "-o", log};
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  ASSERT_EQ(run_in("clean", args, o).status, 0);
  // The close of the path-only descriptor through which "a" was entered.
  int n = close_after(log, "openat(AT_FDCWD, \"a\", ");
  ASSERT_GT(n, 0) << read_file(log);
  unlink(log.c_str());
  remove_tree(path("clean"));

  make_dir(path("run"));
  o.wrapper = {"strace", "-qq",         "-o", "/dev/null",
               "-e",     "trace=close", "-e", "inject=close:error=EIO:when=" + std::to_string(n)};
  RunResult r = run_in("run", args, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'a': Input/output error\n");
  EXPECT_TRUE(is_dir("run/x/y"));
  EXPECT_FALSE(exists(path("run/a/x")));
}

} // namespace
} // namespace qs::test

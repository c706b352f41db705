// Owner, group, mode, times and stripping of installed files.
#include "../acl_fixture.h"
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs::test {
namespace {

class Attributes : public CliTest {
protected:
  // A strip program (a shell script) named NAME in the test directory.
  std::string make_strip_program(const std::string &name, const std::string &body)
  {
    std::string p = path(name);
    write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
  }
};

TEST_F(Attributes, ModeIsExactWhateverTheUmask)
{
  write_file(path("src"), "data", 0600);
  RunOptions o;
  o.umask = 077;
  struct Case {
    std::vector<std::string> args;
    mode_t mode;
  } cases[] = {
      {{"src", "default"}, 0755},
      {{"-m", "644", "src", "m644"}, 0644},
      {{"-m", "u=rw,go=r", "src", "symbolic"}, 0644},
      {{"-m", "4755", "src", "setuid"}, 04755},
      {{"-m", "0", "src", "none"}, 0},
      {{"--mode=a+X", "src", "x"}, 0},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(path(c.args.back())), c.mode) << c.args.back();
    // (A file of mode 0 is readable by root only.)
    if (c.mode & S_IRUSR || is_root()) {
      EXPECT_EQ(read_file(path(c.args.back())), "data");
    }
  }
}

// The numeric rule for -o and -g: a name in the database wins, otherwise a
// number in C syntax with trailing characters ignored.
TEST_F(Attributes, NumericOwnerAndGroup)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to give files to other owners";
  write_file(path("src"), "data");
  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {{"-o", "500", "src", "a"}, 500, 0},
      {{"-o", "0x10", "src", "b"}, 16, 0},
      {{"-o", "010", "src", "c"}, 8, 0},
      {{"-o", "12x", "src", "d"}, 12, 0},
      {{"-o", " +7", "-g", "0X1f", "src", "e"}, 7, 31},
      {{"-g", "4000", "src", "f"}, 0, 4000},
      {{"-o", "root", "-g", "root", "src", "g"}, 0, 0},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = lstat_of(path(c.args.back()));
    EXPECT_EQ(st.st_uid, c.uid) << c.args.back();
    EXPECT_EQ(st.st_gid, c.gid) << c.args.back();
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  // The mode is set after the owner, so a set-user-ID bit survives.
  RunResult r = run_here({"-o", "500", "-m", "4755", "src", "suid"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("suid")), 04755u);
  EXPECT_EQ(lstat_of(path("suid")).st_uid, 500u);
}

// Without privileges, -o fails with the system's reason; the copy stays
// private (0600) and the next operand is still installed.
TEST_F(Attributes, UnprivilegedOwnerChangeFails)
{
  write_file(path("a"), "A");
  write_file(path("b"), "B");
  make_dir(path("out"), 0777);
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_here({"-o", "0", "a", "b", "out"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'out/a': Operation not permitted\n"
                   "qinstall: cannot change ownership of 'out/b': Operation not permitted\n");
  EXPECT_EQ(mode_of(path("out/a")), 0600u);
  EXPECT_EQ(read_file(path("out/b")), "B");

  // Without -o and -g no ownership change is tried at all.
  r = run_here({"a", "out/c"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(path("out/c")), 0755u);
}

TEST_F(Attributes, PreserveTimestamps)
{
  write_file(path("src"), "data");
  struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);

  std::string strip = make_strip_program("fake-strip", "echo stripped > \"$1\"");
  // A regular source (times set by the copy), a stripped copy (set again
  // after the strip program ran) and a FIFO read as a file.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, path("fifo").c_str(), times, 0), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    ssize_t n = write(fd, "fifo data", 9);
    _exit(n == 9 ? 0 : 1);
  }

  EXPECT_EQ(run_here({"-p", "src", "plain"}).status, 0);
  // The first copy read the source, which may have moved its access time.
  ASSERT_EQ(utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);
  RunResult r = run_here({"-p", "-s", "--strip-program=" + strip, "src", "stripped"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_here({"-p", "fifo", "from-fifo"});
  EXPECT_EQ(r.status, 0) << r.err;
  int ws;
  waitpid(writer, &ws, 0);

  for (const char *name : {"plain", "stripped", "from-fifo"}) {
    struct stat st = lstat_of(path(name));
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << name;
    // Full precision: the copy never looks older than its source.
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << name;
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << name;
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  // Read only now: reading may update the access time.
  EXPECT_EQ(read_file(path("stripped")), "stripped\n");
  EXPECT_EQ(read_file(path("from-fifo")), "fifo data");

  r = run_here({"-p", "missing", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot stat 'missing': No such file or directory\n");
}

TEST_F(Attributes, StripProgram)
{
  // Only we can write the directory: the program gets the names as given.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write_file(path("src"), "unstripped");
  std::string log = path("args");
  std::string ok =
      make_strip_program("ok-strip", "printf '%s\\n' \"$@\" > " + log + "; echo small > \"$1\"");
  std::string fails = make_strip_program("bad-strip", "exit 1");
  std::string killed = make_strip_program("killed-strip", "kill -9 $$");

  RunResult r = run_here({"-s", "--strip-program=" + ok, "-m", "644", "src", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("a")), "small\n");
  EXPECT_EQ(read_file(log), "a\n");
  EXPECT_EQ(mode_of(path("a")), 0644u);

  // A name that begins with "-" is not taken for an option.
  r = run_here({"-s", "--strip-program=" + ok, "--", "src", "-x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(log), "./-x\n");
  EXPECT_EQ(read_file(path("-x")), "small\n");

  // A failing strip program: the copy is removed, the run goes on.
  for (const std::string &prog : {fails, killed}) {
    r = run_here({"-s", "--strip-program=" + prog, "src", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: strip process terminated abnormally\n");
    EXPECT_FALSE(exists(path("b")));
  }

  r = run_here({"-s", "--strip-program=/nonexistent/strip", "src", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot run /nonexistent/strip: No such file or directory\n"
                   "qinstall: strip process terminated abnormally\n");
  EXPECT_FALSE(exists(path("c")));

  // A caller that ignores SIGCHLD still gets the strip program's status
  // judged.
  RunOptions ign;
  ign.ignore_sigchld = true;
  r = run_here({"-s", "--strip-program=" + fails, "src", "d"}, ign);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: strip process terminated abnormally\n");
  r = run_here({"-s", "--strip-program=" + ok, "src", "e"}, ign);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Verbose lines written before the strip child starts appear exactly once,
// also when the child fails to run the program and exits normally.
TEST_F(Attributes, NoDoubledOutputAroundStrip)
{
  write_file(path("src"), "x");
  RunResult r = run_here({"-v", "-s", "--strip-program=/nonexistent/strip", "-D", "src", "n/m/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "qinstall: creating directory 'n'\n"
                   "qinstall: creating directory 'n/m'\n"
                   "'src' -> 'n/m/f'\n");
}

// Attributes go to the file that was made: a symbolic link swapped in by the
// strip program is neither followed nor accepted.
TEST_F(Attributes, AttributesNeverFollowALinkAtTheDestination)
{
  write_file(path("src"), "x");
  write_file(path("victim"), "precious", 0600);
  std::string swap = make_strip_program("swap-strip", "rm -f \"$1\"; ln -s victim \"$1\"");
  RunResult r = run_here({"-s", "--strip-program=" + swap, "-m", "777", "src", "dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qinstall: cannot change permissions of 'dst': Too many levels of symbolic links\n");
  EXPECT_EQ(mode_of(path("victim")), 0600u);
  EXPECT_EQ(read_file(path("victim")), "precious");
}

// A copy made in a directory whose default ACL grants another user rwx ends
// with exactly the requested mode and no extended entries, so nobody outside
// the mode reads it: as root, and as an unprivileged user in a directory of
// its own.
TEST_F(Attributes, DefaultAclOfTheDirectoryIsNotInherited)
{
  write_file(path("secret"), "x", 0644);
  for (bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    std::string d = path(nobody ? "dacl-nobody" : "dacl");
    make_dir(d);
    if (nobody && is_root()) {
      ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }
    int e = set_default_acl(d, default_acl_granting(65534));
    if (e == ENOTSUP || e == EOPNOTSUPP)
      GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
    ASSERT_EQ(e, 0) << strerror(e);
    // The fixture works: a file made in the directory inherits entries.
    write_file(d + "/probe", "");
    ASSERT_TRUE(has_access_acl(d + "/probe"));
    unlink((d + "/probe").c_str());

    RunOptions o;
    o.as_nobody = nobody;
    RunResult r = run_here({"-m", "640", "secret", d + "/"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string f = d + "/secret";
    EXPECT_EQ(mode_of(f), 0640u);
    EXPECT_FALSE(has_access_acl(f));
    std::string out = path("acl.txt");
    std::string cmd = "getfacl -c -p '" + f + "' > '" + out + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << "getfacl (Debian package acl; scripts/deps installs it)";
    EXPECT_EQ(read_file(out), "user::rw-\ngroup::r--\nother::---\n\n");
    unlink(out.c_str());
  }
}

// A directory that gets a default ACL while a run installs many files into
// it passes nothing on to the files made after that, whoever gives it the
// list: the strip program (which runs as this user), or the directory's
// owner, another user, in the middle of the run (here while the run reads a
// FIFO, so the last file is certainly made after the list was set).
TEST_F(Attributes, DefaultAclGivenDuringTheRunIsNotInherited)
{
  std::string probe = path("probe");
  make_dir(probe);
  int e = set_default_acl(probe, default_acl_granting(65534));
  if (e == ENOTSUP || e == EOPNOTSUPP)
    GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
  ASSERT_EQ(e, 0) << strerror(e);
  write_file(path("a"), "first", 0644);
  write_file(path("b"), "last", 0644);

  // By the strip program, after the first file.
  std::string d = path("by-strip");
  make_dir(d);
  std::string addacl =
      make_strip_program("addacl", "setfacl -d -m u:65534:rwx \"$(dirname \"$1\")\" || exit 1");
  RunResult r = run_here({"-s", "--strip-program=" + addacl, "-m", "640", "-t", d, "a", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *f : {"a", "b"}) {
    EXPECT_EQ(mode_of(d + "/" + f), 0640u) << f;
    EXPECT_FALSE(has_access_acl(d + "/" + f)) << f;
  }

  if (!is_root())
    return; // the directory of another user
  d = path("theirs");
  make_dir(d);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // Once the run reads the FIFO, the owner sets the list, then ends it.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; i++) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0)
        usleep(5000);
    }
    if (fd < 0 || setuid(65534) != 0 || set_default_acl(d, default_acl_granting(65534)) != 0)
      _exit(1);
    _exit(close(fd) == 0 ? 0 : 1);
  }
  r = run_here({"-m", "640", "-t", d, "a", fifo, "b"});
  int wstatus;
  ASSERT_EQ(waitpid(owner, &wstatus, 0), owner);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the owner did not set the list";
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *f : {"a", "fifo", "b"}) {
    EXPECT_EQ(mode_of(d + "/" + f), 0640u) << f;
    EXPECT_FALSE(has_access_acl(d + "/" + f)) << f;
  }
  EXPECT_EQ(read_file(d + "/b"), "last");
}

} // namespace
} // namespace qs::test

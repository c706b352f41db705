// The attribute steps reach only the file this run made or compared, even
// when someone who can write to the destination directory swaps names.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

// Runs ACTION once, on a thread, as soon as inotify reports MASK on NAME;
// stops watching when destroyed.
class OnEvent {
public:
  OnEvent(const std::string &name, uint32_t mask, std::function<void()> action)
  {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, name.c_str(), mask), 0);
    thread_ = std::thread([this, action] {
      struct pollfd p = {fd_, POLLIN, 0};
      while (!stop_ && poll(&p, 1, 50) == 0) {
      }
      if (!stop_)
        action();
    });
  }
  ~OnEvent()
  {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs under strace with every call named CALL slowed down by 0.1 s on its
// way out, so that a swap made on an event always lands before the next
// call.
RunOptions slowed(const std::string &call)
{
  RunOptions o;
  o.wrapper = {"strace", "-qq",           "-o", "/dev/null",
               "-e",     "trace=" + call, "-e", "inject=" + call + ":delay_exit=100000"};
  // The leak checker of a sanitizer build cannot run under a tracer and
  // would fail the run at exit.
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  return o;
}

bool have_strace()
{
  return system("strace -V >/dev/null 2>&1") == 0;
}

class Safety : public CliTest {
protected:
  // A strip program (a shell script) named NAME in the test directory.
  std::string make_strip_program(const std::string &name, const std::string &body)
  {
    std::string p = path(name);
    write_file(p, "#!/bin/sh\n" + body + "\n", 0755);
    return p;
  }

  // Directory d and its file d/evil, both belonging to uid/gid 65534.
  void make_nobodys_dir()
  {
    make_dir(path("d"), 0755);
    write_file(path("d/evil"), "#!/bin/sh\necho evil\n", 0755);
    ASSERT_EQ(chown(path("d").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path("d/evil").c_str(), 65534, 65534), 0);
  }

  void expect_evil_untouched()
  {
    struct stat st = lstat_of(path("d/evil"));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
};

// A strip program that links another user's file in place of the copy:
// that file must not become root's set-user-ID program.
TEST_F(Safety, StripProgramCannotHandOverAnotherUsersFile)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own files as another user";
  make_nobodys_dir();
  write_file(path("src"), "program");
  std::string strip = make_strip_program("swap-strip", "ln -f " + path("d/evil") + " \"$1\"");
  RunResult r = run_here({"-s", "--strip-program=" + strip, "-o", "root", "-g", "root", "-m",
                          "4755", "src", "d/prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'd/prog': Operation not permitted\n");
  expect_evil_untouched();
}

// What a strip program leaves at the name: the copy itself, or a file the
// program made in its place (the usual way: a new file renamed over the old
// one), take the attributes; anything else fails the step and is left alone.
TEST_F(Safety, StripReplacementIsTakenOnlyWhenItIsTheProgramsOwn)
{
  write_file(path("src"), "program");
  write_file(path("other"), "other", 0644);
  struct Case {
    const char *name;
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {"in-place", "echo stripped >> \"$1\"", 0, ""},
      {"renamed", "cp \"$1\" \"$1.new\" && echo stripped >> \"$1.new\" && mv \"$1.new\" \"$1\"", 0,
       ""},
      {"two-links", "cp \"$1\" \"$1.x\" && ln -f \"$1.x\" \"$1\"", 1,
       "qinstall: cannot change permissions of 'two-links': Operation not permitted\n"},
      {"symlink", "rm \"$1\" && ln -s other \"$1\"", 1,
       "qinstall: cannot change permissions of 'symlink': Too many levels of symbolic links\n"},
      {"removed", "rm \"$1\"", 1,
       "qinstall: cannot change permissions of 'removed': No such file or directory\n"},
  };
  for (const auto &c : cases) {
    std::string strip = make_strip_program(std::string("strip-") + c.name, c.body);
    RunResult r = run_here({"-s", "--strip-program=" + strip, "-m", "0750", "src", c.name});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(mode_of(path(c.name)), 0750u) << c.name;
      EXPECT_EQ(read_file(path(c.name)), "programstripped\n") << c.name;
    }
  }
  EXPECT_EQ(mode_of(path("two-links.x")), 0600u);
  EXPECT_EQ(mode_of(path("other")), 0644u);
}

// Under -C the file compared is the file that takes the owner and mode. The
// other user swaps a link to their own file in as soon as the comparison has
// closed the destination; the program is slowed down at every close so that
// the swap always lands before any later look at the name.
TEST_F(Safety, CompareKeepsTheComparedFile)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own files as another user";
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  make_nobodys_dir();
  write_file(path("src"), "program");
  write_file(path("d/prog"), "program", 0755);
  RunResult r;
  {
    OnEvent swap(path("d/prog"), IN_CLOSE_NOWRITE, [&] {
      std::string tmp = path("d/tmp");
      if (link(path("d/evil").c_str(), tmp.c_str()) == 0)
        rename(tmp.c_str(), path("d/prog").c_str());
    });
    RunOptions o = slowed("close");
    o.cwd = dir_;
    r = run({"-C", "-o", "0", "src", "d/prog"}, o);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  expect_evil_untouched();
}

// A directory just made is given its mode, and entered, only as itself: a
// link put in its place right after the mkdir leads nowhere.
TEST_F(Safety, JustMadeDirectoryIsNotFollowedWhenSwapped)
{
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  write_file(path("src"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-d", "-m", "0777", "A/c"},
       "qinstall: cannot change permissions of 'A/c': Not a directory\n"},
      {{"-D", "src", "A/c/f"}, "qinstall: cannot create directory A/c: Not a directory\n"},
  };
  for (const auto &c : cases) {
    make_dir(path("A"));
    make_dir(path("victim"), 0755);
    RunResult r;
    {
      OnEvent swap(path("A"), IN_CREATE, [&] {
        rename(path("A/c").c_str(), path("A/moved").c_str());
        symlink("../victim", path("A/c").c_str());
      });
      RunOptions o = slowed("mkdir");
      o.cwd = dir_;
      r = run(c.args, o);
    }
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(mode_of(path("victim")), 0755u) << c.args[0];
    EXPECT_FALSE(exists(path("victim/f"))) << c.args[0];
    remove_tree(path("A"));
    remove_tree(path("victim"));
  }
}

// Without /proc, a replacement that its owner cannot read still gets its
// mode and times through its path-only descriptor, and nothing goes by name.
TEST_F(Safety, PathOnlyStepsNeedNoProc)
{
  if (!is_root())
    GTEST_SKIP() << "needs root for a mount namespace";
  if (system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespaces here";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer runtime needs /proc, which this test takes away";
#endif
  make_dir(path("w"), 0755);
  ASSERT_EQ(chown(path("w").c_str(), 65534, 65534), 0);
  write_file(path("w/src"), "program", 0644);
  std::string strip = make_strip_program(
      "strip-unreadable", "cp \"$1\" \"$1.new\" && chmod 200 \"$1.new\" && mv \"$1.new\" \"$1\"");
  ASSERT_EQ(utimensat(AT_FDCWD, path("w/src").c_str(),
                      (const struct timespec[]){{1000000, 0}, {2000000, 0}}, 0),
            0);

  RunOptions o;
  o.cwd = path("w");
  o.wrapper = {"unshare",
               "-m",
               "sh",
               "-c",
               "mount -t tmpfs none /proc && exec setpriv --reuid=65534 --regid=65534 "
               "--clear-groups -- \"$@\"",
               "sh"};
  RunResult r = run({"-s", "--strip-program=" + strip, "-p", "-m", "0640", "src", "dst"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = lstat_of(path("w/dst"));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_uid, 65534u);
}

} // namespace
} // namespace qs::test

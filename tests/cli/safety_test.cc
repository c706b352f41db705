// The attribute steps reach only the file this run made or compared, even
// when someone who can write to the destination directory swaps names.
#include "../acl_fixture.h"
#include "cli_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// In a directory that another user can write, that user works while the
// strip program (or objcopy) runs: renaming another of root's files of the
// directory over the copy, putting a link to a root-only file at the copy's
// name, or swapping the directory the copy is worked in. None of it
// reaches the program's file: root's other file keeps its mode, the
// root-only file its content, and the copy is what gets installed.
TEST_F(Safety, StripInAnotherUsersDirectoryReachesOnlyTheCopy)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own files as another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  write_file(path("src"), "program");
  const std::string attacker = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string swap_link = attacker + "ln -sf \"$PWD/victim\" \"$1\" 2>/dev/null\n";
  struct Case {
    const char *name;
    std::vector<std::string> opts;
    std::string strip, objcopy; // the programs' bodies
    std::string content;        // of the installed file
  } cases[] = {
      {"rename-over", {}, attacker + "mv -f d/secret \"$1\" 2>/dev/null\nexit 0", "", "program"},
      {"rename-over",
       {"--atomic"},
       attacker + "mv -f d/secret \"$1\" 2>/dev/null\nexit 0",
       "",
       "program"},
      {"symlink", {}, swap_link + "echo stripped >> \"$1\"", "", "programstripped\n"},
      {"symlink", {"--atomic"}, swap_link + "echo stripped >> \"$1\"", "", "programstripped\n"},
      {"private-dir-swap",
       {},
       attacker + "sh -c 'for p in d/.prog.*; do mv \"$p\" d/moved && mkdir \"$p\" && ln -s " +
           "\"$PWD/victim\" \"$p/prog\"; done' 2>/dev/null\necho stripped >> \"$1\"",
       "",
       "programstripped\n"},
      {"objcopy-symlink",
       {"--keep-debug=dbg"},
       "exit 0",
       "case $1 in\n--only-keep-debug) cp \"$2\" \"$3\";;\n--add-gnu-debuglink=*) set -- \"$2\"\n" +
           swap_link + "echo linked >> \"$1\";;\nesac",
       "programlinked\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.opts.empty() ? "" : " " + c.opts[0]));
    make_nobodys_dir();
    write_file(path("d/secret"), "secret", 0600);
    write_file(path("victim"), "victim", 0600);
    std::string strip = make_strip_program("attack-strip", c.strip);
    make_strip_program("attack-objcopy", c.objcopy);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-s", "--strip-program=" + strip, "-o", "root", "-g", "root", "-m",
                             "4755", "src", "d/prog"});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("victim")), "victim");
    EXPECT_EQ(mode_of(path("victim")), 0600u);
    ASSERT_TRUE(exists(path("d/secret")));
    EXPECT_EQ(read_file(path("d/secret")), "secret");
    EXPECT_EQ(mode_of(path("d/secret")), 0600u);
    struct stat st = lstat_of(path("d/prog"));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(read_file(path("d/prog")), c.content);
    expect_evil_untouched();
    if (std::string(c.name) != "private-dir-swap") {
      EXPECT_EQ(entries_of(path("d")), (std::vector<std::string>{"evil", "prog", "secret"}));
    }
    remove_tree(path("d"));
    remove_tree(path("dbg"));
  }
}

// Where someone else can write the destination's directory (group or other
// write bits, an access list entry, another owner), the strip program gets
// the copy under its own last component in a new 0700 directory beside the
// destination, which is gone afterwards; where only we can write it, the
// program gets the destination's directory itself. A program that replaces
// the file, as strip does, works either way; one that fails leaves nothing.
TEST_F(Safety, StripProgramWorksInAPrivateDirectoryWhereOthersCanWrite)
{
  write_file(path("src"), "program");
  std::string seen = path("seen");
  std::string strip = make_strip_program(
      "recording-strip",
      "(cd \"$(dirname \"$1\")\" && pwd -P && stat -c %a .) > " + seen + "\nbasename \"$1\" >> " +
          seen +
          "\ncp \"$1\" \"$1.new\" && echo stripped >> \"$1.new\" && mv \"$1.new\" "
          "\"$1\"\n[ ! -e " +
          path("fail") + " ] || { : > \"$1.junk\"; exit 1; }");
  struct Case {
    const char *name;
    std::function<bool()> prepare; // false: the case cannot be made here
    bool private_dir;
  } cases[] = {
      {"only we write", [] { return true; }, false},
      {"group write", [&] { return chmod(path("d").c_str(), 0775) == 0; }, true},
      {"other write", [&] { return chmod(path("d").c_str(), 0757) == 0; }, true},
      {"access list",
       [&] {
         return system(("setfacl -m u:65534:rwx " + path("d") + " 2>/dev/null").c_str()) == 0;
       },
       true},
      {"another owner", [&] { return is_root() && chown(path("d").c_str(), 65534, 65534) == 0; },
       true},
  };
  for (const auto &c : cases) {
    for (bool atomic : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (atomic ? " --atomic" : ""));
      make_dir(path("d"), 0755);
      if (!c.prepare()) {
        remove_tree(path("d"));
        continue;
      }
      std::vector<std::string> args = {"-s",    "--strip-program=" + strip, "-m", "0750", "src",
                                       "d/prog"};
      if (atomic)
        args.insert(args.begin(), "--atomic");
      RunResult r = run_here(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(path("d/prog")), "programstripped\n");
      EXPECT_EQ(mode_of(path("d/prog")), 0750u);
      EXPECT_EQ(entries_of(path("d")), std::vector<std::string>{"prog"});
      std::vector<std::string> got = lines_of(read_file(seen));
      ASSERT_EQ(got.size(), 3u);
      std::string base = atomic ? ".prog." : "prog";
      EXPECT_EQ(got[2].substr(0, base.size()), base);
      EXPECT_EQ(got[2].size(), atomic ? base.size() + 6 : base.size());
      if (c.private_dir) {
        EXPECT_EQ(got[0].substr(0, path("d/.prog.").size()), path("d/.prog."));
        EXPECT_EQ(got[0].size(), path("d/.prog.").size() + 6);
        EXPECT_EQ(got[1], "700");
      } else {
        EXPECT_EQ(got[0], path("d"));
      }

      write_file(path("fail"), "");
      write_file(path("d/prog"), "old", 0644);
      r = run_here(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "qinstall: strip process terminated abnormally\n");
      // Without --atomic the old file was removed before the copy was made.
      std::vector<std::string> left = entries_of(path("d"));
      if (!c.private_dir)
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const std::string &n) { return n.find(".junk") != n.npos; }),
                   left.end());
      EXPECT_EQ(left, atomic ? std::vector<std::string>{"prog"} : std::vector<std::string>{});
      unlink(path("fail").c_str());
      remove_tree(path("d"));
    }
  }
}

// The copy is moved into its private directory by name: when another file
// has been renamed over it by then, that file goes back untouched and the
// step fails.
TEST_F(Safety, StripPrivateDirectoryTakesOnlyTheCopy)
{
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  write_file(path("src"), "program");
  std::string strip = make_strip_program("plain-strip", "echo stripped >> \"$1\"");
  make_dir(path("d"), 0777);
  write_file(path("d/secret"), "secret", 0600);
  RunResult r;
  {
    // As soon as the copy is created; the program is slowed down at every
    // open, so that the swap lands before the copy is moved.
    OnEvent swap(path("d"), IN_CREATE, [&] {
      rename(path("d/prog").c_str(), path("d/gone").c_str());
      rename(path("d/secret").c_str(), path("d/prog").c_str());
    });
    RunOptions o = slowed("openat");
    o.cwd = dir_;
    r = run({"-s", "--strip-program=" + strip, "-m", "4755", "src", "d/prog"}, o);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qinstall: cannot move 'd/prog' into a private directory: Operation not permitted\n");
  EXPECT_EQ(read_file(path("d/prog")), "secret");
  EXPECT_EQ(mode_of(path("d/prog")), 0600u);
  EXPECT_EQ(entries_of(path("d")), (std::vector<std::string>{"gone", "prog"}));
}

// What a strip program leaves at the name: the copy itself, or a file the
// program made in its place (the usual way: a new file renamed over the old
// one), take the attributes; anything else fails the step and is left alone.
TEST_F(Safety, StripReplacementIsTakenOnlyWhenItIsTheProgramsOwn)
{
  // Only we can write the directory: the program works on the name itself.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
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

// The facts read about a target directory (no default list there) hold only
// for files made in that directory. The other user, who can write its
// parent, swaps in a directory of their own with a default list once the
// first file is done; the second file (its source a FIFO, so that the swap
// lands before it is made) must not keep an entry that lets them read it.
TEST_F(Safety, SwappedTargetDirectoryPassesOnNoEntries)
{
  make_dir(path("p"));
  make_dir(path("p/t"));
  make_dir(path("p/theirs"));
  int e = set_default_acl(path("p/theirs"), default_acl_granting(65534));
  if (e == ENOTSUP || e == EOPNOTSUPP)
    GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
  ASSERT_EQ(e, 0) << strerror(e);
  if (is_root()) {
    ASSERT_EQ(chown(path("p").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path("p/theirs").c_str(), 65534, 65534), 0);
  }
  write_file(path("a"), "first");
  ASSERT_EQ(mkfifo(path("b").c_str(), 0644), 0);

  RunResult r;
  std::thread run_it([&] { r = run_here({"-m", "0640", "-t", "p/t", "a", "b"}); });
  // DONE, tried for ten seconds until it holds.
  auto wait_for = [](const std::function<bool()> &done) {
    for (int i = 0; i < 1000; i++) {
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  bool first_done =
      wait_for([&] { return exists(path("p/t/a")) && mode_of(path("p/t/a")) == 0640; });
  EXPECT_EQ(rename(path("p/t").c_str(), path("p/ours").c_str()), 0);
  EXPECT_EQ(rename(path("p/theirs").c_str(), path("p/t").c_str()), 0);
  int w = -1;
  bool opened = wait_for([&] {
    w = open(path("b").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return w >= 0;
  });
  if (opened) {
    EXPECT_EQ(write(w, "second", 6), 6);
    close(w);
  }
  run_it.join();
  ASSERT_TRUE(first_done && opened) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  int found = 0;
  for (const char *d : {"p/ours/b", "p/t/b"}) {
    if (!exists(path(d)))
      continue;
    found++;
    EXPECT_FALSE(has_access_acl(path(d))) << d;
    EXPECT_EQ(mode_of(path(d)), 0640u) << d;
    EXPECT_EQ(read_file(path(d)), "second") << d;
  }
  EXPECT_EQ(found, 1);
}

// The files of a target directory go into the directory the run opened. Its
// name is given to another directory while the first file gets its mode;
// the second file's old version is then looked at and removed (or, under
// --atomic, exchanged) and the new one made in the first directory all the
// same, and the other directory keeps its files as they were.
TEST_F(Safety, SwappedTargetDirectoryKeepsItsFiles)
{
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  write_file(path("a"), "new a");
  write_file(path("b"), "new b");
  for (std::string opt : {"-m", "--atomic"}) {
    SCOPED_TRACE(opt);
    make_dir(path("p"));
    make_dir(path("p/t"));
    make_dir(path("p/theirs"));
    for (const char *f : {"p/t/a", "p/t/b", "p/theirs/a", "p/theirs/b"})
      write_file(path(f), f, 0644);
    RunResult r;
    {
      OnEvent swap(path("p/t"), IN_ATTRIB, [&] {
        rename(path("p/t").c_str(), path("p/ours").c_str());
        rename(path("p/theirs").c_str(), path("p/t").c_str());
      });
      RunOptions o = slowed("fchmod");
      o.cwd = dir_;
      std::vector<std::string> args = {"-m", "0644", "-t", "p/t", "a", "b"};
      if (opt != "-m")
        args.insert(args.begin(), opt);
      r = run(args, o);
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(exists(path("p/ours"))) << "the swap did not happen";
    EXPECT_EQ(read_file(path("p/ours/a")), "new a");
    EXPECT_EQ(read_file(path("p/ours/b")), "new b");
    EXPECT_EQ(mode_of(path("p/ours/b")), 0644u);
    EXPECT_EQ(read_file(path("p/t/a")), "p/theirs/a");
    EXPECT_EQ(read_file(path("p/t/b")), "p/theirs/b");
    EXPECT_EQ(entries_of(path("p/t")).size(), 2u);
    EXPECT_EQ(entries_of(path("p/ours")).size(), 2u);
    remove_tree(path("p"));
  }
}

// Under --atomic, the name the run renames over the destination must still
// hold the file it made: when another user puts a link at the temporary
// name after the last attribute step, the run fails and the destination
// keeps its old file (or, when there was none, stays absent).
TEST_F(Safety, AtomicRenameInstallsOnlyTheFileItMade)
{
  if (!have_strace())
    GTEST_SKIP() << "strace is not installed";
  write_file(path("src"), "new");
  write_file(path("target"), "not installed", 0644);
  struct Case {
    std::vector<std::string> opts;
    bool old_exists;
    // -t d, the directory opened once, and writable by others (so that a
    // name made there can be changed by another user).
    bool target_dir = false;
  } cases[] = {
      {{"--atomic"}, true},          {{"--atomic"}, false},      {{"--all-or-nothing"}, true},
      {{"--all-or-nothing"}, false}, {{"--atomic"}, true, true}, {{"--atomic"}, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts[0] + (c.old_exists ? " over an old file" : " without an old file") +
                 (c.target_dir ? ", -t" : ""));
    make_dir(path("d"), c.target_dir ? 0777 : 0755);
    if (c.target_dir)
      chmod(path("d").c_str(), 0777);
    if (c.old_exists)
      write_file(path("d/dst"), "old", 0644);
    RunResult r;
    {
      // The mode is the last attribute step before the rename.
      OnEvent swap(path("d"), IN_ATTRIB, [&] {
        for (const auto &n : entries_of(path("d")))
          if (n.rfind(".dst.", 0) == 0) {
            rename(path("d/" + n).c_str(), path("d/moved").c_str());
            symlink("../target", path("d/" + n).c_str());
          }
      });
      RunOptions o = slowed("fchmod");
      o.cwd = dir_;
      std::vector<std::string> args = c.opts;
      if (c.target_dir) {
        rename(path("src").c_str(), path("dst").c_str());
        args.insert(args.end(), {"-m", "0644", "-t", "d", "dst"});
      } else {
        args.insert(args.end(), {"-m", "0644", "src", "d/dst"});
      }
      r = run(args, o);
      if (c.target_dir)
        rename(path("dst").c_str(), path("src").c_str());
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: cannot replace 'd/dst'\n");
    if (c.old_exists) {
      ASSERT_TRUE(S_ISREG(lstat_of(path("d/dst")).st_mode));
      EXPECT_EQ(read_file(path("d/dst")), "old");
    } else {
      EXPECT_FALSE(exists(path("d/dst")));
    }
    EXPECT_EQ(read_file(path("target")), "not installed");
    remove_tree(path("d"));
  }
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

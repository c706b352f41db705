// Safe replacement: --atomic, --sync and --all-or-nothing. A failing step
// leaves the old destination exactly as it was (content and inode) and no
// temporary file; readers never see the name missing or a file partly
// written; a run that cannot install every operand installs none.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qs::test {
namespace {

const std::string old_data = "old destination\n";

class Atomic : public CliTest {
protected:
  void TearDown() override
  {
    if (!mount_point_.empty())
      umount2(mount_point_.c_str(), MNT_DETACH);
    CliTest::TearDown();
  }

  // The names in directory REL (default: the test directory) that start
  // with ".": what a run leaves of temporary files and hidden links.
  std::vector<std::string> hidden(const std::string &rel = "") const
  {
    std::vector<std::string> v;
    if (DIR *d = opendir(path(rel).c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n[0] == '.' && n != "." && n != "..")
          v.push_back(n);
      }
      closedir(d);
    }
    return v;
  }

  std::vector<std::string> entries(const std::string &rel) const
  {
    std::vector<std::string> v;
    if (DIR *d = opendir(path(rel).c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          v.push_back(e->d_name);
      closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  bool mount_small_tmpfs(const std::string &name, std::string &why)
  {
    make_dir(path(name), 0755);
    if (mount("tmpfs", path(name).c_str(), "tmpfs", 0, "size=64k") != 0) {
      why = strerror(errno);
      return false;
    }
    mount_point_ = path(name);
    return true;
  }

  std::string mount_point_;
};

// The old destination REL: CONTENT, INODE, MODE, and a single link (no
// backup link left behind).
void expect_untouched(const std::string &name, const std::string &content, ino_t inode,
                      mode_t mode = 0644)
{
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0) << name << " is gone";
  EXPECT_EQ(st.st_ino, inode) << name << " is another file";
  EXPECT_EQ(st.st_nlink, 1u) << name;
  EXPECT_EQ(st.st_mode & 07777, mode) << name;
  EXPECT_EQ(read_file(name), content) << name;
}

// Every step that can fail before the rename: the message is the one the
// step gives without --atomic, naming the destination, and the old file
// stays where it was.
TEST_F(Atomic, FailingStepKeepsTheOldDestination)
{
  write_file(path("src"), std::string(200000, 's'));
  write_file(path("fails"), "#!/bin/sh\nexit 1\n", 0755);
  write_file(path("kills"), "#!/bin/sh\nkill -9 $$\n", 0755);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool needs_unreadable_proc = false;
  } cases[] = {
      {{"--atomic", "/proc/self/mem", "dst"},
       "qinstall: error reading '/proc/self/mem': Input/output error\n",
       true},
      {{"--atomic", "-s", "--strip-program=./fails", "src", "dst"},
       "qinstall: strip process terminated abnormally\n"},
      {{"--atomic", "-s", "--strip-program=./kills", "src", "dst"},
       "qinstall: strip process terminated abnormally\n"},
      {{"--atomic", "--backup=numbered", "-s", "--strip-program=./fails", "src", "dst"},
       "qinstall: strip process terminated abnormally\n"},
      {{"--atomic", "-b", "-m", "bogus+", "src", "dst"}, "qinstall: invalid mode 'bogus+'\n"},
      {{"--atomic", "--sync", "-b", "-s", "--strip-program=./missing-strip", "src", "dst"},
       "qinstall: cannot run ./missing-strip: No such file or directory\n"
       "qinstall: strip process terminated abnormally\n"},
  };
  for (const auto &c : cases) {
    if (c.needs_unreadable_proc && !proc_self_mem_read_fails())
      continue;
    write_file(path("dst"), old_data);
    ino_t ino = lstat_of(path("dst")).st_ino;
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    expect_untouched(path("dst"), old_data, ino);
    EXPECT_EQ(entries(""), (std::vector<std::string>{"dst", "fails", "kills", "src"})) << c.args[1];
    EXPECT_TRUE(hidden().empty()) << hidden()[0];
  }
}

// Giving the file away needs root: as another user the ownership step fails
// and the old file stays.
TEST_F(Atomic, OwnershipFailureAsAnotherUserKeepsTheOldDestination)
{
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  write_file(path("src"), "new\n");
  write_file(path("dst"), old_data);
  ASSERT_EQ(chown(path("dst").c_str(), 65534, 65534), 0);
  ino_t ino = lstat_of(path("dst")).st_ino;
  RunOptions o;
  o.as_nobody = true;
  RunResult r = run_here({"--atomic", "-o", "0", "src", "dst"}, o);
  if (r.status == 0 && getuid() == 0)
    FAIL() << "the run was not unprivileged";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'dst': Operation not permitted\n");
  expect_untouched(path("dst"), old_data, ino);
  EXPECT_TRUE(hidden().empty());

  // The same user can still replace its own file.
  r = run_here({"--atomic", "-m", "600", "src", "dst"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("dst")), "new\n");
  EXPECT_NE(lstat_of(path("dst")).st_ino, ino);
}

TEST_F(Atomic, FullFileSystemKeepsTheOldDestination)
{
  if (!is_root())
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string why;
  if (!mount_small_tmpfs("full", why))
    GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  write_file(path("big"), std::string(1 << 20, 'z'));
  write_file(path("full/dst"), old_data);
  ino_t ino = lstat_of(path("full/dst")).st_ino;
  for (const char *backup : {"--backup=none", "--backup=simple"}) {
    RunResult r = run_here({"--atomic", backup, "big", "full/dst"});
    EXPECT_EQ(r.status, 1) << backup;
    EXPECT_EQ(r.err, "qinstall: error writing 'full/dst': No space left on device\n") << backup;
    expect_untouched(path("full/dst"), old_data, ino);
    EXPECT_EQ(entries("full"), std::vector<std::string>{"dst"}) << backup;
  }
}

// A run ended by a catchable signal while the copy is on its way removes its
// temporary file, ends with that signal, and leaves the old file. The source
// is a pipe fed by the test, so the signal surely arrives mid-copy.
TEST_F(Atomic, SignalMidCopyRemovesTheTemporaryFile)
{
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    write_file(path("dst"), old_data);
    ino_t ino = lstat_of(path("dst")).st_ino;
    unlink(path("fifo").c_str());
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
      sigaddset(&defaults, s);
    // A test started in the background may have SIGINT ignored.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string src = path("fifo"), dst = path("dst");
    const char *argv[] = {"qinstall", "--atomic", "-b", src.c_str(), dst.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(
        posix_spawn(&pid, qinstall_path(), nullptr, &attr, const_cast<char **>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    int w = open(src.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    std::string chunk(65536, 'p');
    ASSERT_EQ(write(w, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Wait until the data has reached the temporary file.
    bool staged = false;
    for (int i = 0; i < 2000 && !staged; i++) {
      for (const auto &h : hidden())
        if (h.rfind(".dst.", 0) == 0) {
          struct stat st;
          staged = lstat(path(h).c_str(), &st) == 0 && st.st_size > 0;
        }
      if (!staged)
        usleep(5000);
    }
    EXPECT_TRUE(staged) << "no temporary file with data appeared";
    EXPECT_EQ(kill(pid, sig), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(w);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    expect_untouched(path("dst"), old_data, ino);
    EXPECT_TRUE(hidden().empty()) << hidden()[0];
    EXPECT_FALSE(exists(path("dst~")));
  }
}

// A signal that arrives while the strip program runs (one that ignores the
// signal) ends that program before the temporary file is removed: nothing
// writes the temporary name again after the run has ended. The same holds
// in a directory that others can write, where the program works in a
// private directory beside the destination.
TEST_F(Atomic, SignalDuringStripEndsTheStripProgramFirst)
{
  write_file(path("src"), "program");
  std::string started = path("started"), release = path("release"), finished = path("finished");
  write_file(path("slow-strip"),
             "#!/bin/sh\ntrap '' HUP INT PIPE TERM\necho $$ > " + started + ".tmp && mv " +
                 started + ".tmp " + started + "\nwhile [ ! -e " + release +
                 " ]; do sleep 0.01; done\necho stripped >> \"$1\"\n: > " + finished + "\n",
             0755);
  std::string strip = "--strip-program=" + path("slow-strip"), src = path("src"),
              dst = path("d/dst");
  for (mode_t dir_mode : {0755, 0777}) {
    SCOPED_TRACE(dir_mode == 0755 ? "only we can write the directory" : "others can write it");
    make_dir(path("d"), 0755);
    ASSERT_EQ(chmod(path("d").c_str(), dir_mode), 0);
    write_file(path("d/dst"), old_data);
    ino_t ino = lstat_of(path("d/dst")).st_ino;

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const char *argv[] = {"qinstall",  "--atomic",  "-s",   strip.c_str(),
                          src.c_str(), dst.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(
        posix_spawn(&pid, qinstall_path(), nullptr, &attr, const_cast<char **>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    for (int i = 0; i < 2000 && !exists(started); i++)
      usleep(5000);
    ASSERT_TRUE(exists(started)) << "the strip program did not start";
    pid_t strip_pid = atoi(read_file(started).c_str());
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // A strip program still running now goes on and writes its file.
    write_file(release, "");
    for (int i = 0; i < 2000 && kill(strip_pid, 0) == 0 && !exists(finished); i++)
      usleep(5000);
    expect_untouched(path("d/dst"), old_data, ino);
    EXPECT_EQ(entries("d"), std::vector<std::string>{"dst"});
    remove_tree(path("d"));
    for (const std::string &f : {started, release, finished})
      unlink(f.c_str());
  }
}

// A reader that opens the name over and over while it is replaced a
// thousand times finds it every time, and always holds one whole version.
// Every other run keeps a backup, which is made as a link: the name never
// goes away for it either.
TEST_F(Atomic, ReaderNeverSeesAMissingOrShortFile)
{
  const std::string a(100000, 'a'), b(30000, 'b');
  write_file(path("a"), a);
  write_file(path("b"), b);
  write_file(path("dst"), a);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::string> problems;
  std::thread reader([&] {
    std::string got;
    char buf[65536];
    while (!done && problems.size() < 5) {
      int fd = open(path("dst").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        problems.push_back(std::string("open: ") + strerror(errno));
        continue;
      }
      got.clear();
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, n);
      close(fd);
      if (got != a && got != b)
        problems.push_back("read " + std::to_string(got.size()) + " bytes");
      reads++;
    }
  });
  int failed = 0;
  for (int i = 0; i < 1000 && failed < 5; i++) {
    std::vector<std::string> args = {"--atomic", "-m", "644"};
    if (i % 2 == 1)
      args.push_back("--backup=simple");
    args.push_back(i % 2 == 0 ? "b" : "a");
    args.push_back("dst");
    RunResult r = run_here(args);
    if (r.status != 0) {
      ADD_FAILURE() << "run " << i << ": " << r.err;
      failed++;
    }
  }
  done = true;
  reader.join();
  for (const auto &p : problems)
    ADD_FAILURE() << "the reader saw: " << p;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(read_file(path("dst")), a);
  EXPECT_EQ(read_file(path("dst~")), b);
  EXPECT_TRUE(hidden().empty());
}

// Everything --atomic does not name behaves as without it.
TEST_F(Atomic, BehavesAsWithoutTheOptionOtherwise)
{
  write_file(path("src"), "new\n");
  make_dir(path("into"));
  make_dir(path("into/dir"));
  write_file(path("target"), "target of the link\n");
  ASSERT_EQ(symlink("../target", path("into/link").c_str()), 0);
  write_file(path("into/src"), old_data);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-v", "src", "into/src"}, 0, "removed 'into/src'\n'src' -> 'into/src'\n", ""},
      {{"-v", "-b", "src", "into/src"}, 0, "'src' -> 'into/src' (backup: 'into/src~')\n", ""},
      {{"src", "into/dir"}, 0, "", ""}, // into the directory: into/dir/src
      {{"-T", "src", "into/dir"},
       1,
       "",
       "qinstall: cannot overwrite directory 'into/dir' with non-directory\n"},
      {{"src", "src"}, 1, "", "qinstall: 'src' and 'src' are the same file\n"},
      {{"src", "into/link"}, 0, "", ""},
      {{"-v", "-D", "src", "new/a/b"},
       0,
       "qinstall: creating directory 'new'\nqinstall: creating directory 'new/a'\n"
       "'src' -> 'new/a/b'\n",
       ""},
      {{"-t", "into", "src", "src"},
       1,
       "",
       "qinstall: will not overwrite just-created 'into/src' with 'src'\n"},
      {{"-C", "-v", "src", "into/src"}, 0, "", ""},
      {{"-C", "-m", "600", "-v", "src", "into/src"},
       0,
       "removed 'into/src'\n'src' -> 'into/src'\n",
       ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--atomic"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(read_file(path("into/dir/src")), "new\n");
  // The link itself was replaced; what it pointed to is untouched.
  EXPECT_TRUE(S_ISREG(lstat_of(path("into/link")).st_mode));
  EXPECT_EQ(read_file(path("target")), "target of the link\n");
  EXPECT_EQ(mode_of(path("into/src")), 0600u);
  EXPECT_EQ(mode_of(path("new/a/b")), 0755u);
  for (const char *d : {"", "into", "new/a"})
    EXPECT_TRUE(hidden(d).empty()) << d;
}

class AllOrNothing : public Atomic {
protected:
  void SetUp() override
  {
    Atomic::SetUp();
    make_dir(path("into"));
    for (int i = 0; i < 20; i++) {
      write_file(path(name(i)), "new " + name(i) + "\n");
      // Half of the destinations exist already.
      if (i % 2 == 0)
        write_file(path("into/" + name(i)), "old " + name(i) + "\n");
    }
  }

  static std::string name(int i)
  {
    return "f" + std::to_string(i);
  }

  std::map<std::string, ino_t> inodes() const
  {
    std::map<std::string, ino_t> m;
    for (const auto &n : entries("into"))
      m[n] = lstat_of(path("into/" + n)).st_ino;
    return m;
  }

  std::vector<std::string> args(const std::vector<std::string> &opts, int bad = -1) const
  {
    std::vector<std::string> v = {"--all-or-nothing"};
    v.insert(v.end(), opts.begin(), opts.end());
    for (int i = 0; i < 20; i++)
      v.push_back(i == bad ? "missing" : name(i));
    v.push_back("into");
    return v;
  }
};

// One failing operand among twenty: its message, status 1, and not one
// destination changed, created or backed up.
TEST_F(AllOrNothing, OneFailingOperandChangesNothing)
{
  write_file(path("fails"), "#!/bin/sh\ncase $1 in *f13*) exit 1;; esac\n", 0755);
  struct Case {
    std::vector<std::string> opts;
    int bad;
    std::string err;
  } cases[] = {
      {{"-v"}, 7, "qinstall: cannot stat 'missing': No such file or directory\n"},
      {{"-v", "--backup=numbered", "--sync"},
       19,
       "qinstall: cannot stat 'missing': No such file or directory\n"},
      {{"-b", "-s", "--strip-program=./fails"},
       -1,
       "qinstall: strip process terminated abnormally\n"},
  };
  std::map<std::string, ino_t> before = inodes();
  for (const auto &c : cases) {
    RunResult r = run_here(args(c.opts, c.bad));
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(inodes(), before) << c.err;
    for (int i = 0; i < 20; i += 2)
      EXPECT_EQ(read_file(path("into/" + name(i))), "old " + name(i) + "\n");
    EXPECT_TRUE(hidden("into").empty()) << hidden("into")[0];
  }
}

// When every operand succeeds, all are renamed at the end, and the -v lines
// come then, in the order of the operands.
TEST_F(AllOrNothing, AllSucceedAndReportAtCommit)
{
  RunResult r = run_here(args({"-v", "-m", "644", "--backup=simple"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want;
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(read_file(path("into/" + name(i))), "new " + name(i) + "\n");
    EXPECT_EQ(mode_of(path("into/" + name(i))), 0644u);
    want += "'" + name(i) + "' -> 'into/" + name(i) + "'";
    if (i % 2 == 0) {
      want += " (backup: 'into/" + name(i) + "~')";
      EXPECT_EQ(read_file(path("into/" + name(i) + "~")), "old " + name(i) + "\n");
    }
    want += "\n";
  }
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(hidden("into").empty());

  // Without backups, a replaced file is announced as removed first.
  r = run_here({"--all-or-nothing", "-v", "f0", "f1", "into"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 'into/f0'\n'f0' -> 'into/f0'\nremoved 'into/f1'\n'f1' -> 'into/f1'\n");
}

// A file that compare mode finds unchanged is not staged; a second source
// with the same name is refused as without the option (and so fails the
// run); -d is refused before anything happens.
TEST_F(AllOrNothing, CompareDuplicatesAndDirectories)
{
  write_file(path("into/f0"), "new f0\n", 0755);
  ino_t f0 = lstat_of(path("into/f0")).st_ino;
  RunResult r = run_here({"--all-or-nothing", "-C", "-v", "f0", "f1", "into"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'f1' -> 'into/f1'\n");
  EXPECT_EQ(lstat_of(path("into/f0")).st_ino, f0);

  std::map<std::string, ino_t> before = inodes();
  make_dir(path("other"));
  write_file(path("other/f2"), "other f2\n");
  r = run_here({"--all-or-nothing", "f2", "other/f2", "into"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: will not overwrite just-created 'into/f2' with 'other/f2'\n");
  EXPECT_EQ(inodes(), before);

  r = run_here({"--all-or-nothing", "-d", "newdir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: --all-or-nothing is not supported with --directory (-d)\n");
  EXPECT_FALSE(exists(path("newdir")));
  EXPECT_TRUE(hidden("into").empty());
}

// --sync: the file, then the directory that holds its name, each synced
// once; with -D each directory made is synced with its parent first.
TEST_F(Atomic, SyncFlushesTheFileThenItsDirectory)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker of a sanitizer build ends a traced run with status 1; the "
                  "plain build runs this test";
#endif
  write_file(path("src"), "data\n");
  make_dir(path("d"));
  write_file(path("d/dst"), old_data);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> synced; // what each fsync reached, in order
  } cases[] = {
      {{"--sync", "src", "d/dst"}, {"file", "d"}},
      {{"--sync", "--atomic", "src", "d/dst"}, {"file", "d"}},
      {{"--sync", "--all-or-nothing", "-s", "--strip-program=true", "src", "d/dst"}, {"file", "d"}},
      {{"--sync", "-D", "src", "n/m/f"}, {"n", ".", "m", ".", "file", "n/m"}},
      {{"--sync", "-d", "x/y"}, {"x", ".", "y", "."}},
      {{"src", "d/dst"}, {}},
      {{"--atomic", "src", "d/dst"}, {}},
  };
  for (const auto &c : cases) {
    std::string log = path("trace");
    RunOptions o;
    o.wrapper = {"strace", "-qq", "-o",
                 log,      "-e",  "trace=openat,fcntl,fsync,fdatasync,syncfs,sync"};
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = read_file(log);
    unlink(log.c_str());
    std::map<int, std::string> names;
    std::vector<std::string> synced;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      size_t eq = line.rfind("= ");
      if (line.rfind("openat(", 0) == 0 && eq != std::string::npos && line[eq + 2] != '-') {
        size_t q = line.find('"'), q2 = line.find('"', q + 1);
        std::string n = line.substr(q + 1, q2 - q - 1);
        bool file = line.find("O_DIRECTORY") == std::string::npos;
        names[atoi(line.c_str() + eq + 2)] = file ? "file" : n;
      } else if (line.rfind("fcntl(", 0) == 0 && line.find("F_DUPFD") != std::string::npos &&
                 eq != std::string::npos) {
        names[atoi(line.c_str() + eq + 2)] = names[atoi(line.c_str() + 6)];
      } else if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
        synced.push_back(names[atoi(line.c_str() + line.find('(') + 1)]);
      } else if (line.rfind("sync", 0) == 0) {
        synced.push_back(line);
      }
    }
    EXPECT_EQ(synced, c.synced) << c.args[c.args.size() - 1] << "\n" << text;
  }
}

// The long options added for safe replacement start with none of the
// prefixes that users type today: each of those still selects its option.
TEST_F(Atomic, OldAbbreviationsStillSelectTheirOptions)
{
  write_file(path("src"), "data\n");
  write_file(path("dst"), "old\n");
  make_dir(path("d"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err;
  } cases[] = {
      {{"--b", "src", "dst"}, 0, "", ""},
      {{"--su=.old", "src", "dst"}, 0, "", ""},
      {{"--com", "--preserve-t", "src", "new"},
       1,
       "",
       "qinstall: options --compare (-C) and --preserve-timestamps are mutually exclusive\n"
       "Try 'qinstall --help' for more information.\n"},
      {{"--con=ctx", "src", "new"},
       0,
       "",
       "qinstall: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
      {{"--preserve-c", "src", "new"},
       0,
       "",
       "qinstall: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
      {{"--d", "--strip", "x"},
       1,
       "",
       "qinstall: the strip option may not be used when installing a directory\n"},
      {{"--strip-=./none", "src", "new"},
       0,
       "",
       "qinstall: WARNING: ignoring --strip-program option as -s option was not specified\n"},
      {{"--g=no-such-group-qs", "src", "new"},
       1,
       "",
       "qinstall: invalid group 'no-such-group-qs'\n"},
      {{"--o=no-such-user-qs", "src", "new"}, 1, "", "qinstall: invalid user 'no-such-user-qs'\n"},
      {{"--m=bogus", "src", "new"}, 1, "", "qinstall: invalid mode 'bogus'\n"},
      {{"--n", "--t=d", "src"},
       1,
       "",
       "qinstall: cannot combine --target-directory (-t) and --no-target-directory (-T)\n"},
      {{"--verb", "src", "new"}, 0, "'src' -> 'new'\n", ""},
      {{"--h"}, 0, "Usage: qinstall ", ""},
      {{"--vers"}, 0, "qinstall (Mirell quaystone) ", ""},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    unlink(path("new").c_str());
  }
  EXPECT_EQ(read_file(path("dst~")), "old\n");
  EXPECT_EQ(read_file(path("dst.old")), "data\n");
}

} // namespace
} // namespace qs::test

// Hostile names and inputs: odd bytes in names, names at the length limits,
// malformed modes and ids, a source that changes while it is copied, and a
// destination on a full file system. Each gives its diagnostic (one line)
// and status, and loses nothing.
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

size_t count_lines(const std::string &s)
{
  size_t n = 0;
  for (char c : s)
    n += c == '\n';
  return n;
}

class Hostile : public TestDir {
protected:
  RunResult run_here(const std::vector<std::string> &args, RunOptions opts = {})
  {
    opts.cwd = dir_;
    return run(args, opts);
  }

  void TearDown() override
  {
    if (!mount_point_.empty())
      umount2(mount_point_.c_str(), MNT_DETACH);
    TestDir::TearDown();
  }

  // Mounts a small tmpfs at NAME (root only); false when that is impossible.
  bool mount_small_tmpfs(const std::string &name, const std::string &options, std::string &why)
  {
    make_dir(path(name), 0755);
    if (mount("tmpfs", path(name).c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why = strerror(errno);
      return false;
    }
    mount_point_ = path(name);
    return true;
  }

  std::string mount_point_;
};

TEST_F(Hostile, OddBytesInNamesStayOnOneLine)
{
  struct Case {
    std::string name;
    std::string missing; // NAME.missing as the C locale shows it
  } cases[] = {
      {"new\nline", "'new\\nline.missing'"},
      {"bad\xff\xfe"
       "utf8",
       "'bad\\377\\376utf8.missing'"},
      {"-dash", "'-dash.missing'"},
      {"tab\tand 'quote'", "'tab\\tand \\'quote\\'.missing'"},
  };
  for (const auto &c : cases) {
    write_file(path(c.name), "payload of " + c.name);
    RunResult r = run_here({"-v", "--", c.name, c.name + ".out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path(c.name + ".out")), "payload of " + c.name);
    EXPECT_EQ(count_lines(r.out), 1u) << r.out;

    // A missing source named so: one diagnostic line.
    r = run_here({"--", c.name + ".missing", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: cannot stat " + c.missing + ": No such file or directory\n");
  }
  // Without "--" a leading dash is an option; nothing is installed.
  RunResult r = run_here({"-dash", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path("x")));
  // The bad names are shown quoted in the progress line.
  r = run_here({"-v", "--", "new\nline", "again"});
  EXPECT_EQ(r.out, "'new\\nline' -> 'again'\n");
}

TEST_F(Hostile, NamesAtTheLengthLimits)
{
  write_file(path("src"), "long way down\n");
  const std::string c255(255, 'c');
  // 16 components of 255 bytes: a 4095-byte relative name, the longest the
  // system accepts.
  std::string longest;
  for (int i = 0; i < 16; i++)
    longest += (i ? "/" : "") + c255;
  ASSERT_EQ(longest.size(), 4095u);
  RunResult r = run_here({"-D", "src", longest});
  EXPECT_EQ(r.status, 0) << r.err;
  // Reach it one directory at a time (a whole-name open would work too).
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 15 && fd >= 0; i++) {
    int next = openat(fd, c255.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  struct stat st;
  EXPECT_EQ(fstatat(fd, c255.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  close(fd);

  // One byte more in the whole name, or in one component: a clear failure.
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  } cases[] = {
      {{"-D", "src", longest + "/f"}, "File name too long"},
      {{"src", std::string(256, 'n')}, "File name too long"},
      // The final mkdir fails with an error other than ENOENT, so the
      // owner-and-mode step runs on the name and its error is the one shown.
      {{"-d", std::string(256, 'd')}, "cannot change permissions of"},
  };
  for (const auto &c : cases) {
    r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back().size();
    EXPECT_EQ(count_lines(r.err), 1u) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err.substr(r.err.size() - 100);
    EXPECT_NE(r.err.find("File name too long"), std::string::npos);
  }

  // A numbered backup of a 255-byte name does not fit: it is shortened to
  // the name's first 254 bytes and "~", and the old file is kept there.
  const std::string b255(255, 'b');
  write_file(path(b255), "old\n");
  r = run_here({"--backup=numbered", "src", b255});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path(b255)), "long way down\n");
  EXPECT_EQ(read_file(path(b255.substr(0, 254) + "~")), "old\n");
}

TEST_F(Hostile, MalformedModesAndIdsTouchNothing)
{
  write_file(path("src"), "x");
  struct Case {
    std::vector<std::string> opts;
    std::string err;
  } cases[] = {
      {{"-m", "=,"}, "qinstall: invalid mode '=,'\n"},
      {{"-m", ","}, "qinstall: invalid mode ','\n"},
      {{"-m", "7777777777777777777777"}, "qinstall: invalid mode '7777777777777777777777'\n"},
      {{"-o", "99999999999999999999999"}, "qinstall: invalid user '99999999999999999999999'\n"},
      {{"-o", "18446744073709551615"}, "qinstall: invalid user '18446744073709551615'\n"},
      {{"-o", "4294967296"}, "qinstall: invalid user '4294967296'\n"},
      {{"-o", "-1"}, "qinstall: invalid user '-1'\n"},
      {{"-o", ""}, "qinstall: invalid user ''\n"},
      {{"-g", "99999999999999999999999"}, "qinstall: invalid group '99999999999999999999999'\n"},
      {{"-g", "0x100000000"}, "qinstall: invalid group '0x100000000'\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"src", "dst"});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << c.opts[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(path("dst"))) << c.opts[1];
  }
  // Any number of leading zeros is a valid octal mode.
  RunResult r = run_here({"-m", std::string(100, '0') + "640", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("dst")), 0640u);
  // The largest id value is the "leave unchanged" id: no ownership change is
  // attempted, so this works unprivileged too.
  uid_t before = lstat_of(path("dst")).st_uid;
  r = run_here({"-o", "4294967295", "-g", "4294967295", "src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("dst")).st_uid, before);
}

// Copies src to dst with the program stopped after its first transfer into
// dst, runs CHANGE on the source meanwhile, and returns the result.
RunResult copy_while_changing(const std::string &dir, const std::function<void()> &change)
{
  // Which call moves the data (read/write, sendfile or copy_file_range)
  // is the engine's choice: stop at whichever comes first.
  RunOptions o;
  o.cwd = dir;
  o.wrapper = {"strace",
               "-f",
               "-qq",
               "-o",
               "/dev/null",
               "-e",
               "trace=write,sendfile,copy_file_range",
               "-e",
               "inject=write,sendfile,copy_file_range:signal=SIGSTOP:when=1"};
  // The leak checker of a sanitizer build refuses to run under ptrace.
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult r;
  std::atomic<bool> done = false;
  std::thread t([&] {
    r = run({"src", "dst"}, o);
    done = true;
  });
  pid_t pid = -1;
  for (int i = 0; i < 6000 && pid < 0 && !done; i++) {
    pid = stopped_qinstall_in(dir);
    if (pid < 0)
      usleep(10000);
  }
  if (pid > 0) {
    change();
    // A SIGCONT sent before the stop has settled is lost: repeat it.
    for (int i = 0; !done; i++) {
      kill(pid, i < 6000 ? SIGCONT : SIGKILL);
      usleep(10000);
    }
  }
  t.join();
  EXPECT_GT(pid, 0) << "the copy never stopped: " << r.err;
  return r;
}

std::string bytes(size_t n, char seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>(seed + i % 61);
  return s;
}

TEST_F(Hostile, SourceThatGrowsOrShrinksWhileCopied)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  // Growing: the copy reads on to the new end of file.
  std::string first = bytes(100000, 'a'), more = bytes(50000, 'A');
  write_file(path("src"), first);
  RunResult r = copy_while_changing(dir_, [&] {
    int fd = open(path("src").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
    close(fd);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("dst")), first + more);
  EXPECT_EQ(mode_of(path("dst")), 0755u);

  // Shrinking: the copy ends at the new end of file, with what it had
  // already read before it (the program cannot take back what it has
  // written): always a prefix of the original, at least the new length.
  ASSERT_EQ(unlink(path("dst").c_str()), 0);
  std::string whole = bytes(300000, 'b');
  write_file(path("src"), whole);
  r = copy_while_changing(dir_, [&] { ASSERT_EQ(truncate(path("src").c_str(), 100000), 0); });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string got = read_file(path("dst"));
  EXPECT_GE(got.size(), 100000u);
  EXPECT_EQ(got, whole.substr(0, got.size()));
  EXPECT_EQ(read_file(path("src")), whole.substr(0, 100000));
}

TEST_F(Hostile, DestinationOnAFullFileSystem)
{
  if (!is_root())
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string why;
  if (!mount_small_tmpfs("full", "size=64k,nr_inodes=8", why))
    GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  std::string big = bytes(1 << 20, 'z');
  write_file(path("big"), big);
  write_file(path("small"), "small\n");

  // With numbered backups the old file is back at its name afterwards.
  write_file(path("full/kept"), "old kept\n");
  RunResult r = run_here({"--backup=numbered", "big", "full/kept"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: error writing 'full/kept': No space left on device\n");
  EXPECT_EQ(read_file(path("full/kept")), "old kept\n");
  EXPECT_FALSE(exists(path("full/kept.~1~")));

  // Without backups the old file is gone and a partial copy stays, as
  // documented; the failure is still reported.
  write_file(path("full/lost"), "old lost\n");
  r = run_here({"big", "full/lost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: error writing 'full/lost': No space left on device\n");
  EXPECT_EQ(mode_of(path("full/lost")), 0600u);
  ASSERT_EQ(unlink(path("full/lost").c_str()), 0);

  // Out of inodes: the first ancestor cannot be made; the name is shown
  // unquoted, cut after the ancestor that failed.
  for (int i = 0; exists(path("full")) && i < 16; i++) {
    int fd = open(path("full/inode" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
      break;
    close(fd);
  }
  r = run_here({"-D", "small", "full/a/b/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create directory full/a: No space left on device\n");
  r = run_here({"small", "full/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot create regular file 'full/f': No space left on device\n");
  EXPECT_EQ(read_file(path("small")), "small\n");
}

} // namespace
} // namespace qs::test

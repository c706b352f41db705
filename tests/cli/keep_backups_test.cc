// --keep-backups=N: a numbered backup series bounded to its newest N.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

class KeepBackups : public CliTest {
protected:
  // Makes NAME a file owned by UID.
  void write_owned(const std::string &name, uid_t uid)
  {
    write_file(name, name);
    ASSERT_EQ(chown(name.c_str(), uid, uid), 0);
  }
};

// Opens the FIFO NAME for writing once a reader has opened it (true), or
// gives up after ten seconds.
bool open_fifo_writer(const std::string &name, int *fd)
{
  for (int i = 0; i < 1000; i++) {
    *fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (*fd >= 0 || errno != ENXIO)
      return *fd >= 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ten installs leave the three newest backups, each with the content it
// had; names that only look like backups of the file stay.
TEST_F(KeepBackups, TenInstallsKeepTheNewestThree)
{
  make_dir(path("w"));
  for (const char *n : {"f.~x~", "f.~1~.bak", "f.~01~", "g.~1~", "ff.~2~"})
    write_file(path("w/") + n, "other");
  write_file(path("w/f"), "0");
  RunOptions o;
  o.cwd = path("w");
  for (int i = 1; i <= 10; i++) {
    write_file(path("w/src"), std::to_string(i));
    RunResult r = run({"--backup=numbered", "--keep-backups=3", "src", "f"}, o);
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
    ASSERT_EQ(r.err, "") << i;
  }
  EXPECT_EQ(entries_of(path("w")),
            (std::vector<std::string>{"f", "f.~01~", "f.~10~", "f.~1~.bak", "f.~8~", "f.~9~",
                                      "f.~x~", "ff.~2~", "g.~1~", "src"}));
  EXPECT_EQ(read_file(path("w/f.~8~")), "7");
  EXPECT_EQ(read_file(path("w/f.~9~")), "8");
  EXPECT_EQ(read_file(path("w/f.~10~")), "9");
  EXPECT_EQ(read_file(path("w/f")), "10");
  EXPECT_EQ(read_file(path("w/g.~1~")), "other");
}

// "existing" that chooses numbered prunes; simple backups (even under a
// suffix that looks numbered), a first install (no backup made) and
// installs without a backup method leave every numbered backup alone.
TEST_F(KeepBackups, OnlyAfterANumberedBackup)
{
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
  } cases[] = {
      {{"--backup=existing", "--keep-backups=1", "src", "f"}, {"f", "f.~4~", "src"}},
      {{"-b", "--keep-backups=2", "src", "f"}, {"f", "f.~3~", "f.~4~", "src"}},
      {{"--backup=simple", "--keep-backups=1", "src", "f"},
       {"f", "f.~1~", "f.~2~", "f.~3~", "f~", "src"}},
      {{"--backup=simple", "-S", ".~9~", "--keep-backups=1", "src", "f"},
       {"f", "f.~1~", "f.~2~", "f.~3~", "f.~9~", "src"}},
      {{"--keep-backups=1", "src", "f"}, {"f", "f.~1~", "f.~2~", "f.~3~", "src"}},
      {{"--backup=numbered", "--keep-backups=1", "src", "new"},
       {"f", "f.~1~", "f.~2~", "f.~3~", "new", "src"}},
  };
  for (const Case &c : cases) {
    std::string label = c.args[0] + " " + c.args[1] + " " + c.args[c.args.size() - 1];
    remove_tree(path("w"));
    make_dir(path("w"));
    for (const char *n : {"f", "f.~1~", "f.~2~", "f.~3~", "src"})
      write_file(path("w/") + n, n);
    RunOptions o;
    o.cwd = path("w");
    RunResult r = run(c.args, o);
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_EQ(entries_of(path("w")), c.left) << label;
  }
}

// Staged copies prune once they are in place; a run whose staged files are
// abandoned (one operand of --all-or-nothing fails) keeps every backup.
TEST_F(KeepBackups, StagedCopiesPruneOnlyOnceInPlace)
{
  for (const char *n : {"f", "f.~1~", "f.~2~", "f.~3~", "src"})
    write_file(path(n), n);
  make_dir(path("d"));
  for (const char *n : {"f", "f.~1~", "f.~2~", "f.~3~"})
    write_file(path("d/") + n, n);
  make_dir(path("s"));
  write_file(path("s/f"), "new");
  RunResult r = run_here({"--atomic", "--backup=numbered", "--keep-backups=2", "src", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"d", "f", "f.~3~", "f.~4~", "s", "src"}));
  EXPECT_EQ(read_file(path("f.~4~")), "f");

  r = run_here(
      {"--all-or-nothing", "--backup=numbered", "--keep-backups=1", "-t", "d", "src", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(entries_of(path("d")), (std::vector<std::string>{"f", "f.~1~", "f.~2~", "f.~3~"}));
  r = run_here({"--all-or-nothing", "--backup=numbered", "--keep-backups=1", "-t", "d", "s/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(path("d")), (std::vector<std::string>{"f", "f.~4~"}));
  EXPECT_EQ(read_file(path("d/f")), "new");
}

// A copy that fails after its backup was made (a source that opens but
// cannot be read) puts the backup back and removes no old one.
TEST_F(KeepBackups, FailedCopyPrunesNothing)
{
  if (!proc_self_mem_read_fails())
    GTEST_SKIP() << "no file here that opens but cannot be read";
  for (const char *n : {"f", "f.~1~", "f.~2~"})
    write_file(path(n), n);
  RunResult r = run_here({"--backup=numbered", "--keep-backups=1", "/proc/self/mem", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"f", "f.~1~", "f.~2~"}));
  EXPECT_EQ(read_file(path("f")), "f");
}

// An old backup that cannot be removed is a warning; the install succeeds.
TEST_F(KeepBackups, UnremovableOldBackupWarns)
{
  write_file(path("src"), "new");
  write_file(path("f"), "old");
  make_dir(path("f.~1~"));
  write_file(path("f.~1~/x"), "x");
  write_file(path("f.~2~"), "2");
  RunResult r = run_here({"--backup=numbered", "--keep-backups=1", "src", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "qinstall: cannot remove old backup 'f.~1~': Is a directory\n");
  EXPECT_EQ(read_file(path("f")), "new");
  EXPECT_EQ(read_file(path("f.~3~")), "old");
  EXPECT_FALSE(exists(path("f.~2~")));
  EXPECT_TRUE(exists(path("f.~1~/x")));
}

// In a sticky directory that everyone can write, backups planted by another
// user neither count towards the bound nor go; those of the owner the file
// is installed with (-o) count like the effective user's.
TEST_F(KeepBackups, OnlyBackupsOfOurOwnCount)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to own files as another user";
  struct Case {
    std::vector<std::string> owner;
    std::vector<std::string> left;
  } cases[] = {
      {{}, {"f", "f.~3~", "f.~4~", "f.~5~", "f.~6~", "f.~7~"}},
      {{"-o", "65534"}, {"f", "f.~4~", "f.~6~", "f.~7~"}},
  };
  write_file(path("src"), "new");
  for (const Case &c : cases) {
    std::string label = c.owner.empty() ? "root" : "-o 65534";
    remove_tree(path("w"));
    make_dir(path("w"));
    ASSERT_EQ(chmod(path("w").c_str(), 01777), 0);
    for (const char *n : {"f", "f.~1~", "f.~2~", "f.~3~"})
      write_owned(path("w/") + n, 0);
    write_owned(path("w/f.~4~"), 4242);
    // The other user plants two empty backups with higher numbers.
    ASSERT_EQ(std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups touch '" +
                           path("w/f.~5~") + "' '" + path("w/f.~6~") + "'")
                              .c_str()),
              0);
    std::vector<std::string> args = c.owner;
    for (const char *a : {"--backup=numbered", "--keep-backups=2", "src", "w/f"})
      args.emplace_back(a);
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(entries_of(path("w")), c.left) << label;
    EXPECT_EQ(read_file(path("w/f.~7~")), path("w/f")) << label;
  }
}

// The pruning looks for the file where the name leads once the copy is
// done: when that is no longer the directory the file went into (the other
// user swapped in a link to a directory of root's), nothing is pruned
// there, nor anywhere.
TEST_F(KeepBackups, SwappedDirectoryPrunesNothing)
{
  make_dir(path("p"));
  make_dir(path("p/t"));
  make_dir(path("victim"));
  for (const char *n : {"f", "f.~1~", "f.~2~"}) {
    write_file(path("p/t/") + n, n);
    write_file(path("victim/") + n, n);
  }
  ASSERT_EQ(mkfifo(path("src").c_str(), 0644), 0);
  RunResult r;
  std::thread run_it([&] {
    r = run_here({"--backup=numbered", "--keep-backups=1", "src", "p/t/f"});
  });
  int w = -1;
  bool opened = open_fifo_writer(path("src"), &w);
  // The copy is made, and waits for its data.
  for (int i = 0; opened && i < 1000 && !exists(path("p/t/f")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(exists(path("p/t/f.~3~")));
  EXPECT_EQ(rename(path("p/t").c_str(), path("p/moved").c_str()), 0);
  EXPECT_EQ(symlink("../victim", path("p/t").c_str()), 0);
  if (opened) {
    EXPECT_EQ(write(w, "new", 3), 3);
    close(w);
  }
  run_it.join();
  ASSERT_TRUE(opened) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(path("victim")), (std::vector<std::string>{"f", "f.~1~", "f.~2~"}));
  EXPECT_EQ(entries_of(path("p/moved")),
            (std::vector<std::string>{"f", "f.~1~", "f.~2~", "f.~3~"}));
  EXPECT_EQ(read_file(path("p/moved/f")), "new");
}

// Old backups go only once the whole operand has succeeded: a failing strip
// program leaves them, with or without a staged copy.
TEST_F(KeepBackups, FailedStripKeepsTheOldBackups)
{
  write_file(path("src"), "new");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
  } cases[] = {
      {{}, {"f.~1~", "f.~2~", "f.~3~", "src"}},
      {{"--atomic"}, {"f", "f.~1~", "f.~2~", "src"}},
  };
  for (const Case &c : cases) {
    std::string label = c.args.empty() ? "plain" : c.args[0];
    for (const char *n : {"f", "f.~1~", "f.~2~"})
      write_file(path(n), n);
    std::vector<std::string> args = c.args;
    for (const char *a :
         {"-s", "--strip-program=false", "--backup=numbered", "--keep-backups=1", "src", "f"})
      args.emplace_back(a);
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(entries_of(dir_), c.left) << label;
    for (const std::string &n : c.left)
      if (n != "src")
        remove(path(n).c_str());
  }
}

// -v names each backup it prunes, after the line of the copy.
TEST_F(KeepBackups, VerboseNamesThePrunedBackups)
{
  write_file(path("src"), "new");
  for (const char *way : {"", "--atomic", "--all-or-nothing"}) {
    for (const char *n : {"f", "f.~1~", "f.~2~", "f.~3~"})
      write_file(path(n), n);
    std::vector<std::string> args = {"-v", "--backup=numbered", "--keep-backups=2", "src", "f"};
    if (*way != '\0')
      args.insert(args.begin(), way);
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << way << ": " << r.err;
    EXPECT_EQ(r.out, "'src' -> 'f' (backup: 'f.~4~')\nremoved 'f.~2~'\nremoved 'f.~1~'\n") << way;
    EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"f", "f.~3~", "f.~4~", "src"})) << way;
    remove(path("f.~3~").c_str());
    remove(path("f.~4~").c_str());
  }
}

// N is a decimal number of at least 1; anything else is a usage error
// before anything is touched.
TEST_F(KeepBackups, InvalidNumbers)
{
  write_file(path("src"), "new");
  write_file(path("f"), "old");
  for (const char *n : {"0", "", "x", "-1", "+3", " 3", "3x", "0x10", "1.5", "00"}) {
    RunResult r = run_here({"--backup=numbered", std::string("--keep-backups=") + n, "src", "f"});
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_EQ(r.err, "qinstall: invalid number of backups '" + std::string(n) + "'\n" + try_help)
        << n;
    EXPECT_EQ(read_file(path("f")), "old") << n;
    EXPECT_FALSE(exists(path("f.~1~"))) << n;
  }
  // Leading zeros and numbers beyond any count are fine.
  for (const char *n : {"007", "99999999999999999999999999"}) {
    RunResult r = run_here({"--backup=numbered", std::string("--keep-backups=") + n, "src", "f"});
    EXPECT_EQ(r.status, 0) << n << ": " << r.err;
  }
  EXPECT_TRUE(exists(path("f.~1~")));
  EXPECT_TRUE(exists(path("f.~2~")));
}

// Without a method that can make numbered backups the option is ignored
// with a warning; "existing" may choose numbered ones, so it gets none.
TEST_F(KeepBackups, IgnoredWithoutNumberedBackups)
{
  const std::string warning = "qinstall: WARNING: ignoring --keep-backups option as no numbered "
                              "backups are made\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool warns;
  } cases[] = {
      {{}, {}, true},
      {{}, {{"VERSION_CONTROL", "numbered"}}, true}, // the variable alone makes no backups
      {{"--backup=none"}, {}, true},
      {{"--backup=off"}, {}, true},
      {{"--backup=simple"}, {}, true},
      {{"--backup=never"}, {}, true},
      {{"-b"}, {{"VERSION_CONTROL", "simple"}}, true},
      {{"--backup=numbered"}, {}, false},
      {{"--backup=t"}, {}, false},
      {{"--backup=existing"}, {}, false},
      {{"--backup=nil"}, {}, false},
      {{"-b"}, {}, false},
      {{"-b"}, {{"VERSION_CONTROL", "numbered"}}, false},
  };
  for (const Case &c : cases) {
    std::string label = c.args.empty() ? "no backup option" : c.args[0];
    if (!c.env.empty())
      label += " VERSION_CONTROL=" + c.env.begin()->second.value_or("");
    write_file(path("src"), "new");
    write_file(path("f"), "old");
    std::vector<std::string> args = c.args;
    for (const char *a : {"--keep-backups=1", "src", "f"})
      args.push_back(a);
    RunOptions o;
    o.env = c.env;
    RunResult r = run_here(args, o);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.err, c.warns ? warning : "") << label;
    EXPECT_EQ(read_file(path("f")), "new") << label;
    for (const std::string &n : entries_of(dir_))
      if (n != "src" && n != "f")
        remove_tree(path(n));
  }
}

} // namespace
} // namespace qs::test

// --keep-backups=N: a numbered backup series bounded to its newest N.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

class KeepBackups : public CliTest {};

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

} // namespace
} // namespace qs::test

// Backups of replaced destinations: methods, suffixes and the verbose line.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::test {
namespace {

// Runs the program on a source holding "new" and an existing destination holding "old", then tells
// by content which name the old data ended up under. The table test and the missing-directory test
// rebuild the directory w for each case, so no case sees another's backups. The numbered series
// does the opposite: its runs share one directory, and each builds on the backups before it.
class Backups : public CliTest {};

// Where the old destination ends up, by method, suffix option and
// environment.
TEST_F(Backups, MethodAndSuffix)
{
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> present; // old content under these names
    // Names that must not exist afterwards, which catches a backup made under the wrong suffix or
    // when none was asked for.
    std::vector<std::string> absent;
  } cases[] = {
      {{"src", "f"}, {{"SIMPLE_BACKUP_SUFFIX", ".orig"}}, {}, {"f.orig", "f~"}},
      {{"-b", "src", "f"}, {{"SIMPLE_BACKUP_SUFFIX", ".orig"}}, {"f.orig"}, {"f~"}},
      {{"-b", "src", "f"}, {}, {"f~"}, {"f.~1~"}},
      {{"-S", ".bak", "src", "f"}, {{"SIMPLE_BACKUP_SUFFIX", ".orig"}}, {"f.bak"}, {"f.orig"}},
      {{"--suffix=,v", "src", "f"}, {}, {"f,v"}, {}},
      {{"--backup=t", "src", "f"}, {}, {"f.~1~"}, {"f~"}},
      {{"--backup=nil", "src", "f"}, {}, {"f~"}, {"f.~1~"}},
      {{"--backup=off", "src", "f"}, {}, {}, {"f~", "f.~1~"}},
      {{"-b", "src", "f"}, {{"VERSION_CONTROL", "numbered"}}, {"f.~1~"}, {"f~"}},
      {{"--backup=simple", "src", "f"}, {{"VERSION_CONTROL", "numbered"}}, {"f~"}, {"f.~1~"}},
  };
  for (const auto &c : cases) {
    // Without a fresh w, the f.~1~ left by --backup=t would make the nil case after it number its
    // backup instead of writing f~.
    remove_tree(path("w"));
    make_dir(path("w"));
    write_file(path("w/src"), "new");
    write_file(path("w/f"), "old");
    RunOptions o;
    o.cwd = path("w");
    o.env = c.env;
    RunResult r = run(c.args, o);
    std::string label = c.args[0];
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_EQ(read_file(path("w/f")), "new") << label;
    for (const auto &name : c.present)
      EXPECT_EQ(read_file(path("w/" + name)), "old") << label << " " << name;
    for (const auto &name : c.absent)
      EXPECT_FALSE(exists(path("w/" + name))) << label << " " << name;
  }
}

// A backup whose directory is not there cannot be made: the operand fails
// and the old file stays, however the copy is placed.
TEST_F(Backups, MissingBackupDirectoryKeepsTheOldFile)
{
  for (const std::vector<std::string> &opts :
       {std::vector<std::string>{}, {"--atomic"}, {"--link=hard"}, {"--all-or-nothing"}}) {
    std::string label = opts.empty() ? "plain" : opts[0];
    remove_tree(path("w"));
    make_dir(path("w"));
    write_file(path("w/src"), "new");
    write_file(path("w/f"), "old");
    std::vector<std::string> args = opts;
    // The suffix is appended to the name, so the backup would be fnodir/x, and no directory fnodir
    // exists.
    args.insert(args.end(), {"-b", "-S", "nodir/x", "src", "f"});
    RunOptions o;
    o.cwd = path("w");
    RunResult r = run(args, o);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "qinstall: cannot backup 'f': No such file or directory\n") << label;
    EXPECT_EQ(read_file(path("w/f")), "old") << label;
    // Just src and f: the failed run leaves no temporary file behind.
    EXPECT_EQ(entries_of(path("w")).size(), 2u) << label;
  }
  remove_tree(path("w"));
}

TEST_F(Backups, NumberedSeriesAndExistingMethod)
{
  write_file(path("src"), "v");
  write_file(path("f"), "0");
  // Run i installs the text i and moves i-1 to f.~i~, so the second run leaves "2" in f and "1" in
  // f.~2~.
  for (int i = 1; i <= 3; i++) {
    write_file(path("src"), std::to_string(i));
    RunResult r = run_here({"--backup=numbered", "src", "f"});
    // Stops at the first failure, since a missed run would shift every later number.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(path("f.~1~")), "0");
  EXPECT_EQ(read_file(path("f.~2~")), "1");
  EXPECT_EQ(read_file(path("f.~3~")), "2");
  EXPECT_EQ(read_file(path("f")), "3");

  // With numbered backups present, "existing" continues the series.
  RunResult r = run_here({"--backup=existing", "-v", "src", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'src' -> 'f' (backup: 'f.~4~')\n");
}

} // namespace
} // namespace qs::test

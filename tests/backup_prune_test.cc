#include "backup-prune.h"

#include "progname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::write_file;

TEST(IsNumberedBackupOf, ExactFormOnly)
{
  struct Case {
    const char *name;
    bool yes;
  } cases[] = {
      {"f.~1~", true},  {"f.~10~", true},     {"f.~123456789012345678901~", true},
      {"f.~0~", false}, {"f.~02~", false},    {"f.~1x~", false},
      {"f.~x~", false}, {"f.~1~.bak", false}, {"f.~~", false},
      {"f.~1", false},  {"ff.~1~", false},    {"g.~1~", false},
      {"f~", false},    {"f", false},         {"f.~-1~", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_numbered_backup_of(c.name, "f", 1), c.yes) << c.name;
}

class PruneBackups : public test::NamedProgramTestDir {
protected:
  // Prunes the backups of the file NAME (in the test directory) to KEEP,
  // as the run that installed the file there would.
  bool prune(const std::string &name, size_t keep)
  {
    struct stat st {};
    lstat(path(name).c_str(), &st);
    return prune_numbered_backups(path(name).c_str(),
                                  Backup_bound{keep, 4242, st.st_dev, st.st_ino}, false);
  }
};

// The newest by number, not by name or age; lookalikes and other files'
// backups stay.
TEST_F(PruneBackups, KeepsTheHighestNumbers)
{
  std::vector<std::string> names = {
      "f",     "f.~1~",     "f.~2~",  "f.~9~",  "f.~10~", "f.~11~", "f.~99999999999999999999999~",
      "f.~x~", "f.~1~.bak", "f.~02~", "ff.~1~", "g.~3~"};
  for (const std::string &n : names)
    write_file(path(n), n);
  EXPECT_TRUE(prune("f", 3));
  EXPECT_EQ(test::entries_of(dir_),
            (std::vector<std::string>{"f", "f.~02~", "f.~10~", "f.~11~", "f.~1~.bak",
                                      "f.~99999999999999999999999~", "f.~x~", "ff.~1~", "g.~3~"}));
  EXPECT_TRUE(prune("f", 1));
  EXPECT_FALSE(test::exists(path("f.~10~")));
  EXPECT_FALSE(test::exists(path("f.~11~")));
  EXPECT_TRUE(test::exists(path("f.~99999999999999999999999~")));
  // Fewer backups than the bound: nothing goes.
  write_file(path("g"), "g");
  EXPECT_TRUE(prune("g", 2));
  EXPECT_TRUE(test::exists(path("g.~3~")));
}

// A backup that cannot be removed is a warning; the rest still go.
TEST_F(PruneBackups, FailedRemovalWarnsAndGoesOn)
{
  for (const char *n : {"f", "f.~1~", "f.~3~", "f.~4~"})
    write_file(path(n), n);
  test::make_dir(path("f.~2~"));
  bool ok = false;
  std::string err = test::capture_stderr([&] { ok = prune("f", 1); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "qinstall: cannot remove old backup '" + path("f.~2~") + "': Is a directory\n");
  EXPECT_EQ(test::entries_of(dir_), (std::vector<std::string>{"f", "f.~2~", "f.~4~"}));
  // A directory that cannot be read is no failure.
  EXPECT_TRUE(prune("missing/f", 1));
}

} // namespace
} // namespace qs

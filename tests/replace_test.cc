#include "replace.h"

#include "progname.h"
#include "tempname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::exists;
using test::lstat_of;
using test::read_file;
using test::write_file;

class Replace : public test::TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    set_program_name("qinstall");
  }

  // A staged copy of CONTENT for DST.
  Staging stage(const std::string &dst, const std::string &content)
  {
    Staging s;
    char *temp;
    int fd = create_temp_file(dst.c_str(), O_WRONLY, 0600, &temp);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    staging_set_temp(&s, temp);
    return s;
  }

  // The hidden names left in the test directory.
  std::vector<std::string> hidden() const
  {
    std::vector<std::string> v;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] == '.' && std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        v.push_back(e->d_name);
    closedir(d);
    return v;
  }
};

TEST_F(Replace, CommitRenamesOverTheDestinationAndKeepsTheBackup)
{
  std::string dst = path("prog");
  write_file(dst, "old");
  Staging s = stage(dst, "new");
  ASSERT_EQ(link(dst.c_str(), path("prog~").c_str()), 0);
  staging_set_backup(&s, strdup(path("prog~").c_str()));
  ASSERT_TRUE(staging_commit(&s, dst.c_str()));
  EXPECT_EQ(s.temp, nullptr);
  EXPECT_EQ(read_file(dst), "new");
  EXPECT_EQ(read_file(path("prog~")), "old");
  EXPECT_TRUE(hidden().empty());

  // A directory is not replaced by a file: it stays, the copy goes.
  test::make_dir(path("dir"));
  s = stage(path("dir"), "new");
  EXPECT_FALSE(staging_commit(&s, path("dir").c_str()));
  EXPECT_TRUE(S_ISDIR(lstat_of(path("dir")).st_mode));
  EXPECT_TRUE(hidden().empty());
}

// A file staged relative to its directory's descriptor is made, put in
// place and removed in that directory, wherever its name leads meanwhile:
// here the directory's name was given to another one holding a file of the
// same name, which stays as it was.
TEST_F(Replace, StagedRelativeToItsDirectoryStaysThere)
{
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abandon");
    test::make_dir(path("d"));
    write_file(path("d/prog"), "old");
    int dir = open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    std::string dst = path("d/prog");
    Staging s;
    char *temp;
    int fd = create_temp_file(dst.c_str(), O_WRONLY, 0600, &temp, dir);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "new", 3), 3);
    close(fd);
    staging_set_temp(&s, temp);
    s.dirfd = dir;
    ASSERT_EQ(rename(path("d").c_str(), path("ours").c_str()), 0);
    test::make_dir(path("d"));
    write_file(path("d/prog"), "theirs");
    if (commit)
      EXPECT_TRUE(staging_commit(&s, dst.c_str()));
    else
      staging_abandon(&s);
    EXPECT_EQ(read_file(path("ours/prog")), commit ? "new" : "old");
    EXPECT_EQ(read_file(path("d/prog")), "theirs");
    EXPECT_EQ(test::entries_of(path("ours")).size(), 1u);
    EXPECT_EQ(test::entries_of(path("d")).size(), 1u);
    close(dir);
    test::remove_tree(path("d"));
    test::remove_tree(path("ours"));
  }
}

TEST_F(Replace, AbandonRemovesTheCopyAndTheBackupLink)
{
  std::string dst = path("prog");
  write_file(dst, "old");
  ino_t ino = lstat_of(dst).st_ino;
  Staging s = stage(dst, "new");
  ASSERT_EQ(link(dst.c_str(), path("prog.~1~").c_str()), 0);
  staging_set_backup(&s, strdup(path("prog.~1~").c_str()));
  staging_abandon(&s);
  EXPECT_EQ(read_file(dst), "old");
  EXPECT_EQ(lstat_of(dst).st_ino, ino);
  EXPECT_EQ(lstat_of(dst).st_nlink, 1u);
  EXPECT_FALSE(exists(path("prog.~1~")));
  EXPECT_TRUE(hidden().empty());
}

// The ledger puts every file in place at once, or, when one rename fails,
// gives the destinations already replaced their old files back (the same
// inodes) and removes every staged file.
TEST_F(Replace, LedgerCommitsAllOrRollsBack)
{
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a rename fails" : "all succeed");
    write_file(path("a"), "old a");
    ino_t a_ino = lstat_of(path("a")).st_ino;
    Staging sa = stage(path("a"), "new a");
    ledger_add("src/a", path("a").c_str(), &sa);
    EXPECT_EQ(sa.temp, nullptr);
    Staging sb = stage(path("b"), "new b"); // a destination that is new
    ledger_add("src/b", path("b").c_str(), &sb);
    if (fail) {
      // A directory cannot be replaced by a file: the last rename fails.
      test::make_dir(path("c"));
      Staging sc = stage(path("c"), "new c");
      ledger_add("src/c", path("c").c_str(), &sc);
    }
    EXPECT_TRUE(ledger_has(path("b").c_str()));
    EXPECT_FALSE(ledger_has(path("d").c_str()));

    bool ok = ledger_commit(false, false);
    EXPECT_TRUE(ledger_empty());
    if (fail) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(read_file(path("a")), "old a");
      EXPECT_EQ(lstat_of(path("a")).st_ino, a_ino);
      EXPECT_FALSE(exists(path("b")));
      EXPECT_TRUE(S_ISDIR(lstat_of(path("c")).st_mode));
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(read_file(path("a")), "new a");
      EXPECT_EQ(read_file(path("b")), "new b");
    }
    EXPECT_TRUE(hidden().empty());
    test::remove_tree(path("a"));
    test::remove_tree(path("b"));
    test::remove_tree(path("c"));
  }
}

TEST_F(Replace, LedgerAbandonLeavesNothing)
{
  write_file(path("a"), "old a");
  Staging s = stage(path("a"), "new a");
  ledger_add("src/a", path("a").c_str(), &s);
  ledger_abandon();
  EXPECT_TRUE(ledger_empty());
  EXPECT_EQ(read_file(path("a")), "old a");
  EXPECT_TRUE(hidden().empty());
}

} // namespace
} // namespace qs

#include "destination.h"

#include "acl_fixture.h"
#include "fd.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qs {
namespace {

using test::exists;
using test::lstat_of;
using test::mode_of;
using test::read_file;
using test::write_file;

class DestinationTest : public test::TestDir {
protected:
  // Creates NAME through DEST and writes DATA through its descriptor.
  void make(Destination &dest, const std::string &data)
  {
    ASSERT_EQ(dest.create(0600), 0) << strerror(errno);
    ASSERT_EQ(write(dest.fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    struct stat sb;
    ASSERT_EQ(dest.stat(&sb), 0);
    ASSERT_TRUE(dest.created());
  }
};

TEST(FdTest, OwnsMovesAndClosesOnce)
{
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.close(), 0); // nothing left to close
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);

  // A failed close is seen; the destructor keeps errno.
  Fd stale(raw);
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  {
    Fd tidy(open("/dev/null", O_RDONLY | O_CLOEXEC));
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);

  Fd released(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = released.release();
  EXPECT_FALSE(released);
  EXPECT_EQ(close(kept), 0);
}

// The attribute calls reach the file a path-only descriptor holds, not what
// its name leads to afterwards.
TEST_F(DestinationTest, AttributeCallsTakePathOnlyDescriptors)
{
  std::string name = path("f");
  write_file(name, "data", 0600);
  Fd fd(open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(rename(name.c_str(), path("held").c_str()), 0);
  ASSERT_EQ(symlink("other", name.c_str()), 0);
  write_file(path("other"), "other", 0644);

  EXPECT_EQ(fd_chmod(fd.get(), 0710), 0) << strerror(errno);
  struct timespec ts[2] = {{300, 0}, {400, 0}};
  EXPECT_EQ(fd_utimens(fd.get(), ts), 0) << strerror(errno);
  EXPECT_EQ(fd_chown(fd.get(), geteuid(), static_cast<gid_t>(-1)), 0) << strerror(errno);
  EXPECT_EQ(mode_of(path("held")), 0710u);
  EXPECT_EQ(lstat_of(path("held")).st_mtim.tv_sec, 400);
  EXPECT_EQ(mode_of(path("other")), 0644u);
}

TEST_F(DestinationTest, AbandonedLeavesNothingCommittedIsExactlyTheFile)
{
  std::string name = path("f");
  {
    Destination dest(name.c_str());
    make(dest, "partial");
    EXPECT_TRUE(dest.abandon());
    // It no longer holds a file of its own.
    EXPECT_FALSE(dest.created());
  }
  EXPECT_FALSE(exists(name));
  {
    Destination dest(name.c_str());
    make(dest, "dropped"); // the destructor abandons
  }
  EXPECT_FALSE(exists(name));

  {
    Destination dest(name.c_str());
    make(dest, "content");
    ASSERT_TRUE(dest.end_writing());
    EXPECT_TRUE(dest.set_mode(0640));
    EXPECT_TRUE(dest.commit());
    EXPECT_EQ(dest.fd(), -1);
  }
  EXPECT_EQ(read_file(name), "content");
  EXPECT_EQ(mode_of(name), 0640u);
  EXPECT_EQ(lstat_of(name).st_nlink, 1u);
}

TEST_F(DestinationTest, CreateIsExclusive)
{
  std::string name = path("f");
  write_file(name, "old");
  Destination dest(name.c_str());
  EXPECT_EQ(dest.create(0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(dest.created());
  EXPECT_TRUE(dest.abandon());
  EXPECT_EQ(read_file(name), "old");
}

// Only what it made and still finds at the name is removed.
TEST_F(DestinationTest, AbandonLeavesWhatItDidNotMake)
{
  std::string name = path("f");
  {
    Destination dest(name.c_str());
    make(dest, "ours");
    ASSERT_EQ(rename(name.c_str(), path("moved").c_str()), 0);
    write_file(name, "theirs");
  }
  EXPECT_EQ(read_file(name), "theirs");

  write_file(path("kept"), "compared", 0644);
  {
    Destination dest(path("kept").c_str());
    Fd fd(open(path("kept").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat sb;
    ASSERT_EQ(fstat(fd.get(), &sb), 0);
    dest.adopt(std::move(fd), sb);
    EXPECT_FALSE(dest.created());
    EXPECT_TRUE(dest.set_mode(0600));
  }
  EXPECT_EQ(read_file(path("kept")), "compared");
  EXPECT_EQ(mode_of(path("kept")), 0600u);
}

// The attributes follow the held file, not the name.
TEST_F(DestinationTest, StepsActOnTheHeldFile)
{
  std::string name = path("f");
  Destination dest(name.c_str());
  make(dest, "ours");
  ASSERT_TRUE(dest.end_writing());
  ASSERT_EQ(rename(name.c_str(), path("moved").c_str()), 0);
  write_file(name, "theirs", 0644);
  EXPECT_TRUE(dest.set_mode(0700));
  struct timespec ts[2] = {{100, 0}, {200, 0}};
  EXPECT_TRUE(dest.set_times(ts));
  EXPECT_EQ(mode_of(path("moved")), 0700u);
  EXPECT_EQ(lstat_of(path("moved")).st_mtim.tv_sec, 200);
  EXPECT_EQ(mode_of(name), 0644u);
  EXPECT_TRUE(dest.commit());
}

// A directory's facts are what it tells about a file made in it: no
// inherited list only where it has no default list and only its owner, the
// effective user, could give it one; and they hold for a file only on the
// directory's own file system, so a file that inherits entries loses them.
TEST_F(DestinationTest, DirectoryFactsHoldOnlyWhereTheyAreTrue)
{
  std::string plain = path("plain");
  test::make_dir(plain);
  Dir_facts facts;
  read_dir_facts(plain.c_str(), &facts);
  EXPECT_TRUE(facts.no_acl);
  EXPECT_EQ(facts.dev, lstat_of(plain).st_dev);
  read_dir_facts(path("missing").c_str(), &facts);
  EXPECT_FALSE(facts.no_acl);
  EXPECT_FALSE(facts.quiet_close);

  if (test::is_root()) {
    std::string theirs = path("theirs");
    test::make_dir(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    read_dir_facts(theirs.c_str(), &facts);
    EXPECT_FALSE(facts.no_acl) << "another user may give the directory a default list";
  }

  std::string dacl = path("dacl");
  test::make_dir(dacl);
  int e = test::set_default_acl(dacl, test::default_acl_granting(65534));
  if (e == ENOTSUP || e == EOPNOTSUPP)
    GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
  ASSERT_EQ(e, 0) << strerror(e);
  read_dir_facts(dacl.c_str(), &facts);
  EXPECT_FALSE(facts.no_acl);

  // Facts that claim otherwise, but for another file system, are not used.
  Dir_facts elsewhere{lstat_of(dacl).st_dev + 1, true, true};
  std::string name = dacl + "/f";
  Destination dest(name.c_str());
  dest.use_dir_facts(&elsewhere);
  make(dest, "data");
  ASSERT_TRUE(test::has_access_acl(name)) << "the fixture passes on its entries";
  EXPECT_TRUE(dest.set_mode_acl(0600));
  EXPECT_TRUE(dest.end_writing());
  EXPECT_TRUE(dest.commit());
  EXPECT_FALSE(test::has_access_acl(name));
  EXPECT_EQ(mode_of(name), 0600u);
}

// A file made with the bits it is to have keeps them, and one made with
// other bits gets them, either way without extended entries.
TEST_F(DestinationTest, ModeAclSetsWhatCreationDidNotAlreadySet)
{
  Dir_facts facts;
  read_dir_facts(dir_.c_str(), &facts);
  for (mode_t created : {0600, 0644}) {
    std::string name = path("m" + std::to_string(created));
    Destination dest(name.c_str());
    dest.use_dir_facts(&facts);
    ASSERT_EQ(dest.create(created), 0) << strerror(errno);
    struct stat sb;
    ASSERT_EQ(dest.stat(&sb), 0);
    EXPECT_TRUE(dest.set_mode_acl(0600));
    EXPECT_EQ(mode_of(name), 0600u);
    EXPECT_TRUE(dest.end_writing());
    EXPECT_TRUE(dest.set_mode(0640));
    EXPECT_TRUE(dest.commit());
    EXPECT_EQ(mode_of(name), 0640u);
  }
}

// A staged destination works under a hidden temporary name: the final name
// keeps the old file (the same inode) until commit() renames the new one
// over it; abandon() (or the destructor) leaves the old file and no trace.
TEST_F(DestinationTest, StagedUnderATemporaryNameUntilCommit)
{
  std::string name = path("prog");
  for (int ending = 0; ending < 3; ending++) {
    SCOPED_TRACE(ending == 0 ? "commit" : ending == 1 ? "abandon" : "destructor");
    write_file(name, "old", 0644);
    ino_t old_ino = lstat_of(name).st_ino;
    std::string temp;
    {
      Destination dest(name.c_str(), Placement::temporary);
      EXPECT_TRUE(dest.staged());
      make(dest, "new");
      temp = dest.made_name();
      EXPECT_NE(temp, name);
      EXPECT_EQ(temp.rfind(path(".prog."), 0), 0u) << temp;
      ASSERT_TRUE(dest.set_mode(0644));
      ASSERT_TRUE(dest.sync());
      ASSERT_EQ(link(name.c_str(), path("prog~").c_str()), 0);
      dest.keep_backup(strdup(path("prog~").c_str()));
      EXPECT_EQ(read_file(name), "old");
      EXPECT_EQ(lstat_of(name).st_ino, old_ino);
      if (ending == 0) {
        EXPECT_TRUE(dest.commit());
        EXPECT_EQ(read_file(name), "new");
        EXPECT_EQ(mode_of(name), 0644u);
        EXPECT_EQ(read_file(path("prog~")), "old");
        unlink(path("prog~").c_str());
      } else if (ending == 1) {
        EXPECT_TRUE(dest.abandon());
      }
    }
    EXPECT_FALSE(exists(temp));
    if (ending != 0) {
      EXPECT_EQ(read_file(name), "old");
      EXPECT_EQ(lstat_of(name).st_ino, old_ino);
      EXPECT_EQ(lstat_of(name).st_nlink, 1u); // the backup link went too
      EXPECT_FALSE(exists(path("prog~")));
    }
  }
}

} // namespace
} // namespace qs

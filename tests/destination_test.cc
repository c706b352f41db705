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
  struct stat held;
  ASSERT_EQ(fstat(facts.fd, &held), 0) << "the facts hold the directory they were read from";
  EXPECT_EQ(held.st_ino, lstat_of(plain).st_ino);
  close(facts.fd);
  read_dir_facts(path("missing").c_str(), &facts);
  EXPECT_FALSE(facts.no_acl);
  EXPECT_FALSE(facts.quiet_close);
  EXPECT_EQ(facts.fd, -1);

  if (test::is_root()) {
    std::string theirs = path("theirs");
    test::make_dir(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    read_dir_facts(theirs.c_str(), &facts);
    EXPECT_FALSE(facts.no_acl) << "another user may give the directory a default list";
    close(facts.fd);
  }

  std::string dacl = path("dacl");
  test::make_dir(dacl);
  int e = test::set_default_acl(dacl, test::default_acl_granting(65534));
  if (e == ENOTSUP || e == EOPNOTSUPP)
    GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
  ASSERT_EQ(e, 0) << strerror(e);
  read_dir_facts(dacl.c_str(), &facts);
  EXPECT_FALSE(facts.no_acl);
  close(facts.fd);

  // Facts that claim otherwise, but were not read from a descriptor of the
  // directory the file is made in (nor for its file system), are not used.
  Dir_facts elsewhere{lstat_of(dacl).st_dev + 1, true, true, -1};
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
  close(facts.fd);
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

TEST(LinkText, RelativeAndTargetNames)
{
  struct Case {
    const char *target, *dir, *text;
  } cases[] = {
      {"/a/b/libfoo.so.1", "/a/b", "libfoo.so.1"},
      {"/work/build/foo", "/work/prefix/bin", "../../build/foo"},
      {"/x", "/", "x"},
      {"/a/b", "/a/b/c/d", "../.."},
      {"/a/bc/f", "/a/b", "../bc/f"}, // components, not characters, are shared
      {"/a", "/a", "."},
      {"/", "/a/b", "../.."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(relative_name(c.target, c.dir), c.text) << c.target << " from " << c.dir;

  EXPECT_EQ(link_target_name("stage/lib/libfoo.so", "libfoo.so.1"), "stage/lib/libfoo.so.1");
  EXPECT_EQ(link_target_name("x", "../y"), "../y");
  EXPECT_EQ(link_target_name("/top", "y"), "/y");
  EXPECT_EQ(link_target_name("a/b", "/abs"), "/abs");
}

class LinkTest : public test::NamedProgramTestDir {};

// A link is made exclusively; its times go to the link, never to what it
// leads to, and it has no mode to set; abandoning it leaves the source.
TEST_F(LinkTest, MadeExclusivelyWithStepsOnTheLinkItself)
{
  write_file(path("src"), "data", 0640);
  struct stat src_before = lstat_of(path("src"));
  std::string name = path("ln");
  {
    Destination dest(name.c_str());
    dest.make_link(Made::symbolic_link, "src");
    EXPECT_TRUE(dest.is_link());
    struct stat sb;
    ASSERT_EQ(dest.create_link(&sb, src_before), 0) << strerror(errno);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_EQ(sb.st_ino, lstat_of(name).st_ino);
    struct timespec ts[2] = {{1000000000, 0}, {1000000001, 0}};
    EXPECT_TRUE(dest.set_times(ts));
    EXPECT_TRUE(dest.set_mode(0600));
    EXPECT_TRUE(dest.set_owner(getuid(), getgid()));
    EXPECT_TRUE(dest.sync());
    EXPECT_EQ(lstat_of(name).st_mtim.tv_sec, 1000000001);
    EXPECT_EQ(dest.stat(&sb), 0);
    EXPECT_EQ(sb.st_mtim.tv_sec, 1000000001);

    Destination again(name.c_str());
    again.make_link(Made::symbolic_link, "other");
    EXPECT_EQ(again.create_link(&sb, src_before), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(again.finish(false));
    EXPECT_TRUE(dest.abandon());
  }
  EXPECT_FALSE(exists(name));
  struct stat src_after = lstat_of(path("src"));
  EXPECT_EQ(src_after.st_mode, src_before.st_mode);
  EXPECT_EQ(src_after.st_mtim.tv_sec, src_before.st_mtim.tv_sec);
  EXPECT_EQ(src_after.st_mtim.tv_nsec, src_before.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(path("src")), "data");

  // A hard link is the source's inode; abandoning it removes only the name.
  {
    Destination dest(name.c_str());
    std::string src = path("src"); // a hard link's source is found from the working directory
    dest.make_link(Made::hard_link, src.c_str());
    struct stat sb;
    ASSERT_EQ(dest.create_link(&sb, src_before), 0) << strerror(errno);
    EXPECT_EQ(sb.st_ino, src_before.st_ino);
    EXPECT_TRUE(dest.abandon());
  }
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(lstat_of(path("src")).st_nlink, 1u);

  // What the name shows is not the inode examined as the source: it is not
  // taken for the link, so no step touches it and it is not removed.
  write_file(path("examined"), "e");
  {
    Destination dest(name.c_str());
    std::string src = path("src");
    dest.make_link(Made::hard_link, src.c_str());
    struct stat sb;
    ASSERT_EQ(dest.create_link(&sb, lstat_of(path("examined"))), 0) << strerror(errno);
    EXPECT_EQ(dest.stat(&sb), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(dest.abandon());
  }
  EXPECT_EQ(lstat_of(name).st_ino, src_before.st_ino);
}

TEST_F(LinkTest, StagedUnderATemporaryNameUntilCommit)
{
  std::string name = path("ln");
  write_file(name, "old", 0644);
  Destination dest(name.c_str(), Placement::temporary);
  dest.make_link(Made::symbolic_link, "new target");
  struct stat sb {};
  const struct stat no_source {}; // a symbolic link does not look at it
  ASSERT_EQ(dest.create_link(&sb, no_source), 0) << strerror(errno);
  std::string temp = dest.made_name();
  EXPECT_EQ(temp.rfind(path(".ln."), 0), 0u) << temp;
  EXPECT_EQ(read_file(name), "old");
  EXPECT_TRUE(dest.commit());
  char text[64] = {};
  EXPECT_EQ(readlink(name.c_str(), text, sizeof text - 1), 10);
  EXPECT_STREQ(text, "new target");
  EXPECT_FALSE(exists(temp));
}

// A staged hard link is read by its temporary name, where the final name
// still shows the old file, and only while that name holds the source's
// inode.
TEST_F(LinkTest, HardLinkReadThroughTheNameItWasMadeUnder)
{
  write_file(path("src"), "new data", 0644);
  std::string name = path("ln");
  write_file(name, "old", 0644);
  Destination dest(name.c_str(), Placement::temporary);
  std::string src = path("src");
  dest.make_link(Made::hard_link, src.c_str());
  struct stat sb;
  ASSERT_EQ(dest.create_link(&sb, lstat_of(src)), 0) << strerror(errno);
  {
    Fd fd = dest.open_hard_link();
    ASSERT_TRUE(fd) << strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(read(fd.get(), buf, sizeof buf - 1), 8);
    EXPECT_STREQ(buf, "new data");
  }
  std::string temp = dest.made_name();
  write_file(path("other"), "other", 0644);
  ASSERT_EQ(rename(path("other").c_str(), temp.c_str()), 0);
  EXPECT_FALSE(dest.open_hard_link());
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(dest.abandon());
  EXPECT_EQ(read_file(name), "old");
}

// Owner and times go to the link only while its name holds it: a link
// swapped in by someone else is neither followed nor changed.
TEST_F(LinkTest, StepsFailOnASwappedName)
{
  write_file(path("victim"), "v", 0644);
  ASSERT_EQ(symlink("victim", path("other").c_str()), 0);
  struct stat victim_before = lstat_of(path("victim"));
  std::string name = path("ln");
  Destination dest(name.c_str());
  dest.make_link(Made::symbolic_link, "src");
  struct stat sb {};
  const struct stat no_source {};
  ASSERT_EQ(dest.create_link(&sb, no_source), 0) << strerror(errno);
  ASSERT_EQ(rename(path("other").c_str(), name.c_str()), 0);
  struct stat other_before = lstat_of(name);

  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  std::string err = test::capture_stderr([&] {
    EXPECT_FALSE(dest.set_owner(getuid(), getgid()));
    EXPECT_FALSE(dest.set_times(ts));
  });
  EXPECT_EQ(err, "qinstall: cannot change ownership of '" + name +
                     "': Operation not permitted\n"
                     "qinstall: cannot set time stamps for '" +
                     name + "': Operation not permitted\n");
  EXPECT_EQ(dest.stat(&sb), -1);
  EXPECT_EQ(errno, EPERM);
  struct stat other_after = lstat_of(name);
  EXPECT_EQ(other_after.st_ino, other_before.st_ino);
  EXPECT_EQ(other_after.st_mtim.tv_sec, other_before.st_mtim.tv_sec);
  EXPECT_EQ(other_after.st_ctim.tv_nsec, other_before.st_ctim.tv_nsec);
  EXPECT_EQ(lstat_of(path("victim")).st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
  dest.finish(true);
}

} // namespace
} // namespace qs

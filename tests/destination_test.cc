#include "destination.h"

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

} // namespace
} // namespace qs

#include "qset-acl.h"

#include "acl_fixture.h"
#include "system.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qs {
namespace {

using test::has_access_acl;
using test::TestDir;

class QsetAcl : public TestDir {};

TEST_F(QsetAcl, SetsExactModeByDescriptorAndByName)
{
  const mode_t modes[] = {0600, 0, 0755, 0640, 04755, 02750, 01777, 07777};
  std::string f = path("f");
  for (bool by_name : {false, true}) {
    for (mode_t mode : modes) {
      // A fresh file each time: the last mode may not let us write it.
      unlink(f.c_str());
      test::write_file(f, "x", 0644);
      int fd = by_name ? -1 : open(f.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(by_name || fd >= 0);
      EXPECT_EQ(qset_acl(f.c_str(), fd, mode), 0) << std::oct << mode << ": " << strerror(errno);
      if (fd >= 0)
        close(fd);
      EXPECT_EQ(test::mode_of(f), mode) << std::oct << mode << (by_name ? " by name" : "");
      EXPECT_FALSE(has_access_acl(f));
    }
  }
}

TEST_F(QsetAcl, Errors)
{
  std::string missing = path("missing");
  errno = 0;
  EXPECT_EQ(qset_acl(missing.c_str(), -1, 0600), -1);
  EXPECT_EQ(errno, ENOENT);

  int fd = open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(qset_acl(dir_.c_str(), fd, 0600), -1) << "a descriptor is used even with a name";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(QsetAcl, ChmodOrFchmodPicksTheCall)
{
  std::string f = path("f"), missing = path("missing");
  test::write_file(f, "x", 0644);
  EXPECT_EQ(chmod_or_fchmod(f.c_str(), -1, 0604), 0);
  EXPECT_EQ(test::mode_of(f), 0604u);

  // With a descriptor the name is not looked at.
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chmod_or_fchmod(missing.c_str(), fd, 04711), 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(test::mode_of(f), 04711u);

  errno = 0;
  EXPECT_EQ(chmod_or_fchmod(missing.c_str(), -1, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A directory whose default list gives user 65534 rwx: files created in it
// start with extended access entries, which a plain chmod would only mask.
class QsetAclInherited : public TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    sub_ = path("d");
    test::make_dir(sub_, 0755);
    int e = test::set_default_acl(sub_, test::default_acl_granting(65534));
    if (e == ENOTSUP || e == EOPNOTSUPP)
      GTEST_SKIP() << "the file system of " << dir_ << " has no access control lists";
    ASSERT_EQ(e, 0) << strerror(e);
  }

  // Creates NAME in the directory as the copy does and checks that it got
  // the inherited entries.
  int create(const std::string &name)
  {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(has_access_acl(name)) << "no inherited entries to remove";
    return fd;
  }

  std::string sub_;
};

TEST_F(QsetAclInherited, ExtendedEntriesAreRemoved)
{
  struct Case {
    mode_t mode;
    bool by_name;
  } cases[] = {
      {0600, false}, {0600, true}, {0755, false}, {04755, false}, {04755, true}, {02711, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string f = sub_ + "/f" + std::to_string(n++);
    int fd = create(f);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qset_acl(f.c_str(), c.by_name ? -1 : fd, c.mode), 0) << strerror(errno);
    close(fd);
    EXPECT_EQ(test::mode_of(f), c.mode) << std::oct << c.mode;
    EXPECT_FALSE(has_access_acl(f)) << std::oct << c.mode;
  }
}

} // namespace
} // namespace qs

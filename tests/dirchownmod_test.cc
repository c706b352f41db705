/*
 * Exercises dirchownmod on directories made for each case and compares the resulting mode, owner
 * and errno with expected values. Calls go through the fixture's run, which passes either an open
 * descriptor or just a name and checks that the descriptor ends up closed. The tests that change
 * an owner need root and skip without it.
 */
#include "dirchownmod.h"

#include "testdir.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {
namespace {

using test::mode_of;

// As mkdir_mode this says the directory was there before the call; any other value, such as 0700
// below, says it was just made.
const mode_t existed = static_cast<mode_t>(-1);
// All bits set is the id that chown takes as "leave this one unchanged".
const uid_t no_owner = static_cast<uid_t>(-1);
const gid_t no_group = static_cast<gid_t>(-1);

class DirchownmodTest : public test::TestDir {
protected:
  // Runs dirchownmod on NAME through a descriptor or by name; checks that
  // the descriptor is closed afterwards, whatever the result.
  int run(const std::string &name, bool by_fd, mode_t mkdir_mode, uid_t owner, gid_t group,
          mode_t mode, mode_t mode_bits)
  {
    int fd = -1;
    if (by_fd) {
      fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
    }
    int r = dirchownmod(fd, name.c_str(), mkdir_mode, owner, group, mode, mode_bits);
    // The fcntl check below overwrites errno, so the value from dirchownmod is kept here and put
    // back before returning; callers compare it with ENOTDIR or ENOENT.
    int e = errno;
    if (by_fd) {
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
      EXPECT_EQ(errno, EBADF);
    }
    errno = e;
    return r;
  }
};

TEST_F(DirchownmodTest, SetsOnlyTheEnforcedBits)
{
  // Expected result: (before & ~mode_bits) | (mode & mode_bits). For 0755 with mode 0500 and bits
  // 0700, 0055 stays and 0500 is added, giving 0555.
  struct Case {
    mode_t before, mode, mode_bits, after;
  } cases[] = {
      {0700, 0755, 07777, 0755},
      // Bits outside mode_bits keep their values: set-gid survives 01777.
      {02755, 0700, 01777, 02700},
      {02755, 0700, 07777, 0700},
      {0755, 01755, 07777, 01755},
      {0777, 0700, 0700, 0777},
      {0755, 0500, 0700, 0555},
      {0700, 0, 0, 0700},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool by_fd : {true, false}) {
      // The counter runs on across both loops, so no run inherits a mode left by an earlier one.
      std::string d = path("d" + std::to_string(n++));
      test::make_dir(d);
      ASSERT_EQ(chmod(d.c_str(), c.before), 0);
      // chmod can succeed and still drop set-gid when the caller is not in the directory's group,
      // which would make the later comparison meaningless.
      ASSERT_EQ(mode_of(d), c.before) << "the system refused the starting mode";
      EXPECT_EQ(run(d, by_fd, existed, no_owner, no_group, c.mode, c.mode_bits), 0);
      EXPECT_EQ(mode_of(d), c.after) << std::oct << "before " << c.before << " mode " << c.mode
                                     << " bits " << c.mode_bits << (by_fd ? " fd" : " name");
    }
  }
}

TEST_F(DirchownmodTest, RefusesWhatIsNotADirectory)
{
  test::write_file(path("f"), "", 0644);
  for (bool by_fd : {true, false}) {
    errno = 0;
    EXPECT_EQ(run(path("f"), by_fd, existed, no_owner, no_group, 0600, 07777), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The call asked for 0600, so an unchanged 0644 shows that the refusal left the file's mode
    // alone.
    EXPECT_EQ(mode_of(path("f")), 0644u);
  }
  errno = 0;
  // By name only, since a missing file cannot be opened for a descriptor.
  EXPECT_EQ(run(path("missing"), false, existed, no_owner, no_group, 0755, 07777), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirchownmodTest, ChangesOwnerThenMode)
{
  if (!test::is_root())
    GTEST_SKIP() << "changing the owner needs root";
  struct Case {
    mode_t before, mode, mode_bits, after;
  } cases[] = {
      {0700, 0755, 07777, 0755},
      // Set-id bits of a searchable directory count as unknown after the
      // change of owner and are set again; the result stays exact.
      {02755, 02755, 07777, 02755},
      {02755, 0755, 07777, 0755},
      {02755, 0750, 01777, 02750},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool by_fd : {true, false}) {
      std::string d = path("d" + std::to_string(n++));
      test::make_dir(d);
      ASSERT_EQ(chmod(d.c_str(), c.before), 0);
      EXPECT_EQ(run(d, by_fd, existed, 65534, 65534, c.mode, c.mode_bits), 0);
      struct stat st = test::lstat_of(d);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
      EXPECT_EQ(st.st_mode & 07777, c.after)
          << std::oct << "before " << c.before << " mode " << c.mode << (by_fd ? " fd" : " name");
    }
  }
}

TEST_F(DirchownmodTest, NameOfJustMadeDirectoryIsNotFollowedForTheOwner)
{
  if (!test::is_root())
    GTEST_SKIP() << "changing the owner needs root";
  test::make_dir(path("target"));
  // The relative link text is resolved from the link's own directory, so it leads to the target
  // made above.
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);

  // Made here: the link itself gets the owner (lchown).
  EXPECT_EQ(run(path("link"), false, 0700, 65534, no_group, 0755, 07777), 0);
  EXPECT_EQ(test::lstat_of(path("link")).st_uid, 65534u);
  EXPECT_EQ(test::lstat_of(path("target")).st_uid, 0u);

  // Existing: the name is followed (chown).
  EXPECT_EQ(run(path("link"), false, existed, 65533, no_group, 0755, 07777), 0);
  // An id other than the 65534 given to the link shows that this second call is what reached the
  // target.
  EXPECT_EQ(test::lstat_of(path("target")).st_uid, 65533u);
}

} // namespace
} // namespace qs

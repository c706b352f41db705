/*
 * Checks set_acl on a real file: its return value, its effect on the mode bits and the exact text
 * it leaves on standard error. Calls go through capture_stderr, and the fixture sets the program
 * name that the expected messages begin with.
 */
#include "set-acl.h"

#include "progname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace qs {
namespace {

using test::capture_stderr;

using SetAcl = test::NamedProgramTestDir;

TEST_F(SetAcl, SuccessIsSilent)
{
  std::string f = path("f");
  test::write_file(f, "x", 0644);
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int r = -1;
  EXPECT_EQ(capture_stderr([&] { r = set_acl(f.c_str(), fd, 0600); }), "");
  close(fd);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(test::mode_of(f), 0600u);
}

TEST_F(SetAcl, FailureIsReported)
{
  std::string f = path("f"), missing = path("missing");
  test::write_file(f, "x", 0644);
  // A descriptor number far above the ones that capturing standard error
  // opens, so none of them gets it back.
  int closed_fd = fcntl(2, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed_fd, 0);
  close(closed_fd);
  struct Case {
    const std::string &name;
    int fd;
    const char *text;
  } cases[] = {
      {f, closed_fd, "Bad file descriptor"},
      {missing, -1, "No such file or directory"},
  };
  for (const auto &c : cases) {
    // Starts at success, the reverse of what is expected, so a result that was not assigned fails
    // the check.
    int r = 0;
    std::string err = capture_stderr([&] { r = set_acl(c.name.c_str(), c.fd, 0600); });
    EXPECT_NE(r, 0);
    EXPECT_EQ(err, "qinstall: setting permissions for '" + c.name + "': " + c.text + "\n");
  }
  // Neither failing call may fall back to changing f, so it keeps 0644.
  EXPECT_EQ(test::mode_of(f), 0644u);
}

} // namespace
} // namespace qs

// Diagnostics, allocation failure and the closing of output streams.
#include "closeout.h"
#include "error.h"
#include "progname.h"
#include "xalloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qs {
namespace {

TEST(Error, LineFormat)
{
  set_program_name("qinstall");
  testing::internal::CaptureStderr();
  error(0, 0, "x");
  error(0, ENOENT, "cannot stat %s", "'f'");
  error(0, 99999, "odd");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("qinstall: x\n"
                             "qinstall: cannot stat 'f': ") +
                     strerror(ENOENT) + "\nqinstall: odd: Unknown error 99999\n");
}

// A message far longer than the usual line is written whole, error text
// included.
TEST(Error, LongLineIsWrittenWhole)
{
  set_program_name("qinstall");
  std::string name(5000, 'n');
  testing::internal::CaptureStderr();
  error(0, EACCES, "cannot open %s for %d", name.c_str(), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qinstall: cannot open " + name + " for 7: " + strerror(EACCES) + "\n");
}

TEST(Error, NonZeroStatusExits)
{
  set_program_name("qinstall");
  EXPECT_EXIT(error(3, EACCES, "fatal"), testing::ExitedWithCode(3),
              "^qinstall: fatal: Permission denied\n$");
}

TEST(Xalloc, ExhaustionEndsTheProgram)
{
  set_program_name("qinstall");
  EXPECT_EXIT(xnmalloc(SIZE_MAX / 2, 3), testing::ExitedWithCode(1),
              "^qinstall: memory exhausted\n$");
  EXPECT_EXIT(xnrealloc(nullptr, SIZE_MAX, 2), testing::ExitedWithCode(1),
              "^qinstall: memory exhausted\n$");
}

TEST(Xalloc, ZeroSizesAndCopies)
{
  void *p = xmalloc(16);
  EXPECT_EQ(xrealloc(p, 0), nullptr); // frees
  char *s = xstrdup("text");
  EXPECT_STREQ(s, "text");
  free(s);
}

// A stream whose earlier write failed reports EOF with errno 0 when the
// close itself succeeds; a stream never written to whose descriptor was
// closed is no error.
TEST(CloseStream, EarlierWriteErrorAndUnusedClosedStream)
{
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  fputs("x", full);
  ASSERT_TRUE(ferror(full));
  errno = EINVAL;
  EXPECT_EQ(close_stream(full), EOF);
  EXPECT_EQ(errno, 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *unused = fdopen(fds[1], "w");
  ASSERT_NE(unused, nullptr);
  close(fds[1]);
  EXPECT_EQ(close_stream(unused), 0);
  close(fds[0]);

  ASSERT_EQ(pipe(fds), 0);
  FILE *pending = fdopen(fds[1], "w");
  fputs("pending", pending);
  close(fds[1]);
  EXPECT_EQ(close_stream(pending), EOF);
  EXPECT_EQ(errno, EBADF);
  close(fds[0]);
}

} // namespace
} // namespace qs

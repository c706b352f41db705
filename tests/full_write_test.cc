#include "full-write.h"
#include "safe-read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qs {
namespace {

// A fake write that accepts at most 3 bytes a call into `sink`, fails with
// `fail_errno` (or accepts nothing, when that is 0) once `limit` bytes are in.
std::string sink;
size_t limit;
int fail_errno;

ssize_t trickle_write(int, const void *buf, size_t count)
{
  if (sink.size() >= limit) {
    if (fail_errno == 0)
      return 0;
    errno = fail_errno;
    return -1;
  }
  size_t n = std::min({count, size_t{3}, limit - sink.size()});
  sink.append(static_cast<const char *>(buf), n);
  return static_cast<ssize_t>(n);
}

// A fake read that hands out `source` at most 3 bytes a call, with an EINTR
// before every chunk.
std::string source;
size_t pos;
bool interrupt_next;

ssize_t trickle_read(int, void *buf, size_t count)
{
  if (interrupt_next) {
    interrupt_next = false;
    errno = EINTR;
    return -1;
  }
  interrupt_next = true;
  size_t n = std::min({count, size_t{3}, source.size() - pos});
  source.copy(static_cast<char *>(buf), n, pos);
  pos += n;
  return static_cast<ssize_t>(n);
}

TEST(FullWrite, FinishesShortWritesAndStops)
{
  write_call old = set_safe_write_call(trickle_write);
  const std::string data = "0123456789abcdef";
  struct Case {
    size_t limit;
    int fail_errno;
    size_t total;
    int err;
  } cases[] = {
      {SIZE_MAX, 0, 16, 0}, // short writes are finished, in order
      {7, 0, 7, ENOSPC},    // a write of 0 bytes means the device is full
      {7, EIO, 7, EIO},     // an error stops with what was written
      {0, EFBIG, 0, EFBIG},
  };
  for (const auto &c : cases) {
    sink.clear();
    limit = c.limit;
    fail_errno = c.fail_errno;
    errno = 0;
    EXPECT_EQ(full_write(3, data.data(), data.size()), c.total) << c.limit;
    EXPECT_EQ(sink, data.substr(0, c.total));
    if (c.total < data.size()) {
      EXPECT_EQ(errno, c.err) << c.limit;
    }
  }
  set_safe_write_call(old);
}

TEST(FullWrite, DevFullGivesEnospc)
{
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    GTEST_SKIP() << "no /dev/full";
  errno = 0;
  EXPECT_EQ(full_write(fd, "abc", 3), 0u);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

TEST(FullRead, GathersChunksUntilCountOrEndOfFile)
{
  read_call old = set_safe_read_call(trickle_read);
  source = "0123456789";
  for (size_t want : {size_t{10}, size_t{4}, size_t{25}}) {
    pos = 0;
    interrupt_next = true;
    char buf[32];
    errno = EIO;
    size_t got = full_read(3, buf, want);
    size_t expect = std::min(want, source.size());
    EXPECT_EQ(got, expect) << want;
    EXPECT_EQ(std::string(buf, got), source.substr(0, expect));
    if (want > source.size()) {
      EXPECT_EQ(errno, 0) << "end of file is no error";
    }
  }
  set_safe_read_call(old);
}

TEST(FullRead, PipeEndOfFileAndError)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(full_write(p[1], "one", 3), 3u);
  EXPECT_EQ(full_write(p[1], "two", 3), 3u);
  close(p[1]);
  char buf[16];
  errno = EIO;
  EXPECT_EQ(full_read(p[0], buf, sizeof buf), 6u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(buf, 6), "onetwo");
  close(p[0]);

  errno = 0;
  EXPECT_EQ(full_read(p[0], buf, sizeof buf), 0u);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace qs

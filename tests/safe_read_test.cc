#include "safe-read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

// A scripted system call: each call records its count and answers with the
// next step (a result, or -1 with an errno); past the script it transfers
// everything it is asked for.
struct Step {
  ssize_t result;
  int err;
};
std::vector<Step> script;
std::vector<size_t> counts;

ssize_t scripted(size_t count)
{
  counts.push_back(count);
  if (counts.size() > script.size())
    return static_cast<ssize_t>(count);
  Step s = script[counts.size() - 1];
  if (s.result < 0)
    errno = s.err;
  return s.result;
}
ssize_t fake_write(int, const void *, size_t count)
{
  return scripted(count);
}
ssize_t fake_read(int, void *, size_t count)
{
  return scripted(count);
}

class SafeTransfer : public ::testing::Test {
protected:
  void SetUp() override
  {
    script.clear();
    counts.clear();
    old_read_ = set_safe_read_call(fake_read);
    old_write_ = set_safe_write_call(fake_write);
  }
  void TearDown() override
  {
    set_safe_read_call(old_read_);
    set_safe_write_call(old_write_);
  }
  read_call old_read_;
  write_call old_write_;
};

TEST_F(SafeTransfer, RetryRules)
{
  constexpr size_t big = size_t{3} << 30;
  constexpr size_t max = 2147475456;
  static_assert(SYS_BUFSIZE_MAX == max);
  struct Case {
    const char *what;
    size_t count;
    std::vector<Step> script;
    size_t result;
    int err;                    // expected errno when the result is an error
    std::vector<size_t> counts; // counts the calls were made with
  } cases[] = {
      {"plain", 10, {{7, 0}}, 7, 0, {10}},
      {"end of file or nothing written is returned as 0", 10, {{0, 0}}, 0, 0, {10}},
      {"EINTR is retried", 10, {{-1, EINTR}, {-1, EINTR}, {4, 0}}, 4, 0, {10, 10, 10}},
      {"EINVAL on a huge count retries with the cap", big, {{-1, EINVAL}}, max, 0, {big, max}},
      {"EINVAL at the cap is an error",
       big,
       {{-1, EINVAL}, {-1, EINVAL}},
       SIZE_MAX,
       EINVAL,
       {big, max}},
      {"EINVAL on a count at the cap is an error", max, {{-1, EINVAL}}, SIZE_MAX, EINVAL, {max}},
      {"EINVAL on a small count is an error", 10, {{-1, EINVAL}}, SIZE_MAX, EINVAL, {10}},
      {"other errors are not retried", 10, {{-1, EIO}}, SIZE_MAX, EIO, {10}},
      {"EINTR after lowering keeps the lowered count",
       max + 1,
       {{-1, EINVAL}, {-1, EINTR}},
       max,
       0,
       {max + 1, max, max}},
  };
  // The buffer is never touched by the fake calls, so a small one serves
  // for every count.
  char buf[16];
  for (const auto &c : cases) {
    for (bool writing : {true, false}) {
      script = c.script;
      counts.clear();
      errno = 0;
      size_t r = writing ? safe_write(3, buf, c.count) : safe_read(3, buf, c.count);
      const char *dir = writing ? "write: " : "read: ";
      EXPECT_EQ(r, c.result) << dir << c.what;
      if (c.result == SIZE_MAX) {
        EXPECT_EQ(errno, c.err) << dir << c.what;
      }
      EXPECT_EQ(counts, c.counts) << dir << c.what;
    }
  }
}

TEST(SafeTransferReal, PipeAndBadDescriptor)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(safe_write(p[1], "hello", 5), 5u);
  close(p[1]);
  char buf[16];
  EXPECT_EQ(safe_read(p[0], buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(safe_read(p[0], buf, sizeof buf), 0u);
  close(p[0]);

  errno = 0;
  EXPECT_EQ(safe_read(p[0], buf, sizeof buf), SAFE_READ_ERROR);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(safe_write(p[1], buf, sizeof buf), SAFE_WRITE_ERROR);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace qs

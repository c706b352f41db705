/*
 * Checks how pairs of file times are validated, resolved against a file's current times and
 * finally set with their nanoseconds intact. The first three tests call the helpers on plain
 * structs and touch no file; the rest run on a fixture that writes a small file for each test.
 * Those tests put known old times on a file with a direct system call, run the code under test and
 * read the outcome back with stat, so a time wrongly kept or wrongly changed shows as a mismatch.
 */
#include "utimens.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace qs {
namespace {

time_t realtime_seconds()
{
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

using test::TestDir;

// timespec is a C struct with no equality of its own. This operator lives in qs, not in the global
// namespace of timespec, so googletest's templates would not find it; the tests therefore compare
// inside EXPECT_TRUE and print the value with str().
bool operator==(const struct timespec &a, const struct timespec &b)
{
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Prints a timespec in failure messages.
std::string str(const struct timespec &t)
{
  // The nanoseconds are not padded: {7, 8} prints as 7.8 and means 7 seconds and 8 nanoseconds.
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

class Utimens : public TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    file_ = path("f");
    test::write_file(file_, "data");
  }

  // Sets the file's times to OLD_ without going through the code under test.
  void set_old_times()
  {
    // A failed ASSERT_EQ returns from this helper only, so the calling test still goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old_, 0), 0);
  }

  struct stat st(const std::string &name) const
  {
    struct stat s;
    // ASSERT_EQ cannot be used in a function that returns a value. stat follows symbolic links, so
    // a link's name yields its target's times.
    EXPECT_EQ(stat(name.c_str(), &s), 0) << name;
    return s;
  }

  std::string file_;
  // Access time first, modification time second, as utimensat expects. The two differ in both
  // fields, so swapped elements are noticed.
  const struct timespec old_[2] = {{1000000000, 111111111}, {1100000000, 222222222}};
};

TEST(ValidateTimespec, Table)
{
  constexpr long NOW = UTIME_NOW, OMIT = UTIME_OMIT;
  struct Case {
    long nsec0, nsec1;
    // -1 for an out-of-range value, 0 for two ordinary times, 2 when exactly one is omitted, and 1
    // for the other pairs with a marker: {NOW, OMIT} gives 2, but {OMIT, OMIT} gives 1.
    int result;
  } cases[] = {
      {0, 0, 0},           {999999999, 999999999, 0},
      {1000000000, 0, -1}, {0, 1000000000, -1},
      {-3, 0, -1},         {0, -1, -1}, // only the two markers are allowed out of range
      {NOW, 0, 1},         {0, NOW, 1},
      {NOW, NOW, 1},       {OMIT, OMIT, 1},
      {OMIT, 0, 2},        {0, OMIT, 2},
      {NOW, OMIT, 2},      {OMIT, 1000000000, -1},
  };
  for (const auto &c : cases) {
    struct timespec ts[2] = {{5, c.nsec0}, {6, c.nsec1}};
    errno = 0;
    EXPECT_EQ(validate_timespec(ts), c.result) << c.nsec0 << " " << c.nsec1;
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
      // Nothing is changed in a refused pair.
      EXPECT_EQ(ts[0].tv_sec, 5);
      EXPECT_EQ(ts[1].tv_sec, 6);
    } else {
      // A marker's seconds are cleared; ordinary times keep theirs.
      EXPECT_EQ(ts[0].tv_sec, c.nsec0 == NOW || c.nsec0 == OMIT ? 0 : 5) << c.nsec0;
      EXPECT_EQ(ts[1].tv_sec, c.nsec1 == NOW || c.nsec1 == OMIT ? 0 : 6) << c.nsec1;
      EXPECT_EQ(ts[0].tv_nsec, c.nsec0);
      EXPECT_EQ(ts[1].tv_nsec, c.nsec1);
    }
  }
}

TEST(UpdateTimespec, ResolvesMarkers)
{
  struct stat sb {};
  sb.st_atim = {100, 1};
  sb.st_mtim = {200, 2};
  const struct timespec t = {7, 8};
  const struct timespec atime = sb.st_atim, mtime = sb.st_mtim;

  struct timespec pair[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  // The function gets the address of this pointer because it may replace it with null; the array
  // behind it is updated in place. Both must be set again before each call.
  struct timespec *ts = pair;
  EXPECT_TRUE(update_timespec(&sb, &ts)) << "both omitted: nothing to do";
  EXPECT_EQ(ts, pair);

  pair[0] = pair[1] = {0, UTIME_NOW};
  ts = pair;
  EXPECT_FALSE(update_timespec(&sb, &ts));
  EXPECT_EQ(ts, nullptr) << "both now: the null request";

  struct Case {
    struct timespec in0, in1, out0, out1;
  } cases[] = {
      {{0, UTIME_OMIT}, t, atime, t},
      {t, {0, UTIME_OMIT}, t, mtime},
      {t, t, t, t},
  };
  for (const auto &c : cases) {
    pair[0] = c.in0;
    pair[1] = c.in1;
    ts = pair;
    EXPECT_FALSE(update_timespec(&sb, &ts));
    ASSERT_EQ(ts, pair);
    EXPECT_TRUE(pair[0] == c.out0) << str(pair[0]);
    EXPECT_TRUE(pair[1] == c.out1) << str(pair[1]);
  }

  // UTIME_NOW takes the clock; the other element keeps the file's time.
  // (time() reads a coarser clock that may lag a tick behind, so the bounds
  // come from the real-time clock itself.)
  time_t before = realtime_seconds();
  pair[0] = {0, UTIME_NOW};
  pair[1] = {0, UTIME_OMIT};
  ts = pair;
  EXPECT_FALSE(update_timespec(&sb, &ts));
  EXPECT_GE(pair[0].tv_sec, before);
  EXPECT_LE(pair[0].tv_sec, realtime_seconds());
  EXPECT_TRUE(pair[0].tv_nsec >= 0 && pair[0].tv_nsec < 1000000000) << str(pair[0]);
  EXPECT_TRUE(pair[1] == mtime) << str(pair[1]);
}

TEST(Gettime, RealTimeClock)
{
  time_t before = realtime_seconds();
  // Starts from impossible values, so a call that stores nothing fails the checks.
  struct timespec ts = {-1, -1};
  gettime(&ts);
  EXPECT_GE(ts.tv_sec, before);
  EXPECT_LE(ts.tv_sec, realtime_seconds());
  EXPECT_TRUE(ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000) << str(ts);
}

// Nanoseconds are kept, whichever way the file is named: by descriptor with
// or without a name, and by name alone.
TEST_F(Utimens, KeepsNanoseconds)
{
  // Neither value survives rounding to microseconds: 123456789 would come back as 123456000.
  // 999999999 is the largest valid nanosecond count.
  const struct timespec req[2] = {{1234567890, 123456789}, {1234567999, 999999999}};
  // Read-only is enough, since setting explicit times depends on owning the file and not on a
  // writable descriptor.
  int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char *what;
    int fd;
    const char *file;
  } cases[] = {
      {"descriptor and name", fd, file_.c_str()},
      {"descriptor only", fd, nullptr},
      {"name only", -1, file_.c_str()},
  };
  for (const auto &c : cases) {
    // Without this reset, the times left by the previous round would let a call that does nothing
    // pass.
    set_old_times();
    EXPECT_EQ(fdutimens(c.fd, c.file, req), 0) << c.what << ": " << strerror(errno);
    struct stat s = st(file_);
    EXPECT_TRUE(s.st_atim == req[0]) << c.what << ": " << str(s.st_atim);
    EXPECT_TRUE(s.st_mtim == req[1]) << c.what << ": " << str(s.st_mtim);
  }
  close(fd);

  set_old_times();
  EXPECT_EQ(utimens(file_.c_str(), req), 0);
  EXPECT_TRUE(st(file_).st_mtim == req[1]) << str(st(file_).st_mtim);
}

TEST_F(Utimens, DescriptorWinsOverName)
{
  std::string other = path("other");
  test::write_file(other, "x");
  // Gives the second file a known time that differs from the request, so a change made through the
  // name would be seen.
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), old_, 0), 0);
  int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct timespec req[2] = {{1300000000, 5}, {1300000000, 6}};
  EXPECT_EQ(fdutimens(fd, other.c_str(), req), 0);
  close(fd);
  EXPECT_TRUE(st(file_).st_mtim == req[1]);
  EXPECT_TRUE(st(other).st_mtim == old_[1]) << "the name is not used when a descriptor is given";
}

TEST_F(Utimens, OmittedTimesStay)
{
  const struct timespec t = {1200000000, 333333333};
  struct Case {
    // The request's two elements, then the access and modification times expected afterwards.
    struct timespec req0, req1, atime, mtime;
  } cases[] = {
      {{0, UTIME_OMIT}, {0, UTIME_OMIT}, old_[0], old_[1]},
      {{0, UTIME_OMIT}, t, old_[0], t},
      {t, {0, UTIME_OMIT}, t, old_[1]},
  };
  int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // -1 makes the call work by name; the second round passes the open descriptor along with the
  // same name.
  for (int use_fd : {-1, fd}) {
    for (const auto &c : cases) {
      set_old_times();
      const struct timespec req[2] = {c.req0, c.req1};
      EXPECT_EQ(fdutimens(use_fd, file_.c_str(), req), 0) << strerror(errno);
      struct stat s = st(file_);
      EXPECT_TRUE(s.st_atim == c.atime) << use_fd << ": " << str(s.st_atim);
      EXPECT_TRUE(s.st_mtim == c.mtime) << use_fd << ": " << str(s.st_mtim);
    }
  }
  close(fd);
}

TEST_F(Utimens, NowAndNullRequest)
{
  const struct timespec both_now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // The cast gives both list elements one pointer type, which the deduction of the loop's range
  // needs.
  for (const struct timespec *req : {both_now, static_cast<const struct timespec *>(nullptr)}) {
    set_old_times();
    // The kernel may stamp files from a coarse clock that lags the real-time one, so
    // realtime_seconds() could give too high a lower bound just after a second turns.
    time_t before = time(nullptr);
    EXPECT_EQ(utimens(file_.c_str(), req), 0) << strerror(errno);
    struct stat s = st(file_);
    EXPECT_GE(s.st_atim.tv_sec, before);
    EXPECT_GE(s.st_mtim.tv_sec, before);
  }
}

TEST_F(Utimens, SymlinkNameSetsTarget)
{
  std::string link = path("link");
  // A relative target resolves against the link's own directory, so "f" is the fixture's file.
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  struct stat link_before;
  ASSERT_EQ(lstat(link.c_str(), &link_before), 0);
  set_old_times();
  const struct timespec req[2] = {{1300000000, 1}, {1300000001, 2}};
  EXPECT_EQ(utimens(link.c_str(), req), 0);
  EXPECT_TRUE(st(file_).st_mtim == req[1]) << str(st(file_).st_mtim);
  struct stat link_after;
  ASSERT_EQ(lstat(link.c_str(), &link_after), 0);
  // The link's access time is not compared, because following the link may update it.
  EXPECT_TRUE(link_after.st_mtim == link_before.st_mtim) << "the link itself is left alone";
}

TEST_F(Utimens, Errors)
{
  std::string missing = path("missing");
  const struct timespec ok[2] = {{1, 0}, {2, 0}};
  const struct timespec bad[2] = {{1, 0}, {2, 1000000000}};
  const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  // A descriptor number that is certainly not open; 99 in the table stands
  // for it.
  int closed_fd = fcntl(2, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed_fd, 0);
  // The duplicate got a free number from 900 up. Ordinary opens take the lowest free number, so
  // they are unlikely to reuse it while the table runs.
  close(closed_fd);
  struct Case {
    const char *what;
    int fd;
    const char *file;
    const struct timespec *ts;
    int err;
  } cases[] = {
      {"an invalid time is refused before the name is looked at", -1, missing.c_str(), bad, EINVAL},
      {"... and before the missing name", -1, nullptr, bad, EINVAL},
      {"neither descriptor nor name", -1, nullptr, ok, EBADF},
      {"neither descriptor nor name, null request", -1, nullptr, nullptr, EBADF},
      {"the status call fails for a marker", -1, missing.c_str(), omit, ENOENT},
      {"the status call fails on a closed descriptor", 99, file_.c_str(), omit, EBADF},
      {"setting fails on a missing file", -1, missing.c_str(), ok, ENOENT},
      {"setting fails on a closed descriptor", 99, nullptr, ok, EBADF},
  };
  set_old_times();
  for (auto &c : cases) {
    if (c.fd == 99)
      c.fd = closed_fd;
    errno = 0;
    EXPECT_EQ(fdutimens(c.fd, c.file, c.ts), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  // One check after the loop covers every row: no refused call may have changed the existing file
  // or created the missing one.
  EXPECT_TRUE(st(file_).st_mtim == old_[1]);
  EXPECT_FALSE(test::exists(missing));
}

} // namespace
} // namespace qs

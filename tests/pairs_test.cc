#include "pairs.h"

#include "safe-read.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::write_file;

class NameListTest : public test::TestDir {
protected:
  // Every name of a list holding CONTENT; the last result (0 at the end)
  // goes to *LAST.
  std::vector<std::string> names(const std::string &content, bool zero, int *last = nullptr)
  {
    write_file(path("list"), content);
    NameList list;
    EXPECT_EQ(list.open(path("list").c_str(), zero), 0);
    std::vector<std::string> out;
    std::string name;
    int r;
    while ((r = list.next(name)) == 1)
      out.push_back(name);
    if (last)
      *last = r;
    // Asking again after the loop must give the same result, for -2 as well as for 0.
    EXPECT_EQ(list.next(name), r) << "the end stays the end";
    EXPECT_EQ(list.close(), 0);
    return out;
  }
};

// Names of BYTES bytes in all, each with its newline and none longer than
// 1000 bytes: what comes before a name that crosses a block boundary.
std::vector<std::string> filler(size_t bytes, std::string *content)
{
  std::vector<std::string> names;
  for (size_t left = bytes; left > 0;) {
    size_t n = left < 1000 ? left : 1000;
    names.push_back(std::string(n - 1, 'f'));
    *content += names.back() + "\n";
    left -= n;
  }
  return names;
}

TEST_F(NameListTest, Separators)
{
  using V = std::vector<std::string>;
  const size_t block = 64 * 1024;
  struct Case {
    const char *what;
    std::string content;
    bool zero;
    V names;
  } cases[] = {
      {"empty", "", false, {}},
      {"one newline", "\n", false, {""}},
      {"two newlines", "\n\n", false, {"", ""}},
      {"last line unterminated", "a\nb", false, {"a", "b"}},
      {"verbatim", " a \t\n#b\n\r\n", false, {" a \t", "#b", "\r"}},
      {"NUL list keeps newlines", std::string("a\nb\0\0c", 6), true, {"a\nb", "", "c"}},
      {"NUL at the end", std::string("a\0", 2), true, {"a"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(names(c.content, c.zero), c.names) << c.what;

  // Names across the block boundary: one that starts 3 bytes before it,
  // and one whose separator is the block's last byte.
  std::string content;
  V want = filler(block - 3, &content);
  content += "abcdef\nz";
  want.insert(want.end(), {"abcdef", "z"});
  EXPECT_EQ(names(content, false), want) << "across blocks";
  content.clear();
  want = filler(block - 5, &content);
  content += "wxyz\nz";
  want.insert(want.end(), {"wxyz", "z"});
  EXPECT_EQ(names(content, false), want) << "separator last in block";
}

// A name of PATH_MAX bytes is returned; one byte more ends the reading with
// -3, in a list of either form, across a block boundary too.
TEST_F(NameListTest, NameTooLong)
{
  const std::string longest(PATH_MAX, 'n');
  int last = 1;
  EXPECT_EQ(names("a\n" + longest + "\nb", false, &last),
            (std::vector<std::string>{"a", longest, "b"}));
  EXPECT_EQ(last, 0);
  EXPECT_EQ(names("a\n" + longest + "n\nb\n", false, &last), std::vector<std::string>{"a"});
  EXPECT_EQ(last, -3);
  EXPECT_EQ(names(std::string("a\0", 2) + longest + "n", true, &last),
            std::vector<std::string>{"a"});
  EXPECT_EQ(last, -3);
  std::string content;
  std::vector<std::string> before = filler(64 * 1024 - 10, &content);
  EXPECT_EQ(names(content + longest + "n", false, &last), before);
  EXPECT_EQ(last, -3);
}

// A source of full blocks without a separator: as good as endless (it ends
// after 64 of them, so that a list that reads on is seen to).
ssize_t endless_name(int fd, void *buf, size_t count)
{
  static int calls;
  if (fd < 0) { // reset; the number of reads so far
    int n = calls;
    calls = 0;
    return n;
  }
  if (++calls > 64)
    return 0;
  memset(buf, 'x', count);
  return static_cast<ssize_t>(count);
}

// An endless name stops the reading as soon as it is too long: the list
// reads no more than the block that shows it.
TEST_F(NameListTest, EndlessNameStopsEarly)
{
  write_file(path("list"), "");
  endless_name(-1, nullptr, 0);
  read_call old = set_safe_read_call(endless_name);
  NameList list;
  ASSERT_EQ(list.open(path("list").c_str(), false), 0);
  std::string name;
  int r = list.next(name);
  set_safe_read_call(old);
  EXPECT_EQ(r, -3);
  EXPECT_EQ(endless_name(-1, nullptr, 0), 1);
  EXPECT_LE(name.capacity(), size_t{2 * PATH_MAX});
}

// A null byte in a newline-separated list ends the reading with -2.
TEST_F(NameListTest, NullByteInALine)
{
  // Starts at 1, which the loop can never leave behind, so -2 must come from next.
  int last = 1;
  EXPECT_EQ(names(std::string("ok\nb\0d\nc\n", 9), false, &last), std::vector<std::string>{"ok"});
  EXPECT_EQ(last, -2);
}

// A read error after the first block: the names before it, then -1 with
// the error.
ssize_t fail_second_read(int fd, void *buf, size_t count)
{
  static int calls;
  // The counter outlives a test, so a negative descriptor sets it back before the hook is
  // installed.
  if (fd < 0) { // reset
    calls = 0;
    return 0;
  }
  if (++calls == 2) {
    errno = EIO;
    return -1;
  }
  return read(fd, buf, count);
}

TEST_F(NameListTest, ReadErrorInTheMiddle)
{
  std::string content;
  for (int i = 0; content.size() < 100 * 1024; i++)
    content += "name" + std::to_string(i) + "\n";
  write_file(path("list"), content);
  fail_second_read(-1, nullptr, 0);
  read_call old = set_safe_read_call(fail_second_read);
  NameList list;
  ASSERT_EQ(list.open(path("list").c_str(), false), 0);
  std::string name;
  int n = 0, r;
  while ((r = list.next(name)) == 1)
    EXPECT_EQ(name, "name" + std::to_string(n++));
  // Saved at once, since the calls and checks that follow may change errno.
  int err = errno;
  set_safe_read_call(old);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EIO);
  // The first 1001 lines take 7899 bytes, so this shows that names from the first read were
  // delivered before the error.
  EXPECT_GT(n, 1000);
}

TEST_F(NameListTest, OpenFailsAndStandardInput)
{
  NameList missing;
  errno = 0;
  EXPECT_EQ(missing.open(path("none").c_str(), false), -1);
  EXPECT_EQ(errno, ENOENT);

  // "-" reads descriptor 0 and leaves it open.
  int saved = dup(0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x\ny", 3), 3);
  // With a write end still open, the reader would wait for more instead of seeing the end.
  close(p[1]);
  dup2(p[0], 0);
  close(p[0]);
  {
    NameList in;
    ASSERT_EQ(in.open("-", false), 0);
    std::string a, b, c;
    EXPECT_EQ(in.next(a), 1);
    EXPECT_EQ(in.next(b), 1);
    EXPECT_EQ(in.next(c), 0);
    EXPECT_EQ(a + "|" + b, "x|y");
    EXPECT_EQ(in.close(), 0);
  }
  EXPECT_EQ(fcntl(0, F_GETFD), 0) << "standard input stays open";
  // Gives later tests in this process their own standard input back.
  dup2(saved, 0);
  close(saved);
}

} // namespace
} // namespace qs

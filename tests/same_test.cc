/*
 * Checks same_name, which tells whether two file names stand for one directory entry, by building
 * small trees in a temporary directory and asking about pairs of names. The table cases are asked
 * in both orders, so the answer must not depend on which name comes first. When a directory has to
 * be examined and cannot be, same_name ends the process instead of returning, which is why the
 * last test is a death test.
 */
#include "same.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace qs {
namespace {

using SameName = test::TestDir;

TEST_F(SameName, ShortNames)
{
  test::make_dir(path("sub"));
  test::make_dir(path("other"));
  ASSERT_EQ(symlink("sub", path("lnk").c_str()), 0);
  const std::string d = dir_;
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {d + "/x", d + "/x", true},
      {d + "/./x", d + "/x", true},
      {d + "//x", d + "/x", true},
      {d + "/x/", d + "/x", true},        // trailing slashes are not part of the name
      {d + "/sub/x", d + "/lnk/x", true}, // one directory, reached two ways
      {d + "/sub/../x", d + "/x", true},
      {d + "/sub/x", d + "/other/x", false},
      {d + "/sub/x", d + "/x", false},
      {d + "/x", d + "/y", false},
      {d + "/x", d + "/xx", false},
      // Different names never reach the directories, which need not exist.
      {"/nonexistent-qs/x", "/nonexistent-qs/y", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(same_name(c.a.c_str(), c.b.c_str()), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_name(c.b.c_str(), c.a.c_str()), c.same) << c.b << " vs " << c.a;
  }
}

TEST_F(SameName, RelativeNames)
{
  test::make_dir(path("sub"));
  char *old = getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The answers are only stored here and judged after the return to the old directory, since the
  // relative names mean the intended files only while dir_ is current.
  bool dot = same_name("./x", "x");
  bool parent = same_name("sub/../x", "x");
  bool other = same_name("sub/x", "x");
  EXPECT_EQ(chdir(old), 0);
  free(old);
  EXPECT_TRUE(dot);
  EXPECT_TRUE(parent);
  EXPECT_FALSE(other);
}

TEST_F(SameName, LongNamesCutToTheLimit)
{
  test::make_dir(path("sub"));
  long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  // The expected answers below are built around 255 bytes and would be wrong for another limit.
  if (name_max != 255)
    GTEST_SKIP() << "file system name limit is " << name_max << ", not 255";
  const std::string d = dir_;
  const std::string a255(255, 'a');
  // Names count as the file system would cut them: 255 a's plus "b" and 255 a's plus "c" both
  // shrink to 255 a's.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {d + "/" + a255 + "b", d + "/" + a255 + "c", true},
      {d + "/" + a255 + "bcd", d + "/" + a255, true},
      {d + "/" + a255 + "b", d + "/sub/" + a255 + "c", false},
      // Only 254 bytes in common.
      {d + "/" + std::string(254, 'a') + "bb", d + "/" + std::string(254, 'a') + "cc", false},
      // One name shorter than the limit cannot be a cut form of the other.
      {d + "/" + std::string(254, 'a'), d + "/" + std::string(254, 'a') + "b", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(same_name(c.a.c_str(), c.b.c_str()), c.same) << c.a.size() << " / " << c.b.size();
    EXPECT_EQ(same_name(c.b.c_str(), c.a.c_str()), c.same) << c.b.size() << " / " << c.a.size();
  }
}

// Both names end in x, because different last components would be answered without looking at a
// directory.
TEST(SameNameDeathTest, MissingDirectoryEndsProgram)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The source's directory is examined first, then the destination's.
  EXPECT_EXIT(same_name("/nonexistent-qs/x", "/x"), ::testing::ExitedWithCode(1),
              "^[^:]+: /nonexistent-qs: No such file or directory\n$");
  EXPECT_EXIT(same_name("/x", "/nonexistent-qs/x"), ::testing::ExitedWithCode(1),
              "^[^:]+: /nonexistent-qs: No such file or directory\n$");
  EXPECT_EXIT(same_name("/nonexistent-qs/x", "/nonexistent-qs2/x"), ::testing::ExitedWithCode(1),
              "^[^:]+: /nonexistent-qs: No such file or directory\n$");
}

} // namespace
} // namespace qs

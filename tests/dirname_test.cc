/*
 * Table-driven checks of the helpers that split a path into directory and last component and join
 * the two again, mostly on repeated, trailing and leading slashes.
 */
#include "dirname.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qs {
namespace {

TEST(Dirname, LastComponentAndBaseLen)
{
  struct Case {
    const char *name, *last;
    size_t len;
  } cases[] = {
      {"a/b.o", "b.o", 3},
      {"d//", "d//", 1},
      {"/", "", 0},
      {"///", "", 0},
      {"//x", "x", 1},
      {"a/b/", "b/", 1},
      {"plain", "plain", 5},
      {"", "", 0},
      {"/a//b//", "b//", 1},
      {"x//y", "y", 1},
      {"/usr/lib/", "lib/", 3},
  };
  // The last component keeps its trailing slashes and base_len leaves them out: "/a//b//" gives
  // "b//", then 1. A name of slashes alone gives "" and 0.
  for (const auto &c : cases) {
    EXPECT_STREQ(last_component(c.name), c.last) << c.name;
    EXPECT_EQ(base_len(last_component(c.name)), c.len) << c.name;
  }
}

TEST(Dirname, DirName)
{
  struct Case {
    const char *name, *dir;
  } cases[] = {
      {"a/b", "a"}, {"a//b", "a"},   {"b", "."},       {"/x", "/"},
      {"//x", "/"}, {"/a/b/", "/a"}, {"a/b/c", "a/b"},
  };
  // A trailing slash does not count as a component, so "/a/b/" gives "/a"; a bare name gives ".".
  // The caller frees the result.
  for (const auto &c : cases) {
    char *d = dir_name(c.name);
    EXPECT_STREQ(d, c.dir) << c.name;
    free(d);
  }
}

TEST(Dirname, FileNameConcat)
{
  struct Case {
    const char *dir, *base, *joined;
  } cases[] = {
      {"d", "b.o", "d/b.o"}, {"d//", "x", "d/x"},    {"/", "x", "/x"},
      {"//", "x", "//x"},    {"a/b/", "c", "a/b/c"},
  };
  for (const auto &c : cases) {
    char *base_in = nullptr;
    char *j = file_name_concat(c.dir, c.base, &base_in);
    EXPECT_STREQ(j, c.joined) << c.dir << " + " << c.base;
    EXPECT_STREQ(base_in, c.base);
    free(j);
  }
}

} // namespace
} // namespace qs

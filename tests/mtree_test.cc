/*
 * Checks the text side of an mtree record: escaping names, formatting whole entry lines, and
 * reducing file names to the "./" form below a root. Expected lines are compared as exact strings,
 * so field order, zero padding and the closing newline are all pinned. The append functions add to
 * the string they are given, which is why a string reused for several entries is cleared in
 * between. All input is literal, and the tests create no files.
 */
#include "mtree.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

std::string encoded(const std::string &name)
{
  std::string out;
  // The length is passed along, so a null byte inside the name is encoded instead of ending it.
  mtree_append_encoded(out, name.data(), name.size());
  return out;
}

// An escape is a backslash and three octal digits: a space, byte 32, becomes \040. The backslash
// is escaped too, or a name holding the text "\040" would read back as a space.
TEST(Mtree, NamesEncodeEveryByteTheReaderWouldMisread)
{
  struct Case {
    std::string in, out;
  } cases[] = {
      {"./usr/bin/x", "./usr/bin/x"},
      {"a b", "a\\040b"},
      {"#c", "\\043c"},
      {"back\\slash", "back\\134slash"},
      {"new\nline\ttab", "new\\012line\\011tab"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"\x7f", "\\177"},
      {"caf\xc3\xa9", "caf\\303\\251"},
      {"bad\xe9", "bad\\351"},
      // Printable characters the reader takes literally stay.
      {"a=b,c'd\"e$f*g?h~", "a=b,c'd\"e$f*g?h~"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(encoded(c.in), c.out) << c.in;
}

TEST(Mtree, EntryLines)
{
  std::string out;
  // A name goes with its number when the number is known.
  mtree_entry file{"./usr/bin/my tool", false, {"root", 0, true}, {nullptr, 50, true}, 04755, 1234,
                   {1700000000, 5}};
  mtree_append_entry(out, file);
  EXPECT_EQ(out, "./usr/bin/my\\040tool type=file uname=root uid=0 gid=50 mode=4755 size=1234 "
                 "time=1700000000.000000005\n");

  out.clear();
  // Directories carry neither size nor time; the file type bits are dropped.
  mtree_entry dir{".", true, {nullptr, 0, true}, {"wheel", 7, false}, S_IFDIR | 0750, 4096, {1, 2}};
  // The false flag on group 7 leaves only gname=wheel; the owner has no name, so its uid appears
  // alone.
  mtree_append_entry(out, dir);
  EXPECT_EQ(out, ". type=dir uid=0 gname=wheel mode=0750\n");

  out.clear();
  // Without a name the number is written all the same.
  mtree_entry early{"./old", false,          {nullptr, 4294967294UL, false}, {nullptr, 0, true}, 0,
                    0,       {-2, 500000000}};
  // Seconds and nanoseconds are written side by side: {-2, 500000000} gives -2.500000000, although
  // the time it stands for is -1.5 seconds.
  mtree_append_entry(out, early);
  EXPECT_EQ(out, "./old type=file uid=4294967294 gid=0 mode=0000 size=0 time=-2.500000000\n");
}

TEST(Mtree, LinkEntries)
{
  std::string out;
  // A link has neither mode nor size; its text is encoded as names are.
  mtree_entry link{"./lib/libfoo.so", false, {"root", 0, true}, {"root", 0, true},
                   S_IFLNK | 0777,    11,    {1700000000, 5}};
  link.link = "../lib dir/#1";
  link.has_time = false;
  mtree_append_entry(out, link);
  EXPECT_EQ(out, "./lib/libfoo.so type=link uname=root uid=0 gname=root gid=0 "
                 "link=../lib\\040dir/\\0431\n");

  out.clear();
  link.has_time = true;
  mtree_append_entry(out, link);
  EXPECT_EQ(out, "./lib/libfoo.so type=link uname=root uid=0 gname=root gid=0 "
                 "link=../lib\\040dir/\\0431 time=1700000000.000000005\n");
}

// Stricter than the encoding: "a=b" is refused here, while the encoder leaves "=" as it is.
TEST(Mtree, PlainNames)
{
  for (const char *ok : {"root", "www-data", "build$", "a.b_c"})
    EXPECT_TRUE(mtree_plain_name(ok)) << ok;
  for (const char *bad : {"", "a b", "a#b", "a\\b", "a=b", "caf\xc3\xa9", "tab\t"})
    EXPECT_FALSE(mtree_plain_name(bad)) << bad;
}

// A ".." at the root stays there: from /home/u, "../../.." climbs three levels where only two
// exist and gives "/".
TEST(Mtree, NamesNormaliseByText)
{
  struct Case {
    const char *cwd, *name, *out;
  } cases[] = {
      {"/home/u", "stage/usr/bin", "/home/u/stage/usr/bin"},
      {"/home/u", "/abs//x/", "/abs/x"},
      {"/home/u", "./a/./b/../c", "/home/u/a/c"},
      {"/home/u", "../../..", "/"},
      {"/home/u", "/..", "/"},
      {"/home/u", ".", "/home/u"},
      {"/home/u", "", "/home/u"},
      {"//home//u/", "x//", "/home/u/x"},
      {"/", "a", "/a"},
      {"/home/u", "...", "/home/u/..."},
      {"/home/u", "..a/.b", "/home/u/..a/.b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(normalize_file_name(c.cwd, c.name), c.out) << c.cwd << " " << c.name;
}

// The match must end at a component boundary: /s/stage2/x begins with the characters of /s/stage
// but is not below it.
TEST(Mtree, NamesBelowTheRoot)
{
  struct Case {
    const char *root, *abs;
    bool under;
    const char *rel;
  } cases[] = {
      {"/", "/usr/bin/x", true, "./usr/bin/x"},
      {"/", "/", true, "."},
      {"/s/stage", "/s/stage/usr/bin/x", true, "./usr/bin/x"},
      {"/s/stage", "/s/stage", true, "."},
      {"/s/stage", "/s/stage2/x", false, ""},
      {"/s/stage", "/s", false, ""},
      {"/s/stage", "/s/other", false, ""},
  };
  for (const auto &c : cases) {
    std::string rel;
    EXPECT_EQ(file_name_under_root(c.root, c.abs, &rel), c.under) << c.root << " " << c.abs;
    // The relative name is compared only on success; its content after a false result is left
    // open.
    if (c.under) {
      EXPECT_EQ(rel, c.rel) << c.root << " " << c.abs;
    }
  }
}

} // namespace
} // namespace qs

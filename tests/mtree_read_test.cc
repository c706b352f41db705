#include "mtree-read.h"

#include "mtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs {
namespace {

int read_line(const std::string &line, manifest_entry *e)
{
  return mtree_read_line(line.data(), line.size(), e);
}

// What the record writes reads back as the same entry, escapes decoded,
// and the numbers and names beside each other that both writers give.
TEST(MtreeRead, ReadsWhatTheRecordWrites)
{
  std::string out;
  mtree_entry w;
  w.path = "./usr/bin/a b#\\\xc3\xa9";
  w.is_dir = false;
  w.owner = {"root", 0, true};
  w.group = {nullptr, 42, true};
  w.mode = 04755;
  w.size = 1234;
  w.mtime = {1700000000, 5};
  w.digest_key = "sha256digest";
  std::string hex(64, 'a');
  w.digest = hex.c_str();
  w.tags = "package=run time";
  mtree_append_entry(out, w);
  ASSERT_EQ(out.back(), '\n');

  manifest_entry e;
  ASSERT_EQ(read_line(out.substr(0, out.size() - 1), &e), 1) << out;
  EXPECT_EQ(e.path, w.path);
  EXPECT_EQ(e.type, mtree_type::file);
  EXPECT_TRUE(e.has_uname);
  EXPECT_EQ(e.uname, "root");
  EXPECT_TRUE(e.has_uid);
  EXPECT_EQ(e.uid, 0U);
  EXPECT_FALSE(e.has_gname);
  EXPECT_TRUE(e.has_gid);
  EXPECT_EQ(e.gid, 42U);
  EXPECT_EQ(e.mode, 04755U);
  EXPECT_EQ(e.size, 1234);
  EXPECT_EQ(e.time.tv_sec, 1700000000);
  EXPECT_EQ(e.time.tv_nsec, 5);
  EXPECT_EQ(e.digest_key, "sha256digest");
  EXPECT_EQ(e.digest, hex);
  EXPECT_EQ(e.tags, "package=run time");

  // Names and numbers side by side, a link with an encoded text.
  ASSERT_EQ(read_line("./l type=link uname=bin uid=2 gname=bin gid=2 mode=0777 "
                      "link=../x\\040y time=7",
                      &e),
            1);
  EXPECT_EQ(e.type, mtree_type::link);
  EXPECT_EQ(e.uname, "bin");
  EXPECT_EQ(e.uid, 2U);
  EXPECT_EQ(e.gname, "bin");
  EXPECT_EQ(e.gid, 2U);
  EXPECT_EQ(e.link, "../x y");
  EXPECT_EQ(e.time.tv_nsec, 0);

  // The canonical form writes every field back as it was read.
  std::string again;
  mtree_append_manifest_entry(again, e);
  EXPECT_EQ(again, "./l type=link uname=bin uid=2 gname=bin gid=2 mode=0777 link=../x\\040y "
                   "time=7.000000000\n");
}

TEST(MtreeRead, LinesWithoutEntries)
{
  manifest_entry e;
  for (const char *line : {"", "   ", "\t", "#mtree", "# a comment", "  # indented comment"})
    EXPECT_EQ(read_line(line, &e), 0) << line;
}

TEST(MtreeRead, RefusesWhatItCannotRead)
{
  manifest_entry e;
  const char *bad[] = {
      "./a",                      // no type
      "./a type=fil",             // cut short
      "./a type=fifo",            // a type no record holds
      "./a type=file type=file",  // twice
      "./a type=file colour=red", // unknown keyword
      "./a type=file mode",       // no value
      "./a\\9 type=file",         // bad escapes
      "./a\\400 type=file",
      "./a\\00 type=file",
      "./a\\000b type=file",   // a null byte
      "/etc/passwd type=file", // not below the root
      "a type=file",
      "./ type=file",
      "./a/../b type=file",
      "./a//b type=file",
      "./a/./b type=file",
      "./a/ type=file",
      " ./a type=file",
      "./a type=file mode=10000", // out of range
      "./a type=file mode=0758",
      "./a type=file uid=4294967296",
      "./a type=file uid=-1",
      "./a type=file size=99999999999999999999",
      "./a type=file size=1k",
      "./a type=file time=1.1234567890",
      "./a type=file time=1.",
      "./a type=file time=.5",
      "./a type=file uname=",
      "./a type=file sha256digest=abc",
      "./a type=file sha256digest=" // an upper-case digit
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "./a type=file link=b", // a link text on a file
      "./a type=link",        // a link without one
      "./a type=link link=",
  };
  for (const char *line : bad)
    EXPECT_EQ(read_line(line, &e), -1) << line;
}

TEST(MtreeRead, WholeRecordsAndTheLineThatFails)
{
  std::vector<manifest_entry> got;
  size_t bad = 0;
  EXPECT_TRUE(mtree_read_all("", &got, &bad));
  EXPECT_TRUE(mtree_read_all("#mtree\n. type=dir\n\n./a type=file\n", &got, &bad));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].path, ".");
  EXPECT_EQ(got[1].path, "./a");

  got.clear();
  EXPECT_FALSE(mtree_read_all("#mtree\n./a type=file\n./b type=bad\n./c type=file\n", &got, &bad));
  EXPECT_EQ(bad, 3U);
  // A last line without its newline is a record cut short.
  EXPECT_FALSE(mtree_read_all("#mtree\n./a type=file\n./b type=file", &got, &bad));
  EXPECT_EQ(bad, 3U);
}

} // namespace
} // namespace qs

/*
 * Checks how account and group lines, split by colons, become a table of names and numbers: first
 * one line at a time, then a whole text, then a file. The caller passes the largest number allowed
 * at each of these levels. Parsing a text or reading a file fills an IdDb, which the lookups by
 * name and by number then search, giving null when nothing matches.
 */
#include "iddb.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace qs::test {
namespace {

// What the system's readers take from a line, and what they skip.
TEST(IdDb, ParsesLinesAsTheSystemReadersDo)
{
  struct Case {
    std::string line;
    bool parses;
    std::string name;
    unsigned long id;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash", true, "root", 0},
      {"www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin", true, "www-data", 33},
      {"staff:x:50:alice,bob", true, "staff", 50},
      {"short:x:7", true, "short", 7},
      {"max:x:4294967295:", true, "max", 4294967295UL},
      {"over:x:4294967296:", false, "", 0},
      {"neg:x:-1:", false, "", 0},
      {"hex:x:0x10:", false, "", 0},
      {"blank:x::", false, "", 0},
      {"space:x: 5:", false, "", 0},
      {":x:5:", false, "", 0},
      {"two:x", false, "", 0},
      {"", false, "", 0},
      {"#comment:x:5:", false, "", 0},
      {"+nis:x:5:", false, "", 0},
      {"-nis:x:5:", false, "", 0},
  };
  for (const auto &c : cases) {
    IdDb::Entry e{"", 99};
    // The bound is inclusive: 4294967295 parses, while 4294967296, one more, is refused.
    EXPECT_EQ(iddb_parse_line(c.line.data(), c.line.size(), 4294967295UL, &e), c.parses) << c.line;
    if (c.parses) {
      EXPECT_EQ(e.name, c.name) << c.line;
      EXPECT_EQ(e.id, c.id) << c.line;
    }
  }
}

// The bound holds for every digit, the first included.
TEST(IdDb, SmallBound)
{
  IdDb::Entry e;
  EXPECT_TRUE(iddb_parse_line("a:x:0", 5, 0, &e));
  EXPECT_FALSE(iddb_parse_line("a:x:3", 5, 0, &e));
  // The length 9 is four bytes of "a:x:" plus five digits. 65535 and 65536 share the prefix 6553,
  // so only the last digit decides.
  EXPECT_TRUE(iddb_parse_line("a:x:65535", 9, 65535, &e));
  EXPECT_FALSE(iddb_parse_line("a:x:65536", 9, 65535, &e));
}

// The first entry of a name or number wins, as with getpwnam; a bad line
// in the middle and a last line without a newline do not stop the reading.
TEST(IdDb, LooksUpTheFirstEntry)
{
  std::string text = "root:x:0:0::/:/bin/sh\n"
                     "broken line\n"
                     "app:x:1000:1000::/:/bin/sh\n"
                     "app:x:1001:1001::/:/bin/sh\n"
                     "alias:x:1000:1000::/:/bin/sh\n"
                     "last:x:2000:2000::/:/bin/sh";
  IdDb db;
  iddb_parse(text.data(), text.size(), 4294967295UL, &db);
  // Six lines give five entries: the broken one adds none, and both "app" lines are kept, so
  // choosing the first is left to the lookup.
  ASSERT_EQ(db.entries.size(), 5U);
  ASSERT_NE(iddb_by_name(db, "app"), nullptr);
  EXPECT_EQ(iddb_by_name(db, "app")->id, 1000U);
  EXPECT_EQ(iddb_by_id(db, 1000)->name, "app");
  EXPECT_EQ(iddb_by_name(db, "last")->id, 2000U);
  EXPECT_EQ(iddb_by_name(db, "nobody"), nullptr);
  // The second "app" line is hidden from lookups by name but still found by its own number, 1001.
  EXPECT_EQ(iddb_by_id(db, 1001)->name, "app");
  EXPECT_EQ(iddb_by_id(db, 5), nullptr);
}

class IdDbFile : public TestDir {};

TEST_F(IdDbFile, ReadsAFileAndTellsWhyNot)
{
  write_file(path("group"), "wheel:x:10:root\nusers:x:100:\n");
  IdDb db;
  ASSERT_EQ(iddb_read(path("group").c_str(), 4294967295UL, &db), 0);
  ASSERT_NE(iddb_by_name(db, "users"), nullptr);
  EXPECT_EQ(iddb_by_name(db, "users")->id, 100U);

  IdDb none;
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(iddb_read(path("missing").c_str(), 4294967295UL, &none), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // On Linux a directory can be opened read-only, and it is the read that fails with EISDIR.
  EXPECT_EQ(iddb_read(path("").c_str(), 4294967295UL, &none), -1);
  EXPECT_EQ(errno, EISDIR);
}

} // namespace
} // namespace qs::test

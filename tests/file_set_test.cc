/*
 * Checks the set that remembers files by name, inode and device. The fixture builds a fresh hash
 * table for each test from the triple functions; record_file fills it and seen_file queries it
 * with stat data of real files. The last test calls the comparison and hash functions directly,
 * without the table.
 */
#include "file-set.h"

#include "hash-triple.h"
#include "hash.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace qs {
namespace {

class FileSet : public test::TestDir {
protected:
  void SetUp() override
  {
    test::TestDir::SetUp();
    // With triple_free as the freer, hash_free in TearDown also releases the recorded entries.
    set_ = hash_initialize(61, nullptr, triple_hash, triple_compare, triple_free);
    ASSERT_NE(set_, nullptr);
  }
  void TearDown() override
  {
    // TearDown runs even when the assertion in SetUp fails, and set_ is then still null.
    if (set_)
      hash_free(set_);
    test::TestDir::TearDown();
  }
  Hash_table *set_ = nullptr;
};

TEST_F(FileSet, NullSetRecordsNothingAndSeesNothing)
{
  test::write_file(path("x"), "x");
  struct stat st = test::lstat_of(path("x"));
  record_file(nullptr, path("x").c_str(), &st);
  EXPECT_FALSE(seen_file(nullptr, path("x").c_str(), &st));
}

TEST_F(FileSet, RecordAndSee)
{
  test::write_file(path("x"), "x");
  test::write_file(path("y"), "y");
  // A hard link shares inode and device with x, so only the name can tell the two apart.
  ASSERT_EQ(link(path("x").c_str(), path("hard").c_str()), 0);
  struct stat x = test::lstat_of(path("x"));
  struct stat y = test::lstat_of(path("y"));

  std::string name = path("x");
  record_file(set_, name.c_str(), &x);
  name.assign(name.size(), '?'); // the set keeps its own copy
  EXPECT_TRUE(seen_file(set_, path("x").c_str(), &x));
  // Another inode under the recorded name, as after replacement.
  EXPECT_FALSE(seen_file(set_, path("x").c_str(), &y));
  // The same inode under another name (a hard link).
  EXPECT_FALSE(seen_file(set_, path("hard").c_str(), &x));
  EXPECT_FALSE(seen_file(set_, path("y").c_str(), &y));
}

TEST_F(FileSet, RecordingTwiceKeepsOneEntry)
{
  test::write_file(path("x"), "x");
  struct stat x = test::lstat_of(path("x"));
  record_file(set_, path("x").c_str(), &x);
  record_file(set_, path("x").c_str(), &x);
  EXPECT_EQ(hash_get_n_entries(set_), 1u);
  // With a single entry in the table, the first one found must be the one recorded.
  const F_triple *kept = static_cast<const F_triple *>(hash_get_first(set_));
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->name, path("x").c_str());
  EXPECT_EQ(kept->st_ino, x.st_ino);
  EXPECT_EQ(kept->st_dev, x.st_dev);

  // A different file must still raise the count, so the 1 above comes from matching, not from
  // refusing every later record.
  test::write_file(path("y"), "y");
  struct stat y = test::lstat_of(path("y"));
  record_file(set_, path("y").c_str(), &y);
  EXPECT_EQ(hash_get_n_entries(set_), 2u);
}

TEST_F(FileSet, TripleFunctions)
{
  test::write_file(path("x"), "x");
  struct stat x = test::lstat_of(path("x"));
  // The extra "/./" changes the spelling but still leads to the same directory entry.
  std::string plain = path("x"), dotted = dir_ + "/./x";
  F_triple a = {plain.data(), x.st_ino, x.st_dev};
  F_triple b = {dotted.data(), x.st_ino, x.st_dev};
  F_triple other_dev = {plain.data(), x.st_ino, x.st_dev + 1};
  F_triple other_ino = {plain.data(), x.st_ino + 1, x.st_dev};

  // Names that denote one entry match; the byte-wise comparison says no.
  EXPECT_TRUE(triple_compare(&a, &b));
  EXPECT_FALSE(triple_compare_ino_str(&a, &b));
  EXPECT_TRUE(triple_compare_ino_str(&a, &a));
  // Each of these differs from a in one number only, so a comparison that skipped the device or
  // the inode would fail here.
  for (const F_triple *t : {&other_dev, &other_ino}) {
    EXPECT_FALSE(triple_compare(&a, t));
    EXPECT_FALSE(triple_compare_ino_str(&a, t));
  }

  EXPECT_EQ(triple_hash_no_name(&a, 13), x.st_ino % 13);
  // The two spellings of one file must land in the same slot when the name is left out of the
  // hash.
  EXPECT_EQ(triple_hash_no_name(&a, 13), triple_hash_no_name(&b, 13));
  F_triple named = {const_cast<char *>("ab"), 5, 0};
  // hash_pjw("ab") is 49762; 49762 % 131 = 113; 113 ^ 5 = 116.
  EXPECT_EQ(triple_hash(&named, 131), 116u);
  // Inode 200 is larger than the 131 slots, so the result has to be reduced to 69 to be a valid
  // slot index; the 116 above was already in range.
  F_triple empty = {const_cast<char *>(""), 200, 0};
  EXPECT_EQ(triple_hash(&empty, 131), 200u % 131);
}

} // namespace
} // namespace qs

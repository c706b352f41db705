#include "cp-hash.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(CpHash, RememberLookupForget)
{
  // A table of its own, whatever earlier tests left.
  forget_all();
  hash_init();
  EXPECT_EQ(src_to_dest_lookup(1, 2), nullptr);
  // Forgetting a source that was never remembered changes nothing.
  forget_created(1, 2);

  EXPECT_EQ(remember_copied("dest/a", 1, 2), nullptr);
  EXPECT_EQ(remember_copied("dest/c", 1, 3), nullptr); // same inode, other device
  EXPECT_EQ(remember_copied("dest/d", 4, 2), nullptr);
  // A second copy of the same source answers the first name; it is not stored.
  char *earlier = remember_copied("dest/b", 1, 2);
  ASSERT_NE(earlier, nullptr);
  EXPECT_STREQ(earlier, "dest/a");
  EXPECT_STREQ(src_to_dest_lookup(1, 2), "dest/a");
  EXPECT_STREQ(src_to_dest_lookup(1, 3), "dest/c");

  forget_created(9, 9);
  forget_created(4, 3);
  EXPECT_STREQ(src_to_dest_lookup(1, 2), "dest/a");
  EXPECT_STREQ(src_to_dest_lookup(4, 2), "dest/d");

  forget_created(1, 2);
  EXPECT_EQ(src_to_dest_lookup(1, 2), nullptr);
  EXPECT_STREQ(src_to_dest_lookup(1, 3), "dest/c");
  // Once forgotten, the source counts as new again.
  EXPECT_EQ(remember_copied("dest/e", 1, 2), nullptr);
  EXPECT_STREQ(src_to_dest_lookup(1, 2), "dest/e");

  // Many sources: the table grows and keeps every one.
  char name[32];
  for (ino_t ino = 100; ino < 1100; ino++) {
    snprintf(name, sizeof name, "d/%lu", static_cast<unsigned long>(ino));
    ASSERT_EQ(remember_copied(name, ino, 7), nullptr);
  }
  EXPECT_STREQ(src_to_dest_lookup(555, 7), "d/555");
  EXPECT_STREQ(src_to_dest_lookup(1099, 7), "d/1099");
  // Leave an empty table, as the program always has one.
  forget_all();
  hash_init();
  EXPECT_EQ(src_to_dest_lookup(555, 7), nullptr);
}

} // namespace
} // namespace qs

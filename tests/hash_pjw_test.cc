#include "hash-pjw.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qs {
namespace {

TEST(HashPjw, Values)
{
  struct Case {
    const char *s;
    size_t n;
    size_t value;
  } cases[] = {
      {"", 13, 0},
      {"", SIZE_MAX, 0},
      {"a", SIZE_MAX, 97},
      // (97 rotated left by 9) + 98.
      {"ab", SIZE_MAX, 97 * 512 + 98},
      {"ab", 1000, (97 * 512 + 98) % 1000},
      // A byte of 255 counts as -1: 2^64 - 1, not 255.
      {"\xff", 1000, 615},
      // 0x80 is -128 = 0xffffffffffffff80; rotated left by 9 its top bits
      // come round to the bottom (0x...ff01ff) before 'a' is added.
      {"\x80"
       "a",
       SIZE_MAX, 0xffffffffffff0260u},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hash_pjw(c.s, c.n), c.value) << '"' << c.s << "\" " << c.n;
}

TEST(HashPjw, LongTextsRotateAllBits)
{
  // Eight characters shift the first one by 63 bits; the ninth brings its
  // bits round again, so a rotation, not a shift, keeps them apart.
  EXPECT_NE(hash_pjw("abcdefghi", SIZE_MAX), hash_pjw("bbcdefghi", SIZE_MAX));
  EXPECT_NE(hash_pjw("abcdefghijklmnopqrstuvwxyz", SIZE_MAX),
            hash_pjw("bbcdefghijklmnopqrstuvwxyz", SIZE_MAX));
}

} // namespace
} // namespace qs

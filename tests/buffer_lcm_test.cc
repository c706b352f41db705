#include "buffer-lcm.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qs {
namespace {

TEST(BufferLcm, Table)
{
  constexpr size_t big = SIZE_MAX;
  // The copy's limit: the largest signed size minus the alignment slop for a
  // page size of 8192.
  constexpr size_t copy_max = (SIZE_MAX >> 1) - (8192 + 7);
  struct Case {
    size_t a, b, max, result;
  } cases[] = {
      {65536, 65536, copy_max, 65536}, // equal block sizes of 64 KiB
      {65536, 4096, big, 65536},
      {4096, 6144, big, 12288},
      {3, 5, big, 15},
      {0, 0, big, 8192}, // no block sizes at all
      {0, 0, 100, 100},  // ... still capped
      {0, 4096, big, 4096},
      {4096, 0, big, 4096},
      {4096, 0, 1000, 1000},
      {3, 5, 15, 15}, // the limit itself is allowed
      {3, 5, 14, 3},  // above the limit: A
      {7, 11, 5, 5},  // ... capped
      // 14 * 2^59 and 9 * 2^59: the multiple wraps around to 30 * 2^59, which
      // is below the limit; only the overflow check sends it back to A.
      {size_t{14} << 59, size_t{9} << 59, big, size_t{14} << 59},
  };
  for (const auto &c : cases)
    EXPECT_EQ(buffer_lcm(c.a, c.b, c.max), c.result) << c.a << " " << c.b << " " << c.max;
}

TEST(BufferLcm, GcdAndLcm)
{
  struct Case {
    size_t u, v, gcd, lcm;
  } cases[] = {
      {12, 18, 6, 36},  {18, 12, 6, 36}, {7, 1, 1, 7}, {8192, 8, 8, 8192}, {4096, 8, 8, 4096},
      {17, 17, 17, 17}, {9, 28, 1, 252}, {0, 5, 5, 0}, {5, 0, 5, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(gcd(c.u, c.v), c.gcd) << c.u << " " << c.v;
    EXPECT_EQ(lcm(c.u, c.v), c.lcm) << c.u << " " << c.v;
  }
}

TEST(BufferLcm, PtrAlign)
{
  alignas(4096) static char buf[3 * 4096];
  struct Case {
    size_t offset, alignment, aligned;
  } cases[] = {
      {0, 4096, 0},       {1, 4096, 4096}, {4095, 4096, 4096}, {4096, 4096, 4096},
      {4097, 4096, 8192}, {5, 8, 8},       {8, 8, 8},          {7, 1, 7},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ptr_align(buf + c.offset, c.alignment), buf + c.aligned)
        << c.offset << " to " << c.alignment;

  // An alignment that is no power of two: the next multiple, at most
  // alignment - 1 bytes on.
  for (size_t offset = 0; offset < 100; offset++) {
    char *p = static_cast<char *>(ptr_align(buf + offset, 24));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 24, 0u) << offset;
    EXPECT_GE(p, buf + offset);
    EXPECT_LT(p, buf + offset + 24);
  }
}

} // namespace
} // namespace qs

#include "progress.h"

#include <gtest/gtest.h>

#include <string>

namespace qs::test {
namespace {

std::string format(uintmax_t done, uintmax_t total, uintmax_t bytes, const char *name,
                   unsigned width)
{
  char out[256];
  progress_format(done, total, bytes, name, width, out, sizeof out);
  return out;
}

// The counts, the amount in binary units, and a name that loses its start
// (never half a character) to fit the width.
TEST(ProgressLine, FitsTheWidth)
{
  EXPECT_EQ(format(3, 10, 512, "usr/bin/tool", 80), "3/10 files, 512 B written: usr/bin/tool");
  EXPECT_EQ(format(3, 0, 1536, "a", 80), "3 files, 1.5 KiB written: a");
  EXPECT_EQ(format(0, 1, 20ULL << 30, "img", 80), "0/1 files, 20.0 GiB written: img");
  EXPECT_EQ(format(1, 2, 0, "usr/share/doc/tool", 36), "1/2 files, 0 B written: .../doc/tool");
  EXPECT_EQ(format(1, 2, 0, "usr/share/doc/tool", 36).size(), 36U);
  // "é" is two bytes: the cut falls after it, not into it.
  EXPECT_EQ(format(1, 2, 0, "dir/\xc3\xa9t\xc3\xa9", 31), "1/2 files, 0 B written: ...t\xc3\xa9");
  // A terminal narrower than the counts shows what fits.
  EXPECT_EQ(format(1, 2, 0, "name", 8), "1/2 file");
}

} // namespace
} // namespace qs::test

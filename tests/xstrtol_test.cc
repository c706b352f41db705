/*
 * Runs xstrtoul over a table of texts and checks the error code and, unless the text is invalid,
 * the stored value.
 */
#include "xstrtol.h"

#include <gtest/gtest.h>

#include <climits>

namespace qs {
namespace {

TEST(Xstrtoul, NumberRuleOfOwnershipOptions)
{
  struct Case {
    const char *text;
    strtol_error err;
    unsigned long val;
  } cases[] = {
      {"500", LONGINT_OK, 500},
      {"0x10", LONGINT_OK, 16},
      {"0X1f", LONGINT_OK, 31},
      {"010", LONGINT_OK, 8},
      {"12x", LONGINT_OK, 12},
      {"  +7", LONGINT_OK, 7},
      {"0x", LONGINT_OK, 0},
      {"", LONGINT_INVALID, 0},
      {"-5", LONGINT_INVALID, 0},
      {" -0", LONGINT_INVALID, 0},
      {"x12", LONGINT_INVALID, 0},
      {"+", LONGINT_INVALID, 0},
      {"18446744073709551615", LONGINT_OK, ULONG_MAX},
      {"18446744073709551616", LONGINT_OVERFLOW, ULONG_MAX},
  };
  for (const auto &c : cases) {
    unsigned long v = 0;
    // Base 0 lets the prefix choose the base, so "010" gives 8 and "0x10" gives 16.
    EXPECT_EQ(xstrtoul(c.text, nullptr, 0, &v), c.err) << c.text;
    // An overflow still has its value checked: it must be ULONG_MAX.
    if (c.err != LONGINT_INVALID) {
      EXPECT_EQ(v, c.val) << c.text;
    }
  }
}

} // namespace
} // namespace qs

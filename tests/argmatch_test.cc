/*
 * Checks looking up a word in a null-terminated list, by exact match or by abbreviation, and the
 * messages printed when that fails. A lookup gives the index of the word, -1 for no match or -2
 * for an ambiguous one. Equal numbers in the table beside the list mark words as synonyms, which
 * decides both ambiguity and the grouping of the printed list. The message tests compare the whole
 * of stderr, so any change of wording or layout shows up.
 */
#include "argmatch.h"
#include "progname.h"

#include <gtest/gtest.h>

#include <string>

namespace qs {
namespace {

const char *const colours[] = {"red", "rose", "green", "grey", "gray", "blue", nullptr};
// Entry i belongs to colours[i]; the closing null has no value.
const int colour_vals[] = {1, 1, 2, 3, 3, 4};

TEST(Argmatch, ExactAbbreviationAmbiguous)
{
  struct Case {
    const char *arg;
    ptrdiff_t with_vals, without_vals;
  } cases[] = {
      {"red", 0, 0},  {"ro", 1, 1},     {"gree", 2, 2},    {"gra", 4, 4},
      {"r", 0, -2},                    // red and rose share a value: the first one is taken
      {"gr", -2, -2},                  // green differs from grey and gray
      {"g", -2, -2},  {"gre", -2, -2}, // green and grey differ
      {"blue", 5, 5}, {"Blue", -1, -1}, {"bluer", -1, -1}, {"x", -1, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(argmatch(c.arg, colours, colour_vals, sizeof colour_vals[0]), c.with_vals) << c.arg;
    // Without values no two words count as synonyms, so "r" becomes ambiguous here, though it gave
    // 0 above.
    EXPECT_EQ(argmatch(c.arg, colours, nullptr, 0), c.without_vals) << c.arg;
  }

  // An exact match wins over the abbreviations it is also a prefix of.
  const char *const words[] = {"ab", "abc", "abd", nullptr};
  // All values differ, so "a" cannot pass as an abbreviation of synonyms and must give -2.
  const int vals[] = {1, 2, 3};
  EXPECT_EQ(argmatch("ab", words, vals, sizeof vals[0]), 0);
  EXPECT_EQ(argmatch("a", words, vals, sizeof vals[0]), -2);
  // The empty word abbreviates everything.
  EXPECT_EQ(argmatch("", words, vals, sizeof vals[0]), -2);
}

class ArgmatchReport : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The expected messages begin with this name, so it is set before each test.
    set_program_name("qinstall");
  }
};

// The last argument picks the wording: -1 gives "invalid", -2 gives "ambiguous".
TEST_F(ArgmatchReport, InvalidAndAmbiguousLines)
{
  testing::internal::CaptureStderr();
  argmatch_invalid("colour", "pink", -1);
  argmatch_invalid("colour", "gr", -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qinstall: invalid argument 'pink' for 'colour'\n"
            "qinstall: ambiguous argument 'gr' for 'colour'\n");
}

TEST_F(ArgmatchReport, ValidListGroupsAdjacentSynonyms)
{
  testing::internal::CaptureStderr();
  argmatch_valid(colours, colour_vals, sizeof colour_vals[0]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Valid arguments are:\n"
                                                    "  - 'red', 'rose'\n"
                                                    "  - 'green'\n"
                                                    "  - 'grey', 'gray'\n"
                                                    "  - 'blue'\n");

  // Synonyms that are not neighbours get lines of their own.
  const char *const words[] = {"a", "b", "c", nullptr};
  // "c" shares the value of "a" but follows "b", so it starts a new line.
  const int vals[] = {1, 2, 1};
  testing::internal::CaptureStderr();
  argmatch_valid(words, vals, sizeof vals[0]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Valid arguments are:\n  - 'a'\n  - 'b'\n  - 'c'\n");
}

// Kept outside count_exit, which takes no arguments; the test resets it before use.
int exit_calls;
void count_exit()
{
  exit_calls++;
}

TEST_F(ArgmatchReport, XargmatchReportsThenCallsExitFunction)
{
  exit_calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(__xargmatch_internal("colour", "gree", colours, colour_vals, sizeof colour_vals[0],
                                 count_exit),
            2);
  EXPECT_EQ(exit_calls, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  // As count_exit returns, control comes back here with -1, even though the word was ambiguous and
  // argmatch itself gives -2.
  EXPECT_EQ(
      __xargmatch_internal("colour", "g", colours, colour_vals, sizeof colour_vals[0], count_exit),
      -1);
  EXPECT_EQ(exit_calls, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qinstall: ambiguous argument 'g' for 'colour'\n"
            "Valid arguments are:\n"
            "  - 'red', 'rose'\n"
            "  - 'green'\n"
            "  - 'grey', 'gray'\n"
            "  - 'blue'\n");
}

} // namespace
} // namespace qs

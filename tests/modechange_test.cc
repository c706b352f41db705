#include "modechange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace qs {
namespace {

struct Compiled {
  mode_change *changes;
  explicit Compiled(const char *text) : changes(mode_compile(text)) {}
  ~Compiled()
  {
    free(changes);
  }
  Compiled(const Compiled &) = delete;
  Compiled &operator=(const Compiled &) = delete;
};

// How the driver uses a compiled mode: oldmode 0 and umask 0, once for
// files and once for directories with the mask of controlled bits.
TEST(Modechange, DriverTable)
{
  struct Case {
    const char *text;
    mode_t file, dir, dir_bits;
  } cases[] = {
      {"755", 0755, 0755, 01777},
      {"0755", 0755, 0755, 01777},
      {"00755", 0755, 0755, 07777},
      {"4755", 04755, 04755, 05777},
      {"04755", 04755, 04755, 07777},
      {"7777", 07777, 07777, 07777},
      {"u=rwx,go=rx", 0755, 0755, 01777},
      {"=755", 0755, 0755, 07777},
      {"a+X", 0, 0111, 0111},
      {"+x", 0111, 0111, 0111},
      {"u+s", 04000, 04000, 04000},
      {"o+s", 0, 0, 0},
      {"+t", 01000, 01000, 01000},
      {"u=g", 0, 0, 0700},
      {"=", 0, 0, 01777},
      {"u+", 0, 0, 0},
  };
  for (const auto &c : cases) {
    Compiled m(c.text);
    ASSERT_NE(m.changes, nullptr) << c.text;
    mode_t file_bits = 0123;
    EXPECT_EQ(mode_adjust(0, false, 0, m.changes, nullptr), c.file) << c.text;
    mode_t dir_bits = 0123;
    EXPECT_EQ(mode_adjust(0, true, 0, m.changes, &dir_bits), c.dir) << c.text;
    EXPECT_EQ(dir_bits, c.dir_bits) << c.text;
    // The file result does not depend on whether the bits are asked for.
    EXPECT_EQ(mode_adjust(0, false, 0, m.changes, &file_bits), c.file) << c.text;
  }
}

TEST(Modechange, CompileAcceptsAndRejects)
{
  struct Case {
    const char *text;
    bool valid;
  } cases[] = {
      {"", false},      {"8", false},          {"755,", false},    {"0758", false},
      {"10000", false}, {"u", false},          {"u+x,", false},    {",u+x", false},
      {"u=755", false}, {"=755x", false},      {"u=gw", false},    {"y+x", false},
      {"u,g+x", false}, {"ur+x", false},       {"+8", false},      {"=77777", false},
      {"-w", true},     {"u-w+x", true},       {"=755,g+s", true}, {"000000644", true},
      {"07777", true},  {"ugoa=rwxXst", true}, {"u=g,o-u", true},  {"g+", true},
  };
  for (const auto &c : cases) {
    Compiled m(c.text);
    EXPECT_EQ(m.changes != nullptr, c.valid) << '"' << c.text << '"';
  }
}

TEST(Modechange, CompiledDirectives)
{
  Compiled num("000000644");
  ASSERT_NE(num.changes, nullptr);
  EXPECT_EQ(num.changes[0].op, '=');
  EXPECT_EQ(num.changes[0].flag, MODE_CHANGE_PLAIN);
  EXPECT_EQ(num.changes[0].affected, 07777u);
  EXPECT_EQ(num.changes[0].value, 0644u);
  EXPECT_EQ(num.changes[0].mentioned, 07777u);
  EXPECT_EQ(num.changes[1].flag, MODE_CHANGE_END);

  // Two actions in one clause share the who letters; X and a copy source
  // get their own kinds.
  Compiled sym("u-w+X,g=o");
  ASSERT_NE(sym.changes, nullptr);
  const mode_change *c = sym.changes;
  EXPECT_EQ(c[0].op, '-');
  EXPECT_EQ(c[0].flag, MODE_CHANGE_PLAIN);
  EXPECT_EQ(c[0].affected, 04700u);
  EXPECT_EQ(c[0].value, 0222u);
  EXPECT_EQ(c[0].mentioned, 0200u);
  EXPECT_EQ(c[1].op, '+');
  EXPECT_EQ(c[1].flag, MODE_CHANGE_COND_EXEC);
  EXPECT_EQ(c[1].affected, 04700u);
  EXPECT_EQ(c[1].value, 0u);
  EXPECT_EQ(c[2].op, '=');
  EXPECT_EQ(c[2].flag, MODE_CHANGE_COPY_CLASS);
  EXPECT_EQ(c[2].affected, 02070u);
  EXPECT_EQ(c[2].value, 0007u);
  EXPECT_EQ(c[3].flag, MODE_CHANGE_END);
}

// Starting modes other than 0, the umask, and directives applied in order.
TEST(Modechange, AdjustExistingModes)
{
  struct Case {
    const char *text;
    mode_t old;
    bool dir;
    mode_t umask, expected;
  } cases[] = {
      {"+w", 0444, false, 022, 0644},  // no who letters: the umask applies
      {"a+w", 0444, false, 022, 0666}, // who letters: it does not
      {"=rw", 0777, false, 027, 0640},
      {"-x", 0777, false, 011, 0677}, // the umask limits removal too
      {"a+X", 0644, false, 0, 0644},  // no execute bit yet
      {"a+X", 0744, false, 0, 0755},
      {"go=u", 0750, false, 0, 0777},
      {"o=g", 0640, false, 0, 0644},
      {"g=u-w", 0700, false, 0, 0750}, // the copy sees the mode before "-w"
      {"u-w+x,o=", 0647, false, 0, 0540},
      {"u=rw,u+x", 0, false, 0, 0700},
      {"g-s", 02755, true, 0, 0755},  // named set-ID bits change on directories
      {"755", 06700, true, 0, 06755}, // unnamed ones are kept
      {"00755", 06700, true, 0, 0755},
      {"u=rwx", 06000, true, 0, 06700},
      {"755", 0170644, false, 0, 0755}, // file type bits are dropped
  };
  for (const auto &c : cases) {
    Compiled m(c.text);
    ASSERT_NE(m.changes, nullptr) << c.text;
    EXPECT_EQ(mode_adjust(c.old, c.dir, c.umask, m.changes, nullptr), c.expected)
        << c.text << " on 0" << std::oct << c.old;
  }
}

} // namespace
} // namespace qs

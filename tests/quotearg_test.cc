#include "quotearg.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <malloc.h>
#include <string>
#include <vector>

namespace qs {
namespace {

// Switches the whole locale for the lifetime of the object and puts the
// previous one back afterwards.
class LocaleScope {
public:
  explicit LocaleScope(const char *name)
  {
    saved_ = setlocale(LC_ALL, nullptr);
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~LocaleScope()
  {
    setlocale(LC_ALL, saved_.c_str());
  }
  bool ok() const
  {
    return ok_;
  }

private:
  std::string saved_;
  bool ok_;
};

#define ENTER_LOCALE(scope, name)                                                                  \
  LocaleScope scope(name);                                                                         \
  if (!scope.ok())                                                                                 \
  GTEST_SKIP() << "locale " << name << " is not available"

// Byte-exact rendering for failure messages.
std::string visible(const std::string &s)
{
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "<%02x>", c);
      out += buf;
    }
  }
  return out;
}

struct Case {
  std::string in, out;
};

// Checks quote() on every case, and that measuring with no buffer gives the
// written length.
void check_quote_cases(const std::vector<Case> &cases)
{
  for (const auto &c : cases) {
    EXPECT_EQ(std::string(quote(c.in.c_str())), c.out)
        << visible(c.in) << " -> " << visible(quote(c.in.c_str()));
    size_t measured = quotearg_buffer_restyled(nullptr, 0, c.in.c_str(), SIZE_MAX,
                                               locale_quoting_style, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(measured, c.out.size()) << visible(c.in);
  }
}

TEST(QuoteargC, LocaleStyleByteRules)
{
  ENTER_LOCALE(scope, "C");
  check_quote_cases({
      {"", "''"},
      {"abc", "'abc'"},
      {"a b", "'a b'"},
      {"$x;*?&|<>(){}[]#~!\"%+,-./=^_`", "'$x;*?&|<>(){}[]#~!\"%+,-./=^_`'"},
      {"it's", "'it\\'s'"},
      {"a\nb", "'a\\nb'"},
      {"\t", "'\\t'"},
      {"a\\b", "'a\\\\b'"},
      {"\a\b\f\r\v", "'\\a\\b\\f\\r\\v'"},
      {"caf\xe9", "'caf\\351'"},
      {"\x01", "'\\001'"},
      {"\x7f", "'\\177'"},
      {"\x1b[0m", "'\\033[0m'"},
      {"\xff\x80", "'\\377\\200'"},
      {"user@host", "'user@host'"},
  });
}

TEST(QuoteargUtf8, LocaleStyleByteRules)
{
  ENTER_LOCALE(scope, "C.UTF-8");
  check_quote_cases({
      {"", "\u2018\u2019"},
      {"abc", "\u2018abc\u2019"},
      {"it's", "\u2018it's\u2019"},
      {"a\u2019b", "\u2018a\\\u2019b\u2019"},
      {"a\u2018b", "\u2018a\u2018b\u2019"},
      {"caf\u00e9", "\u2018caf\u00e9\u2019"},
      {"\u65e5\u672c", "\u2018\u65e5\u672c\u2019"},
      {"caf\xe9", "\u2018caf\\351\u2019"},
      {"\xe9x", "\u2018\\351x\u2019"},          // invalid: one byte, then go on
      {"a\xe2\x80", "\u2018a\\342\\200\u2019"}, // cut short at the end
      {"\xc2\x85", "\u2018\\302\\205\u2019"},   // valid but unprintable
      {"a\nb\\", "\u2018a\\nb\\\\\u2019"},
      {"user@host", "\u2018user@host\u2019"},
  });
}

TEST(QuoteargGb18030, Marks)
{
  ENTER_LOCALE(scope, "zh_CN.GB18030");
  EXPECT_STREQ(quote("a"), "\xa1\xae"
                           "a"
                           "\xa1\xaf");
}

TEST(QuoteargC, ClocaleAndCustomMarks)
{
  ENTER_LOCALE(scope, "C");
  EXPECT_STREQ(quotearg_n_style(0, clocale_quoting_style, "a\"b'c"), "\"a\\\"b'c\"");
  EXPECT_STREQ(quotearg_n_style(1, locale_quoting_style, "a\"b'c"), "'a\"b\\'c'");

  // A closing mark of several bytes is escaped only where it occurs whole.
  struct {
    const char *in, *out;
  } cases[] = {
      {"a>>b", "<<a\\>>b>>"},
      {"a>b", "<<a>b>>"},
      {"a>", "<<a>>>"},
      {"<<", "<<<<>>"},
  };
  char buf[64];
  for (const auto &c : cases) {
    size_t n = quotearg_buffer_restyled(buf, sizeof buf, c.in, SIZE_MAX, custom_quoting_style, 0,
                                        nullptr, "<<", ">>");
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out)) << c.in;
  }

  // Without the outer marks the closing mark is still escaped inside.
  size_t n = quotearg_buffer_restyled(buf, sizeof buf, "a>>b", SIZE_MAX, custom_quoting_style,
                                      QA_ELIDE_OUTER_QUOTES, nullptr, "<<", ">>");
  EXPECT_STREQ(buf, "a\\>>b");
  EXPECT_EQ(n, 5u);
}

TEST(QuoteargUtf8, ClocaleUsesLocaleMarks)
{
  ENTER_LOCALE(scope, "C.UTF-8");
  EXPECT_STREQ(quotearg_n_style(0, clocale_quoting_style, "a\"b"), "\u2018a\"b\u2019");
}

TEST(QuoteargC, ExplicitLengthWithNullBytes)
{
  ENTER_LOCALE(scope, "C");
  struct {
    quoting_style style;
    int flags;
    std::string in, out;
  } cases[] = {
      {locale_quoting_style, 0, std::string("a\0b", 3), "'a\\0b'"},
      {locale_quoting_style, 0,
       std::string("a\0"
                   "1",
                   3),
       "'a\\0001'"},
      {locale_quoting_style, QA_ELIDE_NULL_BYTES, std::string("\0", 1), "'\\0'"},
      {literal_quoting_style, QA_ELIDE_NULL_BYTES, std::string("a\0b\0", 4), "ab"},
      {literal_quoting_style, 0, std::string("a\0b", 3), std::string("a\0b", 3)},
      {literal_quoting_style, 0, "a\nb\xe9:", "a\nb\xe9:"},
  };
  for (const auto &c : cases) {
    char buf[32];
    memset(buf, 'X', sizeof buf);
    size_t n = quotearg_buffer_restyled(buf, sizeof buf, c.in.data(), c.in.size(), c.style, c.flags,
                                        nullptr, nullptr, nullptr);
    EXPECT_EQ(std::string(buf, n), c.out) << visible(c.in);
    EXPECT_EQ(buf[n], '\0') << visible(c.in);
    EXPECT_EQ(quotearg_buffer_restyled(nullptr, 0, c.in.data(), c.in.size(), c.style, c.flags,
                                       nullptr, nullptr, nullptr),
              c.out.size())
        << visible(c.in);
  }

  // Quoting into a slot always drops nulls where the style does not escape them.
  quoting_options lit = quoting_options_from_style(literal_quoting_style);
  EXPECT_STREQ(quotearg_n_options(0, "a\0b", 3, &lit), "ab");
}

TEST(QuoteargC, ShortBufferTakesPrefixOnly)
{
  ENTER_LOCALE(scope, "C");
  // The output stops at the buffer's end, with no terminating null when it
  // does not fit, and nothing past the buffer is touched.
  for (size_t size : {0u, 1u, 4u, 6u, 7u, 8u}) {
    char buf[16];
    memset(buf, 'X', sizeof buf);
    size_t n = quotearg_buffer_restyled(size ? buf : nullptr, size, "a\tb", SIZE_MAX,
                                        locale_quoting_style, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(n, 6u); // 'a\tb'
    std::string expect = std::string("'a\\tb'").substr(0, size);
    EXPECT_EQ(std::string(buf, std::min(size, n)), expect) << size;
    if (size > n) {
      EXPECT_EQ(buf[n], '\0') << size;
    }
    for (size_t i = size > n ? n + 1 : size; i < sizeof buf; ++i)
      EXPECT_EQ(buf[i], 'X') << size << " at " << i;
  }
}

TEST(QuoteargC, EscapeSetAndSetCharQuoting)
{
  ENTER_LOCALE(scope, "C");
  quoting_options o = quoting_options_from_style(locale_quoting_style);
  EXPECT_EQ(set_char_quoting(&o, ':', 1), 0);
  EXPECT_EQ(set_char_quoting(&o, ':', 3), 1); // only the low bit counts
  EXPECT_EQ(set_char_quoting(&o, '\xff', 1), 0);
  EXPECT_EQ(o.quote_these_too[':' / 32], 1u << (':' % 32));
  EXPECT_EQ(o.quote_these_too[7], 1u << 31);
  EXPECT_STREQ(quotearg_n_options(0, "a:b", SIZE_MAX, &o), "'a\\:b'");
  EXPECT_EQ(set_char_quoting(&o, ':', 0), 1);
  EXPECT_EQ(o.quote_these_too[':' / 32], 0u);
  EXPECT_STREQ(quotearg_n_options(0, "a:b", SIZE_MAX, &o), "'a:b'");

  // The literal style has no escapes, so the set does not apply.
  EXPECT_STREQ(quotearg_colon("host:/a:b::c"), "host:/a:b::c");
  EXPECT_STREQ(quotearg_colon("a\nb'\xe9"), "a\nb'\xe9");
}

TEST(QuoteargUtf8, ColonUnchanged)
{
  ENTER_LOCALE(scope, "C.UTF-8");
  EXPECT_STREQ(quotearg_colon("sys:object_r:a\u2019:s0"), "sys:object_r:a\u2019:s0");
}

TEST(QuoteargC, SlotsStayApart)
{
  ENTER_LOCALE(scope, "C");
  const char *first = quote_n(0, "src");
  const char *second = quote_n(1, "dst");
  EXPECT_STREQ(first, "'src'");
  EXPECT_STREQ(second, "'dst'");
  EXPECT_NE(first, second);

  const char *third = quote("other");
  EXPECT_STREQ(third, "'other'");
  EXPECT_STREQ(second, "'dst'");
  EXPECT_STREQ(first, "'other'"); // slot 0 is reused in place

  // A slot far beyond the others grows the vector without disturbing them.
  EXPECT_STREQ(quote_n(40, "far"), "'far'");
  EXPECT_STREQ(quote_n(1, "dst2"), "'dst2'");
  EXPECT_STREQ(first, "'other'");
}

TEST(QuoteargC, SlotBufferGrowsAndIsReused)
{
  ENTER_LOCALE(scope, "C");
  // Slot 0 holds at least 256 bytes from the start: a 255-byte result
  // (253 letters and the two marks) stays in the same buffer.
  const char *start = quote("x");
  std::string name253(253, 'n');
  EXPECT_EQ(quote(name253.c_str()), start);
  EXPECT_EQ(std::string(start), "'" + name253 + "'");

  for (size_t letters : {254u, 300u, 1000u}) {
    std::string name(letters, 'a');
    EXPECT_EQ(std::string(quote(name.c_str())), "'" + name + "'") << letters;
  }

  // A grown buffer is kept for shorter texts.
  std::string big(700, 'b');
  const char *grown = quote_n(3, big.c_str());
  EXPECT_EQ(std::string(grown), "'" + big + "'");
  EXPECT_EQ(quote_n(3, "short"), grown);
  EXPECT_STREQ(grown, "'short'");

  // A fresh slot is sized to its first text; a text that needs exactly that
  // many bytes leaves no room for the null byte and must grow it.
  EXPECT_STREQ(quote_n(4, "abcdefgh"), "'abcdefgh'");
  EXPECT_STREQ(quote_n(4, "abcdefghi"), "'abcdefghi'");
}

// Runs in a freshly started copy of the test program, so slot 0 is still on
// its initial static buffer whatever other tests did before.
bool slot0_short_names_do_not_allocate()
{
  const char *start = quote("x");
  quote_n(1, "y"); // growing the slot vector keeps slot 0's buffer
  quote_n(6, "z");
  struct mallinfo2 before = mallinfo2();
  const char *again = quote("short name");
  struct mallinfo2 after = mallinfo2();
  std::string name253(253, 'n'), name254(254, 'n');
  bool fits = quote(name253.c_str()) == start;  // 255 bytes and the null byte
  bool grows = quote(name254.c_str()) != start; // 256 bytes need a new buffer
  return again == start && before.uordblks == after.uordblks && fits && grows;
}

TEST(QuoteargC, Slot0StartsOnStaticBuffer)
{
  ENTER_LOCALE(scope, "C");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(slot0_short_names_do_not_allocate() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(QuoteargUtf8, ErrnoPreserved)
{
  ENTER_LOCALE(scope, "C.UTF-8");
  std::string big(300, 'e');
  errno = EDEADLK;
  quote("a");
  EXPECT_EQ(errno, EDEADLK);
  quote_n(9, big.c_str()); // new slot and a grown buffer
  EXPECT_EQ(errno, EDEADLK);
  quotearg_colon("a:b");
  EXPECT_EQ(errno, EDEADLK);
  // The character conversion fails on an invalid sequence and sets errno.
  quote_n(1, "bad\xe9"
             "x");
  EXPECT_EQ(errno, EDEADLK);
  quotearg_n_style(2, clocale_quoting_style, "\xe2\x80");
  EXPECT_EQ(errno, EDEADLK);
}

// A minimal compiled message catalogue (little- or big-endian as the host):
// header, the table of originals, the table of translations, the texts.
std::string make_catalogue(const std::vector<std::pair<std::string, std::string>> &sorted)
{
  uint32_t n = sorted.size();
  uint32_t orig_off = 28, trans_off = orig_off + 8 * n, text_off = trans_off + 8 * n;
  std::vector<uint32_t> words = {0x950412de, 0, n, orig_off, trans_off, 0, 0};
  std::string texts;
  std::vector<uint32_t> orig, trans;
  for (const auto &[msgid, msgstr] : sorted) {
    orig.push_back(msgid.size());
    orig.push_back(text_off + texts.size());
    texts += msgid + '\0';
  }
  for (const auto &[msgid, msgstr] : sorted) {
    trans.push_back(msgstr.size());
    trans.push_back(text_off + texts.size());
    texts += msgstr + '\0';
  }
  words.insert(words.end(), orig.begin(), orig.end());
  words.insert(words.end(), trans.begin(), trans.end());
  std::string out(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  return out + texts;
}

// Points the "quaystone" domain at a directory of catalogues and makes it
// the current one; puts everything back on destruction.
class CatalogueScope {
public:
  explicit CatalogueScope(const std::string &dir)
  {
    const char *lang = getenv("LANGUAGE");
    had_language_ = lang != nullptr;
    saved_language_ = lang ? lang : "";
    unsetenv("LANGUAGE");
    saved_domain_ = textdomain(nullptr);
    saved_binding_ = bindtextdomain("quaystone", nullptr);
    bindtextdomain("quaystone", dir.c_str());
    textdomain("quaystone");
  }
  ~CatalogueScope()
  {
    textdomain(saved_domain_.c_str());
    bindtextdomain("quaystone", saved_binding_.c_str());
    if (had_language_)
      setenv("LANGUAGE", saved_language_.c_str(), 1);
  }

private:
  bool had_language_;
  std::string saved_language_, saved_domain_, saved_binding_;
};

class QuoteargCatalogue : public test::TestDir {};

TEST_F(QuoteargCatalogue, TranslationSuppliesMarks)
{
  ENTER_LOCALE(scope, "C.UTF-8");
  // Catalogues are looked up under the locale's name; C.UTF-8 is also known
  // by its normalised name.
  std::string catalogue = make_catalogue({{"'", "\u00bb"}, {"`", "\u00ab"}});
  for (std::string dir : {"C.UTF-8", "C.utf8"}) {
    test::make_dir(path(dir));
    test::make_dir(path(dir + "/LC_MESSAGES"));
    test::write_file(path(dir + "/LC_MESSAGES/quaystone.mo"), catalogue);
  }
  {
    CatalogueScope catalogues(path());
    EXPECT_STREQ(gettext_quote("`", locale_quoting_style), "\u00ab");
    EXPECT_STREQ(gettext_quote("'", locale_quoting_style), "\u00bb");
    // The translated closing mark is the one escaped inside the name.
    EXPECT_STREQ(quote("a\u00bbb'\u2019"), "\u00aba\\\u00bbb'\u2019\u00bb");
  }
  EXPECT_STREQ(quote("a"), "\u2018a\u2019");
}

} // namespace
} // namespace qs

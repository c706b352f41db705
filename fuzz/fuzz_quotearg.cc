// Fuzzes quotearg_buffer_restyled in the C and a UTF-8 locale, and the
// slot functions built on it.
//
// Checks: the measured length (null buffer of size 0) equals the written
// length for any buffer size, writes stay inside the buffer, the result is
// null-terminated when there is room; the output equals a reference quoter
// written here; in the C locale every byte of the locale styles is
// printable ASCII; the output starts and ends with the quotation marks; the
// body decodes back to the input and never holds a bare closing mark; in
// the UTF-8 locale the output is valid text of printable characters.
//
// Input: a control byte (bit 0 UTF-8 locale, bits 1-3 style, bit 4 explicit
// length, bit 5 extra bytes to escape, bit 6 the drop-null-bytes flag), an
// auxiliary byte (custom marks, partial buffer size, slot), with bit 5 a
// count byte and that many bytes to escape, then the text.
#include "locale-init.h"
#include "quotearg.h"

#include "fuzz_check.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <string>

namespace {

using qs::quoting_style;

const char *const utf8_locale = "C.UTF-8";

// Custom marks. None begins with a backslash, a digit or one of the
// letters of the named escapes, whose escaped forms would read back as
// something else.
const struct {
  const char *left, *right;
} custom_marks[] = {
    {"<", ">"},   {"<<", ">>"}, {"\xc2\xab", "\xc2\xbb"},         {"[", "]]"},
    {"\"", "\""}, {"", ""},     {"\xe2\x80\x98", "\xe2\x80\x99"}, {"'", "'"},
};

bool in_set(const unsigned int *set, unsigned char c)
{
  return set && (set[c / 32] >> (c % 32)) & 1;
}

void octal(std::string &out, unsigned char b)
{
  out += '\\';
  out += static_cast<char>('0' + (b >> 6));
  out += static_cast<char>('0' + ((b >> 3) & 7));
  out += static_cast<char>('0' + (b & 7));
}

// The letter of the named escape of C, or 0.
char named_escape(unsigned char c)
{
  switch (c) {
  case '\a':
    return 'a';
  case '\b':
    return 'b';
  case '\f':
    return 'f';
  case '\n':
    return 'n';
  case '\r':
    return 'r';
  case '\t':
    return 't';
  case '\v':
    return 'v';
  default:
    return 0;
  }
}

// The quoted form of IN, from the quoting rules, for the literal style and
// for the styles that quote with backslash escapes between OPEN and CLOSE.
std::string ref_quote(const std::string &in, bool literal, int flags, const unsigned int *set,
                      const std::string &open, const std::string &close, bool utf8)
{
  std::string out;
  if (literal) {
    for (char c : in)
      if (!(c == '\0' && (flags & qs::QA_ELIDE_NULL_BYTES)))
        out += c;
    return out;
  }
  out = open;
  size_t n = in.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = in[i];
    bool right_quote = !close.empty() && in.compare(i, close.size(), close) == 0;
    if (c == '\0') {
      out += "\\0";
      if (i + 1 < n && '0' <= in[i + 1] && in[i + 1] <= '9')
        out += "00";
    } else if (named_escape(c)) {
      out += '\\';
      out += named_escape(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (0x20 <= c && c < 0x7f) {
      if (in_set(set, c) || right_quote)
        out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80 || !utf8) {
      octal(out, c);
    } else {
      mbstate_t st;
      memset(&st, 0, sizeof st);
      wchar_t w;
      size_t r = mbrtowc(&w, in.data() + i, n - i, &st);
      if (r == static_cast<size_t>(-1)) {
        octal(out, c);
      } else if (r == static_cast<size_t>(-2)) {
        for (; i < n; i++)
          octal(out, in[i]);
      } else {
        bool printable = iswprint(w);
        if (printable && right_quote)
          out += '\\';
        for (size_t k = 0; k < r; k++) {
          if (printable)
            out += in[i + k];
          else
            octal(out, in[i + k]);
        }
        i += r - 1;
      }
    }
  }
  return out + close;
}

// Decodes the body of a quoted text back into the bytes it stands for;
// false (with *WHY set) when a bare closing mark or a broken escape shows
// up.
bool decode(const std::string &body, const std::string &close, std::string *out, const char **why)
{
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] != '\\') {
      if (!close.empty() && body.compare(i, close.size(), close) == 0) {
        *why = "a bare closing mark inside the quoted text";
        return false;
      }
      *out += body[i];
      continue;
    }
    if (++i == body.size()) {
      *why = "a backslash at the end of the quoted text";
      return false;
    }
    char e = body[i];
    static const char letters[] = "abfnrtv";
    static const char controls[] = "\a\b\f\n\r\t\v";
    if (const char *l = e ? strchr(letters, e) : nullptr) {
      *out += controls[l - letters];
    } else if ('0' <= e && e <= '7') {
      unsigned v = 0;
      int nd = 0;
      for (; nd < 3 && i < body.size() && '0' <= body[i] && body[i] <= '7'; nd++, i++)
        v = 8 * v + (body[i] - '0');
      i--;
      if (v > 0xff || nd == 2 || (nd == 1 && v != 0)) {
        *why = "a malformed octal escape";
        return false;
      }
      *out += static_cast<char>(v);
    } else {
      *out += e;
    }
  }
  return true;
}

// True when S is valid text of printable characters in the current
// (multibyte) locale.
bool printable_text(const std::string &s)
{
  mbstate_t st;
  memset(&st, 0, sizeof st);
  for (size_t i = 0; i < s.size();) {
    wchar_t w;
    size_t r = mbrtowc(&w, s.data() + i, s.size() - i, &st);
    if (r == 0 || r > s.size() - i || !iswprint(w))
      return false;
    i += r;
  }
  return true;
}

size_t quote_into(char *buf, size_t size, const std::string &arg, bool explicit_len,
                  quoting_style style, int flags, const unsigned int *set, const char *left,
                  const char *right)
{
  return qs::quotearg_buffer_restyled(buf, size, arg.c_str(), explicit_len ? arg.size() : SIZE_MAX,
                                      style, flags, set, left, right);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Without the UTF-8 locale half of the checks would not run: refuse.
  if (!setlocale(LC_ALL, utf8_locale) || MB_CUR_MAX == 1 ||
      strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    fprintf(stderr, "fuzz_quotearg: the locale %s is missing\n", utf8_locale);
    exit(2);
  }
  setlocale(LC_ALL, "C");
  // Each input chooses the locale itself: the program's own set-up from the
  // environment must not replace it on the first quoting.
  qs::locale_ready = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  uint8_t ctl = data[0], aux = data[1];
  size_t pos = 2;
  bool utf8 = ctl & 1;
  unsigned sel = (ctl >> 1) & 7;
  quoting_style style = sel < 4    ? qs::locale_quoting_style
                        : sel == 4 ? qs::clocale_quoting_style
                        : sel == 5 ? qs::literal_quoting_style
                                   : qs::custom_quoting_style;
  bool explicit_len = ctl & 0x10;
  int flags = ctl & 0x40 ? qs::QA_ELIDE_NULL_BYTES : 0;

  unsigned int set_words[8] = {};
  const unsigned int *set = nullptr;
  if (ctl & 0x20) {
    set = set_words;
    size_t n = pos < size ? data[pos++] % 9 : 0;
    for (; n > 0 && pos < size; n--, pos++) {
      unsigned char c = data[pos];
      // Escaped digits and escape letters would read back as escapes.
      if (!(('0' <= c && c <= '9') || (c && strchr("abfnrtv", c))))
        set_words[c / 32] |= 1u << (c % 32);
    }
  }
  std::string arg(reinterpret_cast<const char *>(data) + pos, size - pos);
  if (!explicit_len)
    arg.resize(strlen(arg.c_str()));

  setlocale(LC_ALL, utf8 ? utf8_locale : "C");

  std::string open, close;
  const char *left = nullptr, *right = nullptr;
  if (style == qs::custom_quoting_style) {
    const auto &m = custom_marks[aux % (sizeof custom_marks / sizeof custom_marks[0])];
    left = m.left;
    right = m.right;
    open = left;
    close = right;
  } else if (utf8) {
    open = "\xe2\x80\x98";
    close = "\xe2\x80\x99";
  } else {
    open = close = style == qs::clocale_quoting_style ? "\"" : "'";
  }
  bool literal = style == qs::literal_quoting_style;

  size_t len = quote_into(nullptr, 0, arg, explicit_len, style, flags, set, left, right);
  char *full = static_cast<char *>(malloc(len + 1));
  size_t written = quote_into(full, len + 1, arg, explicit_len, style, flags, set, left, right);
  FUZZ_CHECK(written == len, "measured %zu bytes, wrote %zu", len, written);
  FUZZ_CHECK(full[len] == '\0', "the result is not null-terminated");
  std::string out(full, len);
  FUZZ_CHECK(strlen(full) == len || explicit_len, "a null byte inside the result");

  // A smaller buffer holds a prefix of the same result and nothing more;
  // an exactly sized heap block lets the address checker see any overrun.
  size_t part = aux % (len + 2);
  char *pbuf = part ? static_cast<char *>(malloc(part)) : nullptr;
  size_t plen = quote_into(pbuf, part, arg, explicit_len, style, flags, set, left, right);
  FUZZ_CHECK(plen == len, "with a %zu-byte buffer the length is %zu, not %zu", part, plen, len);
  FUZZ_CHECK(part == 0 || memcmp(pbuf, full, part < len + 1 ? part : len + 1) == 0,
             "a %zu-byte buffer holds something else than the result's start", part);
  free(pbuf);
  free(full);

  std::string expected = ref_quote(arg, literal, flags, set, open, close, utf8);
  if (out != expected) {
    qs::fuzz::dump("input", arg.data(), arg.size());
    qs::fuzz::dump("output", out.data(), out.size());
    qs::fuzz::dump("expected", expected.data(), expected.size());
    FUZZ_CHECK(false, "style %d in the %s locale: wrong quoted form", style, utf8 ? "UTF-8" : "C");
  }

  if (!literal) {
    FUZZ_CHECK(out.size() >= open.size() + close.size() && out.compare(0, open.size(), open) == 0 &&
                   out.compare(out.size() - close.size(), close.size(), close) == 0,
               "the result does not start and end with the quotation marks");
    std::string body = out.substr(open.size(), out.size() - open.size() - close.size());
    std::string decoded;
    const char *why = "";
    bool ok = decode(body, close, &decoded, &why);
    if (!ok || decoded != arg) {
      qs::fuzz::dump("input", arg.data(), arg.size());
      qs::fuzz::dump("output", out.data(), out.size());
      FUZZ_CHECK(false, "the quoted text does not read back: %s", ok ? "other bytes" : why);
    }
    if (style != qs::custom_quoting_style) {
      if (utf8) {
        FUZZ_CHECK(printable_text(out), "the result is not printable UTF-8 text");
      } else {
        for (unsigned char c : out)
          FUZZ_CHECK(0x20 <= c && c < 0x7f, "the byte 0x%02x in the C locale's result", c);
      }
    }
  }

  // The slot functions: the same text, errno untouched, every slot intact.
  int slot = (aux >> 4) & 3;
  if (style != qs::custom_quoting_style) {
    qs::quoting_options o = qs::quoting_options_from_style(style);
    o.flags = flags;
    if (set)
      memcpy(o.quote_these_too, set_words, sizeof set_words);
    errno = EXDEV;
    const char *other = qs::quotearg_n_options(slot ^ 1, "x", SIZE_MAX, &o);
    std::string other_copy = other;
    char *s = qs::quotearg_n_options(slot, arg.c_str(), explicit_len ? arg.size() : SIZE_MAX, &o);
    FUZZ_CHECK(errno == EXDEV, "quotearg_n_options changed errno");
    std::string with_null_flag =
        ref_quote(arg, literal, flags | qs::QA_ELIDE_NULL_BYTES, set, open, close, utf8);
    FUZZ_CHECK(memcmp(s, with_null_flag.c_str(), with_null_flag.size() + 1) == 0,
               "slot %d holds another text than the quoted form", slot);
    FUZZ_CHECK(other_copy == other, "quoting into slot %d changed slot %d", slot, slot ^ 1);
    if (style == qs::locale_quoting_style && !explicit_len) {
      std::string plain = ref_quote(arg, false, 0, nullptr, open, close, utf8);
      const char *q = qs::quote_n(slot, arg.c_str());
      FUZZ_CHECK(plain == q, "quote_n(%d) differs from the locale style", slot);
    }
  }
  return 0;
}

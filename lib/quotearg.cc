// Quoting of names in messages, and the numbered slots that hold the results.
#include "system.h"

#include "quotearg.h"

#include "xalloc.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>

namespace qs {

namespace {

constexpr unsigned int INT_BITS = sizeof(unsigned int) * CHAR_BIT;

// The options of quote and quote_n: locale style, nothing else.
const quoting_options quote_quoting_options = {locale_quoting_style, 0, {0}, nullptr, nullptr};

// The base that quotearg_colon copies and that a null options pointer means.
quoting_options default_quoting_options;

// One numbered result slot.
struct slotvec {
  size_t size;
  char *val;
};

// Slot 0 starts on a static buffer, so quoting a short name never allocates.
char slot0[256];
slotvec slotvec0 = {sizeof slot0, slot0};
slotvec *slotvec_ = &slotvec0;
int nslots = 1;

// Compares two texts ignoring the case of ASCII letters only, whatever the
// locale says about other bytes.
int c_strcasecmp(const char *s1, const char *s2)
{
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  const unsigned char *p1 = reinterpret_cast<const unsigned char *>(s1);
  const unsigned char *p2 = reinterpret_cast<const unsigned char *>(s2);
  int c1, c2;
  do {
    c1 = lower(*p1++);
    c2 = lower(*p2++);
  } while (c1 == c2 && c1 != '\0');
  return c1 - c2;
}

} // namespace

const char *locale_charset()
{
  locale_ensure();
  const char *codeset = nl_langinfo(CODESET);
  // An unknown encoding is reported as empty; treat it as plain ASCII.
  return codeset && *codeset ? codeset : "ASCII";
}

const char *gettext_quote(const char *msgid, quoting_style s)
{
  // A translation may supply its own marks.
  const char *translation = _(msgid);
  if (translation != msgid)
    return translation;

  bool opening = msgid[0] == '`';
  const char *charset = locale_charset();
  if (c_strcasecmp(charset, "UTF-8") == 0)
    return opening ? "\xe2\x80\x98" : "\xe2\x80\x99";
  if (c_strcasecmp(charset, "GB18030") == 0)
    return opening ? "\xa1\xae" : "\xa1\xaf";
  return s == clocale_quoting_style ? "\"" : "'";
}

int set_char_quoting(quoting_options *o, char c, int i)
{
  unsigned char uc = c;
  unsigned int *p = (o ? o : &default_quoting_options)->quote_these_too + uc / INT_BITS;
  int shift = uc % INT_BITS;
  int r = (*p >> shift) & 1;
  *p ^= static_cast<unsigned int>((i & 1) ^ r) << shift;
  return r;
}

quoting_options quoting_options_from_style(quoting_style style)
{
  quoting_options o = {};
  o.style = style;
  return o;
}

size_t quotearg_buffer_restyled(char *buffer, size_t buffersize, const char *arg, size_t argsize,
                                quoting_style style, int flags, const unsigned int *quote_these_too,
                                const char *left_quote, const char *right_quote)
{
  // The marks, the character classes and the multibyte encoding are the
  // locale's.
  locale_ensure();
  size_t len = 0;
  const char *quote_string = nullptr;
  size_t quote_string_len = 0;
  bool backslash_escapes = false;
  bool unibyte_locale = MB_CUR_MAX == 1;
  bool elide_outer_quotes = (flags & QA_ELIDE_OUTER_QUOTES) != 0;

  // Stores one byte if it fits; counts it either way, so a buffer of size 0
  // measures the result.
  auto emit = [&](unsigned char c) {
    if (len < buffersize)
      buffer[len] = c;
    ++len;
  };
  auto emit_text = [&](const char *s) {
    for (; *s; ++s)
      emit(*s);
  };

  switch (style) {
  case literal_quoting_style:
    elide_outer_quotes = false;
    break;

  case locale_quoting_style:
  case clocale_quoting_style:
  case custom_quoting_style:
    if (style != custom_quoting_style) {
      // TRANSLATORS: the opening quotation mark of quoted names, and below it
      // the closing one. Leave them untranslated to get the marks of the
      // locale's encoding (U+2018 and U+2019 in UTF-8, "'" elsewhere).
      left_quote = gettext_quote(N_("`"), style);
      right_quote = gettext_quote(N_("'"), style);
    } else if (!left_quote || !right_quote) {
      abort();
    }
    if (!elide_outer_quotes)
      emit_text(left_quote);
    backslash_escapes = true;
    quote_string = right_quote;
    quote_string_len = strlen(quote_string);
    break;

  default:
    // The shell and C styles are never used by this program and are not
    // built; anything else is not a style at all.
    abort();
  }

  const unsigned char *in = reinterpret_cast<const unsigned char *>(arg);

  // The literal style copies every byte; only null bytes may be dropped.
  if (!backslash_escapes) {
    for (size_t i = 0; argsize == SIZE_MAX ? in[i] != '\0' : i < argsize; ++i)
      if (!(in[i] == '\0' && (flags & QA_ELIDE_NULL_BYTES)))
        emit(in[i]);
    if (len < buffersize)
      buffer[len] = '\0';
    return len;
  }

  for (size_t i = 0; argsize == SIZE_MAX ? in[i] != '\0' : i < argsize; ++i) {
    unsigned char c = in[i];

    // Does the closing mark start here? Then it must be escaped, or the
    // reader would see the quoted text end early.
    bool is_right_quote = false;
    if (quote_string_len && c == static_cast<unsigned char>(quote_string[0])) {
      if (quote_string_len > 1 && argsize == SIZE_MAX)
        argsize = strlen(arg);
      if (quote_string_len == 1 ||
          (i + quote_string_len <= argsize && memcmp(arg + i, quote_string, quote_string_len) == 0))
        is_right_quote = true;
    }

    switch (c) {
    case '\0':
      // Only reached with an explicit length. A following digit would be
      // read as part of a short octal escape, so use the full three digits.
      emit('\\');
      emit('0');
      if (i + 1 < argsize && '0' <= in[i + 1] && in[i + 1] <= '9') {
        emit('0');
        emit('0');
      }
      continue;

    case '\a':
      emit('\\');
      emit('a');
      continue;
    case '\b':
      emit('\\');
      emit('b');
      continue;
    case '\f':
      emit('\\');
      emit('f');
      continue;
    case '\n':
      emit('\\');
      emit('n');
      continue;
    case '\r':
      emit('\\');
      emit('r');
      continue;
    case '\t':
      emit('\\');
      emit('t');
      continue;
    case '\v':
      emit('\\');
      emit('v');
      continue;

    case '\\':
      emit('\\');
      emit('\\');
      continue;

    case ' ':
    case '!':
    case '"':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'G':
    case 'H':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'M':
    case 'N':
    case 'O':
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
    case 'T':
    case 'U':
    case 'V':
    case 'W':
    case 'X':
    case 'Y':
    case 'Z':
    case '[':
    case ']':
    case '^':
    case '_':
    case '`':
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'h':
    case 'i':
    case 'j':
    case 'k':
    case 'l':
    case 'm':
    case 'n':
    case 'o':
    case 'p':
    case 'q':
    case 'r':
    case 's':
    case 't':
    case 'u':
    case 'v':
    case 'w':
    case 'x':
    case 'y':
    case 'z':
    case '{':
    case '|':
    case '}':
    case '~':
      // Printable in every locale: no character examination needed.
      break;

    default: {
      // The at sign, control bytes and bytes above 127: find out which
      // character starts here and whether it can be shown.
      size_t m;
      bool printable;
      if (unibyte_locale) {
        m = 1;
        printable = isprint(c) != 0;
      } else {
        if (argsize == SIZE_MAX)
          argsize = strlen(arg);
        mbstate_t state;
        memset(&state, 0, sizeof state);
        m = 0;
        printable = true;
        do {
          wchar_t w;
          size_t bytes = mbrtowc(&w, arg + i + m, argsize - (i + m), &state);
          if (bytes == 0)
            break;
          if (bytes == static_cast<size_t>(-1)) {
            printable = false;
            break;
          }
          if (bytes == static_cast<size_t>(-2)) {
            printable = false;
            while (i + m < argsize && in[i + m] != '\0')
              ++m;
            break;
          }
          if (!iswprint(w))
            printable = false;
          m += bytes;
        } while (!mbsinit(&state));
      }

      if (m > 1 || !printable) {
        if (m == 0)
          m = 1;
        for (size_t k = 0; k < m; ++k) {
          unsigned char b = in[i + k];
          if (!printable) {
            emit('\\');
            emit('0' + (b >> 6));
            emit('0' + ((b >> 3) & 7));
            emit('0' + (b & 7));
          } else {
            if (k == 0 && is_right_quote)
              emit('\\');
            emit(b);
          }
        }
        i += m - 1;
        continue;
      }
      break;
    }
    }

    // A printable single byte: escaped when asked for or when it is the
    // closing mark.
    if ((quote_these_too && (quote_these_too[c / INT_BITS] >> (c % INT_BITS)) & 1) ||
        is_right_quote)
      emit('\\');
    emit(c);
  }

  if (!elide_outer_quotes)
    emit_text(quote_string);

  if (len < buffersize)
    buffer[len] = '\0';
  return len;
}

char *quotearg_n_options(int n, const char *arg, size_t argsize, const quoting_options *o)
{
  int saved_errno = errno;

  if (n < 0)
    abort();

  if (nslots <= n) {
    size_t new_nslots = static_cast<size_t>(n) + 1;
    if (SIZE_MAX / sizeof(slotvec) < new_nslots)
      xalloc_die();
    bool preallocated = slotvec_ == &slotvec0;
    slotvec_ = static_cast<slotvec *>(
        xnrealloc(preallocated ? nullptr : slotvec_, new_nslots, sizeof(slotvec)));
    if (preallocated)
      slotvec_[0] = slotvec0;
    memset(slotvec_ + nslots, 0, (new_nslots - nslots) * sizeof(slotvec));
    nslots = static_cast<int>(new_nslots);
  }

  slotvec &slot = slotvec_[n];
  int flags = o->flags | QA_ELIDE_NULL_BYTES;
  size_t qsize = quotearg_buffer_restyled(slot.val, slot.size, arg, argsize, o->style, flags,
                                          o->quote_these_too, o->left_quote, o->right_quote);
  if (slot.size <= qsize) {
    slot.size = qsize + 1;
    if (slot.val != slot0)
      free(slot.val);
    slot.val = xcharalloc(slot.size);
    quotearg_buffer_restyled(slot.val, slot.size, arg, argsize, o->style, flags, o->quote_these_too,
                             o->left_quote, o->right_quote);
  }

  errno = saved_errno;
  return slot.val;
}

const char *quotearg_n_style(int n, quoting_style s, const char *arg)
{
  if (s == custom_quoting_style)
    abort();
  quoting_options o = quoting_options_from_style(s);
  return quotearg_n_options(n, arg, SIZE_MAX, &o);
}

const char *quote_n(int n, const char *arg)
{
  return quotearg_n_options(n, arg, SIZE_MAX, &quote_quoting_options);
}

const char *quote(const char *arg)
{
  return quote_n(0, arg);
}

const char *quotearg_colon(const char *arg)
{
  quoting_options o = default_quoting_options;
  set_char_quoting(&o, ':', 1);
  return quotearg_n_options(0, arg, SIZE_MAX, &o);
}

} // namespace qs

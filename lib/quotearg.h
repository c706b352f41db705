// Quoting of names in messages.
#ifndef QS_QUOTEARG_H
#define QS_QUOTEARG_H

#include <cstddef>

namespace qs {

enum quoting_style {
  literal_quoting_style = 0,
  shell_quoting_style = 1,
  shell_always_quoting_style = 2,
  c_quoting_style = 3,
  c_maybe_quoting_style = 4,
  escape_quoting_style = 5,
  locale_quoting_style = 6,
  clocale_quoting_style = 7,
  custom_quoting_style = 8
};

// Flag bits of quoting_options::flags.
enum quoting_flags {
  QA_ELIDE_NULL_BYTES = 0x01,
  QA_ELIDE_OUTER_QUOTES = 0x02,
  QA_SPLIT_TRIGRAPHS = 0x04
};

struct quoting_options {
  quoting_style style;
  int flags;
  unsigned int quote_these_too[(255 / 32) + 1]; // 256-bit set of extra bytes to escape
  const char *left_quote;
  const char *right_quote;
};

// Every function returning a quoted text returns a slot's buffer, valid until
// the next call with the same slot number. None of them changes errno.
const char *quote(const char *arg);                                    // quote_n(0, arg)
const char *quote_n(int n, const char *arg);                           // locale style into slot n
const char *quotearg_n_style(int n, quoting_style s, const char *arg); // custom style aborts
const char *quotearg_colon(const char *arg); // literal, ':' added to the set
// Quotes ARG (ARGSIZE bytes; SIZE_MAX: up to its null byte) under O into
// slot N, growing the slot as needed; null bytes are dropped where O's style
// does not escape them. A negative N aborts.
char *quotearg_n_options(int n, const char *arg, size_t argsize, const quoting_options *o);

// Writes the quoted form of ARG (ARGSIZE bytes, or up to its null byte when
// ARGSIZE is SIZE_MAX) into BUFFER as far as BUFFERSIZE allows, null-terminated
// when room is left; returns the full length of the quoted form. Only the
// literal, locale, clocale and custom styles are built; any other style aborts.
size_t quotearg_buffer_restyled(char *buffer, size_t buffersize, const char *arg, size_t argsize,
                                quoting_style style, int flags, const unsigned int *quote_these_too,
                                const char *left_quote, const char *right_quote);

// The opening (msgid "`") or closing (msgid "'") quotation mark for the
// current locale under STYLE.
const char *gettext_quote(const char *msgid, quoting_style s);

// Sets the bit of byte C in O's quote_these_too set (O null: the defaults) to
// the low bit of I; returns the previous bit.
int set_char_quoting(quoting_options *o, char c, int i);

// An options record with STYLE and everything else zero.
quoting_options quoting_options_from_style(quoting_style style);

// Name of the locale's character encoding.
const char *locale_charset();

} // namespace qs

#endif

// Reading unsigned numbers from option arguments.
#ifndef QS_XSTRTOL_H
#define QS_XSTRTOL_H

namespace qs {

enum strtol_error {
  LONGINT_OK = 0,
  LONGINT_OVERFLOW = 1, // out of the range of unsigned long
  LONGINT_INVALID_SUFFIX_CHAR = 2,
  LONGINT_INVALID = 4, // no number, a sign, or another strtoul error
};

// Reads S as an unsigned long in BASE (0: C syntax, with 0x and leading 0)
// into *VAL: leading white space skipped, a "-" refused, no size suffixes.
// Characters after the number are not examined. *PTR, when PTR is not
// null, receives the end of the number.
strtol_error xstrtoul(const char *s, char **ptr, int base, unsigned long *val);

// Reads S, decimal digits only, as a count of at least 1 into *VAL; a
// number above MAX (more than fits) reads as MAX. False for anything else:
// no digit, another character, or 0.
bool decimal_count(const char *s, unsigned long long max, unsigned long long *val);

} // namespace qs

#endif

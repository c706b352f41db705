#include "xstrtol.h"

#include "locale-init.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qs {

bool decimal_count(const char *s, unsigned long long max, unsigned long long *val)
{
  unsigned long long n = 0;
  const char *p = s;
  for (; '0' <= *p && *p <= '9'; p++)
    n = n > (max - 9) / 10 ? max : std::min(max, n * 10 + (*p - '0'));
  *val = n;
  return p != s && *p == '\0' && n != 0;
}

strtol_error xstrtoul(const char *s, char **ptr, int base, unsigned long *val)
{
  char *t_ptr;
  char **p = (ptr ? ptr : &t_ptr);

  const char *q = s;
  while (isspace(static_cast<unsigned char>(*q)))
    q++;
  if (static_cast<unsigned char>(*q) >= 0x80 && !locale_ready) {
    // Whether a byte outside ASCII is white space is the locale's to say
    // (strtoul skips what it calls so).
    locale_ensure();
    for (q = s; isspace(static_cast<unsigned char>(*q));)
      q++;
  }
  if (*q == '-') {
    // strtoul would silently negate.
    *p = const_cast<char *>(s);
    return LONGINT_INVALID;
  }

  errno = 0;
  unsigned long tmp = strtoul(s, p, base);
  if (*p == s)
    return LONGINT_INVALID;
  if (errno != 0) {
    if (errno != ERANGE)
      return LONGINT_INVALID;
    *val = tmp;
    return LONGINT_OVERFLOW;
  }
  *val = tmp;
  return LONGINT_OK;
}

} // namespace qs

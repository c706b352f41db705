// Checks for the fuzz targets: a failed property prints what was expected
// and aborts, which libFuzzer records as a finding with the input saved.
#ifndef QS_FUZZ_CHECK_H
#define QS_FUZZ_CHECK_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qs::fuzz {

[[noreturn, gnu::format(printf, 3, 4)]] inline void fail(const char *file, int line,
                                                         const char *fmt, ...)
{
  fprintf(stderr, "%s:%d: property violated: ", file, line);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  abort();
}

// Writes LEN bytes of S to standard error with non-printable bytes in hex.
inline void dump(const char *label, const void *s, size_t len)
{
  const unsigned char *p = static_cast<const unsigned char *>(s);
  fprintf(stderr, "%s (%zu bytes): \"", label, len);
  for (size_t i = 0; i < len; i++) {
    if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\' && p[i] != '"')
      fputc(p[i], stderr);
    else
      fprintf(stderr, "\\x%02x", p[i]);
  }
  fputs("\"\n", stderr);
}

} // namespace qs::fuzz

#define FUZZ_CHECK(cond, ...)                                                                      \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      ::qs::fuzz::fail(__FILE__, __LINE__, __VA_ARGS__);                                           \
  } while (0)

#endif

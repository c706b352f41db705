// Fuzzes the -o/-g number rule, xstrtoul(text, ..., 0, &value), against a
// reference parse written here: leading white space, no "-", an optional
// "+", then a C number (0x or 0X hexadecimal, a leading 0 octal, decimal
// otherwise) read as far as its digits go; no digit is invalid, a value
// beyond unsigned long is an overflow. (The driver then refuses values
// above 4294967295 itself.)
//
// Input: the text, up to the first null byte.
#include "xstrtol.h"

#include "fuzz_check.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

int digit_value(char c)
{
  if ('0' <= c && c <= '9')
    return c - '0';
  if ('a' <= c && c <= 'f')
    return c - 'a' + 10;
  if ('A' <= c && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// The C locale's white space.
bool is_space(char c)
{
  return c == ' ' || ('\t' <= c && c <= '\r');
}

qs::strtol_error reference(const char *s, const char **end, unsigned long *val)
{
  const char *p = s;
  *end = s;
  while (is_space(*p))
    p++;
  if (*p == '-')
    return qs::LONGINT_INVALID;
  if (*p == '+')
    p++;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  if (digit_value(*p) >= base)
    return qs::LONGINT_INVALID;
  unsigned long v = 0;
  bool overflow = false;
  for (; digit_value(*p) < base; p++)
    overflow |=
        __builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, digit_value(*p), &v);
  *end = p;
  *val = overflow ? ULONG_MAX : v;
  return overflow ? qs::LONGINT_OVERFLOW : qs::LONGINT_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();

  const char *want_end;
  unsigned long want = 0;
  qs::strtol_error want_err = reference(s, &want_end, &want);

  char *end = nullptr;
  unsigned long got = 0;
  qs::strtol_error err = qs::xstrtoul(s, &end, 0, &got);
  FUZZ_CHECK(err == want_err, "xstrtoul(\"%s\") gave %d, expected %d", s, err, want_err);
  FUZZ_CHECK(end == want_end, "xstrtoul(\"%s\") stopped at offset %td, expected %td", s, end - s,
             want_end - s);
  FUZZ_CHECK(err != qs::LONGINT_OK || got == want, "xstrtoul(\"%s\") read %lu, expected %lu", s,
             got, want);

  // The driver's call, without an end pointer, reads the same.
  unsigned long id = 0;
  qs::strtol_error id_err = qs::xstrtoul(s, nullptr, 0, &id);
  FUZZ_CHECK(id_err == err && (err != qs::LONGINT_OK || id == got),
             "xstrtoul(\"%s\") without an end pointer gave %d (%lu), with one %d (%lu)", s, id_err,
             id, err, got);
  return 0;
}

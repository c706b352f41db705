/*
 * Resolves a command-line word to an index in a null-terminated word list and reports words that
 * do not resolve. The lookup gives an index or a negative code; the wrapper hands that code to the
 * reporter, lists the accepted words, then calls the supplied exit function.
 */
#include "argmatch.h"

#include "error.h"
#include "quotearg.h"
#include "system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qs {

void __argmatch_die()
{
  exit(EXIT_FAILURE);
}

void (*argmatch_die)() = __argmatch_die;

namespace {

const char *value_at(const void *vallist, size_t valsize, size_t i)
{
  return static_cast<const char *>(vallist) + valsize * i;
}

} // namespace

ptrdiff_t argmatch(const char *arg, const char *const *arglist, const void *vallist, size_t valsize)
{
  size_t arglen = strlen(arg);
  ptrdiff_t matchind = -1;
  bool ambiguous = false;

  for (size_t i = 0; arglist[i]; i++) {
    // Only ARG's length is compared, so an empty ARG matches every word.
    if (strncmp(arglist[i], arg, arglen) != 0)
      continue;
    // An exact match wins even if earlier words already made ARG ambiguous.
    if (strlen(arglist[i]) == arglen)
      return i;
    // Later candidates are compared with the first: for "none" and "never", "n" gives 0 if their
    // values are equal, otherwise -2.
    if (matchind == -1)
      matchind = i;
    else if (vallist == nullptr || memcmp(value_at(vallist, valsize, matchind),
                                          value_at(vallist, valsize, i), valsize) != 0)
      ambiguous = true;
  }
  return ambiguous ? -2 : matchind;
}

void argmatch_invalid(const char *context, const char *value, ptrdiff_t problem)
{
  const char *format =
      (problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s"));
  // Separate slots keep both quoted strings intact until error() formats them.
  error(0, 0, format, quotearg_n_style(0, locale_quoting_style, value), quote_n(1, context));
}

void argmatch_valid(const char *const *arglist, const void *vallist, size_t valsize)
{
  const char *last_val = nullptr;

  fputs(_("Valid arguments are:"), stderr);
  for (size_t i = 0; arglist[i]; i++) {
    const char *val = (vallist ? value_at(vallist, valsize, i) : nullptr);
    // The first test keeps the null last_val out of memcmp; only adjacent equal values share a
    // line.
    if (i == 0 || val == nullptr || memcmp(last_val, val, valsize) != 0) {
      fprintf(stderr, "\n  - %s", quote(arglist[i]));
      last_val = val;
    } else {
      fprintf(stderr, ", %s", quote(arglist[i]));
    }
  }
  putc('\n', stderr);
}

ptrdiff_t __xargmatch_internal(const char *context, const char *arg, const char *const *arglist,
                               const void *vallist, size_t valsize, void (*exit_fn)())
{
  ptrdiff_t res = argmatch(arg, arglist, vallist, valsize);
  if (res >= 0)
    return res;

  argmatch_invalid(context, arg, res);
  argmatch_valid(arglist, vallist, valsize);
  (*exit_fn)();
  return -1;
}

} // namespace qs

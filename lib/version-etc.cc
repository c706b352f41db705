/*
 * Prints the --version text, with all the output done in version_etc_arn. The other entry points
 * differ only in how they receive the authors: version_etc collects its arguments into a va_list,
 * version_etc_va copies that into a bounded array, and version_etc_ar counts an array up to its
 * null. Each ends by passing an explicit count on.
 */
#include "version-etc.h"

#include "system.h"

#include <cstdlib>

namespace qs {

// Only marked here, as a constant initializer; version_etc_arn looks the translation up when it
// prints.
const char version_etc_copyright[] = N_("Copyright %s %d the quaystone developers.");

namespace {
// Ten slots are enough: nine names are printed at most, and a tenth only selects the "and others"
// wording. Of twelve names, ten are stored and nine shown.
constexpr size_t max_authors = 10;
}

void version_etc_arn(FILE *stream, const char *command_name, const char *package,
                     const char *version, const char *const *authors, size_t n_authors)
{
  if (command_name)
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  else
    fprintf(stream, "%s %s\n", package, version);

  // TRANSLATORS: the copyright mark; use a circled C where the charset has one.
  fprintf(stream, _(version_etc_copyright), _("(C)"), COPYRIGHT_YEAR);
  fputs("\n", stream);
  fputs(_("License MIT: <https://opensource.org/license/mit>.\n"
          "This is free software: you are free to change and redistribute it.\n"
          "There is NO WARRANTY, to the extent permitted by law.\n"),
        stream);
  fputs("\n", stream);

  const char *const *a = authors;
  // Each count has a complete sentence of its own, so a translation can arrange the names and
  // conjunctions as its language needs.
  switch (n_authors) {
  case 0:
    // An empty list from the other entry points ends here too, after the version and licence text
    // has been written to the stream.
    abort();
  case 1:
    fprintf(stream, _("Written by %s.\n"), a[0]);
    break;
  case 2:
    fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
    break;
  case 3:
    fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
    break;
  case 4:
    fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
    break;
  case 5:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
    break;
  case 6:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3], a[4],
            a[5]);
    break;
  case 7:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
            a[4], a[5], a[6]);
    break;
  case 8:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3],
            a[4], a[5], a[6], a[7]);
    break;
  case 9:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2],
            a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  default:
    // More than nine names: the first nine and "others".
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"), a[0], a[1],
            a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  }
}

void version_etc_ar(FILE *stream, const char *command_name, const char *package,
                    const char *version, const char *const *authors)
{
  size_t n = 0;
  while (authors[n])
    n++;
  version_etc_arn(stream, command_name, package, version, authors, n);
}

void version_etc_va(FILE *stream, const char *command_name, const char *package,
                    const char *version, va_list authors)
{
  const char *names[max_authors];
  size_t n = 0;
  // The bound is tested first, so no eleventh argument is fetched. A full array holds no
  // terminating null, which is why the count is passed on.
  while (n < max_authors && (names[n] = va_arg(authors, const char *)) != nullptr)
    n++;
  version_etc_arn(stream, command_name, package, version, names, n);
}

void version_etc(FILE *stream, const char *command_name, const char *package, const char *version,
                 ...)
{
  va_list authors;
  va_start(authors, version);
  version_etc_va(stream, command_name, package, version, authors);
  va_end(authors);
}

} // namespace qs

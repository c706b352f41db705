/*
 * Signs printf-style messages with the shared program name.
 */
#include "prog-fprintf.h"

#include "progname.h"

#include <cstdarg>

namespace qs {

void prog_fprintf(FILE *fp, const char *format, ...)
{
  // With fputs, a "%" in the name stays literal.
  fputs(program_name, fp);
  fputs(": ", fp);
  va_list ap;
  va_start(ap, format);
  vfprintf(fp, format, ap);
  va_end(ap);
  putc('\n', fp);
}

} // namespace qs

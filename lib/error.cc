#include "error.h"

#include "progname.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace qs {

int exit_failure = 1;

namespace {

bool stdout_closed = false;

// Flush standard output first, so that progress lines already written stay
// ahead of the diagnostic when both streams go to one place.
void flush_stdout()
{
  if (!stdout_closed && fcntl(1, F_GETFL) >= 0)
    fflush(stdout);
}

} // namespace

void error_stdout_closed()
{
  stdout_closed = true;
}

const char *error_text(int errnum)
{
  static char buf[256];
  char tmp[256];
  const char *s = strerror_r(errnum, tmp, sizeof tmp);
  if (s == nullptr || *s == '\0')
    snprintf(buf, sizeof buf, "Unknown error %d", errnum);
  else
    snprintf(buf, sizeof buf, "%s", s);
  return buf;
}

void error(int status, int errnum, const char *format, ...)
{
  flush_stdout();
  fprintf(stderr, "%s: ", program_name != nullptr ? program_name : "qinstall");

  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);

  if (errnum != 0)
    fprintf(stderr, ": %s", error_text(errnum));
  putc('\n', stderr);
  fflush(stderr);

  if (status != 0)
    exit(status);
}

} // namespace qs

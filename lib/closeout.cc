/*
 * Closes the standard streams with their errors checked, so that output lost in a buffer still
 * fails the run. close_stdin ends in close_stdout, so one call covers all three streams. Failures
 * leave through _exit, which runs no further exit handlers.
 */
#include "closeout.h"

#include "error.h"
#include "system.h"

#include <cerrno>
#include <stdio_ext.h>
#include <unistd.h>

namespace qs {

// glibc's FILE flag bits (libio), which its public headers no longer name.
namespace {
constexpr int io_in_backup = 0x100;
constexpr int io_currently_putting = 0x800;
} // namespace

size_t freadahead(FILE *fp)
{
  if (fp->_IO_write_ptr > fp->_IO_write_base || (fp->_flags & io_currently_putting))
    return 0;
  size_t n = fp->_IO_read_end - fp->_IO_read_ptr;
  if (fp->_flags & io_in_backup)
    n += fp->_IO_save_end - fp->_IO_save_base;
  return n;
}

int close_stream(FILE *stream)
{
  // Read before fclose, after which the stream may not be touched.
  const bool some_pending = __fpending(stream) != 0;
  const bool prev_fail = ferror(stream) != 0;
  const bool fclose_fail = fclose(stream) != 0;

  // EBADF with nothing pending is let pass: a stream whose descriptor was already closed lost no
  // output.
  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    if (!fclose_fail)
      errno = 0;
    return EOF;
  }
  return 0;
}

void close_stdout()
{
  if (close_stream(stdout) != 0) {
    int e = errno;
    // Must precede error, which would otherwise flush the closed stream.
    error_stdout_closed();
    error(0, e, "%s", _("write error"));
    _exit(exit_failure);
  }
  error_stdout_closed();

  if (close_stream(stderr) != 0 || error_write_failed())
    _exit(exit_failure);
}

void close_stdin()
{
  bool fail = false;

  // Hand unread input back to a seekable standard input.
  if (freadahead(stdin) > 0) {
    if (fseeko(stdin, 0, SEEK_CUR) == 0 && fflush(stdin) != 0)
      fail = true;
  }
  if (close_stream(stdin) != 0)
    fail = true;
  if (fail)
    error(0, errno, "%s", _("error closing file"));

  close_stdout();

  if (fail)
    _exit(exit_failure);
}

} // namespace qs

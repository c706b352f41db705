// Checked closing of the standard streams at exit.
#ifndef QS_CLOSEOUT_H
#define QS_CLOSEOUT_H

#include <cstdio>

namespace qs {

// Closes STREAM; returns 0, or EOF when an earlier write failed or the close
// failed for a stream that had output pending (or with an error other than
// EBADF). errno is 0 when only an earlier write failed.
int close_stream(FILE *stream);

// The exit handler: closes standard input (handing unread input back to a
// seekable one), then standard output and standard error. A failure prints
// "error closing file" or "write error" and ends with _exit(exit_failure).
void close_stdin();
void close_stdout();

// Bytes buffered in STREAM for reading and not yet handed out; 0 for a
// stream that is writing.
size_t freadahead(FILE *stream);

} // namespace qs

#endif

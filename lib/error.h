// Diagnostics: one line on standard error, signed with the program name.
#ifndef QS_ERROR_H
#define QS_ERROR_H

namespace qs {

// Exit status of the fatal stops raised by the library (1).
extern int exit_failure;

// Writes "PROGRAM: MESSAGE[: ERROR TEXT]\n" to standard error after flushing
// standard output (when descriptor 1 is open). errnum 0 adds no error text.
// The line is formed whole and written with one write (finished after an
// interruption or a short write). A non-zero status then ends the process
// with exit(status).
[[gnu::format(printf, 3, 4)]] void error(int status, int errnum, const char *format, ...);

// The system's text for errnum, or "Unknown error N"; kept in a static
// buffer that the next call overwrites.
const char *error_text(int errnum);

// Tells error() that standard output has been closed and must not be
// flushed again (set by the exit-time closing).
void error_stdout_closed();

// A status line on standard error (--progress) must be cleared before
// anything else is written to the terminal: error() calls HOOK before it
// writes, and the program's other output calls output_begins. Null (the
// default) calls nothing.
void set_output_hook(void (*hook)());

// Calls the output hook, if one is set, before a line of output.
void output_begins();

// Whether a diagnostic line could not be written to standard error; the
// exit-time closing then fails the run as for any write error on it.
bool error_write_failed();

} // namespace qs

#endif

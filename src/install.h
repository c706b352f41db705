// The installation driver.
#ifndef QS_INSTALL_H
#define QS_INSTALL_H

namespace qs {

// The whole program: parses and validates the command line, runs one of the
// four run forms and exits. Never returns.
[[noreturn]] int install_main(int argc, char **argv);

// With STATUS 0 the help text on standard output, otherwise the try-help
// line on standard error; then exit(STATUS).
[[noreturn]] void usage(int status);

// "Try '%s --help' for more information." on standard error.
void emit_try_help();

// Compare mode: whether the open files yield the same bytes from their
// positions on, read in blocks of 4096 bytes. A read error on either file
// counts as a difference.
bool have_same_content(int a_fd, int b_fd);

} // namespace qs

#endif

// Running a helper program (the strip program, objcopy) and waiting for it.
#ifndef QS_RUN_PROGRAM_H
#define QS_RUN_PROGRAM_H

#include <string>

namespace qs {

// Runs PROGRAM (looked up along PATH unless it holds a slash) with the
// null-terminated ARGV, no shell, keeping descriptor KEEP_FD (-1: none) open
// in it, and waits for it; a signal that ends the run meanwhile kills it
// first (cleanup_fork). True when it exited with status 0. Otherwise
// false after reporting: "fork system call failed", the child's "cannot run
// %s" (PROGRAM as given), WAITING (a format that may take PROGRAM) when the
// wait fails, or ABNORMAL (likewise) when it was killed or exited non-zero.
bool run_program(const char *program, const char *const argv[], int keep_fd, const char *waiting,
                 const char *abnormal);

// NAME as an argument that cannot be taken for an option: "./" before a
// name that begins with "-".
std::string file_argument(const char *name);

} // namespace qs

#endif

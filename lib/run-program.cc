// Running a helper program and waiting for it.
#include "run-program.h"

#include "cleanup-signals.h"
#include "error.h"
#include "system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qs {

bool run_program(const char *program, const char *const argv[], int keep_fd, const char *waiting,
                 const char *abnormal)
{
  // The child runs the exit handler, which would write again whatever
  // standard output still holds. The program's own messages begin on a
  // line of their own.
  output_begins();
  fflush(stdout);

  // A signal that ends the run ends the program first: it must not go on
  // writing a file that the run removes.
  pid_t pid = cleanup_fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    if (keep_fd >= 0)
      fcntl(keep_fd, F_SETFD, 0);
    execvp(program, const_cast<char *const *>(argv));
    error(EXIT_FAILURE, errno, _("cannot run %s"), program);
  }
  int status;
  if (cleanup_wait(pid, &status) != 0) {
    error(0, errno, waiting, program);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, abnormal, program);
    return false;
  }
  return true;
}

std::string file_argument(const char *name)
{
  return name[0] == '-' ? std::string("./") + name : std::string(name);
}

} // namespace qs

// Running a piece of a unit test in a forked process as an unprivileged user,
// for behaviour that depends on permission checks root would bypass, or on
// the process's own working directory and children.
#ifndef QS_TEST_UNPRIVILEGED_H
#define QS_TEST_UNPRIVILEGED_H

#include "testdir.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qs::test {

struct ForkedResult {
  bool dropped = true; // false: privileges could not be dropped (skip the test)
  int wait_status = 0; // as waitpid reports it
  std::string out;     // what the process wrote to standard output
  std::string err;     // and to standard error

  bool exited() const
  {
    return WIFEXITED(wait_status);
  }
  int status() const
  {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
};

// Runs BODY in a forked process, as uid and gid 65534 when the test runs as
// root, with standard output going to OUT_NAME (default: a file in DIR) and
// standard error to a file in DIR. BODY's result is the process's exit
// status; the process ends with _exit after flushing standard output, so no
// test-framework handler runs in it. BODY reports through its output.
inline ForkedResult run_unprivileged(const std::string &dir, const std::function<int()> &body,
                                     const std::string &out_name = "")
{
  const int cannot_drop = 125;
  std::string out_file = out_name.empty() ? dir + "/forked.out" : out_name;
  std::string err_file = dir + "/forked.err";
  ForkedResult r;

  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
      _exit(cannot_drop);
    close(o);
    close(e);
    signal(SIGCHLD, SIG_DFL);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(cannot_drop);
    if (geteuid() == 0)
      _exit(cannot_drop);
    int status = body();
    fflush(stdout);
    _exit(status);
  }
  EXPECT_GT(pid, 0);
  if (pid < 0)
    return r;
  EXPECT_EQ(waitpid(pid, &r.wait_status, 0), pid);
  if (WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == cannot_drop) {
    r.dropped = false;
    return r;
  }
  if (out_name.empty())
    r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

} // namespace qs::test

#endif

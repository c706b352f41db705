// Fixture for black-box tests: a fresh directory and runs of the binary in it.
#ifndef QS_TEST_CLI_TEST_H
#define QS_TEST_CLI_TEST_H

#include "harness.h"
#include "testdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace qs::test {

class CliTest : public TestDir {
protected:
  // Runs qinstall with ARGS in the test directory.
  RunResult run_here(const std::vector<std::string> &args, RunOptions opts = {})
  {
    opts.cwd = dir_;
    return run(args, opts);
  }

  // Runs the shell command CMD in the test directory (as uid 65534 when
  // AS_NOBODY and root), standard error with standard output; the exit
  // status goes to *STATUS (128 when the shell did not exit).
  std::string shell(const std::string &cmd, int *status, bool as_nobody = false)
  {
    std::string full = "cd '" + dir_ + "' && ";
    if (as_nobody && is_root())
      full += "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    full += "/bin/sh -c '" + cmd + "' 2>&1";
    std::string out;
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr) {
      ADD_FAILURE() << "popen: " << strerror(errno);
      *status = 128;
      return out;
    }
    out = read_rest(p);
    int ws = pclose(p);
    *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
    return out;
  }
};

// Whether the program NAME is found along PATH.
inline bool have_program(const char *name)
{
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

} // namespace qs::test

#endif

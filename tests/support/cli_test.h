// Fixture for black-box tests: a fresh directory and runs of the binary in it.
#ifndef QS_TEST_CLI_TEST_H
#define QS_TEST_CLI_TEST_H

#include "harness.h"
#include "testdir.h"

namespace qs::test {

class CliTest : public TestDir {
protected:
  // Runs qinstall with ARGS in the test directory.
  RunResult run_here(const std::vector<std::string> &args, RunOptions opts = {})
  {
    opts.cwd = dir_;
    return run(args, opts);
  }
};

} // namespace qs::test

#endif

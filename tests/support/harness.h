// Running the built qinstall binary from black-box tests.
#ifndef QS_TEST_HARNESS_H
#define QS_TEST_HARNESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::test {

// Where the command's standard output goes.
enum class Stdout { pipe, dev_full, closed, broken_pipe };

struct RunOptions {
  std::string cwd;                                       // empty: the test's current directory
  std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
  std::string stdin_data;                                // fed through a pipe
  bool stdin_closed = false;
  Stdout out = Stdout::pipe;
  bool as_nobody = false; // run as uid/gid 65534 (through setpriv when root)
  mode_t umask = 022;
  bool ignore_sigchld = false; // start with SIGCHLD ignored
  std::string argv0 = "qinstall";
  // A command that runs the binary (for example {"strace", "-f", "-o", log}):
  // ARGS then follow the binary's absolute name; argv0 is not used.
  std::vector<std::string> wrapper;
};

struct RunResult {
  int status = -1; // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs qinstall with ARGS. When the environment variable QS_TEST_WRAPPER is
// set (for example "valgrind --error-exitcode=99 -q"), every run goes through
// that command. The environment is the test's own with LC_ALL=C
// and the backup, POSIXLY_CORRECT and SIMPLE_BACKUP_SUFFIX variables
// removed, then OPTS.env applied.
RunResult run(const std::vector<std::string> &args, const RunOptions &opts = {});

// Absolute name of the binary under test.
const char *qinstall_path();

// The pid of a stopped (or trace-stopped) qinstall process whose working
// directory is DIR, or -1.
int stopped_qinstall_in(const std::string &dir);

// The output of COMMAND run by the shell in DIR, standard error included.
std::string output_of(const std::string &dir, const std::string &command);

// The screen of the pane of the tmux server that the command TMUX (e.g.
// "tmux -L NAME ") reaches, run in DIR, once it shows WANT (or after five
// seconds).
std::string tmux_screen_showing(const std::string &dir, const std::string &tmux,
                                const std::string &want);

} // namespace qs::test

#endif

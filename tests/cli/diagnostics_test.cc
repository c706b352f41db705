// Diagnostic lines reach standard error whole: one write each, so that runs
// sharing one standard error (make -j) never cut into each other's lines.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

class Diagnostics : public CliTest {};

// The data of every write(2, ...) call in an strace log written with -xx:
// each element is one call's bytes.
std::vector<std::string> stderr_writes(const std::string &log)
{
  std::vector<std::string> out;
  std::string text = read_file(log);
  size_t pos = 0;
  while ((pos = text.find("write(2, \"", pos)) != std::string::npos) {
    pos += 10;
    std::string data;
    while (pos + 3 < text.size() && text[pos] == '\\' && text[pos + 1] == 'x') {
      data += static_cast<char>(std::stoi(text.substr(pos + 2, 2), nullptr, 16));
      pos += 4;
    }
    out.push_back(data);
  }
  return out;
}

// Each line is one write, also when the line is far longer than usual and
// when the first attempt is interrupted.
TEST_F(Diagnostics, EachLineIsOneWrite)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  // A name of some 3000 bytes, in components short enough that stat looks
  // for the first one and reports it missing.
  std::string long_name;
  for (int i = 0; i < 30; i++)
    long_name += std::string(99, 'n') + "/";
  long_name += "f";
  const std::string nf = "No such file or directory";
  struct Case {
    const char *what;
    std::vector<std::string> inject; // extra strace arguments
  } cases[] = {
      {"plain", {}},
      {"first write interrupted", {"-e", "inject=write:error=EINTR:when=1"}},
  };
  for (const auto &c : cases) {
    std::string log = path("trace");
    RunOptions o;
    o.wrapper = {"strace", "-qq", "-xx", "-s", "8192", "-e", "trace=write", "-o", log};
    o.wrapper.insert(o.wrapper.end(), c.inject.begin(), c.inject.end());
    o.env["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
    RunResult r = run_here({"missing", long_name, "."}, o);
    EXPECT_EQ(r.status, 1) << c.what;
    std::string first = "qinstall: cannot stat 'missing': " + nf + "\n";
    std::string second = "qinstall: cannot stat '" + long_name + "': " + nf + "\n";
    EXPECT_EQ(r.err, first + second) << c.what;
    std::vector<std::string> writes = stderr_writes(log);
    // An interrupted attempt shows in the log as a write of the whole line too.
    std::vector<std::string> want = {first, second};
    if (!c.inject.empty())
      want.insert(want.begin(), first);
    EXPECT_EQ(writes, want) << c.what;
    unlink(log.c_str());
  }
}

// Sixteen failing runs write to one pipe at once; every line that comes out
// is one of theirs, intact.
TEST_F(Diagnostics, ParallelRunsKeepTheirLinesWhole)
{
  constexpr int runs = 16, operands = 300;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::set<std::string> expected;
  std::vector<pid_t> pids;
  std::string path_var = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  char lc_all[] = "LC_ALL=C";
  char *env[] = {lc_all, path_var.data(), nullptr};
  for (int i = 0; i < runs; i++) {
    std::vector<std::string> args = {"qinstall"};
    for (int k = 0; k < operands; k++) {
      std::string name = "run" + std::to_string(i) + "-missing-source-" + std::to_string(k);
      args.push_back(name);
      expected.insert("qinstall: cannot stat '" + name + "': No such file or directory");
    }
    args.push_back(dir_);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid;
    int e = posix_spawn(&pid, qinstall_path(), &fa, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(e, 0) << strerror(e);
    pids.push_back(pid);
  }
  close(fds[1]);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      all.append(buf, n);
  close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }

  std::set<std::string> seen;
  size_t bad = 0, pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? all.size() : end + 1;
    if (expected.count(line) == 0 || !seen.insert(line).second) {
      if (bad++ < 5)
        ADD_FAILURE() << "not a whole line of one run: " << line;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(seen.size(), expected.size());
}

} // namespace
} // namespace qs::test

#include "cleanup-signals.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::exists;
using test::TestDir;

class CleanupSignals : public TestDir {
protected:
  // Runs BODY in a child process (the handlers are process-wide) and
  // returns its wait status.
  template <typename F> int in_child(F body)
  {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
  }

  std::vector<std::string> make_files(int n)
  {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
      v.push_back(path("f" + std::to_string(i)));
      test::write_file(v.back(), "x");
    }
    return v;
  }
};

// Each caught signal removes every registered name (more than one chunk of
// slots), spares a forgotten one, and ends the process with that signal.
TEST_F(CleanupSignals, SignalRemovesRegisteredNamesAndEndsTheRun)
{
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    std::vector<std::string> files = make_files(150);
    int status = in_child([&] {
      signal(sig, SIG_DFL);
      if (!cleanup_signals_install())
        _exit(2);
      std::vector<size_t> slots;
      for (const auto &f : files)
        slots.push_back(cleanup_remember(f.c_str()));
      cleanup_forget(slots[7]);
      raise(sig);
      _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ", status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    for (size_t i = 0; i < files.size(); i++)
      EXPECT_EQ(exists(files[i]), i == 7) << files[i] << " after signal " << sig;
    unlink(files[7].c_str());
  }
}

// A signal the caller ignores stays ignored: the run goes on and keeps its
// files.
TEST_F(CleanupSignals, IgnoredSignalStaysIgnored)
{
  std::vector<std::string> files = make_files(1);
  int status = in_child([&] {
    signal(SIGPIPE, SIG_IGN);
    cleanup_signals_install();
    cleanup_remember(files[0].c_str());
    raise(SIGPIPE);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists(files[0]));
}

// While held, a signal waits: the files renamed meanwhile are no longer
// registered and stay; on release the signal ends the run.
TEST_F(CleanupSignals, HeldSignalArrivesAfterRelease)
{
  std::vector<std::string> files = make_files(2);
  std::string renamed = path("renamed");
  int status = in_child([&] {
    signal(SIGTERM, SIG_DFL);
    cleanup_signals_install();
    size_t a = cleanup_remember(files[0].c_str());
    cleanup_remember(files[1].c_str());
    cleanup_hold();
    cleanup_hold();
    raise(SIGTERM);
    if (rename(files[0].c_str(), renamed.c_str()) != 0)
      _exit(2);
    cleanup_forget(a);
    cleanup_release();
    if (!exists(files[1]))
      _exit(3); // the inner release let the signal in
    cleanup_release();
    _exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(exists(renamed));
  EXPECT_FALSE(exists(files[1]));
}

// A signal kills the registered child (one that ignores the signal) and
// collects it, then removes the private directory with its files, before
// the run ends with the signal.
TEST_F(CleanupSignals, SignalEndsTheChildThenRemovesThePrivateDirectory)
{
  test::make_dir(path("room"), 0700);
  test::write_file(path("room/copy"), "x");
  test::write_file(path("room/strip-temp"), "x");
  std::string pid_file = path("child");
  int status = in_child([&] {
    signal(SIGTERM, SIG_DFL);
    if (!cleanup_signals_install())
      _exit(2);
    int parent = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int room = open(path("room").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    cleanup_remember_dir(parent, "room", room);
    pid_t child = cleanup_fork();
    if (child == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;)
        pause();
    }
    test::write_file(pid_file, std::to_string(child));
    raise(SIGTERM);
    _exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(exists(path("room")));
  // Collected: no such process any more.
  pid_t child = atoi(test::read_file(pid_file).c_str());
  ASSERT_GT(child, 0);
  bool gone = kill(child, 0) != 0 && errno == ESRCH;
  if (!gone)
    kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child still runs";
}

} // namespace
} // namespace qs

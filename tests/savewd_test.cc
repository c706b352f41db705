#include "savewd.h"

#include "dirname.h"
#include "mkdir-p.h"
#include "progname.h"
#include "testdir.h"
#include "unprivileged.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::make_dir;
using test::run_unprivileged;

// Last component of the working directory's name.
std::string cwd_base()
{
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr)
    return std::string("?") + strerror(errno);
  return last_component(buf);
}

class SavewdTest : public test::CwdKeepingTestDir {};

// ---- Restore points of savewd_process_files ----

// What one action saw on entry.
struct Visit {
  std::string name;
  std::string cwd;
  int state;
};

struct VisitLog {
  std::string elsewhere; // where every action moves to
  std::vector<Visit> visits;
};

int record_and_move(char *name, savewd *wd, void *options)
{
  auto *log = static_cast<VisitLog *>(options);
  log->visits.push_back({last_component(name), cwd_base(), wd->state});
  return savewd_chdir(wd, log->elsewhere.c_str(), 0, nullptr) == 0 ? 0 : 1;
}

TEST_F(SavewdTest, ProcessFilesRestoresOnlyBeforeLaterRelativeNames)
{
  make_dir(path("start"));
  make_dir(path("elsewhere"));
  const std::string abs1 = path("abs1"), abs2 = path("abs2");
  using S = savewd;

  struct Case {
    std::vector<std::string> names;
    std::vector<Visit> expected;
  };
  const Case cases[] = {
      // After a no restore (the next name is absolute); before b a restore;
      // b, the last relative name, runs after the record is finished.
      {{"a", abs1, "b"},
       {{"a", "start", S::INITIAL_STATE},
        {"abs1", "elsewhere", S::FD_POST_CHDIR_STATE},
        {"b", "start", S::FINAL_STATE}}},
      {{"a", "b", "c"},
       {{"a", "start", S::INITIAL_STATE},
        {"b", "start", S::FD_STATE},
        {"c", "start", S::FINAL_STATE}}},
      // All absolute: finished before the first action, nothing restored.
      {{abs1, abs2}, {{"abs1", "start", S::FINAL_STATE}, {"abs2", "elsewhere", S::FINAL_STATE}}},
      {{"a", abs1}, {{"a", "start", S::FINAL_STATE}, {"abs1", "elsewhere", S::FINAL_STATE}}},
  };

  for (const Case &c : cases) {
    ASSERT_EQ(chdir(path("start").c_str()), 0);
    std::vector<std::string> storage = c.names;
    std::vector<char *> argv;
    for (std::string &s : storage)
      argv.push_back(s.data());
    VisitLog log{path("elsewhere"), {}};

    EXPECT_EQ(
        savewd_process_files(static_cast<int>(argv.size()), argv.data(), record_and_move, &log), 0);

    ASSERT_EQ(log.visits.size(), c.expected.size()) << c.names[0];
    for (size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(log.visits[i].name, c.expected[i].name) << "visit " << i;
      EXPECT_EQ(log.visits[i].cwd, c.expected[i].cwd) << "visit " << i << " of " << c.names[0];
      EXPECT_EQ(log.visits[i].state, c.expected[i].state) << "visit " << i << " of " << c.names[0];
    }
  }
}

TEST_F(SavewdTest, ChdirOptionsAndRestore)
{
  make_dir(path("sub"));
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  savewd wd;
  savewd_init(&wd);
  int open_result[2];

  // A directory that opens is handed over without any change of directory,
  // so nothing needs saving either.
  EXPECT_EQ(savewd_chdir(&wd, "sub", SAVEWD_CHDIR_SKIP_READABLE, open_result), 0);
  EXPECT_GE(open_result[0], 3);
  EXPECT_EQ(open_result[1], 0);
  EXPECT_EQ(wd.state, savewd::INITIAL_STATE);
  EXPECT_EQ(cwd_base(), last_component(dir_.c_str()));
  struct stat st;
  EXPECT_EQ(fstat(open_result[0], &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  close(open_result[0]);

  errno = 0;
  EXPECT_EQ(savewd_chdir(&wd, "missing", 0, open_result), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_result[0], -1);
  EXPECT_EQ(open_result[1], ENOENT);
  EXPECT_EQ(wd.state, savewd::INITIAL_STATE);

  EXPECT_EQ(savewd_chdir(&wd, "sub", 0, nullptr), 0);
  EXPECT_EQ(wd.state, savewd::FD_POST_CHDIR_STATE);
  EXPECT_EQ(cwd_base(), "sub");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(wd.state, savewd::FD_STATE);
  EXPECT_EQ(cwd_base(), last_component(dir_.c_str()));
  EXPECT_EQ(savewd_errno(&wd), 0);
  savewd_finish(&wd);
  EXPECT_EQ(wd.state, savewd::FINAL_STATE);
}

// ---- Unreadable starting directory: the work runs in child processes ----

pid_t body_pid;

const char *who()
{
  return getpid() == body_pid ? "parent" : "child";
}

// Enters NAME and reports where each step happened; the status tells the
// operands apart in the combined result.
int enter_and_report(char *name, savewd *wd, void *)
{
  const char *base = last_component(name);
  printf("%s enter %s %s\n", base, who(), cwd_base().c_str());
  int r = savewd_chdir(wd, name, 0, nullptr);
  if (r == -2)
    return 0;
  if (r != 0) {
    printf("%s chdir: %s\n", base, strerror(errno));
    return 9;
  }
  printf("%s work %s %s\n", base, who(), cwd_base().c_str());
  return strcmp(base, "s1") == 0   ? 3
         : strcmp(base, "s2") == 0 ? 1
         : strcmp(base, "s3") == 0 ? 2
                                   : 0;
}

// Prints only in the process that did the change of directory.
int enter_quietly(char *name, savewd *wd, void *)
{
  int r = savewd_chdir(wd, name, 0, nullptr);
  if (r == -2)
    return 0;
  printf("work %s\n", name);
  return r == 0 ? 0 : 9;
}

// Kills the process that did the change of directory.
int enter_and_die(char *name, savewd *wd, void *)
{
  if (savewd_chdir(wd, name, 0, nullptr) == 0)
    raise(SIGUSR1);
  return 0;
}

class SavewdForkingTest : public test::TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    make_dir(path("start"));
    for (const char *d : {"start/s1", "start/s2", "start/s3", "abs"})
      make_dir(path(d), 0777);
    // Searchable and writable, but "." cannot be opened there.
    ASSERT_EQ(chmod(path("start").c_str(), 0333), 0);
  }

  // Runs savewd_process_files with ACT on NAMES from the unreadable start
  // directory, as an unprivileged user.
  test::ForkedResult run(std::vector<std::string> names, int (*act)(char *, savewd *, void *),
                         bool ignore_sigchld = false, const std::string &out = "")
  {
    std::string start = path("start");
    return run_unprivileged(
        dir_,
        [&]() {
          set_program_name("qinstall");
          body_pid = getpid();
          if (ignore_sigchld)
            signal(SIGCHLD, SIG_IGN);
          printf("start\n"); // still buffered when the first child is made
          if (chdir(start.c_str()) != 0)
            return 99;
          std::vector<char *> argv;
          for (std::string &s : names)
            argv.push_back(s.data());
          int status =
              savewd_process_files(static_cast<int>(argv.size()), argv.data(), act, nullptr);
          printf("status %d\n", status);
          return status;
        },
        out);
  }
};

TEST_F(SavewdForkingTest, ChildrenDoTheWorkAndOutputStaysInOrder)
{
  test::ForkedResult r = run({"s1", "s2", path("abs"), "s3"}, enter_and_report);
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  // Every line once, in order: the parent's buffered lines are written before
  // each fork, each child's lines before it ends. The child of s2 goes on
  // with the absolute name (no restore before it) while the parent skips it.
  // The parent never leaves the start directory until the last relative
  // name, which needs no child.
  EXPECT_EQ(r.out, "start\n"
                   "s1 enter parent start\n"
                   "s1 work child s1\n"
                   "s2 enter parent start\n"
                   "s2 work child s2\n"
                   "abs enter child s2\n"
                   "abs work child abs\n"
                   "s3 enter parent start\n"
                   "s3 work parent s3\n"
                   "status 3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status(), 3);
}

TEST_F(SavewdForkingTest, ChildWriteErrorIsReportedAndFails)
{
  test::ForkedResult r = run({"s1", "s2"}, enter_quietly, false, "/dev/full");
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  EXPECT_EQ(r.err, "qinstall: write error: No space left on device\n");
  EXPECT_EQ(r.status(), 1);
}

TEST_F(SavewdForkingTest, FailedWaitIsReportedOnceAndFails)
{
  // With SIGCHLD ignored the child is reaped by the system and waitpid fails
  // with ECHILD.
  test::ForkedResult r = run({"s1", "s2"}, enter_quietly, true);
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  EXPECT_EQ(r.err, "qinstall: failed to wait for child process: No child processes\n");
  EXPECT_EQ(r.out, "start\nwork s1\nwork s2\nstatus 1\n");
  EXPECT_EQ(r.status(), 1);
}

TEST_F(SavewdForkingTest, ChildKilledBySignalKillsParentAlike)
{
  test::ForkedResult r = run({"s1", "s2"}, enter_and_die);
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  ASSERT_TRUE(WIFSIGNALED(r.wait_status)) << "status " << r.status();
  EXPECT_EQ(WTERMSIG(r.wait_status), SIGUSR1);
}

TEST_F(SavewdForkingTest, UnreadableDirectoryIsEnteredByNameUnlessReadableIsRequired)
{
  make_dir(path("noread"), 0333);
  std::string d = dir_;
  test::ForkedResult r = run_unprivileged(dir_, [&]() {
    if (chdir(d.c_str()) != 0)
      return 99;
    savewd wd;
    savewd_init(&wd);
    int open_result[2];
    errno = 0;
    int res = savewd_chdir(&wd, "noread", SAVEWD_CHDIR_READABLE | SAVEWD_CHDIR_SKIP_READABLE,
                           open_result);
    printf("readable: %d %s fd %d open %s cwd %s\n", res, strerror(errno), open_result[0],
           strerror(open_result[1]), cwd_base().c_str());
    res = savewd_chdir(&wd, "noread", SAVEWD_CHDIR_SKIP_READABLE, open_result);
    printf("skip: %d fd %d open %s cwd %s state %d\n", res, open_result[0],
           strerror(open_result[1]), cwd_base().c_str(), wd.state);
    return 0;
  });
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  EXPECT_EQ(r.out, "readable: -1 Permission denied fd -1 open Permission denied cwd " +
                       std::string(last_component(dir_.c_str())) +
                       "\n"
                       "skip: 0 fd -1 open Permission denied cwd noread state " +
                       std::to_string(savewd::FD_POST_CHDIR_STATE) + "\n");
  EXPECT_EQ(r.status(), 0);
}

// ---- A failed restore stays in force for every later relative name ----

std::string own_dir;

int announce_count;

void print_announce(const char *dir, void *)
{
  printf("creating directory %s\n", dir);
}

int mkdir_ancestor(const char *dir, const char *component, void *options)
{
  int r = mkdir(component, 0755);
  if (r == 0)
    print_announce(dir, options);
  return r;
}

// Makes NAME like -d does; after the first name the starting directory
// loses its search permission, so it can no longer be entered again.
int make_then_lock_start(char *name, savewd *wd, void *)
{
  bool ok = make_dir_parents(name, wd, mkdir_ancestor, nullptr, 0755, print_announce, 07777,
                             static_cast<uid_t>(-1), static_cast<gid_t>(-1), false);
  if (announce_count++ == 0)
    chmod(own_dir.c_str(), 0600);
  return ok ? 0 : 1;
}

TEST_F(SavewdTest, FailedRestoreRefusesEveryLaterRelativeName)
{
  own_dir = path("own");
  test::ForkedResult r = run_unprivileged(dir_, [&]() {
    set_program_name("qinstall");
    // Made by the unprivileged user, who may then take its own search
    // permission away (root would pass through regardless).
    if (mkdir(own_dir.c_str(), 0700) != 0 || chdir(own_dir.c_str()) != 0)
      return 99;
    announce_count = 0;
    std::string a = "x/a", b = "y/b", c = "z/c";
    char *names[] = {a.data(), b.data(), c.data()};
    int status = savewd_process_files(3, names, make_then_lock_start, nullptr);
    printf("status %d\n", status);
    chmod(own_dir.c_str(), 0700);
    return status;
  });
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  EXPECT_EQ(r.out, "creating directory x\ncreating directory x/a\nstatus 1\n");
  EXPECT_EQ(r.err, "qinstall: cannot create directory 'y/b': Permission denied\n"
                   "qinstall: cannot create directory 'z/c': Permission denied\n");
  EXPECT_EQ(r.status(), 1);
  // Nothing was made relative to the directory the first name left behind.
  EXPECT_TRUE(test::exists(path("own/x/a")));
  EXPECT_FALSE(test::exists(path("own/x/y")));
  EXPECT_FALSE(test::exists(path("own/x/z")));
  EXPECT_FALSE(test::exists(path("own/z")));
}

} // namespace
} // namespace qs

// Concurrent runs into one directory, as parallel make installs do: 16
// processes install the same 200 files at once. The assertions judge only
// the outcome (what each run reported and what is left on disk), never the
// timing.
#include "harness.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

constexpr int n_runs = 16;
constexpr int n_files = 200;

std::string file_name(int i)
{
  char buf[16];
  snprintf(buf, sizeof buf, "f%03d", i);
  return buf;
}

std::string new_content(int i)
{
  return "new content of " + file_name(i) + "\n" + std::string(100 + 37 * i, 'a' + i % 26);
}

std::string old_content(int i)
{
  return "old " + file_name(i) + "\n";
}

// The quoted name at POS of LINE ('...'), or "" when there is none.
std::string quoted_at(const std::string &line, size_t pos)
{
  if (pos >= line.size() || line[pos] != '\'')
    return "";
  size_t end = line.find('\'', pos + 1);
  return end == std::string::npos ? "" : line.substr(pos + 1, end - pos - 1);
}

std::vector<std::string> entries(const std::string &dir)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

class Concurrency : public TestDir {
protected:
  // Installs the 200 files from src/ into dest/ (which holds old versions
  // of all of them) with 16 simultaneous runs, and judges the result. With
  // UNREADABLE, dest/ has write and search permission only.
  void install_in_parallel(bool backups, bool unreadable)
  {
    make_dir(path("src"));
    make_dir(path("dest"));
    std::vector<std::string> args = {"-v"};
    if (backups)
      args.push_back("--backup=numbered");
    args.insert(args.end(), {"-t", "dest"});
    for (int i = 0; i < n_files; i++) {
      write_file(path("src/" + file_name(i)), new_content(i), 0644);
      write_file(path("dest/" + file_name(i)), old_content(i), 0644);
      args.push_back("src/" + file_name(i));
    }
    RunOptions opts;
    opts.cwd = dir_;
    if (unreadable) {
      // Root reads any directory; an unprivileged run does not.
      opts.as_nobody = is_root();
      ASSERT_EQ(chmod(path("dest").c_str(), is_root() ? 0333 : 0300), 0);
    }
    // The first run sets up the harness's shared state before the threads start.
    RunResult warm = run({"--version"}, opts);
    ASSERT_EQ(warm.status, 0) << warm.err;

    std::vector<RunResult> results(n_runs);
    std::latch start(n_runs);
    std::vector<std::thread> threads;
    for (int k = 0; k < n_runs; k++)
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        results[k] = run(args, opts);
      });
    for (auto &t : threads)
      t.join();
    ASSERT_EQ(chmod(path("dest").c_str(), 0755), 0);

    // What each run says it did. A run may lose a race for a name to another
    // run; the program then reports the destination it could not create or
    // finish, and the next run's copy stands.
    std::map<std::string, int> claimed; // backup name -> runs that kept it
    int failed_runs = 0;
    for (int k = 0; k < n_runs; k++) {
      const RunResult &r = results[k];
      EXPECT_TRUE(r.status == 0 || r.status == 1) << "run " << k << ": status " << r.status;
      if (r.status != 0)
        failed_runs++;
      EXPECT_EQ(r.status != 0, !r.err.empty()) << "run " << k << ": " << r.err;
      for (const std::string &line : lines_of(r.err)) {
        bool race = line.find(": cannot create regular file 'dest/") != std::string::npos &&
                    line.ends_with("': File exists");
        race = race || (line.find(": cannot change permissions of 'dest/") != std::string::npos &&
                        line.ends_with("': No such file or directory"));
        // The backup of a run that lost the race is not put back over the
        // winner's file; it stays under its backup name.
        race = race || (line.find(": cannot un-backup 'dest/") != std::string::npos &&
                        line.ends_with("': File exists"));
        EXPECT_TRUE(race) << "run " << k << ": unexpected diagnostic: " << line;
      }
      std::set<std::string> kept_by_this_run;
      for (const std::string &line : lines_of(r.out)) {
        size_t b = line.find(" (backup: ");
        if (b != std::string::npos) {
          kept_by_this_run.insert(quoted_at(line, b + 10));
          continue;
        }
        if (line.ends_with(" (unbackup)")) {
          kept_by_this_run.erase(quoted_at(line, 0));
          continue;
        }
        EXPECT_TRUE(line.starts_with("'src/f") || line.starts_with("removed 'dest/f"))
            << "run " << k << ": " << line;
      }
      for (const auto &name : kept_by_this_run)
        claimed[name]++;
    }
    RecordProperty("failed_runs", failed_runs);

    // Every destination is complete and correct.
    for (int i = 0; i < n_files; i++) {
      std::string dst = path("dest/" + file_name(i));
      ASSERT_TRUE(exists(dst)) << file_name(i);
      EXPECT_TRUE(S_ISREG(lstat_of(dst).st_mode)) << file_name(i);
      EXPECT_EQ(read_file(dst), new_content(i)) << file_name(i);
      EXPECT_EQ(mode_of(dst), 0755) << file_name(i);
    }

    // Backups: each one kept by exactly one run, and every old content
    // (the original file) survives in exactly one of them.
    std::map<int, int> old_copies;
    for (const std::string &name : entries(path("dest"))) {
      if (name.size() == 4)
        continue; // a destination
      ASSERT_TRUE(backups) << "unexpected file dest/" << name;
      ASSERT_TRUE(name.size() >= 8 && name.compare(4, 2, ".~") == 0 && name.back() == '~')
          << "unexpected file dest/" << name;
      int i = std::stoi(name.substr(1, 3));
      std::string content = read_file(path("dest/" + name));
      EXPECT_TRUE(content == old_content(i) || content == new_content(i))
          << "dest/" << name << " holds neither the old nor the new " << file_name(i);
      if (content == old_content(i))
        old_copies[i]++;
      EXPECT_EQ(claimed["dest/" + name], 1)
          << "dest/" << name << " is the backup of " << claimed["dest/" + name] << " runs";
      claimed.erase("dest/" + name);
    }
    for (const auto &[name, n] : claimed)
      ADD_FAILURE() << name << " was reported as kept by " << n << " run(s) but is gone";
    if (backups) {
      for (int i = 0; i < n_files; i++)
        EXPECT_EQ(old_copies[i], 1)
            << "the old " << file_name(i) << " survives in " << old_copies[i] << " backups";
    }
  }
};

TEST_F(Concurrency, ParallelInstallsWithoutBackups)
{
  install_in_parallel(false, false);
}

TEST_F(Concurrency, ParallelInstallsWithNumberedBackups)
{
  install_in_parallel(true, false);
}

TEST_F(Concurrency, ParallelNumberedBackupsIntoAnUnreadableDirectory)
{
  install_in_parallel(true, true);
}

// Without read permission the numbered scan finds nothing and names ".~1~";
// an existing ".~1~" must not be replaced: the next free number is taken.
TEST_F(Concurrency, NumberedBackupInAnUnreadableDirectoryKeepsEarlierBackups)
{
  make_dir(path("dest"));
  write_file(path("one"), "first\n");
  write_file(path("two"), "second\n");
  write_file(path("three"), "third\n");
  write_file(path("dest/f"), "original\n");
  RunOptions opts;
  opts.cwd = dir_;
  opts.as_nobody = is_root();
  ASSERT_EQ(chmod(path("dest").c_str(), is_root() ? 0333 : 0300), 0);
  const char *backup_of[] = {"dest/f.~1~", "dest/f.~2~", "dest/f.~3~"};
  int k = 0;
  for (const char *src : {"one", "two", "three"}) {
    RunResult r = run({"-v", "--backup=numbered", src, "dest/f"}, opts);
    EXPECT_EQ(r.status, 0) << src << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // The progress line names the backup that was really made.
    EXPECT_EQ(r.out, std::string("'") + src + "' -> 'dest/f' (backup: '" + backup_of[k++] + "')\n");
  }
  ASSERT_EQ(chmod(path("dest").c_str(), 0755), 0);
  EXPECT_EQ(read_file(path("dest/f")), "third\n");
  EXPECT_EQ(read_file(path("dest/f.~1~")), "original\n");
  EXPECT_EQ(read_file(path("dest/f.~2~")), "first\n");
  EXPECT_EQ(read_file(path("dest/f.~3~")), "second\n");
  EXPECT_EQ(entries(path("dest")).size(), 4u);
}

// A run whose backup was made but whose exclusive create then met another
// run's new file: the failed run must not put its backup back over that
// file, which the other run has reported as installed.
TEST_F(Concurrency, FailedRunDoesNotRestoreItsBackupOverAnotherRunsFile)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  write_file(path("dst"), "old\n");
  write_file(path("a"), "from a\n");
  write_file(path("b"), "from b\n");
  RunOptions stopped;
  stopped.cwd = dir_;
  // The leak checker of a sanitizer build refuses to run under ptrace.
  stopped.env["ASAN_OPTIONS"] = "detect_leaks=0";
  // Run A stops right after it has moved dst to its backup name.
  stopped.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=renameat2,rename",
                     "-e",
                     "inject=renameat2,rename:signal=SIGSTOP:when=1"};
  RunResult a;
  std::atomic<bool> a_done = false;
  std::thread ta([&] {
    a = run({"--backup=numbered", "a", "dst"}, stopped);
    a_done = true;
  });
  pid_t pid = -1;
  for (int i = 0; i < 6000 && pid < 0; i++) {
    // A traced process also shows as stopped at every system call; only
    // once the backup exists is it the stop after the rename.
    pid = exists(path("dst.~1~")) ? stopped_qinstall_in(dir_) : -1;
    if (pid < 0)
      usleep(10000);
  }
  RunResult b;
  if (pid > 0) {
    // Run B finds no destination and installs its file.
    RunOptions plain;
    plain.cwd = dir_;
    b = run({"b", "dst"}, plain);
    // A SIGCONT that arrives before the stop has settled is lost, so it is
    // repeated until run A is over.
    for (int i = 0; !a_done; i++) {
      kill(pid, i < 6000 ? SIGCONT : SIGKILL);
      usleep(10000);
    }
  }
  ta.join();
  ASSERT_GT(pid, 0) << "run A never stopped after its backup: " << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.err, "qinstall: cannot create regular file 'dst': File exists\n"
                   "qinstall: cannot un-backup 'dst': File exists\n");
  // B reported success, so dst must hold B's file; the old one is the backup.
  EXPECT_EQ(read_file(path("dst")), "from b\n");
  EXPECT_EQ(read_file(path("dst.~1~")), "old\n");
}

} // namespace
} // namespace qs::test

// --jobs: the pairs of --pairs-from installed by worker processes. Every run
// here is compared with the same run at --jobs=1: the tree, the record and
// the output (sorted, since the order of lines across pairs may differ).
#include "cli_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

// NAME's tree as sorted lines: each name below it with its type, mode,
// owner, group, link count, size, content and (when TIMES) the
// modification time of what is not a directory (a directory's is the time
// the run put files in it).
void snapshot(const std::string &dir, const std::string &rel, bool times,
              std::vector<std::string> &out)
{
  for (const std::string &e : entries_of(dir + "/" + rel)) {
    std::string name = rel.empty() ? e : rel + "/" + e;
    std::string full = dir + "/" + name;
    struct stat st = lstat_of(full);
    std::string line = name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                       ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_nlink);
    if (times && !S_ISDIR(st.st_mode))
      line += " " + std::to_string(st.st_mtime);
    if (S_ISREG(st.st_mode))
      line += " [" + read_file(full) + "]";
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(full.c_str(), buf, sizeof buf);
      line += " -> " + std::string(buf, n > 0 ? n : 0);
    }
    out.push_back(line);
    if (S_ISDIR(st.st_mode))
      snapshot(dir, name, times, out);
  }
}

std::vector<std::string> sorted_lines(const std::string &text)
{
  std::vector<std::string> l = lines_of(text);
  std::sort(l.begin(), l.end());
  return l;
}

class Jobs : public CliTest {
protected:
  // What a run leaves: its status, sorted output and diagnostics, its tree
  // (the directory "t") and its sorted record.
  struct Result {
    int status;
    std::vector<std::string> out, err, tree, record;
  };

  // Runs SETUP in a fresh directory "w", then qinstall ARGS --pairs-from=list
  // JOBS there (RERUN: twice, the second run's output kept).
  // WRAPPER, when not empty, runs the binary (with "W" in it standing for
  // the directory "w").
  Result run_in_fresh(const std::function<void(const std::string &)> &setup,
                      std::vector<std::string> args, const std::string &jobs, bool times,
                      bool rerun = false, std::vector<std::string> wrapper = {})
  {
    std::string w = path("w");
    remove_tree(w);
    make_dir(w);
    setup(w);
    args.push_back("--pairs-from=list");
    if (!jobs.empty())
      args.push_back(jobs);
    RunOptions o;
    o.cwd = w;
    for (std::string &a : wrapper)
      if (a.rfind("W/", 0) == 0)
        a = w + a.substr(1);
    o.wrapper = wrapper;
    RunResult r = run(args, o);
    if (rerun)
      r = run(args, o);
    Result res{r.status, sorted_lines(r.out), sorted_lines(r.err), {}, {}};
    snapshot(w, "t", times, res.tree);
    if (exists(w + "/rec"))
      res.record = sorted_lines(read_file(w + "/rec"));
    remove_tree(w);
    return res;
  }

  // The run at --jobs=8 equals the run at --jobs=1; returns the latter.
  Result expect_same(const char *what, const std::function<void(const std::string &)> &setup,
                     const std::vector<std::string> &args, bool times = false, bool rerun = false,
                     const std::vector<std::string> &wrapper = {})
  {
    Result one = run_in_fresh(setup, args, "--jobs=1", times, rerun, wrapper);
    Result eight = run_in_fresh(setup, args, "--jobs=8", times, rerun, wrapper);
    EXPECT_EQ(eight.status, one.status) << what;
    EXPECT_EQ(eight.out, one.out) << what;
    EXPECT_EQ(eight.err, one.err) << what;
    EXPECT_EQ(eight.tree, one.tree) << what;
    EXPECT_EQ(eight.record, one.record) << what;
    return one;
  }
};

// The sources s/0 ... s/N-1 in W, each pair to t/dDIR/fI over DIRS
// directories (which exist unless -D is to make them), and the list.
void make_pairs(const std::string &w, int n, int dirs, bool make_dirs,
                const std::string &extra = "")
{
  make_dir(w + "/s");
  make_dir(w + "/t");
  std::string list;
  for (int i = 0; i < n; i++) {
    write_file(w + "/s/" + std::to_string(i), "content " + std::to_string(i) + "\n");
    std::string d = "t/d" + std::to_string(i % dirs);
    if (make_dirs && !exists(w + "/" + d))
      make_dir(w + "/" + d);
    list += "s/" + std::to_string(i) + "\n" + d + "/f" + std::to_string(i) + "\n";
  }
  write_file(w + "/list", list + extra);
}

// Eight chains of twelve links in W, interleaved: the first link of chain C
// copies s/C to t/cC/0, each other link copies the one before it, named in
// several ways (t/l0 leads to t/c0, which -D makes unless OLD: then every
// link has an old file already).
void make_chains(const std::string &w, bool old)
{
  make_dir(w + "/s");
  make_dir(w + "/t");
  ASSERT_EQ(symlink("c0", (w + "/t/l0").c_str()), 0);
  std::string list;
  for (int i = 0; i < 12; i++)
    for (int c = 0; c < 8; c++) {
      std::string chain = std::to_string(c), dir = "t/c" + chain + "/";
      if (i == 0)
        write_file(w + "/s/" + chain, "chain " + chain + "\n");
      if (old) {
        if (!exists(w + "/" + dir))
          make_dir(w + "/" + dir);
        write_file(w + "/" + dir + std::to_string(i), "old " + chain + "." + std::to_string(i));
      }
      std::string prev = std::to_string(i - 1);
      const std::string spellings[] = {dir + prev, "t/./c" + chain + "//" + prev,
                                       "t/c" + chain + "/../c" + chain + "/" + prev};
      std::string from = spellings[i % 3];
      if (i == 0)
        from = "s/" + chain;
      else if (c == 0 && i % 2 == 0)
        from = "t/l0/" + prev;
      list += from + "\n" + dir + std::to_string(i) + "\n";
    }
  write_file(w + "/list", list);
}

// A table of lists: whatever the options, eight jobs give what one gives.
TEST_F(Jobs, SameResultAsOneJob)
{
  auto plain = [](const std::string &w) { make_pairs(w, 60, 7, true); };
  auto nested = [](const std::string &w) {
    make_pairs(w, 60, 7, false);
    // Deeper, shared leading directories made by several jobs at once.
    std::string list = read_file(w + "/list");
    for (int i = 0; i < 40; i++)
      list += "s/" + std::to_string(i) + "\nt/deep/a" + std::to_string(i % 3) + "/b/c" +
              std::to_string(i % 5) + "/g" + std::to_string(i) + "\n";
    write_file(w + "/list", list);
  };
  auto existing = [](const std::string &w) {
    make_pairs(w, 60, 7, true);
    for (int i = 0; i < 60; i += 2)
      write_file(w + "/t/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "old\n");
  };
  // The same destination named in several ways, and the same pair twice.
  auto duplicates = [](const std::string &w) {
    make_pairs(w, 40, 5, true,
               "s/1\nt/d1/./f1\ns/2\nt/d2//f2\ns/3\nt/l3/f3\ns/4\nt/d0/../d4/f4\ns/5\nt/d0/f5\n"
               "s/6\nt/new/x\ns/7\nt/new/./x\n");
    ASSERT_EQ(symlink("d3", (w + "/t/l3").c_str()), 0);
  };
  auto failing = [](const std::string &w) {
    make_pairs(w, 60, 7, true, "missing\nt/d1/nothing\ns/8\nt/no-such-dir/x\n");
  };
  auto strippable = [](const std::string &w) {
    make_pairs(w, 30, 4, true);
    write_file(w + "/strip", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
  };
  expect_same("plain", plain, {});
  expect_same("plain -v -m 640", plain, {"-v", "-m", "640"});
  expect_same("-D -v", nested, {"-D", "-v"});
  expect_same("-D --atomic --sync", nested, {"-D", "--atomic", "--sync"});
  expect_same("numbered backups -v", existing, {"--backup=numbered", "-v"});
  expect_same("simple backups --atomic -v", existing, {"-b", "--atomic", "-v"});
  expect_same("-C re-run -v", existing, {"-C", "-v"}, false, true);
  // The sources' times are the same in both runs' fixtures, whenever each
  // is made.
  auto dated = [&](const std::string &w) {
    existing(w);
    const struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    for (int i = 0; i < 60; i++)
      ASSERT_EQ(utimensat(AT_FDCWD, (w + "/s/" + std::to_string(i)).c_str(), ts, 0), 0);
  };
  expect_same("-p", dated, {"-p"}, true);
  Result dup = expect_same("duplicate destinations", duplicates, {"-D", "-v"});
  EXPECT_EQ(dup.status, 1);
  // The repeated pair is refused by the just-created guard; the other
  // spellings replace in list order (the last source wins).
  EXPECT_EQ(dup.err.size(), 1u);
  auto last_wins = [](const std::string &l) {
    return l.rfind("t/new/x ", 0) == 0 && l.find("[content 7\n]") != std::string::npos;
  };
  EXPECT_NE(std::find_if(dup.tree.begin(), dup.tree.end(), last_wins), dup.tree.end())
      << testing::PrintToString(dup.tree);
  expect_same("duplicate destinations --all-or-nothing", duplicates, {"-D", "--all-or-nothing"});
  Result fail = expect_same("failing pairs", failing, {"-v"});
  EXPECT_EQ(fail.status, 1);
  Result aon =
      expect_same("--all-or-nothing, one failing pair", failing, {"--all-or-nothing", "-v"});
  EXPECT_EQ(aon.status, 1);
  EXPECT_EQ(aon.out, std::vector<std::string>{});
  Result aon_ok = expect_same("--all-or-nothing", existing, {"--all-or-nothing", "-b", "-v"});
  EXPECT_EQ(aon_ok.status, 0);
  EXPECT_EQ(aon_ok.out.size(), 60u);
  Result rec = expect_same(
      "--record", nested,
      {"-D", "--record=rec", "--record-root=t", "--clamp-mtime=1000000000", "--record-digest"});
  EXPECT_EQ(rec.record.size(), 1 + 100 + 7 + 1 + 3 + 3 + 15u);
  expect_same(
      "--record --all-or-nothing", nested,
      {"-D", "--all-or-nothing", "--record=rec", "--record-root=t", "--clamp-mtime=1000000000"});
  expect_same("--record --all-or-nothing, one failing pair", failing,
              {"--all-or-nothing", "--record=rec", "--record-root=t"});
  expect_same("-s", strippable, {"-s", "--strip-program=./strip", "-v"});
  expect_same("--link=symbolic -D -v", nested, {"--link=symbolic", "-D", "-v"});
  expect_same("--link=hard -b -v", existing, {"--link=hard", "-b", "-v"});
  expect_same("--link=relative --all-or-nothing", existing,
              {"--link=relative", "--all-or-nothing"});
  // A preview changes nothing and tells the -v lines of the real run.
  Result preview = expect_same("--preview -D", nested, {"--preview", "-D"});
  EXPECT_EQ(preview.status, 0);
  EXPECT_FALSE(preview.out.empty());
}

// A pair that reads the destination of an earlier pair, or replaces its
// source, or whose source or destination leads to or lies under an earlier
// pair's destination, finds what one job leaves it: the earlier pair done
// (under --all-or-nothing, staged but not yet at its name).
TEST_F(Jobs, APairWaitsForThePairsItDependsOn)
{
  auto fresh = [](const std::string &w) { make_chains(w, false); };
  auto replacing = [](const std::string &w) { make_chains(w, true); };
  Result r = expect_same("chains -D -v", fresh, {"-D", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 8 + 96u);
  expect_same("chains --record", fresh,
              {"-D", "--record=rec", "--record-root=t", "--clamp-mtime=1000000000"});
  expect_same("chains -b --atomic -v", replacing, {"-b", "--atomic", "-v"});
  // Each link reads the old file of the one before it.
  r = expect_same("chains --all-or-nothing -v", replacing, {"--all-or-nothing", "-v"});
  EXPECT_EQ(r.status, 0);
  auto old_of_link_before = [](const std::string &l) {
    return l.rfind("t/c3/5 ", 0) == 0 && l.find("[old 3.4]") != std::string::npos;
  };
  EXPECT_NE(std::find_if(r.tree.begin(), r.tree.end(), old_of_link_before), r.tree.end())
      << testing::PrintToString(r.tree);
  // The other way round: each pair replaces the source of the pair before
  // it, which has read it by then.
  auto shifts = [](const std::string &w) {
    make_dir(w + "/t");
    std::string list;
    for (int c = 0; c < 8; c++) {
      std::string dir = "t/c" + std::to_string(c) + "/";
      make_dir(w + "/" + dir);
      for (int i = 0; i < 12; i++)
        write_file(w + "/" + dir + std::to_string(i), "old " + std::to_string(c * 100 + i));
    }
    for (int i = 11; i >= 0; i--)
      for (int c = 0; c < 8; c++) {
        std::string dir = "t/c" + std::to_string(c) + "/";
        list += dir + std::to_string(i) + "\n" + dir + std::to_string(i + 1) + "\n";
      }
    write_file(w + "/list", list);
  };
  r = expect_same("shifts -v", shifts, {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tree.size(), 8 * 14u);
  expect_same("shifts -b --atomic", shifts, {"-b", "--atomic"});

  // In each of twenty groups: a destination that leads to an earlier one,
  // one under an earlier one (which -D cannot make a directory), a source
  // that leads to an earlier destination and one under it. Then a
  // destination that leads to pairs of every job.
  auto nested = [](const std::string &w) {
    write_file(w + "/x", "x\n");
    write_file(w + "/y", "y\n");
    make_dir(w + "/t");
    std::string list;
    for (int g = 0; g < 20; g++) {
      std::string d = "t/g" + std::to_string(g) + "/";
      const std::string pairs[][2] = {{"x", d + "d/f"}, {"y", d + "./d"},   {"x", d + "u"},
                                      {"y", d + "u/v"}, {d + "d", d + "e"}, {d + "u/w", d + "e2"}};
      for (const auto &pair : pairs)
        list += pair[0] + "\n" + pair[1] + "\n";
    }
    for (int i = 0; i < 40; i++)
      list += "x\nt/top/a" + std::to_string(i) + "\n";
    write_file(w + "/list", list + "y\nt/top\n");
  };
  r = expect_same("nested -D -v", nested, {"-D", "-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.size(), 20 * 4 + 1u) << testing::PrintToString(r.err);
  expect_same("nested --all-or-nothing", nested, {"-D", "--all-or-nothing"});

  // A large file is read whole, not as far as an earlier pair has written
  // it.
  std::string big(64 << 20, '\0');
  uint64_t x = 88172645463325252ULL;
  for (size_t i = 0; i < big.size(); i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&big[i], &x, sizeof x);
  }
  write_file(path("big"), big);
  write_file(path("list"), "big\nt/a\nt/a\nt/b\nt/b\nt/c\n");
  RunResult big_run = run_here({"-D", "--pairs-from=list", "--jobs=8"});
  EXPECT_EQ(big_run.status, 0);
  EXPECT_EQ(big_run.err, "");
  for (const char *name : {"t/a", "t/b", "t/c"})
    EXPECT_TRUE(exists(path(name)) && read_file(path(name)) == big)
        << name << ": " << (exists(path(name)) ? lstat_of(path(name)).st_size : -1) << " bytes";
}

// With the status line, the workers' answers to the first process come
// among their reports to it: a pair still waits for those it depends on.
TEST_F(Jobs, APairWaitsWithTheStatusLine)
{
  if (!have_program("script"))
    GTEST_SKIP() << "needs script (util-linux)";
  make_chains(dir_, false);
  int status;
  std::string raw = shell("LC_ALL=C script -q -e -c \"'" + std::string(qinstall_path()) +
                              "' --progress -D --pairs-from=list --jobs=8\" /dev/null </dev/null",
                          &status);
  EXPECT_EQ(status, 0) << raw;
  for (int c = 0; c < 8; c++)
    for (int i = 0; i < 12; i++) {
      std::string name = path("t/c" + std::to_string(c) + "/" + std::to_string(i));
      EXPECT_TRUE(exists(name) && read_file(name) == "chain " + std::to_string(c) + "\n") << name;
    }
}

// A system call that fails for one destination (strace's inject, on the
// calls that reach that name) fails that pair as it does at one job; the
// other jobs' pairs are installed.
TEST_F(Jobs, AFailingCallFailsOnlyItsPair)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker of a sanitizer build ends a traced run with status 1; the "
                  "plain build runs this test";
#endif
  auto existing = [](const std::string &w) {
    make_pairs(w, 60, 7, true);
    for (int i = 0; i < 60; i += 2)
      write_file(w + "/t/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "old\n");
  };
  struct Case {
    const char *calls, *error;
    std::vector<std::string> args;
  } cases[] = {
      {"openat", "EACCES", {}},
      {"sendfile,copy_file_range,write", "ENOSPC", {}},
      {"sendfile,copy_file_range,write", "ENOSPC", {"-b"}},
      {"rename,renameat2", "EIO", {"--atomic"}},
      {"rename,renameat2", "EIO", {"--atomic", "--all-or-nothing"}},
  };
  for (const Case &c : cases) {
    std::string what = std::string(c.calls) + " " + testing::PrintToString(c.args);
    // f12 (in d5) and f25 (in d4) exist before the run.
    for (const char *name : {"t/d5/f12", "t/d4/f25"}) {
      std::vector<std::string> wrapper = {
          "strace", "-f",
          "-o",     "/dev/null",
          "-P",     std::string("W/") + name,
          "-P",     name,
          "-e",     std::string("trace=") + c.calls,
          "-e",     std::string("inject=") + c.calls + ":error=" + c.error};
      Result r = expect_same((what + " " + name).c_str(), existing, c.args, false, false, wrapper);
      EXPECT_EQ(r.status, 1) << what << " " << name;
      // One message of ours (strace may add a note of its own).
      EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                              [](const std::string &l) { return l.rfind("qinstall: ", 0) == 0; }),
                1)
          << what << " " << name << testing::PrintToString(r.err);
    }
  }
}

// A job that cannot be started (its fork fails) stops the run as a fatal
// error would: no pair is dealt after it, and under --all-or-nothing
// nothing is put in place.
TEST_F(Jobs, AJobThatCannotStartStopsTheRun)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker of a sanitizer build ends a traced run with status 1; the "
                  "plain build runs this test";
#endif
  for (bool all : {false, true}) {
    make_pairs(dir_, 60, 7, true);
    RunOptions o;
    // The third worker's fork fails.
    o.wrapper = {"strace",
                 "-o",
                 "/dev/null",
                 "-e",
                 "trace=clone,clone3",
                 "-e",
                 "inject=clone,clone3:error=EAGAIN:when=3"};
    std::vector<std::string> args = {"--pairs-from=list", "--jobs=8"};
    if (all)
      args.push_back("--all-or-nothing");
    RunResult r = run_here(args, o);
    EXPECT_EQ(r.status, 1) << all;
    EXPECT_EQ(r.err, "qinstall: cannot start a job: Resource temporarily unavailable\n") << all;
    std::vector<std::string> tree;
    snapshot(dir_, "t", false, tree);
    size_t files = tree.size() - 7;
    if (all)
      EXPECT_EQ(files, 0u) << testing::PrintToString(tree);
    else
      EXPECT_LT(files, 60u);
    remove_tree(path("t"));
    remove_tree(path("s"));
  }
}

// --keep-debug with the real programs: copies of one program share one
// debug file (one build ID), which the jobs take in turn; the result is the
// one job's.
TEST_F(Jobs, KeepDebugOfCopiesOfOneProgram)
{
  for (const char *p : {"gcc", "objcopy", "strip"})
    if (system((std::string("command -v ") + p + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << p << " is not installed";
  write_file(path("prog.c"), "int main(void) { return 0; }\n");
  ASSERT_EQ(
      system(("cd " + dir_ + " && gcc -g -o prog prog.c && gcc -g -O1 -o other prog.c").c_str()),
      0);
  std::string prog = read_file(path("prog")), other = read_file(path("other"));
  auto copies = [&](const std::string &w) {
    make_dir(w + "/s");
    make_dir(w + "/t");
    make_dir(w + "/t/bin");
    std::string list;
    for (int i = 0; i < 24; i++) {
      std::string n = std::to_string(i);
      write_file(w + "/s/p" + n, i % 3 == 0 ? other : prog, 0755);
      list += "s/p" + n + "\nt/bin/p" + n + "\n";
    }
    write_file(w + "/list", list);
  };
  Result r = expect_same("--keep-debug", copies, {"-s", "--keep-debug=t/dbg", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::vector<std::string>{});
}

// The number of jobs: a positive decimal number, and only with a list.
TEST_F(Jobs, NumberOfJobs)
{
  write_file(path("a"), "A");
  write_file(path("list"), "a\nb\n");
  for (const char *bad : {"0", "", "-1", "+2", "2x", " 3", "0x10"}) {
    RunResult r = run_here({"--pairs-from=list", std::string("--jobs=") + bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "qinstall: invalid number of jobs '" + std::string(bad) + "'\n" + try_help)
        << bad;
    EXPECT_FALSE(exists(path("b"))) << bad;
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--jobs", "a", "c"}, {"--jobs=2", "-d", "x"}}) {
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: --jobs requires --pairs-from\n" + try_help);
  }
  EXPECT_FALSE(exists(path("c")));
  EXPECT_FALSE(exists(path("x")));
  // Without a number, the number of online CPUs; a huge number is as good
  // as the largest.
  for (const char *ok : {"--jobs", "--jobs=99999999999999999999999", "--jo=3"}) {
    RunResult r = run_here({"--pairs-from=list", ok});
    EXPECT_EQ(r.status, 0) << ok << r.err;
    EXPECT_EQ(read_file(path("b")), "A") << ok;
    unlink(path("b").c_str());
  }
}

// A job that ends abnormally (here: killed while it waits for its strip
// program) is reported; the other jobs' pairs are installed all the same.
TEST_F(Jobs, AJobThatDiesIsAFailure)
{
  make_pairs(dir_, 40, 8, true);
  write_file(path("s/13"), "kill me\n");
  write_file(path("strip"),
             "#!/bin/sh\ncase \"$(cat \"$1\")\" in *kill*) kill -KILL $PPID;; esac\n", 0755);
  RunResult r = run_here({"-s", "--strip-program=./strip", "--pairs-from=list", "--jobs=4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qinstall: a job ended by signal 9\n"), std::string::npos) << r.err;
  // The pairs that went to the other jobs are there.
  int installed = 0;
  for (int i = 0; i < 40; i++)
    installed += exists(path("t/d" + std::to_string(i % 8) + "/f" + std::to_string(i)));
  EXPECT_GE(installed, 20);
}

// SIGTERM or SIGINT to the run while every job waits for its strip program:
// each job ends its strip program and waits for it, removes its temporary
// file, and the run ends by the signal once all jobs have ended.
TEST_F(Jobs, SignalEndsEveryJobCleanly)
{
  std::string started = path("started"), release = path("release");
  write_file(path("slow-strip"),
             "#!/bin/sh\ntrap '' HUP INT PIPE TERM\necho $$ >> " + started + "\nwhile [ ! -e " +
                 release + " ]; do sleep 0.01; done\necho stripped >> \"$1\"\n",
             0755);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    make_pairs(dir_, 8, 8, true);
    std::string strip = "--strip-program=" + path("slow-strip"),
                list = "--pairs-from=" + path("list");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    const char *argv[] = {"qinstall",   "--atomic", "-s",   strip.c_str(),
                          list.c_str(), "--jobs=8", nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, qinstall_path(), &fa, &attr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Several strip programs at work at once.
    for (int i = 0; i < 2000 && (!exists(started) || lines_of(read_file(started)).size() < 3); i++)
      usleep(5000);
    ASSERT_GE(lines_of(read_file(started)).size(), 3u) << "the strip programs did not start";
    EXPECT_EQ(kill(pid, sig), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    // Every strip program had ended before the run did.
    for (const std::string &p : lines_of(read_file(started)))
      EXPECT_NE(kill(atoi(p.c_str()), 0), 0) << "strip program " << p << " still runs";
    write_file(release, "");
    // No temporary file, and no copy: none was whole.
    std::vector<std::string> tree;
    snapshot(dir_, "t", false, tree);
    EXPECT_EQ(tree.size(), 8u) << testing::PrintToString(tree);
    remove_tree(path("t"));
    remove_tree(path("s"));
    unlink(started.c_str());
    unlink(release.c_str());
    unlink(path("list").c_str());
  }
}

} // namespace
} // namespace qs::test

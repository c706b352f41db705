// --link=KIND: destinations made as hard or symbolic links instead of
// copies, in every run form, with the existing-destination handling, -C,
// owners, the record, and what the option refuses.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

// The text of the symbolic link NAME, or "" when it is none.
std::string text_of(const std::string &name)
{
  char buf[PATH_MAX];
  ssize_t n = readlink(name.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, n);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class Link : public CliTest {
protected:
  // Runs the shell command CMD in the test directory, standard error with
  // standard output; the exit status goes to *STATUS.
  std::string shell(const std::string &cmd, int *status)
  {
    std::string out;
    FILE *p = popen(("cd '" + dir_ + "' && (" + cmd + ") 2>&1").c_str(), "r");
    if (p == nullptr) {
      *status = -1;
      return out;
    }
    out = read_rest(p);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  // The canonical name of the test directory.
  std::string real_dir()
  {
    char *r = realpath(dir_.c_str(), nullptr);
    std::string s = r != nullptr ? r : "";
    free(r);
    return s;
  }

  static std::string try_help()
  {
    return "Try 'qinstall --help' for more information.\n";
  }
};

// Each kind in every run form, alone and with -D, --atomic, --all-or-nothing
// and a backup of an existing destination: the destination is the link asked for and leads
// to the source, the -v lines are those of a copy, and the source is as it
// was.
TEST_F(Link, KindsInEveryFormWithTheCopyOptions)
{
  struct Kind {
    const char *word;
    const char *src; // the SOURCE operand
    bool symbolic;
  };
  // The destinations lie three levels below the test directory, where
  // ../../../build leads back to the source.
  const Kind kinds[] = {{"hard", "build/libfoo.so.1", false},
                        {"symbolic", "../../../build/libfoo.so.1", true},
                        {"absolute", "build/libfoo.so.1", true},
                        {"relative", "build/libfoo.so.1", true}};
  const std::vector<std::string> forms = {"file", "dir", "-t", "pairs"};
  const std::vector<std::string> variants = {"", "-D", "--atomic", "--all-or-nothing", "-b"};
  for (const Kind &k : kinds)
    for (const std::string &form : forms)
      for (const std::string &variant : variants) {
        // -D makes the directories of a destination that names its file.
        if (variant == "-D" && (form == "dir" || form == "-t"))
          continue;
        SCOPED_TRACE(std::string(k.word) + " " + form + " " + variant);
        remove_tree(path("build"));
        remove_tree(path("stage"));
        make_dir(path("build"));
        write_file(path("build/libfoo.so.1"), "lib", 0640);
        make_dir(path("stage"));
        make_dir(path("stage/usr"));
        make_dir(path("stage/usr/lib"));
        struct stat src_before = lstat_of(path("build/libfoo.so.1"));

        std::string dir = variant == "-D" ? "stage/usr/new" : "stage/usr/lib";
        std::string dest =
            form == "dir" || form == "-t" ? dir + "/libfoo.so.1" : dir + "/libfoo.so";
        if (variant == "-b")
          write_file(path(dest), "old", 0644);
        std::vector<std::string> args = {"-v", std::string("--link=") + k.word};
        if (!variant.empty())
          args.push_back(variant);
        if (form == "file")
          args.insert(args.end(), {k.src, dest});
        else if (form == "dir")
          args.insert(args.end(), {k.src, dir});
        else if (form == "-t")
          args.insert(args.end(), {"-t", dir, k.src});
        else {
          write_file(path("list"), std::string(k.src) + "\n" + dest + "\n");
          args.push_back("--pairs-from=list");
        }
        RunResult r = run_here(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected_out;
        if (variant == "-D")
          expected_out = "qinstall: creating directory 'stage/usr/new'\n";
        expected_out += "'" + std::string(k.src) + "' -> '" + dest + "'";
        if (variant == "-b")
          expected_out += " (backup: '" + dest + "~')";
        EXPECT_EQ(r.out, expected_out + "\n");

        struct stat made = lstat_of(path(dest));
        if (k.symbolic) {
          ASSERT_TRUE(S_ISLNK(made.st_mode));
          std::string want = std::string(k.word) == "absolute" ? real_dir() + "/build/libfoo.so.1"
                                                               : "../../../build/libfoo.so.1";
          EXPECT_EQ(text_of(path(dest)), want);
        } else {
          EXPECT_EQ(made.st_ino, src_before.st_ino);
        }
        EXPECT_EQ(read_file(path(dest)), "lib");
        if (variant == "-b") {
          EXPECT_EQ(read_file(path(dest + "~")), "old");
        }
        // No temporary name is left.
        EXPECT_EQ(entries_of(path(dir)).size(), variant == "-b" ? 2u : 1u);

        struct stat src_after = lstat_of(path("build/libfoo.so.1"));
        EXPECT_EQ(src_after.st_mode, src_before.st_mode);
        EXPECT_EQ(src_after.st_uid, src_before.st_uid);
        EXPECT_EQ(src_after.st_gid, src_before.st_gid);
        EXPECT_TRUE(same_time(src_after.st_mtim, src_before.st_mtim));
        EXPECT_EQ(src_after.st_nlink, k.symbolic ? 1u : 2u);
        EXPECT_EQ(read_file(path("build/libfoo.so.1")), "lib");
      }
  remove_tree(path("list"));
}

// A symbolic link holds SOURCE as given, as ln -s makes it: it need not
// exist, and leads where it leads from the destination's directory. -m
// has no effect on it; -p gives it the times of the file it leads to.
TEST_F(Link, SymbolicHoldsTheTextAsGiven)
{
  make_dir(path("lib"));
  write_file(path("lib/libfoo.so.1"), "lib", 0644);
  RunResult r = run_here({"--link=symbolic", "-m", "600", "-p", "libfoo.so.1", "lib/libfoo.so"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(path("lib/libfoo.so")), "libfoo.so.1");
  EXPECT_EQ(mode_of(path("lib/libfoo.so.1")), 0644u);
  EXPECT_TRUE(same_time(lstat_of(path("lib/libfoo.so")).st_mtim,
                        lstat_of(path("lib/libfoo.so.1")).st_mtim));

  r = run_here({"--link=symbolic", "not/there", "lib/dangling"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(path("lib/dangling")), "not/there");
  // A directory is a target like any other.
  r = run_here({"--link=relative", "lib", "top"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(path("top")), "lib");
  // Relative from the destination's canonical directory: a link on the way
  // there is resolved first.
  ASSERT_EQ(symlink("lib", path("alias").c_str()), 0);
  r = run_here({"--link=relative", "lib/libfoo.so.1", "alias/again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(path("lib/again")), "libfoo.so.1");
}

// What the option cannot be combined with, and a wrong word: nothing is
// made, the try-help line follows, status 1.
TEST_F(Link, Refusals)
{
  write_file(path("a"), "a");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string hard = "qinstall: --link=hard cannot be combined with ";
  const std::string any = "qinstall: --link cannot be combined with ";
  const std::vector<Case> cases = {
      {{"--link=hard", "-m", "644"}, hard + "--mode (-m)\n"},
      {{"--link=hard", "-o", "root"}, hard + "--owner (-o)\n"},
      {{"--link=hard", "-g", "root"}, hard + "--group (-g)\n"},
      {{"--link=hard", "-p"}, hard + "--preserve-timestamps (-p)\n"},
      {{"--link=hard", "-s"}, hard + "--strip (-s)\n"},
      {{"--link=hard", "-Z"}, hard + "--context (-Z)\n"},
      {{"--link=hard", "--clamp-mtime=1"}, hard + "--clamp-mtime\n"},
      {{"--link=hard", "--inherit-acl"}, hard + "--inherit-acl\n"},
      {{"--link=hard", "--reflink"}, hard + "--reflink\n"},
      {{"--link=hard", "--keep-debug=dbg"}, hard + "--keep-debug\n"},
      {{"--link=symbolic", "-s"}, any + "--strip (-s)\n"},
      {{"--link=absolute", "--keep-debug=dbg"}, any + "--keep-debug\n"},
      {{"--link=relative", "--reflink=always"}, any + "--reflink\n"},
      {{"--link=symbolic", "--inherit-acl"}, any + "--inherit-acl\n"},
      {{"--link=hard", "-d"}, "qinstall: --link cannot be combined with --directory (-d)\n"},
      {{"--link=soft"},
       "qinstall: invalid argument 'soft' for '--link'\n"
       "Valid arguments are:\n  - 'hard'\n  - 'symbolic'\n  - 'absolute'\n"
       "  - 'relative'\n"},
      {{"--link=s", "-d"}, "qinstall: --link cannot be combined with --directory (-d)\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"a", "b"});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err + try_help()) << c.args[0];
    EXPECT_FALSE(exists(path("b")));
    EXPECT_FALSE(exists(path("dbg")));
  }
  // The symbolic kinds accept -m (it has no effect); --reflink=never clones
  // nothing, which a link does not either.
  for (const char *ok : {"-m", "--reflink=never"}) {
    std::vector<std::string> args = {"--link=symbolic", ok};
    if (std::string(ok) == "-m")
      args.push_back("755");
    args.insert(args.end(), {"a", "b"});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << r.err;
    unlink(path("b").c_str());
  }
}

// Failures of one operand: the source cannot be found or linked, the
// source is the destination, the destination was made by this run; each
// keeps what is on disk and the run goes on.
TEST_F(Link, OperandFailures)
{
  write_file(path("a"), "a");
  make_dir(path("d"));
  write_file(path("d/self"), "keep");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--link=absolute", "nope", "x"},
       "qinstall: cannot stat 'nope': No such file or directory\n"},
      {{"--link=relative", "nope", "x"},
       "qinstall: cannot stat 'nope': No such file or directory\n"},
      {{"--link=relative", "a", "missing/x"},
       "qinstall: cannot create symbolic link 'missing/x' to 'a': No such file or directory\n"},
      {{"--link=hard", "nope", "x"}, "qinstall: cannot stat 'nope': No such file or directory\n"},
      {{"--link=hard", "d", "x"}, "qinstall: omitting directory 'd'\n"},
      {{"--link=hard", "/dev/null", "x"}, "qinstall: '/dev/null' is not a regular file\n"},
      {{"--link=hard", "a", "a"}, "qinstall: 'a' and 'a' are the same file\n"},
      // The text leads to the destination itself.
      {{"--link=symbolic", "self", "d/self"}, "qinstall: 'self' and 'd/self' are the same file\n"},
      {{"--link=relative", "d/self", "d/self"},
       "qinstall: 'd/self' and 'd/self' are the same file\n"},
      {{"--link=symbolic", "-t", "d", "a", "a"},
       "qinstall: will not overwrite just-created 'd/a' with 'a'\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(path("x")));
    EXPECT_EQ(read_file(path("a")), "a");
    EXPECT_EQ(read_file(path("d/self")), "keep");
  }
  // The backup would be the file the link leads to.
  write_file(path("d/a~"), "source");
  ASSERT_EQ(unlink(path("d/a").c_str()), 0); // made by the last case
  write_file(path("d/a"), "dest");
  for (std::string src : {"d/a~", "a~"}) {
    // From the working directory, and as the text of a link in d.
    RunResult r = run_here({"-b", src == "a~" ? "--link=symbolic" : "--link=absolute", src, "d/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qinstall: backing up 'd/a' would destroy source;  '" + src + "' not copied\n");
    EXPECT_EQ(read_file(path("d/a~")), "source");
    EXPECT_EQ(read_file(path("d/a")), "dest");
  }
  ASSERT_EQ(unlink(path("d/a~").c_str()), 0);
  ASSERT_EQ(unlink(path("d/a").c_str()), 0);
  // Under --all-or-nothing an operand that fails leaves none of the links.
  RunResult r = run_here({"--all-or-nothing", "--link=absolute", "-t", "d", "a", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot stat 'nope': No such file or directory\n");
  EXPECT_EQ(entries_of(path("d")), std::vector<std::string>{"self"});
}

// A link the system refuses (here a text longer than a link may hold)
// leaves the old destination as it was, with or without -v and -C.
TEST_F(Link, RefusedLinkKeepsTheOldDestination)
{
  write_file(path("dest"), "keep");
  const std::string text(5000, 'x');
  for (const std::vector<std::string> &opts : std::vector<std::vector<std::string>>{
           {"--link=symbolic"}, {"--link=symbolic", "-v"}, {"--link=symbolic", "-C"}}) {
    std::vector<std::string> args = opts;
    args.insert(args.end(), {text, "dest"});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << opts.back();
    EXPECT_NE(r.err.find(": File name too long\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("dest")), "keep") << opts.back();
    EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"dest"})) << opts.back();
  }
}

// -C keeps a destination that is the wanted link already, untouched (same
// inode, same change time), and replaces one that is not.
TEST_F(Link, CompareKeepsTheWantedLink)
{
  write_file(path("a"), "a");
  write_file(path("b"), "b");
  for (const char *kind : {"hard", "symbolic", "absolute", "relative"}) {
    SCOPED_TRACE(kind);
    std::string opt = std::string("--link=") + kind;
    RunResult r = run_here({"-C", opt, "a", "l"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat first = lstat_of(path("l"));
    usleep(20000);
    r = run_here({"-C", "-v", opt, "a", "l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat second = lstat_of(path("l"));
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_TRUE(same_time(second.st_ctim, first.st_ctim));
    // Another source: the link is made anew.
    r = run_here({"-C", opt, "b", "l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("l")), "b");
    ASSERT_EQ(unlink(path("l").c_str()), 0);
  }
  // A copy at the name is replaced by the link.
  write_file(path("l"), "a");
  RunResult r = run_here({"-C", "--link=symbolic", "a", "l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(path("l")), "a");
}

// As root, -o and -g go to the symbolic link itself, never to the file it
// leads to; -C then keeps it only with that owner.
TEST_F(Link, OwnerGoesToTheLinkItself)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to give files away";
  write_file(path("a"), "a");
  RunResult r = run_here({"--link=symbolic", "-o", "65534", "-g", "65534", "a", "l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("l")).st_uid, 65534u);
  EXPECT_EQ(lstat_of(path("l")).st_gid, 65534u);
  EXPECT_EQ(lstat_of(path("a")).st_uid, 0u);
  EXPECT_EQ(lstat_of(path("a")).st_gid, 0u);
  struct stat made = lstat_of(path("l"));
  usleep(20000);
  r = run_here({"-C", "--link=symbolic", "-o", "65534", "-g", "65534", "a", "l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_time(lstat_of(path("l")).st_ctim, made.st_ctim));
  // Without -o and -g the link should be root's: it is made anew.
  r = run_here({"-C", "--link=symbolic", "a", "l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(same_time(lstat_of(path("l")).st_ctim, made.st_ctim));
  EXPECT_EQ(lstat_of(path("l")).st_uid, 0u);
  EXPECT_EQ(lstat_of(path("l")).st_gid, 0u);
}

// A name swapped between the link's creation and its owner step is not
// followed, nor is what was swapped in changed: the step fails.
TEST_F(Link, OwnerStepFollowsNoSwappedName)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to give files away";
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  write_file(path("a"), "a");
  write_file(path("victim"), "v");
  ASSERT_EQ(symlink("victim", path("other").c_str()), 0);
  RunOptions stopped;
  stopped.cwd = dir_;
  // The leak checker of a sanitizer build refuses to run under ptrace.
  stopped.env["ASAN_OPTIONS"] = "detect_leaks=0";
  // The run stops right after it has made the link.
  stopped.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=symlinkat",
                     "-e",
                     "inject=symlinkat:signal=SIGSTOP:when=1"};
  RunResult r;
  std::atomic<bool> done = false;
  std::thread t([&] {
    r = run({"--link=symbolic", "-o", "65534", "-g", "65534", "a", "l"}, stopped);
    done = true;
  });
  // The link is made under a hidden name beside l, then renamed over it.
  auto made_name = [&] {
    for (const std::string &n : entries_of(dir_))
      if (n.rfind(".l.", 0) == 0)
        return n;
    return std::string();
  };
  pid_t pid = -1;
  std::string made;
  for (int i = 0; i < 6000 && pid < 0; i++) {
    made = made_name();
    pid = !made.empty() ? stopped_qinstall_in(dir_) : -1;
    if (pid < 0)
      usleep(10000);
  }
  if (pid > 0) {
    EXPECT_EQ(rename(path("other").c_str(), path(made).c_str()), 0);
    // A SIGCONT that arrives before the stop has settled is lost.
    for (int i = 0; !done; i++) {
      kill(pid, i < 6000 ? SIGCONT : SIGKILL);
      usleep(10000);
    }
  }
  t.join();
  ASSERT_GT(pid, 0) << "the run never stopped after making the link: " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'l': Operation not permitted\n");
  // Nothing was put in place, and the file the swapped link leads to kept
  // its owner.
  EXPECT_FALSE(exists(path("l")));
  EXPECT_EQ(lstat_of(path("victim")).st_uid, 0u);
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"a", "victim"}));
}

// As a user who may not give files away, -o on a link fails as it does on
// a copy; the link, made under a hidden name, is not put in place (as
// under --atomic).
TEST_F(Link, OwnerRefusedToAnOrdinaryUser)
{
  if (is_root()) {
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  } else if (getuid() != 65534) {
    GTEST_SKIP() << "runs as uid 65534 or as root";
  }
  RunOptions o;
  o.as_nobody = is_root();
  RunResult r = run_here({"--link=symbolic", "-o", "0", "a", "l"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'l': Operation not permitted\n");
  // The link made under a hidden name is not put in place, nor left.
  EXPECT_EQ(entries_of(dir_), std::vector<std::string>{});
}

// Across file systems a hard link cannot be made: the operand fails with
// the system's reason, and an old destination moved aside comes back.
TEST_F(Link, HardLinkAcrossFileSystems)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to mount file systems";
  int status;
  make_dir(path("t"));
  make_dir(path("e"));
  shell("mount -t tmpfs -o size=1m tmpfs t", &status);
  if (status != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  shell("truncate -s 32M e.img && mkfs.ext4 -q -F e.img && mount -o loop e.img e", &status);
  if (status != 0) {
    shell("umount t", &status);
    GTEST_SKIP() << "cannot mount an ext4 image on a loop device here";
  }
  write_file(path("t/src"), "src");
  write_file(path("e/dest"), "old");
  RunResult fresh = run_here({"--link=hard", "t/src", "e/new"});
  RunResult backed = run_here({"--link=hard", "-b", "t/src", "e/dest"});
  RunResult staged = run_here({"--link=hard", "--atomic", "t/src", "e/dest"});
  // Without a backup or --atomic the old destination stays all the same.
  RunResult plain = run_here({"--link=hard", "t/src", "e/dest"});
  std::vector<std::string> left = entries_of(path("e"));
  std::string old = read_file(path("e/dest"));
  shell("umount e; umount t", &status);
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "qinstall: cannot create hard link 'e/new' to 't/src': Invalid cross-device link\n");
  EXPECT_EQ(backed.status, 1);
  EXPECT_EQ(backed.err,
            "qinstall: cannot create hard link 'e/dest' to 't/src': Invalid cross-device link\n");
  EXPECT_EQ(staged.status, 1);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err,
            "qinstall: cannot create hard link 'e/dest' to 't/src': Invalid cross-device link\n");
  EXPECT_EQ(old, "old");
  EXPECT_EQ(left, (std::vector<std::string>{"dest", "lost+found"}));
}

// The record lists a symbolic link as a link with its text (a time only
// with -p or --clamp-mtime) and no digest, and a hard link as the file it
// names, with the digest of that file's content: also where it replaces
// another file, and where -C keeps it.
TEST_F(Link, RecordEntries)
{
  write_file(path("a"), "aaaa", 0644);
  make_dir(path("stage"));
  write_file(path("stage/old"), "old", 0644);
  const std::vector<std::string> rec = {"--record=rec", "--record-root=stage"};
  std::vector<std::vector<std::string>> runs = {
      {"--link=symbolic", "the target #1", "stage/sym"},
      {"--link=symbolic", "--clamp-mtime=1000", "a", "stage/clamped"},
      {"--link=hard", "a", "stage/hard"},
      {"--link=hard", "--record-digest", "a", "stage/new"},
      {"--link=hard", "--record-digest", "a", "stage/old"},
      {"--link=hard", "--record-digest", "-C", "a", "stage/old"},
      {"--link=symbolic", "--record-digest", "a", "stage/sym-digest"},
      {"--link=relative", "--record-digest", "a", "stage/rel"},
      {"--link=absolute", "--record-digest", "a", "stage/abs"},
  };
  for (auto args : runs) {
    args.insert(args.begin(), rec.begin(), rec.end());
    RunResult r = run_here(args);
    ASSERT_EQ(r.status, 0) << args[2] << " " << args.back() << ": " << r.err;
  }
  EXPECT_EQ(lstat_of(path("stage/old")).st_ino, lstat_of(path("a")).st_ino);
  const passwd *pw = getpwuid(getuid());
  const group *gr = getgrgid(getgid());
  ASSERT_TRUE(pw != nullptr && gr != nullptr);
  std::string ids = " uname=" + std::string(pw->pw_name) + " uid=" + std::to_string(getuid()) +
                    " gname=" + gr->gr_name + " gid=" + std::to_string(getgid());
  struct stat a = lstat_of(path("a"));
  char file_tail[96];
  snprintf(file_tail, sizeof file_tail, " mode=0644 size=4 time=%lld.%09ld",
           static_cast<long long>(a.st_mtim.tv_sec), a.st_mtim.tv_nsec);
  const std::string digest =
      " sha256digest=61be55a8e2f6b4e172338bddf184d6dbee29c98853e0a0485ecee7f27b9af0b4";
  std::vector<std::string> lines = lines_of(read_file(path("rec")));
  ASSERT_EQ(lines.size(), 10U);
  // The absolute link's text is this directory's canonical name.
  const std::string abs = "./abs type=link" + ids + " link=";
  EXPECT_EQ(lines.back().rfind(abs, 0), 0U) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("/a")) << lines.back();
  EXPECT_EQ(lines.back().find("digest"), std::string::npos) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "#mtree",
                       "./sym type=link" + ids + " link=the\\040target\\040\\0431",
                       "./clamped type=link" + ids + " link=a time=1000.000000000",
                       "./hard type=file" + ids + file_tail,
                       "./new type=file" + ids + file_tail + digest,
                       "./old type=file" + ids + file_tail + digest,
                       "./old type=file" + ids + file_tail + digest,
                       "./sym-digest type=link" + ids + " link=a",
                       "./rel type=link" + ids + " link=../a",
                   }));
}

// The rootless round trip: a Makefile whose LN_S is qinstall --link=symbolic
// records the links it makes, and bsdtar turns the record into an archive
// that holds them as links, with their texts.
TEST_F(Link, RootlessRoundTripKeepsTheLinks)
{
  int status;
  shell("command -v make && command -v bsdtar", &status);
  if (status != 0)
    GTEST_SKIP() << "needs make and bsdtar (libarchive-tools)";
  make_dir(path("pkg"));
  for (const char *f : {"Makefile", "libfoo.so.1.2"}) {
    std::string from = std::string(QS_SOURCE_DIR) + "/tests/fixtures/links/" + f;
    write_file(path("pkg/") + f, read_file(from), lstat_of(from).st_mode & 07777);
  }
  std::string as_user;
  if (is_root()) {
    ASSERT_EQ(shell("chown -R 65534:65534 . pkg", &status), "");
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  }
  std::string out = shell(as_user + "make -s -C pkg install INSTALL=" + qinstall_path(), &status);
  ASSERT_EQ(status, 0) << out;
  out = shell("cd pkg/stage && bsdtar -cf ../foo.tar @../stage.mtree", &status);
  ASSERT_EQ(status, 0) << out;
  std::string listing = shell("bsdtar -tvf pkg/foo.tar --numeric-owner", &status);
  ASSERT_EQ(status, 0) << listing;
  std::vector<std::string> links;
  for (const std::string &line : lines_of(listing))
    if (line[0] == 'l')
      links.push_back(line.substr(line.find(" ./") + 1));
  EXPECT_EQ(links, (std::vector<std::string>{"./usr/lib/libfoo.so.1 -> libfoo.so.1.2",
                                             "./usr/lib/libfoo.so -> libfoo.so.1"}))
      << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x  0 0      0"), std::string::npos) << listing;
}

} // namespace
} // namespace qs::test

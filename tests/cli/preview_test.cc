// --preview: the -v lines and the diagnostics of the real run, and nothing
// on disk changed.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

class Preview : public CliTest {
protected:
  // The tree every case starts from, in w/.
  void build_tree()
  {
    remove_tree(path("w"));
    make_dir(path("w"));
    write_file(path("w/a"), "new a");
    write_file(path("w/b"), "new b");
    write_file(path("w/f"), "old f");
    write_file(path("w/f~"), "older f");
    write_file(path("w/g"), "old g");
    write_file(path("w/g.~1~"), "older g");
    write_file(path("w/same"), "same");
    make_dir(path("w/d"));
    write_file(path("w/d/a"), "old d/a");
    write_file(path("w/d/same"), "same");
    write_file(path("w/pairs"), "a\nd/x\nb\nd/y\n");
    write_file(path("w/twice"), "a\nd/x\nb\nd/x\n");
    write_file(path("w/deep"), "a\np/q/a\nb\np/q/b\n");
    write_file(path("w/onto_g"), "a\ng\nb\ng\n");
    write_file(path("w/nodirs"), "a\nnodir/x\nb\nd/y\n");
    ASSERT_EQ(symlink("a", path("w/l").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("w/dangling").c_str()), 0);
    // A file whose simple backup name is a directory.
    write_file(path("w/h"), "old h");
    make_dir(path("w/h~"));
    // Records that only some users can open or create, and one that
    // nobody can.
    make_dir(path("w/ro"), 0555);
    write_file(path("w/ro_rec"), "", 0444);
    write_file(path("w/wo_rec"), "", 0200);
    ASSERT_EQ(mkfifo(path("w/fifo").c_str(), 0644), 0);
    // A strip program that leaves a mark.
    write_file(path("w/mark"), "#!/bin/sh\necho >>\"$0.ran\"\n", 0755);
    if (!other_fs_.empty()) {
      ASSERT_EQ(symlink(other_fs_.c_str(), path("w/f.d").c_str()), 0);
    }
  }

  // A directory on another file system, which w/f.d then leads to.
  std::string other_fs_;

  // Names, inodes, owners, modes, sizes, and modification and change
  // times of everything under w/ (access times change by reading).
  std::vector<std::string> snapshot()
  {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(path("w"))) {
      struct stat st = lstat_of(e.path().string());
      out.push_back(e.path().string() + " " + std::to_string(st.st_ino) + " " +
                    std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                    std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    " " + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  RunResult run_in_w(std::vector<std::string> args)
  {
    RunOptions o;
    o.cwd = path("w");
    return run(args, o);
  }

  // ARGS previewed, then made with -v on a fresh copy of the tree: the
  // same lines, messages and status; and the preview changed nothing.
  void expect_preview_matches(const std::vector<std::string> &args)
  {
    std::string label;
    for (const auto &a : args)
      label += a + " ";
    build_tree();
    std::vector<std::string> before = snapshot();
    std::vector<std::string> with_preview = args;
    with_preview.insert(with_preview.begin(), "--preview");
    RunResult p = run_in_w(with_preview);
    EXPECT_EQ(snapshot(), before) << label;

    build_tree();
    std::vector<std::string> verbose = args;
    verbose.insert(verbose.begin(), "-v");
    RunResult v = run_in_w(verbose);
    EXPECT_EQ(p.out, v.out) << label;
    EXPECT_EQ(p.err, v.err) << label;
    EXPECT_EQ(p.status, v.status) << label;
  }
};

// Each run previewed, then made with -v on a fresh copy of the tree: the
// same lines, messages and status; and the preview changed nothing.
TEST_F(Preview, TellsWhatVerboseWouldAndChangesNothing)
{
  const std::vector<std::vector<std::string>> cases = {
      {"a", "new"},
      {"a", "f"},
      {"-v", "a", "f"},
      {"a", "b", "d"},
      {"-t", "d", "a", "b"},
      {"-T", "a", "d/a"},
      {"-d", "x/y", "d", "z/"},
      {"-d", "-m", "700", "d", "x"},
      {"-D", "a", "p/q/a"},
      {"-D", "-t", "p/q", "a", "b"},
      {"-b", "a", "f"},
      {"--backup=numbered", "a", "g"},
      {"--backup=existing", "a", "g"},
      {"-S", ".orig", "-b", "a", "b", "d"},
      {"--atomic", "-b", "a", "f"},
      {"-C", "-m", "644", "same", "d/same"},
      {"-C", "-m", "644", "a", "f"},
      {"-C", "-m", "755", "same", "d/same"},
      {"--pairs-from", "pairs"},
      {"--backup=numbered", "--pairs-from", "twice"},
      {"--backup=numbered", "--pairs-from", "onto_g"},
      {"--backup=numbered", "--atomic", "--pairs-from", "onto_g"},
      // The backups that the bound removes once each operand has succeeded,
      // those the preview would have made among them.
      {"--backup=numbered", "--keep-backups=1", "a", "g"},
      {"--backup=numbered", "--keep-backups=1", "--pairs-from", "onto_g"},
      {"--backup=numbered", "--keep-backups=2", "--atomic", "--pairs-from", "onto_g"},
      {"--backup=numbered", "--keep-backups=1", "--all-or-nothing", "--pairs-from", "onto_g"},
      {"-D", "--pairs-from", "twice"},
      {"-D", "--pairs-from", "deep"},
      {"--all-or-nothing", "-b", "a", "b", "f", "d"},
      {"--all-or-nothing", "-D", "-t", "p/q", "a", "b"},
      {"-s", "--strip-program=./mark", "a", "f"},
      {"--record", "rec", "a", "b", "d"},
      {"-p", "-m", "600", "a", "f"},
      // Errors that need no change to be known.
      {"missing", "f"},
      {"a", "missing", "d"},
      {"-t", "nodir", "a"},
      {"a", "b", "f"},
      {"a", "a"},
      {"a", "d/../a"},
      {"--pairs-from", "twice"},
      {"--all-or-nothing", "--pairs-from", "twice"},
      {"--all-or-nothing", "a", "missing", "d"},
      {"-o", "qs-no-such-user", "a", "f"},
      {"-D", "a", "f/x/a"},
      {"-d", "f", "f/x"},
      {"--record", "rec", "--record-root", "d", "a", "b", "d"},
      {"--record", "d", "a", "f"},
      // A copy in a directory that is not there.
      {"a", "nodir/a"},
      {"a", "dangling/a"},
      {"--atomic", "a", "nodir/a"},
      {"-C", "a", "nodir/a"},
      {"--all-or-nothing", "a", "nodir/a"},
      {"--pairs-from", "nodirs"},
      // A backup that the real run cannot make: at a directory's name, below
      // a file, or in a directory that is not there.
      {"-b", "a", "h"},
      {"--atomic", "-b", "a", "h"},
      {"--link=symbolic", "-b", "a", "h"},
      {"-b", "-S", "/x", "a", "f"},
      {"-b", "-S", "nodir/x", "a", "f"},
      {"--atomic", "-b", "-S", "nodir/x", "a", "f"},
      {"--link=hard", "-b", "-S", "nodir/x", "a", "f"},
      // Records that cannot be opened or created, or only by some users.
      {"--record", "nodir/rec", "a", "f"},
      {"--record", "rec/", "a", "f"},
      {"--record", "l", "a", "f"},
      {"--record", "dangling", "a", "f"},
      {"--record", "fifo", "a", "f"},
      {"--record", "ro/rec", "a", "f"},
      {"--record", "ro_rec", "a", "f"},
      {"--record", "wo_rec", "a", "f"},
      // Links instead of copies.
      {"--link=symbolic", "a", "new"},
      {"--link=hard", "a", "f"},
      {"--link=absolute", "-b", "a", "f"},
      {"--link=symbolic", "a", "b", "d"},
      {"--link=relative", "-D", "a", "p/q/a"},
      {"--link=relative", "-D", "-t", "p/q", "a", "b"},
      {"--link=relative", "-D", "--pairs-from", "deep"},
      {"--link=symbolic", "--atomic", "-b", "a", "b", "d"},
      {"--link=hard", "--all-or-nothing", "a", "b", "d"},
      {"--link=hard", "--backup=numbered", "--pairs-from", "onto_g"},
      {"--link=symbolic", "-C", "a", "l"},
      {"--link=symbolic", "-C", "b", "l"},
      {"--link=hard", "-C", "a", "f"},
      {"--link=symbolic", "--record", "rec", "a", "new"},
      {"--link=hard", "d", "x"},
      {"--link=absolute", "missing", "x"},
      {"--link=relative", "missing", "x"},
      {"--link=relative", "a", "nodir/x"},
      {"--link=symbolic", "a", "nodir/x"},
      {"--link=hard", "a", "nodir/x"},
      {"--link=hard", "a", "f/x"},
      {"--link=hard", "a", "a"},
      {"--link=symbolic", "--pairs-from", "twice"},
      // The longest text a symbolic link may hold, and one byte more.
      {"--link=symbolic", std::string(PATH_MAX - 1, 't'), "new"},
      {"--link=symbolic", std::string(PATH_MAX, 't'), "new"},
      {"--link=symbolic", "-D", std::string(PATH_MAX, 't'), "p/q/new"},
  };
  for (const auto &args : cases)
    expect_preview_matches(args);
  remove_tree(path("w"));
}

// A hard link to a source on another file system, or a backup there: the
// real run fails on making it (the old file, whose backup was only a second
// link, stays), which the preview tells from the two file systems.
TEST_F(Preview, AcrossFileSystems)
{
  char shm[] = "/dev/shm/qs-preview-XXXXXX";
  if (mkdtemp(shm) == nullptr)
    GTEST_SKIP() << "no /dev/shm here";
  const std::string src = std::string(shm) + "/src";
  write_file(src, "src");
  if (lstat_of(src).st_dev == lstat_of(dir_).st_dev) {
    remove_tree(shm);
    GTEST_SKIP() << "/dev/shm is on the test directory's file system";
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--link=hard", src, "new"},
        std::vector<std::string>{"--link=hard", "-b", src, "f"},
        std::vector<std::string>{"--link=hard", "--atomic", "-b", src, "f"},
        std::vector<std::string>{"--link=hard", "-D", src, "p/q/new"}})
    expect_preview_matches(args);
  other_fs_ = shm;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-b", "-S", ".d/x", "a", "f"},
        std::vector<std::string>{"--atomic", "-b", "-S", ".d/x", "a", "f"}})
    expect_preview_matches(args);
  build_tree();
  RunResult r = run_in_w({"--preview", "--link=hard", "-b", src, "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'" + src + "' -> 'f' (backup: 'f~')\n");
  EXPECT_EQ(r.err,
            "qinstall: cannot create hard link 'f' to '" + src + "': Invalid cross-device link\n");
  remove_tree(shm);
  remove_tree(path("w"));
}

// As root: an operand of -d that is another user's link is refused in a
// preview as in the real run, with the message of each, with -o and without.
TEST_F(Preview, AnotherUsersLinkAtADirectoryOperand)
{
  if (!is_root())
    GTEST_SKIP() << "giving a link to another user needs root";
  for (const char *owner : {"", "65534"}) {
    build_tree();
    ASSERT_EQ(symlink("d", path("w/link").c_str()), 0);
    ASSERT_EQ(lchown(path("w/link").c_str(), 65534, 65534), 0);
    std::vector<std::string> args = {"-d", "link", "x"};
    if (*owner != '\0')
      args.insert(args.begin(), {"-o", owner});
    std::vector<std::string> before = snapshot();
    std::vector<std::string> with_preview = args;
    with_preview.insert(with_preview.begin(), "--preview");
    RunResult p = run_in_w(with_preview);
    EXPECT_EQ(snapshot(), before) << owner;
    args.insert(args.begin(), "-v");
    RunResult v = run_in_w(args);
    EXPECT_EQ(p.err, v.err) << owner;
    EXPECT_NE(v.err, "") << owner;
    EXPECT_EQ(p.out, v.out) << owner;
    EXPECT_EQ(p.status, v.status) << owner;
  }
  remove_tree(path("w"));
}

// The -v lines of the real run are what the tests above compare with: a
// preview that printed nothing would match a run that printed nothing, so
// some lines are checked as they are.
TEST_F(Preview, PrintsTheLines)
{
  build_tree();
  RunResult r = run_in_w({"--preview", "-b", "-D", "a", "p/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "qinstall: creating directory 'p'\n'a' -> 'p/f'\n");
  r = run_in_w({"--preview", "-b", "a", "f"});
  EXPECT_EQ(r.out, "'a' -> 'f' (backup: 'f~')\n");
  r = run_in_w({"--preview", "a", "f"});
  EXPECT_EQ(r.out, "removed 'f'\n'a' -> 'f'\n");
  r = run_in_w({"--preview", "--link=relative", "-D", "a", "p/q/l"});
  EXPECT_EQ(r.out, "qinstall: creating directory 'p'\nqinstall: creating directory 'p/q'\n"
                   "'a' -> 'p/q/l'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(path("w/p")));
  EXPECT_EQ(read_file(path("w/f")), "old f");
  remove_tree(path("w"));
}

} // namespace
} // namespace qs::test

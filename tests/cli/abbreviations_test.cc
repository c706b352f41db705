// The abbreviations of long options that users type today keep selecting
// the option they always did, whatever options of our own were added.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

class Abbreviations : public CliTest {};

TEST_F(Abbreviations, SelectTheirOldOptions)
{
  // Taken from whether selinuxfs is mounted. The two context cases expect their warning only when
  // it is not; otherwise just the status is checked.
  bool selinux_on = access("/sys/fs/selinux/enforce", F_OK) == 0;
  struct Case {
    std::vector<std::string> args;
    int status;
    // Runs after the status check, while the files of that run are still in place. The lambdas
    // capture locals by reference, so the table must not outlive this function.
    std::function<void(const RunResult &)> check;
  } cases[] = {
      {{"--b", "src", "f"}, 0, [&](const RunResult &) { EXPECT_EQ(read_file(path("f~")), "old"); }},
      {{"--com", "--preserve-t", "src", "f"},
       1,
       [](const RunResult &r) {
         // Compares only the start of the message; whatever follows the first line is left open.
         EXPECT_EQ(r.err.rfind("qinstall: options --compare (-C) and --preserve-timestamps are "
                               "mutually exclusive\n",
                               0),
                   0u)
             << r.err;
       }},
      {{"--con=x", "src", "f"},
       0,
       [&](const RunResult &r) {
         if (!selinux_on) {
           EXPECT_EQ(r.err, "qinstall: warning: ignoring --context; it requires an SELinux-enabled "
                            "kernel\n");
         }
       }},
      {{"--d", "newdir"},
       0,
       [&](const RunResult &) { EXPECT_TRUE(S_ISDIR(lstat_of(path("newdir")).st_mode)); }},
      {{"--g", "no-such-group-qs", "src", "f"},
       1,
       [](const RunResult &r) {
         // The name in the message shows that --g took the next word as its value.
         EXPECT_EQ(r.err, "qinstall: invalid group 'no-such-group-qs'\n");
       }},
      {{"--h"}, 0, [](const RunResult &r) { EXPECT_EQ(r.out.rfind("Usage: qinstall ", 0), 0u); }},
      {{"--m", "604", "src", "f"},
       0,
       [&](const RunResult &) { EXPECT_EQ(mode_of(path("f")), 0604u); }},
      {{"--n", "src", "dir"},
       1,
       [](const RunResult &r) {
         // Without -T, src would be installed as dir/src with status 0, so this refusal shows
         // which option --n selected.
         EXPECT_EQ(r.err, "qinstall: cannot overwrite directory 'dir' with non-directory\n");
       }},
      {{"--o", "no-such-user-qs", "src", "f"},
       1,
       [](const RunResult &r) { EXPECT_EQ(r.err, "qinstall: invalid user 'no-such-user-qs'\n"); }},
      {{"--preserve-t", "src", "f"},
       0,
       [&](const RunResult &) {
         // A copy without the option would carry the current time, not the one from 2001 set on
         // src below.
         EXPECT_EQ(lstat_of(path("f")).st_mtim.tv_sec, lstat_of(path("src")).st_mtim.tv_sec);
       }},
      {{"--preserve-c", "src", "f"},
       0,
       [&](const RunResult &r) {
         if (!selinux_on) {
           EXPECT_EQ(r.err, "qinstall: WARNING: ignoring --preserve-context; this kernel is not "
                            "SELinux-enabled\n");
         }
       }},
      // --strip is the whole word of one option and the start of another.
      {{"--strip", "--strip-=false", "src", "f"},
       1,
       [](const RunResult &r) {
         // An exact match wins over a longer name, so --strip turns stripping on, while --strip-=
         // can only be --strip-program. The failure needs both: false runs as the strip program
         // and exits with 1.
         EXPECT_EQ(r.err, "qinstall: strip process terminated abnormally\n");
       }},
      {{"--su=.old", "src", "f"},
       0,
       [&](const RunResult &) { EXPECT_EQ(read_file(path("f.old")), "old"); }},
      {{"--t", "dir", "src"},
       0,
       [&](const RunResult &) { EXPECT_EQ(read_file(path("dir/src")), "new"); }},
      {{"--verb", "src", "f"},
       0,
       [](const RunResult &r) { EXPECT_EQ(r.out, "removed 'f'\n'src' -> 'f'\n"); }},
      {{"--vers"}, 0, [](const RunResult &r) { EXPECT_EQ(r.out.rfind("qinstall (", 0), 0u); }},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh tree, since earlier ones replace f and leave names such as f~,
    // f.old and newdir.
    remove_tree(dir_);
    make_dir(dir_, 0777);
    write_file(path("src"), "new");
    // Access and modification time, in that order. They are set after src is written, because
    // writing would update them.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path("src").c_str(), old_times, 0);
    // The backup cases need an old file to keep, and --verb reports its removal.
    write_file(path("f"), "old");
    make_dir(path("dir"));
    RunResult r = run_here(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    c.check(r);
  }
}

} // namespace
} // namespace qs::test

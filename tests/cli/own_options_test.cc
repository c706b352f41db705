// The options of our own beyond the traditional command line: their --help
// paragraph, and the abbreviations users type today, which must keep
// selecting the option they always did.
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

// These tests run the qinstall program and judge it by its exit status, its output and the files
// it leaves. One test cuts a paragraph out of the --help text and checks its wording and layout.
// The other goes through a table of abbreviated options, where every entry carries its arguments,
// the expected status and a check that runs after the program ends. An abbreviation is shown to
// select the right option by an effect or message peculiar to that option, so the entries lean on
// the small file tree that the loop rebuilds before each run.
class OwnOptions : public CliTest {};

// One paragraph after the traditional list, before the backup paragraph.
TEST_F(OwnOptions, HelpParagraph)
{
  RunResult r = run_here({"--help"});
  EXPECT_EQ(r.status, 0);
  std::string traditional_end = "      --version  output version information and exit\n\n";
  size_t start = r.out.find(traditional_end);
  // The match begins at the newline before the heading, so after a blank line the paragraph cut
  // out below still ends with the newline of its own last line.
  size_t end = r.out.find("\nThe backup suffix is");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  start += traditional_end.size();
  // Both offsets are unsigned: if the headings came in the other order, end - start would wrap to
  // a huge length.
  ASSERT_LT(start, end);
  std::string paragraph = r.out.substr(start, end - start);
  // Each piece is searched for on its own, so a failure names the missing text, and the order of
  // the options is left open.
  for (const char *piece :
       {"      --inherit-acl   keep the entries that the directory's default ACL gives\n"
        "                        a new file; the mode's group bits become their mask\n",
        "      --keep-backups=N  after making a numbered backup, keep only the N\n"
        "                        newest numbered backups of the file\n",
        "      --reflink[=WHEN]  clone the data (copy-on-write) where the file system\n"
        "                        can; WHEN is auto (the default: copy where it\n"
        "                        cannot), always (fail where it cannot) or never\n",
        "      --ids-from=DIR  look -o and -g names up in DIR/passwd and DIR/group\n"
        "                        (another system's), not in this system's\n",
        "      --preview       print what -v would print, and change nothing\n",
        "      --progress      show a status line on standard error when it is a\n"
        "                        terminal\n"})
    EXPECT_NE(paragraph.find(piece), std::string::npos) << piece << "\nin:\n" << paragraph;
  // The traditional column layout: options from column 2 or 6, their text
  // from column 24 at the latest, continuation lines at column 24.
  for (size_t pos = 0; pos < paragraph.size();) {
    // This relies on the paragraph ending in a newline. Without one, find gives npos, and npos + 1
    // wraps to 0, which would start the loop over.
    size_t nl = paragraph.find('\n', pos);
    std::string line = paragraph.substr(pos, nl - pos);
    pos = nl + 1;
    EXPECT_LE(line.size(), 80u) << line;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    EXPECT_TRUE(line.rfind("      --", 0) == 0 || line.rfind(std::string(24, ' '), 0) == 0 ||
                line.rfind("  -", 0) == 0)
        << line;
  }
}

TEST_F(OwnOptions, AbbreviationsSelectTheirOldOptions)
{
  // With SELinux on, the two context entries check only the exit status, since the warnings they
  // expect are those of a kernel without it.
  bool selinux_on = access("/sys/fs/selinux/enforce", F_OK) == 0;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::function<void(const RunResult &)> check;
  } cases[] = {
      {{"--b", "src", "f"}, 0, [&](const RunResult &) { EXPECT_EQ(read_file(path("f~")), "old"); }},
      {{"--com", "--preserve-t", "src", "f"},
       1,
       [](const RunResult &r) {
         // Only the start of the message is compared. It names both options in full, so it shows
         // how --com and --preserve-t were each resolved.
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
         EXPECT_EQ(r.err, "qinstall: invalid group 'no-such-group-qs'\n");
       }},
      {{"--h"}, 0, [](const RunResult &r) { EXPECT_EQ(r.out.rfind("Usage: qinstall ", 0), 0u); }},
      {{"--m", "604", "src", "f"},
       0,
       [&](const RunResult &) { EXPECT_EQ(mode_of(path("f")), 0604u); }},
      {{"--n", "src", "dir"},
       1,
       [](const RunResult &r) {
         // This refusal shows that 'dir' was taken as the destination itself; as a target
         // directory it would have received dir/src, as in the --t entry.
         EXPECT_EQ(r.err, "qinstall: cannot overwrite directory 'dir' with non-directory\n");
       }},
      {{"--o", "no-such-user-qs", "src", "f"},
       1,
       [](const RunResult &r) { EXPECT_EQ(r.err, "qinstall: invalid user 'no-such-user-qs'\n"); }},
      {{"--preserve-t", "src", "f"},
       0,
       [&](const RunResult &) {
         // The source is dated 1000000000 seconds after the epoch, so a freshly written copy
         // matches only if the time was carried over.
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
         // The failure proves that both words were understood: stripping was requested, and the
         // program run for it was false, which always exits with a nonzero status.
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
      // Abbreviations of options of our own that a newer name made
      // ambiguous are refused as such, never taken for the newer option.
      {{"--u", "src", "f"},
       1,
       [&](const RunResult &r) {
         EXPECT_NE(r.err.find("option '--u' is ambiguous"), std::string::npos) << r.err;
         // The old content shows that the refusal came before the destination was touched.
         EXPECT_EQ(read_file(path("f")), "old");
       }},
      {{"--i", "src", "f"},
       1,
       [&](const RunResult &r) {
         EXPECT_NE(r.err.find("option '--i' is ambiguous"), std::string::npos) << r.err;
         EXPECT_EQ(read_file(path("f")), "old");
       }},
  };
  for (const Case &c : cases) {
    // Starting from an empty directory keeps results such as 'f~' or 'newdir' of one entry from
    // satisfying or upsetting a later one.
    remove_tree(dir_);
    make_dir(dir_, 0777);
    write_file(path("src"), "new");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // The time is set after the write, because writing the file would update it again.
    utimensat(AT_FDCWD, path("src").c_str(), old_times, 0);
    write_file(path("f"), "old");
    make_dir(path("dir"));
    RunResult r = run_here(c.args);
    // The first argument labels any failure, including those inside the check, so every entry
    // needs at least one argument.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    c.check(r);
  }
}

} // namespace
} // namespace qs::test

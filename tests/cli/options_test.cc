// The command line: validation order and messages, help and version, and the
// exit-time checks of standard output.
#include "cli_test.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::test {
namespace {

// The second line of some errors but not of others. The tables below append it case by case, so
// they also pin which errors carry the hint: a missing operand does, a target that is not a
// directory does not.
const std::string try_help = "Try 'qinstall --help' for more information.\n";

// The tests pass relative names such as "f" to the program and look at the result through
// path("f"), so they rely on run_here starting the program in the test's own directory, dir_.
class Options : public CliTest {};

// Each invalid command line: its exact standard error, status 1, nothing on
// standard output and nothing created.
TEST_F(Options, ValidationMessagesInOrder)
{
  // The names that exist for every case. The messages depend on the others, such as "new",
  // "missing" and "newdir/", staying absent: "f g f" fails because f is a file, "f g new" because
  // new is not there at all.
  write_file(path("f"), "data");
  write_file(path("g"), "data");
  make_dir(path("d"));

  // All cases share one directory with no reset between them. That works because each run must
  // fail before it creates anything, so a case added here has to be one that fails too.
  struct Case {
    std::vector<std::string> args;
    // Compared in full, so a second message or a hint too many fails the case as well.
    std::string err;
  } cases[] = {
      {{}, "qinstall: missing file operand\n" + try_help},
      {{"-d"}, "qinstall: missing file operand\n" + try_help},
      {{"-t", "d"}, "qinstall: missing file operand\n" + try_help},
      {{"f"}, "qinstall: missing destination file operand after 'f'\n" + try_help},
      // The mode is compiled only after the operands are checked.
      {{"-m", "bogus"}, "qinstall: missing file operand\n" + try_help},
      {{"-m", "bogus", "f", "new"}, "qinstall: invalid mode 'bogus'\n"},
      {{"-d", "-s", "x"},
       "qinstall: the strip option may not be used when installing a directory\n"},
      {{"-d", "-t", "d", "x"},
       "qinstall: target directory not allowed when installing a directory\n"},
      // -d with -s is checked before -d with -t.
      {{"-d", "-s", "-t", "d", "x"},
       "qinstall: the strip option may not be used when installing a directory\n"},
      {{"-t", "d", "-t", "d", "f"}, "qinstall: multiple target directories specified\n"},
      {{"-t", "missing", "f"}, "qinstall: failed to access 'missing': No such file or directory\n"},
      {{"-D", "-t", "missing", "f"},
       "qinstall: failed to access 'missing': No such file or directory\n"},
      {{"-t", "f", "g"}, "qinstall: target 'f' is not a directory\n"},
      {{"-t", "d", "-T", "f"},
       "qinstall: cannot combine --target-directory (-t) and --no-target-directory (-T)\n"},
      {{"-T", "f", "g", "h"}, "qinstall: extra operand 'h'\n" + try_help},
      {{"-d", "-T", "a", "b", "c"}, "qinstall: extra operand 'c'\n" + try_help},
      {{"f", "g", "new"}, "qinstall: target 'new' is not a directory\n"},
      {{"f", "g", "f"}, "qinstall: target 'f' is not a directory\n"},
      {{"f", "newdir/"},
       "qinstall: target 'newdir/' is not a directory: No such file or directory\n"},
      {{"f", "g/"}, "qinstall: failed to access 'g/': Not a directory\n"},
      {{"-C", "-p", "f", "new"},
       "qinstall: options --compare (-C) and --preserve-timestamps are mutually exclusive\n" +
           try_help},
      {{"-C", "-s", "f", "new"},
       "qinstall: options --compare (-C) and --strip are mutually exclusive\n" + try_help},
      {{"-o", "no-such-user-qs", "f", "new"}, "qinstall: invalid user 'no-such-user-qs'\n"},
      {{"-g", "no-such-group-qs", "f", "new"}, "qinstall: invalid group 'no-such-group-qs'\n"},
      // The user is resolved before the group.
      {{"-o", "", "-g", "", "f", "new"}, "qinstall: invalid user ''\n"},
      {{"-o", "-5", "f", "new"}, "qinstall: invalid user '-5'\n"},
      {{"-o", "4294967296", "f", "new"}, "qinstall: invalid user '4294967296'\n"},
      {{"-o", "99999999999999999999999", "f", "new"},
       "qinstall: invalid user '99999999999999999999999'\n"},
      {{"-g", "x12", "f", "new"}, "qinstall: invalid group 'x12'\n"},
      {{"--bogus", "f", "new"}, "qinstall: unrecognized option '--bogus'\n" + try_help},
      {{"-q", "f", "new"}, "qinstall: invalid option -- 'q'\n" + try_help},
      {{"-m"}, "qinstall: option requires an argument -- 'm'\n" + try_help},
      {{"--mo"}, "qinstall: option '--mode' requires an argument\n" + try_help},
  };
  for (const auto &c : cases) {
    // Brackets keep an empty argument visible in a failure report: {"-o", "", "f"} gives "[-o] []
    // [f] ". The case without arguments has an empty label.
    std::string label;
    for (const auto &a : c.args)
      label += "[" + a + "] ";
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
    // The same three names, in this order, as before the loop. A destination or a temporary file
    // left behind fails here, and would also change what the later cases start from.
    EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"d", "f", "g"})) << label;
  }
}

// The backup word comes from the option's argument or, if that is absent or empty, from
// VERSION_CONTROL, and the message names the source it came from. Words may be shortened only
// while they stay unambiguous: "n" could be none, never, nil or numbered. Case matters, so "NONE"
// is invalid rather than a match for "none".
TEST_F(Options, BackupMethodWords)
{
  write_file(path("f"), "data");
  // Shared by both kinds of error, ambiguous and invalid, and by both sources of the word. It
  // stands between the message and the hint.
  const std::string valid = "Valid arguments are:\n"
                            "  - 'none', 'off'\n"
                            "  - 'simple', 'never'\n"
                            "  - 'existing', 'nil'\n"
                            "  - 'numbered', 't'\n";
  struct Case {
    std::vector<std::string> args;
    // Without a value the case leaves VERSION_CONTROL out of the run's settings; this differs from
    // setting it to an empty string.
    std::optional<std::string> version_control;
    std::string err;
  } cases[] = {
      {{"--backup=n", "f", "new"},
       {},
       "qinstall: ambiguous argument 'n' for 'backup type'\n" + valid + try_help},
      {{"--backup=NONE", "f", "new"},
       {},
       "qinstall: invalid argument 'NONE' for 'backup type'\n" + valid + try_help},
      {{"-b", "f", "new"},
       "bogus",
       "qinstall: invalid argument 'bogus' for '$VERSION_CONTROL'\n" + valid + try_help},
      {{"--backup=", "f", "new"},
       "bogus",
       "qinstall: invalid argument 'bogus' for '$VERSION_CONTROL'\n" + valid + try_help},
  };
  for (const auto &c : cases) {
    // Made anew for each case, so that a variable set for one does not carry over to the next.
    RunOptions o;
    if (c.version_control)
      o.env["VERSION_CONTROL"] = *c.version_control;
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // The word has to be rejected before the copy starts, not when a backup is first needed: "new"
    // does not exist here, so no backup would have been due.
    EXPECT_FALSE(exists(path("new"))) << c.args[0];
  }

  // An option argument overrides the variable; without a backup option the
  // variable is not read at all.
  RunOptions bogus;
  // The same word that fails in the table above, so a run that succeeds with it shows that the
  // variable had no say.
  bogus.env["VERSION_CONTROL"] = "bogus";
  EXPECT_EQ(run_here({"--backup=numbered", "f", "new"}, bogus).status, 0);
  // By now "new" exists from the run before, so this run replaces a file and would have to choose
  // a backup method if one had been asked for.
  EXPECT_EQ(run_here({"f", "new"}, bogus).status, 0);
}

// A warning goes to standard error but leaves the status at 0 and the copy in place. Each run has
// its own destination name, so none meets a file that an earlier one made.
TEST_F(Options, WarningsLetTheRunGoOn)
{
  write_file(path("f"), "data");
  // The strip program does not exist, and the run succeeds all the same: without -s it is not
  // needed, and the data arrives unchanged.
  RunResult r = run_here({"--strip-program=nonexistent", "f", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qinstall: WARNING: ignoring --strip-program option as -s option was not "
                   "specified\n");
  EXPECT_EQ(read_file(path("a")), "data");

  // 4755 is 0755 plus the set-user-ID bit 04000. That extra bit lies outside the permission bits
  // 0777, which is what turns the comparison off; with 755 this message would have no cause.
  r = run_here({"-C", "-m", "4755", "f", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qinstall: the --compare (-C) option is ignored when you specify a mode with "
                   "non-permission bits\n");

  // -c is accepted without any message, unlike the two options above.
  r = run_here({"-c", "f", "c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Options, HelpText)
{
  RunResult r = run_here({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the output begins with this text. The same idiom is used for the other prefixes below.
  EXPECT_EQ(r.out.rfind("Usage: qinstall [OPTION]... [-T] SOURCE DEST\n"
                        "  or:  qinstall [OPTION]... SOURCE... DIRECTORY\n"
                        "  or:  qinstall [OPTION]... -t DIRECTORY SOURCE...\n"
                        "  or:  qinstall [OPTION]... -d DIRECTORY...\n\n",
                        0),
            0u);
  // Each piece is searched for on its own, so the order of the pieces is not checked. Within a
  // piece the order, the line breaks and the column alignment all count, which is why neighbouring
  // options are kept together in one piece.
  for (const char *piece :
       {"\nIn the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
        "the existing DIRECTORY, while setting permission modes and owner/group.\n"
        "In the 4th form, create all components of the given DIRECTORY(ies).\n"
        "\nMandatory arguments to long options are mandatory for short options too.\n"
        "      --backup[=CONTROL]  make a backup of each existing destination file\n",
        "  -v, --verbose       print the name of each directory as it is created\n"
        "      --preserve-context  preserve SELinux security context\n",
        "      --help     display this help and exit\n"
        "      --version  output version information and exit\n\n",
        // Our own options, a paragraph before the backup one.
        "      --atomic        make each file under a temporary name beside its\n"
        "                        destination and rename it into place when complete\n"
        "      --all-or-nothing  stage every file as --atomic does, and put them in\n"
        "                        place only if every operand succeeds\n"
        "      --sync          flush each file and its directory to the disk\n"
        "      --clamp-mtime[=EPOCH]  give installed files no access or modification\n"
        "                        time later than EPOCH (seconds since 1970;\n"
        "                        default: $SOURCE_DATE_EPOCH)\n"
        "      --record=FILE   append an mtree(5) entry for each file and directory\n"
        "                        installed to FILE\n"
        "      --record-root=DIR  record names as ./NAME below DIR (default /)\n"
        "      --unprivileged  change no owner or group; accept -o and -g names this\n"
        "                        system does not know and record them instead\n"
        "      --keep-debug=DIR  with -s, first keep the debug information in a\n",
        // The run forms they also go with.
        "      --record-digest[=ALGO]  with --record or --finish-record, add the digest\n"
        "                        of each file; ALGO is sha256 (the default) or sha512\n"
        "      --record-tags=TAGS  with --record, add tags=TAGS to each entry (with\n"
        "                        --finish-record, to each entry it adds)\n",
        "\nThe backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n",
        "  simple, never   always make simple backups\n"
        "\nMirell quaystone online help: <https://quaystone.example/>\n"
        "Report qinstall translation bugs to <https://quaystone.example/translations/>\n"
        "For complete documentation, run: info quaystone 'qinstall invocation'\n"}) {
    EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
  }
  // The search above would accept this line anywhere; this makes it the last one, with nothing
  // after its newline.
  EXPECT_TRUE(r.out.ends_with("run: info quaystone 'qinstall invocation'\n"));

  // The usage lines use the name as invoked, the documentation lines its last
  // component.
  RunOptions o;
  // A relative path with directories, so that the full name and its last component differ: the
  // usage line must show "./some/dir/qinstall", the lines about translations and documentation
  // just "qinstall".
  o.argv0 = "./some/dir/qinstall";
  r = run_here({"--help"}, o);
  EXPECT_EQ(r.out.rfind("Usage: ./some/dir/qinstall [OPTION]", 0), 0u);
  EXPECT_NE(r.out.find("Report qinstall translation bugs"), std::string::npos);
  EXPECT_NE(r.out.find("info quaystone 'qinstall invocation'"), std::string::npos);
}

// An English message locale drops the translation line.
TEST_F(Options, HelpTextInAnEnglishLocale)
{
  // Builds the locale inside the test directory, so the test does not depend on which locales the
  // system has. The last component of the output path must equal the LC_ALL value set below, since
  // the C library looks the locale up by that name.
  std::string cmd = "localedef -i en_US -f UTF-8 " + path("en_US.UTF-8") + " 2>/dev/null";
  // Any nonzero status counts, whether localedef is not installed or could not build the locale;
  // the test is then skipped, not failed.
  if (system(cmd.c_str()) != 0)
    GTEST_SKIP() << "cannot build the en_US.UTF-8 locale with localedef";
  RunOptions o;
  // LOCPATH makes the C library search the test directory for locales, and LC_ALL overrides the
  // other locale variables. Without LOCPATH the new locale would not be found and the program
  // would stay in the C locale, whose help text does have the translation line.
  o.env["LOCPATH"] = path();
  o.env["LC_ALL"] = "en_US.UTF-8";
  RunResult r = run_here({"--help"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("translation bugs"), std::string::npos);
  // The leading newline checks that the documentation line still starts a line of its own once the
  // one before it is gone.
  EXPECT_NE(r.out.find("\nFor complete documentation, run: info quaystone 'qinstall invocation'\n"),
            std::string::npos);
}

TEST_F(Options, VersionText)
{
  RunResult r = run_here({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Stops after "0." so that a new minor version does not break the test.
  EXPECT_EQ(r.out.rfind("qinstall (Mirell quaystone) 0.", 0), 0u);
  EXPECT_NE(r.out.find("\nCopyright (C) 2026 the quaystone developers.\n"
                       "License MIT: <https://opensource.org/license/mit>.\n"
                       "This is free software: you are free to change and redistribute it.\n"
                       "There is NO WARRANTY, to the extent permitted by law.\n"
                       "\nWritten by the quaystone developers.\n"),
            std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
}

// --help and --version act when parsed: options before them have had their
// effect, options after them are never looked at.
TEST_F(Options, HelpAndVersionActWhenParsed)
{
  // The directory after -t is looked up while the options are still being parsed. Its error
  // therefore comes before --help is reached, and no help is printed.
  RunResult r = run_here({"-t", "missing", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qinstall: failed to access 'missing': No such file or directory\n");

  // Both -t missing and --bogus are errors on their own, as the validation table shows. Status 0
  // and an empty standard error mean that parsing stopped at --version.
  r = run_here({"--version", "-t", "missing", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  r = run_here({"--help", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Output that cannot be written turns an otherwise good run into status 1, with a message that
// gives the system's reason. The work of the run is not undone.
TEST_F(Options, WriteErrorsAtExit)
{
  write_file(path("f"), "data");
  struct Case {
    // How standard output is made to fail. Each way gives its own system error: a full device
    // ENOSPC, a closed descriptor EBADF, a pipe without a reader EPIPE. The last case also
    // requires that SIGPIPE does not end the program, since it must live to print its message and
    // return 1.
    Stdout out;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {Stdout::dev_full, {"--help"}, "qinstall: write error: No space left on device\n"},
      {Stdout::dev_full, {"--version"}, "qinstall: write error: No space left on device\n"},
      {Stdout::closed, {"--help"}, "qinstall: write error: Bad file descriptor\n"},
      {Stdout::broken_pipe, {"--help"}, "qinstall: write error: Broken pipe\n"},
      {Stdout::dev_full,
       {"-v", "-D", "f", "x/y/z"},
       "qinstall: write error: No space left on device\n"},
      {Stdout::closed, {"-v", "-d", "v/w"}, "qinstall: write error: Bad file descriptor\n"},
  };
  for (const auto &c : cases) {
    RunOptions o;
    o.out = c.out;
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // The work itself was done.
  EXPECT_EQ(read_file(path("x/y/z")), "data");

  // A closed standard output that nothing is written to is no error.
  RunOptions o;
  // Without -v a plain copy prints nothing, so the closed descriptor is never needed and must not
  // be reported.
  o.out = Stdout::closed;
  RunResult r = run_here({"f", "quiet"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("quiet")), "data");
}

// The name is shortened only when its directory ends in "/.libs/"; then the directories go, and so
// does a leading "lt-". So "/tmp/build/.libs/lt-prog" becomes "prog", but ".libs/lt-prog" has no
// slash before .libs and stays whole, and "/x/lt-prog" keeps its prefix because it is in another
// directory.
TEST_F(Options, ProgramNameInMessages)
{
  struct Case {
    std::string argv0, name;
  } cases[] = {
      {"./src/prog", "./src/prog"},      {"/tmp/build/.libs/lt-prog", "prog"},
      {"/tmp/build/.libs/prog", "prog"}, {".libs/lt-prog", ".libs/lt-prog"},
      {"/x/lt-prog", "/x/lt-prog"},
  };
  for (const auto &c : cases) {
    RunOptions o;
    o.argv0 = c.argv0;
    // An empty command line fails at once and prints the name twice, in the message and in the
    // hint. The hint is spelled out below because try_help has "qinstall" fixed in it.
    RunResult r = run_here({}, o);
    EXPECT_EQ(r.err, c.name + ": missing file operand\nTry '" + c.name +
                         " --help' for more information.\n")
        << c.argv0;
  }
}

// Names are quoted in the locale's style: apostrophes in the C locale, the
// typographic marks in a UTF-8 locale, with escapes for what cannot be shown.
TEST_F(Options, QuotingInMessages)
{
  // The "--" ends the options, so the odd name is taken as an operand. In the C locale the closing
  // mark is an apostrophe too, so the one inside the name is escaped, and the newline becomes \n
  // to keep the message on one line.
  RunResult r = run_here({"--", "it's\n"});
  EXPECT_EQ(r.err, "qinstall: missing destination file operand after 'it\\'s\\n'\n" + try_help);

  RunOptions utf8;
  utf8.env["LC_ALL"] = "C.UTF-8";
  // The bytes c3 a9 form a valid UTF-8 character and are shown as they are. The lone e9 starts a
  // sequence that never continues, so it appears in octal as \351. The apostrophe needs no escape
  // here, because the quotes around the name are the different marks U+2018 and U+2019.
  r = run_here({"--", "it's \xc3\xa9\xe9"}, utf8);
  EXPECT_EQ(r.err, "qinstall: missing destination file operand after "
                   "\xe2\x80\x98it's \xc3\xa9\\351\xe2\x80\x99\n" +
                       try_help);
}

// The traditional options' shortest unique prefixes still select them,
// whatever long options have been added since: each one shows by its effect.
TEST_F(Options, TraditionalAbbreviationsStillSelectTheirOptions)
{
  // The abbreviations are as short as they can be: "--com" and "--con" part at the third letter,
  // "--verb" and "--vers" at the fourth. "--strip" is a full name and wins although
  // "--strip-program" begins with it, while "--strip-=true" can only mean the longer one. A new
  // long option that shares one of these prefixes would make it ambiguous and fail its case.
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only a start is compared for standard output, because the help and version texts are long
    // and have tests of their own.
    std::string out_start, err; // a start of standard output, all of standard error
    std::string made;           // a name the run must have made
  } cases[] = {
      {{"--b", "f", "g"}, 0, "", "", "g~"},
      {{"--com", "-p", "f", "new"},
       1,
       "",
       "qinstall: options --compare (-C) and --preserve-timestamps are mutually exclusive\n" +
           try_help,
       ""},
      {{"--con=x", "f", "ctx"},
       0,
       "",
       "qinstall: warning: ignoring --context; it requires an SELinux-enabled kernel\n",
       "ctx"},
      {{"--d", "newdir"}, 0, "", "", "newdir"},
      {{"--g", "no-such-group-qs", "f", "new"},
       1,
       "",
       "qinstall: invalid group 'no-such-group-qs'\n",
       ""},
      {{"--h"}, 0, "Usage: qinstall ", "", ""},
      {{"--m", "600", "f", "mode600"}, 0, "", "", "mode600"},
      {{"--n", "f", "g", "h"}, 1, "", "qinstall: extra operand 'h'\n" + try_help, ""},
      {{"--o", "no-such-user-qs", "f", "new"},
       1,
       "",
       "qinstall: invalid user 'no-such-user-qs'\n",
       ""},
      {{"--preserve-t", "f", "old"}, 0, "", "", "old"},
      {{"--preserve-c", "f", "pc"},
       0,
       "",
       "qinstall: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n",
       "pc"},
      {{"--strip", "-d", "x"},
       1,
       "",
       "qinstall: the strip option may not be used when installing a directory\n",
       ""},
      {{"--strip-=true", "f", "sp"},
       0,
       "",
       "qinstall: WARNING: ignoring --strip-program option as -s option was not specified\n",
       "sp"},
      {{"--su=.bak", "f", "g"}, 0, "", "", "g.bak"},
      {{"--t", "d", "f"}, 0, "", "", "d/f"},
      {{"--verb", "-D", "f", "v/w"}, 0, "qinstall: creating directory 'v'\n", "", "v/w"},
      {{"--vers"}, 0, "qinstall (Mirell quaystone) ", "", ""},
  };
  for (const auto &c : cases) {
    // Set up again for every case, since cases change these names: "--b" needs an existing g to
    // back up as g~, and "--t" puts a file into d.
    write_file(path("f"), "data");
    write_file(path("g"), "old data");
    make_dir(path("d"));
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // An empty out_start compares two empty strings and so accepts any output. Output shorter than
    // out_start is no trouble for substr; the comparison simply fails.
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << c.args[0];
    // Empty for runs that fail or only print.
    if (!c.made.empty()) {
      EXPECT_TRUE(exists(path(c.made))) << c.args[0];
    }
    // Removes what the case made, backups included, so that a name left by one case cannot satisfy
    // another. The directory itself goes too and has to be made again; after the last case it is
    // left empty for the checks below.
    remove_tree(dir_);
    make_dir(dir_, 0777);
  }
  // The effects that a name alone does not show.
  write_file(path("f"), "data");
  // The access time, then the modification time, in seconds and nanoseconds. A value far in the
  // past cannot be confused with the time a new copy would get.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
  // A failed run ends the test here, as there would be no file whose mode could be read.
  ASSERT_EQ(run_here({"--m", "600", "f", "m"}).status, 0);
  EXPECT_EQ(mode_of(path("m")), 0600u);
  ASSERT_EQ(run_here({"--preserve-t", "f", "p"}).status, 0);
  // Equal to the source's time set above only if --preserve-t was taken as --preserve-timestamps;
  // an ordinary copy would carry the current time.
  EXPECT_EQ(lstat_of(path("p")).st_mtim.tv_sec, 1000000000);
}

} // namespace
} // namespace qs::test

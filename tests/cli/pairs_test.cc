// --pairs-from and --zero: a list of SOURCE DEST pairs installed by one run.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

class Pairs : public CliTest {
protected:
  void SetUp() override
  {
    CliTest::SetUp();
    write_file(path("a"), "A");
    write_file(path("b"), "B");
    write_file(path("c"), "C");
    make_dir(path("out"), 0777);
  }

  // Runs qinstall ARGS --pairs-from=- with LIST on standard input.
  RunResult run_list(const std::string &list, std::vector<std::string> args = {}, RunOptions o = {})
  {
    args.push_back("--pairs-from=-");
    o.stdin_data = list;
    return run_here(args, o);
  }
};

// A list of each form installs every pair; the names are taken verbatim.
TEST_F(Pairs, ListsOfEachForm)
{
  write_file(path("sp ace "), "S");
  write_file(path("new\nline"), "N");
  struct Case {
    const char *what;
    std::string list;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> installed; // name, content
  } cases[] = {
      {"newline", "a\nout/a1\nb\nout/b1\n", {}, {{"out/a1", "A"}, {"out/b1", "B"}}},
      {"no newline at the end", "a\nout/a2\nb\nout/b2", {}, {{"out/a2", "A"}, {"out/b2", "B"}}},
      {"spaces kept", "sp ace \nout/ x \n", {}, {{"out/ x ", "S"}}},
      {"--zero",
       std::string("new\nline\0out/n\nl\0a\0out/a3\0", 26),
       {"--zero"},
       {{"out/n\nl", "N"}, {"out/a3", "A"}}},
      {"--zero, no NUL at the end", std::string("a\0out/a4", 8), {"--zero"}, {{"out/a4", "A"}}},
      {"empty list", "", {}, {}},
  };
  for (const auto &c : cases) {
    RunResult r = run_list(c.list, c.args);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    for (const auto &[name, content] : c.installed) {
      EXPECT_EQ(read_file(path(name)), content) << c.what << ": " << name;
      EXPECT_EQ(mode_of(path(name)), 0755u) << c.what << ": " << name;
    }
  }

  // A list in a file, names relative to the starting directory.
  write_file(path("list"), "a\nout/f1\nc\nout/f2\n");
  RunResult r = run_here({"-m", "600", "--pairs-from", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out/f2")), "C");
  EXPECT_EQ(mode_of(path("out/f1")), 0600u);
}

// Each pair gives exactly the diagnostics and results of its own
// `qinstall OPTIONS -T SOURCE DEST`; a failed pair makes the status 1 and the
// run goes on.
TEST_F(Pairs, EachPairAsWithT)
{
  make_dir(path("adir"));
  make_dir(path("single"), 0777);
  make_dir(path("listed"), 0777);
  make_dir(path("single/dd"));
  make_dir(path("listed/dd"));
  const std::vector<std::string> options = {"-v", "-D", "-m", "640"};
  // SOURCE, DEST (under single/ or listed/) pairs, good and bad mixed.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "x/one"},   {"missing", "two"}, {"b", "three"},
      {"adir", "four"}, {"c", "y/z/six"},   {"a", "dd"}, // an existing directory cannot be replaced
  };
  std::string list, want_err, want_out;
  int want_status = 0;
  for (const auto &[src, dest] : pairs) {
    std::vector<std::string> args = options;
    for (const std::string &a : {std::string("-T"), src, "single/" + dest})
      args.push_back(a);
    RunResult one = run_here(args);
    want_status = std::max(want_status, one.status);
    want_out += one.out;
    want_err += one.err;
    list += src + "\nlisted/" + dest + "\n";
  }
  ASSERT_EQ(want_status, 1); // some pairs fail
  std::string expect_out = want_out, expect_err = want_err;
  for (std::string *s : {&expect_out, &expect_err})
    for (size_t at; (at = s->find("single/")) != std::string::npos;)
      s->replace(at, 7, "listed/");

  RunResult r = run_list(list, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, expect_out);
  EXPECT_EQ(r.err, expect_err);
  for (const char *f : {"x/one", "three", "y/z/six"}) {
    EXPECT_EQ(read_file(path(std::string("listed/") + f)),
              read_file(path(std::string("single/") + f)));
    EXPECT_EQ(mode_of(path(std::string("listed/") + f)), 0640u) << f;
  }
  EXPECT_FALSE(exists(path("listed/two")));
}

// -C inside a list leaves an up-to-date destination alone and replaces a
// stale one.
TEST_F(Pairs, CompareInsideAList)
{
  ASSERT_EQ(run_here({"-m", "644", "a", "out/same"}).status, 0);
  write_file(path("out/stale"), "old", 0644);
  struct stat before = lstat_of(path("out/same"));
  RunResult r = run_list("a\nout/same\nb\nout/stale\n", {"-C", "-m", "644"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat after = lstat_of(path("out/same"));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_file(path("out/stale")), "B");
}

// The whole list is one run: a destination made by an earlier pair is not
// overwritten by a later one, unless numbered backups keep it.
TEST_F(Pairs, JustCreatedGuardCoversTheList)
{
  RunResult r = run_list("a\nout/x\nb\nout/x\nc\nout/y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: will not overwrite just-created 'out/x' with 'b'\n");
  EXPECT_EQ(read_file(path("out/x")), "A");
  EXPECT_EQ(read_file(path("out/y")), "C");

  r = run_list("a\nout/z\nb\nout/z\n", {"--backup=numbered"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("out/z")), "B");
  EXPECT_EQ(read_file(path("out/z.~1~")), "A");
}

// Lists that end or break in the middle: what came before is installed,
// nothing after it.
TEST_F(Pairs, BadLists)
{
  write_file(path("secret"), "a\nout/s\n", 0600);
  RunOptions nobody;
  nobody.as_nobody = true;
  const std::string too_long(PATH_MAX + 1, 'x');
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string list; // on standard input
    RunOptions opts;
    std::string err;
    std::vector<std::string> installed;
    std::vector<std::string> absent;
  } cases[] = {
      {"odd count",
       {},
       "a\nout/o1\nb\n",
       {},
       "qinstall: '-':2: missing destination file operand after 'b'\n",
       {"out/o1"},
       {}},
      {"empty source",
       {},
       "a\nout/e1\n\nout/e2\na\nout/e3\n",
       {},
       "qinstall: '-':2: empty name in the list\n",
       {"out/e1"},
       {"out/e2", "out/e3"}},
      {"empty destination",
       {},
       "a\nout/e4\na\n\na\nout/e5\n",
       {},
       "qinstall: '-':2: empty name in the list\n",
       {"out/e4"},
       {"out/e5"}},
      {"empty last name",
       {},
       "a\nout/e6\n\n",
       {},
       "qinstall: '-':2: empty name in the list\n",
       {"out/e6"},
       {}},
      {"empty name, --zero",
       {"--zero", "--pairs-from=-"},
       std::string("a\0out/e7\0b\0\0a\0out/e8\0", 21),
       {},
       "qinstall: '-':2: empty name in the list\n",
       {"out/e7"},
       {"out/e8"}},
      {"empty name in a named list",
       {"--pairs-from=list"},
       "",
       {},
       "qinstall: 'list':1: empty name in the list\n",
       {},
       {"out/l1"}},
      {"source too long",
       {},
       "a\nout/t1\n" + too_long + "\nout/t2\na\nout/t3\n",
       {},
       "qinstall: '-':2: name too long\n",
       {"out/t1"},
       {"out/t2", "out/t3"}},
      {"destination too long, last",
       {},
       "a\nout/t4\na\nout/" + too_long,
       {},
       "qinstall: '-':2: name too long\n",
       {"out/t4"},
       {}},
      {"NUL in a newline list",
       {},
       std::string("a\nout/z1\nb\0\nout/z2\n", 19),
       {},
       "qinstall: '-' holds a name with a null byte; use --zero for such a list\n",
       {"out/z1"},
       {"out/z2"}},
      {"missing list",
       {"--pairs-from=nolist"},
       "",
       {},
       "qinstall: cannot read 'nolist': No such file or directory\n",
       {},
       {}},
      {"directory as list",
       {"--pairs-from=out"},
       "",
       {},
       "qinstall: cannot read 'out': Is a directory\n",
       {},
       {}},
      {"closed standard input",
       {"--pairs-from=-"},
       "",
       {},
       "qinstall: cannot read '-': Bad file descriptor\n",
       {},
       {}},
  };
  write_file(path("list"), "\nout/l1\na\nout/l1\n");
  cases[11].opts.stdin_closed = true;
  for (auto &c : cases) {
    RunOptions o = c.opts;
    RunResult r;
    if (c.args.empty()) {
      r = run_list(c.list, {}, o);
    } else {
      o.stdin_data = c.list;
      r = run_here(c.args, o);
    }
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    for (const auto &f : c.installed)
      EXPECT_EQ(read_file(path(f)), "A") << c.what;
    for (const auto &f : c.absent)
      EXPECT_FALSE(exists(path(f))) << c.what << ": " << f;
  }

  // A list the user may not read.
  if (is_root()) {
    RunResult r = run_here({"--pairs-from=secret"}, nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: cannot read 'secret': Permission denied\n");
    EXPECT_FALSE(exists(path("out/s")));
  }
}

// A name of PATH_MAX bytes is still handed to the system, which refuses it
// for that pair alone; the list goes on.
TEST_F(Pairs, LongestNameIsTheSystemsToRefuse)
{
  const std::string longest(PATH_MAX, 'x');
  RunResult r = run_list(longest + "\nout/n1\na\nout/n2\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot stat '" + longest + "': File name too long\n");
  EXPECT_EQ(read_file(path("out/n2")), "A");
}

// Lists that never end stop at the first bad name, in bounded time and
// memory: an endless run of empty names (a NUL list from /dev/zero), and
// one endless name after a good pair. A run that does not stop is killed
// after 10 seconds; its endless output is cut for the report.
TEST_F(Pairs, EndlessLists)
{
  auto head = [](const std::string &err) {
    return err.size() < 1000 ? err : err.substr(0, 1000) + "...";
  };
  RunOptions o;
  o.wrapper = {"timeout", "-k", "5", "10"};
  RunResult r = run_here({"--zero", "--pairs-from=/dev/zero"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(head(r.err), "qinstall: '/dev/zero':1: empty name in the list\n");

  // The shell feeds the endless name and runs the binary ("$0") with the
  // arguments; the address space is limited where the run can take it (a
  // sanitizer's runtime reserves far more than any limit worth setting).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit;
#else
  const std::string limit = "ulimit -v 65536; ";
#endif
  o.wrapper = {"sh", "-c",
               "{ printf 'a\\nout/p1\\n'; tr '\\0' x </dev/zero; } | { " + limit +
                   "exec timeout -k 5 10 \"$0\" \"$@\"; }"};
  r = run_here({"--pairs-from=-"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(head(r.err), "qinstall: '-':2: name too long\n");
  EXPECT_EQ(read_file(path("out/p1")), "A");
}

// The list replaces the operands: -d, -t and -T cannot go with it; the
// other checks keep their order and messages.
TEST_F(Pairs, CommandLineChecks)
{
  write_file(path("list"), "a\nout/never\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--pairs-from=list", "b"}, "qinstall: extra operand 'b'\n" + try_help},
      {{"--pairs-from=list", "b", "c"}, "qinstall: extra operand 'b'\n" + try_help},
      {{"--pairs-from=list", "-d"},
       "qinstall: --pairs-from cannot be combined with --directory (-d)\n"},
      {{"--pairs-from=list", "-t", "out"},
       "qinstall: --pairs-from cannot be combined with --target-directory (-t)\n"},
      {{"--pairs-from=list", "-T"},
       "qinstall: --pairs-from cannot be combined with --no-target-directory (-T)\n"},
      {{"--pairs-from=list", "-d", "-s"},
       "qinstall: the strip option may not be used when installing a directory\n"},
      {{"--pairs-from=list", "-m", "bogus"}, "qinstall: invalid mode 'bogus'\n"},
      {{"--pairs-from=nolist", "-m", "bogus"}, "qinstall: invalid mode 'bogus'\n"},
      {{"--pairs-from=list", "-C", "-s"},
       "qinstall: options --compare (-C) and --strip are mutually exclusive\n" + try_help},
      {{"--pairs-from"}, "qinstall: option '--pairs-from' requires an argument\n" + try_help},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_FALSE(exists(path("out/never"))) << c.args[1];
  }

  // --zero without a list is ignored with a warning.
  RunResult r = run_here({"--zero", "a", "out/z"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qinstall: WARNING: ignoring --zero option as --pairs-from option was not "
                   "specified\n");
  EXPECT_EQ(read_file(path("out/z")), "A");
}

// A long list streams through: names across block boundaries, and more
// pairs than fit one block.
TEST_F(Pairs, LongList)
{
  std::string list;
  const int n = 4000;
  make_dir(path("many"));
  for (int i = 0; i < n; i++)
    list += "a\nmany/" + std::string(i % 50, 'x') + std::to_string(i) + "\n";
  ASSERT_GT(list.size(), 128u * 1024);
  RunResult r = run_list(list);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i : {0, 1, 1234, n - 1})
    EXPECT_EQ(read_file(path("many/" + std::string(i % 50, 'x') + std::to_string(i))), "A") << i;
}

} // namespace
} // namespace qs::test

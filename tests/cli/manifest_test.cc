// The record as the manifest of a tree: digests and tags in its entries
// (--record-digest, --record-tags), the finished record (--finish-record),
// and the tree checked against it (--verify) or removed by it
// (--uninstall).
#include "cli_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

class Manifest : public CliTest {
protected:
  // Installs with ARGS into the tree below stage, recorded in rec (stage
  // made first, so that the record holds no entry of its own for it).
  void install(const std::vector<std::string> &args)
  {
    if (!exists(path("stage")))
      make_dir(path("stage"));
    std::vector<std::string> all = {"--record=rec", "--record-root=stage"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run_here(all);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A small installed tree below stage, recorded in rec with digests and
  // finished: a program, a link to it (made by hand) and a document, all
  // recorded with the ids they have.
  void build_stage()
  {
    write_file(path("prog"), "abc", 0755);
    write_file(path("README"), "doc\n", 0644);
    install({"--record-digest", "-D", "prog", "stage/usr/bin/prog"});
    install({"--record-digest", "-D", "-m", "644", "README", "stage/usr/share/doc/README"});
    ASSERT_EQ(symlink("prog", path("stage/usr/bin/alias").c_str()), 0);
    // The link gets this user's ids, as the tree has them.
    RunResult r = run_here({"--finish-record=rec", "--record-root=stage", "-o",
                            std::to_string(geteuid()), "-g", std::to_string(getegid())});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// Each bad combination or value stops the run before anything is touched.
TEST_F(Manifest, CommandLineErrors)
{
  write_file(path("f"), "data");
  write_file(path("rec"), "#mtree\n./f type=file\n");
  make_dir(path("d"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--record=r", "--record-digest=md5", "f", "new"},
       "qinstall: invalid argument 'md5' for '--record-digest'\n"
       "Valid arguments are:\n  - 'sha256'\n  - 'sha512'\n" +
           try_help},
      {{"--record-digest", "f", "new"}, "qinstall: --record-digest requires --record\n" + try_help},
      {{"--record-tags=x", "f", "new"}, "qinstall: --record-tags requires --record\n" + try_help},
      // Of the run forms on a record, only --finish-record takes them.
      {{"--verify=rec", "--record-digest"},
       "qinstall: --record-digest requires --record\n" + try_help},
      {{"--uninstall=rec", "--record-tags=x"},
       "qinstall: --record-tags requires --record\n" + try_help},
      {{"--finish-record=rec", "f"}, "qinstall: extra operand 'f'\n" + try_help},
      {{"--verify=rec", "f", "new"}, "qinstall: extra operand 'f'\n" + try_help},
      {{"--uninstall=rec", "-d", "new"},
       "qinstall: --uninstall cannot be combined with --directory (-d)\n" + try_help},
      {{"--verify=rec", "-t", "d"},
       "qinstall: --verify cannot be combined with --target-directory (-t)\n" + try_help},
      {{"--finish-record=rec", "--pairs-from=f"},
       "qinstall: --finish-record cannot be combined with --pairs-from\n" + try_help},
      {{"--verify=rec", "--record=r"},
       "qinstall: --verify cannot be combined with --record\n" + try_help},
      {{"--verify=rec", "--finish-record=rec"},
       "qinstall: --finish-record cannot be combined with --verify\n" + try_help},
      {{"--uninstall=rec", "--verify=rec"},
       "qinstall: --verify cannot be combined with --uninstall\n" + try_help},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(path("new"))) << c.args[0];
    EXPECT_FALSE(exists(path("r"))) << c.args[0];
  }
  EXPECT_EQ(read_file(path("rec")), "#mtree\n./f type=file\n");
  EXPECT_TRUE(exists(path("f")));

  // The abbreviations typed today still select their options.
  RunResult r = run_here({"--verb", "f", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'f' -> 'copy'\n");
}

// The digests are those of the installed content: after the strip program,
// and of a file that -C keeps. Tags go on every entry, encoded as names
// are, and bsdtar takes both keywords.
TEST_F(Manifest, DigestsAndTags)
{
  if (!have_program("sha256sum") || !have_program("sha512sum"))
    GTEST_SKIP() << "needs sha256sum and sha512sum (coreutils)";
  write_file(path("prog"), "unstripped program", 0755);
  write_file(path("data"), "some data\n", 0644);
  write_file(path("fake-strip"), "#!/bin/sh\nprintf stripped > \"$1\"\n", 0755);
  install({"--record-digest", "--record-tags=package=run time", "-s",
           "--strip-program=" + path("fake-strip"), "-D", "prog", "stage/usr/bin/prog"});
  install({"--record-digest=sha512", "-D", "-m", "644", "data", "stage/usr/share/data"});
  struct stat before = lstat_of(path("stage/usr/share/data"));
  install({"--record-digest=sha512", "-C", "-m", "644", "data", "stage/usr/share/data"});
  EXPECT_EQ(lstat_of(path("stage/usr/share/data")).st_ino, before.st_ino) << "not kept";

  int status;
  std::string sha256 = shell("sha256sum < stage/usr/bin/prog", &status);
  ASSERT_EQ(status, 0);
  std::string sha512 = shell("sha512sum < stage/usr/share/data", &status);
  ASSERT_EQ(status, 0);
  sha256 = sha256.substr(0, sha256.find(' '));
  sha512 = sha512.substr(0, sha512.find(' '));
  ASSERT_EQ(sha256.size(), 64U);
  ASSERT_EQ(sha512.size(), 128U);

  std::vector<std::string> lines = lines_of(read_file(path("rec")));
  ASSERT_EQ(lines.size(), 7U) << read_file(path("rec"));
  // -D's directories and the program, each with the tags.
  for (size_t i = 1; i <= 3; i++)
    EXPECT_NE(lines[i].find(" tags=package=run\\040time"), std::string::npos) << lines[i];
  EXPECT_EQ(lines[1].find("digest"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[3].rfind("./usr/bin/prog type=file ", 0), 0U) << lines[3];
  EXPECT_NE(lines[3].find(" size=8 "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" sha256digest=" + sha256 + " "), std::string::npos) << lines[3];
  EXPECT_EQ(lines[5].rfind("./usr/share/data type=file ", 0), 0U) << lines[5];
  EXPECT_NE(lines[5].find(" sha512digest=" + sha512), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6].rfind("./usr/share/data type=file ", 0), 0U) << lines[6];
  EXPECT_NE(lines[6].find(" sha512digest=" + sha512), std::string::npos) << lines[6];
  EXPECT_EQ(lines[6].find("tags="), std::string::npos) << lines[6];

  if (have_program("bsdtar")) {
    std::string out = shell("cd stage && bsdtar -cf ../out.tar @../rec", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
  }

  // A mode that does not let the installing user read the file.
  install({"--record-digest=sha512", "-m", "0111", "data", "stage/usr/share/x"});
  std::string last = lines_of(read_file(path("rec"))).back();
  EXPECT_EQ(last.rfind("./usr/share/x type=file ", 0), 0U) << last;
  EXPECT_NE(last.find(" mode=0111 "), std::string::npos) << last;
  EXPECT_NE(last.find(" sha512digest=" + sha512), std::string::npos) << last;
}

// The digest library is mapped only by a run that computes digests.
TEST_F(Manifest, TheDigestLibraryLoadsOnlyForDigests)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  write_file(path("a"), "a");
  const std::string log = path("strace.log");
  RunOptions o;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
  o.wrapper = {"strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat"};
  struct Case {
    std::vector<std::string> args;
    bool loads;
  } cases[] = {
      {{"a", "b"}, false},
      {{"--record=rec", "a", "c"}, false},
      {{"--finish-record=rec", "--record-root=."}, false},
      {{"--record=rec", "--record-digest", "a", "d"}, true},
  };
  for (const auto &c : cases) {
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(read_file(log).find("libcrypto") != std::string::npos, c.loads) << c.args[0];
  }
}

// The finished record: one entry per path (the last one written), entries
// of names gone dropped, names no entry lists added as they are (links as
// links), modes, sizes and times from the tree, sorted by path; finishing
// it again changes nothing.
TEST_F(Manifest, FinishMakesOneSortedEntryPerPath)
{
  write_file(path("prog"), "abc", 0755);
  install({"-D", "prog", "stage/usr/bin/prog"});
  install({"--record-tags=second", "-m", "0700", "prog", "stage/usr/bin/prog"});
  install({"-D", "prog", "stage/usr/lib/libx.a"});
  ASSERT_EQ(chmod(path("stage/usr/lib/libx.a").c_str(), 0644), 0);
  install({"-D", "prog", "stage/usr/share/doc/README"});
  ASSERT_EQ(unlink(path("stage/usr/share/doc/README").c_str()), 0);
  make_dir(path("stage/usr/lib/sub"));
  make_dir(path("stage/usr/lib/sub/deeper"));
  ASSERT_EQ(symlink("../../bin/prog", path("stage/usr/lib/sub/p").c_str()), 0);
  write_file(path("stage/usr/lib/sub/odd name"), "12345", 0644);
  ASSERT_EQ(mkfifo(path("stage/fifo").c_str(), 0644), 0); // no record holds one

  // The owner and group the installing runs recorded.
  std::smatch m;
  std::string before = read_file(path("rec"));
  ASSERT_TRUE(std::regex_search(before, m, std::regex("\\./usr type=dir (.*) mode=")));
  const std::string ids = m[1];

  RunResult r =
      run_here({"-v", "--finish-record=rec", "--record-root=stage", "--clamp-mtime=1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "qinstall: dropping './usr/share/doc/README'\n"
                   "qinstall: adding './usr/lib/sub'\n"
                   "qinstall: adding './usr/lib/sub/deeper'\n"
                   "qinstall: adding './usr/lib/sub/odd name'\n"
                   "qinstall: adding './usr/lib/sub/p'\n");
  const std::string t = " time=1000.000000000";
  const std::string root_ids = " uid=0 gid=0";
  std::string expected = "#mtree\n"
                         "./usr type=dir " +
                         ids + " mode=0755" + t +
                         "\n"
                         "./usr/bin type=dir " +
                         ids + " mode=0755" + t +
                         "\n"
                         "./usr/bin/prog type=file " +
                         ids + " mode=0700 size=3" + t +
                         " tags=second\n"
                         "./usr/lib type=dir " +
                         ids + " mode=0755" + t +
                         "\n"
                         "./usr/lib/libx.a type=file " +
                         ids + " mode=0644 size=3" + t +
                         "\n"
                         "./usr/lib/sub type=dir" +
                         root_ids + " mode=0755" + t +
                         "\n"
                         "./usr/lib/sub/deeper type=dir" +
                         root_ids + " mode=0755" + t +
                         "\n"
                         "./usr/lib/sub/odd\\040name type=file" +
                         root_ids + " mode=0644 size=5" + t +
                         "\n"
                         "./usr/lib/sub/p type=link" +
                         root_ids + " mode=0777 link=../../bin/prog" + t +
                         "\n"
                         "./usr/share type=dir " +
                         ids + " mode=0755" + t +
                         "\n"
                         "./usr/share/doc type=dir " +
                         ids + " mode=0755" + t + "\n";
  EXPECT_EQ(read_file(path("rec")), expected);
  EXPECT_EQ(mode_of(path("rec")), 0644U);

  r = run_here({"-v", "--finish-record=rec", "--record-root=stage", "--clamp-mtime=1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("rec")), expected);
  // Nothing but the record changed, and no temporary file is left.
  EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"prog", "rec", "stage"}));
  ASSERT_EQ(unlink(path("stage/fifo").c_str()), 0);

  // The owners of added entries are -o and -g, names with their numbers,
  // their tags those of --record-tags; digests come with --record-digest.
  ASSERT_EQ(rename(path("rec").c_str(), path("stage/rec").c_str()), 0);
  r = run_here({"--finish-record=stage/rec", "--record-root=stage/usr/lib/sub", "-o", "0", "-g",
                "0", "--record-digest", "--record-tags=added"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string inner = read_file(path("stage/rec"));
  EXPECT_NE(inner.find("./odd\\040name type=file uid=0 gid=0 mode=0644 size=5 time="),
            std::string::npos)
      << inner;
  EXPECT_NE(inner.find(" sha256digest=5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cac"
                       "fc5 tags=added\n"),
            std::string::npos)
      << inner;
}

// The same tree made at another time, finished with the same clamp, gives
// the same record byte for byte, and bsdtar the same archive.
TEST_F(Manifest, FinishedRecordsAreReproducible)
{
  if (!have_program("bsdtar"))
    GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  write_file(path("prog"), "abc", 0755);
  write_file(path("data"), "data\n", 0644);
  std::string out[2];
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    remove_tree(path("stage"));
    unlink(path("rec").c_str());
    // The second tree is made in another order, a second later.
    if (round == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (round == 0)
      install({"-D", "prog", "stage/usr/bin/prog"});
    install({"-D", "-m", "644", "data", "stage/usr/share/data"});
    if (round == 1)
      install({"-D", "prog", "stage/usr/bin/prog"});
    ASSERT_EQ(symlink("prog", path("stage/usr/bin/alias").c_str()), 0);
    make_dir(path("stage/var"));
    RunOptions o;
    o.env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    RunResult r = run_here(
        {"--finish-record=rec", "--record-root=stage", "--clamp-mtime", "--record-digest"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    int status;
    std::string tar = shell("cd stage && bsdtar -cf - --format=ustar @../rec | od -c", &status);
    ASSERT_EQ(status, 0) << tar;
    out[round] = read_file(path("rec")) + tar;
  }
  EXPECT_EQ(out[0], out[1]);
}

// A line that cannot be read is fatal with its number, and neither the
// record nor the tree changes.
TEST_F(Manifest, MalformedRecordsChangeNothing)
{
  make_dir(path("stage"));
  write_file(path("stage/f"), "x");
  const std::string head = "#mtree\n./f type=file mode=0644\n";
  for (const std::string &third :
       {std::string("./g type=file mode=06"), // cut short
        std::string("./g type=fifo\n"), std::string("./g\\9 type=file\n")}) {
    for (const char *form : {"--finish-record=rec", "--verify=rec", "--uninstall=rec"}) {
      SCOPED_TRACE(third + form);
      write_file(path("rec"), head + third);
      RunResult r = run_here({form, "--record-root=stage"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "qinstall: 'rec':3: invalid record entry\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(path("rec")), head + third);
      EXPECT_EQ(entries_of(path("stage")), std::vector<std::string>{"f"});
      EXPECT_EQ(entries_of(dir_), (std::vector<std::string>{"rec", "stage"}));
    }
  }
}

// One exact line per difference, status 1; none and status 0 for an
// unchanged tree.
TEST_F(Manifest, VerifyReportsEachDifference)
{
  struct Case {
    const char *what;
    std::function<void(const std::string &)> change;
    std::string out;
  } cases[] = {
      {"nothing", [](const std::string &) {}, ""},
      {"a byte", [](const std::string &s) { write_file(s + "/usr/bin/prog", "abd", 0755); },
       "'./usr/bin/prog': content differs\n"},
      {"a mode", [](const std::string &s) { chmod((s + "/usr/share/doc/README").c_str(), 0600); },
       "'./usr/share/doc/README': mode 0600, recorded 0644\n"},
      {"a size", [](const std::string &s) { write_file(s + "/usr/bin/prog", "abcd", 0755); },
       "'./usr/bin/prog': size 4, recorded 3\n"},
      {"a removed file",
       [](const std::string &s) { unlink((s + "/usr/share/doc/README").c_str()); },
       "'./usr/share/doc/README': missing\n"},
      {"a link's text",
       [](const std::string &s) {
         unlink((s + "/usr/bin/alias").c_str());
         symlink("elsewhere", (s + "/usr/bin/alias").c_str());
       },
       "'./usr/bin/alias': link 'elsewhere', recorded 'prog'\n"},
      {"a directory swapped for a link",
       [](const std::string &s) {
         rename((s + "/usr/share/doc").c_str(), (s + "/../doc").c_str());
         symlink("../../doc", (s + "/usr/share/doc").c_str());
       },
       "'./usr/share/doc': type link, recorded dir\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(path("stage"));
    remove_tree(path("doc"));
    unlink(path("rec").c_str());
    build_stage();
    c.change(path("stage"));
    RunResult r = run_here({"--verify=rec", "--record-root=stage"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
  }
}

// The finished record keeps its owner, group and mode: a build that
// appends to it as another user still can after root finished it.
TEST_F(Manifest, FinishKeepsTheRecordsOwner)
{
  if (!is_root())
    GTEST_SKIP() << "giving the record to another user needs root";
  build_stage();
  ASSERT_EQ(chown(path("rec").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("rec").c_str(), 0640), 0);
  RunResult r = run_here({"--finish-record=rec", "--record-root=stage"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of(path("rec"));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The owner and group are compared by the ids the recorded names stand for.
TEST_F(Manifest, VerifyComparesOwners)
{
  if (!is_root())
    GTEST_SKIP() << "changing an owner needs root";
  build_stage();
  ASSERT_EQ(chown(path("stage/usr/bin/prog").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  RunResult r = run_here({"--verify=rec", "--record-root=stage"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "'./usr/bin/prog': owner nobody, recorded root\n");
}

// Uninstalling removes what was installed and still is, then the recorded
// directories left empty; a file added by hand and a changed one stay.
TEST_F(Manifest, UninstallRemovesWhatItInstalled)
{
  build_stage();
  write_file(path("stage/usr/bin/prog"), "abd", 0755);   // changed
  write_file(path("stage/usr/share/doc/NOTES"), "mine"); // added by hand
  write_file(path("stage/keep"), "not in the record");
  const std::string rec = read_file(path("rec"));

  RunResult r = run_here({"-v", "--uninstall=rec", "--record-root=stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: keeping './usr/bin/prog': changed since it was installed\n");
  EXPECT_EQ(r.out, "qinstall: removed './usr/share/doc/README'\n"
                   "qinstall: removed './usr/bin/alias'\n");
  EXPECT_EQ(entries_of(path("stage")), (std::vector<std::string>{"keep", "usr"}));
  EXPECT_EQ(entries_of(path("stage/usr")), (std::vector<std::string>{"bin", "share"}));
  EXPECT_EQ(entries_of(path("stage/usr/bin")), std::vector<std::string>{"prog"});
  EXPECT_EQ(entries_of(path("stage/usr/share/doc")), std::vector<std::string>{"NOTES"});
  EXPECT_EQ(read_file(path("rec")), rec);

  // Once those are gone too, so is every recorded directory.
  ASSERT_EQ(unlink(path("stage/usr/bin/prog").c_str()), 0);
  ASSERT_EQ(unlink(path("stage/usr/share/doc/NOTES").c_str()), 0);
  r = run_here({"-v", "--uninstall=rec", "--record-root=stage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "qinstall: removed directory './usr/share/doc'\n"
                   "qinstall: removed directory './usr/share'\n"
                   "qinstall: removed directory './usr/bin'\n"
                   "qinstall: removed directory './usr'\n");
  EXPECT_EQ(entries_of(path("stage")), std::vector<std::string>{"keep"});
}

// A recorded directory swapped for a link to another directory that holds
// the same names (as someone who can write the tree would do): nothing
// there is removed.
TEST_F(Manifest, UninstallNeverFollowsASwappedLink)
{
  build_stage();
  ASSERT_EQ(rename(path("stage/usr/share/doc").c_str(), path("victim").c_str()), 0);
  ASSERT_EQ(symlink("../../victim", path("stage/usr/share/doc").c_str()), 0);
  RunResult r = run_here({"--uninstall=rec", "--record-root=stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: keeping './usr/share/doc/README': a parent is not a directory\n"
                   "qinstall: keeping './usr/share/doc': changed since it was installed\n");
  EXPECT_EQ(read_file(path("victim/README")), "doc\n");
  EXPECT_TRUE(S_ISLNK(lstat_of(path("stage/usr/share/doc")).st_mode));
  EXPECT_FALSE(exists(path("stage/usr/bin")));
}

// A record kept inside the tree that lists itself, under its name and under
// a second hard link, is no part of the tree: the uninstall leaves it (and
// the directory that holds the link) without a word even where its entry
// matches, the verify does not compare it, and the finished record drops
// both entries.
TEST_F(Manifest, ARecordInTheTreeIsNoPartOfIt)
{
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-v", "--uninstall=stage/rec"},
       "qinstall: removed './usr/share/doc/README'\n"
       "qinstall: removed './usr/bin/prog'\n"
       "qinstall: removed './usr/bin/alias'\n"
       "qinstall: removed directory './usr/share/doc'\n"
       "qinstall: removed directory './usr/bin'\n"},
      {{"--preview", "--uninstall=stage/rec"},
       "qinstall: removed './usr/share/doc/README'\n"
       "qinstall: removed './usr/bin/prog'\n"
       "qinstall: removed './usr/bin/alias'\n"
       "qinstall: removed directory './usr/share/doc'\n"
       "qinstall: removed directory './usr/bin'\n"},
      {{"--verify=stage/rec"}, ""},
      {{"-v", "--finish-record=stage/rec"},
       "qinstall: dropping './rec'\n"
       "qinstall: dropping './usr/share/rec-link'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    remove_tree(path("stage"));
    unlink(path("rec").c_str());
    build_stage();
    ASSERT_EQ(rename(path("rec").c_str(), path("stage/rec").c_str()), 0);
    ASSERT_EQ(link(path("stage/rec").c_str(), path("stage/usr/share/rec-link").c_str()), 0);
    // Its own entry matches it (type, size and mode); the link's has a
    // digest it cannot match.
    const std::string base = read_file(path("stage/rec"));
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", mode_of(path("stage/rec")));
    auto listing = [&](size_t size) {
      const std::string tail =
          " type=file mode=" + std::string(mode) + " size=" + std::to_string(size);
      return base + "./rec" + tail + "\n./usr/share/rec-link" + tail +
             " sha256digest=" + std::string(64, '0') + "\n";
    };
    // Until the size written is that of the whole text.
    std::string text;
    for (size_t size = base.size(); (text = listing(size)).size() != size;)
      size = text.size();
    write_file(path("stage/rec"), text, mode_of(path("stage/rec")));
    ASSERT_EQ(lstat_of(path("stage/rec")).st_size, static_cast<off_t>(text.size()));
    struct stat before = lstat_of(path("stage/rec"));

    std::vector<std::string> args = c.args;
    args.push_back("--record-root=stage");
    RunResult r = run_here(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(exists(path("stage/rec")));
    EXPECT_EQ(read_file(path("stage/usr/share/rec-link")), text);
    if (c.args.back().rfind("--finish-record", 0) == 0) {
      // The new record, renamed over the name; the other link keeps the old.
      std::string finished = read_file(path("stage/rec"));
      EXPECT_EQ(finished.find("rec"), std::string::npos) << finished;
      EXPECT_NE(finished.find("./usr/share/doc/README type=file "), std::string::npos) << finished;
      continue;
    }
    EXPECT_EQ(read_file(path("stage/rec")), text);
    EXPECT_EQ(lstat_of(path("stage/rec")).st_ino, before.st_ino);
    EXPECT_EQ(lstat_of(path("stage/usr/share/rec-link")).st_ino, before.st_ino);
  }
}

// Names, inodes, modes, sizes, and modification and change times of
// everything below DIR, in order.
std::vector<std::string> tree_of(const std::string &dir)
{
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st = lstat_of(e.path().string());
    out.push_back(e.path().string() + " " + std::to_string(st.st_ino) + " " +
                  std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  " " + std::to_string(st.st_ctim.tv_sec) + "." +
                  std::to_string(st.st_ctim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each form previewed on a staged tree, then run with -v on the same tree
// made again: the same lines, messages and status, and the preview changed
// nothing, the record included. The uninstall that empties every recorded
// directory tells each one, as the real run finds them empty one by one.
TEST_F(Manifest, PreviewTellsWhatTheFormsWould)
{
  struct Case {
    const char *what;
    std::function<void(const std::string &)> change;
    std::vector<std::string> args;
    std::string out; // of both runs
  } cases[] = {
      {"uninstall of an unchanged tree",
       [](const std::string &) {},
       {"--uninstall=rec", "--record-root=stage"},
       "qinstall: removed './usr/share/doc/README'\n"
       "qinstall: removed './usr/bin/prog'\n"
       "qinstall: removed './usr/bin/alias'\n"
       "qinstall: removed directory './usr/share/doc'\n"
       "qinstall: removed directory './usr/share'\n"
       "qinstall: removed directory './usr/bin'\n"
       "qinstall: removed directory './usr'\n"},
      {"uninstall that keeps some",
       [](const std::string &s) {
         write_file(s + "/usr/bin/prog", "abd", 0755);
         write_file(s + "/usr/share/doc/NOTES", "mine");
       },
       {"--uninstall=rec", "--record-root=stage"},
       "qinstall: removed './usr/share/doc/README'\n"
       "qinstall: removed './usr/bin/alias'\n"},
      {"finish",
       [](const std::string &s) {
         unlink((s + "/usr/share/doc/README").c_str());
         write_file(s + "/usr/share/doc/NOTES", "mine");
       },
       {"--finish-record=rec", "--record-root=stage", "--record-digest"},
       "qinstall: dropping './usr/share/doc/README'\n"
       "qinstall: adding './usr/share/doc/NOTES'\n"},
      {"verify",
       [](const std::string &s) { chmod((s + "/usr/bin/prog").c_str(), 0700); },
       {"--verify=rec", "--record-root=stage"},
       "'./usr/bin/prog': mode 0700, recorded 0755\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RunResult runs[2];
    for (int real = 0; real < 2; real++) {
      remove_tree(path("stage"));
      unlink(path("rec").c_str());
      build_stage();
      c.change(path("stage"));
      std::vector<std::string> before = tree_of(dir_);
      std::string rec = read_file(path("rec"));
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), real ? "-v" : "--preview");
      runs[real] = run_here(args);
      if (!real) {
        EXPECT_EQ(tree_of(dir_), before);
        EXPECT_EQ(read_file(path("rec")), rec);
      }
    }
    EXPECT_EQ(runs[0].out, c.out);
    EXPECT_EQ(runs[1].out, c.out);
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(runs[0].status, runs[1].status);
  }
}

// Whether a process waits for a lock on the file whose inode is INO, as
// /proc/locks shows it, within five seconds.
bool lock_waiter_on(ino_t ino)
{
  std::regex waiter("-> FLOCK .* [0-9a-f]+:[0-9a-f]+:" + std::to_string(ino) + " ");
  for (int i = 0; i < 500; i++) {
    for (const std::string &line : lines_of(read_file("/proc/locks")))
      if (std::regex_search(line, waiter))
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run that appends, or finishes the record, while it is being finished
// waits for the lock and then works on the finished record, not on the one
// it replaced.
TEST_F(Manifest, WaitersUseTheFinishedRecord)
{
  write_file(path("a"), "a");
  install({"-D", "a", "stage/a"});
  for (bool finisher : {false, true}) {
    SCOPED_TRACE(finisher ? "finisher" : "appender");
    int fd = open(path("rec").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::thread waiter([this, finisher] {
      if (finisher) {
        RunResult r = run_here({"--finish-record=rec", "--record-root=stage"});
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        install({"a", "stage/b"});
      }
    });
    EXPECT_TRUE(lock_waiter_on(lstat_of(path("rec")).st_ino));
    // What --finish-record does while it holds the lock.
    const std::string tags = finisher ? "tags=second" : "tags=first";
    write_file(path("new"), "#mtree\n./a type=file " + tags + "\n");
    ASSERT_EQ(rename(path("new").c_str(), path("rec").c_str()), 0);
    flock(fd, LOCK_UN);
    close(fd);
    waiter.join();
    std::vector<std::string> lines = lines_of(read_file(path("rec")));
    if (finisher) {
      ASSERT_EQ(lines.size(), 3U);
      EXPECT_EQ(lines[1].rfind("./a type=file ", 0), 0U) << lines[1];
      EXPECT_NE(lines[1].find(" " + tags), std::string::npos) << lines[1];
      EXPECT_EQ(lines[2].rfind("./b type=file ", 0), 0U) << lines[2];
    } else {
      ASSERT_EQ(lines.size(), 3U);
      EXPECT_EQ(lines[1], "./a type=file " + tags);
      EXPECT_EQ(lines[2].rfind("./b type=file ", 0), 0U) << lines[2];
    }
  }
}

// The rootless recipe on an automake/libtool project as an ordinary user:
// `make -j8 install` records what INSTALL installs, but libtool makes the
// links with ln -s, automake the directories with mkdir -p, and libtool
// changes the static library's mode after installing it. The finished
// record lists exactly the stage, and a second build a while later gives
// the same record and archive byte for byte.
TEST_F(Manifest, AutotoolsRoundTrip)
{
  for (const char *p : {"autoreconf", "automake", "libtoolize", "make", "cc", "bsdtar"})
    if (!have_program(p))
      GTEST_SKIP() << "needs " << p << " (autoconf, automake, libtool, build-essential, "
                   << "libarchive-tools)";
  int status;
  std::string out =
      shell("cp -R " + std::string(QS_SOURCE_DIR) + "/tests/fixtures/autotools src", &status);
  ASSERT_EQ(status, 0) << out;
  if (is_root()) {
    out = shell("chown -R 65534:65534 .", &status);
    ASSERT_EQ(status, 0) << out;
  }
  const std::string q = qinstall_path();
  const std::string env = "HOME=" + dir_ + " CONFIG_SITE=/dev/null SOURCE_DATE_EPOCH=1700000000 ";
  out = shell("cd src && " + env + "autoreconf -fi && " + env +
                  "./configure --prefix=/usr INSTALL=\"" + q + " --unprivileged --record=" +
                  path("rec") + " --record-root=" + path("stage") + " -c\" >/dev/null",
              &status, true);
  ASSERT_EQ(status, 0) << out;

  std::string made[2];
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      out = shell("rm -rf stage rec && cd src && make -s clean", &status, true);
      ASSERT_EQ(status, 0) << out;
    }
    out = shell("cd src && " + env + "make -s -j8 >/dev/null && " + env +
                    "make -s -j8 install DESTDIR=" + path("stage") + " >/dev/null",
                &status, true);
    ASSERT_EQ(status, 0) << out;
    out = shell(env + q + " --finish-record=rec --record-root=stage -o root -g root " +
                    "--clamp-mtime --record-digest",
                &status, true);
    ASSERT_EQ(status, 0) << out;
    out = shell("cd stage && bsdtar -cf ../pkg.tar --format=ustar @../rec", &status, true);
    ASSERT_EQ(status, 0) << out;
    made[round] = read_file(path("rec")) + read_file(path("pkg.tar"));

    // The archive holds every name of the stage once, as it is there.
    std::string find = shell("cd stage && find . -mindepth 1 | LC_ALL=C sort", &status);
    ASSERT_EQ(status, 0) << find;
    std::string listing = shell("TZ=UTC bsdtar -tvf pkg.tar --numeric-owner", &status);
    ASSERT_EQ(status, 0) << listing;
    std::regex line_re("(\\S+) +\\d+ (\\S+) +(\\S+) +\\d+ \\S+ +\\d+ +\\S+ (.*)");
    std::map<std::string, std::string> archived;
    for (const std::string &line : lines_of(listing)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
      EXPECT_EQ(m[2], "0") << line;
      EXPECT_EQ(m[3], "0") << line;
      std::string name = m[4];
      if (name.size() > 1 && name.back() == '/')
        name.pop_back();
      size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos)
        name.resize(arrow);
      EXPECT_TRUE(archived.emplace(name, m[1]).second) << "listed twice: " << line;
    }
    std::vector<std::string> names;
    for (const auto &[name, mode] : archived)
      names.push_back(name);
    EXPECT_EQ(names, lines_of(find));
    EXPECT_EQ(archived["./usr/lib/libgreet.a"], "-rw-r--r--");
    EXPECT_EQ(archived["./usr/lib/libgreet.so"], "lrwxrwxrwx");
    EXPECT_EQ(archived["./usr/lib/libgreet.so.1"], "lrwxrwxrwx");
    EXPECT_EQ(archived["./usr/bin/greet-hi"], "lrwxrwxrwx");
    EXPECT_EQ(archived["./usr/share/man"], "drwxr-xr-x");
    std::string rec = read_file(path("rec"));
    EXPECT_NE(rec.find("./usr/share/man type=dir uname=root uid=0 gname=root gid=0 mode=0755 "
                       "time=1700000000.000000000\n"),
              std::string::npos)
        << rec;
  }
  EXPECT_TRUE(made[0] == made[1]) << "the second build differs";
}

} // namespace
} // namespace qs::test

// Packaging without root: the record of what was installed (--record,
// --record-root), runs that leave ownership to the record (--unprivileged)
// and reproducible times (--clamp-mtime). The records are judged as text and
// through bsdtar, which builds archives from them.
#include "cli_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <latch>
#include <map>
#include <pwd.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qs::test {
namespace {

const std::string try_help = "Try 'qinstall --help' for more information.\n";

// "uname=NAME uid=N gname=NAME gid=N" of this process's ids, as the record
// writes them (the numbers alone where the databases have no name).
std::string own_ids()
{
  const passwd *pw = getpwuid(geteuid());
  const group *gr = getgrgid(getegid());
  std::string u = pw ? "uname=" + std::string(pw->pw_name) + " " : "";
  std::string g = gr ? "gname=" + std::string(gr->gr_name) + " " : "";
  return u + "uid=" + std::to_string(geteuid()) + " " + g + "gid=" + std::to_string(getegid());
}

std::string seconds(time_t t)
{
  return std::to_string(t);
}

// "time=S.NNNNNNNNN" of NAME's modification time.
std::string time_of(const std::string &name)
{
  struct stat st = lstat_of(name);
  char buf[64];
  snprintf(buf, sizeof buf, "time=%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec);
  return buf;
}

using Record = CliTest;

// Each bad combination or value stops the run before anything is touched.
TEST_F(Record, CommandLineErrors)
{
  write_file(path("f"), "data");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"--record-root=stage", "f", "new"},
       {},
       "qinstall: --record-root requires --record\n" + try_help},
      {{"--clamp-mtime=abc", "f", "new"}, {}, "qinstall: invalid time 'abc'\n" + try_help},
      {{"--clamp-mtime=", "f", "new"}, {}, "qinstall: invalid time ''\n" + try_help},
      {{"--clamp-mtime=-1", "f", "new"}, {}, "qinstall: invalid time '-1'\n" + try_help},
      {{"--clamp-mtime=99999999999999999999", "f", "new"},
       {},
       "qinstall: invalid time '99999999999999999999'\n" + try_help},
      {{"--clamp-mtime", "f", "new"},
       {{"SOURCE_DATE_EPOCH", std::nullopt}},
       "qinstall: SOURCE_DATE_EPOCH is not set\n" + try_help},
      {{"--clamp-mtime", "f", "new"},
       {{"SOURCE_DATE_EPOCH", "12x"}},
       "qinstall: invalid SOURCE_DATE_EPOCH '12x'\n" + try_help},
      {{"--clamp-mtime", "f", "new"},
       {{"SOURCE_DATE_EPOCH", ""}},
       "qinstall: invalid SOURCE_DATE_EPOCH ''\n" + try_help},
      // An empty root is refused before the record is made.
      {{"--record=rec", "--record-root=", "f", "new"},
       {},
       "qinstall: empty directory name for --record-root\n" + try_help},
      {{"--record-root=", "--record=rec", "f", "new"},
       {},
       "qinstall: empty directory name for --record-root\n" + try_help},
      {{"--record=missing/rec", "f", "new"},
       {},
       "qinstall: cannot open record 'missing/rec': No such file or directory\n"},
      // Unknown names pass only when well-formed.
      {{"--unprivileged", "-o", "no such user", "f", "new"},
       {},
       "qinstall: invalid user 'no such user'\n"},
      {{"--unprivileged", "-g", "-wheel", "f", "new"}, {}, "qinstall: invalid group '-wheel'\n"},
      {{"--unprivileged", "-o", "-5", "f", "new"}, {}, "qinstall: invalid user '-5'\n"},
      {{"--unprivileged", "-g", "4294967296", "f", "new"},
       {},
       "qinstall: invalid group '4294967296'\n"},
  };
  for (const auto &c : cases) {
    RunOptions o;
    o.env = c.env;
    RunResult r = run_here(c.args, o);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(path("new"))) << c.args[0];
    EXPECT_FALSE(exists(path("rec"))) << c.args[0];
  }

  // Without the option the variable is not looked at.
  RunOptions o;
  o.env = {{"SOURCE_DATE_EPOCH", "garbage"}};
  RunResult r = run_here({"f", "new"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

// One entry per file installed or kept and per directory made or adjusted,
// in the order of the work, for every run form; failed operands leave none.
TEST_F(Record, EntriesOfEveryRunForm)
{
  write_file(path("a"), "aaaa", 0644);
  write_file(path("b"), "bb", 0644);
  make_dir(path("stage"));
  make_dir(path("stage/lib"));
  const std::string rec = "--record=rec";
  const std::string root = "--record-root=stage";

  RunResult r = run_here({rec, root, "-m", "640", "a", "stage/a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two sources into a directory, one of them missing.
  r = run_here({rec, root, "a", "missing", "b", "stage/lib"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot stat 'missing': No such file or directory\n");
  // -D makes the ancestors; -d makes them and the operand, or adjusts an
  // existing one.
  r = run_here({rec, root, "-D", "b", "stage/x/y/b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The ancestors of a failed operand stay, unrecorded.
  r = run_here({rec, root, "-D", "missing", "stage/z/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(path("stage/z")));
  r = run_here({rec, root, "-d", "-m", "700", "stage/d1/d2", "stage/lib"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A file that -C finds up to date is recorded as it is.
  r = run_here({rec, root, "-C", "-m", "640", "a", "stage/a"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::string ids = own_ids();
  std::string expected = "#mtree\n"
                         "./a type=file " +
                         ids + " mode=0640 size=4 " + time_of(path("stage/a")) +
                         "\n"
                         "./lib/a type=file " +
                         ids + " mode=0755 size=4 " + time_of(path("stage/lib/a")) +
                         "\n"
                         "./lib/b type=file " +
                         ids + " mode=0755 size=2 " + time_of(path("stage/lib/b")) +
                         "\n"
                         "./x type=dir " +
                         ids +
                         " mode=0755\n"
                         "./x/y type=dir " +
                         ids +
                         " mode=0755\n"
                         "./x/y/b type=file " +
                         ids + " mode=0755 size=2 " + time_of(path("stage/x/y/b")) +
                         "\n"
                         "./d1 type=dir " +
                         ids +
                         " mode=0755\n"
                         "./d1/d2 type=dir " +
                         ids +
                         " mode=0700\n"
                         "./lib type=dir " +
                         ids +
                         " mode=0700\n"
                         "./a type=file " +
                         ids + " mode=0640 size=4 " + time_of(path("stage/a")) + "\n";
  EXPECT_EQ(read_file(path("rec")), expected);
  EXPECT_EQ(mode_of(path("rec")), 0644u);

  // Without --record-root names are recorded from "/".
  r = run_here({"--record=abs", "a", "stage/plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("abs")), "#mtree\n." + path("stage/plain") + " type=file " + ids +
                                        " mode=0755 size=4 " + time_of(path("stage/plain")) + "\n");
}

// When the starting directory cannot be read, a child process does the
// directory work; every directory is still recorded, and once.
TEST_F(Record, DirectoriesMadeByAChildProcess)
{
  write_file(path("f"), "data", 0644);
  make_dir(path("w"), 0333);
  if (is_root()) {
    ASSERT_EQ(chown(path("w").c_str(), 65534, 65534), 0);
  }
  RunOptions o;
  o.cwd = path("w");
  o.as_nobody = is_root();
  const std::string rec = "--record=" + path("rec");
  const std::string root = "--record-root=" + path("w");
  RunResult r = run({rec, root, "-D", "../f", "a/b/c/f"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({rec, root, "-d", "x/y/z"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(chmod(path("w").c_str(), 0755), 0);

  std::multiset<std::string> names;
  for (const std::string &line : lines_of(read_file(path("rec"))))
    names.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(names, (std::multiset<std::string>{"#mtree", "./a", "./a/b", "./a/b/c", "./a/b/c/f",
                                               "./x", "./x/y", "./x/y/z"}));
}

// A record that cannot take the entry fails the operand, not the
// installation. The record may grow to 512 bytes only, which it already
// has; the copy fits.
TEST_F(Record, WriteFailureFailsTheOperand)
{
  write_file(path("a"), "aaaa");
  const std::string full = "#mtree\n# " + std::string(502, 'x') + "\n";
  ASSERT_EQ(full.size(), 512u);
  write_file(path("rec"), full);
  RunOptions o;
  o.wrapper = {"/bin/sh", "-c", "trap \"\" XFSZ; exec prlimit --fsize=512 \"$@\"", "sh"};
  RunResult r = run_here({"--record=rec", "a", "b"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot write record 'rec': File too large\n");
  EXPECT_EQ(read_file(path("b")), "aaaa");
  EXPECT_EQ(mode_of(path("b")), 0755u);
  EXPECT_EQ(read_file(path("rec")), full);
}

// The record is appended to only when its name is a regular file of its
// own: not through a symbolic link, which another user who can write its
// directory may plant (to a root-only file, or dangling so that the run
// would make one where the link points), and not to a FIFO, whose open
// would wait for a reader forever. The run then installs nothing. (Each run
// has a time limit: one that hangs fails.)
TEST_F(Record, OpenedOnlyAsARegularFileOfItsOwn)
{
  write_file(path("a"), "aaaa");
  make_dir(path("shared"), 0777);
  write_file(path("secret"), "root only\n", 0600);
  if (is_root()) {
    ASSERT_EQ(chown(path("shared").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink(path("secret").c_str(), path("shared/to-secret").c_str()), 0);
  ASSERT_EQ(symlink(path("made-by-link").c_str(), path("shared/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("shared/fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(path("shared/read-fifo").c_str(), 0666), 0);
  if (is_root()) {
    // Planted by the other user.
    for (const char *name : {"to-secret", "dangling", "fifo", "read-fifo"})
      ASSERT_EQ(lchown(path(std::string("shared/") + name).c_str(), 65534, 65534), 0) << name;
  }
  // A reader that takes nothing: the open of the FIFO for writing succeeds.
  int reader = open(path("shared/read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << strerror(errno);

  struct Case {
    std::string name, error;
  } cases[] = {
      {"shared/to-secret", "Too many levels of symbolic links"},
      {"shared/dangling", "Too many levels of symbolic links"},
      {"shared/fifo", "No such device or address"},
      {"shared/read-fifo", "No such device or address"},
  };
  RunOptions o;
  o.wrapper = {"timeout", "-s", "KILL", "20"};
  for (const auto &c : cases) {
    RunResult r = run_here({"--record=" + c.name, "a", "b"}, o);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "qinstall: cannot open record '" + c.name + "': " + c.error + "\n");
    EXPECT_FALSE(exists(path("b"))) << c.name;
  }
  char buf[16];
  EXPECT_EQ(read(reader, buf, sizeof buf), 0);
  close(reader);
  EXPECT_EQ(read_file(path("secret")), "root only\n");
  EXPECT_EQ(mode_of(path("secret")), 0600u);
  EXPECT_FALSE(exists(path("made-by-link")));
  EXPECT_EQ(entries_of(path("shared")),
            (std::vector<std::string>{"dangling", "fifo", "read-fifo", "to-secret"}));
}

// A command line that is refused leaves no record behind, not even an
// empty one: the record is made only once everything else has been
// accepted.
TEST_F(Record, RefusedCommandLineMakesNoRecord)
{
  write_file(path("f"), "data");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--pairs-from=missing"}, "qinstall: cannot read 'missing': No such file or directory\n"},
      {{"-o", "no-such-user-qs", "f", "new"}, "qinstall: invalid user 'no-such-user-qs'\n"},
      {{"-m", "u+q", "f", "new"}, "qinstall: invalid mode 'u+q'\n"},
      {{"f"}, "qinstall: missing destination file operand after 'f'\n" + try_help},
      {{"f", "f", "missing-dir"}, "qinstall: target 'missing-dir' is not a directory\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--record=rec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(path("rec"))) << c.args[0];
    unlink(path("rec").c_str());
  }
  EXPECT_EQ(entries_of(dir_), std::vector<std::string>{"f"});
}

// A run that puts its files in place all at once records them only then:
// nothing when one operand fails, every file when all succeed.
TEST_F(Record, AllOrNothingRecordsAtTheEnd)
{
  write_file(path("a"), "aaaa");
  write_file(path("b"), "bbbb");
  make_dir(path("t"));
  RunResult r = run_here({"--all-or-nothing", "--record=rec", "-t", "t", "a", "missing", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qinstall: cannot stat 'missing': No such file or directory\n");
  EXPECT_FALSE(exists(path("t/a")));
  EXPECT_EQ(read_file(path("rec")), "");

  r = run_here({"--all-or-nothing", "--record=rec", "--record-root=.", "-t", "t", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(read_file(path("rec")));
  ASSERT_EQ(lines.size(), 3u) << read_file(path("rec"));
  EXPECT_EQ(lines[0], "#mtree");
  EXPECT_EQ(lines[1].rfind("./t/a type=file ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("./t/b type=file ", 0), 0u) << lines[2];
}

// A destination outside the root is refused before anything is made.
TEST_F(Record, OutsideTheRootNothingChanges)
{
  write_file(path("a"), "aaaa");
  make_dir(path("stage"));
  struct Case {
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{"a", "other"}, "other"},
      {{"-D", "a", "stage/../up/a"}, "stage/../up/a"},
      {{"-d", "stage2/d"}, "stage2/d"},
      {{"a", "stage/.."}, "stage/../a"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--record=rec", "--record-root=stage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "qinstall: '" + c.name + "' is outside the record root 'stage'\n") << c.name;
  }
  for (const char *name : {"other", "up", "stage2"})
    EXPECT_FALSE(exists(path(name))) << name;
  EXPECT_EQ(read_file(path("a")), "aaaa");
  EXPECT_EQ(read_file(path("rec")), "");
}

// The ownership steps are left out; everything else is done, and -C no
// longer asks who owns the destination.
TEST_F(Record, UnprivilegedLeavesOwnershipToTheRecord)
{
  write_file(path("a"), "aaaa", 0644);
  if (is_root()) {
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  }
  RunOptions nobody;
  nobody.as_nobody = true;

  // An ordinary user cannot give files to root...
  RunResult r = run_here({"-o", "root", "a", "plain"}, nobody);
  if (is_root()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qinstall: cannot change ownership of 'plain': Operation not permitted\n");
  }
  // ...but records it, with names this machine does not know.
  r = run_here({"--unprivileged", "--record=rec", "--record-root=stage", "-D", "-o", "root", "-g",
                "builders-qs", "-m", "4755", "a", "stage/bin/a"},
               nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("stage/bin/a")), 04755u);
  r = run_here({"--unprivileged", "--record=rec", "--record-root=stage", "-d", "-o", "0", "-g",
                "0x10", "-m", "750", "stage/var/lib"},
               nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(path("stage/var/lib")), 0750u);

  struct stat before = lstat_of(path("stage/bin/a"));
  // -C keeps the file whoever owns it.
  r = run_here({"--unprivileged", "--record=rec", "--record-root=stage", "-C", "-o", "root", "-m",
                "755", "a", "stage/bin/b"},
               nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat b1 = lstat_of(path("stage/bin/b"));
  r = run_here({"--unprivileged", "--record=rec", "--record-root=stage", "-C", "-o", "root", "-m",
                "755", "a", "stage/bin/b"},
               nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("stage/bin/b")).st_ino, b1.st_ino);
  EXPECT_EQ(lstat_of(path("stage/bin/a")).st_ino, before.st_ino);

  std::string expected = "#mtree\n"
                         ". type=dir uid=0 gid=0 mode=0755\n"
                         "./bin type=dir uid=0 gid=0 mode=0755\n"
                         "./bin/a type=file uname=root uid=0 gname=builders-qs mode=4755 size=4 " +
                         time_of(path("stage/bin/a")) +
                         "\n"
                         "./var type=dir uid=0 gid=0 mode=0755\n"
                         "./var/lib type=dir uid=0 gid=16 mode=0750\n"
                         "./bin/b type=file uname=root uid=0 gid=0 mode=0755 size=4 " +
                         time_of(path("stage/bin/b")) + "\n" +
                         "./bin/b type=file uname=root uid=0 gid=0 mode=0755 size=4 " +
                         time_of(path("stage/bin/b")) + "\n";
  EXPECT_EQ(read_file(path("rec")), expected);
}

// An owner or group that this machine does not know is recorded by name
// alone; an archive made where the name is unknown too gives the file to
// root. For a set-user-ID or set-group-ID file the run says so, naming the
// file and the owner or group, and goes on.
TEST_F(Record, SetIdFileWithoutNumbersIsWarnedAbout)
{
  write_file(path("a"), "aaaa", 0644);
  const std::string unknown = "no-such-user-qs";
  ASSERT_EQ(getpwnam(unknown.c_str()), nullptr);
  ASSERT_EQ(getgrnam(unknown.c_str()), nullptr);
  auto owner_warning = [&](const std::string &file) {
    return "qinstall: warning: 'stage/" + file + "': owner '" + unknown +
           "' has no number in the record; an archive may give the file to root\n";
  };
  auto group_warning = [&](const std::string &file) {
    return "qinstall: warning: 'stage/" + file + "': group '" + unknown +
           "' has no number in the record; an archive may give the file to the root group\n";
  };
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string ids, err;
  } cases[] = {
      {"suid", {"-o", unknown, "-m", "4755"}, "uname=" + unknown + " gid=0", owner_warning("suid")},
      {"sgid", {"-g", unknown, "-m", "2711"}, "uid=0 gname=" + unknown, group_warning("sgid")},
      {"both",
       {"-o", unknown, "-g", unknown, "-m", "6755"},
       "uname=" + unknown + " gname=" + unknown,
       owner_warning("both") + group_warning("both")},
      // Either bit makes both ids matter.
      {"suid-group",
       {"-o", "0", "-g", unknown, "-m", "4755"},
       "uid=0 gname=" + unknown,
       group_warning("suid-group")},
      // Numbers, and files that are not set-ID, are quiet.
      {"numbers", {"-o", "1234", "-g", "5678", "-m", "6755"}, "uid=1234 gid=5678", ""},
      {"plain",
       {"-o", unknown, "-g", unknown, "-m", "755"},
       "uname=" + unknown + " gname=" + unknown,
       ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--unprivileged", "--record=rec", "--record-root=stage", "-D"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"a", "stage/" + c.file});
    RunResult r = run_here(args);
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    std::vector<std::string> lines = lines_of(read_file(path("rec")));
    std::string mode = c.args[c.args.size() - 1];
    EXPECT_EQ(lines.back(), "./" + c.file + " type=file " + c.ids +
                                " mode=" + std::string(4 - mode.size(), '0') + mode + " size=4 " +
                                time_of(path("stage/" + c.file)))
        << c.file;
  }
  // A directory is not run: its set-group-ID bit gives no one rights.
  RunResult r = run_here({"--unprivileged", "--record=rec", "--record-root=stage", "-d", "-g",
                          unknown, "-m", "2775", "stage/shared"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The numbers of the names go into the record beside them (the database's
// numbers, or those given), so the archive that bsdtar makes carries them;
// a name without a number still gets 0 there.
TEST_F(Record, ArchiveCarriesTheNumbers)
{
  if (!have_program("bsdtar"))
    GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  const passwd *pw = getpwuid(65534);
  const group *gr = getgrgid(65534);
  if (pw == nullptr || gr == nullptr)
    GTEST_SKIP() << "the databases name no user and group 65534";
  const std::string user = pw->pw_name, grp = gr->gr_name;
  write_file(path("a"), "aaaa", 0644);
  const std::vector<std::string> rec = {"--record=rec", "--record-root=stage"};
  std::vector<std::vector<std::string>> runs = {
      {"--unprivileged", "-D", "-o", user, "-g", grp, "-m", "4755", "a", "stage/bin/named"},
      {"--unprivileged", "-o", "no-such-user-qs", "-g", "4321", "a", "stage/bin/unknown"},
      // The file's own ids, as the run left them.
      {"-m", "644", "a", "stage/own"},
  };
  for (auto args : runs) {
    args.insert(args.begin(), rec.begin(), rec.end());
    RunResult r = run_here(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string own = std::to_string(lstat_of(path("stage/own")).st_uid) + " " +
                    std::to_string(lstat_of(path("stage/own")).st_gid);

  int status;
  std::string out = shell("cd stage && bsdtar -cf ../out.tar @../rec", &status);
  ASSERT_EQ(status, 0) << out;
  std::string numeric = shell("bsdtar -tvf out.tar --numeric-owner", &status);
  ASSERT_EQ(status, 0) << numeric;
  std::string names = shell("bsdtar -tvf out.tar", &status);
  ASSERT_EQ(status, 0) << names;
  // name -> "owner group" as listed
  auto owners = [](const std::string &listing) {
    std::map<std::string, std::string> m;
    std::regex line_re("\\S+ +\\d+ (\\S+) +(\\S+) +\\d+ .* (\\S+)");
    for (const std::string &line : lines_of(listing)) {
      std::smatch sm;
      if (std::regex_match(line, sm, line_re))
        m[sm[3]] = sm[1].str() + " " + sm[2].str();
    }
    return m;
  };
  std::map<std::string, std::string> by_number = owners(numeric), by_name = owners(names);
  EXPECT_EQ(by_number["./bin/named"], "65534 65534") << numeric;
  EXPECT_EQ(by_name["./bin/named"], user + " " + grp) << names;
  EXPECT_EQ(by_number["./bin/unknown"], "0 4321") << numeric;
  EXPECT_EQ(by_name["./bin/unknown"].substr(0, 16), "no-such-user-qs ") << names;
  EXPECT_EQ(by_number["./own"], own) << numeric;
}

// No ownership call at all, for files, -D's ancestors and -d's directories,
// whoever runs it.
TEST_F(Record, UnprivilegedMakesNoOwnershipCallAtAll)
{
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  write_file(path("a"), "aaaa", 0644);
  const std::string log = path("strace.log");
  RunOptions o;
  o.as_nobody = true;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0"; // the leak checker cannot run traced
  o.wrapper = {"strace",
               "-f",
               "-qq",
               "-o",
               log,
               "-e",
               "trace=chown,fchown,lchown,fchownat,chown32,fchown32,lchown32"};
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"-o", "root", "-g", "root", "-m", "4755", "a", "f"},
           {"-D", "-o", "0", "-g", "0", "a", "x/y/f"},
           {"-d", "-o", "root", "-g", "wheel-qs", "-m", "750", "d/e"},
           {"-C", "-o", "root", "-m", "644", "a", "c"},
           {"-C", "-o", "root", "-m", "644", "a", "c"},
       }) {
    std::vector<std::string> full = {"--unprivileged"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = run_here(full, o);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(read_file(log), "") << args[0];
  }
  EXPECT_EQ(mode_of(path("f")), 04755u);
  EXPECT_EQ(mode_of(path("d/e")), 0750u);
}

// As root, nothing is given away either: the files keep root's ids.
TEST_F(Record, UnprivilegedMakesNoOwnershipCall)
{
  if (!is_root())
    GTEST_SKIP() << "needs root to see that an ownership change was left out";
  write_file(path("a"), "aaaa", 0644);
  RunResult r = run_here({"--unprivileged", "-o", "65534", "-g", "65534", "a", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_here({"--unprivileged", "-d", "-o", "65534", "-g", "65534", "d"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *name : {"f", "d"}) {
    EXPECT_EQ(lstat_of(path(name)).st_uid, 0u) << name;
    EXPECT_EQ(lstat_of(path(name)).st_gid, 0u) << name;
  }
  // -C then ignores the owner it was told about.
  struct stat f1 = lstat_of(path("f"));
  r = run_here({"--unprivileged", "-C", "-o", "65534", "a", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("f")).st_ino, f1.st_ino);
}

// Later times become EPOCH, earlier ones stay; directories and files that
// -C leaves alone keep theirs.
TEST_F(Record, ClampMtime)
{
  const time_t epoch = 1600000000;
  write_file(path("new"), "new");
  write_file(path("old"), "old");
  struct timespec old_times[2] = {{1500000000, 0}, {1400000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("old").c_str(), old_times, 0), 0);

  RunResult r = run_here({"--clamp-mtime=" + seconds(epoch), "new", "new.inst"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of(path("new.inst"));
  EXPECT_EQ(st.st_mtim.tv_sec, epoch);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, epoch);

  // -p of an old source keeps its times.
  r = run_here({"--clamp-mtime=" + seconds(epoch), "-p", "old", "old.inst"});
  ASSERT_EQ(r.status, 0) << r.err;
  st = lstat_of(path("old.inst"));
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000000);

  // From the environment.
  RunOptions o;
  o.env = {{"SOURCE_DATE_EPOCH", "1000"}};
  r = run_here({"--clamp-mtime", "-d", "dir"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(lstat_of(path("dir")).st_mtim.tv_sec, epoch);
  r = run_here({"--clamp-mtime", "-m", "644", "new", "dir/f"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of(path("dir/f")).st_mtim.tv_sec, 1000);
  EXPECT_GT(lstat_of(path("dir")).st_mtim.tv_sec, epoch);

  // A file -C keeps is not touched.
  write_file(path("dir/g"), "new", 0644);
  struct stat kept = lstat_of(path("dir/g"));
  r = run_here({"--clamp-mtime", "-C", "-m", "644", "new", "dir/g"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  st = lstat_of(path("dir/g"));
  EXPECT_EQ(st.st_ino, kept.st_ino);
  EXPECT_EQ(st.st_mtim.tv_sec, kept.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
}

// The same tree installed twice, at different times, is the same tree.
TEST_F(Record, ClampedInstallsAreReproducible)
{
  make_dir(path("src"));
  write_file(path("src/prog"), "#!/bin/sh\n", 0755);
  write_file(path("src/data"), "data\n", 0644);
  std::string listing[2], record[2];
  for (int k = 0; k < 2; k++) {
    std::string top = "run" + std::to_string(k);
    make_dir(path(top));
    std::vector<std::vector<std::string>> commands = {
        {"-D", "src/prog", top + "/stage/usr/bin/prog"},
        {"-D", "-m", "644", "src/data", top + "/stage/usr/share/p/data"},
        {"-d", "-m", "750", top + "/stage/var/p"},
        {"-m", "600", "src/data", "src/prog", top + "/stage/usr/share/p"},
    };
    for (auto args : commands) {
      args.insert(args.begin(), {"--clamp-mtime=1234567890", "--record=" + top + "/rec",
                                 "--record-root=" + top + "/stage"});
      RunResult r = run_here(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    int status;
    // Directories are not clamped: their modification times are those of
    // the run.
    listing[k] = shell("cd " + top +
                           " && find stage -type f -printf \"%p %m %T@\\n\" | sort && "
                           "find stage -type d -printf \"%p %m\\n\" | sort",
                       &status);
    EXPECT_EQ(status, 0) << listing[k];
    record[k] = read_file(path(top + "/rec"));
    if (k == 0)
      usleep(20000);
  }
  EXPECT_EQ(listing[0], listing[1]);
  EXPECT_EQ(record[0], record[1]);
  EXPECT_NE(listing[0].find("stage/usr/bin/prog 755 1234567890.0000000000\n"), std::string::npos)
      << listing[0];
  EXPECT_EQ(lines_of(record[0]).size(), 12u) << record[0];
}

// 16 runs of 200 files each append to one record at once: every entry is
// there, whole, and the header once.
TEST_F(Record, ConcurrentRunsShareOneRecord)
{
  constexpr int n_runs = 16, n_files = 200;
  make_dir(path("src"));
  std::vector<std::string> sources;
  for (int i = 0; i < n_files; i++) {
    sources.push_back("src/f" + std::to_string(i));
    write_file(path(sources.back()), std::string(i, 'x'));
  }
  std::vector<RunResult> results(n_runs);
  std::latch start(n_runs);
  std::vector<std::thread> threads;
  make_dir(path("stage"));
  for (int k = 0; k < n_runs; k++) {
    make_dir(path("stage/p" + std::to_string(k)));
    threads.emplace_back([&, k] {
      std::vector<std::string> args = {"--record=rec", "--record-root=stage", "-t",
                                       "stage/p" + std::to_string(k)};
      args.insert(args.end(), sources.begin(), sources.end());
      start.arrive_and_wait();
      results[k] = run_here(args);
    });
  }
  for (auto &t : threads)
    t.join();
  for (const auto &r : results)
    EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> lines = lines_of(read_file(path("rec")));
  ASSERT_EQ(lines.size(), 1u + n_runs * n_files);
  EXPECT_EQ(lines[0], "#mtree");
  std::regex entry("\\./p([0-9]+)/f([0-9]+) type=file (uname=[a-z0-9_-]+ )?uid=[0-9]+ "
                   "(gname=[a-z0-9_-]+ )?gid=[0-9]+ mode=0755 size=([0-9]+) "
                   "time=[0-9]+\\.[0-9]{9}");
  std::set<std::pair<int, int>> seen;
  for (size_t i = 1; i < lines.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, entry)) << "line " << i + 1 << ": " << lines[i];
    int f = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[5]), f) << lines[i];
    EXPECT_TRUE(seen.insert({std::stoi(m[1]), f}).second) << "twice: " << lines[i];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(n_runs * n_files));
}

// Names with bytes that mean something to the manifest come back whole
// out of the archive that bsdtar builds from it.
TEST_F(Record, OddNamesSurviveTheArchive)
{
  if (!have_program("bsdtar"))
    GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  const std::vector<std::string> names = {"a b",         "#hash",     "back\\slash", "new\nline",
                                          "bad\xe9utf8", "tab\there", "quote'\"=x"};
  make_dir(path("src"));
  std::vector<std::string> args = {"--record=rec", "--record-root=stage", "-m", "644", "-t",
                                   "stage/d"};
  for (size_t i = 0; i < names.size(); i++) {
    write_file(path("src/" + names[i]), "content " + std::to_string(i));
    args.push_back("src/" + names[i]);
  }
  RunResult r =
      run_here({"--record=rec", "--record-root=stage", "-d", "stage/d", "stage/dir #1\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_here(args);
  ASSERT_EQ(r.status, 0) << r.err;

  int status;
  std::string out = shell("cd stage && bsdtar -cf ../out.tar @../rec && cd .. && mkdir ex && "
                          "bsdtar -xf out.tar -C ex",
                          &status);
  ASSERT_EQ(status, 0) << out;
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_TRUE(exists(path("ex/d/" + names[i]))) << names[i];
    EXPECT_EQ(read_file(path("ex/d/" + names[i])), "content " + std::to_string(i));
    EXPECT_EQ(mode_of(path("ex/d/" + names[i])), 0644u) << names[i];
  }
  EXPECT_TRUE(S_ISDIR(lstat_of(path("ex/dir #1\n")).st_mode));
}

// The whole way from a Makefile to a package: `make -j8 install` as an
// ordinary user, twice, then an archive that bsdtar builds from the record
// holds every path once, with root's ids, the modes asked for and the
// clamped times.
TEST_F(Record, RootlessPackageFromAMakefile)
{
  if (!have_program("bsdtar") || !have_program("make"))
    GTEST_SKIP() << "needs make and bsdtar (libarchive-tools)";
  const time_t epoch = 1234567890;
  make_dir(path("pkg"));
  for (const char *f : {"Makefile", "tool", "helper", "data.txt", "toy.1"}) {
    std::string from = std::string(QS_SOURCE_DIR) + "/tests/fixtures/stage/" + f;
    write_file(path("pkg/") + f, read_file(from), lstat_of(from).st_mode & 07777);
  }
  int status;
  if (is_root()) {
    ASSERT_EQ(shell("chown -R 65534:65534 . pkg", &status), "");
  }

  std::string make = "SOURCE_DATE_EPOCH=" + seconds(epoch) +
                     " make -s -j8 -C pkg install INSTALL=" + std::string(qinstall_path());
  std::string out = shell(make, &status, true);
  ASSERT_EQ(status, 0) << out;
  struct stat data1 = lstat_of(path("pkg/stage/usr/share/toy/data.txt"));
  out = shell(make, &status, true);
  ASSERT_EQ(status, 0) << out;
  // The data files were up to date; the set-user-ID programs, which -C
  // does not compare, were not part of that.
  EXPECT_EQ(lstat_of(path("pkg/stage/usr/share/toy/data.txt")).st_ino, data1.st_ino);

  out = shell("cd pkg/stage && bsdtar -cf ../toy.tar @../stage.mtree", &status, true);
  ASSERT_EQ(status, 0) << out;
  std::string names = shell("TZ=UTC bsdtar -tvf pkg/toy.tar", &status);
  ASSERT_EQ(status, 0) << names;
  std::string numeric = shell("TZ=UTC bsdtar -tvf pkg/toy.tar --numeric-owner", &status);
  ASSERT_EQ(status, 0) << numeric;

  const std::map<std::string, std::string> modes = {
      {"./", "drwxr-xr-x"},
      {"./usr/", "drwxr-xr-x"},
      {"./usr/bin/", "drwxr-xr-x"},
      {"./usr/bin/tool", "-rwsr-xr-x"},
      {"./usr/libexec/", "drwxr-xr-x"},
      {"./usr/libexec/toy/", "drwxr-xr-x"},
      {"./usr/libexec/toy/helper", "-rwsr-xr-x"},
      {"./usr/share/", "drwxr-xr-x"},
      {"./usr/share/toy/", "drwxr-xr-x"},
      {"./usr/share/toy/data.txt", "-rw-r--r--"},
      {"./usr/share/man/", "drwxr-xr-x"},
      {"./usr/share/man/man1/", "drwxr-xr-x"},
      {"./usr/share/man/man1/toy.1", "-rw-r--r--"},
      {"./var/", "drwxr-xr-x"},
      {"./var/lib/", "drwxr-xr-x"},
      {"./var/lib/toy/", "drwxr-x---"},
      {"./etc/", "drwxr-xr-x"},
      {"./etc/toy/", "drwxr-x---"},
  };
  // mode, links, owner, group, size, three date fields, name
  std::regex line_re("(\\S+) +\\d+ (\\S+) +(\\S+) +\\d+ (\\S+ +\\d+ +\\S+) (.*)");
  std::map<std::string, std::string> owners;
  for (const std::string &line : lines_of(numeric)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    std::string name = m[5];
    auto it = modes.find(name);
    ASSERT_NE(it, modes.end()) << "unexpected " << line;
    EXPECT_EQ(m[1], it->second) << line;
    EXPECT_EQ(m[2], "0") << line;
    EXPECT_EQ(m[3], "0") << line;
    // The listing's time column: 2009-02-13 23:31:30 UTC, old enough to
    // show the year.
    if (m[1].str()[0] == '-') {
      EXPECT_EQ(std::regex_replace(m[4].str(), std::regex(" +"), " "), "Feb 13 2009") << line;
    }
    EXPECT_TRUE(owners.emplace(name, "").second) << "listed twice: " << line;
  }
  EXPECT_EQ(owners.size(), modes.size()) << numeric;
  // The programs carry the names they were given.
  for (const std::string &line : lines_of(names)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    if (m[5] == "./usr/bin/tool" || m[5] == "./usr/libexec/toy/helper") {
      EXPECT_EQ(m[2], "root") << line;
      EXPECT_EQ(m[3], "root") << line;
    }
  }

  // The files come out of the archive with the clamped time.
  out = shell("mkdir ex && bsdtar -xf pkg/toy.tar -C ex", &status, true);
  ASSERT_EQ(status, 0) << out;
  for (const char *f : {"usr/bin/tool", "usr/libexec/toy/helper", "usr/share/toy/data.txt",
                        "usr/share/man/man1/toy.1"}) {
    EXPECT_EQ(lstat_of(path("ex/") + f).st_mtim.tv_sec, epoch) << f;
    EXPECT_EQ(read_file(path("ex/") + f), read_file(path("pkg/") + strrchr(f, '/'))) << f;
  }
}

} // namespace
} // namespace qs::test

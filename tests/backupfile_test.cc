#include "backupfile.h"

#include "argmatch.h"
#include "install.h"
#include "progname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::TestDir;
using test::write_file;

class BackupName : public TestDir {
protected:
  void TearDown() override
  {
    simple_backup_suffix = "~";
    TestDir::TearDown();
  }

  // The backup name for FILE (relative to the test directory) as a text
  // relative to the test directory, as a new run would make it.
  std::string backup_of(const std::string &file, backup_type type, bool fresh = true)
  {
    if (fresh)
      forget_scanned_directories();
    std::string full = path(file);
    char *name = find_backup_file_name(full.c_str(), type);
    std::string result = name;
    free(name);
    EXPECT_EQ(result.compare(0, dir_.size() + 1, dir_ + "/"), 0) << result;
    return result.substr(dir_.size() + 1);
  }

  void populate(const std::vector<std::string> &names)
  {
    test::make_dir(path("dir"));
    for (const auto &n : names)
      write_file(path("dir/" + n), "");
  }
};

TEST_F(BackupName, MethodsAndExistingBackups)
{
  struct Case {
    std::vector<std::string> contents;
    backup_type type;
    const char *expected;
  } cases[] = {
      {{"f"}, simple_backups, "dir/f~"},
      {{"f"}, numbered_backups, "dir/f.~1~"},
      {{"f"}, numbered_existing_backups, "dir/f~"},
      {{"f", "f.~1~", "f.~3~"}, numbered_existing_backups, "dir/f.~4~"},
      {{"f", "f.~1~", "f.~3~"}, numbered_backups, "dir/f.~4~"},
      {{"f", "f.~1~"}, numbered_backups, "dir/f.~2~"},
      {{"f", "f.~9~"}, numbered_backups, "dir/f.~10~"},
      {{"f", "f.~99~", "f.~7~"}, numbered_backups, "dir/f.~100~"},
      {{"f", "f.~99~", "f.~100~"}, numbered_backups, "dir/f.~101~"},
      // After 99 the candidate is 100: two-digit numbers read later are lower.
      {{"f", "f.~10~", "f.~99~", "f.~42~"}, numbered_backups, "dir/f.~100~"},
      {{"f", "f.~02~", "f.~1x~", "f.~5~.bak"}, numbered_backups, "dir/f.~1~"},
      {{"f", "f.~02~", "f.~1x~", "f.~5~.bak"}, numbered_existing_backups, "dir/f~"},
      {{"f", "f.~12~"}, simple_backups, "dir/f~"},
      // Only the exact form NAME.~DIGITS~ of this very name counts.
      {{"f", "F.~4~", "g.~5~", "ff.~6~", "f.~0~", "f.~~", "f.~7", "f~.~8~", "f.~2~"},
       numbered_backups,
       "dir/f.~3~"},
      // Numbers longer than the buffer's first guess make it grow.
      {{"f", "f.~123456~"}, numbered_backups, "dir/f.~123457~"},
      {{"f", "f.~99999999~", "f.~1~"}, numbered_existing_backups, "dir/f.~100000000~"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(n);
    populate(c.contents);
    EXPECT_EQ(backup_of("dir/f", c.type), c.expected);
    test::remove_tree(path("dir"));
    n++;
  }
}

TEST_F(BackupName, ConfiguredSimpleSuffix)
{
  populate({"f", "f.~2~"});
  simple_backup_suffix = ".orig";
  EXPECT_EQ(backup_of("dir/f", simple_backups), "dir/f.orig");
  EXPECT_EQ(backup_of("dir/f", numbered_existing_backups), "dir/f.~3~");
  // A suffix longer than the room guessed for numbered names.
  simple_backup_suffix = ".before-the-upgrade";
  EXPECT_EQ(backup_of("dir/f", simple_backups), "dir/f.before-the-upgrade");
}

TEST_F(BackupName, NameWithoutDirectoryScansCurrentDirectory)
{
  write_file(path("g"), "");
  write_file(path("g.~5~"), "");
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  forget_scanned_directories();
  char *name = find_backup_file_name("g", numbered_backups);
  std::string result = name;
  free(name);
  ASSERT_EQ(fchdir(here), 0);
  close(here);
  EXPECT_EQ(result, "g.~6~");
}

TEST_F(BackupName, UnreadableDirectory)
{
  // A missing directory cannot be opened whoever runs the test.
  EXPECT_EQ(backup_of("missing/f", numbered_backups), "missing/f.~1~");
  EXPECT_EQ(backup_of("missing/f", numbered_existing_backups), "missing/f~");

  if (test::is_root())
    GTEST_SKIP() << "root reads directories without read permission";
  populate({"f", "f.~4~"});
  ASSERT_EQ(chmod(path("dir").c_str(), 0300), 0);
  EXPECT_EQ(backup_of("dir/f", numbered_backups), "dir/f.~1~");
  EXPECT_EQ(backup_of("dir/f", numbered_existing_backups), "dir/f~");
  chmod(path("dir").c_str(), 0755);
}

TEST_F(BackupName, NameLengthLimit)
{
  test::make_dir(path("dir"));
  if (pathconf(path("dir").c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the test directory's file system does not allow 255-byte names";
  const std::string c253(253, 'a'), c254(254, 'b'), c255(255, 'c'), c250(250, 'd');

  EXPECT_EQ(backup_of("dir/" + c253, numbered_backups), "dir/" + c253 + "~");
  EXPECT_EQ(backup_of("dir/" + c255, numbered_backups), "dir/" + c255.substr(0, 254) + "~");
  EXPECT_EQ(backup_of("dir/" + c254, simple_backups), "dir/" + c254 + "~");
  EXPECT_EQ(backup_of("dir/" + c255, simple_backups), "dir/" + c255.substr(0, 254) + "~");
  simple_backup_suffix = ".orig";
  EXPECT_EQ(backup_of("dir/" + c254, simple_backups), "dir/" + c254 + "~");

  // 250 + ".~99~" fits exactly; the next number has a digit more.
  write_file(path("dir/" + c250 + ".~99~"), "");
  EXPECT_EQ(backup_of("dir/" + c250, numbered_backups), "dir/" + c250 + "~");
  EXPECT_EQ(backup_of("dir/" + c250, numbered_existing_backups), "dir/" + c250 + "~");
}

// The name a run that has not read the directory yet would give: computed
// in a child process, so that this process keeps what it has learnt.
std::string fresh_backup_name(const std::string &file, backup_type type)
{
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    forget_scanned_directories();
    char *name = find_backup_file_name(file.c_str(), type);
    ssize_t n = write(fds[1], name, strlen(name));
    _exit(n < 0 ? 1 : 0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// One directory read at the first name, then backups taken, given back and
// taken by someone else in between: every later name equals the one a fresh
// scan of the directory gives at that moment.
TEST_F(BackupName, ScannedDirectoryAgreesWithAFreshScan)
{
  populate({"f", "f.~1~", "f.~3~", "g", "g.~8~", "h", "k", "x.~5~"});
  forget_scanned_directories();
  enum action { take, give_back, taken_by_another };
  struct Step {
    const char *name;
    backup_type type;
    action act;
  } steps[] = {
      {"f", numbered_backups, take},          // f.~4~
      {"f", numbered_backups, take},          // f.~5~
      {"g", numbered_backups, take},          // g.~9~
      {"g", numbered_backups, take},          // g.~10~, a digit more
      {"h", numbered_backups, give_back},     // h.~1~, put back: none again
      {"h", numbered_backups, take},          // h.~1~ after all
      {"h", numbered_existing_backups, take}, // h.~2~ now that h has one
      {"k", numbered_existing_backups, take}, // k~: no numbered ones
      {"k", numbered_backups, taken_by_another},
      {"k", numbered_backups, take}, // above the one the other run took
      {"f", numbered_backups, give_back},
      {"f", numbered_existing_backups, take},
      {"x", numbered_backups, take}, // x itself does not exist
  };
  int i = 0;
  for (const auto &st : steps) {
    SCOPED_TRACE(std::to_string(i++) + ": " + st.name);
    std::string file = path(std::string("dir/") + st.name);
    std::string fresh = fresh_backup_name(file, st.type);
    std::string cached = path(backup_of(std::string("dir/") + st.name, st.type, false));
    EXPECT_EQ(cached, fresh);
    EXPECT_FALSE(test::exists(cached));
    if (st.act == taken_by_another) {
      // Another run made this number meanwhile; the engine's no-replace
      // rename then takes the next one.
      write_file(cached, "");
      continue;
    }
    if (test::exists(file))
      ASSERT_EQ(rename(file.c_str(), cached.c_str()), 0);
    else
      write_file(cached, "");
    if (st.act == give_back)
      ASSERT_EQ(rename(cached.c_str(), file.c_str()), 0);
    else
      write_file(file, "new");
  }
  EXPECT_TRUE(test::exists(path("dir/g.~10~")));
  EXPECT_TRUE(test::exists(path("dir/k~")));
  EXPECT_TRUE(test::exists(path("dir/x.~6~")));
}

TEST(BackupVersion, WordsAndAbbreviations)
{
  struct Case {
    const char *word;
    backup_type type;
  } cases[] = {
      {"none", no_backups},
      {"off", no_backups},
      {"simple", simple_backups},
      {"never", simple_backups},
      {"existing", numbered_existing_backups},
      {"nil", numbered_existing_backups},
      {"numbered", numbered_backups},
      {"t", numbered_backups},
      {"nu", numbered_backups},
      {"ne", simple_backups},
      {"no", no_backups},
      {"ni", numbered_existing_backups},
      {"e", numbered_existing_backups},
      {"s", simple_backups},
      {"o", no_backups},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(get_version("backup type", c.word), c.type) << c.word;
    EXPECT_EQ(xget_version("backup type", c.word), c.type) << c.word;
  }
  EXPECT_EQ(get_version("backup type", nullptr), numbered_existing_backups);
  EXPECT_EQ(get_version("backup type", ""), numbered_existing_backups);
}

class BackupVersionEnv : public ::testing::Test {
protected:
  void SetUp() override
  {
    set_program_name("qinstall");
    const char *old = getenv("VERSION_CONTROL");
    had_old_ = (old != nullptr);
    if (had_old_)
      old_ = old;
  }
  void TearDown() override
  {
    if (had_old_)
      setenv("VERSION_CONTROL", old_.c_str(), 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  bool had_old_ = false;
  std::string old_;
};

TEST_F(BackupVersionEnv, FallsBackToVersionControl)
{
  setenv("VERSION_CONTROL", "simple", 1);
  EXPECT_EQ(xget_version("backup type", nullptr), simple_backups);
  EXPECT_EQ(xget_version("backup type", ""), simple_backups);
  // get_version itself never looks at the environment.
  EXPECT_EQ(get_version("backup type", nullptr), numbered_existing_backups);

  setenv("VERSION_CONTROL", "", 1);
  EXPECT_EQ(xget_version("backup type", nullptr), numbered_existing_backups);
  unsetenv("VERSION_CONTROL");
  EXPECT_EQ(xget_version("backup type", nullptr), numbered_existing_backups);

  // An explicit word wins, even over a bad variable.
  setenv("VERSION_CONTROL", "bogus", 1);
  EXPECT_EQ(xget_version("backup type", "t"), numbered_backups);
}

const char valid_list[] = "Valid arguments are:\n"
                          "  - 'none', 'off'\n"
                          "  - 'simple', 'never'\n"
                          "  - 'existing', 'nil'\n"
                          "  - 'numbered', 't'\n"
                          "Try 'qinstall --help' for more information.\n";

TEST_F(BackupVersionEnv, BadWordsEndTheProgram)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As the driver sets it: the try-help line, status 1.
  argmatch_die = [] { usage(EXIT_FAILURE); };
  EXPECT_EXIT(
      xget_version("backup type", "x"), testing::ExitedWithCode(1),
      testing::Eq(std::string("qinstall: invalid argument 'x' for 'backup type'\n") + valid_list));
  EXPECT_EXIT(xget_version("backup type", "n"), testing::ExitedWithCode(1),
              testing::Eq(std::string("qinstall: ambiguous argument 'n' for 'backup type'\n") +
                          valid_list));
  EXPECT_EXIT(xget_version("backup type", "NONE"), testing::ExitedWithCode(1),
              testing::Eq(std::string("qinstall: invalid argument 'NONE' for 'backup type'\n") +
                          valid_list));
  setenv("VERSION_CONTROL", "sideways", 1);
  EXPECT_EXIT(
      xget_version("backup type", nullptr), testing::ExitedWithCode(1),
      testing::Eq(std::string("qinstall: invalid argument 'sideways' for '$VERSION_CONTROL'\n") +
                  valid_list));
}

} // namespace
} // namespace qs

#include "mkancesdirs.h"

#include "dirname.h"
#include "savewd.h"
#include "testdir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

// The calls the walk made, as "dir|component".
struct CallLog {
  std::vector<std::string> calls;
  bool fail_with_eacces = false; // pretend creation is refused
};

int record_mkdir(const char *dir, const char *component, void *arg)
{
  auto *log = static_cast<CallLog *>(arg);
  log->calls.push_back(std::string(dir) + "|" + component);
  if (log->fail_with_eacces) {
    errno = EACCES;
    return -1;
  }
  return mkdir(component, 0755);
}

class MkancesdirsTest : public test::CwdKeepingTestDir {
protected:
  // Runs the walk on NAME from the test directory; CWD receives the working
  // directory it ended in, relative to the test directory.
  ptrdiff_t walk(std::string &name, CallLog &log, std::string &cwd)
  {
    EXPECT_EQ(chdir(dir_.c_str()), 0);
    savewd wd;
    savewd_init(&wd);
    ptrdiff_t r = mkancesdirs(name.data(), &wd, record_mkdir, &log);
    int e = errno;
    char buf[4096];
    EXPECT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd = buf;
    cwd = cwd.size() > dir_.size() ? cwd.substr(dir_.size() + 1) : "";
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
    name.resize(strlen(name.c_str())); // a failure leaves the name cut
    errno = e;
    return r;
  }
};

TEST_F(MkancesdirsTest, WalksTheAncestorsOfRelativeNames)
{
  test::make_dir(path("e"));
  struct Case {
    std::string name;
    std::vector<std::string> calls;
    ptrdiff_t last;  // offset of the last component
    std::string cwd; // where the walk leaves the process
  } cases[] = {
      {"a/b/c", {"a|a", "a/b|b"}, 4, "a/b"},
      // An existing ancestor is still offered to the callback, then entered.
      {"e/f", {"e|e"}, 2, "e"},
      {"g//h", {"g|g"}, 3, "g"},
      // A trailing slash ends no ancestor: the last component is "j/".
      {"i/j/", {"i|i"}, 2, "i"},
      // "." is skipped, ".." entered without being made.
      {"./k/../l/m", {"./k|k", "./k/../l|l"}, 9, "l"},
      {"n", {}, 0, ""},
  };
  for (Case &c : cases) {
    CallLog log;
    std::string name = c.name, cwd;
    EXPECT_EQ(walk(name, log, cwd), c.last) << c.name;
    EXPECT_EQ(log.calls, c.calls) << c.name;
    EXPECT_EQ(cwd, c.cwd) << c.name;
    EXPECT_EQ(name, c.name) << "the name is whole again";
  }
  EXPECT_TRUE(S_ISDIR(test::lstat_of(path("k")).st_mode));
  EXPECT_FALSE(test::exists(path("j")));
  EXPECT_FALSE(test::exists(path("i/j")));
  EXPECT_FALSE(test::exists(path("m")));
}

TEST_F(MkancesdirsTest, LeadingSlashBelongsToTheFirstAncestor)
{
  // For /x/y/z the ancestors are /x, then y (reached from inside /x).
  std::string name = dir_ + "/x/y/z";
  std::vector<std::string> expected;
  std::string prefix;
  for (size_t start = 1; start <= dir_.size();) {
    size_t end = dir_.find('/', start);
    if (end == std::string::npos)
      end = dir_.size();
    std::string comp = dir_.substr(start, end - start);
    expected.push_back(prefix + "/" + comp + "|" + (prefix.empty() ? "/" : "") + comp);
    prefix += "/" + comp;
    start = end + 1;
  }
  expected.push_back(dir_ + "/x|x");
  expected.push_back(dir_ + "/x/y|y");

  CallLog log;
  std::string cwd;
  EXPECT_EQ(walk(name, log, cwd), static_cast<ptrdiff_t>(dir_.size() + 5));
  EXPECT_EQ(log.calls, expected);
  EXPECT_EQ(cwd, "x/y");
}

TEST_F(MkancesdirsTest, FailureCutsTheNameAtTheFailingAncestor)
{
  test::write_file(path("f"), "");
  struct Case {
    std::string name;
    bool refuse; // the callback fails with EACCES without making anything
    int expected_errno;
    std::string cut;
  } cases[] = {
      // An ancestor that is a file: made fails (EEXIST), entering gives ENOTDIR.
      {"f/b/c", false, ENOTDIR, "f"},
      // Entering a missing ancestor fails with ENOENT; the reason it is
      // missing is the one reported.
      {"m/b", true, EACCES, "m"},
  };
  for (Case &c : cases) {
    CallLog log;
    log.fail_with_eacces = c.refuse;
    std::string name = c.name, cwd;
    errno = 0;
    EXPECT_EQ(walk(name, log, cwd), -1) << c.name;
    EXPECT_EQ(errno, c.expected_errno) << c.name;
    EXPECT_EQ(name, c.cut);
    EXPECT_EQ(cwd, "") << c.name;
  }
}

} // namespace
} // namespace qs

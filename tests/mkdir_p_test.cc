/*
 * Exercises make_dir_parents on real directories: what gets made and announced, the mode and owner
 * the target ends with, and the text of the error messages. The fixture's make runs one call from
 * the test directory with descriptor 2 pointed at a file, leaving the captured text in err_ and
 * adding announcements to announced_, which grows through a test. Expected modes depend on the
 * umask, which SetUp fixes at 022 and TearDown puts back. The last test runs in a forked child
 * without privileges and judges it by its error output and exit status.
 */
#include "mkdir-p.h"

#include "progname.h"
#include "savewd.h"
#include "testdir.h"
#include "unprivileged.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::mode_of;
using test::run_unprivileged;

// As for chown, -1 converted to the unsigned id type means no change. It also selects the message:
// without an owner or group a failure speaks of permissions alone.
const uid_t no_owner = static_cast<uid_t>(-1);
const gid_t no_group = static_cast<gid_t>(-1);

using Announced = std::vector<std::string>;

void announce(const char *dir, void *options)
{
  // The cast is unchecked, so whatever is passed as the callback argument has to be an Announced
  // list.
  static_cast<Announced *>(options)->push_back(dir);
}

// Like the program's ancestor callback: mode 0755, announced when made.
int make_ancestor(const char *dir, const char *component, void *options)
{
  // Uses the component, since the walk already stands in the parent; dir is the longer name, kept
  // for the announcement. The umask still applies here: 0755 under 077 gives 0700.
  int r = mkdir(component, 0755);
  // An ancestor that already exists fails with EEXIST and is not announced.
  if (r == 0)
    announce(dir, options);
  return r;
}

class MakeDirParentsTest : public test::TestDir {
protected:
  void SetUp() override
  {
    TestDir::SetUp();
    // A descriptor for the starting directory, because make moves the process into the test
    // directory and leaves it there.
    saved_cwd_ = open(".", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(saved_cwd_, 0);
    saved_umask_ = umask(022);
    set_program_name("qinstall");
  }
  void TearDown() override
  {
    umask(saved_umask_);
    EXPECT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
    TestDir::TearDown();
  }

  // make_dir_parents on NAME from the test directory, with standard error
  // captured in err_ and the working directory restored afterwards.
  bool make(std::string name, mode_t mode, mode_t mode_bits = 07777, uid_t owner = no_owner,
            gid_t group = no_group, bool preserve_existing = false, savewd *wd = nullptr)
  {
    EXPECT_EQ(chdir(dir_.c_str()), 0);
    savewd own;
    if (wd == nullptr) {
      // Initialised only when the caller brought no savewd, so the restore and finish below depend
      // on the same pointer test.
      savewd_init(&own);
      wd = &own;
    }
    std::string err_file = path(".stderr");
    // Text still buffered has to go out before descriptor 2 changes, or it would land in the
    // capture file; the second flush does the same in reverse.
    fflush(stderr);
    int saved_err = dup(2);
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);

    // name is a by-value copy because the callee takes a writable buffer.
    bool ok = make_dir_parents(name.data(), wd, make_ancestor, &announced_, mode, announce,
                               mode_bits, owner, group, preserve_existing);

    fflush(stderr);
    dup2(saved_err, 2);
    close(saved_err);
    err_ = test::read_file(err_file);
    unlink(err_file.c_str());
    if (wd == &own) {
      EXPECT_EQ(savewd_restore(wd, 0), 0);
      savewd_finish(wd);
    }
    return ok;
  }

  Announced announced_;
  std::string err_;
  int saved_cwd_ = -1;
  mode_t saved_umask_ = 022;
};

TEST_F(MakeDirParentsTest, CreatesAncestorsAndGivesTheTargetItsExactMode)
{
  // Stricter than the fixture's 022, so that mkdir alone could give the target at most 0700;
  // reading back 0750 shows the mode was set explicitly.
  umask(077);
  test::make_dir(path("a"));
  EXPECT_TRUE(make("a/b/c", 0750));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(announced_, (Announced{"a/b", "a/b/c"}));
  // Ancestors get what the callback gives them; the umask never shows in
  // the target.
  EXPECT_EQ(mode_of(path("a/b")), 0700u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0750u);
}

TEST_F(MakeDirParentsTest, ExistingTargetKeepsBitsOutsideTheEnforcedOnes)
{
  test::make_dir(path("d"));
  ASSERT_EQ(chmod(path("d").c_str(), 02700), 0);
  ASSERT_EQ(mode_of(path("d")), 02700u);

  // The mask 01777 leaves out 02000, so the set-group-ID bit survives and 02700 becomes 02755.
  // With 07777 it is enforced too, and the result is 0755.
  EXPECT_TRUE(make("d", 0755, 01777));
  EXPECT_EQ(mode_of(path("d")), 02755u);
  EXPECT_TRUE(make("d", 0755, 07777));
  EXPECT_EQ(mode_of(path("d")), 0755u);
  EXPECT_TRUE(announced_.empty()) << "nothing was made";

  // Accepted as it is when existing directories are to be preserved.
  ASSERT_EQ(chmod(path("d").c_str(), 0700), 0);
  EXPECT_TRUE(make("d", 0755, 07777, no_owner, no_group, true));
  EXPECT_EQ(mode_of(path("d")), 0700u);
  EXPECT_EQ(err_, "");
}

TEST_F(MakeDirParentsTest, ReportsWhatStandsInTheWay)
{
  test::write_file(path("f"), "");
  struct Case {
    std::string name;
    bool preserve_existing;
    std::string err;
  } cases[] = {
      {"f", false, "qinstall: cannot create directory 'f': File exists\n"},
      {"f", true, "qinstall: cannot create directory 'f': File exists\n"},
      // The message names the ancestor that failed.
      {"f/b/c", false, "qinstall: cannot create directory 'f': Not a directory\n"},
      {"", false, "qinstall: cannot create directory '': No such file or directory\n"},
  };
  // The first two cases differ only in preserve_existing: it accepts existing directories, not a
  // regular file.
  for (const Case &c : cases) {
    EXPECT_FALSE(make(c.name, 0755, 07777, no_owner, no_group, c.preserve_existing)) << c.name;
    EXPECT_EQ(err_, c.err);
  }
  EXPECT_TRUE(S_ISREG(test::lstat_of(path("f")).st_mode));
  EXPECT_TRUE(announced_.empty());
}

TEST_F(MakeDirParentsTest, LostStartingDirectoryRefusesOnlyRelativeNames)
{
  savewd wd;
  // Set by hand to stand for a starting directory that could not be saved; errnum is the reason
  // the message then reports.
  wd.state = savewd::ERROR_STATE;
  wd.val.errnum = ENOENT;
  EXPECT_FALSE(make("rel/x", 0755, 07777, no_owner, no_group, false, &wd));
  EXPECT_EQ(err_, "qinstall: cannot create directory 'rel/x': No such file or directory\n");
  EXPECT_FALSE(test::exists(path("rel")));

  // The same failed wd serves here, as an absolute name does not depend on the starting directory.
  EXPECT_TRUE(make(path("abs/x"), 0755, 07777, no_owner, no_group, false, &wd));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(mode_of(path("abs/x")), 0755u);
}

TEST_F(MakeDirParentsTest, NewDirectoryChangesOwnerBeforeOpeningUp)
{
  if (!test::is_root())
    GTEST_SKIP() << "changing the owner needs root";
  EXPECT_TRUE(make("o", 02775, 07777, 65534, 65534));
  EXPECT_EQ(err_, "");
  struct stat st = test::lstat_of(path("o"));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
}

TEST_F(MakeDirParentsTest, FailedOwnerOrModeChangeIsReported)
{
  if (!test::is_root())
    GTEST_SKIP() << "needs a directory owned by another user";
  // Made by root, so the unprivileged user can neither chmod nor chown it.
  test::make_dir(path("rootdir"), 0755);
  std::string d = dir_;
  test::ForkedResult r = run_unprivileged(dir_, [&]() {
    set_program_name("qinstall");
    // 99 cannot be mistaken for the failure count, which is at most 3.
    if (chdir(d.c_str()) != 0)
      return 99;
    Announced a;
    // The three arrays are read in parallel: a mode change alone on root's directory, the same
    // with an owner, then a new directory to be given to root.
    std::string names[] = {"rootdir", "rootdir", "mine"};
    uid_t owners[] = {no_owner, 0, 0};
    mode_t modes[] = {0700, 0700, 0755};
    int failures = 0;
    for (int i = 0; i < 3; i++) {
      savewd wd;
      savewd_init(&wd);
      if (!make_dir_parents(names[i].data(), &wd, make_ancestor, &a, modes[i], announce, 07777,
                            owners[i], no_group, false))
        failures++;
      savewd_finish(&wd);
    }
    return failures;
  });
  // Has to come before the checks, which hold only if the child really gave up root.
  if (!r.dropped)
    GTEST_SKIP() << "cannot switch to uid 65534";
  EXPECT_EQ(r.err,
            "qinstall: cannot change permissions of 'rootdir': Operation not permitted\n"
            "qinstall: cannot change owner and permissions of 'rootdir': Operation not permitted\n"
            "qinstall: cannot change owner and permissions of 'mine': Operation not permitted\n");
  // Each of the three calls failed, and the child got past its chdir.
  EXPECT_EQ(r.status(), 3);
  EXPECT_EQ(mode_of(path("rootdir")), 0755u);
  // Made for a change of owner, which failed: still without any group or
  // other access.
  EXPECT_EQ(mode_of(path("mine")), 0700u);
}

} // namespace
} // namespace qs

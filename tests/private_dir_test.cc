#include "private-dir.h"

#include "tempname.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::entries_of;
using test::TestDir;

TEST(PrivateDir, OthersCanWrite)
{
  struct Case {
    uid_t uid;
    mode_t mode;
    bool others;
  } cases[] = {
      {geteuid(), 0755, false}, {geteuid(), 0700, false}, {geteuid(), 0775, true},
      {geteuid(), 0757, true},  {geteuid(), 01777, true}, {geteuid() + 1, 0755, true},
  };
  for (const auto &c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(others_can_write(st), c.others) << std::oct << c.mode << " uid " << c.uid;
  }
}

class PrivateDirIn : public TestDir {};

// The directory is 0700 and ours whatever the umask (in a set-group-ID
// directory it inherits that bit), named like a temporary file for the
// base; emptying it removes every file, however many names it takes to
// fill more than one read, and leaves directories.
TEST_F(PrivateDirIn, MadePrivateAndEmptied)
{
  ASSERT_EQ(chmod(dir_.c_str(), 02777), 0);
  int parent = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  mode_t old = umask(0777);
  char *name;
  int fd = make_private_dir(parent, "prog", &name);
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(is_temp_name_for(name, "prog")) << name;
  struct stat st = test::lstat_of(path(name));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 02700u);
  EXPECT_EQ(st.st_uid, geteuid());

  std::string inside = path(name);
  for (int i = 0; i < 300; i++)
    test::write_file(inside + "/" + std::string(40, 'f') + std::to_string(i), "x");
  test::make_dir(inside + "/sub");
  EXPECT_EQ(empty_dir(fd), 0);
  EXPECT_EQ(entries_of(inside), std::vector<std::string>{"sub"});
  rmdir((inside + "/sub").c_str());
  EXPECT_EQ(unlinkat(parent, name, AT_REMOVEDIR), 0);
  close(fd);
  close(parent);
  free(name);
}

} // namespace
} // namespace qs

#include "tempname.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {
namespace {

using test::TestDir;
using test::write_file;

// The name beside DST, as the manual documents it: DST's directory, "." and
// the last component, "." and six letters or digits.
TEST(TempName, PatternBesideTheDestination)
{
  const std::string long_base(300, 'n');
  struct Case {
    std::string dst, prefix;
  } cases[] = {
      {"prog", ".prog."},
      {"usr/bin/prog", "usr/bin/.prog."},
      {"/x", "/.x."},
      {"a/b/", "a/.b."},
      {"d//lib.so.1", "d//.lib.so.1."},
      // Cut so that the whole component stays within the name limit.
      {"d/" + long_base, "d/." + long_base.substr(0, 247) + "."},
  };
  for (const auto &c : cases) {
    char *name = make_temp_name(c.dst.c_str());
    std::string n = name;
    ASSERT_EQ(n.size(), c.prefix.size() + 6) << c.dst << " gave " << n;
    EXPECT_EQ(n.substr(0, c.prefix.size()), c.prefix) << c.dst;
    EXPECT_EQ(
        n.substr(c.prefix.size())
            .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos)
        << n;
    EXPECT_LE(n.size() - n.rfind('/') - 1, temp_name_max) << c.dst;
    std::string base = c.dst.substr(0, c.dst.find_last_not_of('/') + 1);
    base = base.substr(base.rfind('/') + 1);
    EXPECT_TRUE(is_temp_name_for(name, base.c_str())) << n;
    EXPECT_FALSE(is_temp_name_for(name, "other")) << n;
    free(name);
  }
}

TEST(TempName, RandomPartChanges)
{
  char *a = make_temp_name("d/f");
  char *b = make_temp_name("d/f");
  std::string first = a;
  renew_temp_name(a);
  // Three draws of 62^6 that all agree would be a broken source.
  EXPECT_FALSE(first == b && first == a) << first;
  free(a);
  free(b);
}

class TempFile : public TestDir {};

TEST_F(TempFile, CreatedExclusivelyWithTheModeGiven)
{
  std::string dst = path("prog");
  write_file(dst, "old");
  char *name;
  int fd = create_temp_file(dst.c_str(), O_WRONLY, 0600, &name);
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(is_temp_name_for(name, "prog")) << name;
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st = test::lstat_of(name);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  EXPECT_EQ(test::read_file(dst), "old");
  close(fd);
  unlink(name);
  free(name);

  // A directory that cannot be written: the error of the create, no name.
  name = reinterpret_cast<char *>(1);
  EXPECT_EQ(create_temp_file(path("missing/prog").c_str(), O_WRONLY, 0600, &name), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(name, nullptr);
}

TEST_F(TempFile, HiddenLinkIsTheSameFile)
{
  std::string dst = path("lib.so");
  write_file(dst, "old");
  char *name;
  ASSERT_EQ(link_temp_name(dst.c_str(), dst.c_str(), &name), 0);
  struct stat a = test::lstat_of(dst), b = test::lstat_of(name);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_TRUE(is_temp_name_for(name, "lib.so")) << name;
  unlink(name);
  free(name);
  EXPECT_EQ(link_temp_name(path("gone").c_str(), dst.c_str(), &name), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace qs

// The content comparison of compare mode.
#include "install.h"

#include "destination.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs {
namespace {

using test::TestDir;
using test::write_file;

class CompareContent : public TestDir {
protected:
  bool same(const std::string &a, const std::string &b)
  {
    write_file(path("a"), a);
    write_file(path("b"), b);
    int fa = open(path("a").c_str(), O_RDONLY);
    int fb = open(path("b").c_str(), O_RDONLY);
    bool r = have_same_content(fa, fb);
    close(fa);
    close(fb);
    return r;
  }
};

TEST_F(CompareContent, BlocksAreComparedToTheEnd)
{
  std::string big(3 * 4096 + 5, 'x');
  std::string last = big;
  last.back() = 'y';
  std::string block_edge = big;
  block_edge[4096] = 'z';
  EXPECT_TRUE(same("", ""));
  EXPECT_TRUE(same(big, big));
  EXPECT_TRUE(same(std::string(8192, 'q'), std::string(8192, 'q')));
  EXPECT_FALSE(same(big, last));
  EXPECT_FALSE(same(big, block_edge));
  EXPECT_FALSE(same(big, big + "!"));
  EXPECT_FALSE(same(big + "!", big));
}

// A read error on a later block is a difference, not the end of the file:
// the source here is a page of memory followed by an unmapped page, read
// through /proc/self/mem, so its second block fails with EIO.
TEST_F(CompareContent, ReadErrorOnALaterBlockIsADifference)
{
  long page = sysconf(_SC_PAGESIZE);
  if (page != 4096)
    GTEST_SKIP() << "the test lays out 4096-byte blocks on pages";
  char *mem = static_cast<char *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  memset(mem, 'm', page);
  ASSERT_EQ(munmap(mem + page, page), 0);

  int fa = open("/proc/self/mem", O_RDONLY);
  if (fa < 0)
    GTEST_SKIP() << "/proc/self/mem cannot be opened";
  ASSERT_EQ(lseek(fa, reinterpret_cast<off_t>(mem), SEEK_SET), reinterpret_cast<off_t>(mem));
  char probe[4096];
  if (read(fa, probe, sizeof probe) != 4096 || read(fa, probe, sizeof probe) >= 0) {
    close(fa);
    GTEST_SKIP() << "reading past the mapping does not fail here";
  }
  lseek(fa, reinterpret_cast<off_t>(mem), SEEK_SET);

  // The destination holds the same first block and more.
  test::write_file(path("b"), std::string(4096, 'm') + std::string(4096, 'n'));
  int fb = open(path("b").c_str(), O_RDONLY);
  EXPECT_FALSE(have_same_content(fa, fb));
  close(fa);
  close(fb);
  munmap(mem, page);
}

// need_copy keeps a destination only when it is already what the run
// would make; then the destination holds the very file it compared.
TEST_F(CompareContent, NeedCopyKeepsOnlyAnIdenticalRegularFile)
{
  write_file(path("src"), "content", 0644);
  write_file(path("same"), "content", 0755);
  write_file(path("mode"), "content", 0644);
  write_file(path("bytes"), "CONTENT", 0755);
  write_file(path("size"), "content!", 0755);
  ASSERT_EQ(symlink("same", path("link").c_str()), 0);
  struct Case {
    const char *dest;
    mode_t mode;
    uid_t owner;
    bool needed;
  } cases[] = {
      {"same", 0755, static_cast<uid_t>(-1), false},
      {"same", 0755, geteuid(), false},
      {"same", 0755, geteuid() + 1, true},
      {"same", 04755, static_cast<uid_t>(-1), true},
      {"mode", 0755, static_cast<uid_t>(-1), true},
      {"bytes", 0755, static_cast<uid_t>(-1), true},
      {"size", 0755, static_cast<uid_t>(-1), true},
      {"link", 0755, static_cast<uid_t>(-1), true},
      {"missing", 0755, static_cast<uid_t>(-1), true},
  };
  for (const auto &c : cases) {
    Install_settings st;
    cp_option_init(&st.x);
    st.placement.copy_only_if_needed = true;
    st.ownership.mode = c.mode;
    st.ownership.owner_id = c.owner;
    std::string name = path(c.dest);
    Destination dest(name.c_str());
    EXPECT_EQ(need_copy(path("src").c_str(), dest, st.ownership, st.x), c.needed)
        << c.dest << " " << c.mode;
    if (!c.needed) {
      ASSERT_GE(dest.fd(), 0);
      EXPECT_FALSE(dest.created());
      struct stat held, named;
      ASSERT_EQ(fstat(dest.fd(), &held), 0);
      ASSERT_EQ(lstat(name.c_str(), &named), 0);
      EXPECT_EQ(held.st_ino, named.st_ino);
    } else {
      EXPECT_EQ(dest.fd(), -1) << c.dest;
    }
    EXPECT_TRUE(dest.finish(true));
  }
  EXPECT_EQ(test::read_file(path("same")), "content");
}

} // namespace
} // namespace qs

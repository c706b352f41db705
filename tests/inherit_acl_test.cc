#include "inherit-acl.h"

#include "testdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace qs {
namespace {

using test::TestDir;

// One entry of a list, as the kernel lays it out.
struct Entry {
  unsigned tag, perm;
  uint32_t id;
  bool operator==(const Entry &) const = default;
};

constexpr unsigned USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10,
                   OTHER = 0x20;
constexpr uint32_t NO_ID = 0xffffffff;

std::vector<unsigned char> encode(const std::vector<Entry> &entries, uint32_t version = 2)
{
  std::vector<unsigned char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
      out.push_back((v >> (8 * i)) & 0xff);
  };
  put(version, 4);
  for (const Entry &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

std::vector<Entry> decode(const std::vector<unsigned char> &v)
{
  std::vector<Entry> out;
  for (size_t off = 4; off + 8 <= v.size(); off += 8)
    out.push_back({static_cast<unsigned>(v[off] | (v[off + 1] << 8)),
                   static_cast<unsigned>(v[off + 2] | (v[off + 3] << 8)),
                   v[off + 4] | (v[off + 5] << 8u) | (v[off + 6] << 16u) |
                       (static_cast<uint32_t>(v[off + 7]) << 24)});
  return out;
}

TEST(AclXattrApplyMode, SetsOwnerMaskAndOtherKeepsTheRest)
{
  struct Case {
    std::vector<Entry> in;
    mode_t mode;
    std::vector<Entry> out;
  } cases[] = {
      // Without a mask the owning group's entry takes the group bits.
      {{{USER_OBJ, 7, NO_ID}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}},
       0640,
       {{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 4, NO_ID}, {OTHER, 0, NO_ID}}},
      // With one, the mask does; named entries and the group entry stay.
      {{{USER_OBJ, 7, NO_ID},
        {USER, 7, 4242},
        {GROUP_OBJ, 5, NO_ID},
        {GROUP, 3, 77},
        {MASK, 0, NO_ID},
        {OTHER, 0, NO_ID}},
       04751,
       {{USER_OBJ, 7, NO_ID},
        {USER, 7, 4242},
        {GROUP_OBJ, 5, NO_ID},
        {GROUP, 3, 77},
        {MASK, 5, NO_ID},
        {OTHER, 1, NO_ID}}},
      {{{USER_OBJ, 6, NO_ID}, {GROUP_OBJ, 6, NO_ID}, {MASK, 7, NO_ID}, {OTHER, 4, NO_ID}},
       0,
       {{USER_OBJ, 0, NO_ID}, {GROUP_OBJ, 6, NO_ID}, {MASK, 0, NO_ID}, {OTHER, 0, NO_ID}}},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> buf = encode(c.in);
    ASSERT_EQ(acl_xattr_apply_mode(buf.data(), buf.size(), c.mode), 0) << std::oct << c.mode;
    EXPECT_EQ(decode(buf), c.out) << std::oct << c.mode;
  }
}

TEST(AclXattrApplyMode, RejectsMalformedListsUnchanged)
{
  const std::vector<Entry> good = {{USER_OBJ, 7, NO_ID}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}};
  std::vector<std::vector<unsigned char>> bad = {
      {},
      {2, 0, 0},
      encode(good, 1),
      encode({{USER_OBJ, 7, NO_ID}, {GROUP_OBJ, 5, NO_ID}}),
      encode(
          {{USER_OBJ, 7, NO_ID}, {USER_OBJ, 7, NO_ID}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}}),
      encode({{USER_OBJ, 7, NO_ID}, {USER, 7, 1}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}}),
      encode({{USER_OBJ, 7, NO_ID}, {0x40, 7, 1}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}}),
      encode({{USER_OBJ, 8, NO_ID}, {GROUP_OBJ, 5, NO_ID}, {OTHER, 5, NO_ID}}),
  };
  std::vector<unsigned char> trailing = encode(good);
  trailing.push_back(0);
  bad.push_back(trailing);
  for (size_t i = 0; i < bad.size(); i++) {
    std::vector<unsigned char> buf = bad[i];
    errno = 0;
    EXPECT_EQ(acl_xattr_apply_mode(buf.data(), buf.size(), 0644), -1) << "case " << i;
    EXPECT_EQ(errno, EINVAL) << "case " << i;
    EXPECT_EQ(buf, bad[i]) << "case " << i;
  }
}

class InheritedAcl : public TestDir {
protected:
  // A directory whose default list grants user 4242 rwx, or false (with a
  // skip) where the file system has no lists.
  bool make_acl_dir()
  {
    sub_ = path("sub");
    test::make_dir(sub_, 0755);
    std::vector<unsigned char> def = encode({{USER_OBJ, 7, NO_ID},
                                             {USER, 7, 4242},
                                             {GROUP_OBJ, 5, NO_ID},
                                             {MASK, 7, NO_ID},
                                             {OTHER, 5, NO_ID}});
    return setxattr(sub_.c_str(), "system.posix_acl_default", def.data(), def.size(), 0) == 0;
  }

  std::vector<Entry> access_acl(int fd)
  {
    std::vector<unsigned char> buf(1024);
    ssize_t n = fgetxattr(fd, "system.posix_acl_access", buf.data(), buf.size());
    if (n < 0)
      return {};
    buf.resize(n);
    return decode(buf);
  }

  std::string sub_;
};

// A new file in the directory: created private (0600), it keeps the named
// entry with a mask of nothing; the final chmod then opens the mask.
TEST_F(InheritedAcl, KeepsInheritedEntriesWithTheModeAsMask)
{
  if (!make_acl_dir())
    GTEST_SKIP() << "no access control lists here: " << strerror(errno);
  std::string f = sub_ + "/f";
  int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(qset_inherited_acl(fd, 0600), 0) << strerror(errno);
  std::vector<Entry> want = {{USER_OBJ, 6, NO_ID},
                             {USER, 7, 4242},
                             {GROUP_OBJ, 5, NO_ID},
                             {MASK, 0, NO_ID},
                             {OTHER, 0, NO_ID}};
  EXPECT_EQ(access_acl(fd), want);
  EXPECT_EQ(test::mode_of(f), 0600u);

  ASSERT_EQ(qset_inherited_acl(fd, 02640), 0) << strerror(errno);
  want[0].perm = 6;
  want[3].perm = 4;
  EXPECT_EQ(access_acl(fd), want);
  EXPECT_EQ(test::mode_of(f), 02640u);
  close(fd);
}

// Without a default list the result is the plain mode, no list at all.
TEST_F(InheritedAcl, WithoutAListIsTheMode)
{
  std::string f = path("f");
  for (mode_t mode : {0600, 0, 0755, 04755, 01777}) {
    unlink(f.c_str());
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qset_inherited_acl(fd, mode), 0) << strerror(errno);
    EXPECT_EQ(test::mode_of(f), mode) << std::oct << mode;
    EXPECT_TRUE(access_acl(fd).empty());
    close(fd);
  }
  errno = 0;
  EXPECT_EQ(qset_inherited_acl(-1, 0600), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace qs

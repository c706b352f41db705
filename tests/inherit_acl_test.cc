#include "inherit-acl.h"

#include "acl_fixture.h"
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

using namespace test;

constexpr uint16_t USER_OBJ = ACL_TAG_USER_OBJ, USER = ACL_TAG_USER, GROUP_OBJ = ACL_TAG_GROUP_OBJ,
                   GROUP = ACL_TAG_GROUP, MASK = ACL_TAG_MASK, OTHER = ACL_TAG_OTHER;

// ENTRIES as a text that compares and prints well: "tag:id:perm" each.
std::string show(const std::vector<acl_entry> &entries)
{
  std::string out;
  for (const acl_entry &e : entries)
    out += std::to_string(e.tag) + ":" + std::to_string(e.id) + ":" + std::to_string(e.perm) + " ";
  return out;
}

std::vector<unsigned char> encode(const std::vector<acl_entry> &entries, uint32_t version = 2)
{
  std::string v = acl_xattr_value(entries, version);
  return std::vector<unsigned char>(v.begin(), v.end());
}

// The entries of an attribute value (ids of unnamed entries as 0, as
// acl_xattr_value takes them).
std::vector<acl_entry> decode(const std::vector<unsigned char> &v)
{
  std::vector<acl_entry> out;
  for (size_t off = 4; off + 8 <= v.size(); off += 8) {
    uint16_t tag = v[off] | (v[off + 1] << 8);
    uint32_t id = v[off + 4] | (v[off + 5] << 8u) | (v[off + 6] << 16u) |
                  (static_cast<uint32_t>(v[off + 7]) << 24);
    out.push_back({tag, tag == USER || tag == GROUP ? id : 0,
                   static_cast<uint16_t>(v[off + 2] | (v[off + 3] << 8))});
  }
  return out;
}

TEST(AclXattrApplyMode, SetsOwnerMaskAndOtherKeepsTheRest)
{
  struct Case {
    std::vector<acl_entry> in;
    mode_t mode;
    std::vector<acl_entry> out;
  } cases[] = {
      // Without a mask the owning group's entry takes the group bits.
      {{{USER_OBJ, 0, 7}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}},
       0640,
       {{USER_OBJ, 0, 6}, {GROUP_OBJ, 0, 4}, {OTHER, 0, 0}}},
      // With one, the mask does; named entries and the group entry stay.
      {{{USER_OBJ, 0, 7},
        {USER, 4242, 7},
        {GROUP_OBJ, 0, 5},
        {GROUP, 77, 3},
        {MASK, 0, 0},
        {OTHER, 0, 0}},
       04751,
       {{USER_OBJ, 0, 7},
        {USER, 4242, 7},
        {GROUP_OBJ, 0, 5},
        {GROUP, 77, 3},
        {MASK, 0, 5},
        {OTHER, 0, 1}}},
      {{{USER_OBJ, 0, 6}, {GROUP_OBJ, 0, 6}, {MASK, 0, 7}, {OTHER, 0, 4}},
       0,
       {{USER_OBJ, 0, 0}, {GROUP_OBJ, 0, 6}, {MASK, 0, 0}, {OTHER, 0, 0}}},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> buf = encode(c.in);
    ASSERT_EQ(acl_xattr_apply_mode(buf.data(), buf.size(), c.mode), 0) << std::oct << c.mode;
    EXPECT_EQ(show(decode(buf)), show(c.out)) << std::oct << c.mode;
  }
}

TEST(AclXattrApplyMode, RejectsMalformedListsUnchanged)
{
  const std::vector<acl_entry> good = {{USER_OBJ, 0, 7}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}};
  std::vector<std::vector<unsigned char>> bad = {
      {},
      {2, 0, 0},
      encode(good, 1),
      encode({{USER_OBJ, 0, 7}, {GROUP_OBJ, 0, 5}}),
      encode({{USER_OBJ, 0, 7}, {USER_OBJ, 0, 7}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}}),
      encode({{USER_OBJ, 0, 7}, {USER, 1, 7}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}}),
      encode({{USER_OBJ, 0, 7}, {0x40, 1, 7}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}}),
      encode({{USER_OBJ, 0, 8}, {GROUP_OBJ, 0, 5}, {OTHER, 0, 5}}),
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
    errno = set_default_acl(
        sub_, {{USER_OBJ, 0, 7}, {USER, 4242, 7}, {GROUP_OBJ, 0, 5}, {MASK, 0, 7}, {OTHER, 0, 5}});
    return errno == 0;
  }

  std::vector<acl_entry> access_acl(int fd)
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
  std::vector<acl_entry> want = {
      {USER_OBJ, 0, 6}, {USER, 4242, 7}, {GROUP_OBJ, 0, 5}, {MASK, 0, 0}, {OTHER, 0, 0}};
  EXPECT_EQ(show(access_acl(fd)), show(want));
  EXPECT_EQ(test::mode_of(f), 0600u);

  ASSERT_EQ(qset_inherited_acl(fd, 02640), 0) << strerror(errno);
  want[3].perm = 4;
  EXPECT_EQ(show(access_acl(fd)), show(want));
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

// Access control list fixtures written as the kernel stores them (the
// system.posix_acl_* extended attributes), so that no tool or library is
// needed to set one up.
#ifndef QS_TEST_ACL_FIXTURE_H
#define QS_TEST_ACL_FIXTURE_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <vector>

namespace qs::test {

// One entry: a tag of the kernel's format, the id for named entries, and the
// permission triplet (read 4, write 2, execute 1).
struct acl_entry {
  uint16_t tag;
  uint32_t id;
  uint16_t perm;
};
constexpr uint16_t ACL_TAG_USER_OBJ = 0x01, ACL_TAG_USER = 0x02, ACL_TAG_GROUP_OBJ = 0x04,
                   ACL_TAG_GROUP = 0x08, ACL_TAG_MASK = 0x10, ACL_TAG_OTHER = 0x20;

// A default list for directories that gives user and group ID rwx beyond
// what the mode says: u::rwx, u:ID:rwx, g::r-x, g:ID:rwx, m::rwx, o::r-x.
inline std::vector<acl_entry> default_acl_granting(uint32_t id)
{
  return {{ACL_TAG_USER_OBJ, 0, 7}, {ACL_TAG_USER, id, 7}, {ACL_TAG_GROUP_OBJ, 0, 5},
          {ACL_TAG_GROUP, id, 7},   {ACL_TAG_MASK, 0, 7},  {ACL_TAG_OTHER, 0, 5}};
}

// ENTRIES as the value of a system.posix_acl_* attribute, with VERSION in
// its header (the kernel's is 2).
inline std::string acl_xattr_value(const std::vector<acl_entry> &entries, uint32_t version = 2)
{
  // Little-endian: a 32-bit version 2, then per entry a 16-bit tag, a 16-bit
  // permission set and a 32-bit id.
  std::string value;
  auto put = [&value](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
      value += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(version, 4);
  for (const auto &e : entries) {
    bool named = e.tag == ACL_TAG_USER || e.tag == ACL_TAG_GROUP;
    put(e.tag, 2);
    put(e.perm, 2);
    put(named ? e.id : 0xffffffffu, 4);
  }
  return value;
}

// Sets ENTRIES (in the kernel's order: by tag, then by id) as the default
// list of directory DIR. 0, or the errno of the failure (ENOTSUP or
// EOPNOTSUPP: the file system has no access control lists).
inline int set_default_acl(const std::string &dir, const std::vector<acl_entry> &entries)
{
  std::string value = acl_xattr_value(entries);
  if (setxattr(dir.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) != 0)
    return errno;
  return 0;
}

// Whether NAME has an access list beyond its mode.
inline bool has_access_acl(const std::string &name)
{
  return getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

} // namespace qs::test

#endif

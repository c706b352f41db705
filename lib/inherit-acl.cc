#include "inherit-acl.h"

#include "error.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "system.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#ifdef HAVE_FREMOVEXATTR
#include <sys/xattr.h>
#endif

namespace qs {

namespace {

constexpr const char ACCESS_ACL_XATTR[] = "system.posix_acl_access";

// The kernel's layout of the attribute value: a 4-byte version, then 8-byte
// entries of a 2-byte tag, 2-byte permissions and a 4-byte id, all
// little-endian.
constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr size_t HEADER_SIZE = 4;
constexpr size_t ENTRY_SIZE = 8;
constexpr unsigned TAG_USER_OBJ = 0x01;
constexpr unsigned TAG_USER = 0x02;
constexpr unsigned TAG_GROUP_OBJ = 0x04;
constexpr unsigned TAG_GROUP = 0x08;
constexpr unsigned TAG_MASK = 0x10;
constexpr unsigned TAG_OTHER = 0x20;

unsigned get16(const unsigned char *p)
{
  return p[0] | (p[1] << 8);
}

uint32_t get32(const unsigned char *p)
{
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(unsigned char *p, unsigned v)
{
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
}

} // namespace

int acl_xattr_apply_mode(unsigned char *buf, size_t size, mode_t mode)
{
  if (size < HEADER_SIZE || (size - HEADER_SIZE) % ENTRY_SIZE != 0 ||
      get32(buf) != ACL_XATTR_VERSION) {
    errno = EINVAL;
    return -1;
  }

  // Check the whole list before changing anything: one entry each for the
  // owner, the owning group and others, at most one mask, and a mask
  // wherever there are named entries.
  unsigned char *user_obj = nullptr, *group_obj = nullptr, *mask = nullptr, *other = nullptr;
  bool named = false;
  for (size_t off = HEADER_SIZE; off < size; off += ENTRY_SIZE) {
    unsigned char *e = buf + off;
    unsigned char **slot = nullptr;
    switch (get16(e)) {
    case TAG_USER_OBJ:
      slot = &user_obj;
      break;
    case TAG_GROUP_OBJ:
      slot = &group_obj;
      break;
    case TAG_MASK:
      slot = &mask;
      break;
    case TAG_OTHER:
      slot = &other;
      break;
    case TAG_USER:
    case TAG_GROUP:
      named = true;
      break;
    default:
      errno = EINVAL;
      return -1;
    }
    if (get16(e + 2) & ~7u || (slot != nullptr && *slot != nullptr)) {
      errno = EINVAL;
      return -1;
    }
    if (slot != nullptr)
      *slot = e;
  }
  if (user_obj == nullptr || group_obj == nullptr || other == nullptr ||
      (named && mask == nullptr)) {
    errno = EINVAL;
    return -1;
  }

  put16(user_obj + 2, (mode >> 6) & 7);
  put16((mask != nullptr ? mask : group_obj) + 2, (mode >> 3) & 7);
  put16(other + 2, mode & 7);
  return 0;
}

#ifdef HAVE_FREMOVEXATTR

namespace {

// The current access list of DESC in a new allocation (*SIZE bytes), or null
// with errno (ENODATA: the file has none).
unsigned char *read_access_acl(int desc, size_t *size)
{
  // The list may change between asking for its size and reading it; a
  // file this run has just created changes only through this run, so a
  // second try is plenty.
  for (int tries = 0; tries < 3; tries++) {
    ssize_t n = fgetxattr(desc, ACCESS_ACL_XATTR, nullptr, 0);
    if (n < 0)
      return nullptr;
    unsigned char *buf = static_cast<unsigned char *>(xmalloc(n > 0 ? n : 1));
    ssize_t got = fgetxattr(desc, ACCESS_ACL_XATTR, buf, n);
    if (got >= 0) {
      *size = got;
      return buf;
    }
    int saved_errno = errno;
    free(buf);
    if (saved_errno != ERANGE) {
      errno = saved_errno;
      return nullptr;
    }
  }
  errno = ERANGE;
  return nullptr;
}

} // namespace

int qset_inherited_acl(int desc, mode_t mode)
{
  size_t size;
  unsigned char *acl = read_access_acl(desc, &size);
  if (acl == nullptr) {
    // No extended entries (or no lists at all): the mode is everything.
    if (acl_no_list(errno))
      return fchmod(desc, mode);
    return -1;
  }

  int ret = acl_xattr_apply_mode(acl, size, mode);
  // Writing the list also sets the file's permission bits from it; a list
  // that only repeats the mode is dropped by the kernel.
  if (ret == 0)
    ret = fsetxattr(desc, ACCESS_ACL_XATTR, acl, size, 0);
  int saved_errno = errno;
  free(acl);
  if (ret != 0) {
    errno = saved_errno;
    return -1;
  }
  // The list carries no special bits, and writing it may clear set-group-id.
  if (mode & (S_ISUID | S_ISGID | S_ISVTX))
    return fchmod(desc, mode);
  return 0;
}

#else

// Without extended attributes there are no lists: the mode is everything.
int qset_inherited_acl(int desc, mode_t mode)
{
  return fchmod(desc, mode);
}

#endif

int set_inherited_acl(const char *name, int desc, mode_t mode)
{
  int ret = qset_inherited_acl(desc, mode);
  if (ret != 0)
    error(0, errno, _("setting permissions for %s"), quote(name));
  return ret;
}

} // namespace qs

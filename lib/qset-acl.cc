#include "qset-acl.h"

#include "system.h"

#include <cerrno>
#include <sys/stat.h>

#ifdef HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#endif

namespace qs {

int chmod_or_fchmod(const char *name, int desc, mode_t mode)
{
  return desc == -1 ? chmod(name, mode) : fchmod(desc, mode);
}

#ifdef HAVE_LIBACL

namespace {

// Where Linux keeps a file's access control list. A file whose permissions
// are fully described by its mode has no such attribute.
constexpr const char ACCESS_ACL_XATTR[] = "system.posix_acl_access";

bool not_supported(int e)
{
  return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

} // namespace

int qset_acl(const char *name, int desc, mode_t mode)
{
  // Almost every file has no access control list, and then a chmod is all
  // that setting the minimal list amounts to. A chmod plus a look for the
  // attribute is cheaper than writing the list (which the kernel turns into
  // a chmod and an attribute removal), so do that first; the chmod also sets
  // the special bits, which a list cannot carry.
  if (chmod_or_fchmod(name, desc, mode) != 0)
    return -1;

  ssize_t size = desc == -1 ? getxattr(name, ACCESS_ACL_XATTR, nullptr, 0)
                            : fgetxattr(desc, ACCESS_ACL_XATTR, nullptr, 0);
  if (size < 0 && (errno == ENODATA || not_supported(errno)))
    return 0;

  // The file has extended entries (inherited from a directory's default
  // list, say): the chmod changed only their mask. Replace the whole list
  // by the three entries MODE describes; the kernel then drops the
  // attribute. Any other answer of the look above is settled here too.
  acl_t acl = acl_from_mode(mode);
  if (acl == nullptr)
    return -1;
  int ret = desc == -1 ? acl_set_file(name, ACL_TYPE_ACCESS, acl) : acl_set_fd(desc, acl);
  int saved_errno = errno;
  acl_free(acl);
  if (ret != 0) {
    // No lists after all: the chmod above has set everything there is.
    if (not_supported(saved_errno))
      return 0;
    errno = saved_errno;
    return -1;
  }
  // The list holds only the permission triplets; put the special bits back
  // in case setting it dropped any.
  if (mode & (S_ISUID | S_ISGID | S_ISVTX))
    return chmod_or_fchmod(name, desc, mode);
  return 0;
}

#else

// Without access control list support, the permission bits are everything.
int qset_acl(const char *name, int desc, mode_t mode)
{
  return chmod_or_fchmod(name, desc, mode);
}

#endif

} // namespace qs

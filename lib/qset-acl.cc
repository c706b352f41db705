#include "qset-acl.h"

#include "system.h"

#include <cerrno>
#include <sys/stat.h>

#ifdef HAVE_FREMOVEXATTR
#include <sys/xattr.h>
#endif

namespace qs {

int chmod_or_fchmod(const char *name, int desc, mode_t mode)
{
  return desc == -1 ? chmod(name, mode) : fchmod(desc, mode);
}

bool acl_no_list(int errnum)
{
  if (errnum == ENODATA || errnum == ENOTSUP || errnum == ENOSYS)
    return true;
#if EOPNOTSUPP != ENOTSUP
  // One number on Linux, two elsewhere.
  if (errnum == EOPNOTSUPP)
    return true;
#endif
  return false;
}

#ifdef HAVE_FREMOVEXATTR

namespace {

// Where Linux keeps a file's access control list. A file whose permissions
// are fully described by its mode has no such attribute.
constexpr const char ACCESS_ACL_XATTR[] = "system.posix_acl_access";

} // namespace

int qset_acl(const char *name, int desc, mode_t mode, const acl_known *known)
{
  if (desc == -1)
    known = nullptr;
  // The chmod sets the whole mode, special bits included. On a file with
  // extended entries (inherited from a directory's default list, say) it
  // changes only their mask, and the entries still grant what the mode
  // does not.
  bool bits_set = known != nullptr && (known->mode & 07777) == (mode & 07777);
  if (!bits_set && chmod_or_fchmod(name, desc, mode) != 0)
    return -1;
  if (known != nullptr && known->no_list)
    return 0;

  // Almost every file has no list: one look tells, and nothing more is done.
  ssize_t size = desc == -1 ? getxattr(name, ACCESS_ACL_XATTR, nullptr, 0)
                            : fgetxattr(desc, ACCESS_ACL_XATTR, nullptr, 0);
  if (size < 0 && acl_no_list(errno))
    return 0;

  // Removing the list leaves exactly the minimal one that the mode set
  // above describes (the kernel keeps the mode as it is), so no library is
  // needed to write three entries. Any other answer of the look above is
  // settled here too.
  int r = desc == -1 ? removexattr(name, ACCESS_ACL_XATTR) : fremovexattr(desc, ACCESS_ACL_XATTR);
  if (r != 0) {
    int saved_errno = errno;
    if (acl_no_list(saved_errno))
      return 0;
    errno = saved_errno;
    return -1;
  }
  return 0;
}

#else

// Without access control lists, the permission bits are everything.
int qset_acl(const char *name, int desc, mode_t mode, const acl_known *known)
{
  if (desc != -1 && known != nullptr && (known->mode & 07777) == (mode & 07777))
    return 0;
  return chmod_or_fchmod(name, desc, mode);
}

#endif

} // namespace qs

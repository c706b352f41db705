#include "qset-acl.h"

#include "system.h"

#include <cerrno>
#include <sys/stat.h>

#ifdef HAVE_LIBACL
#include <acl/libacl.h>
#include <dlfcn.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <type_traits>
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

// libacl is needed only for a file that has extended entries, which almost
// no installed file has: it is loaded then, so that no process pays for
// loading it at start-up.
struct acl_library {
  decltype(&::acl_from_mode) acl_from_mode;
  decltype(&::acl_set_fd) acl_set_fd;
  decltype(&::acl_set_file) acl_set_file;
  decltype(&::acl_free) acl_free;
};

const acl_library *library()
{
  static acl_library lib;
  static int state; // 0 not tried yet, 1 loaded, -1 unavailable
  if (state == 0) {
    state = -1;
    if (void *h = dlopen("libacl.so.1", RTLD_NOW | RTLD_LOCAL)) {
      auto sym = [h](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        return fn != nullptr;
      };
      if (sym(lib.acl_from_mode, "acl_from_mode") && sym(lib.acl_set_fd, "acl_set_fd") &&
          sym(lib.acl_set_file, "acl_set_file") && sym(lib.acl_free, "acl_free"))
        state = 1;
    }
  }
  return state == 1 ? &lib : nullptr;
}

// Sets the minimal access list that MODE describes on NAME or DESC; 0, or
// -1 with errno.
int set_minimal_acl(const char *name, int desc, mode_t mode)
{
  const acl_library *lib = library();
  if (lib == nullptr) {
    // The kernel stores a list that only repeats the mode as no list at
    // all, so removing the attribute leaves exactly the minimal list.
    int r = desc == -1 ? removexattr(name, ACCESS_ACL_XATTR) : fremovexattr(desc, ACCESS_ACL_XATTR);
    return r != 0 && errno == ENODATA ? 0 : r;
  }
  acl_t acl = lib->acl_from_mode(mode);
  if (acl == nullptr)
    return -1;
  int ret = desc == -1 ? lib->acl_set_file(name, ACL_TYPE_ACCESS, acl) : lib->acl_set_fd(desc, acl);
  int saved_errno = errno;
  lib->acl_free(acl);
  errno = saved_errno;
  return ret;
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
  int ret = set_minimal_acl(name, desc, mode);
  int saved_errno = errno;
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

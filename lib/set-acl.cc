/*
 * Wraps qset_acl with a message; quote leaves errno alone, so the text printed is still qset_acl's
 * error.
 */
#include "set-acl.h"

#include "error.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "system.h"

#include <cerrno>

namespace qs {

int set_acl(const char *name, int desc, mode_t mode, const acl_known *known)
{
  int ret = qset_acl(name, desc, mode, known);
  if (ret != 0)
    error(0, errno, _("setting permissions for %s"), quote(name));
  return ret;
}

} // namespace qs

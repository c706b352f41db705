// Loud counterpart of qset_acl: reports its failure.
#ifndef QS_SET_ACL_H
#define QS_SET_ACL_H

#include "qset-acl.h"

#include <sys/types.h>

namespace qs {

// qset_acl(NAME, DESC, MODE, KNOWN); on failure prints "setting permissions
// for NAME" with the error text and returns qset_acl's non-zero result. 0 on
// success.
int set_acl(const char *name, int desc, mode_t mode, const acl_known *known = nullptr);

} // namespace qs

#endif

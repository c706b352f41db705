// Giving a file exactly a set of permission bits, access control list
// included. Quiet: these only return their result.
#ifndef QS_QSET_ACL_H
#define QS_QSET_ACL_H

#include <sys/types.h>

namespace qs {

// Sets the permission bits of the file open on DESC (or, when DESC is -1, of
// NAME, following symbolic links) to MODE, special bits 07000 included, and
// replaces any access control list with the minimal one MODE describes, so
// no extended access entries remain. A file system without access control
// lists is not an error. Returns 0, or -1 with errno set.
int qset_acl(const char *name, int desc, mode_t mode);

// fchmod(DESC, MODE), or chmod(NAME, MODE) when DESC is -1: 0 or -1 with errno.
int chmod_or_fchmod(const char *name, int desc, mode_t mode);

// Whether ERRNUM, from an extended-attribute call on a file's access list,
// means that the file has no list (ENODATA) or its file system keeps none:
// then the mode is everything there is.
bool acl_no_list(int errnum);

} // namespace qs

#endif

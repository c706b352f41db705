// Giving a file exactly a set of permission bits, access control list
// included. Quiet: these only return their result.
#ifndef QS_QSET_ACL_H
#define QS_QSET_ACL_H

#include <sys/types.h>

namespace qs {

// What is already known of the file open on a descriptor, from its creation
// a moment ago (see qset_acl).
struct acl_known {
  mode_t mode;  // its permission bits, 07777 included
  bool no_list; // it carries no access control list
};

// Sets the permission bits of the file open on DESC (or, when DESC is -1, of
// NAME, following symbolic links) to MODE, special bits 07000 included, and
// replaces any access control list with the minimal one MODE describes, so
// no extended access entries remain. A file system without access control
// lists is not an error. With KNOWN (DESC not -1), a call whose answer it
// gives is left out: the chmod when the bits are MODE already (it would
// change nothing, not even an access control list's mask), the look for a
// list when there is none. Returns 0, or -1 with errno set.
int qset_acl(const char *name, int desc, mode_t mode, const acl_known *known = nullptr);

// fchmod(DESC, MODE), or chmod(NAME, MODE) when DESC is -1: 0 or -1 with errno.
int chmod_or_fchmod(const char *name, int desc, mode_t mode);

// Whether ERRNUM, from an extended-attribute call on a file's access list,
// means that the file has no list (ENODATA) or its file system keeps none:
// then the mode is everything there is.
bool acl_no_list(int errnum);

} // namespace qs

#endif

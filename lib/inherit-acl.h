// Permission bits for a new file that keep the access control entries its
// directory's default list gave it: the counterpart of qset_acl for
// --inherit-acl. Linux keeps a file's list in the extended attribute
// system.posix_acl_access; these work on that attribute directly.
#ifndef QS_INHERIT_ACL_H
#define QS_INHERIT_ACL_H

#include <cstddef>
#include <sys/types.h>

namespace qs {

// Rewrites in place the value of a system.posix_acl_access attribute (BUF,
// SIZE bytes: a little-endian header of version 2, then entries of tag,
// permissions and id) so that it agrees with MODE as chmod makes it agree:
// the owner entry and the other entry get MODE's owner and other triplets,
// the mask entry (the owning group's entry when there is no mask) gets the
// group triplet. Named user and group entries, and the owning group's entry
// when a mask exists, keep their permissions. Returns 0, or -1 with errno
// EINVAL for a value that is not a well-formed list (then BUF is unchanged).
int acl_xattr_apply_mode(unsigned char *buf, size_t size, mode_t mode);

// Gives the file open on DESC the permission bits MODE (special bits 07000
// included) while keeping the extended entries of its access list: the
// entries stay, the mask becomes MODE's group bits. A file without an
// extended list, or on a file system without lists, gets exactly
// fchmod(DESC, MODE). Never uses a name. Returns 0, or -1 with errno.
int qset_inherited_acl(int desc, mode_t mode);

// qset_inherited_acl(DESC, MODE); on failure prints "setting permissions for
// NAME" with the error text and returns the non-zero result. 0 on success.
int set_inherited_acl(const char *name, int desc, mode_t mode);

} // namespace qs

#endif

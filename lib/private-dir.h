// Private directories: a directory of mode 0700 that the effective user
// makes beside a file in a directory others can write, so that a program
// working on that file reaches it by a name no one else can change.
#ifndef QS_PRIVATE_DIR_H
#define QS_PRIVATE_DIR_H

#include <sys/stat.h>

namespace qs {

// Whether someone other than the effective user may write in the directory
// whose status is ST: it has another owner, or write permission for its
// group or for others. An access control list that grants write to a named
// user or group, or to the owning group, shows as the group write bit too:
// those entries are bounded by the list's mask, which is the group bits of
// the mode.
bool others_can_write(const struct stat &st);

// Makes a new directory of mode 0700 in the directory PARENT_FD, named as
// make_temp_name names a temporary file for BASE (".BASE.XXXXXX", drawing
// new characters while the name is taken), and opens it. The descriptor,
// with *NAME set to the new last component (the caller frees it); or -1
// with errno and *NAME null (nothing made). What is opened must be an
// empty directory of the effective user, else nothing is taken (EPERM):
// another directory swapped in at the name is left alone.
int make_private_dir(int parent_fd, const char *base, char **name);

// Removes every entry of the directory FD except subdirectories, reading
// it from its start. Async-signal-safe (no allocation: raw getdents64 and
// unlinkat). 0, or -1 with errno of the first failure.
int empty_dir(int fd);

} // namespace qs

#endif

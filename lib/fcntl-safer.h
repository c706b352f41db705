// Opens that never hand out descriptors 0, 1 or 2, so that a program started
// with a standard stream closed never writes its data there.
#ifndef QS_FCNTL_SAFER_H
#define QS_FCNTL_SAFER_H

#include <dirent.h>
#include <sys/types.h>

namespace qs {

// open(FILE, FLAGS, MODE) with the result moved above 2; -1 with errno.
int open_safer(const char *file, int flags, mode_t mode = 0);
// FD itself unless it is 0, 1 or 2; then a duplicate of at least 3 (FD is
// closed). -1 is passed through.
int fd_safer(int fd);
// The lowest free descriptor of at least 3 duplicating FD, or -1.
int dup_safer(int fd);
// opendir whose stream descriptor is never 0, 1 or 2.
DIR *opendir_safer(const char *name);

} // namespace qs

#endif

// Giving a directory its owner, group and permission bits.
#ifndef QS_DIRCHOWNMOD_H
#define QS_DIRCHOWNMOD_H

#include <sys/types.h>

namespace qs {

// Sets the owner and group (-1: unchanged) and then the bits MODE_BITS of
// MODE on the directory open as FD, or named DIR when FD is -1; the bits
// outside MODE_BITS keep their values. MKDIR_MODE is the mode the directory
// was just made with, or (mode_t) -1 if it existed already (a name that was
// just made is changed with lchown). Returns 0, or -1 with errno (ENOTDIR
// when it is not a directory). FD, when 0 or more, is always closed; it may
// be a path-only descriptor.
int dirchownmod(int fd, const char *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits);

} // namespace qs

#endif

// Copy-on-write clones: a copy that shares the source's blocks.
#ifndef QS_CLONE_FILE_H
#define QS_CLONE_FILE_H

namespace qs {

// Makes the regular file open for writing on DEST_FD share all the data of
// the regular file open for reading on SRC_FD (the destination's length
// becomes the source's). Only the data changes: the destination's owner,
// mode and times are not touched. Returns 0, or -1 with errno: EXDEV for
// files on different file systems, EOPNOTSUPP or ENOTTY where the file system
// cannot clone, EINVAL for a file that is not regular (or not cloneable),
// anything else for a failure of the file system. A failed clone leaves the
// destination as it was.
int clone_file(int dest_fd, int src_fd);

} // namespace qs

#endif

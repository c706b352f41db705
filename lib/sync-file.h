// Making a file and its name durable: the data and attributes of a file
// reach the disk with fsync on its descriptor; its name (a new directory
// entry, or a rename) with fsync on the directory that holds it.
#ifndef QS_SYNC_FILE_H
#define QS_SYNC_FILE_H

namespace qs {

// fsync(FD), retried on EINTR. 0, or -1 with errno.
int sync_fd(int fd);

// Opens NAME read-only with the extra FLAGS and syncs it. 0, or -1 with
// errno (from the open or the sync).
int sync_named(const char *name, int flags);

// Syncs the directory that holds FILE (its directory part, "." when it has
// none), opened read-only as a directory. 0, or -1 with errno.
int sync_parent_dir(const char *file);

// Syncs the directory DIR itself (opened without following a symbolic
// link), then the directory that holds it: what a directory just created
// needs. 0, or -1 with errno; *FAILED_NAME (a new text the caller frees,
// or null) names the one that failed.
int sync_new_dir(const char *dir, char **failed_name);

} // namespace qs

#endif

// The copy engine: copies one source file to one destination name under a
// record of copy options, deals with an existing destination (same-file
// checks, backup or removal) and copies the content, holes included.
#ifndef QS_COPY_H
#define QS_COPY_H

#include "backupfile.h"
#include "destination.h"
#include "hash.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qs {

// Whether symbolic links among the sources are followed.
enum Dereference_symlink {
  DEREF_UNDEFINED = 1,
  DEREF_NEVER = 2,
  DEREF_COMMAND_LINE_ARGUMENTS = 3,
  DEREF_ALWAYS = 4
};

// How holes of the source are reproduced.
enum Sparse_type { SPARSE_UNUSED = 0, SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

// Whether the content is cloned instead of copied.
enum Reflink_type { REFLINK_NEVER = 0, REFLINK_AUTO = 1, REFLINK_ALWAYS = 2 };

// The copy options. The engine only reads it; the caller owns it and the two
// sets, which live until the process ends.
struct cp_options {
  enum backup_type backup_type;
  Dereference_symlink dereference;
  Sparse_type sparse_mode;
  mode_t mode;
  bool copy_as_regular;
  bool unlink_dest_before_opening;
  bool hard_link;
  bool move_mode;
  bool chown_privileges;
  bool owner_privileges;
  bool preserve_ownership;
  bool preserve_timestamps;
  bool explicit_no_preserve_mode;
  bool set_security_context;
  bool data_copy_required;
  bool require_preserve;
  bool preserve_security_context;
  bool require_preserve_context;
  bool reduce_diagnostics;
  bool recursive;
  bool set_mode;
  bool symbolic_link;
  bool verbose;
  bool open_dangling_dest_symlink;
  Reflink_type reflink_mode;
  Hash_table *dest_info; // destinations created by this run, or null
  Hash_table *src_info;  // sources copied by this run, or null
  // Keep the access entries a new copy inherits from its directory's
  // default list (the mode's group bits become their mask) instead of
  // replacing the list by the one the mode describes.
  bool inherit_acl;
  // After a numbered backup was made, keep only this many numbered backups
  // of the destination (the newest); 0 keeps all.
  size_t keep_backups;
  // Examine everything, change nothing: no backup, removal or copy is
  // made; the -v lines tell what would be (the copies are noted in
  // preview.h).
  bool preview;
  // Where the -v lines go instead of standard output when not null (a
  // preview that must hold them back as --all-or-nothing would).
  std::string *verbose_queue;
  // Called with the number of bytes after each write of a copy's data
  // (--progress), or null.
  void (*progress_bytes)(uintmax_t n);
};

// Access-pattern hints for fdadvise.
enum fadvice_t {
  FADVISE_NORMAL = 0,
  FADVISE_SEQUENTIAL = 1,
  FADVISE_NOREUSE = 2,
  FADVISE_DONTNEED = 3,
  FADVISE_WILLNEED = 4,
  FADVISE_RANDOM = 5
};

// Zeroes every field, then sets chown_privileges and owner_privileges to
// whether the effective user is root. Callers must then set dereference,
// whose zero is no enumerator.
void cp_options_default(cp_options *x);

// True for a consistent record; an inconsistent one (a programming error)
// stops the process with an assertion failure.
bool valid_options(const cp_options *x);

// Copies SRC_NAME to the name of DEST, which makes the copy. NONEXISTENT_DST:
// the caller knows that the destination does not exist. True when DEST
// holds the copy, still open for the caller's attribute
// steps; false after the failure has been reported (DEST is then closed; a
// file it made stays, as far as it was written, unless a backup was put
// back over it). The caller ends DEST (Destination::finish).
bool copy(const char *src_name, Destination &dest, bool nonexistent_dst, const cp_options *options);

// Creates X->dest_info, the set of destinations created by this run, with
// room for EXPECTED of them (at least the default 61) so that a run of many
// operands does not grow it step by step; leaves it null (silently) when the
// table cannot be made.
void dest_info_init(cp_options *x, size_t expected = 0);
// Creates X->src_info, the set of sources copied by this run, likewise.
void src_info_init(cp_options *x);

// The process's file-creation mask, read once (with a umask pair) and kept.
mode_t cached_umask();

// True when a failed change of owner or group (errno EPERM or EINVAL) may be
// ignored because the process lacks the privilege to give files away.
bool chown_failure_ok(const cp_options *x);
// The same test against owner_privileges.
bool owner_failure_ok(const cp_options *x);

// Copies the content of SRC_NAME into a file that DEST creates (exclusive
// create with DST_MODE less OMITTED_PERMISSIONS), then sets times (on
// request) and permission bits on the open copy. SRC_SB is the caller's
// status of the source. Reports its own failures and returns false (DEST
// closed); a failure to copy the times is reported but leaves the result
// true. On success DEST still holds the copy open.
bool copy_reg(const char *src_name, Destination &dest, const cp_options *x, mode_t dst_mode,
              mode_t omitted_permissions, bool *new_dst, const struct stat *src_sb);

// Copies from SRC_FD to DEST_FD through BUF (BUF_SIZE bytes, word-aligned,
// with room for one byte more) until end of file or MAX_N_READ bytes. With
// MAKE_HOLES an all-zero chunk becomes a hole (a seek) instead of a write.
// *TOTAL_N_READ gets the bytes read, *LAST_WRITE_MADE_HOLE whether the last
// chunk was a hole. False after reporting a read, seek or write failure.
bool sparse_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                 const char *src_name, const char *dst_name, uintmax_t max_n_read,
                 off_t *total_n_read, bool *last_write_made_hole);

// Copies the data extents of SRC_FD to the same offsets of DEST_FD (both at
// offset 0), leaving holes between them (zeros written instead under
// SPARSE_NEVER), and gives the copy the length that the source has when the
// walk ends; SRC_TOTAL_SIZE is its size when it was examined. False with
// *REQUIRE_NORMAL_COPY set when the source cannot be mapped (nothing copied,
// source offset back at 0: use sparse_copy); false otherwise after a
// reported failure.
bool extent_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, off_t src_total_size,
                 Sparse_type sparse_mode, const char *src_name, const char *dst_name,
                 bool *require_normal_copy);

// Preferred I/O size for a file with status SB: its block size (512 when
// unusable), but at least 64 KiB.
size_t io_blksize(struct stat sb);

// True when SB is a regular file with fewer allocated 512-byte blocks than
// its size implies.
bool is_probably_sparse(const struct stat *sb);

// True when the BUFSIZE bytes at BUF are all zero. BUF must be word-aligned,
// BUF[BUFSIZE] a non-zero sentinel byte, and the whole word holding the
// sentinel readable.
bool is_nul(const void *buf, size_t bufsize);

// Passes an access-pattern hint for FD's bytes OFFSET..OFFSET+LEN (LEN 0: to
// the end) to the system; failures are ignored.
void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice);

} // namespace qs

#endif

#include "copy.h"

#include "system.h"

#include "backup-prune.h"
#include "backupfile.h"
#include "buffer-lcm.h"
#include "clone-file.h"
#include "cp-hash.h"
#include "destination.h"
#include "dirname.h"
#include "error.h"
#include "extent-scan.h"
#include "fcntl-safer.h"
#include "fd.h"
#include "file-set.h"
#include "full-write.h"
#include "hash-triple.h"
#include "preview.h"
#include "progname.h"
#include "quotearg.h"
#include "safe-read.h"
#include "same.h"
#include "selinux.h"
#include "set-acl.h"
#include "tempname.h"
#include "utimens.h"
#include "xalloc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qs {

namespace {

// The fields of X that the security-context steps read.
Context_policy context_policy(const cp_options *x)
{
  return {.preserve_security_context = x->preserve_security_context,
          .set_security_context = x->set_security_context,
          .require_preserve_context = x->require_preserve_context,
          .data_copy_required = x->data_copy_required,
          .reduce_diagnostics = x->reduce_diagnostics};
}
// Its options' progress_bytes: told of the data as they are written.
void (*progress_hook)(uintmax_t n);

bool same_inode(const struct stat &a, const struct stat &b)
{
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The checks of valid_options stop the process in every build, NDEBUG or
// not, in the words of the C library's assert.
[[noreturn]] void check_failed(const char *cond, const char *file, int line, const char *func)
{
  fflush(stdout);
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n",
          program_name ? program_name : "qinstall", file, line, func, cond);
  abort();
}
#define QS_CHECK(cond) ((cond) ? void(0) : check_failed(#cond, __FILE__, __LINE__, __func__))

size_t page_size()
{
  static size_t size = static_cast<size_t>(getpagesize());
  return size;
}

// True when FILE_NAME is "." or "..", possibly followed by slashes.
bool dot_or_dotdot(const char *file_name)
{
  if (file_name[0] != '.')
    return false;
  char sep = file_name[(file_name[1] == '.') + 1];
  return sep == '\0' || sep == '/';
}

// Writes one piece of a -v line formatted from FORMAT: on standard output,
// or into X's queue where a preview holds its lines back.
[[gnu::format(printf, 2, 3)]] void verbose_text(const cp_options *x, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  if (x->verbose_queue == nullptr) {
    vprintf(format, args);
  } else {
    char buf[512];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof buf, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
      x->verbose_queue->append(buf, n);
    } else if (n >= 0) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      vsnprintf(big.data(), big.size(), format, again);
      x->verbose_queue->append(big.data(), n);
    }
    va_end(again);
  }
  va_end(args);
}

void emit_verbose(const char *src, const char *dst, const char *backup_dst_name,
                  const cp_options *x)
{
  output_begins();
  verbose_text(x, "%s -> %s", quote_n(0, src), quote_n(1, dst));
  if (backup_dst_name != nullptr)
    verbose_text(x, _(" (backup: %s)"), quote(backup_dst_name));
  verbose_text(x, "\n");
}

// Writes N_BYTES zero bytes to FD, using BUF (BUF_SIZE bytes) as the source.
// False with errno set when a write fails.
bool write_zeros(int fd, off_t n_bytes, char *buf, size_t buf_size)
{
  size_t fill = std::min<uintmax_t>(buf_size, static_cast<uintmax_t>(n_bytes));
  memset(buf, 0, fill);
  while (n_bytes > 0) {
    size_t n = std::min<uintmax_t>(fill, static_cast<uintmax_t>(n_bytes));
    if (full_write(fd, buf, n) != n)
      return false;
    n_bytes -= n;
  }
  return true;
}

// One walk of extent_copy: what it copies, and how far it has come.
struct Extent_walk {
  extent_scan *scan;
  int src_fd;
  int dest_fd;
  char *buf;
  size_t buf_size;
  off_t src_total_size; // the source's size when it was examined
  Sparse_type sparse_mode;
  const char *src_name;
  const char *dst_name;
  off_t dest_pos = 0;        // length of the copy laid out so far
  bool ends_in_hole = false; // the copy's last bytes were skipped, not written
  off_t probed_at = -1;      // where the source was last probed for new data
};

// Lays out the gap up to OFFSET in the copy: zeros under SPARSE_NEVER, else
// a hole. False after reporting.
bool fill_gap(Extent_walk &w, off_t offset)
{
  if (w.sparse_mode == SPARSE_NEVER) {
    if (!write_zeros(w.dest_fd, offset - w.dest_pos, w.buf, w.buf_size)) {
      error(0, errno, _("error writing %s"), quote(w.dst_name));
      return false;
    }
  } else if (lseek(w.dest_fd, offset, SEEK_SET) < 0) {
    error(0, errno, _("cannot lseek %s"), quote(w.dst_name));
    return false;
  }
  return true;
}

// Copies the extents that the latest scan found. -1 after a reported
// failure; 1 when the source ended early (it shrank); 0 otherwise.
int copy_extent_batch(Extent_walk &w)
{
  for (uint32_t i = 0; i < w.scan->ei_count; i++) {
    off_t ext_start = w.scan->ext_info[i].ext_logical;
    uint64_t ext_len = w.scan->ext_info[i].ext_length;
    if (lseek(w.src_fd, ext_start, SEEK_SET) < 0) {
      error(0, errno, _("cannot lseek %s"), quote(w.src_name));
      return -1;
    }
    if (ext_start > w.dest_pos && !fill_gap(w, ext_start))
      return -1;
    off_t n_read;
    bool made_hole;
    if (!sparse_copy(w.src_fd, w.dest_fd, w.buf, w.buf_size, w.sparse_mode == SPARSE_ALWAYS,
                     w.src_name, w.dst_name, ext_len, &n_read, &made_hole))
      return -1;
    w.dest_pos = ext_start + n_read;
    w.ends_in_hole = made_hole;
    if (static_cast<uint64_t>(n_read) < ext_len)
      return 1; // the source shrank under us: its end is here
  }
  return 0;
}

// After the last extent: no data lies past dest_pos, but the file may end
// in a hole, so its length is taken now. A file that has changed size since
// it was examined is probed once more, so that data appended meanwhile is
// copied and not replaced by zeros. -1 after a reported failure; 1 when the
// scan must go on from dest_pos; 0 when the length is laid out.
int lay_out_tail(Extent_walk &w)
{
  struct stat st;
  if (fstat(w.src_fd, &st) < 0) {
    error(0, errno, _("cannot fstat %s"), quote(w.src_name));
    return -1;
  }
#ifdef SEEK_DATA
  if (st.st_size > w.dest_pos && st.st_size != w.src_total_size && w.probed_at != w.dest_pos) {
    w.probed_at = w.dest_pos;
    if (lseek(w.src_fd, w.dest_pos, SEEK_DATA) >= 0) {
      w.scan->hit_final_extent = false;
      w.scan->scan_start = w.dest_pos;
      return 1;
    }
    if (errno != ENXIO) {
      error(0, errno, _("%s: failed to get extents info"), quote(w.src_name));
      return -1;
    }
  }
#endif
  if (st.st_size > w.dest_pos) {
    if (w.sparse_mode == SPARSE_NEVER) {
      if (!write_zeros(w.dest_fd, st.st_size - w.dest_pos, w.buf, w.buf_size)) {
        error(0, errno, _("error writing %s"), quote(w.dst_name));
        return -1;
      }
      w.ends_in_hole = false;
    } else {
      w.ends_in_hole = true;
    }
    w.dest_pos = st.st_size;
  }
  return 0;
}

// The walk of extent_copy over the extents of W.scan; see extent_copy.
bool copy_extents(Extent_walk &w, bool *require_normal_copy)
{
  for (;;) {
    if (!extent_scan_read(w.scan)) {
      if (w.scan->initial_scan_failed) {
        // Nothing was copied; a failed first probe may still have moved the
        // offset that the ordinary copy starts from.
        if (lseek(w.src_fd, 0, SEEK_SET) < 0) {
          error(0, errno, _("cannot lseek %s"), quote(w.src_name));
          return false;
        }
        *require_normal_copy = true;
        return false;
      }
      if (!w.scan->hit_final_extent) {
        error(0, errno, _("%s: failed to get extents info"), quote(w.src_name));
        return false;
      }
    }

    int batch = copy_extent_batch(w);
    if (batch < 0)
      return false;
    if (batch == 0) {
      if (!w.scan->hit_final_extent)
        continue;
      int tail = lay_out_tail(w);
      if (tail < 0)
        return false;
      if (tail > 0)
        continue;
    }

    if (w.ends_in_hole && ftruncate(w.dest_fd, w.dest_pos) < 0) {
      error(0, errno, _("failed to extend %s"), quote(w.dst_name));
      return false;
    }
    return true;
  }
}

// The largest source copied through a buffer rather than inside the kernel.
constexpr off_t small_file_max = 4096;

// Copies the rest of the regular file SRC_FD to DEST_FD inside the kernel
// (sendfile: no buffer, no copy through user space, and never a clone of
// the data). True once the end of the source is reached. False when the
// kernel cannot do it or a transfer fails: the read and write loop then goes
// on from where this stopped and meets, and names, the failing side.
bool kernel_copy(int src_fd, int dest_fd)
{
  // A progress report needs to hear of a large file more than once.
  size_t chunk = progress_hook != nullptr ? size_t{8} << 20 : SYS_BUFSIZE_MAX;
  for (;;) {
    ssize_t n = sendfile(dest_fd, src_fd, nullptr, chunk);
    if (n > 0) {
      if (progress_hook != nullptr)
        progress_hook(n);
      continue;
    }
    if (n == 0)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// A new copy of the numbered name NAME with its number raised by one.
char *next_numbered_name(const char *name, size_t dlen)
{
  size_t len = strlen(name);
  char *next = xcharalloc(len + 2);
  memcpy(next, name, len + 1);
  char *first = next + dlen + 2;
  char *p = next + len - 2; // the last digit
  while (p >= first && *p == '9')
    *p-- = '0';
  if (p >= first) {
    ++*p;
  } else {
    memmove(first + 1, first, len + 1 - (dlen + 2));
    *first = '1';
  }
  return next;
}

// Whether BACKUP, the backup name chosen for DST_NAME under TYPE, is a
// numbered one (and not a simple suffix that only looks like one).
bool is_numbered_backup(const char *dst_name, const char *backup, backup_type type)
{
  size_t dlen = strlen(dst_name);
  return type != simple_backups && is_numbered_backup_of(backup, dst_name, dlen) &&
         !(type == numbered_existing_backups && strcmp(backup + dlen, simple_backup_suffix) == 0);
}

// Renames DST_NAME to the backup name *BACKUP (made for TYPE). A numbered
// backup name must never replace a file: two runs may pick the same number
// at once, and a directory that cannot be read always yields ".~1~". Such a
// rename is done without replacing, and on EEXIST with the next number;
// *BACKUP is then replaced by the name used. 0, or -1 with errno.
int rename_to_backup(const char *dst_name, char **backup, backup_type type)
{
  size_t dlen = strlen(dst_name);
  if (!is_numbered_backup(dst_name, *backup, type))
    return rename(dst_name, *backup);
  for (;;) {
    if (renameat2(AT_FDCWD, dst_name, AT_FDCWD, *backup, RENAME_NOREPLACE) == 0)
      return 0;
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot rename without replacing.
      return rename(dst_name, *backup);
    }
    if (errno != EEXIST)
      return -1;
    char *next = next_numbered_name(*backup, dlen);
    free(*backup);
    *backup = next;
  }
}

// Makes the backup *BACKUP (made for TYPE) a second link to DST_NAME, which
// stays in place. A numbered name never replaces a file (on EEXIST the next
// number is taken, *BACKUP then names it); a simple one replaces an older
// backup, through a hidden link renamed over it. 0, or -1 with errno.
int link_to_backup(const char *dst_name, char **backup, backup_type type)
{
  size_t dlen = strlen(dst_name);
  bool numbered = is_numbered_backup(dst_name, *backup, type);
  for (;;) {
    if (link(dst_name, *backup) == 0)
      return 0;
    if (errno != EEXIST)
      return -1;
    if (!numbered)
      break;
    char *next = next_numbered_name(*backup, dlen);
    free(*backup);
    *backup = next;
  }
  char *hidden;
  if (link_temp_name(dst_name, *backup, &hidden) != 0)
    return -1;
  int r = rename(hidden, *backup);
  int err = errno;
  // A rename between two links of one file does nothing and leaves both.
  struct stat st;
  if (r != 0 || lstat(hidden, &st) == 0)
    unlink(hidden);
  free(hidden);
  errno = err;
  return r;
}

// Tells whether SRC_NAME may be copied onto the existing DST_NAME, or whether
// the two are, for copying, the same file. SRC_SB is the source's status
// through links, DST_SB the destination's own (lstat).
bool same_file_ok(const char *src_name, const struct stat *src_sb, const char *dst_name,
                  const struct stat *dst_sb, const cp_options *x)
{
  if (!same_inode(*src_sb, *dst_sb))
    return true;

  struct stat dst_lsb, src_lsb;
  if (lstat(dst_name, &dst_lsb) != 0 || lstat(src_name, &src_lsb) != 0)
    return true;
  bool same_link = same_inode(src_lsb, dst_lsb);
  bool src_is_link = S_ISLNK(src_lsb.st_mode);
  bool dst_is_link = S_ISLNK(dst_lsb.st_mode);

  // The destination link is removed before the copy is opened, so the copy
  // cannot write into the source.
  if (src_is_link && dst_is_link)
    return true;

  if (x->backup_type != no_backups) {
    // A source that links to the destination would dangle once the
    // destination is moved aside. Two hard links of one file may be copied
    // onto each other; one directory entry may not.
    if (!same_link)
      return !(src_is_link && !dst_is_link);
    return !same_name(src_name, dst_name);
  }

  if (dst_is_link)
    return true;

  // Distinct hard links: removing the destination name leaves the source.
  if (same_link && dst_lsb.st_nlink > 1 && !same_name(src_name, dst_name))
    return true;

  if (!src_is_link && !dst_is_link && !same_inode(src_lsb, dst_lsb))
    return true;

  return false;
}

// One regular-file copy as copy_internal asks for it.
struct Reg_request {
  const char *src_name;
  const struct stat *src_sb; // the source as the caller examined it
  const cp_options *x;
  mode_t dst_mode;            // permission bits of the new file
  mode_t omitted_permissions; // of those, the ones withheld at creation
};

// What one content transfer works on.
struct Copy_job {
  int src_fd;
  const struct stat &src_open_sb;
  const char *src_name;
  int dest_fd;
  const struct stat &dst_sb;
  const char *dst_name;
  const cp_options *x;
};

// The transfer buffer a job needs, and how holes are treated.
struct Copy_buffer {
  size_t size;      // bytes of transfer
  size_t alignment; // the buffer's start is a multiple of this
  size_t slop;      // extra bytes to allocate for alignment and sentinel
  bool make_holes;  // all-zero chunks become holes
  bool sparse_src;  // the source looks sparse: walk its extents first
};

struct Free_deleter {
  void operator()(void *p) const
  {
    free(p);
  }
};

// The buffer size and hole handling for JOB.
Copy_buffer choose_buffer(const Copy_job &job)
{
  Copy_buffer b;
  b.alignment = lcm(page_size(), sizeof(uintmax_t));
  b.slop = sizeof(uintmax_t) + b.alignment - 1;
  b.size = io_blksize(job.dst_sb);
  b.make_holes = false;
  b.sparse_src = false;

  // The access-pattern hint (fdadvise) is not given: it costs a system call
  // per file and changes nothing for a file read once from start to end,
  // which is the kernel's default assumption.

  const struct stat &src = job.src_open_sb;
  if (S_ISREG(job.dst_sb.st_mode)) {
    if (job.x->sparse_mode == SPARSE_ALWAYS)
      b.make_holes = true;
    b.sparse_src = is_probably_sparse(&src);
    if (job.x->sparse_mode == SPARSE_AUTO && b.sparse_src)
      b.make_holes = true;
  }

  if (!b.make_holes) {
    // Larger than the destination's block size helps with a source whose
    // block size is larger; a small regular source needs a buffer only just
    // larger than itself.
    size_t blcm_max = std::min<size_t>(SIZE_MAX, SSIZE_MAX) - b.slop;
    size_t blcm = buffer_lcm(io_blksize(src), b.size, blcm_max);
    if (S_ISREG(src.st_mode) && static_cast<uintmax_t>(src.st_size) < b.size)
      b.size = src.st_size + 1;
    b.size += blcm - 1;
    b.size -= b.size % blcm;
    if (b.size == 0 || blcm_max < b.size)
      b.size = blcm;
  }
  return b;
}

// The clone step of JOB under --reflink: 1 when the copy now shares the
// source's data, 0 when the data are still to be copied (no clone asked
// for, or auto where the file system cannot clone), -1 after reporting that
// always could not clone.
int clone_data(const Copy_job &job)
{
  if (job.x->reflink_mode == REFLINK_NEVER)
    return 0;
  if (clone_file(job.dest_fd, job.src_fd) == 0)
    return 1;
  if (job.x->reflink_mode != REFLINK_ALWAYS)
    return 0;
  error(0, errno, _("failed to clone %s from %s"), quote_n(0, job.dst_name),
        quote_n(1, job.src_name));
  return -1;
}

// Copies the data of JOB: inside the kernel when it can, else through a
// buffer, the extents of a sparse source first. False after reporting.
bool copy_data(const Copy_job &job)
{
  Copy_buffer b = choose_buffer(job);
  if (!b.make_holes && S_ISREG(job.src_open_sb.st_mode) && S_ISREG(job.dst_sb.st_mode)) {
    if (job.src_open_sb.st_size > small_file_max) {
      if (kernel_copy(job.src_fd, job.dest_fd))
        return true;
    } else if (!b.sparse_src) {
      // A file of a page or less goes through a buffer on the stack: one
      // read, one write and the read that meets the end cost less than the
      // kernel's set-up of a transfer, and a build installs many such files.
      char small[small_file_max + 1];
      off_t n_read;
      bool wrote_hole_at_eof;
      return sparse_copy(job.src_fd, job.dest_fd, small, sizeof small, false, job.src_name,
                         job.dst_name, UINTMAX_MAX, &n_read, &wrote_hole_at_eof);
    }
  }

  // The slop leaves room after the buffer for the sentinel of is_nul.
  std::unique_ptr<void, Free_deleter> mem(xmalloc(b.size + b.slop));
  char *buf = static_cast<char *>(ptr_align(mem.get(), b.alignment));

  if (b.sparse_src) {
    bool normal_copy_required;
    if (extent_copy(job.src_fd, job.dest_fd, buf, b.size, job.src_open_sb.st_size,
                    S_ISREG(job.dst_sb.st_mode) ? job.x->sparse_mode : SPARSE_NEVER, job.src_name,
                    job.dst_name, &normal_copy_required))
      return true;
    if (!normal_copy_required)
      return false;
  }

  off_t n_read;
  bool wrote_hole_at_eof;
  if (!sparse_copy(job.src_fd, job.dest_fd, buf, b.size, b.make_holes, job.src_name, job.dst_name,
                   UINTMAX_MAX, &n_read, &wrote_hole_at_eof))
    return false;
  if (wrote_hole_at_eof && ftruncate(job.dest_fd, n_read) < 0) {
    error(0, errno, _("failed to extend %s"), quote(job.dst_name));
    return false;
  }
  return true;
}

// The last steps of a copy: under -p the times of the source, then the
// permission bits. False after reporting; a failure to copy the times only
// counts under require_preserve.
bool finish_copy(const Reg_request &rq, Destination &dest, bool new_dst)
{
  const cp_options *x = rq.x;
  bool ok = true;
  if (x->preserve_timestamps) {
    struct timespec ts[2] = {rq.src_sb->st_atim, rq.src_sb->st_mtim};
    if (fdutimens(dest.fd(), nullptr, ts) != 0) {
      error(0, errno, _("preserving times for %s"), quote(dest.name()));
      if (x->require_preserve)
        ok = false;
    }
  }

  // (Copying the source's ACL and restoring withheld bits serve other tools
  // and are not done here.)
  if (x->set_mode) {
    if (!(x->inherit_acl ? dest.set_mode_inherited_acl(x->mode) : dest.set_mode_acl(x->mode)))
      ok = false;
  } else if (x->explicit_no_preserve_mode && new_dst) {
    if (!dest.set_mode_acl(0666 & ~cached_umask()))
      ok = false;
  }
  return ok;
}

// Reports that the copy for X could not be created at DST_NAME, with the
// error DEST_ERRNO; false.
bool create_failed(const cp_options *x, const char *dst_name, int dest_errno)
{
  if (dest_errno == EEXIST && !x->move_mode && !x->open_dangling_dest_symlink) {
    struct stat dangling;
    if (lstat(dst_name, &dangling) == 0 && S_ISLNK(dangling.st_mode)) {
      error(0, 0, _("not writing through dangling symlink %s"), quote(dst_name));
      return false;
    }
  }
  // "Is a directory" would be misleading for a name that only ends in a
  // slash: it is that the name is not a directory.
  if (dest_errno == EISDIR && *dst_name != '\0' && dst_name[strlen(dst_name) - 1] == '/')
    dest_errno = ENOTDIR;
  error(0, dest_errno, _("cannot create regular file %s"), quote(dst_name));
  return false;
}

// Creates the copy for RQ in DEST; false after reporting.
bool create_destination(const Reg_request &rq, Destination &dest)
{
  // The caller has removed or moved aside whatever was at the name, so the
  // copy is always a new file, created exclusively: an existing destination
  // is never written into.
  if (dest.create(rq.dst_mode & ~rq.omitted_permissions) == 0)
    return true;
  return create_failed(rq.x, dest.name(), errno);
}

// In a preview: the directory that a new entry at NAME would be made in,
// by what can be seen without making it. *SB gets its status or, for one
// that the run would have made, that of its nearest existing ancestor, on
// whose file system it would be. 0, or the error that making the entry
// would meet there (ENOENT, ENOTDIR, or that of looking the directory up).
int preview_entry_dir(const char *name, struct stat *sb)
{
  std::unique_ptr<char, Free_deleter> dir(dir_name(name));
  if (stat(dir.get(), sb) == 0)
    return S_ISDIR(sb->st_mode) ? 0 : ENOTDIR;
  int err = errno;
  if (err != ENOENT || !preview_noted(dir.get(), Would_make::dir))
    return err;
  for (;;) {
    std::unique_ptr<char, Free_deleter> up(dir_name(dir.get()));
    bool same = strcmp(up.get(), dir.get()) == 0;
    dir = std::move(up);
    if (stat(dir.get(), sb) == 0 || same)
      return 0;
  }
}

// Creates DEST and fills it from the open source SOURCE_DESC, whose status
// is SRC_OPEN_SB; then times and permissions. *DST_OPEN_SB gets the status
// of the created file. The descriptor that wrote the copy is closed here,
// its failure reported with the copy's; a good copy stays open in DEST
// (Destination::end_writing).
bool copy_reg_into(const Reg_request &rq, int source_desc, const struct stat &src_open_sb,
                   Destination &dest, bool *new_dst, struct stat *dst_open_sb)
{
  if (!create_destination(rq, dest))
    return false;
  *new_dst = true;

  bool ok;
  if (dest.stat(dst_open_sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(dest.name()));
    ok = false;
  } else {
    Copy_job job{source_desc, src_open_sb, rq.src_name, dest.fd(), *dst_open_sb, dest.name(), rq.x};
    // A clone replaces only the data step.
    int cloned = clone_data(job);
    if (cloned < 0) {
      // No copy of another kind stands in for the clone asked for.
      dest.abandon();
      return false;
    }
    ok = (cloned > 0 || copy_data(job)) && finish_copy(rq, dest, *new_dst);
  }
  if (!ok) {
    dest.close();
    return false;
  }
  return dest.end_writing();
}

// copy_reg for RQ, also handing the created file's status to the caller.
bool copy_reg_1(const Reg_request &rq, Destination &dest, bool *new_dst, struct stat *dst_open_sb)
{
  Fd source(
      open_safer(rq.src_name, O_RDONLY | (rq.x->dereference == DEREF_NEVER ? O_NOFOLLOW : 0)));
  if (!source) {
    error(0, errno, _("cannot open %s for reading"), quote(rq.src_name));
    return false;
  }

  bool ok;
  struct stat src_open_sb;
  if (fstat(source.get(), &src_open_sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(rq.src_name));
    ok = false;
  } else if (!same_inode(*rq.src_sb, src_open_sb)) {
    // The file examined by the caller is not the one opened.
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote(rq.src_name));
    ok = false;
  } else if (rq.x->preview) {
    // The source is readable and the one examined: the copy would be made,
    // unless there is no directory to make it in.
    struct stat dir_sb;
    int err = preview_entry_dir(dest.name(), &dir_sb);
    ok = err == 0 || create_failed(rq.x, dest.name(), err);
  } else {
    ok = copy_reg_into(rq, source.get(), src_open_sb, dest, new_dst, dst_open_sb);
  }

  if (source.close() != 0) {
    error(0, errno, _("failed to close %s"), quote(rq.src_name));
    ok = false;
  }
  return ok;
}

// Examines the source SRC_NAME into *SRC_SB: -1 after a reported failure,
// 1 when the operand is done (a repeated source), 0 to go on.
int examine_source(const char *src_name, const cp_options *x, bool command_line_arg,
                   struct stat *src_sb)
{
  if ((x->dereference == DEREF_NEVER ? lstat(src_name, src_sb) : stat(src_name, src_sb)) != 0) {
    error(0, errno, _("cannot stat %s"), quote(src_name));
    return -1;
  }
  if (S_ISDIR(src_sb->st_mode) && !x->recursive) {
    error(0, 0, _("omitting directory %s"), quote(src_name));
    return -1;
  }
  if (command_line_arg) {
    if (!S_ISDIR(src_sb->st_mode) && x->backup_type == no_backups &&
        seen_file(x->src_info, src_name, src_sb)) {
      error(0, 0, _("warning: source file %s specified more than once"), quote(src_name));
      return 1;
    }
    record_file(x->src_info, src_name, src_sb);
  }
  return 0;
}

// What copy_internal knows about the destination name.
struct Dst_state {
  bool new_dst;              // nothing is there (absent, moved aside or removed)
  bool found_absent = false; // it was just looked for and found absent
  bool have_lstat = false;   // sb is the name's own status
  // The copy is staged under a temporary name: the old file stays at the
  // name until the copy is renamed over it, and a backup is a second link.
  bool staged = false;
  // The destination, whose name is looked at and removed through it.
  const Destination *dest = nullptr;
  struct stat sb;
  std::unique_ptr<char, Free_deleter> backup; // the backup's name, once made
};

// In a preview: the error with which the run's rename (or link) of
// DST_NAME to the backup name BACKUP would fail, by what can be seen
// without making it: EISDIR for a directory at that name (or one the run
// would have made), the error of looking the name up (ENOTDIR, ...),
// ENOENT when its directory is not there, EXDEV when that directory lies
// on another file system than DST_NAME's. 0 when the backup would be made.
int preview_backup_errno(const char *dst_name, const char *backup)
{
  struct stat sb;
  if (lstat(backup, &sb) == 0) {
    if (S_ISDIR(sb.st_mode))
      return EISDIR;
  } else if (errno != ENOENT) {
    return errno;
  } else if (preview_noted(backup, Would_make::dir)) {
    return EISDIR;
  }
  struct stat dir_sb;
  struct stat dst_dir_sb;
  if (int err = preview_entry_dir(backup, &dir_sb); err != 0)
    return err;
  if (preview_entry_dir(dst_name, &dst_dir_sb) == 0 && dst_dir_sb.st_dev != dir_sb.st_dev)
    return EXDEV;
  return 0;
}

// Whether the directory that the backup name BACKUP is to be made in exists.
bool backup_dir_exists(const char *backup)
{
  std::unique_ptr<char, Free_deleter> dir(dir_name(backup));
  struct stat sb;
  return stat(dir.get(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Moves the existing destination D.sb at DST_NAME out of the way: to its
// backup name when backups are made, else removes it. False after reporting.
// SRC_LOOK is the name by which the source is found (SRC_NAME, or for a
// symbolic link the file its text leads to).
bool make_way(const char *src_name, const char *src_look, const char *dst_name, const cp_options *x,
              Dst_state &d)
{
  if (x->backup_type != no_backups && !dot_or_dotdot(last_component(src_name))) {
    std::unique_ptr<char, Free_deleter> backup(find_backup_file_name(dst_name, x->backup_type));
    if (strcmp(backup.get(), src_name) == 0 || strcmp(backup.get(), src_look) == 0) {
      error(0, 0, _("backing up %s would destroy source;  %s not copied"), quote_n(0, dst_name),
            quote_n(1, src_name));
      return false;
    }
    if (x->preview) {
      // The backup the run would make: a numbered name that is taken, by
      // an earlier operand or on disk, is taken by the next number.
      struct stat sb;
      if (is_numbered_backup(dst_name, backup.get(), x->backup_type))
        while (preview_noted(backup.get(), Would_make::file) || lstat(backup.get(), &sb) == 0)
          backup.reset(next_numbered_name(backup.get(), strlen(dst_name)));
      int err = preview_backup_errno(dst_name, backup.get());
      if (err != 0) {
        error(0, err, _("cannot backup %s"), quote(dst_name));
        return false;
      }
      preview_note(backup.get(), Would_make::file);
      d.backup = std::move(backup);
      d.new_dst = true;
      return true;
    }
    char *name = backup.release();
    int r = d.staged ? link_to_backup(dst_name, &name, x->backup_type)
                     : rename_to_backup(dst_name, &name, x->backup_type);
    backup.reset(name);
    if (r != 0) {
      // ENOENT names either side: the destination vanished meanwhile (there
      // is nothing to keep; another run may have moved it to a backup of its
      // own), or the backup's directory is not there, where going on would
      // lose the old file.
      int err = errno;
      if (err != ENOENT || !backup_dir_exists(backup.get())) {
        error(0, err, _("cannot backup %s"), quote(dst_name));
        return false;
      }
    } else {
      d.backup = std::move(backup);
    }
    d.new_dst = true;
  } else if (!S_ISDIR(d.sb.st_mode) && !x->move_mode && x->unlink_dest_before_opening) {
    if (!d.staged && !x->preview && d.dest->unlink_name() != 0 && errno != ENOENT) {
      error(0, errno, _("cannot remove %s"), quote(dst_name));
      return false;
    }
    d.new_dst = true;
    if (x->verbose) {
      output_begins();
      verbose_text(x, _("removed %s\n"), quote(dst_name));
    }
  }
  return true;
}

// Examines an existing destination DST_NAME for the source SRC_NAME, found
// as SRC_LOOK with the status SRC_SB (null: there is none to compare, the
// text of a symbolic link that leads nowhere), applies the
// existing-destination rules and makes way for the copy. False after
// reporting.
bool examine_destination(const char *src_name, const char *src_look, const struct stat *src_sb,
                         const char *dst_name, const cp_options *x, bool command_line_arg,
                         Dst_state &d)
{
  if (d.new_dst)
    return true;
  // What this run would have made is not there in a preview: the guard
  // goes by the names it noted.
  if (x->preview && command_line_arg && x->backup_type != numbered_backups &&
      preview_noted(dst_name, Would_make::file)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
          quote_n(1, src_name));
    return false;
  }
  // A destination that will be removed or moved aside anyway is examined
  // as itself, never through a symbolic link.
  mode_t src_mode = src_sb != nullptr ? src_sb->st_mode : S_IFREG;
  bool use_stat =
      (S_ISREG(src_mode) || (x->copy_as_regular && !S_ISDIR(src_mode) && !S_ISLNK(src_mode))) &&
      !(x->move_mode || x->symbolic_link || x->hard_link || x->backup_type != no_backups ||
        x->unlink_dest_before_opening);
  if ((use_stat ? stat(dst_name, &d.sb) : d.dest->lstat_name(&d.sb)) != 0) {
    if (errno != ENOENT) {
      error(0, errno, _("cannot stat %s"), quote(dst_name));
      return false;
    }
    if (x->preview && preview_noted(dst_name, Would_make::file)) {
      // The real run would find the file an earlier operand made.
      d.sb = {};
      d.sb.st_mode = S_IFREG | S_IRUSR | S_IWUSR;
      d.have_lstat = true;
      return make_way(src_name, src_look, dst_name, x, d);
    }
    d.new_dst = true;
    d.found_absent = true;
    return true;
  }
  d.have_lstat = !use_stat;

  if (src_sb != nullptr && !same_file_ok(src_look, src_sb, dst_name, &d.sb, x)) {
    error(0, 0, _("%s and %s are the same file"), quote_n(0, src_name), quote_n(1, dst_name));
    return false;
  }
  if (!S_ISDIR(d.sb.st_mode) && command_line_arg && x->backup_type != numbered_backups &&
      seen_file(x->dest_info, dst_name, &d.sb)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
          quote_n(1, src_name));
    return false;
  }
  if (S_ISDIR(d.sb.st_mode)) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote(dst_name));
    return false;
  }
  return make_way(src_name, src_look, dst_name, x, d);
}

// False (after reporting) when DST_NAME is a symbolic link that has replaced
// a file this run created. When the name was found absent a moment ago, no
// fresh look is taken: whatever appears there meanwhile makes the exclusive
// create fail, and nothing is written through it.
bool not_through_created_symlink(const char *src_name, const char *dst_name, const cp_options *x,
                                 bool command_line_arg, const Dst_state &d)
{
  if (!command_line_arg || x->dest_info == nullptr || x->move_mode ||
      x->backup_type != no_backups || d.found_absent)
    return true;
  struct stat lsb;
  const struct stat *dst_lstat = nullptr;
  if (d.have_lstat)
    dst_lstat = &d.sb;
  else if (lstat(dst_name, &lsb) == 0)
    dst_lstat = &lsb;
  if (dst_lstat != nullptr && S_ISLNK(dst_lstat->st_mode) &&
      seen_file(x->dest_info, dst_name, dst_lstat)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"), quote_n(0, src_name),
          quote_n(1, dst_name));
    return false;
  }
  return true;
}

// After a failed copy, renames the backup BACKUP back to DST_NAME. What the
// failed copy left at the name (DEST_CREATED) is replaced; but when it
// created nothing there, whatever is there now belongs to someone else
// (another run that installed the same file meanwhile) and stays.
void undo_backup(const char *backup, const char *dst_name, bool dest_created, const cp_options *x)
{
  // A preview made no backup: it only tells the line.
  int r = x->preview     ? 0
          : dest_created ? rename(backup, dst_name)
                         : renameat2(AT_FDCWD, backup, AT_FDCWD, dst_name, RENAME_NOREPLACE);
  if (r != 0 && !dest_created && (errno == EINVAL || errno == ENOSYS))
    r = rename(backup, dst_name);
  if (r != 0)
    error(0, errno, _("cannot un-backup %s"), quote(dst_name));
  else if (x->verbose) {
    output_begins();
    printf(_("%s -> %s (unbackup)\n"), quote_n(0, backup), quote_n(1, dst_name));
  }
}

// Reports that the link DEST is to be for SRC_NAME could not be made, with
// the error ERR; false.
bool link_failed(const char *src_name, const Destination &dest, int err)
{
  if (dest.made() == Made::hard_link)
    error(0, err, _("cannot create hard link %s to %s"), quote_n(0, dest.name()),
          quote_n(1, src_name));
  else
    error(0, err, _("cannot create symbolic link %s to %s"), quote_n(0, dest.name()),
          quote_n(1, src_name));
  return false;
}

// A preview of make_link: whether the link would be made, by what can be
// known without making it. Its directory must be one (or one that the run
// would make, on the file system of the nearest that exists); a symbolic
// link's text must be shorter than PATH_MAX bytes, the longest that the
// system takes with its terminating null (ENAMETOOLONG); and a hard link
// must lie on the file system of its source, whose status is SRC_SB.
// False after reporting as make_link would.
bool preview_link(const char *src_name, const struct stat &src_sb, const Destination &dest)
{
  struct stat dir_sb;
  int err = preview_entry_dir(dest.name(), &dir_sb);
  if (err == 0 && dest.made() == Made::symbolic_link && strlen(dest.link_text()) >= PATH_MAX)
    err = ENAMETOOLONG;
  if (err == 0 && dest.made() == Made::hard_link && dir_sb.st_dev != src_sb.st_dev)
    err = EXDEV;
  return err == 0 || link_failed(src_name, dest, err);
}

// Makes the link that DEST is to be instead of a copy of SRC_NAME, whose
// status is SRC_SB (for a hard link); *DST_SB gets the link's own status.
// False after reporting; nothing of it is left at the name.
bool make_link(const char *src_name, const struct stat &src_sb, Destination &dest,
               struct stat *dst_sb)
{
  bool hard = dest.made() == Made::hard_link;
  if (dest.create_link(dst_sb, src_sb) != 0) {
    link_failed(src_name, dest, errno);
    dest.abandon();
    return false;
  }
  if (hard && !same_inode(src_sb, *dst_sb)) {
    // The file examined is not the one at the name now: the source was
    // replaced before it was linked, or the link after it was made. Either
    // way the file there is not known to be ours, and it stays.
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote(src_name));
    return false;
  }
  return true;
}

// Copies SRC_NAME to DEST for copy(); NEW_DST: the destination is known not
// to exist.
bool copy_internal(const char *src_name, Destination &dest, bool new_dst, const cp_options *x,
                   bool command_line_arg)
{
  const char *dst_name = dest.name();

  // The source of a symbolic link is the file its text leads to from the
  // destination's directory, which need not exist; it is only compared
  // with an existing destination.
  struct stat src_sb {};
  bool have_src = true;
  std::string target;
  const char *src_look = src_name;
  if (dest.made() == Made::symbolic_link) {
    target = link_target_name(dst_name, dest.link_text());
    src_look = target.c_str();
    have_src = stat(src_look, &src_sb) == 0;
  } else if (int r = examine_source(src_name, x, command_line_arg, &src_sb); r != 0) {
    return r > 0;
  }
  mode_t src_mode = src_sb.st_mode;
  if (dest.made() == Made::hard_link && !S_ISREG(src_mode)) {
    error(0, 0, _("%s is not a regular file"), quote(src_name));
    return false;
  }

  Dst_state d;
  d.new_dst = new_dst;
  d.staged = dest.staged();
  d.dest = &dest;
  if (!examine_destination(src_name, src_look, have_src ? &src_sb : nullptr, dst_name, x,
                           command_line_arg, d))
    return false;
  // A backup link goes with the staged copy, should that be abandoned. A
  // preview made none: the name is someone else's file.
  if (d.staged && d.backup && !x->preview)
    dest.keep_backup(xstrdup(d.backup.get()));
  if (!not_through_created_symlink(src_name, dst_name, x, command_line_arg, d))
    return false;

  if (x->verbose && (dest.is_link() || !S_ISDIR(src_mode)))
    emit_verbose(src_name, dst_name, d.backup.get(), x);

  // The bits withheld while the file is created, so that nobody can open it
  // before its final permissions are in place.
  mode_t dst_mode_bits = (x->set_mode ? x->mode : src_mode) & 07777;
  mode_t omitted_permissions = dst_mode_bits & (x->preserve_ownership ? 077
                                                : S_ISDIR(src_mode)   ? 022
                                                                      : 0);

  // A link's context is the one the process creates files with.
  Context_policy policy = context_policy(x);
  if (!x->preview && !dest.is_link() &&
      !set_process_security_ctx(src_name, dst_name, src_mode, d.new_dst, &policy))
    return false;

  // Every other source reaches the content copy: directories were refused
  // above and links were followed. Making FIFOs or device nodes is not part
  // of this engine.
  struct stat dst_open_sb;
  bool copied;
  if (dest.is_link()) {
    copied = x->preview ? preview_link(src_name, src_sb, dest)
                        : make_link(src_name, src_sb, dest, &dst_open_sb);
  } else if (S_ISREG(src_mode) || (x->copy_as_regular && !S_ISLNK(src_mode))) {
    Reg_request rq{src_name, &src_sb, x, dst_mode_bits & 0777, omitted_permissions};
    copied = copy_reg_1(rq, dest, &d.new_dst, &dst_open_sb);
  } else {
    error(0, 0, _("%s has unknown file type"), quote(src_name));
    copied = false;
  }

  if (copied && x->preview) {
    if (command_line_arg)
      preview_note(dst_name, Would_make::file);
    if (d.backup && x->keep_backups != 0 &&
        is_numbered_backup(dst_name, d.backup.get(), x->backup_type))
      dest.bound_backups(x->keep_backups);
    return true;
  }
  if (copied) {
    // The identity recorded is that of the file just created, as its open
    // descriptor showed it.
    if (command_line_arg && x->dest_info != nullptr)
      record_file(x->dest_info, dst_name, &dst_open_sb);
    // The bound on numbered backups applies once the whole operand has
    // succeeded (the driver's step): until then the old backups stay.
    if (d.backup && x->keep_backups != 0 &&
        is_numbered_backup(dst_name, d.backup.get(), x->backup_type))
      dest.bound_backups(x->keep_backups);
    return true;
  }

  if (x->preserve_security_context && !dest.is_link())
    restore_default_fscreatecon_or_die();
  if (have_src)
    forget_created(src_sb.st_ino, src_sb.st_dev);
  if (d.backup && !d.staged)
    undo_backup(d.backup.get(), dst_name, dest.created(), x);
  return false;
}

} // namespace

void cp_options_default(cp_options *x)
{
  *x = cp_options{};
  bool root = geteuid() == 0;
  x->chown_privileges = root;
  x->owner_privileges = root;
}

bool valid_options(const cp_options *x)
{
  QS_CHECK(x != nullptr);
  QS_CHECK(static_cast<unsigned int>(x->backup_type) <= numbered_backups);
  QS_CHECK(x->sparse_mode == SPARSE_NEVER || x->sparse_mode == SPARSE_AUTO ||
           x->sparse_mode == SPARSE_ALWAYS);
  QS_CHECK(x->reflink_mode == REFLINK_NEVER || x->reflink_mode == REFLINK_AUTO ||
           x->reflink_mode == REFLINK_ALWAYS);
  QS_CHECK(!(x->hard_link && x->symbolic_link));
  QS_CHECK(!(x->reflink_mode == REFLINK_ALWAYS && x->sparse_mode != SPARSE_AUTO));
  return true;
}

bool copy(const char *src_name, Destination &dest, bool nonexistent_dst, const cp_options *options)
{
  valid_options(options);
  progress_hook = options->progress_bytes;
  return copy_internal(src_name, dest, nonexistent_dst, options, true);
}

void dest_info_init(cp_options *x, size_t expected)
{
  x->dest_info = nullptr;
  // A size that cannot be had falls back to the default one: the guard
  // against overwriting a file just made must not go with it.
  if (expected > 61)
    x->dest_info = hash_initialize(expected, nullptr, triple_hash, triple_compare, triple_free);
  if (x->dest_info == nullptr)
    x->dest_info = hash_initialize(61, nullptr, triple_hash, triple_compare, triple_free);
}

void src_info_init(cp_options *x)
{
  x->src_info = hash_initialize(61, nullptr, triple_hash_no_name, triple_compare, triple_free);
}

mode_t cached_umask()
{
  static mode_t mask = static_cast<mode_t>(-1);
  if (mask == static_cast<mode_t>(-1)) {
    mask = umask(0);
    umask(mask);
  }
  return mask;
}

bool chown_failure_ok(const cp_options *x)
{
  return (errno == EPERM || errno == EINVAL) && !x->chown_privileges;
}

bool owner_failure_ok(const cp_options *x)
{
  return (errno == EPERM || errno == EINVAL) && !x->owner_privileges;
}

bool copy_reg(const char *src_name, Destination &dest, const cp_options *x, mode_t dst_mode,
              mode_t omitted_permissions, bool *new_dst, const struct stat *src_sb)
{
  struct stat dst_open_sb;
  Reg_request rq{src_name, src_sb, x, dst_mode, omitted_permissions};
  return copy_reg_1(rq, dest, new_dst, &dst_open_sb);
}

bool sparse_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                 const char *src_name, const char *dst_name, uintmax_t max_n_read,
                 off_t *total_n_read, bool *last_write_made_hole)
{
  *last_write_made_hole = false;
  *total_n_read = 0;

  while (max_n_read != 0) {
    bool make_hole = false;
    ssize_t n_read = read(src_fd, buf, std::min<uintmax_t>(max_n_read, buf_size));
    if (n_read < 0) {
      if (errno == EINTR)
        continue;
      error(0, errno, _("error reading %s"), quote(src_name));
      return false;
    }
    if (n_read == 0)
      break;
    max_n_read -= n_read;
    *total_n_read += n_read;

    if (make_holes) {
      buf[n_read] = 1; // the sentinel of is_nul
      if (is_nul(buf, n_read)) {
        if (lseek(dest_fd, n_read, SEEK_CUR) < 0) {
          error(0, errno, _("cannot lseek %s"), quote(dst_name));
          return false;
        }
        make_hole = true;
      }
    }

    if (!make_hole) {
      size_t n = n_read;
      if (full_write(dest_fd, buf, n) != n) {
        error(0, errno, _("error writing %s"), quote(dst_name));
        return false;
      }
      if (progress_hook != nullptr)
        progress_hook(n);
    }
    *last_write_made_hole = make_hole;
  }
  return true;
}

bool extent_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, off_t src_total_size,
                 Sparse_type sparse_mode, const char *src_name, const char *dst_name,
                 bool *require_normal_copy)
{
  *require_normal_copy = false;
  extent_scan scan;
  extent_scan_init(src_fd, &scan);
  Extent_walk w{&scan,          src_fd,      dest_fd,  buf,     buf_size,
                src_total_size, sparse_mode, src_name, dst_name};
  bool ok = copy_extents(w, require_normal_copy);
  extent_scan_free(&scan);
  return ok;
}

size_t io_blksize(struct stat sb)
{
  constexpr size_t io_size = 65536;
  size_t blk = 512;
  if (0 < sb.st_blksize && static_cast<uintmax_t>(sb.st_blksize) <= SIZE_MAX / 8 + 1)
    blk = sb.st_blksize;
  return std::max(blk, io_size);
}

bool is_probably_sparse(const struct stat *sb)
{
  return S_ISREG(sb->st_mode) && sb->st_blocks < sb->st_size / 512;
}

bool is_nul(const void *buf, size_t bufsize)
{
  // Whole words first, then the bytes of the first non-zero word; the
  // sentinel after the buffer stops both scans without a bounds test.
  const char *cbuf = static_cast<const char *>(buf);
  const char *p = cbuf;
  for (;;) {
    uintmax_t word;
    memcpy(&word, p, sizeof word);
    if (word != 0)
      break;
    p += sizeof word;
  }
  while (*p == 0)
    p++;
  return cbuf + bufsize <= p;
}

void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice)
{
#if HAVE_POSIX_FADVISE
  static const int advices[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_NOREUSE,
                                POSIX_FADV_DONTNEED, POSIX_FADV_WILLNEED,   POSIX_FADV_RANDOM};
  posix_fadvise(fd, offset, len, advices[advice]);
#else
  (void)fd;
  (void)offset;
  (void)len;
  (void)advice;
#endif
}

} // namespace qs

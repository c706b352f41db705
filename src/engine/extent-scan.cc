#include "extent-scan.h"

#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace qs {

namespace {

// Extents read per batch: two lseek calls each, a few bytes of memory each.
constexpr uint32_t batch_capacity = 64;

// Errors with which the first lseek says that it cannot tell data from holes
// here (ENOTSUP is EOPNOTSUPP on Linux). ENXIO at offset 0 means that the
// file has no data at all; the ordinary copy makes that one hole too.
bool unsupported_scan(int err)
{
  return err == EINVAL || err == ENOTSUP || err == ENXIO;
}

} // namespace

void extent_scan_init(int src_fd, extent_scan *scan)
{
  scan->fd = src_fd;
  scan->scan_start = 0;
  scan->ei_count = 0;
  scan->initial_scan_failed = false;
  scan->hit_final_extent = false;
  scan->ext_info = nullptr;
}

bool extent_scan_read(extent_scan *scan)
{
  scan->ei_count = 0;
  if (scan->hit_final_extent)
    return false;

#if defined SEEK_DATA && defined SEEK_HOLE
  if (scan->ext_info == nullptr)
    scan->ext_info = static_cast<extent_info *>(xnmalloc(batch_capacity, sizeof *scan->ext_info));

  off_t pos = scan->scan_start;
  while (scan->ei_count < batch_capacity) {
    bool initial = (pos == 0 && scan->ei_count == 0);
    off_t data = lseek(scan->fd, pos, SEEK_DATA);
    if (data < 0) {
      int err = errno;
      if (initial && unsupported_scan(err)) {
        scan->initial_scan_failed = true;
        errno = err;
        return false;
      }
      if (err == ENXIO) {
        // No data from POS to the end of the file.
        scan->hit_final_extent = true;
        break;
      }
      errno = err;
      return false;
    }
    off_t hole = lseek(scan->fd, data, SEEK_HOLE);
    if (hole < 0) {
      int err = errno;
      if (err == ENXIO) {
        // The file shrank below DATA meanwhile: nothing is left.
        scan->hit_final_extent = true;
        break;
      }
      if (initial && unsupported_scan(err))
        scan->initial_scan_failed = true;
      errno = err;
      return false;
    }
    if (hole <= data) {
      // A map that does not advance would make the walk go round forever.
      if (initial)
        scan->initial_scan_failed = true;
      errno = EIO;
      return false;
    }
    extent_info *e = &scan->ext_info[scan->ei_count++];
    e->ext_logical = data;
    e->ext_length = static_cast<uint64_t>(hole - data);
    e->ext_flags = 0;
    pos = hole;
  }
  scan->scan_start = pos;
  return scan->ei_count != 0;
#else
  // Without a way to ask for data and holes, the ordinary copy is used.
  scan->initial_scan_failed = true;
  errno = ENOTSUP;
  return false;
#endif
}

void extent_scan_free(extent_scan *scan)
{
  free(scan->ext_info);
  scan->ext_info = nullptr;
  scan->ei_count = 0;
}

} // namespace qs

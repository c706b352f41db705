// Reading the map of a file's data extents, so that a sparse file is copied
// by visiting its data only.
#ifndef QS_EXTENT_SCAN_H
#define QS_EXTENT_SCAN_H

#include <cstdint>
#include <sys/types.h>

namespace qs {

// One data extent: LENGTH bytes of data starting at offset LOGICAL.
struct extent_info {
  off_t ext_logical;
  uint64_t ext_length;
  uint32_t ext_flags;
};

// The state of one scan over a file.
struct extent_scan {
  int fd;                   // the scanned file
  off_t scan_start;         // where the next batch starts
  uint32_t ei_count;        // extents held in ext_info
  bool initial_scan_failed; // the file system cannot map this file
  bool hit_final_extent;    // no data lies beyond the extents read so far
  extent_info *ext_info;    // the latest batch (owned)
};

// Starts a scan of SRC_FD at offset 0.
void extent_scan_init(int src_fd, extent_scan *scan);

// Reads the next batch of extents into SCAN, in ascending order, and sets
// hit_final_extent once the batch reaches the last data of the file. False
// with errno set on failure; initial_scan_failed is then set when the very
// first read found that the file system cannot answer (EINVAL, ENOTSUP,
// ENXIO); false with hit_final_extent set and no extents when no data is
// left. Moves the file offset of the descriptor.
bool extent_scan_read(extent_scan *scan);

// Releases the batch held by SCAN.
void extent_scan_free(extent_scan *scan);

} // namespace qs

#endif

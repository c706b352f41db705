// Entries of file-identity sets: a name with the inode and device of the
// file it named.
#ifndef QS_HASH_TRIPLE_H
#define QS_HASH_TRIPLE_H

#include <cstddef>
#include <sys/types.h>

namespace qs {

struct F_triple {
  char *name; // owned copy, as the caller gave it: allocated apart, or just
              // after the record in the same allocation (record_file)
  ino_t st_ino;
  dev_t st_dev;
};

// (hash_pjw of the name, exclusive-or the inode number) modulo TABLE_SIZE.
size_t triple_hash(const void *x, size_t table_size);

// The inode number modulo TABLE_SIZE.
size_t triple_hash_no_name(const void *x, size_t table_size);

// True for equal inode and device numbers whose names denote one directory
// entry (same_name; may end the program as that does).
bool triple_compare(const void *x, const void *y);

// True for equal inode and device numbers and byte-for-byte equal names.
bool triple_compare_ino_str(const void *x, const void *y);

// Frees the name (unless it lies in the record's own allocation), then the
// record.
void triple_free(void *x);

} // namespace qs

#endif

// Sets of file identities (name, inode, device) kept in a hash table of
// F_triple entries.
#ifndef QS_FILE_SET_H
#define QS_FILE_SET_H

#include "hash.h"

#include <sys/stat.h>

namespace qs {

// Adds FILE with the inode and device of STATS to HT; nothing when HT is
// null, and nothing new when an equal identity is present. Running out of
// memory ends the program.
void record_file(Hash_table *ht, const char *file, const struct stat *stats);

// True when HT holds an identity equal to FILE with STATS's inode and
// device; false when HT is null.
bool seen_file(const Hash_table *ht, const char *file, const struct stat *stats);

} // namespace qs

#endif

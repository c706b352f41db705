// Bounding the number of numbered backups a file keeps.
#ifndef QS_BACKUP_PRUNE_H
#define QS_BACKUP_PRUNE_H

#include <cstddef>

namespace qs {

// True when NAME (a directory entry) is a numbered backup of a file whose
// last component is BASE (BASE_LEN bytes): exactly BASE, ".~", a decimal
// number without leading zeros, and "~". These are the names that the
// numbering of new backups counts.
bool is_numbered_backup_of(const char *name, const char *base, size_t base_len);

// Removes the numbered backups of FILE (the entries of FILE's directory for
// which is_numbered_backup_of holds) other than the KEEP (at least 1) with the
// highest numbers. Every backup that cannot be removed is reported as the
// warning "cannot remove old backup NAME" with the error text, and the others
// are still removed. Returns false when something was reported; a directory
// that cannot be read removes nothing and is not reported (true).
bool prune_numbered_backups(const char *file, size_t keep);

} // namespace qs

#endif

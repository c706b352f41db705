// Bounding the number of numbered backups a file keeps.
#ifndef QS_BACKUP_PRUNE_H
#define QS_BACKUP_PRUNE_H

#include <cstddef>
#include <sys/types.h>

namespace qs {

// True when NAME (a directory entry) is a numbered backup of a file whose
// last component is BASE (BASE_LEN bytes): exactly BASE, ".~", a decimal
// number without leading zeros, and "~". These are the names that the
// numbering of new backups counts.
bool is_numbered_backup_of(const char *name, const char *base, size_t base_len);

// What bounds the numbered backups of a file just installed.
struct Backup_bound {
  size_t keep = 0; // how many stay (at least 1); 0: no bound
  // Besides the effective user, the one whose backups count: the owner the
  // file was installed with ((uid_t) -1: nobody else).
  uid_t owner = static_cast<uid_t>(-1);
  dev_t dev = 0; // the file installed, which must be at its name
  ino_t ino = 0;
};

// Removes the numbered backups of FILE (the entries of FILE's directory for
// which is_numbered_backup_of holds) other than the BOUND.keep with the
// highest numbers. Only entries owned by the effective user or by
// BOUND.owner count as backups; the others neither count nor go. The
// directory is opened once and everything is done relative to it, provided
// it holds the installed file (BOUND.dev, BOUND.ino) at FILE's last
// component: where FILE's name leads elsewhere now, nothing is removed.
// With VERBOSE, "removed NAME" goes to standard output for each backup
// removed. Every backup that cannot be removed is reported as the warning
// "cannot remove old backup NAME" with the error text, and the others are
// still removed. Returns false when something was reported; a directory
// that cannot be read removes nothing and is not reported (true).
bool prune_numbered_backups(const char *file, const Backup_bound &bound, bool verbose);

} // namespace qs

#endif

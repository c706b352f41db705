// Safe replacement of destinations: a copy is made under a temporary name
// beside its destination and renamed over it only once it is complete, so
// the destination name always holds either the old file or the whole new
// one. A Staging is one such file; the ledger holds the files of a run that
// installs all of its operands or none of them.
#ifndef QS_REPLACE_H
#define QS_REPLACE_H

#include <cstddef>

namespace qs {

// A file made under a temporary name, and the backup link made for the
// destination it is to replace. Both names are registered for removal
// should a signal end the run, and removed by staging_abandon.
struct Staging {
  char *temp = nullptr;   // the temporary name, or null
  char *backup = nullptr; // a backup link this run made, or null
  size_t temp_slot = 0;
  size_t backup_slot = 0;
  // When not 0: once the file is in place, the destination keeps only this
  // many numbered backups (--keep-backups; the backup link is one of them).
  size_t keep_backups = 0;
};

// Takes on TEMP (a new text), the name of a file just created for S.
void staging_set_temp(Staging *s, char *temp);

// Takes on BACKUP (a new text), a link to the old destination just made.
void staging_set_backup(Staging *s, char *backup);

// Removes what S made, the temporary file and the backup link, and frees
// the names. A file already gone is no failure; one that cannot be removed
// is reported by its own name ("cannot remove %s").
void staging_abandon(Staging *s);

// Renames S's temporary file over DST (by exchanging the two names when DST
// exists, then removing the old file) and keeps the backup, pruning DST's
// numbered backups to S->keep_backups when that is set; S is emptied.
// False after reporting: "cannot replace %s" (then S is abandoned and DST
// unchanged), or "cannot remove %s" for an old file that stays under the
// temporary name while the new one is in place.
bool staging_commit(Staging *s, const char *dst);

// Whether any file waits in the ledger.
bool ledger_empty();

// Whether a file for DST (compared by name) already waits in the ledger.
bool ledger_has(const char *dst);

// Moves S into the ledger as the new DST, copied from SRC. S is emptied.
void ledger_add(const char *src, const char *dst, Staging *s);

// Renames every file of the ledger over its destination (exchanging the
// names, so that each old file stays under the temporary name until all are
// in place), with the caught signals held back meanwhile. When a rename
// fails ("cannot replace %s"), the destinations already replaced get their
// old files back, nothing stays staged, and the result is false. An old
// file that cannot be removed afterwards is reported ("cannot remove %s")
// and makes the result false. After all renames: each entry's numbered
// backups are pruned as staging_commit does; with VERBOSE the
// lines of each copy ("removed %s" when an old file without backup was
// replaced, then "%s -> %s" with its backup), and with SYNC each directory
// that received a file is synced once ("failed to sync %s" makes the result
// false). The ledger is empty afterwards.
bool ledger_commit(bool verbose, bool sync);

// Removes every staged file and every backup link of the ledger.
void ledger_abandon();

} // namespace qs

#endif

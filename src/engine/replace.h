// Safe replacement of destinations: a copy is made under a temporary name
// beside its destination and renamed over it only once it is complete, so
// the destination name always holds either the old file or the whole new
// one. A Staging is one such file; the ledger holds the files of a run that
// installs all of its operands or none of them.
#ifndef QS_REPLACE_H
#define QS_REPLACE_H

#include "backup-prune.h"

#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/types.h>

namespace qs {

// A file made under a temporary name, and the backup link made for the
// destination it is to replace. Both names are registered for removal
// should a signal end the run, and removed by staging_abandon.
struct Staging {
  char *temp = nullptr; // the temporary name, or null
  // The descriptor of the directory that the file was made in, relative to
  // which the temporary name (its last component) and the destination are
  // renamed and removed; AT_FDCWD: by their whole names.
  int dirfd = AT_FDCWD;
  char *backup = nullptr; // a backup link this run made, or null
  size_t temp_slot = 0;
  size_t backup_slot = 0;
  // When its keep is not 0: once the file is in place through the ledger,
  // the destination's numbered backups are bounded so (--keep-backups; the
  // backup link is one of them).
  Backup_bound bound;
  // The identity of the file made, which the destination must hold once
  // renamed: a name swapped for another file meanwhile is not installed.
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Only the effective user can rename in DIRFD: what was made there is
  // still at its names, and needs no look.
  bool dir_ours_alone = false;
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
// exists, then removing the old file) and keeps the backup; S is emptied.
// When S knows its file's identity and DST then holds another file (the
// temporary name was swapped), the exchange is undone. False after
// reporting: "cannot replace %s" (then S is abandoned and DST unchanged),
// or "cannot remove %s" for an old file that stays under the temporary name
// while the new one is in place.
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
// fails or puts another file than the one staged at its destination
// ("cannot replace %s"), the destinations already replaced get their
// old files back, nothing stays staged, and the result is false. An old
// file that cannot be removed afterwards is reported ("cannot remove %s")
// and makes the result false. After all renames: with VERBOSE the lines
// of each copy ("removed %s" when an old file without backup was replaced,
// then "%s -> %s" with its backup), then its numbered backups pruned to its
// bound (prune_numbered_backups, "removed %s" for each under VERBOSE), and with SYNC each directory
// that received a file is synced once ("failed to sync %s" makes the result
// false). The ledger is empty afterwards.
bool ledger_commit(bool verbose, bool sync);

// Removes every staged file and every backup link of the ledger.
void ledger_abandon();

// A file of the ledger as one process hands it to another: the worker
// processes of --jobs stage, the run's first process commits.
struct Ledger_item {
  std::string src, dst;
  std::string temp, backup; // empty: none
  Backup_bound bound;
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The number of files waiting in the ledger.
size_t ledger_size();

// The I-th file of the ledger as an item.
Ledger_item ledger_item(size_t i);

// Empties the ledger without removing anything and stops removing its names
// on a signal: another process has taken its files over.
void ledger_forget();

// Adds ITEM to the ledger as ledger_add would the staging it describes; its
// names are registered for removal on a signal.
void ledger_adopt(const Ledger_item &item);

} // namespace qs

#endif

#include "replace.h"

#include "system.h"

#include "backup-prune.h"
#include "cleanup-signals.h"
#include "dirname.h"
#include "error.h"
#include "quotearg.h"
#include "sync-file.h"
#include "tempname.h"
#include "unending.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

// A file of the ledger.
struct Entry {
  char *src;
  char *dst;
  Staging staging;
  bool exchanged = false; // the temporary name holds the old file, DST the new one
  // Where the names cannot be exchanged: a hidden link to the old file.
  char *old = nullptr;
  size_t old_slot = 0;
  bool committed = false; // the new file is at DST
};

Unending<std::vector<Entry>> ledger_;
std::vector<Entry> &ledger = ledger_.value();

void free_entry(Entry &e)
{
  free(e.src);
  free(e.dst);
  free(e.old);
  e.src = e.dst = e.old = nullptr;
}

// Stops removing *NAME (in SLOT) on a signal and frees it; nothing when
// *NAME is null.
void forget_name(char **name, size_t slot)
{
  if (*name == nullptr)
    return;
  cleanup_forget(slot);
  free(*name);
  *name = nullptr;
}

// unlink and rename of names relative to DIR; by the names themselves
// (the calls of old) for AT_FDCWD.
int unlink_at(int dir, const char *name)
{
  return dir == AT_FDCWD ? unlink(name) : unlinkat(dir, name, 0);
}

int rename_at(int dir, const char *from, const char *to)
{
  return dir == AT_FDCWD ? rename(from, to) : renameat(dir, from, dir, to);
}

// Removes NAME (reached as AT relative to DIR), a file this run made or an
// old file it replaced; one that cannot be removed is reported by its own
// name, since that is where it stays.
bool remove_made(const char *name, int dir = AT_FDCWD, const char *at = nullptr)
{
  if (unlink_at(dir, at != nullptr ? at : name) == 0 || errno == ENOENT)
    return true;
  error(0, errno, _("cannot remove %s"), quote(name));
  return false;
}

// The names of a staged file and of its destination as the calls on them
// take them: relative to DIR (the staging's directory descriptor, by their
// last components), or the whole names with AT_FDCWD.
struct Names {
  int dir;
  const char *temp;
  const char *dst;
};

// The temporary name of S as the calls on it take it (see names_of).
const char *temp_at(const Staging &s)
{
  return s.dirfd == AT_FDCWD ? s.temp : last_component(s.temp);
}

Names names_of(const Staging &s, const char *dst)
{
  return {s.dirfd, temp_at(s), s.dirfd == AT_FDCWD ? dst : last_component(dst)};
}

// Puts the file N.temp in place at N.dst. When N.dst exists the two names
// are exchanged, so that N.temp then names the old file, to be removed or
// put back; *EXCHANGED tells which. 0, or -1 with errno (nothing changed).
int swap_into_place(const Names &n, bool *exchanged)
{
  // The exchange also spares the new file the flush of its data that ext4
  // starts when a rename replaces an existing file.
  *exchanged = false;
  if (renameat2(n.dir, n.temp, n.dir, n.dst, RENAME_EXCHANGE) == 0) {
    *exchanged = true;
    return 0;
  }
  // ENOENT: there is no old file; EINVAL: the file system cannot exchange.
  if (errno != ENOENT && errno != EINVAL)
    return -1;
  return rename_at(n.dir, n.temp, n.dst);
}

// Whether DST (relative to DIR), just renamed from the temporary name of S,
// holds the file made for S (when S knows it). In a directory where only the
// effective user can rename, nothing else can have come to the name.
bool holds_staged_file(const Staging &s, int dir, const char *dst)
{
  if (s.dir_ours_alone && dir == s.dirfd && dir != AT_FDCWD)
    return true;
  struct stat st;
  return !s.identity_known || (fstatat(dir, dst, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               st.st_dev == s.dev && st.st_ino == s.ino);
}

// Undoes swap_into_place after the old file turned out to be a directory,
// which a file may not replace. -1 with errno EISDIR.
int swap_back_directory(const Names &n)
{
  renameat2(n.dir, n.dst, n.dir, n.temp, RENAME_EXCHANGE);
  errno = EISDIR;
  return -1;
}

// Puts back what the commit did to E: the old file, or no file at all.
void undo_commit(Entry &e)
{
  if (!e.committed)
    return;
  // Should the old file not go back, it stays under its hidden name, which
  // the manual's pattern lets an administrator find.
  if (e.exchanged) {
    if (renameat2(AT_FDCWD, e.dst, AT_FDCWD, e.staging.temp, RENAME_EXCHANGE) != 0)
      error(0, errno, _("cannot restore %s"), quote(e.dst));
  } else if (e.old != nullptr) {
    if (rename(e.old, e.dst) != 0)
      error(0, errno, _("cannot restore %s"), quote(e.dst));
    forget_name(&e.old, e.old_slot);
  } else {
    unlink(e.dst);
  }
  e.committed = false;
  e.exchanged = false;
}

// Puts E's file in place over its destination; its temporary name then
// holds the old file until the whole ledger is in place. False after
// reporting the failure.
bool commit_entry(Entry &e)
{
  int r = renameat2(AT_FDCWD, e.staging.temp, AT_FDCWD, e.dst, RENAME_EXCHANGE);
  if (r == 0) {
    e.exchanged = true;
  } else if (errno == ENOENT) {
    r = rename(e.staging.temp, e.dst);
  } else if (errno == EINVAL) {
    // The file system cannot exchange: a hidden link keeps the old file.
    if (link_temp_name(e.dst, e.dst, &e.old) == 0)
      e.old_slot = cleanup_remember(e.old);
    else if (errno != ENOENT) {
      error(0, errno, _("cannot replace %s"), quote(e.dst));
      return false;
    }
    r = rename(e.staging.temp, e.dst);
  }
  if (r != 0) {
    error(0, errno, _("cannot replace %s"), quote(e.dst));
    return false;
  }
  e.committed = true;
  if (!holds_staged_file(e.staging, AT_FDCWD, e.dst)) {
    // undo_commit puts the old file (or no file) back.
    error(0, 0, _("cannot replace %s"), quote(e.dst));
    return false;
  }
  struct stat st;
  if (e.exchanged && lstat(e.staging.temp, &st) == 0 && S_ISDIR(st.st_mode)) {
    swap_back_directory({AT_FDCWD, e.staging.temp, e.dst});
    e.committed = e.exchanged = false;
    error(0, EISDIR, _("cannot replace %s"), quote(e.dst));
    return false;
  }
  if (!e.exchanged)
    forget_name(&e.staging.temp, e.staging.temp_slot);
  return true;
}

// The -v lines of E; REPLACED: an old file was at its destination.
void emit_lines(const Entry &e, bool replaced)
{
  output_begins();
  if (replaced && e.staging.backup == nullptr)
    printf(_("removed %s\n"), quote(e.dst));
  printf("%s -> %s", quote_n(0, e.src), quote_n(1, e.dst));
  if (e.staging.backup != nullptr)
    printf(_(" (backup: %s)"), quote(e.staging.backup));
  putchar('\n');
}

} // namespace

void staging_set_temp(Staging *s, char *temp)
{
  s->temp = temp;
  s->temp_slot = cleanup_remember(temp);
}

void staging_set_backup(Staging *s, char *backup)
{
  s->backup = backup;
  s->backup_slot = cleanup_remember(backup);
}

void staging_abandon(Staging *s)
{
  if (s->temp != nullptr)
    remove_made(s->temp, s->dirfd, temp_at(*s));
  if (s->backup != nullptr)
    remove_made(s->backup);
  forget_name(&s->temp, s->temp_slot);
  forget_name(&s->backup, s->backup_slot);
}

namespace {

// The bound on DST's numbered backups, once the file of S with its backup
// link is in place; a backup that cannot be removed is only a warning.
void prune_after_commit(const Staging &s, const char *dst, bool verbose)
{
  if (s.backup != nullptr)
    prune_numbered_backups(dst, s.bound, verbose);
}

} // namespace

bool staging_commit(Staging *s, const char *dst)
{
  bool exchanged;
  bool ok = true;
  Names n = names_of(*s, dst);
  int r = swap_into_place(n, &exchanged);
  if (r == 0 && !holds_staged_file(*s, n.dir, n.dst)) {
    // Something else was at the temporary name: it goes back there (and
    // the old file back to DST), to be removed with the temporary name.
    if (exchanged && renameat2(n.dir, n.dst, n.dir, n.temp, RENAME_EXCHANGE) != 0) {
      // The old file stays under the temporary name, where the manual's
      // pattern lets an administrator find it; it is not removed.
      error(0, errno, _("cannot restore %s"), quote(dst));
      forget_name(&s->temp, s->temp_slot);
    } else if (!exchanged) {
      rename_at(n.dir, n.dst, n.temp);
    }
    error(0, 0, _("cannot replace %s"), quote(dst));
    staging_abandon(s);
    return false;
  }
  if (r == 0 && exchanged && unlink_at(n.dir, n.temp) != 0 && errno != ENOENT) {
    if (errno == EISDIR) {
      r = swap_back_directory(n);
    } else {
      // The new file is in place all the same; the old one stays hidden.
      error(0, errno, _("cannot remove %s"), quote(s->temp));
      ok = false;
    }
  }
  if (r != 0) {
    error(0, errno, _("cannot replace %s"), quote(dst));
    staging_abandon(s);
    return false;
  }
  forget_name(&s->temp, s->temp_slot);
  forget_name(&s->backup, s->backup_slot);
  return ok;
}

bool ledger_empty()
{
  return ledger.empty();
}

bool ledger_has(const char *dst)
{
  for (const Entry &e : ledger)
    if (strcmp(e.dst, dst) == 0)
      return true;
  return false;
}

void ledger_add(const char *src, const char *dst, Staging *s)
{
  Entry e{xstrdup(src), xstrdup(dst), *s};
  *s = Staging{};
  ledger.push_back(e);
}

bool ledger_commit(bool verbose, bool sync)
{
  cleanup_hold();
  size_t failed = ledger.size();
  for (size_t i = 0; i < ledger.size(); i++)
    if (!commit_entry(ledger[i])) {
      failed = i;
      break;
    }

  bool ok = true;
  if (failed < ledger.size()) {
    for (size_t i = failed + 1; i-- > 0;)
      undo_commit(ledger[i]);
    for (Entry &e : ledger) {
      if (e.old != nullptr)
        remove_made(e.old);
      forget_name(&e.old, e.old_slot);
      staging_abandon(&e.staging);
    }
    ok = false;
  } else {
    for (Entry &e : ledger) {
      bool replaced = e.exchanged || e.old != nullptr;
      // The temporary name of an exchanged file holds the old file now.
      if (e.exchanged && !remove_made(e.staging.temp))
        ok = false;
      forget_name(&e.staging.temp, e.staging.temp_slot);
      if (e.old != nullptr && !remove_made(e.old))
        ok = false;
      forget_name(&e.old, e.old_slot);
      if (verbose)
        emit_lines(e, replaced);
      prune_after_commit(e.staging, e.dst, verbose);
      forget_name(&e.staging.backup, e.staging.backup_slot); // the backup stays
    }
    if (sync) {
      // Each directory once, however many files it received.
      std::vector<char *> synced;
      for (const Entry &e : ledger) {
        char *dir = dir_name(e.dst);
        bool seen = false;
        for (const char *d : synced)
          seen = seen || strcmp(d, dir) == 0;
        if (seen) {
          free(dir);
          continue;
        }
        synced.push_back(dir);
        if (sync_parent_dir(e.dst) != 0) {
          error(0, errno, _("failed to sync %s"), quote(dir));
          ok = false;
        }
      }
      for (char *d : synced)
        free(d);
    }
  }
  for (Entry &e : ledger)
    free_entry(e);
  ledger.clear();
  cleanup_release();
  return ok;
}

void ledger_abandon()
{
  for (Entry &e : ledger) {
    staging_abandon(&e.staging);
    free_entry(e);
  }
  ledger.clear();
}

size_t ledger_size()
{
  return ledger.size();
}

Ledger_item ledger_item(size_t i)
{
  const Entry &e = ledger[i];
  const Staging &s = e.staging;
  Ledger_item item;
  item.src = e.src;
  item.dst = e.dst;
  item.temp = s.temp != nullptr ? s.temp : "";
  item.backup = s.backup != nullptr ? s.backup : "";
  item.bound = s.bound;
  item.identity_known = s.identity_known;
  item.dev = s.dev;
  item.ino = s.ino;
  return item;
}

void ledger_forget()
{
  for (Entry &e : ledger) {
    forget_name(&e.staging.temp, e.staging.temp_slot);
    forget_name(&e.staging.backup, e.staging.backup_slot);
    free_entry(e);
  }
  ledger.clear();
}

void ledger_adopt(const Ledger_item &item)
{
  Staging s;
  if (!item.temp.empty())
    staging_set_temp(&s, xstrdup(item.temp.c_str()));
  if (!item.backup.empty())
    staging_set_backup(&s, xstrdup(item.backup.c_str()));
  s.bound = item.bound;
  s.identity_known = item.identity_known;
  s.dev = item.dev;
  s.ino = item.ino;
  ledger_add(item.src.c_str(), item.dst.c_str(), &s);
}

} // namespace qs

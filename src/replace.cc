#include "replace.h"

#include "system.h"

#include "cleanup-signals.h"
#include "dirname.h"
#include "error.h"
#include "quotearg.h"
#include "sync-file.h"
#include "tempname.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace qs {

namespace {

// A file of the ledger.
struct Entry {
  char *src;
  char *dst;
  Staging staging;
  char *old = nullptr; // a hidden link to the replaced file, while committing
  size_t old_slot = 0;
  bool existed = false;   // an old file was at DST when the commit began
  bool committed = false; // the new file is at DST
};

std::vector<Entry> ledger;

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

// Removes NAME, a file this run made; one that cannot be removed is
// reported by its own name, since that is where it stays.
bool remove_made(const char *name)
{
  if (unlink(name) == 0 || errno == ENOENT)
    return true;
  error(0, errno, _("cannot remove %s"), quote(name));
  return false;
}

// Drops the hidden link of E, if any; false after reporting that it stays.
bool drop_old_link(Entry &e)
{
  if (e.old == nullptr)
    return true;
  bool ok = remove_made(e.old);
  forget_name(&e.old, e.old_slot);
  return ok;
}

// Puts back what the commit did to E: the old file, or no file at all.
void undo_commit(Entry &e)
{
  if (!e.committed)
    return;
  if (e.old != nullptr) {
    // Should the old file not go back, it stays under its hidden name,
    // which the manual's pattern lets an administrator find.
    if (rename(e.old, e.dst) != 0)
      error(0, errno, _("cannot restore %s"), quote(e.dst));
    forget_name(&e.old, e.old_slot);
  } else if (!e.existed) {
    unlink(e.dst);
  }
  e.committed = false;
}

// Renames E's file over its destination, keeping a hidden link to the file
// it replaces. False after reporting the failure.
bool commit_entry(Entry &e)
{
  // The hidden link is also the test whether there is an old file at all.
  if (link_temp_name(e.dst, e.dst, &e.old) == 0) {
    e.existed = true;
    e.old_slot = cleanup_remember(e.old);
  } else if (errno != ENOENT) {
    error(0, errno, _("cannot replace %s"), quote(e.dst));
    return false;
  }
  if (rename(e.staging.temp, e.dst) != 0) {
    error(0, errno, _("cannot replace %s"), quote(e.dst));
    return false;
  }
  forget_name(&e.staging.temp, e.staging.temp_slot);
  e.committed = true;
  return true;
}

void emit_lines(const Entry &e)
{
  if (e.existed && e.staging.backup == nullptr)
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
    remove_made(s->temp);
  if (s->backup != nullptr)
    remove_made(s->backup);
  forget_name(&s->temp, s->temp_slot);
  forget_name(&s->backup, s->backup_slot);
}

int staging_commit(Staging *s, const char *dst)
{
  if (rename(s->temp, dst) != 0)
    return -1;
  forget_name(&s->temp, s->temp_slot);
  forget_name(&s->backup, s->backup_slot);
  return 0;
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
      drop_old_link(e);
      staging_abandon(&e.staging);
    }
    ok = false;
  } else {
    for (Entry &e : ledger) {
      if (!drop_old_link(e))
        ok = false;
      if (verbose)
        emit_lines(e);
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

} // namespace qs

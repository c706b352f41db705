/*
 * Adds file identities to a hash table and looks them up: record_file hands the table a heap
 * record, while seen_file searches with a temporary one on the stack that borrows the caller's
 * name.
 */
#include "file-set.h"

#include "hash-triple.h"
#include "xalloc.h"

#include <cstring>

namespace qs {

void record_file(Hash_table *ht, const char *file, const struct stat *stats)
{
  if (ht == nullptr)
    return;

  // One allocation for the record and its name, which follows it.
  size_t size = strlen(file) + 1;
  F_triple *ent = static_cast<F_triple *>(xmalloc(sizeof *ent + size));
  ent->name = static_cast<char *>(memcpy(ent + 1, file, size));
  ent->st_ino = stats->st_ino;
  ent->st_dev = stats->st_dev;

  void *ent_from_table = hash_insert(ht, ent);
  if (ent_from_table == nullptr)
    xalloc_die();
  // The table returned an equal record it already held, so the new one was not stored and is freed
  // here.
  if (ent_from_table != ent)
    triple_free(ent);
}

bool seen_file(const Hash_table *ht, const char *file, const struct stat *stats)
{
  if (ht == nullptr)
    return false;

  F_triple new_ent;
  new_ent.name = const_cast<char *>(file);
  new_ent.st_ino = stats->st_ino;
  new_ent.st_dev = stats->st_dev;
  return hash_lookup(ht, &new_ent) != nullptr;
}

} // namespace qs

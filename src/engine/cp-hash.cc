/*
 * Maps a source's inode and device pair to the first destination name recorded for it, in one
 * global table of heap-allocated records. Lookups and deletions search with a stack record that
 * carries only the pair, while insertion hands over an allocated one.
 */
#include "cp-hash.h"

#include "hash.h"
#include "xalloc.h"

#include <cstdlib>

namespace qs {

namespace {

// Room for a good number of copies before the first growth (131 slots).
const size_t initial_table_size = 103;

Hash_table *src_to_dest;

// Equal inode numbers on two devices share a slot; src_to_dest_compare tells them apart.
size_t src_to_dest_hash(const void *x, size_t table_size)
{
  const Src_to_dest *p = static_cast<const Src_to_dest *>(x);
  // Inode numbers are well spread already; the device rarely differs.
  return p->st_ino % table_size;
}

bool src_to_dest_compare(const void *x, const void *y)
{
  const Src_to_dest *a = static_cast<const Src_to_dest *>(x);
  const Src_to_dest *b = static_cast<const Src_to_dest *>(y);
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

void src_to_dest_free(void *x)
{
  Src_to_dest *a = static_cast<Src_to_dest *>(x);
  free(a->name);
  free(a);
}

} // namespace

void hash_init()
{
  src_to_dest = hash_initialize(initial_table_size, nullptr, src_to_dest_hash, src_to_dest_compare,
                                src_to_dest_free);
  if (src_to_dest == nullptr)
    xalloc_die();
}

void forget_created(ino_t ino, dev_t dev)
{
  Src_to_dest probe;
  probe.st_ino = ino;
  probe.st_dev = dev;
  // Neither hashing nor comparison reads the name, so null will do.
  probe.name = nullptr;
  void *ent = hash_delete(src_to_dest, &probe);
  if (ent)
    src_to_dest_free(ent);
}

char *src_to_dest_lookup(ino_t ino, dev_t dev)
{
  Src_to_dest probe;
  probe.st_ino = ino;
  probe.st_dev = dev;
  probe.name = nullptr;
  const Src_to_dest *ent = static_cast<const Src_to_dest *>(hash_lookup(src_to_dest, &probe));
  // The pointer belongs to the entry and dangles once forget_created or forget_all frees it.
  return ent ? ent->name : nullptr;
}

char *remember_copied(const char *node, ino_t ino, dev_t dev)
{
  Src_to_dest *ent = static_cast<Src_to_dest *>(xmalloc(sizeof *ent));
  ent->name = xstrdup(node);
  ent->st_ino = ino;
  ent->st_dev = dev;

  Src_to_dest *ent_from_table = static_cast<Src_to_dest *>(hash_insert(src_to_dest, ent));
  if (ent_from_table == nullptr)
    xalloc_die();
  // The pair was already present: the first name stays and the new record is dropped.
  if (ent_from_table != ent) {
    src_to_dest_free(ent);
    return ent_from_table->name;
  }
  return nullptr;
}

void forget_all()
{
  if (src_to_dest != nullptr)
    hash_free(src_to_dest);
  // Null makes a repeated call harmless.
  src_to_dest = nullptr;
}

} // namespace qs

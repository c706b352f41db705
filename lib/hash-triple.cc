/*
 * Hashes, compares and frees F_triple entries through untyped pointers, as a generic hash table
 * needs. A hash and a comparison used together must agree: entries that compare equal have to hash
 * to the same slot.
 */
#include "hash-triple.h"

#include "hash-pjw.h"
#include "same.h"

#include <cstdlib>
#include <cstring>

namespace qs {

size_t triple_hash(const void *x, size_t table_size)
{
  const F_triple *p = static_cast<const F_triple *>(x);
  // The exclusive-or can leave the table's range, hence the second modulo: with 10 slots, 9 ^ 6 is
  // 15, which becomes slot 5.
  size_t tmp = hash_pjw(p->name, table_size);
  // The inode number mixes in so that hard links of one name spread out.
  return (tmp ^ p->st_ino) % table_size;
}

size_t triple_hash_no_name(const void *x, size_t table_size)
{
  const F_triple *p = static_cast<const F_triple *>(x);
  return p->st_ino % table_size;
}

bool triple_compare(const void *x, const void *y)
{
  const F_triple *a = static_cast<const F_triple *>(x);
  const F_triple *b = static_cast<const F_triple *>(y);
  // The names are compared last, so same_name runs only when both numbers match.
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev && same_name(a->name, b->name);
}

bool triple_compare_ino_str(const void *x, const void *y)
{
  const F_triple *a = static_cast<const F_triple *>(x);
  const F_triple *b = static_cast<const F_triple *>(y);
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev && strcmp(a->name, b->name) == 0;
}

void triple_free(void *x)
{
  F_triple *a = static_cast<F_triple *>(x);
  if (a->name != reinterpret_cast<char *>(a + 1))
    free(a->name);
  free(a);
}

} // namespace qs

// A generic hash table of user entries (non-null pointers the table does not
// interpret), chained from the slots themselves, grown by rehashing into a
// larger prime number of slots. The table reports its own allocation
// failures through its results; it never ends the program for them.
#ifndef QS_HASH_H
#define QS_HASH_H

#include <cstddef>
#include <cstdio>

namespace qs {

// One cell of a chain: a slot of the array is the chain's head cell.
struct hash_entry {
  void *data;       // the entry; null marks an empty slot or a free cell
  hash_entry *next; // next cell of the chain, or null
};

// Thresholds and factors that decide growth and shrinking.
struct Hash_tuning {
  float shrink_threshold; // shrink when used slots fall below this fraction
  float shrink_factor;    // slot count factor when shrinking
  float growth_threshold; // grow when used slots exceed this fraction
  float growth_factor;    // slot count factor when growing
  bool is_n_buckets;      // sizes given are slot counts, not entry counts
};

// Slot index of an entry for a slot count; must be less than the count.
typedef size_t (*Hash_hasher)(const void *entry, size_t n_buckets);
// True when two entries are equal.
typedef bool (*Hash_comparator)(const void *a, const void *b);
// Frees one entry's data.
typedef void (*Hash_data_freer)(void *entry);
// Called per entry by hash_do_for_each; false stops the walk.
typedef bool (*Hash_processor)(void *entry, void *processor_data);

struct hash_table {
  hash_entry *bucket;             // the slot array
  const hash_entry *bucket_limit; // one past the last slot
  size_t n_buckets;               // number of slots, a prime >= 11
  size_t n_buckets_used;          // slots whose head holds an entry
  size_t n_entries;               // entries in the table
  const Hash_tuning *tuning;      // the caller's record, kept by pointer
  Hash_hasher hasher;
  Hash_comparator comparator;
  Hash_data_freer data_freer;  // may be null
  hash_entry *free_entry_list; // recycled cells, linked by next
};
typedef hash_table Hash_table;

// Never shrink; grow by about 1.414 once more than 80 % of the slots are used.
extern const Hash_tuning default_tuning;

// New table for CANDIDATE entries (or slots, under is_n_buckets). Null
// TUNING, HASHER or COMPARATOR select the defaults (pointer identity).
// Null when the tuning is invalid, the size is too large, or memory is short.
Hash_table *hash_initialize(size_t candidate, const Hash_tuning *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer data_freer);

// Releases the table, its cells and slot array; hands every entry to the
// data freer first when there is one.
void hash_free(Hash_table *table);

// Empties the table (entries go to the data freer); the slot count stays.
void hash_clear(Hash_table *table);

size_t hash_get_n_buckets(const Hash_table *table);
size_t hash_get_n_buckets_used(const Hash_table *table);
size_t hash_get_n_entries(const Hash_table *table);

// Length of the longest chain (a used slot counts 1 for its head).
size_t hash_get_max_bucket_length(const Hash_table *table);

// True when a recount of used slots and entries matches the table's counts.
bool hash_table_ok(const Hash_table *table);

// Writes the entry, slot, used-slot and longest-chain counts to STREAM.
void hash_print_statistics(const Hash_table *table, FILE *stream);

// The stored entry equal to ENTRY, or null.
void *hash_lookup(const Hash_table *table, const void *entry);

// Some entry of the table (the first in walking order), or null when empty.
void *hash_get_first(const Hash_table *table);

// The entry after ENTRY (which must be in the table) in walking order, or null.
void *hash_get_next(const Hash_table *table, const void *entry);

// Copies up to BUFFER_SIZE entries in walking order into BUFFER; returns
// how many were copied.
size_t hash_get_entries(const Hash_table *table, void **buffer, size_t buffer_size);

// Calls PROCESSOR on each entry in walking order until it returns false;
// returns the number of entries for which it returned true.
size_t hash_do_for_each(const Hash_table *table, Hash_processor processor, void *processor_data);

// Hasher for texts: (value * 31 + byte) modulo N_BUCKETS over the bytes.
size_t hash_string(const char *string, size_t n_buckets);

// Makes TUNING a copy of default_tuning.
void hash_reset_tuning(Hash_tuning *tuning);

// Moves the entries into a table of the slot count CANDIDATE yields. True on
// success and when the count would not change; false when the size is too
// large or memory is short, with the table as before.
bool hash_rehash(Hash_table *table, size_t candidate);

// The stored entry: ENTRY itself when added, the equal entry already present
// otherwise; null when memory is short (ENTRY not added). ENTRY must not be
// null.
void *hash_insert(Hash_table *table, const void *entry);

// 1 when ENTRY was added; 0 when an equal entry is present (written to
// *MATCHED_ENT unless MATCHED_ENT is null); -1 when memory is short.
int hash_insert_if_absent(Hash_table *table, const void *entry, const void **matched_ent);

// Another name of hash_insert_if_absent.
int hash_insert0(Hash_table *table, const void *entry, const void **matched_ent);

// Removes the stored entry equal to ENTRY and returns it; null when none.
void *hash_delete(Hash_table *table, const void *entry);

// For tests: the next N allocations of any table succeed and every one after
// them fails, until the next call; a negative N lets all allocations through.
void hash_test_fail_allocations_after(long n);

} // namespace qs

#endif

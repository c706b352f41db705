#include "hash.h"

#include <cstdint>
#include <cstdlib>

namespace qs {

const Hash_tuning default_tuning = {
    0.0f,   // shrink_threshold
    1.0f,   // shrink_factor
    0.8f,   // growth_threshold
    1.414f, // growth_factor
    false   // is_n_buckets
};

namespace {

// Allocation countdown for tests; negative means unlimited.
long allocations_left = -1;

bool allocation_allowed()
{
  if (allocations_left < 0)
    return true;
  if (allocations_left == 0)
    return false;
  allocations_left--;
  return true;
}

void *table_malloc(size_t n)
{
  return allocation_allowed() ? malloc(n) : nullptr;
}

void *table_calloc(size_t n, size_t s)
{
  return allocation_allowed() ? calloc(n, s) : nullptr;
}

// The largest size value as a float: 2 to the power 64 once rounded.
const float size_max_as_float = static_cast<float>(SIZE_MAX);

size_t rotr_sz(size_t x, int n)
{
  return ((x >> n) | (x << (sizeof x * 8 - n)));
}

// Default hasher: the pointer value, its low alignment bits rotated away.
size_t raw_hasher(const void *data, size_t n)
{
  size_t val = rotr_sz(reinterpret_cast<uintptr_t>(data), 3);
  return val % n;
}

bool raw_comparator(const void *a, const void *b)
{
  return a == b;
}

// Checks the table's tuning; an invalid record is replaced by the defaults
// and the check answers false. All arithmetic stays in float, and a NaN
// fails every comparison.
bool check_tuning(Hash_table *table)
{
  const Hash_tuning *tuning = table->tuning;
  if (tuning == &default_tuning)
    return true;

  const float epsilon = 0.1f;
  if (epsilon < tuning->growth_threshold && tuning->growth_threshold < 1 - epsilon &&
      1 + epsilon < tuning->growth_factor && 0 <= tuning->shrink_threshold &&
      tuning->shrink_threshold + epsilon < tuning->shrink_factor && tuning->shrink_factor <= 1 &&
      tuning->shrink_threshold + epsilon < tuning->growth_threshold)
    return true;

  table->tuning = &default_tuning;
  return false;
}

bool is_prime(size_t candidate)
{
  size_t divisor = 3;
  size_t square = divisor * divisor;
  while (square < candidate && (candidate % divisor)) {
    divisor++;
    square += 4 * divisor;
    divisor++;
  }
  return (candidate % divisor ? true : false);
}

size_t next_prime(size_t candidate)
{
  if (candidate < 10)
    candidate = 10;
  candidate |= 1;
  while (SIZE_MAX != candidate && !is_prime(candidate))
    candidate += 2;
  return candidate;
}

// Slot count for CANDIDATE under TUNING, or 0 when it is too large.
size_t compute_bucket_size(size_t candidate, const Hash_tuning *tuning)
{
  if (!tuning->is_n_buckets) {
    float new_candidate = static_cast<float>(candidate) / tuning->growth_threshold;
    if (size_max_as_float <= new_candidate)
      return 0;
    candidate = static_cast<size_t>(new_candidate);
  }
  candidate = next_prime(candidate);
  if (SIZE_MAX / sizeof(void *) < candidate)
    return 0;
  return candidate;
}

// The slot of DATA; a hasher answering out of range is a programming error.
hash_entry *safe_hasher(const Hash_table *table, const void *data)
{
  size_t n = table->hasher(data, table->n_buckets);
  if (!(n < table->n_buckets))
    abort();
  return table->bucket + n;
}

bool entries_equal(const Hash_table *table, const void *probe, const void *stored)
{
  return probe == stored || table->comparator(probe, stored);
}

// A cell from the free list, or a new one; null when memory is short.
hash_entry *allocate_entry(Hash_table *table)
{
  hash_entry *new_entry;
  if (table->free_entry_list) {
    new_entry = table->free_entry_list;
    table->free_entry_list = new_entry->next;
  } else {
    new_entry = static_cast<hash_entry *>(table_malloc(sizeof *new_entry));
  }
  return new_entry;
}

// Puts a cell no longer in use on the free list.
void free_entry(Hash_table *table, hash_entry *entry)
{
  entry->data = nullptr;
  entry->next = table->free_entry_list;
  table->free_entry_list = entry;
}

// The stored entry equal to ENTRY, or null; its slot goes to *BUCKET_HEAD.
// With DELETE the entry is unlinked: a removed head takes over the first
// overflow cell's contents, so the chain always starts in the slot.
void *hash_find_entry(Hash_table *table, const void *entry, hash_entry **bucket_head, bool del)
{
  hash_entry *bucket = safe_hasher(table, entry);
  *bucket_head = bucket;

  if (bucket->data == nullptr)
    return nullptr;

  if (entries_equal(table, entry, bucket->data)) {
    void *data = bucket->data;
    if (del) {
      if (bucket->next) {
        hash_entry *next = bucket->next;
        *bucket = *next;
        free_entry(table, next);
      } else {
        bucket->data = nullptr;
      }
    }
    return data;
  }

  for (hash_entry *cursor = bucket; cursor->next; cursor = cursor->next) {
    if (entries_equal(table, entry, cursor->next->data)) {
      void *data = cursor->next->data;
      if (del) {
        hash_entry *next = cursor->next;
        cursor->next = next->next;
        free_entry(table, next);
      }
      return data;
    }
  }
  return nullptr;
}

// Moves the entries of SRC into DST. Overflow cells go first and are
// relinked or recycled, so the heads that follow can reuse the cells just
// freed. In SAFE mode the heads stay where they are, and nothing is
// allocated. False when a cell cannot be allocated; SRC and DST then share
// the entries between them, none lost.
bool transfer_entries(Hash_table *dst, Hash_table *src, bool safe)
{
  for (hash_entry *bucket = src->bucket; bucket < src->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;

    hash_entry *next;
    for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
      void *data = cursor->data;
      hash_entry *new_bucket = safe_hasher(dst, data);
      next = cursor->next;
      if (new_bucket->data) {
        cursor->next = new_bucket->next;
        new_bucket->next = cursor;
      } else {
        new_bucket->data = data;
        dst->n_buckets_used++;
        free_entry(dst, cursor);
      }
    }

    void *data = bucket->data;
    bucket->next = nullptr;
    if (safe)
      continue;

    hash_entry *new_bucket = safe_hasher(dst, data);
    if (new_bucket->data) {
      hash_entry *new_entry = allocate_entry(dst);
      if (new_entry == nullptr)
        return false;
      new_entry->data = data;
      new_entry->next = new_bucket->next;
      new_bucket->next = new_entry;
    } else {
      new_bucket->data = data;
      dst->n_buckets_used++;
    }
    bucket->data = nullptr;
    src->n_buckets_used--;
  }
  return true;
}

} // namespace

size_t hash_get_n_buckets(const Hash_table *table)
{
  return table->n_buckets;
}

size_t hash_get_n_buckets_used(const Hash_table *table)
{
  return table->n_buckets_used;
}

size_t hash_get_n_entries(const Hash_table *table)
{
  return table->n_entries;
}

size_t hash_get_max_bucket_length(const Hash_table *table)
{
  size_t max_bucket_length = 0;
  for (const hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;
    size_t bucket_length = 1;
    for (const hash_entry *cursor = bucket->next; cursor; cursor = cursor->next)
      bucket_length++;
    if (bucket_length > max_bucket_length)
      max_bucket_length = bucket_length;
  }
  return max_bucket_length;
}

bool hash_table_ok(const Hash_table *table)
{
  size_t n_buckets_used = 0;
  size_t n_entries = 0;
  for (const hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;
    n_buckets_used++;
    for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next)
      n_entries++;
  }
  return n_buckets_used == table->n_buckets_used && n_entries == table->n_entries;
}

void hash_print_statistics(const Hash_table *table, FILE *stream)
{
  size_t n_entries = hash_get_n_entries(table);
  size_t n_buckets = hash_get_n_buckets(table);
  size_t n_buckets_used = hash_get_n_buckets_used(table);
  size_t max_bucket_length = hash_get_max_bucket_length(table);

  fprintf(stream, "# entries:         %lu\n", static_cast<unsigned long>(n_entries));
  fprintf(stream, "# buckets:         %lu\n", static_cast<unsigned long>(n_buckets));
  fprintf(stream, "# buckets used:    %lu (%.2f%%)\n", static_cast<unsigned long>(n_buckets_used),
          (100.0 * n_buckets_used) / n_buckets);
  fprintf(stream, "max bucket length: %lu\n", static_cast<unsigned long>(max_bucket_length));
}

void *hash_lookup(const Hash_table *table, const void *entry)
{
  const hash_entry *bucket = safe_hasher(table, entry);
  if (bucket->data == nullptr)
    return nullptr;
  for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next)
    if (entries_equal(table, entry, cursor->data))
      return cursor->data;
  return nullptr;
}

void *hash_get_first(const Hash_table *table)
{
  if (table->n_entries == 0)
    return nullptr;
  for (const hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++)
    if (bucket->data)
      return bucket->data;
  // Entries are counted but no slot holds one: the table is corrupt.
  abort();
}

void *hash_get_next(const Hash_table *table, const void *entry)
{
  const hash_entry *bucket = safe_hasher(table, entry);
  for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next)
    if (cursor->data == entry && cursor->next)
      return cursor->next->data;

  // A table always has its bucket array (the analyzer cannot see that).
  while (++bucket < table->bucket_limit)
    if (bucket->data) // NOLINT(clang-analyzer-core.NullDereference)
      return bucket->data;
  return nullptr;
}

size_t hash_get_entries(const Hash_table *table, void **buffer, size_t buffer_size)
{
  size_t counter = 0;
  for (const hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;
    for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
      if (counter >= buffer_size)
        return counter;
      buffer[counter++] = cursor->data;
    }
  }
  return counter;
}

size_t hash_do_for_each(const Hash_table *table, Hash_processor processor, void *processor_data)
{
  size_t counter = 0;
  for (const hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;
    for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
      if (!processor(cursor->data, processor_data))
        return counter;
      counter++;
    }
  }
  return counter;
}

size_t hash_string(const char *string, size_t n_buckets)
{
  size_t value = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(string); *p; p++)
    value = (value * 31 + *p) % n_buckets;
  return value;
}

void hash_reset_tuning(Hash_tuning *tuning)
{
  *tuning = default_tuning;
}

Hash_table *hash_initialize(size_t candidate, const Hash_tuning *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer data_freer)
{
  Hash_table *table = static_cast<Hash_table *>(table_malloc(sizeof *table));
  if (table == nullptr)
    return nullptr;

  if (!tuning)
    tuning = &default_tuning;
  table->tuning = tuning;
  if (!check_tuning(table))
    goto fail;

  table->n_buckets = compute_bucket_size(candidate, tuning);
  if (!table->n_buckets)
    goto fail;

  table->bucket = static_cast<hash_entry *>(table_calloc(table->n_buckets, sizeof *table->bucket));
  if (table->bucket == nullptr)
    goto fail;
  table->bucket_limit = table->bucket + table->n_buckets;
  table->n_buckets_used = 0;
  table->n_entries = 0;

  table->hasher = hasher ? hasher : raw_hasher;
  table->comparator = comparator ? comparator : raw_comparator;
  table->data_freer = data_freer;
  table->free_entry_list = nullptr;
  return table;

fail:
  free(table);
  return nullptr;
}

void hash_clear(Hash_table *table)
{
  for (hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (!bucket->data)
      continue;
    hash_entry *next;
    for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
      if (table->data_freer)
        table->data_freer(cursor->data);
      next = cursor->next;
      free_entry(table, cursor);
    }
    if (table->data_freer)
      table->data_freer(bucket->data);
    bucket->data = nullptr;
    bucket->next = nullptr;
  }
  table->n_buckets_used = 0;
  table->n_entries = 0;
}

void hash_free(Hash_table *table)
{
  if (table->data_freer && table->n_entries) {
    for (hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++)
      if (bucket->data)
        for (hash_entry *cursor = bucket; cursor; cursor = cursor->next)
          table->data_freer(cursor->data);
  }

  hash_entry *next;
  for (hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
      next = cursor->next;
      free(cursor);
    }
  }
  for (hash_entry *cursor = table->free_entry_list; cursor; cursor = next) {
    next = cursor->next;
    free(cursor);
  }
  free(table->bucket);
  free(table);
}

bool hash_rehash(Hash_table *table, size_t candidate)
{
  size_t new_size = compute_bucket_size(candidate, table->tuning);
  if (!new_size)
    return false;
  if (new_size == table->n_buckets)
    return true;

  Hash_table storage;
  Hash_table *new_table = &storage;
  new_table->bucket = static_cast<hash_entry *>(table_calloc(new_size, sizeof *new_table->bucket));
  if (new_table->bucket == nullptr)
    return false;
  new_table->n_buckets = new_size;
  new_table->bucket_limit = new_table->bucket + new_size;
  new_table->n_buckets_used = 0;
  new_table->n_entries = 0;
  new_table->tuning = table->tuning;
  new_table->hasher = table->hasher;
  new_table->comparator = table->comparator;
  new_table->data_freer = table->data_freer;
  // Both tables draw on one free list, so cells freed while moving overflow
  // entries can take the heads that collide in the new array.
  new_table->free_entry_list = table->free_entry_list;

  if (transfer_entries(new_table, table, false)) {
    free(table->bucket);
    table->bucket = new_table->bucket;
    table->bucket_limit = new_table->bucket_limit;
    table->n_buckets = new_table->n_buckets;
    table->n_buckets_used = new_table->n_buckets_used;
    table->free_entry_list = new_table->free_entry_list;
    return true;
  }

  // A cell could not be allocated midway. Move everything back: the
  // overflow cells first, which needs no allocation and fills the free list,
  // then the heads, which can always be served from that list.
  table->free_entry_list = new_table->free_entry_list;
  if (!(transfer_entries(table, new_table, true) && transfer_entries(table, new_table, false)))
    abort();
  free(new_table->bucket);
  return false;
}

int hash_insert_if_absent(Hash_table *table, const void *entry, const void **matched_ent)
{
  // Null marks an empty slot, so it can never be an entry.
  if (!entry)
    abort();

  hash_entry *bucket;
  void *data = hash_find_entry(table, entry, &bucket, false);
  if (data != nullptr) {
    if (matched_ent)
      *matched_ent = data;
    return 0;
  }

  // Growth is decided on the used slots, not the entries: a hasher that
  // crowds entries into few slots gains nothing from more slots.
  if (table->n_buckets_used > table->tuning->growth_threshold * table->n_buckets) {
    check_tuning(table);
    if (table->n_buckets_used > table->tuning->growth_threshold * table->n_buckets) {
      const Hash_tuning *tuning = table->tuning;
      float candidate =
          (tuning->is_n_buckets
               ? (table->n_buckets * tuning->growth_factor)
               : (table->n_buckets * tuning->growth_factor * tuning->growth_threshold));
      if (size_max_as_float <= candidate)
        return -1;
      if (!hash_rehash(table, static_cast<size_t>(candidate)))
        return -1;
      if (hash_find_entry(table, entry, &bucket, false) != nullptr)
        abort();
    }
  }

  if (bucket->data) {
    hash_entry *new_entry = allocate_entry(table);
    if (new_entry == nullptr)
      return -1;
    new_entry->data = const_cast<void *>(entry);
    new_entry->next = bucket->next;
    bucket->next = new_entry;
    table->n_entries++;
    return 1;
  }

  bucket->data = const_cast<void *>(entry);
  table->n_entries++;
  table->n_buckets_used++;
  return 1;
}

int hash_insert0(Hash_table *table, const void *entry, const void **matched_ent)
{
  return hash_insert_if_absent(table, entry, matched_ent);
}

void *hash_insert(Hash_table *table, const void *entry)
{
  const void *matched_ent;
  int err = hash_insert_if_absent(table, entry, &matched_ent);
  return (err == -1 ? nullptr : const_cast<void *>(err == 0 ? matched_ent : entry));
}

void *hash_delete(Hash_table *table, const void *entry)
{
  hash_entry *bucket;
  void *data = hash_find_entry(table, entry, &bucket, true);
  if (!data)
    return nullptr;

  table->n_entries--;
  if (!bucket->data) {
    table->n_buckets_used--;

    if (table->n_buckets_used < table->tuning->shrink_threshold * table->n_buckets) {
      check_tuning(table);
      if (table->n_buckets_used < table->tuning->shrink_threshold * table->n_buckets) {
        const Hash_tuning *tuning = table->tuning;
        size_t candidate =
            static_cast<size_t>(tuning->is_n_buckets ? table->n_buckets * tuning->shrink_factor
                                                     : table->n_buckets * tuning->shrink_factor *
                                                           tuning->growth_threshold);
        if (!hash_rehash(table, candidate)) {
          // A failed shrink is not worth reporting; give back what memory
          // the free list holds instead.
          hash_entry *cursor = table->free_entry_list;
          while (cursor) {
            hash_entry *next = cursor->next;
            free(cursor);
            cursor = next;
          }
          table->free_entry_list = nullptr;
        }
      }
    }
  }
  return data;
}

void hash_test_fail_allocations_after(long n)
{
  allocations_left = n;
}

} // namespace qs

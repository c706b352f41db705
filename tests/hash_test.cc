#include "hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qs {
namespace {

// Entries are pointers to numbers; equal numbers are equal entries.
size_t value_of(const void *p)
{
  return *static_cast<const size_t *>(p);
}

size_t value_hasher(const void *p, size_t n)
{
  return value_of(p) % n;
}

bool value_comparator(const void *a, const void *b)
{
  return value_of(a) == value_of(b);
}

// Every entry into slot 0: one long chain.
size_t colliding_hasher(const void *, size_t)
{
  return 0;
}

// Groups of eight consecutive numbers share a slot.
size_t grouping_hasher(const void *p, size_t n)
{
  return (value_of(p) / 8) % n;
}

size_t out_of_range_hasher(const void *, size_t n)
{
  return n;
}

// A pool of numbers whose addresses stay put while tables hold them.
struct Pool {
  explicit Pool(size_t n) : values(n)
  {
    for (size_t i = 0; i < n; i++)
      values[i] = i;
  }
  size_t *at(size_t i)
  {
    return &values[i];
  }
  std::vector<size_t> values;
};

// Restores unlimited allocation however a test ends.
struct AllocationLimit {
  explicit AllocationLimit(long n)
  {
    hash_test_fail_allocations_after(n);
  }
  ~AllocationLimit()
  {
    hash_test_fail_allocations_after(-1);
  }
  AllocationLimit(const AllocationLimit &) = delete;
  AllocationLimit &operator=(const AllocationLimit &) = delete;
};

TEST(Hash, SlotCountFromCandidate)
{
  const Hash_tuning slots = {0.0f, 1.0f, 0.8f, 1.414f, true};
  struct Case {
    size_t candidate;
    const Hash_tuning *tuning;
    size_t n_buckets;
  } cases[] = {
      {0, nullptr, 11},
      {7, nullptr, 11},
      {8, nullptr, 11},
      {10, nullptr, 13},
      {61, nullptr, 79},
      {103, nullptr, 131},
      {1000, nullptr, 1259},
      // Sizes taken as slot counts: only the next prime.
      {0, &slots, 11},
      {11, &slots, 11},
      {100, &slots, 101},
      {121, &slots, 127},
  };
  for (const auto &c : cases) {
    Hash_table *t = hash_initialize(c.candidate, c.tuning, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr) << c.candidate;
    EXPECT_EQ(hash_get_n_buckets(t), c.n_buckets) << c.candidate << (c.tuning ? " slots" : "");
    EXPECT_EQ(hash_get_n_entries(t), 0u);
    EXPECT_EQ(hash_get_n_buckets_used(t), 0u);
    hash_free(t);
  }
}

TEST(Hash, OversizedCandidateFails)
{
  // Entry counts whose slot count would reach 2^64 as a float.
  EXPECT_EQ(hash_initialize(SIZE_MAX, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(hash_initialize(SIZE_MAX / 10 * 9, nullptr, nullptr, nullptr, nullptr), nullptr);
  // A slot count beyond what an array of pointers can hold (the prime
  // search stops at the largest size value).
  const Hash_tuning slots = {0.0f, 1.0f, 0.8f, 1.414f, true};
  EXPECT_EQ(hash_initialize(SIZE_MAX - 1, &slots, nullptr, nullptr, nullptr), nullptr);
}

TEST(Hash, GrowthSequence)
{
  struct Case {
    size_t candidate;
    std::vector<size_t> sizes;
  } cases[] = {
      {61, {79, 113, 163, 233, 331}},
      {103, {131, 191, 271, 383, 541}},
  };
  for (const auto &c : cases) {
    Pool pool(600);
    Hash_table *t = hash_initialize(c.candidate, nullptr, value_hasher, value_comparator, nullptr);
    ASSERT_NE(t, nullptr);
    // Consecutive numbers below the slot count use one new slot each.
    std::vector<size_t> seen{hash_get_n_buckets(t)};
    for (size_t i = 0; seen.size() < c.sizes.size(); i++) {
      size_t before = hash_get_n_buckets(t);
      ASSERT_EQ(hash_insert(t, pool.at(i)), pool.at(i));
      size_t after = hash_get_n_buckets(t);
      if (after != before) {
        // Growth happens only once more than 80 % of the slots were in use.
        EXPECT_GT(static_cast<double>(i), 0.8 * before) << before;
        EXPECT_LE(static_cast<double>(i), 0.8 * before + 1) << before;
        seen.push_back(after);
      }
    }
    EXPECT_EQ(seen, c.sizes) << c.candidate;
    EXPECT_TRUE(hash_table_ok(t));
    hash_free(t);
  }
}

TEST(Hash, GrowthTriggeredAt64UsedOf79)
{
  Pool pool(70);
  Hash_table *t = hash_initialize(61, nullptr, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < 64; i++)
    ASSERT_EQ(hash_insert(t, pool.at(i)), pool.at(i));
  EXPECT_EQ(hash_get_n_buckets(t), 79u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 64u);
  // A duplicate does not grow the table, even past the threshold.
  size_t dup = 3;
  EXPECT_EQ(hash_insert(t, &dup), pool.at(3));
  EXPECT_EQ(hash_get_n_buckets(t), 79u);
  ASSERT_EQ(hash_insert(t, pool.at(64)), pool.at(64));
  EXPECT_EQ(hash_get_n_buckets(t), 113u);
  EXPECT_EQ(hash_get_n_entries(t), 65u);
  for (size_t i = 0; i < 65; i++)
    EXPECT_EQ(hash_lookup(t, pool.at(i)), pool.at(i)) << i;
  hash_free(t);
}

TEST(Hash, CrowdedSlotDoesNotGrowTable)
{
  Pool pool(200);
  Hash_table *t = hash_initialize(7, nullptr, colliding_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < 200; i++)
    ASSERT_EQ(hash_insert(t, pool.at(i)), pool.at(i));
  EXPECT_EQ(hash_get_n_buckets(t), 11u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 1u);
  EXPECT_EQ(hash_get_max_bucket_length(t), 200u);
  EXPECT_EQ(hash_lookup(t, pool.at(0)), pool.at(0));
  hash_free(t);
}

TEST(Hash, DuplicateInsertReturnsPresentEntry)
{
  Hash_table *t = hash_initialize(10, nullptr, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  size_t a = 5, a2 = 5, b = 18; // 18 shares a's slot among 13
  ASSERT_EQ(hash_insert(t, &a), &a);
  ASSERT_EQ(hash_insert(t, &b), &b);

  EXPECT_EQ(hash_insert(t, &a2), &a);
  const void *matched = nullptr;
  EXPECT_EQ(hash_insert_if_absent(t, &a2, &matched), 0);
  EXPECT_EQ(matched, &a);
  size_t b2 = 18;
  matched = nullptr;
  EXPECT_EQ(hash_insert0(t, &b2, &matched), 0);
  EXPECT_EQ(matched, &b);
  EXPECT_EQ(hash_insert_if_absent(t, &b, nullptr), 0);
  EXPECT_EQ(hash_get_n_entries(t), 2u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 1u);

  size_t c = 6;
  EXPECT_EQ(hash_insert_if_absent(t, &c, &matched), 1);
  EXPECT_EQ(hash_get_n_entries(t), 3u);
  hash_free(t);
}

TEST(Hash, DeletingHeadMovesFirstOverflowCell)
{
  Hash_table *t = hash_initialize(10, nullptr, colliding_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  size_t a = 1, b = 2, c = 3;
  hash_insert(t, &a);
  hash_insert(t, &b);
  hash_insert(t, &c);
  // A new overflow cell goes right after the head: chain a, c, b.
  ASSERT_EQ(t->bucket[0].data, &a);
  ASSERT_NE(t->bucket[0].next, nullptr);
  EXPECT_EQ(t->bucket[0].next->data, &c);
  EXPECT_EQ(t->bucket[0].next->next->data, &b);
  hash_entry *c_cell = t->bucket[0].next;

  size_t probe = 1;
  EXPECT_EQ(hash_delete(t, &probe), &a);
  EXPECT_EQ(t->bucket[0].data, &c);
  ASSERT_NE(t->bucket[0].next, nullptr);
  EXPECT_EQ(t->bucket[0].next->data, &b);
  EXPECT_EQ(t->bucket[0].next->next, nullptr);
  // The cell that held c is recycled, not released.
  EXPECT_EQ(t->free_entry_list, c_cell);
  EXPECT_EQ(c_cell->data, nullptr);
  EXPECT_EQ(hash_get_n_buckets_used(t), 1u);
  EXPECT_EQ(hash_get_n_entries(t), 2u);
  EXPECT_EQ(hash_lookup(t, &probe), nullptr);

  // The next overflow entry takes the recycled cell.
  size_t d = 4;
  hash_insert(t, &d);
  EXPECT_EQ(t->bucket[0].next, c_cell);
  EXPECT_EQ(c_cell->data, &d);
  EXPECT_EQ(t->free_entry_list, nullptr);

  // Deleting an overflow entry unlinks its cell.
  EXPECT_EQ(hash_delete(t, &b), &b);
  EXPECT_EQ(hash_get_max_bucket_length(t), 2u);
  EXPECT_EQ(hash_delete(t, &b), nullptr);
  EXPECT_EQ(hash_delete(t, &c), &c);
  EXPECT_EQ(t->bucket[0].data, &d);
  EXPECT_EQ(t->bucket[0].next, nullptr);
  // Deleting the only entry empties the slot.
  EXPECT_EQ(hash_delete(t, &d), &d);
  EXPECT_EQ(t->bucket[0].data, nullptr);
  EXPECT_EQ(hash_get_n_buckets_used(t), 0u);
  EXPECT_EQ(hash_get_n_entries(t), 0u);
  EXPECT_TRUE(hash_table_ok(t));
  EXPECT_EQ(hash_get_first(t), nullptr);
  hash_free(t);
}

TEST(Hash, InvalidTuningRejected)
{
  const float nan = std::nanf("");
  // shrink_threshold, shrink_factor, growth_threshold, growth_factor
  Hash_tuning bad[] = {
      {0.0f, 1.0f, 1.0f, 1.414f, false}, // growth threshold 1.0
      {0.0f, 1.0f, 1.5f, 1.414f, false},
      {0.0f, 1.0f, 0.9f, 1.414f, false},  // not below 1 - epsilon
      {0.0f, 1.0f, 0.1f, 1.414f, false},  // not above epsilon
      {0.0f, 1.0f, 0.8f, 1.1f, false},    // growth factor too small
      {-0.1f, 1.0f, 0.8f, 1.414f, false}, // negative shrink threshold
      {0.0f, 1.2f, 0.8f, 1.414f, false},  // shrink factor above 1
      {0.5f, 0.55f, 0.8f, 1.414f, false}, // shrink factor too close to threshold
      {0.7f, 1.0f, 0.75f, 1.414f, false}, // shrink threshold too close to growth
      {0.0f, 1.0f, nan, 1.414f, false},
      {0.0f, 1.0f, 0.8f, nan, false},
  };
  for (const auto &tuning : bad)
    EXPECT_EQ(hash_initialize(10, &tuning, nullptr, nullptr, nullptr), nullptr)
        << tuning.shrink_threshold << " " << tuning.shrink_factor << " " << tuning.growth_threshold
        << " " << tuning.growth_factor;

  Hash_tuning good = {0.3f, 0.5f, 0.8f, 1.5f, false};
  Hash_table *t = hash_initialize(10, &good, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tuning, &good); // kept by pointer, not copied
  hash_free(t);

  Hash_tuning reset = bad[0];
  hash_reset_tuning(&reset);
  EXPECT_EQ(reset.growth_threshold, default_tuning.growth_threshold);
  EXPECT_EQ(reset.growth_factor, default_tuning.growth_factor);
  EXPECT_EQ(reset.shrink_threshold, default_tuning.shrink_threshold);
  EXPECT_EQ(reset.shrink_factor, default_tuning.shrink_factor);
  EXPECT_EQ(reset.is_n_buckets, default_tuning.is_n_buckets);
}

TEST(Hash, TuningSpoiledLaterFallsBackToDefaults)
{
  Pool pool(100);
  Hash_tuning tuning = {0.0f, 1.0f, 0.8f, 3.0f, true};
  Hash_table *t = hash_initialize(11, &tuning, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  // Invalid from here on; the next growth replaces it with the defaults.
  tuning.growth_factor = 1.0f;
  for (size_t i = 0; i < 10; i++)
    ASSERT_EQ(hash_insert(t, pool.at(i)), pool.at(i));
  EXPECT_EQ(t->tuning, &default_tuning);
  // Grown by the defaults: 11 * 1.414 * 0.8 = 12.4 entries, 12 / 0.8 = 15,
  // next prime 17. The spoiled record would have kept 11 slots.
  EXPECT_EQ(hash_get_n_buckets(t), 17u);
  EXPECT_TRUE(hash_table_ok(t));
  hash_free(t);
}

TEST(Hash, Rehash)
{
  Pool pool(50);
  Hash_table *t = hash_initialize(61, nullptr, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < 50; i++)
    hash_insert(t, pool.at(i));

  // Sizes that yield the current slot count change nothing at all.
  hash_entry *array = t->bucket;
  EXPECT_TRUE(hash_rehash(t, 61));
  EXPECT_TRUE(hash_rehash(t, 62));
  EXPECT_EQ(t->bucket, array);
  EXPECT_EQ(hash_get_n_buckets(t), 79u);

  // A size too large fails and leaves the table as it was.
  EXPECT_FALSE(hash_rehash(t, SIZE_MAX));
  EXPECT_EQ(t->bucket, array);

  // Shrinking below the entry count is allowed; chains absorb the rest.
  EXPECT_TRUE(hash_rehash(t, 0));
  EXPECT_EQ(hash_get_n_buckets(t), 11u);
  EXPECT_EQ(hash_get_n_entries(t), 50u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 11u);
  EXPECT_TRUE(hash_table_ok(t));
  EXPECT_TRUE(hash_rehash(t, 1000));
  EXPECT_EQ(hash_get_n_buckets(t), 1259u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 50u);
  EXPECT_TRUE(hash_table_ok(t));
  for (size_t i = 0; i < 50; i++)
    EXPECT_EQ(hash_lookup(t, pool.at(i)), pool.at(i)) << i;
  hash_free(t);
}

// 64 numbers in distinct slots among 79 that collide pairwise among 113:
// growing to 113 slots has to allocate 32 cells while moving them.
std::vector<size_t> colliding_after_growth()
{
  std::vector<size_t> keys;
  for (size_t i = 0; i < 32; i++) {
    keys.push_back(i);
    keys.push_back(113 + i);
  }
  return keys;
}

TEST(Hash, FailedGrowthLeavesTableIntact)
{
  // 0: the new slot array fails; 1: the first cell fails; 5: a cell fails
  // after four others were taken.
  for (long allowed : {0L, 1L, 5L}) {
    SCOPED_TRACE(allowed);
    std::vector<size_t> keys = colliding_after_growth();
    size_t extra = 70;
    Hash_table *t = hash_initialize(61, nullptr, value_hasher, value_comparator, nullptr);
    ASSERT_NE(t, nullptr);
    for (size_t &k : keys)
      ASSERT_EQ(hash_insert(t, &k), &k);
    ASSERT_EQ(hash_get_n_buckets(t), 79u);
    ASSERT_EQ(hash_get_n_buckets_used(t), 64u);
    ASSERT_EQ(hash_get_max_bucket_length(t), 1u);

    {
      AllocationLimit limit(allowed);
      EXPECT_EQ(hash_insert_if_absent(t, &extra, nullptr), -1);
      EXPECT_EQ(hash_insert(t, &extra), nullptr);
    }
    EXPECT_EQ(hash_get_n_buckets(t), 79u);
    EXPECT_EQ(hash_get_n_entries(t), 64u);
    EXPECT_EQ(hash_get_n_buckets_used(t), 64u);
    EXPECT_TRUE(hash_table_ok(t));
    EXPECT_EQ(hash_lookup(t, &extra), nullptr);
    for (size_t &k : keys) {
      size_t probe = k;
      EXPECT_EQ(hash_lookup(t, &probe), &k) << k;
    }

    // With memory back, the same insertion grows the table.
    EXPECT_EQ(hash_insert(t, &extra), &extra);
    EXPECT_EQ(hash_get_n_buckets(t), 113u);
    EXPECT_EQ(hash_get_n_entries(t), 65u);
    EXPECT_TRUE(hash_table_ok(t));
    for (size_t &k : keys)
      EXPECT_EQ(hash_lookup(t, &k), &k) << k;
    hash_free(t);
  }
}

TEST(Hash, FailedOverflowCellAllocation)
{
  Hash_table *t = hash_initialize(10, nullptr, colliding_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  size_t a = 1, b = 2;
  hash_insert(t, &a);
  {
    AllocationLimit limit(0);
    EXPECT_EQ(hash_insert_if_absent(t, &b, nullptr), -1);
  }
  EXPECT_EQ(hash_get_n_entries(t), 1u);
  EXPECT_EQ(hash_lookup(t, &b), nullptr);
  EXPECT_TRUE(hash_table_ok(t));
  hash_free(t);
}

TEST(Hash, FailedInitialization)
{
  for (long allowed : {0L, 1L}) {
    AllocationLimit limit(allowed);
    EXPECT_EQ(hash_initialize(10, nullptr, nullptr, nullptr, nullptr), nullptr) << allowed;
  }
}

TEST(Hash, ShrinkingTuning)
{
  Pool pool(200);
  Hash_tuning tuning = {0.3f, 0.5f, 0.8f, 1.414f, false};
  Hash_table *t = hash_initialize(200, &tuning, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(hash_get_n_buckets(t), 251u);
  for (size_t i = 0; i < 200; i++)
    hash_insert(t, pool.at(i));
  size_t before = hash_get_n_buckets(t);
  for (size_t i = 0; i < 190; i++)
    ASSERT_EQ(hash_delete(t, pool.at(i)), pool.at(i));
  EXPECT_LT(hash_get_n_buckets(t), before);
  EXPECT_TRUE(hash_table_ok(t));
  for (size_t i = 190; i < 200; i++)
    EXPECT_EQ(hash_lookup(t, pool.at(i)), pool.at(i));

  // A shrink that cannot allocate is silent; the deletion still happens.
  size_t shrunk = hash_get_n_buckets(t);
  for (size_t i = 190; hash_get_n_buckets_used(t) >= tuning.shrink_threshold * shrunk + 1; i++)
    ASSERT_EQ(hash_delete(t, pool.at(i)), pool.at(i));
  size_t left = hash_get_n_entries(t);
  ASSERT_GT(left, 0u);
  // Put a cell on the free list: an overflow entry added and taken away.
  size_t overflow = 200 - left + shrunk;
  ASSERT_EQ(hash_insert(t, &overflow), &overflow);
  ASSERT_EQ(hash_get_max_bucket_length(t), 2u);
  ASSERT_EQ(hash_delete(t, &overflow), &overflow);
  ASSERT_NE(t->free_entry_list, nullptr);
  {
    AllocationLimit limit(0);
    size_t victim = 200 - left;
    EXPECT_EQ(hash_delete(t, pool.at(victim)), pool.at(victim));
  }
  EXPECT_EQ(hash_get_n_buckets(t), shrunk);
  EXPECT_EQ(hash_get_n_entries(t), left - 1);
  EXPECT_EQ(t->free_entry_list, nullptr);
  EXPECT_TRUE(hash_table_ok(t));
  hash_free(t);
}

// Insertions, lookups and deletions checked step by step against std::set,
// with hashers that put several numbers into one slot.
TEST(Hash, RandomOperationsMatchSet)
{
  const Hash_tuning shrinking = {0.2f, 0.6f, 0.7f, 1.5f, false};
  const Hash_tuning slots = {0.1f, 0.7f, 0.75f, 2.0f, true};
  struct Case {
    const Hash_tuning *tuning;
    Hash_hasher hasher;
  } cases[] = {
      {nullptr, grouping_hasher}, {&shrinking, grouping_hasher}, {&slots, grouping_hasher},
      {nullptr, value_hasher},    {&shrinking, value_hasher},
  };
  for (const auto &c : cases) {
    Pool pool(1000);
    std::mt19937 rng(12345);
    std::set<size_t> model;
    Hash_table *t = hash_initialize(0, c.tuning, c.hasher, value_comparator, nullptr);
    ASSERT_NE(t, nullptr);
    for (int step = 0; step < 20000; step++) {
      size_t v = rng() % 1000;
      size_t probe = v; // another pointer to an equal number
      switch (rng() % 4) {
      case 0:
      case 1: {
        bool absent = model.insert(v).second;
        const void *matched = nullptr;
        int r = hash_insert_if_absent(t, absent ? pool.at(v) : &probe, &matched);
        ASSERT_EQ(r, absent ? 1 : 0) << step;
        if (!absent) {
          ASSERT_EQ(matched, pool.at(v)) << step;
        }
        break;
      }
      case 2:
        ASSERT_EQ(hash_lookup(t, &probe), model.count(v) ? pool.at(v) : nullptr) << step;
        break;
      case 3:
        ASSERT_EQ(hash_delete(t, &probe), model.erase(v) ? pool.at(v) : nullptr) << step;
        break;
      }
      ASSERT_EQ(hash_get_n_entries(t), model.size()) << step;
      if (step % 500 == 0) {
        ASSERT_TRUE(hash_table_ok(t)) << step;
      }
    }
    EXPECT_TRUE(hash_table_ok(t));
    std::set<size_t> walked;
    for (void *e = hash_get_first(t); e; e = hash_get_next(t, e))
      EXPECT_TRUE(walked.insert(value_of(e)).second) << "walked twice: " << value_of(e);
    EXPECT_EQ(walked, model);
    hash_free(t);
  }
}

bool count_below(void *entry, void *data)
{
  if (value_of(entry) >= 100)
    return false;
  ++*static_cast<size_t *>(data);
  return true;
}

TEST(Hash, WalkingOrder)
{
  // With 13 slots: 1 and 14 share slot 1 (chain 1, 14), 3 is alone in slot 3.
  Hash_table *t = hash_initialize(10, nullptr, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  size_t one = 1, three = 3, fourteen = 14;
  EXPECT_EQ(hash_get_first(t), nullptr);
  hash_insert(t, &three);
  hash_insert(t, &one);
  hash_insert(t, &fourteen);

  EXPECT_EQ(hash_get_first(t), &one);
  EXPECT_EQ(hash_get_next(t, &one), &fourteen);
  EXPECT_EQ(hash_get_next(t, &fourteen), &three);
  EXPECT_EQ(hash_get_next(t, &three), nullptr);

  void *buffer[3] = {};
  EXPECT_EQ(hash_get_entries(t, buffer, 2), 2u);
  EXPECT_EQ(buffer[0], &one);
  EXPECT_EQ(buffer[1], &fourteen);
  EXPECT_EQ(buffer[2], nullptr);
  EXPECT_EQ(hash_get_entries(t, buffer, 3), 3u);
  EXPECT_EQ(buffer[2], &three);

  size_t counted = 0;
  EXPECT_EQ(hash_do_for_each(t, count_below, &counted), 3u);
  EXPECT_EQ(counted, 3u);
  size_t big = 105; // slot 1 among 13, walked after 1 and before 14
  hash_insert(t, &big);
  counted = 0;
  EXPECT_EQ(hash_do_for_each(t, count_below, &counted), 1u);
  EXPECT_EQ(counted, 1u);
  hash_free(t);
}

int freed_count;

void count_free(void *entry)
{
  freed_count++;
  free(entry);
}

size_t *new_value(size_t v)
{
  size_t *p = static_cast<size_t *>(malloc(sizeof *p));
  *p = v;
  return p;
}

TEST(Hash, ClearAndFreeHandEntriesToFreer)
{
  Hash_table *t = hash_initialize(10, nullptr, grouping_hasher, value_comparator, count_free);
  ASSERT_NE(t, nullptr);
  for (size_t i = 0; i < 30; i++)
    hash_insert(t, new_value(i));
  size_t probe = 3;
  free(hash_delete(t, &probe)); // deletion does not call the freer

  freed_count = 0;
  hash_clear(t);
  EXPECT_EQ(freed_count, 29);
  EXPECT_EQ(hash_get_n_entries(t), 0u);
  EXPECT_EQ(hash_get_n_buckets_used(t), 0u);
  EXPECT_EQ(hash_get_first(t), nullptr);
  EXPECT_TRUE(hash_table_ok(t));
  size_t n_buckets = hash_get_n_buckets(t);

  // The cleared table works on, from its recycled cells.
  for (size_t i = 0; i < 20; i++)
    hash_insert(t, new_value(i));
  EXPECT_EQ(hash_get_n_buckets(t), n_buckets);
  EXPECT_EQ(hash_get_n_entries(t), 20u);
  freed_count = 0;
  hash_free(t);
  EXPECT_EQ(freed_count, 20);
}

TEST(Hash, StatisticsText)
{
  Hash_table *t = hash_initialize(10, nullptr, value_hasher, value_comparator, nullptr);
  ASSERT_NE(t, nullptr);
  size_t a = 1, b = 14, c = 27, d = 5;
  hash_insert(t, &a);
  hash_insert(t, &b);
  hash_insert(t, &c);
  hash_insert(t, &d);
  EXPECT_EQ(hash_get_max_bucket_length(t), 3u);

  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  hash_print_statistics(t, stream);
  ASSERT_EQ(fclose(stream), 0);
  EXPECT_STREQ(text, "# entries:         4\n"
                     "# buckets:         13\n"
                     "# buckets used:    2 (15.38%)\n"
                     "max bucket length: 3\n");
  free(text);
  hash_free(t);
}

TEST(Hash, StringHasher)
{
  struct Case {
    const char *s;
    size_t n, value;
  } cases[] = {
      {"", 13, 0},
      {"a", 1000, 97},
      {"ab", 1000, (97 * 31 + 98) % 1000},
      {"ab", 7, ((97 % 7) * 31 + 98) % 7},
      {"\xff", 1000, 255}, // bytes count unsigned
  };
  for (const auto &c : cases)
    EXPECT_EQ(hash_string(c.s, c.n), c.value) << c.s << " " << c.n;
}

TEST(Hash, DefaultHasherAndComparatorUsePointers)
{
  Hash_table *t = hash_initialize(0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  size_t a = 7, a2 = 7;
  EXPECT_EQ(hash_insert(t, &a), &a);
  EXPECT_EQ(hash_insert(t, &a2), &a2); // equal value, other pointer: another entry
  EXPECT_EQ(hash_get_n_entries(t), 2u);
  EXPECT_EQ(hash_lookup(t, &a), &a);
  EXPECT_EQ(hash_delete(t, &a2), &a2);
  EXPECT_EQ(hash_lookup(t, &a2), nullptr);
  hash_free(t);
}

using HashDeathTest = ::testing::Test;

TEST_F(HashDeathTest, ProgrammingErrorsAbort)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  size_t a = 1;
  EXPECT_DEATH(
      {
        Hash_table *t = hash_initialize(0, nullptr, out_of_range_hasher, nullptr, nullptr);
        hash_insert(t, &a);
      },
      "");
  EXPECT_DEATH(
      {
        Hash_table *t = hash_initialize(0, nullptr, nullptr, nullptr, nullptr);
        hash_insert(t, nullptr);
      },
      "");
}

} // namespace
} // namespace qs

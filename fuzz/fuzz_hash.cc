// Fuzzes the hash table against a reference set under a random sequence of
// insertions, lookups, deletions, rehashes, clears, walks and injected
// allocation failures. After every step the table must hold exactly the
// reference's entries (the stored pointers, found by lookup and by every
// walk), its counts must match a recount made here from the hasher, and
// growth and shrinking must give the slot counts that the sizing rules give.
//
// Input: a tuning byte, a hasher byte, an initial size byte, then two bytes
// per step (operation, argument).
#include "hash.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int NKEYS = 128;

// Two distinct entries per key: with a comparator they are equal, with
// pointer identity they are not.
struct Item {
  int key;
  char name[8];
};
Item items[NKEYS][2];

const Item *item_of(uint8_t arg)
{
  return &items[arg % NKEYS][arg / NKEYS];
}

size_t key_hasher(const void *e, size_t n)
{
  return static_cast<const Item *>(e)->key % n;
}

// Five slots at most, so chains get long and growth (decided by used
// slots) never comes.
size_t crowding_hasher(const void *e, size_t n)
{
  return static_cast<const Item *>(e)->key % 5 % n;
}

size_t name_hasher(const void *e, size_t n)
{
  return qs::hash_string(static_cast<const Item *>(e)->name, n);
}

bool key_comparator(const void *a, const void *b)
{
  return static_cast<const Item *>(a)->key == static_cast<const Item *>(b)->key;
}

// The sizing rules' own values, to check the table's defaults as well.
const qs::Hash_tuning expected_default = {0.0f, 1.0f, 0.8f, 1.414f, false};
const qs::Hash_tuning shrinking = {0.3f, 0.5f, 0.8f, 1.5f, false};
const qs::Hash_tuning shrinking_slots = {0.2f, 0.6f, 0.7f, 2.0f, true};
const qs::Hash_tuning growing_slots = {0.0f, 1.0f, 0.5f, 1.2f, true};
const qs::Hash_tuning invalid = {0.0f, 1.0f, 1.0f, 1.5f, false};
const qs::Hash_tuning *const tunings[] = {nullptr, &shrinking, &shrinking_slots, &growing_slots,
                                          &invalid};

size_t rotr3(size_t x)
{
  return x >> 3 | x << (sizeof x * 8 - 3);
}

size_t ref_hash_string(const char *s, size_t n)
{
  size_t v = 0;
  for (; *s; s++)
    v = (v * 31 + static_cast<unsigned char>(*s)) % n;
  return v;
}

bool is_prime(size_t c)
{
  for (size_t d = 3; d * d <= c; d += 2)
    if (c % d == 0)
      return false;
  return true;
}

size_t ref_bucket_size(size_t candidate, const qs::Hash_tuning *t)
{
  if (!t->is_n_buckets) {
    float q = static_cast<float>(candidate) / t->growth_threshold;
    if (q >= static_cast<float>(SIZE_MAX))
      return 0;
    candidate = static_cast<size_t>(q);
  }
  if (candidate < 10)
    candidate = 10;
  candidate |= 1;
  while (candidate != SIZE_MAX && !is_prime(candidate))
    candidate += 2;
  return candidate > SIZE_MAX / sizeof(void *) ? 0 : candidate;
}

struct Model {
  int hasher_kind;                    // 0 key, 1 crowding, 2 name, 3 the table's default
  const qs::Hash_tuning *tuning;      // never null: the defaults are expected_default
  std::map<int, const Item *> stored; // identity -> the stored entry
  bool failing = false;               // allocation failures are being injected

  int identity(const Item *e) const
  {
    return hasher_kind == 3 ? e->key * 2 + (e == &items[e->key][1]) : e->key;
  }

  size_t slot(const Item *e, size_t n) const
  {
    switch (hasher_kind) {
    case 0:
      return e->key % n;
    case 1:
      return e->key % 5 % n;
    case 2:
      return ref_hash_string(e->name, n);
    default:
      return rotr3(reinterpret_cast<size_t>(e)) % n;
    }
  }

  // Entries per slot under N slots, as the hasher spreads them.
  [[clang::no_sanitize("coverage")]] std::vector<size_t> chains(size_t n) const
  {
    std::vector<size_t> per_slot(n, 0);
    for (auto &kv : stored)
      per_slot[slot(kv.second, n)]++;
    return per_slot;
  }
};

size_t freed;
bool count_and_stop_after(void *, void *limit)
{
  return (*static_cast<size_t *>(limit))-- > 0;
}
void counting_freer(void *)
{
  freed++;
}

// The table holds exactly the model's entries, by every way of reaching them.
// Run after every step, so it is kept out of the coverage instrumentation:
// its loops would slow each run several times over and guide nothing.
[[clang::no_sanitize("coverage")]] void check_table(const qs::Hash_table *t, const Model &m,
                                                    uint8_t arg)
{
  size_t n = qs::hash_get_n_buckets(t);
  size_t entries = qs::hash_get_n_entries(t);
  FUZZ_CHECK(qs::hash_table_ok(t), "hash_table_ok is false");
  FUZZ_CHECK(n >= 11 && is_prime(n), "%zu slots: not a prime of at least 11", n);
  FUZZ_CHECK(entries == m.stored.size(), "%zu entries, the reference has %zu", entries,
             m.stored.size());
  std::vector<size_t> per_slot = m.chains(n);
  size_t used = 0, longest = 0;
  for (size_t len : per_slot) {
    used += len > 0;
    longest = len > longest ? len : longest;
  }
  FUZZ_CHECK(qs::hash_get_n_buckets_used(t) == used, "%zu used slots, the hasher gives %zu",
             qs::hash_get_n_buckets_used(t), used);
  FUZZ_CHECK(qs::hash_get_max_bucket_length(t) == longest, "longest chain %zu, expected %zu",
             qs::hash_get_max_bucket_length(t), longest);
  for (auto &kv : m.stored)
    FUZZ_CHECK(qs::hash_lookup(t, kv.second) == kv.second, "entry %d is not found", kv.first);

  // The walk meets every stored entry once, and nothing else.
  std::vector<void *> walk;
  std::vector<bool> seen(2 * NKEYS, false);
  for (void *e = qs::hash_get_first(t); e; e = qs::hash_get_next(t, e)) {
    FUZZ_CHECK(walk.size() < entries, "the walk goes past %zu entries", entries);
    auto *item = static_cast<const Item *>(e);
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(item) - reinterpret_cast<uintptr_t>(items) <
                   sizeof items,
               "the walk gives a pointer that was never inserted");
    int id = m.identity(item);
    auto it = m.stored.find(id);
    FUZZ_CHECK(it != m.stored.end() && it->second == e && !seen[id],
               "the walk gives entry %d, which is %s", id, seen[id] ? "seen before" : "not stored");
    seen[id] = true;
    walk.push_back(e);
  }
  FUZZ_CHECK(walk.size() == entries, "the walk gave %zu entries of %zu", walk.size(), entries);

  size_t room = arg % (entries + 2);
  std::vector<void *> buf(room + 1, nullptr);
  size_t got = qs::hash_get_entries(t, buf.data(), room);
  FUZZ_CHECK(got == (room < entries ? room : entries) && buf[got] == nullptr &&
                 std::equal(buf.begin(), buf.begin() + got, walk.begin()),
             "hash_get_entries with room for %zu gave %zu, not the walk's start", room, got);

  size_t limit = arg % (entries + 1);
  size_t left = limit;
  size_t done = qs::hash_do_for_each(t, count_and_stop_after, &left);
  FUZZ_CHECK(done == limit, "hash_do_for_each stopping after %zu counted %zu", limit, done);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  for (int k = 0; k < NKEYS; k++)
    for (int c = 0; c < 2; c++) {
      items[k][c].key = k;
      snprintf(items[k][c].name, sizeof items[k][c].name, "k%d", k);
    }
  const qs::Hash_tuning &d = qs::default_tuning;
  if (memcmp(&d, &expected_default, sizeof d) != 0) {
    fprintf(stderr, "default_tuning is not {0, 1, 0.8, 1.414, false}\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3)
    return 0;
  qs::hash_test_fail_allocations_after(-1);
  Model m;
  const qs::Hash_tuning *tuning = tunings[data[0] % (sizeof tunings / sizeof tunings[0])];
  m.tuning = tuning ? tuning : &expected_default;
  m.hasher_kind = data[1] % 4;
  static const qs::Hash_hasher hashers[] = {key_hasher, crowding_hasher, name_hasher, nullptr};
  qs::Hash_hasher hasher = hashers[m.hasher_kind];
  qs::Hash_comparator comparator = m.hasher_kind == 3 ? nullptr : key_comparator;

  qs::Hash_table *t = qs::hash_initialize(data[2], tuning, hasher, comparator, counting_freer);
  if (tuning == &invalid) {
    FUZZ_CHECK(t == nullptr, "a tuning with growth threshold 1.0 was accepted");
    return 0;
  }
  FUZZ_CHECK(t != nullptr, "hash_initialize(%d) failed", data[2]);
  FUZZ_CHECK(qs::hash_get_n_buckets(t) == ref_bucket_size(data[2], m.tuning),
             "hash_initialize(%d) made %zu slots, expected %zu", data[2], qs::hash_get_n_buckets(t),
             ref_bucket_size(data[2], m.tuning));

  for (size_t pos = 3; pos + 1 < size; pos += 2) {
    uint8_t op = data[pos], arg = data[pos + 1];
    const Item *e = item_of(arg);
    auto found = m.stored.find(m.identity(e));
    const Item *present = found == m.stored.end() ? nullptr : found->second;
    size_t n = qs::hash_get_n_buckets(t);
    size_t used = qs::hash_get_n_buckets_used(t);

    switch (op % 8) {
    case 0:
    case 1: {
      // Where an insertion of a new entry leaves the slot count.
      const qs::Hash_tuning *tt = m.tuning;
      size_t n_after = n;
      if (!present && static_cast<float>(used) > tt->growth_threshold * static_cast<float>(n)) {
        float grown = static_cast<float>(n) * tt->growth_factor;
        if (!tt->is_n_buckets)
          grown *= tt->growth_threshold;
        n_after = ref_bucket_size(static_cast<size_t>(grown), tt);
      }
      int r;
      const void *matched = nullptr;
      if (op % 8 == 0) {
        void *s = qs::hash_insert(t, e);
        r = s == nullptr ? -1 : s == e && !present ? 1 : 0;
        matched = s;
        FUZZ_CHECK(!present || s == present, "hash_insert of a present key gave another entry");
      } else {
        r = qs::hash_insert_if_absent(t, e, op & 8 ? nullptr : &matched);
        FUZZ_CHECK(!present || (r == 0 && matched == (op & 8 ? nullptr : present)),
                   "hash_insert_if_absent of a present key gave %d", r);
      }
      if (!present) {
        FUZZ_CHECK(r == 1 || (r == -1 && m.failing), "inserting a new key gave %d", r);
        if (r == 1)
          m.stored[m.identity(e)] = e;
        size_t now = qs::hash_get_n_buckets(t);
        FUZZ_CHECK(now == n_after || (r == -1 && now == n),
                   "an insertion into %zu slots (%zu used) left %zu slots, expected %zu", n, used,
                   now, n_after);
      }
      break;
    }
    case 2:
      FUZZ_CHECK(qs::hash_lookup(t, e) == present, "hash_lookup of key %d is wrong", e->key);
      break;
    case 3: {
      void *r = qs::hash_delete(t, e);
      FUZZ_CHECK(r == present, "hash_delete of key %d gave the wrong entry", e->key);
      if (!present)
        break;
      size_t s = m.slot(e, n);
      size_t in_slot = 0;
      for (auto &kv : m.stored)
        in_slot += m.slot(kv.second, n) == s;
      m.stored.erase(m.identity(e));
      size_t n_after = n;
      const qs::Hash_tuning *tt = m.tuning;
      if (in_slot == 1 &&
          static_cast<float>(used - 1) < tt->shrink_threshold * static_cast<float>(n)) {
        float shrunk = static_cast<float>(n) * tt->shrink_factor;
        if (!tt->is_n_buckets)
          shrunk *= tt->growth_threshold;
        n_after = ref_bucket_size(static_cast<size_t>(shrunk), tt);
      }
      size_t now = qs::hash_get_n_buckets(t);
      FUZZ_CHECK(now == n_after || (m.failing && now == n),
                 "a deletion from %zu slots (%zu used) left %zu slots, expected %zu", n, used, now,
                 n_after);
      break;
    }
    case 4: {
      // Sizes whose slot count is found quickly, and one far too large.
      size_t candidate = arg == 255 ? SIZE_MAX : static_cast<size_t>(arg) * (op >> 3 & 3);
      size_t want = ref_bucket_size(candidate, m.tuning);
      bool ok = qs::hash_rehash(t, candidate);
      size_t now = qs::hash_get_n_buckets(t);
      if (want == 0)
        FUZZ_CHECK(!ok && now == n, "hash_rehash(%zu) did not fail", candidate);
      else
        FUZZ_CHECK((ok && now == want) || (!ok && m.failing && now == n),
                   "hash_rehash(%zu) gave %d with %zu slots, expected %zu", candidate, ok, now,
                   want);
      break;
    }
    case 5:
      m.failing = arg < 128;
      qs::hash_test_fail_allocations_after(m.failing ? arg % 8 : -1);
      break;
    case 6:
      if (op & 8) {
        freed = 0;
        qs::hash_clear(t);
        FUZZ_CHECK(freed == m.stored.size() && qs::hash_get_n_buckets(t) == n,
                   "hash_clear freed %zu of %zu entries", freed, m.stored.size());
        m.stored.clear();
      }
      break;
    default:
      break;
    }
    check_table(t, m, arg);
  }

  qs::hash_test_fail_allocations_after(-1);
  freed = 0;
  size_t left = m.stored.size();
  qs::hash_free(t);
  FUZZ_CHECK(freed == left, "hash_free freed %zu of %zu entries", freed, left);
  return 0;
}

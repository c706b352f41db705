#include "hash-pjw.h"

#include <cstdint>

namespace qs {

size_t hash_pjw(const char *x, size_t tablesize)
{
  uint64_t h = 0;
  // Bytes count as signed chars, so bytes of 128 and more subtract; names
  // hashed elsewhere with the same rule land in the same slots.
  for (const char *s = x; *s; s++) {
    int64_t c = static_cast<signed char>(*s); // NOLINT(bugprone-signed-char-misuse)
    h = ((h << 9) | (h >> 55)) + static_cast<uint64_t>(c);
  }
  return static_cast<size_t>(h % tablesize);
}

} // namespace qs

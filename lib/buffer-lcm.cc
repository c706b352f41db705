#include "buffer-lcm.h"

#include <algorithm>
#include <cstdint>

namespace qs {

size_t gcd(size_t u, size_t v)
{
  while (v != 0) {
    size_t t = u % v;
    u = v;
    v = t;
  }
  return u;
}

size_t lcm(size_t u, size_t v)
{
  if (u == 0 || v == 0)
    return 0;
  return u * (v / gcd(u, v));
}

size_t buffer_lcm(size_t a, size_t b, size_t lcm_max)
{
  size_t size;
  if (a == 0)
    size = b != 0 ? b : 8192;
  else if (b == 0)
    size = a;
  else {
    size_t q = a / gcd(a, b);
    size_t l = q * b;
    // The division undoes the multiplication only when it did not wrap.
    if (l <= lcm_max && l / b == q)
      return l;
    size = a;
  }
  return std::min(size, lcm_max);
}

void *ptr_align(const void *ptr, size_t alignment)
{
  // The distance to the next multiple, computed on the address so that no
  // pointer is formed beyond the one returned.
  size_t rem = reinterpret_cast<uintptr_t>(ptr) % alignment;
  char *p = const_cast<char *>(static_cast<const char *>(ptr));
  return rem == 0 ? p : p + (alignment - rem);
}

} // namespace qs

// Sizes and alignment of copy buffers.
#ifndef QS_BUFFER_LCM_H
#define QS_BUFFER_LCM_H

#include <cstddef>

namespace qs {

// Greatest common divisor of U and V (Euclid); gcd(u, 0) is u.
size_t gcd(size_t u, size_t v);

// Least common multiple of U and V; 0 when either is 0. The caller makes sure
// it fits in a size.
size_t lcm(size_t u, size_t v);

// A buffer size suitable for blocks of A and B bytes: their least common
// multiple when it is at most LCM_MAX and does not overflow, otherwise A
// (B when A is 0, 8192 when both are 0), never more than LCM_MAX.
size_t buffer_lcm(size_t a, size_t b, size_t lcm_max);

// PTR rounded up to the next multiple of ALIGNMENT (which must be non-zero).
void *ptr_align(const void *ptr, size_t alignment);

} // namespace qs

#endif

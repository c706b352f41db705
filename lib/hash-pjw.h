// A text hasher that spreads file names over the slots of a hash table.
#ifndef QS_HASH_PJW_H
#define QS_HASH_PJW_H

#include <cstddef>

namespace qs {

// Hash of the text X reduced modulo TABLESIZE (0 for the empty text): each
// byte, taken as a signed value, is added to the running 64-bit value after
// rotating it left by 9 bits.
size_t hash_pjw(const char *x, size_t tablesize);

} // namespace qs

#endif

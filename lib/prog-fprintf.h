// Progress lines signed with the program name.
#ifndef QS_PROG_FPRINTF_H
#define QS_PROG_FPRINTF_H

#include <cstdio>

namespace qs {

// Writes "PROGRAM: MESSAGE\n" to FP; no flush, no error text.
[[gnu::format(printf, 2, 3)]] void prog_fprintf(FILE *fp, const char *format, ...);

} // namespace qs

#endif

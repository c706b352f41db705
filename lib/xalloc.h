// Allocation that never returns a null pointer for a non-zero size: running
// out of memory ends the program with "memory exhausted" (status 1).
#ifndef QS_XALLOC_H
#define QS_XALLOC_H

#include <cstddef>

namespace qs {

[[noreturn]] void xalloc_die();

void *xmalloc(size_t n);
void *xrealloc(void *p, size_t n);  // n == 0 with p != null frees p, returns null
void *xnmalloc(size_t n, size_t s); // n * s bytes; overflow is exhaustion
void *xnrealloc(void *p, size_t n, size_t s);
char *xcharalloc(size_t n);
void *xmemdup(const void *p, size_t s);
char *xstrdup(const char *s);

// Makes operator new end the program through xalloc_die when it fails.
void xalloc_install_new_handler();

} // namespace qs

#endif

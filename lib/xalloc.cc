/*
 * Wraps the C allocator so that callers need no null checks: each failure goes to xalloc_die, and
 * the array, string and copy helpers all build on xmalloc or xrealloc.
 */
#include "xalloc.h"

#include "error.h"
#include "system.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qs {

void xalloc_die()
{
  error(exit_failure, 0, "%s", _("memory exhausted"));
  // error() exits; should it ever return, do not go on.
  abort();
}

void *xmalloc(size_t n)
{
  void *p = malloc(n);
  // malloc(0) may return null without having failed.
  if (p == nullptr && n != 0)
    xalloc_die();
  return p;
}

void *xrealloc(void *p, size_t n)
{
  if (n == 0 && p != nullptr) {
    free(p);
    return nullptr;
  }
  p = realloc(p, n);
  if (p == nullptr && n != 0)
    xalloc_die();
  return p;
}

void *xnmalloc(size_t n, size_t s)
{
  // Dividing avoids the overflow being tested for: with s = 8, any n above SIZE_MAX / 8 would wrap
  // to a small block.
  if (s != 0 && SIZE_MAX / s < n)
    xalloc_die();
  return xmalloc(n * s);
}

void *xnrealloc(void *p, size_t n, size_t s)
{
  if (s != 0 && SIZE_MAX / s < n)
    xalloc_die();
  return xrealloc(p, n * s);
}

char *xcharalloc(size_t n)
{
  return static_cast<char *>(xmalloc(n));
}

void *xmemdup(const void *p, size_t s)
{
  return memcpy(xmalloc(s), p, s);
}

char *xstrdup(const char *s)
{
  return static_cast<char *>(xmemdup(s, strlen(s) + 1));
}

void xalloc_install_new_handler()
{
  std::set_new_handler([] { xalloc_die(); });
}

} // namespace qs

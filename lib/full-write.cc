#include "full-write.h"

#include "safe-read.h"

#include <cerrno>

namespace qs {

size_t full_write(int fd, const void *buf, size_t count)
{
  size_t total = 0;
  const char *ptr = static_cast<const char *>(buf);
  while (count > 0) {
    size_t n = safe_write(fd, ptr, count);
    if (n == SAFE_WRITE_ERROR)
      break;
    if (n == 0) {
      // A write that accepts nothing would repeat forever; the device is full.
      errno = ENOSPC;
      break;
    }
    total += n;
    ptr += n;
    count -= n;
  }
  return total;
}

size_t full_read(int fd, void *buf, size_t count)
{
  size_t total = 0;
  char *ptr = static_cast<char *>(buf);
  while (count > 0) {
    size_t n = safe_read(fd, ptr, count);
    if (n == SAFE_READ_ERROR)
      break;
    if (n == 0) {
      // End of file: errno 0 tells the caller it was not an error.
      errno = 0;
      break;
    }
    total += n;
    ptr += n;
    count -= n;
  }
  return total;
}

} // namespace qs

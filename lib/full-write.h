// Complete transfers: keep reading or writing until the whole count is done.
#ifndef QS_FULL_WRITE_H
#define QS_FULL_WRITE_H

#include <cstddef>

namespace qs {

// Writes all COUNT bytes of BUF to FD through safe_write. Returns the number
// of bytes written; less than COUNT means an error, with errno set (ENOSPC
// when the system accepted no bytes).
size_t full_write(int fd, const void *buf, size_t count);

// Reads COUNT bytes from FD into BUF through safe_read. Returns the number of
// bytes read; less than COUNT means an error (errno set) or end of file
// (errno 0).
size_t full_read(int fd, void *buf, size_t count);

} // namespace qs

#endif

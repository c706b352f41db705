// One read or write, restarted after an interruption.
#ifndef QS_SAFE_READ_H
#define QS_SAFE_READ_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace qs {

// The error result of safe_read and safe_write (the all-ones size).
constexpr size_t SAFE_READ_ERROR = SIZE_MAX;
constexpr size_t SAFE_WRITE_ERROR = SIZE_MAX;

// The largest count the transfers fall back to when the system refuses a
// larger one with EINVAL: the largest int rounded down to a multiple of 8192.
constexpr size_t SYS_BUFSIZE_MAX = 0x7FFFE000;

// One read of up to COUNT bytes from FD into BUF: the byte count (0 at end of
// file), or SAFE_READ_ERROR with errno set. EINTR is retried; EINVAL for a
// count above SYS_BUFSIZE_MAX is retried with that count.
size_t safe_read(int fd, void *buf, size_t count);

// One write of up to COUNT bytes of BUF to FD: the byte count written, or
// SAFE_WRITE_ERROR with errno set. Retries as safe_read does.
size_t safe_write(int fd, const void *buf, size_t count);

// For tests: the calls behind safe_read and safe_write. Each setter installs
// FN (nullptr restores the system call) and returns the one it replaces.
using read_call = ssize_t (*)(int fd, void *buf, size_t count);
using write_call = ssize_t (*)(int fd, const void *buf, size_t count);
read_call set_safe_read_call(read_call fn);
write_call set_safe_write_call(write_call fn);

} // namespace qs

#endif

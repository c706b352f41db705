#include "safe-read.h"

#include <cerrno>
#include <unistd.h>

namespace qs {

namespace {

read_call read_fn = ::read;
write_call write_fn = ::write;

// The retry rules shared by both directions. Some kernels refuse a count
// that does not fit in an int with EINVAL instead of transferring less, so
// such a count is lowered once to the largest one they all accept.
template <typename Call, typename Buf> size_t transfer(Call call, int fd, Buf buf, size_t count)
{
  for (;;) {
    ssize_t result = call(fd, buf, count);
    if (result >= 0)
      return static_cast<size_t>(result);
    if (errno == EINTR)
      continue;
    if (errno == EINVAL && count > SYS_BUFSIZE_MAX) {
      count = SYS_BUFSIZE_MAX;
      continue;
    }
    return SIZE_MAX;
  }
}

} // namespace

size_t safe_read(int fd, void *buf, size_t count)
{
  return transfer(read_fn, fd, buf, count);
}

size_t safe_write(int fd, const void *buf, size_t count)
{
  return transfer(write_fn, fd, buf, count);
}

read_call set_safe_read_call(read_call fn)
{
  read_call old = read_fn;
  read_fn = fn != nullptr ? fn : ::read;
  return old;
}

write_call set_safe_write_call(write_call fn)
{
  write_call old = write_fn;
  write_fn = fn != nullptr ? fn : ::write;
  return old;
}

} // namespace qs

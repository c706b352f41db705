// A move-only owner of one file descriptor.
#ifndef QS_FD_H
#define QS_FD_H

#include <cerrno>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace qs {

// Holds one open descriptor (or none, -1). The normal path closes it with
// close() and checks the result; the destructor only tidies up after an
// error path, closing what is still open without touching errno.
class Fd {
public:
  Fd() = default;
  // Takes ownership of FD (-1: holds nothing).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd()
  {
    reset();
  }

  // The descriptor, or -1.
  int get() const noexcept
  {
    return fd_;
  }
  // Whether a descriptor is held.
  explicit operator bool() const noexcept
  {
    return fd_ >= 0;
  }
  // Gives up ownership: returns the descriptor (or -1) and holds nothing.
  int release() noexcept
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor: 0, or -1 with errno from close. Holding nothing
  // is 0. Afterwards nothing is held, whatever the result.
  int close() noexcept
  {
    int fd = release();
    return fd < 0 ? 0 : ::close(fd);
  }
  // Closes what is held (errno kept) and takes FD instead.
  void reset(int fd = -1) noexcept
  {
    if (fd_ >= 0) {
      int e = errno;
      ::close(fd_);
      errno = e;
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// The attribute calls for a descriptor, which may be path-only (O_PATH):
// fchownat, fchmodat2 or utimensat on the descriptor itself (AT_EMPTY_PATH),
// or where the kernel lacks that, the file reopened through /proc/self/fd.
// Never through a name. 0, or -1 with errno.
int fd_chown(int fd, uid_t owner, gid_t group);
int fd_chmod(int fd, mode_t mode);
// TS as for fdutimens (markers allowed with a readable descriptor).
int fd_utimens(int fd, const struct timespec ts[2]);

} // namespace qs

#endif

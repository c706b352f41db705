// Reading a list of names for --pairs-from.
#include "pairs.h"

#include "fcntl-safer.h"
#include "safe-read.h"
#include "xalloc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qs {

NameList::~NameList()
{
  free(buf_);
}

int NameList::open(const char *name, bool zero)
{
  sep_ = zero ? '\0' : '\n';
  if (strcmp(name, "-") == 0) {
    fd_ = STDIN_FILENO;
  } else {
    file_ = Fd(open_safer(name, O_RDONLY | O_CLOEXEC));
    if (!file_)
      return -1;
    fd_ = file_.get();
  }
  buf_ = xcharalloc(BLOCK_SIZE);
  return 0;
}

long NameList::fill()
{
  size_t n = safe_read(fd_, buf_, BLOCK_SIZE);
  if (n == SAFE_READ_ERROR)
    return -1;
  pos_ = 0;
  len_ = n;
  return static_cast<long>(n);
}

int NameList::next(std::string &out)
{
  out.clear();
  if (broken_ != 0)
    return broken_;
  bool started = false; // some byte of this name (or its separator) was seen
  for (;;) {
    if (pos_ == len_) {
      if (eof_)
        return started ? 1 : 0;
      long n = fill();
      if (n < 0)
        return -1;
      if (n == 0) {
        eof_ = true;
        continue;
      }
    }
    started = true;
    const char *start = buf_ + pos_;
    size_t avail = len_ - pos_;
    const char *end = static_cast<const char *>(memchr(start, sep_, avail));
    size_t take = end ? static_cast<size_t>(end - start) : avail;
    // A name is handed to the system as a C string: a null byte inside a
    // line would silently cut it short.
    if (sep_ != '\0' && memchr(start, '\0', take) != nullptr)
      return broken_ = -2;
    // An endless line must not be held whole.
    if (take > PATH_MAX - out.size()) {
      out.clear();
      return broken_ = -3;
    }
    out.append(start, take);
    pos_ += take;
    if (end) {
      pos_++;
      return 1;
    }
  }
}

int NameList::close()
{
  fd_ = -1;
  return file_.close();
}

} // namespace qs

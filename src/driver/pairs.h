// Reading a list of names, one at a time, for --pairs-from.
#ifndef QS_PAIRS_H
#define QS_PAIRS_H

#include "fd.h"

#include <cstddef>
#include <string>

namespace qs {

// A list of names read from a file or standard input as it is processed: one
// block of the file is held at a time, plus the name being returned (at most
// PATH_MAX bytes), so the memory used grows neither with the list's length
// nor with the length of a line. Names are separated by a newline or, for a
// NUL-separated list, by a null byte, and are returned verbatim (no
// trimming, no comments); an empty line is an empty name. A last name
// without a separator after it counts; a separator at the very end adds no
// empty name.
class NameList {
public:
  NameList() = default;
  NameList(const NameList &) = delete;
  NameList &operator=(const NameList &) = delete;
  ~NameList();

  // Opens NAME ("-" is standard input, which is read but never closed).
  // ZERO: names end with a null byte instead of a newline. 0, or -1 with
  // errno.
  int open(const char *name, bool zero);

  // Reads the next name into OUT: 1 for a name, 0 at the end of the list
  // (OUT empty), -1 with errno when reading fails, -2 for a name with a null
  // byte in a newline-separated list (it cannot be passed to the system
  // whole), and -3 for a name longer than PATH_MAX bytes (no system call
  // takes it; reading stops at the byte that makes it too long). After -2
  // or -3 every call returns the same.
  int next(std::string &out);

  // Closes the list; 0, or -1 with errno from closing a file that was opened
  // by name (the end of the list has then still been seen).
  int close();

private:
  // Reads the next block into buf_; the byte count, 0 at end, -1 with errno.
  long fill();

  static constexpr size_t BLOCK_SIZE = size_t{64} * 1024;
  Fd file_;     // a list opened by name
  int fd_ = -1; // the descriptor read: file_'s, or standard input's
  char sep_ = '\n';
  char *buf_ = nullptr; // BLOCK_SIZE bytes
  size_t pos_ = 0;      // next unread byte of buf_
  size_t len_ = 0;      // bytes in buf_
  bool eof_ = false;
  int broken_ = 0; // -2 or -3 once returned
};

} // namespace qs

#endif

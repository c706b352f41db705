// Objects of static storage that are never destroyed: what they hold goes
// with the process. No destructor of theirs is registered or runs at exit,
// so that a short run does not reach their code on its way out.
#ifndef QS_UNENDING_H
#define QS_UNENDING_H

#include <new>

namespace qs {

template <class T> class Unending {
public:
  Unending()
  {
    new (bytes_) T();
  }
  Unending(const Unending &) = delete;
  Unending &operator=(const Unending &) = delete;
  T &value()
  {
    return *std::launder(reinterpret_cast<T *>(bytes_));
  }

private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

} // namespace qs

#endif

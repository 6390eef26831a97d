// Scoped lock: the constructor calls lock() on the object, the destructor
// unlock(). Works for Mutex, NonReentrantMutex, ConditionVariable and any
// class with lock()/unlock() (the callout server's own lock, for one).
#pragma once

namespace qmx {
namespace support {

template <class T>
class Guard {
 public:
  explicit Guard(T& lockable) : lockable_(lockable) { lockable_.lock(); }
  ~Guard() { lockable_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  T& lockable_;
};

}  // namespace support
}  // namespace qmx

// Base of objects shared between threads and held through SmartPtr<T>.
//
// The count is the number of holders; it starts at 0 and changes only
// atomically. The holder whose release brings it to 0 calls dispose(), which
// deletes the object unless a subclass disposes otherwise (pooled messages
// return to their pool). A class may have ReferenceCounted as a second base.
#pragma once

#include <cstdint>

#include "foundation/Support/OS/InterLocked.h"

namespace qmx {
namespace support {

class ReferenceCounted {
 public:
  ReferenceCounted() = default;
  // A copy is a new object: it starts without holders.
  ReferenceCounted(const ReferenceCounted&) : count_(0) {}
  ReferenceCounted& operator=(const ReferenceCounted&) { return *this; }
  virtual ~ReferenceCounted() = default;

  virtual void dispose() { delete this; }

  void incrementReference() { InterLockedIncrement(&count_); }
  // Takes a reference only while somebody holds one: false, with the count
  // left at 0, once the last holder has let go. The object's disposal may then
  // be under way, and a count raised from 0 and lowered again would start a
  // second one.
  bool incrementReferenceIfHeld() { return InterLockedIncrementIfPositive(&count_); }
  // Lowers the count and returns the new value; does not dispose.
  int32_t decrementReference() { return InterLockedDecrement(&count_); }
  // Takes `n` references (n > 0) in one step, for a holder that hands them
  // on one by one (StockedPtr); only a holder that already has one may.
  void addReferences(int32_t n) { InterLockedAdd(&count_, n); }
  // Gives back `n` references (n > 0) in one step and returns the new count;
  // does not dispose: at 0 the caller disposes, as after a last release.
  int32_t releaseReferences(int32_t n) { return InterLockedAdd(&count_, -n); }
  int32_t referenceCount() const { return InterLockedRead(&count_); }

 private:
  int32_t count_ = 0;
};

}  // namespace support
}  // namespace qmx

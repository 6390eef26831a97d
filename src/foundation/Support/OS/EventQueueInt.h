// The event queue's internal interface, as far as reference counting goes.
// The event framework implements it.
//
// SmartPtr releases an EventQueueInt (or anything derived from it) through
// decrementCount() instead of the plain count release: the queue lowers its
// count under its notification mutex, wakes its waiters and notifies its
// group and notification client when the count reaches 1, and disposes of
// itself at 0.
//
// ReferenceCounted is a virtual base here so that an event queue class that
// also reaches ReferenceCounted through its public interface can share one
// count (derive that path virtually as well).
#pragma once

#include "foundation/Support/OS/ReferenceCounted.h"

namespace qmx {
namespace support {

class EventQueueInt : public virtual ReferenceCounted {
 public:
  virtual void decrementCount() = 0;
};

}  // namespace support
}  // namespace qmx

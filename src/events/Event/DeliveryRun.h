// Pooled events going back to their pools a run at a time from the thread
// that dispatches an event queue.
//
// When the queue's dispatching thread drops the queue's reference to an
// event it has just handed to its client and that reference is the last, a
// pooled event class may keep the event in a run of its own on that thread
// instead of giving it back to its pool at once: the event is emptied at
// once (its handle let go, as ever) and only its return to the pool waits.
// The class enlists the run's end on its first event; the thread's runs end
//   - when a delivery leaves the queue's list of taken-over events empty, so
//     a dispatch loop that stops when the queue has nothing left has given
//     everything back;
//   - when a dispatch finds no event, before it waits, and when the queue is
//     deactivated or destroyed on that thread;
//   - at the class's own bound (it ends its run when full) and when the
//     thread ends (each class gives its run back then).
// A dispatching thread that stops calling dispatch while taken-over events
// remain keeps at most one run per class out of its pool until it comes
// back. Events let go of elsewhere (a client's clone, a queue's release of
// events it never delivered) go back at once.
#pragma once

namespace qmx {
namespace common {

class DeliveryRun {
 public:
  using End = void (*)();

  // True while the calling thread drops the queue's reference to an event
  // it has just delivered.
  static bool dropping();
  // Has `end` called when the calling thread's runs end next (once however
  // often it is enlisted); false when no more classes fit, and the caller
  // then gives back at once.
  static bool enlist(End end);
  // Ends the calling thread's runs now.
  static void endAll();

  // How many classes may have a run open on one thread at a time.
  static constexpr int kClasses = 4;
};

}  // namespace common
}  // namespace qmx

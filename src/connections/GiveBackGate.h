// Keeps the allocator's give-back of free pages apart from the consumer
// that dispatches item events on its host's thread (the q front).
//
// Returning an allocator's free pages to the system walks every arena under
// its lock, for tens of milliseconds after a large backlog; a dispatch that
// allocates in the same arena meanwhile (q's objects for the records) would
// wait that long inside a callback into the host. So the give-back runs only
// while no dispatch is under way, and a dispatch that finds it running does
// not start: its caller leaves the events queued and is called again.
//
// Both sides publish their flag before they read the other's (sequentially
// consistent), so at most one of them goes ahead. Any thread; no lock.
#pragma once

namespace qmx {
namespace sessionLayer {

class GiveBackGate {
 public:
  // Consumer: true when it may dispatch now (then leaveDispatch() after);
  // false while memory is being given back.
  static bool enterDispatch();
  static void leaveDispatch();
  // Give-back: true when no dispatch is under way (then endGiveBack()
  // after); false when one is, and the give-back is tried again later.
  static bool beginGiveBack();
  static void endGiveBack();
};

}  // namespace sessionLayer
}  // namespace qmx

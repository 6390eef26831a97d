// One pass of a bus session's loop in a test, bounded by a short timer so it
// never waits longer than `ms` for an event.
#pragma once

#include <cstdint>

#include "bus/sessions/NoxSession.h"

namespace qmx {
namespace nox {

inline void cycleSessionOnce(NoxSession& session, uint32_t ms = 5) {
  // The timer clears its handle when it fires, so a fired timer is never
  // removed a second time.
  _NoxEventId* t = nullptr;
  session.AddTimer(
      &t, ms, [](void* c, _NoxEventId*) { *static_cast<_NoxEventId**>(c) = nullptr; }, &t);
  session.MainLoopCycle();
  if (t) session.RemoveTimer(t);
}

}  // namespace nox
}  // namespace qmx

#include "connections/GiveBackGate.h"

#include <atomic>

namespace qmx {
namespace sessionLayer {
namespace {

std::atomic<bool> gDispatching{false};
// A count, so two threads giving back at once leave it held until both end.
std::atomic<int> gGivingBack{0};

}  // namespace

bool GiveBackGate::enterDispatch() {
  gDispatching.store(true);
  if (gGivingBack.load() == 0) return true;
  gDispatching.store(false);
  return false;
}

void GiveBackGate::leaveDispatch() { gDispatching.store(false); }

bool GiveBackGate::beginGiveBack() {
  gGivingBack.fetch_add(1);
  if (!gDispatching.load()) return true;
  gGivingBack.fetch_sub(1);
  return false;
}

void GiveBackGate::endGiveBack() { gGivingBack.fetch_sub(1); }

}  // namespace sessionLayer
}  // namespace qmx

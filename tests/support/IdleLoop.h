// An event loop that never runs: timers are armed and cancelled on it, and
// a test fires them by hand (deactivate(), then processTimerEvent(), as the
// loop does), or runs those the clock says are due with runDue().
//
//   qmx::test::IdleLoop loop;
//   ItemRequestMgr mgr(client, false, -1, &loop, 45000, 1000);
//   loop.runDue();  // after the test clock moved past a timer
#pragma once

#include <cstdint>

#include "foundation/MainLoop/General/KVTEventNotifierImp.h"

namespace qmx {
namespace test {

class IdleLoop : public KVTEventNotifierImp {
 public:
  IdleLoop() : KVTEventNotifierImp(10) {}
  void enable() override {}
  void disable() override {}
  // Fires every timer that is due by the clock, under the notifier's lock
  // as the loop does.
  void runDue() {
    lockNotifier();
    expireEvents();
    unlockNotifier();
  }

 protected:
  void enableTimer(int32_t, int) override {}
  void disableTimer() override {}
  void enableReadNotification(int) override {}
  void disableReadNotification(int) override {}
  void enableWriteNotification(int) override {}
  void disableWriteNotification(int) override {}
  void enableExceptNotification(int) override {}
  void disableExceptNotification(int) override {}
};

}  // namespace test
}  // namespace qmx

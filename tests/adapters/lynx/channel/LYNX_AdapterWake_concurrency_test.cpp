// The wake-up that ends a wire adapter thread's wait on a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"

namespace {

namespace sl = qmx::sessionLayer;

// A timer that keeps the notifier's wait going, as a connection's
// keep-alive does: it arms itself again every time it runs.
struct KeepAlive : KVTTimerCmd {
  explicit KeepAlive(KVTEventNotifier* n) : KVTTimerCmd(n) { setIntervalMs(20); }
  void processTimerEvent() override { activate(); }
};

// The order that lost a stop: the thread decides to wait, the stop comes
// (flag off, notifier disabled), and only then does the wait start, which
// undoes the disable. The byte the stop wrote ends that wait at once; the
// notifier alone would have waited for as long as the timer kept it going.
TEST(LynxAdapterWake, AStopMadeBeforeTheWaitStartsEndsTheWait) {
  KVTSelectNotifier notifier;
  std::atomic<bool> enabled{true};
  sl::LYNX_AdapterWake wake(notifier, enabled);
  KeepAlive keepAlive(&notifier);
  keepAlive.activate();

  wake.stop();
  EXPECT_FALSE(enabled.load());
  wake.stop();  // a second stop finds the flag off and writes nothing more

  auto waited = std::async(std::launch::async, [&] { notifier.enable(); });
  const bool ended = waited.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the wait outlived the stop";
  if (!ended) notifier.disable();  // seen at the timer's next turn
  waited.get();
  keepAlive.deactivate();
}

// While the adapter runs, a byte in the pipe with the flag still on (no stop
// asked for) ends nothing: the wait goes on until a stop.
TEST(LynxAdapterWake, TheWaitGoesOnUntilAStop) {
  KVTSelectNotifier notifier;
  std::atomic<bool> enabled{true};
  sl::LYNX_AdapterWake wake(notifier, enabled);
  KeepAlive keepAlive(&notifier);
  keepAlive.activate();

  auto waited = std::async(std::launch::async, [&] { notifier.enable(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  wake.stop();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  waited.get();
  keepAlive.deactivate();
}

}  // namespace

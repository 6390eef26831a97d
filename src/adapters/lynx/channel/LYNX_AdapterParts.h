// What the wire consumer and provider adapters share: the reading of their
// message pools' settings, a message handler that keeps only the skeleton's
// per-turn steps, and the wake-up that ends their thread's wait on a stop.
#pragma once

#include <atomic>

#include "connections/Adapter/AdapterClosure.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/Support/Util/Pipe.h"

class KVTSelectNotifier;

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

// The settings of a message pool, as read (before the pool's own clamps).
struct LYNX_PoolSettings {
  long initialSize, increment, maximumSize;
  bool reset = false;
};

// Reads "initialSize", "increment" and "maximumSize" (each also with a
// capital first letter) from a pool's node, and "resetEventCreationTime"
// for the event pool; a missing node or key keeps the given default.
LYNX_PoolSettings readLynxPoolSettings(const config::ConfigTree* node, long initial, long increment,
                                       bool eventPool);

// The handler of an adapter whose connections take their requests through
// their own queues, pipes and callouts rather than the skeleton's queue.
class LYNX_TurnOnlyMsgHandler : public AdapterMsgHandler {
 public:
  LYNX_TurnOnlyMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  void processMessage(support::SmartPtr<common::Message>&) override {}
  void processClosureDestroy(AdapterClosure* c) override { mgr_.disposeRecyclableObject(c); }
  AdapterClosureMgr& closureMgr() override { return mgr_; }
  const AdapterClosureMgr& closureMgr() const override { return mgr_; }

 private:
  AdapterClosureMgr mgr_;
};

// The wake-up pipe of an adapter thread that waits in a notifier of its own
// while `enabled` holds. A stop asked for from another thread switches the
// flag and the notifier off and writes a byte, which ends the wait at once,
// also when the stop came just before the thread went into the wait: the
// wait's start undoes a disable made before it, and the wait would then last
// until a timer's turn, or for ever when no timer is left to come.
class LYNX_AdapterWake : public KVTIOClient {
 public:
  // Watches its pipe's read end in `notifier` (which outlives it).
  LYNX_AdapterWake(KVTSelectNotifier& notifier, std::atomic<bool>& enabled);
  ~LYNX_AdapterWake() override;
  LYNX_AdapterWake(const LYNX_AdapterWake&) = delete;
  LYNX_AdapterWake& operator=(const LYNX_AdapterWake&) = delete;

  // Any thread; once (later calls find the flag off and do nothing).
  void stop();
  void processIORead(int fd) override;

 private:
  KVTSelectNotifier& notifier_;
  std::atomic<bool>& enabled_;
  support::Pipe pipe_;
  bool registered_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx

// What the wire consumer and provider adapters share: the reading of their
// message pools' settings and a message handler that keeps only the
// skeleton's per-turn steps.
#pragma once

#include "connections/Adapter/AdapterClosure.h"
#include "connections/Adapter/AdapterMsgHandler.h"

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

}  // namespace sessionLayer
}  // namespace qmx

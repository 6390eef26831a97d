// The wire consumer's adapters: "LYNX_Cons_Adapter" for "LYNX" connections
// and "LYNX_Cons_AdapterEx" for "LYNX_CPROV" (non-interactive provider)
// connections, each one thread serving every connection of its kind, built
// on the adapter skeleton. The thread waits in a notifier of its own over
// the connections' channels and request pipes; a main-loop timer
// ("mainLoopTimerInterval", 100 ms, kept within 50..100000) ends each wait
// so the skeleton's turn runs the due callouts (connects, initialisations,
// deferred deletions). A callout posted from another thread waits for the
// next tick.
//
// The "LYNX" adapter owns the pool of item event messages the connections
// deliver in ("\Control\MessagePools\VELItemEventPool": initialSize /
// increment 100..20000, else 10000; maximumSize, 0 none;
// resetEventCreationTime) and the decoded response and generic message
// pools ("RespMsgPool", "GenericMsgPool": 1..20, else 10 and 1). Each size
// is read under its lower-case name, else its capitalised one. A pool node
// that is not a tree is logged and read as unconfigured. The "LYNX_CPROV"
// adapter has no pools: each event is a new message.
//
// The skeleton serves one adapter per kind, so "singleton" false is read
// but every session shares it; sessions in latency mode are served by the
// adapter's thread as well.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/RespMsgInt.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"

class KVTEventNotifier;
class KVTSelectNotifier;

namespace qmx {
namespace sessionLayer {

class VEL_Cons_Connection;

class LYNX_Cons_AdapterPackageClass : public AdapterTypePackage {
 public:
  static LYNX_Cons_AdapterPackageClass* initialize();
  static const common::QMX_String& staticName();
  bool shutdown() override;
  bool shutdownThreads() override;

 protected:
  void clearPool() override {}

 private:
  explicit LYNX_Cons_AdapterPackageClass(const Resources& resources);
};

using LYNX_Cons_PoolSettings = LYNX_PoolSettings;

class LYNX_Cons_Adapter : public AdapterSkeleton, public KVTTimerCmd {
 public:
  // The adapter of connection type `type` (6 "LYNX", 9 "LYNX_CPROV") with
  // one more reference, its thread started; null when it cannot be had.
  static LYNX_Cons_Adapter* acquire(int type);
  static void packageShutdown();
  static int adapterCount(int type);

  KVTEventNotifier* getNotifier() const;
  void addConsConnection(VEL_Cons_Connection* c);
  void dropConsConnection(VEL_Cons_Connection* c);
  // An item event message for delivery: pooled ("LYNX") or new
  // ("LYNX_CPROV").
  VELItemEventImplMsg* getVELItemEventImplMsg();
  bool isCprov() const { return cprov_; }
  int32_t mainLoopTimerInterval() const { return mainLoopTimerInterval_; }
  static LYNX_Cons_PoolSettings readPoolSettings(const config::ConfigTree* node, long initial,
                                                 long increment, bool eventPool);

  void processTimerEvent() override;
  void shutdownRequest() override;

  LYNX_Cons_Adapter(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    LYNX_Cons_AdapterPackageClass* package, bool cprov);
  ~LYNX_Cons_Adapter() override;

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void stopWaiting() override;

 private:
  void configurePools();

  const bool cprov_;
  std::unique_ptr<KVTSelectNotifier> notifier_;
  std::atomic<bool> notifierEnabled_{false};
  bool tickDue_ = false;
  int32_t mainLoopTimerInterval_ = 100;
  std::vector<VEL_Cons_Connection*> consConnections_;
  VELItemEventImplMsgPool eventPool_;
  message::RespMsgIntPool respPool_;
  message::GenericMsgIntPool genericPool_;
  bool resetCreationTime_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx

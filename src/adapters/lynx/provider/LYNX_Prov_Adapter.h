// The interactive provider's adapter ("LYNX_Prov_Adapter"): one thread for
// every "LYNX_PROV" connection of the process, built on the adapter
// skeleton. Its wait is a notifier of its own over the listening ports and
// the accepted client channels; a main-loop timer ("mainLoopTimerInterval",
// 100 ms, kept within 50..100000) ends each wait so the skeleton's turn runs
// the due callouts, which carry every deferred and timed job of the
// connections. A callout posted from another thread waits for the next
// tick; one posted with delay 0 on the adapter thread runs at once.
//
// The adapter owns the three pools client requests reach the application
// through: the solicited item events ("\Control\MessagePools\
// VELSolicitedItemEventPool": initialSize / increment 100..20000, else
// 10000; maximumSize, 0 none; resetEventCreationTime) and the decoded
// request and generic messages ("ReqMsgPool", "GenericMsgPool": 1..20,
// else 10 and 1). Each size is read under its lower-case name, else its
// capitalised one. A pool node that is not a tree is logged and read as
// absent.
//
// The skeleton serves one adapter per type, so "singleton" false is read
// (isSingleton) but every session shares the one adapter.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/ReqMsgInt.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"

class KVTEventNotifier;
class KVTSelectNotifier;

namespace qmx {
namespace sessionLayer {

class LYNX_Prov_Connection;

class LYNX_Prov_AdapterPackageClass : public AdapterTypePackage {
 public:
  // The context's package with one more reference, created on first use.
  static LYNX_Prov_AdapterPackageClass* initialize();
  static const common::QMX_String& staticName();

 protected:
  void clearPool() override {}

 private:
  explicit LYNX_Prov_AdapterPackageClass(const Resources& resources);
};

using LYNX_Prov_PoolSettings = LYNX_PoolSettings;

class LYNX_Prov_Adapter : public AdapterSkeleton {
 public:
  // The adapter with one more reference (and package reference), its thread
  // started; null when it cannot be had.
  static LYNX_Prov_Adapter* acquire();
  static void packageShutdown();
  static int shutdownThreads();
  // "singleton" of the adapter's node (true without one).
  static bool isSingleton();
  static int adapterCount();

  virtual KVTEventNotifier* getNotifier() const = 0;
  virtual void addConnection(LYNX_Prov_Connection* c) = 0;
  virtual void dropConnection(LYNX_Prov_Connection* c) = 0;
  // A pooled solicited item event; adapter thread only.
  virtual VELSolicitedItemEventImplMsg* getVELSolicitedItemEventImplMsg() = 0;
  // Gives back an event taken for a message that was then dropped.
  virtual void returnUnusedEvent(VELSolicitedItemEventImplMsg* event) = 0;

  // The pool settings of the node at `path` below the context's namespace
  // (tests read them through this).
  static LYNX_Prov_PoolSettings readPoolSettings(const config::ConfigTree* node, long initial,
                                                 long increment, logger::ComponentLogger* log,
                                                 const char* nodeName, bool eventPool);

 protected:
  using AdapterSkeleton::AdapterSkeleton;
  ~LYNX_Prov_Adapter() override = default;
};

class LYNX_Prov_AdapterImpl : public LYNX_Prov_Adapter, public KVTTimerCmd {
 public:
  LYNX_Prov_AdapterImpl(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                        LYNX_Prov_AdapterPackageClass* package);
  ~LYNX_Prov_AdapterImpl() override;

  KVTEventNotifier* getNotifier() const override;
  void addConnection(LYNX_Prov_Connection* c) override;
  void dropConnection(LYNX_Prov_Connection* c) override;
  VELSolicitedItemEventImplMsg* getVELSolicitedItemEventImplMsg() override;
  void returnUnusedEvent(VELSolicitedItemEventImplMsg* event) override;
  void processTimerEvent() override;
  void shutdownRequest() override;

  int32_t mainLoopTimerInterval() const { return mainLoopTimerInterval_; }
  VELSolicitedItemEventImplMsgPool& eventPool() { return eventPool_; }
  message::ReqMsgIntPool& reqMsgPool() { return reqPool_; }
  message::GenericMsgIntPool& genericMsgPool() { return genericPool_; }

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void stopWaiting() override;

 private:
  void configurePools();

  std::unique_ptr<KVTSelectNotifier> notifier_;
  std::atomic<bool> notifierEnabled_{false};
  std::unique_ptr<LYNX_AdapterWake> wake_;  // made after the notifier, gone before it
  bool tickDue_ = false;
  int32_t mainLoopTimerInterval_ = 100;
  std::vector<LYNX_Prov_Connection*> provConnections_;
  VELSolicitedItemEventImplMsgPool eventPool_;
  message::ReqMsgIntPool reqPool_;
  message::GenericMsgIntPool genericPool_;
};

}  // namespace sessionLayer
}  // namespace qmx

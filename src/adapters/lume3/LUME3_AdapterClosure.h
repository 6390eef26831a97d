// The LUME3 adapter's record of one open request (item subscription,
// dictionary subscription or contribution) and the manager that hands the
// records out.
//
// A disposed closure is not freed at once: it waits in the recycled list for
// its time of life ("closureTimeOfLife", default 60 s) before it may be
// reused or freed, so a late bus callback or close request that still names
// it finds it inactive instead of finding memory given to another request.
// The sweep of due closures runs every "closureRecycleTimerFactor" main-loop
// iterations. Everything here runs on the adapter thread, under no lock.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/Time.h"
#include "foundation/Util/Struct/KVTDLinkList.h"
#include "foundation/Util/Struct/KVTLink.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace qmx {
namespace common {
class EventSourceHandler;
}  // namespace common
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}
namespace nox {
class NoxLume3SubHandle;
class _NoxEventId;
}  // namespace nox

namespace sessionLayer {

class Connection;
class ConnectionClient;
class ServiceInfo;
class LUME3_AdapterConnection;

class LUME3_AdapterClosure : public KVTSLink0, public KVTDLink1 {
 public:
  enum ClosureType : int32_t {
    NoClosure = 0,
    MarketDataItemSubClosure = 1,
    MarketDataDictSubClosure = 2,
    MarketDataItemContClosure = 4,
  };

  // Prepares the closure for a new request: every field but the five texts
  // back to its fresh value, recycle time zero (active).
  void renew();
  int32_t getInterestSpecType() const;

  // Texts owned by the drivers; renew() keeps them.
  common::QMX_String sector;
  common::QMX_String itemName;
  common::QMX_String exchange;
  common::QMX_String serviceName;
  common::QMX_String dictSubject;

  bool rename = false;
  int32_t nameLengthHint = 0;
  bool sectorFixed = true;
  common::QMX_Vector<common::QMX_String> sectorCandidates;
  support::SmartPtr<common::HandleInt> handle;
  common::EventSourceHandler* eventSourceHandler = nullptr;
  ConnectionClient* client = nullptr;
  Connection* connection = nullptr;
  // Zero while active; for a disposed closure, when it may be reused.
  support::Time recycleTime;
  int32_t closureType = NoClosure;
  support::SmartPtr<common::Message> driverMessage;
  const ServiceInfo* serviceInfo = nullptr;
  support::Time deadline;
  bool headlinePerm = false;
  bool pendingRecovery = false;
  // The bus subscription of an item closure.
  nox::NoxLume3SubHandle* subHandle = nullptr;
  // A dictionary request is outstanding on the bus.
  bool dictRequestOutstanding = false;
  // The reply timer of a contribution.
  nox::_NoxEventId* contTimer = nullptr;
  int32_t imageState = 0;
  int32_t staleState = 0;
  // What the item was told of an outage of its service, its bus or its
  // connection: 0 nothing (or a record came since), 1 its loss (stale), 2
  // its return. One outage is told once however many of its statuses come;
  // a record ends it.
  int32_t outageTold = 0;
};

class LUME3_AdapterClosureMgrClient {
 public:
  virtual ~LUME3_AdapterClosureMgrClient() = default;
  // Ends the closure's request; the driver disposes the closure.
  virtual void processClosureDestroy(LUME3_AdapterClosure* closure) = 0;
};

class LUME3_AdapterDrvr;

class LUME3_AdapterClosureMgr {
 public:
  LUME3_AdapterClosureMgr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                          LUME3_AdapterClosureMgrClient* client);
  ~LUME3_AdapterClosureMgr();
  LUME3_AdapterClosureMgr(const LUME3_AdapterClosureMgr&) = delete;
  LUME3_AdapterClosureMgr& operator=(const LUME3_AdapterClosureMgr&) = delete;

  // "closureRecycleTimerFactor" (50; below 1 gives 50) and
  // "closureTimeOfLife" (60000 ms; below 10000 gives 10000). Always true.
  bool readConfiguration();
  int numberOfConfigVars() const { return 2; }
  void outputConfiguration(common::QMX_String& out) const;
  void setExiting(bool exiting) { exiting_ = exiting; }
  bool isExiting() const { return exiting_; }

  // A renewed, active closure: a recycled one whose time of life has passed,
  // else a new one.
  LUME3_AdapterClosure* allocateClosure();
  // Takes an active closure out of use (callers check isActiveClosure).
  void disposeClosure(LUME3_AdapterClosure* closure);
  // Disposes every active closure of that connection.
  void disposeClosure(Connection* connection);
  bool isActiveClosure(const LUME3_AdapterClosure* closure) const;

  // Every main-loop iteration (all false): frees due recycled closures every
  // recycle-timer-factor calls. Clean-up (all true): the client ends every
  // active closure, then every recycled closure is freed. A client that
  // leaves a closure active does not hang the clean-up: each closure is
  // offered once and what is left is disposed.
  void destroyClosures(bool all);
  // Close-all: the client ends every active closure of that handler.
  void destroyClosures(const common::EventSourceHandler* handler);

  // Connection state to the driver's closures of that connection. Up and
  // stale only visit while closures are parked for recovery.
  void processConnectionDown(LUME3_AdapterDrvr* driver, Connection* connection);
  // The connection lost without its own recovery: only told.
  void processConnectionLost(LUME3_AdapterDrvr* driver, Connection* connection);
  void processConnectionUp(LUME3_AdapterDrvr* driver, Connection* connection);
  void processConnectionStale(LUME3_AdapterDrvr* driver, Connection* connection);
  // Data of the connection lost on the bus, the connection still up.
  void processDataLost(LUME3_AdapterDrvr* driver, Connection* connection);
  // Connection down for the closures of one bus service (feed name, without
  // regard to case).
  void processServiceDown(LUME3_AdapterDrvr* driver, Connection* connection, const char* feed);

  void cleanup() { destroyClosures(true); }
  bool active() const { return !active_.empty() || recycled_.count() > 0; }
  void mainLoopIteration() { destroyClosures(false); }

  // Closures parked by drivers while their connection is down.
  int recoveryCount() const { return recoveryCount_; }
  void addRecovery(int delta) { recoveryCount_ += delta; }

  int activeCount() const { return active_.count(); }
  int recycledCount() const { return recycled_.count(); }
  int32_t recycleTimerFactor() const { return recycleTimerFactor_; }
  int32_t timeOfLifeMs() const { return timeOfLifeMs_; }

 private:
  void recycle(LUME3_AdapterClosure* closure);
  template <class F>
  void walkConnection(Connection* connection, bool untilRecovered, F f);

  bool exiting_ = false;
  const config::ConfigTree* tree_;
  [[maybe_unused]] logger::ComponentLogger& logger_;
  KVTSLinkList<LUME3_AdapterClosure, KVTSLink0> recycled_;
  KVTDLinkList<LUME3_AdapterClosure, KVTDLink1> active_;
  int32_t recycleTimerFactor_ = 50;
  int32_t timeOfLifeMs_ = 60000;
  int32_t iterations_ = 0;
  LUME3_AdapterClosureMgrClient* client_;
  int recoveryCount_ = 0;
};

// Base of the subscription, publication and contribution drivers.
class LUME3_AdapterDrvr {
 public:
  LUME3_AdapterDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    LUME3_AdapterClosureMgr& closureMgr)
      : tree_(tree), logger_(logger), closureMgr_(closureMgr) {}
  virtual ~LUME3_AdapterDrvr() = default;

  virtual void setExiting(bool exiting) { exiting_ = exiting; }
  bool isExiting() const { return exiting_; }
  virtual bool readConfiguration() { return true; }
  virtual bool init() { return true; }
  virtual void cleanup() {}
  virtual void mainLoopIteration() {}
  virtual bool processClosureConnectionUp(LUME3_AdapterClosure*) { return false; }
  virtual bool processClosureConnectionDown(LUME3_AdapterClosure*) { return false; }
  // The connection itself is lost (its bus link, or everything on the bus
  // silent), before its Down is reported: with `recover`, as
  // processClosureConnectionDown.
  virtual bool processClosureConnectionLost(LUME3_AdapterClosure* closure, bool recover) {
    return recover && processClosureConnectionDown(closure);
  }
  virtual bool processClosureConnectionStale(LUME3_AdapterClosure*) { return false; }
  virtual bool processClosureDataLost(LUME3_AdapterClosure*) { return false; }

 protected:
  const config::ConfigTree* tree() const { return tree_; }
  logger::ComponentLogger& logger() { return logger_; }
  LUME3_AdapterClosureMgr& closureMgr() { return closureMgr_; }

 private:
  bool exiting_ = false;
  const config::ConfigTree* tree_;
  logger::ComponentLogger& logger_;
  LUME3_AdapterClosureMgr& closureMgr_;
};

}  // namespace sessionLayer
}  // namespace qmx

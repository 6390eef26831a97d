// One record per request an adapter serves (item subscription, dictionary
// subscription, item contribution): the request's handle and spec, the
// connection that serves it, the session that asked and the handler that
// owns it. Closures are recyclable: the adapter takes them from its
// AdapterClosureMgr, which reuses disposed ones after a quarantine and frees
// old ones in the background. No locks: a manager and its closures belong to
// one adapter thread.
#pragma once

#include <cstdint>

#include "connections/Adapter/AdapterHelper.h"
#include "connections/Connection.h"
#include "connections/InterestSpecs.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/RecyclableMgr.h"
#include "foundation/Util/Struct/KVTDLinkList.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace sessionLayer {

class AdapterClosure : public support::RecyclableObject, public KVTDLink3, public KVTDLink4 {
 public:
  enum ClosureType : int32_t {
    NoClosureType = 0,
    MarketDataItemSubClosure = 1,
    MarketDataDictSubClosure = 2,
    ReservedClosure = 3,
    MarketDataItemContClosure = 4,
  };

  AdapterClosure() = default;
  ~AdapterClosure() override;
  // Back to the constructed state (the manager calls it on disposal).
  void cleanUp() override;

  // A null handle, client, connection or handler is a programming error.
  void setHandleInt(const support::SmartPtr<common::HandleInt>& handle);
  const support::SmartPtr<common::HandleInt>& getHandleInt() const { return handle_; }
  void setMarketDataItemContEnv(const support::SmartPtr<ContEnv>& env);
  const support::SmartPtr<ContEnv>& getMarketDataItemContEnv() const;
  void setConnectionClient(const ConnectionClient* client);
  const ConnectionClient* getConnectionClient() const { return client_; }
  void setConnection(const Connection* connection);
  const Connection* getConnection() const;
  void setEventSourceHandler(const common::EventSourceHandler* handler);
  const common::EventSourceHandler* getEventSourceHandler() const { return handler_; }
  void setClosureType(ClosureType type) { _closureType = type; }
  ClosureType getClosureType() const { return _closureType; }
  // The handle's interest spec and its type, fetched once.
  const common::InterestSpec& getInterestSpec() const;
  int32_t getInterestSpecType() const;
  // Dictionary subscriptions only.
  DataDictInfo::DictType getMarketDataDictType() const;

 private:
  const common::EventSourceHandler* handler_ = nullptr;
  support::SmartPtr<common::HandleInt> handle_;
  support::SmartPtr<ContEnv> contEnv_;
  const ConnectionClient* client_ = nullptr;
  const Connection* connection_ = nullptr;
  ClosureType _closureType = NoClosureType;
  mutable const common::InterestSpec* spec_ = nullptr;
  mutable int32_t specType_ = -1;
};

class AdapterClosureMgrClient {
 public:
  virtual ~AdapterClosureMgrClient() = default;
  // Ends the closure's request and gives the closure back with
  // disposeRecyclableObject().
  virtual void processClosureDestroy(AdapterClosure* closure) = 0;
};

// Settings (milliseconds or counts) under the tree given: "timeToKeepAlive"
// 60000, "availabilityDelta" 10000, "cleanUpInterval" 5000, "sizeOfFreeList"
// 500, "watchListTableSize" 10007; a value below 1 keeps its default.
class AdapterClosureMgr : public AdapterHelper, public support::RecyclableMgr {
 public:
  AdapterClosureMgr(support::RecyclableObject* (*create)(), const config::ConfigTree* tree,
                    logger::ComponentLogger& logger, AdapterClosureMgrClient& client);

  bool readConfiguration() override;
  void outputConfiguration(QMX_String& text) override;
  // Closures in use or waiting in the free list.
  bool active() const override;
  void mainLoopIteration() override { collectGarbage(false); }
  void cleanup() override { collectGarbage(true); }
  // With `force`: the client ends every closure in use, then the free list
  // is emptied. A client that keeps closures in use does not hang this: each
  // closure is offered once, and the ones still in use afterwards are logged
  // (0x40004E29) and left to the manager's destructor.
  void collectGarbage(bool force) override;

  // The client ends every closure of that handler.
  void destroyClosures(const common::EventSourceHandler* handler);
  // Whether a closure of that handler is in use.
  bool hasClosuresOf(const common::EventSourceHandler* handler) const;
  void getConnectionClosures(Connection* connection,
                             KVTDLinkList<AdapterClosure, KVTDLink4>& out) const;
  void getEventSourceHandlerClosures(common::EventSourceHandler* handler,
                                     KVTDLinkList<AdapterClosure, KVTDLink4>& out) const;

  AdapterClosure* allocateClosure() {
    return static_cast<AdapterClosure*>(allocateRecyclableObject());
  }

 private:
  AdapterClosureMgrClient& client_;
};

}  // namespace sessionLayer
}  // namespace qmx

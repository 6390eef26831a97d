#include "adapters/lume3/LUME3_AdapterClosure.h"

#include <strings.h>

#include <vector>

#include "config/ConfigNode.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

namespace {

bool isZero(const support::Time& t) { return t.seconds == 0 && t.milliseconds == 0; }

// t + ms, the milliseconds kept within 0..999.
support::Time plusMs(support::Time t, int64_t ms) {
  int64_t total = t.milliseconds + ms;
  t.seconds += total / 1000;
  t.milliseconds = static_cast<int32_t>(total % 1000);
  return t;
}

// Due when not later than now.
bool isDue(const support::Time& when, const support::Time& now) {
  return when.seconds < now.seconds ||
         (when.seconds == now.seconds && when.milliseconds <= now.milliseconds);
}

support::Time now() {
  support::Time t;
  t.setCurrentTime(0);
  return t;
}

}  // namespace

void LUME3_AdapterClosure::renew() {
  sectorFixed = true;
  closureType = NoClosure;
  rename = false;
  handle = support::SmartPtr<common::HandleInt>();
  eventSourceHandler = nullptr;
  client = nullptr;
  connection = nullptr;
  staleState = 0;
  imageState = 0;
  outageTold = 0;
  subHandle = nullptr;
  dictRequestOutstanding = false;
  contTimer = nullptr;
  recycleTime = support::Time();
  deadline = support::Time();
  sectorCandidates.clear();
  headlinePerm = false;
  serviceInfo = nullptr;
  nameLengthHint = 0;
  driverMessage = support::SmartPtr<common::Message>();
  pendingRecovery = false;
}

int32_t LUME3_AdapterClosure::getInterestSpecType() const {
  return handle ? handle->getInterestSpecType() : -1;
}

LUME3_AdapterClosureMgr::LUME3_AdapterClosureMgr(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 LUME3_AdapterClosureMgrClient* client)
    : tree_(tree), logger_(logger), client_(client) {}

LUME3_AdapterClosureMgr::~LUME3_AdapterClosureMgr() {
  // What a clean-up could not end goes with the manager.
  while (LUME3_AdapterClosure* c = active_.first()) {
    active_.removeItem(c);
    delete c;
  }
  recycled_.removeAllAndDestroy();
}

bool LUME3_AdapterClosureMgr::readConfiguration() {
  recycleTimerFactor_ = 50;
  timeOfLifeMs_ = 60000;
  if (tree_ != nullptr) {
    const int32_t factor =
        tree_->getChildAsLong(common::QMX_String("closureRecycleTimerFactor"), 50);
    recycleTimerFactor_ = factor < 1 ? 50 : factor;
    const int32_t life = tree_->getChildAsLong(common::QMX_String("closureTimeOfLife"), 60000);
    timeOfLifeMs_ = life < 10000 ? 10000 : life;
  }
  return true;
}

void LUME3_AdapterClosureMgr::outputConfiguration(common::QMX_String& out) const {
  out.append("closureRecycleTimerFactor").append(" = ").append(recycleTimerFactor_);
  out.append(", ").append("closureTimeOfLife").append(" = ").append(timeOfLifeMs_);
}

LUME3_AdapterClosure* LUME3_AdapterClosureMgr::allocateClosure() {
  LUME3_AdapterClosure* c = recycled_.first();
  if (c != nullptr && isDue(c->recycleTime, now())) {
    recycled_.removeItem(c);
  } else {
    c = new LUME3_AdapterClosure();
  }
  c->renew();
  active_.appendItem(c);
  return c;
}

void LUME3_AdapterClosureMgr::recycle(LUME3_AdapterClosure* closure) {
  active_.removeItem(closure);
  closure->renew();
  closure->recycleTime = plusMs(now(), timeOfLifeMs_);
  recycled_.appendItem(closure);
}

void LUME3_AdapterClosureMgr::disposeClosure(LUME3_AdapterClosure* closure) {
  if (!isActiveClosure(closure)) return;
  recycle(closure);
}

void LUME3_AdapterClosureMgr::disposeClosure(Connection* connection) {
  for (LUME3_AdapterClosure* c = active_.first(); c != nullptr;) {
    LUME3_AdapterClosure* next = active_.next(c);
    if (c->connection == connection) recycle(c);
    c = next;
  }
}

bool LUME3_AdapterClosureMgr::isActiveClosure(const LUME3_AdapterClosure* closure) const {
  return closure != nullptr && isZero(closure->recycleTime);
}

void LUME3_AdapterClosureMgr::destroyClosures(bool all) {
  if (all) {
    // Each active closure is offered once; one the client keeps (a request
    // waiting for its connection) is disposed here so the clean-up ends.
    std::vector<LUME3_AdapterClosure*> offered;
    for (LUME3_AdapterClosure* c = active_.first(); c != nullptr; c = active_.next(c)) {
      offered.push_back(c);
    }
    for (LUME3_AdapterClosure* c : offered) {
      if (active_.hasItem(c) && client_ != nullptr) client_->processClosureDestroy(c);
    }
    while (LUME3_AdapterClosure* c = active_.first()) recycle(c);
    recycled_.removeAllAndDestroy();
    iterations_ = 0;
    return;
  }
  if (++iterations_ != recycleTimerFactor_) return;
  iterations_ = 0;
  const support::Time t = now();
  while (LUME3_AdapterClosure* c = recycled_.first()) {
    if (!isDue(c->recycleTime, t)) break;
    recycled_.removeItem(c);
    delete c;
  }
}

void LUME3_AdapterClosureMgr::destroyClosures(const common::EventSourceHandler* handler) {
  for (LUME3_AdapterClosure* c = active_.first(); c != nullptr;) {
    LUME3_AdapterClosure* next = active_.next(c);
    if (c->eventSourceHandler == handler && client_ != nullptr) client_->processClosureDestroy(c);
    c = next;
  }
}

template <class F>
void LUME3_AdapterClosureMgr::walkConnection(Connection* connection, bool untilRecovered, F f) {
  for (LUME3_AdapterClosure* c = active_.first(); c != nullptr;) {
    if (untilRecovered && recoveryCount_ <= 0) break;
    LUME3_AdapterClosure* next = active_.next(c);
    if (c->connection == connection) f(c);
    c = next;
  }
}

void LUME3_AdapterClosureMgr::processConnectionDown(LUME3_AdapterDrvr* driver,
                                                    Connection* connection) {
  walkConnection(connection, false, [driver](LUME3_AdapterClosure* c) {
    driver->processClosureConnectionLost(c, true);
  });
}

void LUME3_AdapterClosureMgr::processConnectionLost(LUME3_AdapterDrvr* driver,
                                                    Connection* connection) {
  walkConnection(connection, false, [driver](LUME3_AdapterClosure* c) {
    driver->processClosureConnectionLost(c, false);
  });
}

void LUME3_AdapterClosureMgr::processServiceDown(LUME3_AdapterDrvr* driver, Connection* connection,
                                                 const char* feed) {
  if (feed == nullptr) return;
  walkConnection(connection, false, [driver, feed](LUME3_AdapterClosure* c) {
    if (strcasecmp(c->serviceName.c_str(), feed) == 0) driver->processClosureConnectionDown(c);
  });
}

void LUME3_AdapterClosureMgr::processConnectionUp(LUME3_AdapterDrvr* driver,
                                                  Connection* connection) {
  if (recoveryCount_ <= 0) return;
  walkConnection(connection, true,
                 [driver](LUME3_AdapterClosure* c) { driver->processClosureConnectionUp(c); });
}

void LUME3_AdapterClosureMgr::processDataLost(LUME3_AdapterDrvr* driver, Connection* connection) {
  // Each closure once: asking for an item again may move its closure in the
  // list. One that another's handling ended is passed over.
  std::vector<LUME3_AdapterClosure*> lost;
  walkConnection(connection, false, [&lost](LUME3_AdapterClosure* c) { lost.push_back(c); });
  for (LUME3_AdapterClosure* c : lost)
    if (isActiveClosure(c)) driver->processClosureDataLost(c);
}

void LUME3_AdapterClosureMgr::processConnectionStale(LUME3_AdapterDrvr* driver,
                                                     Connection* connection) {
  if (recoveryCount_ <= 0) return;
  walkConnection(connection, true,
                 [driver](LUME3_AdapterClosure* c) { driver->processClosureConnectionStale(c); });
}

}  // namespace sessionLayer
}  // namespace qmx

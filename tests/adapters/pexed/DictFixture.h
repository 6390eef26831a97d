// What the dictionary tests put around PEXED_DataDictionary: dictionary
// subscriptions (a handle with a dictionary interest spec, a closure of the
// adapter's kind), a stand-in session that keeps what it is handed, a
// connection that keeps what is put to it, and driver hooks whose answers
// the test sets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/pexed/PEXED_DataDictionary.h"
#include "busmsg/tline/TlineDict.h"
#include "connections/Adapter/AdapterClosure.h"
#include "connections/Connection.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Impl/HandleImpl.h"
#include "pex/PexEvents.h"

namespace pexedtest {

using qmx::common::QMX_String;
using qmx::sessionLayer::AdapterClosure;
using qmx::sessionLayer::Connection;
using qmx::sessionLayer::ConnectionClient;
using qmx::sessionLayer::MarketDataDictEventImplMsg;
using qmx::support::SmartPtr;

// A closure with the two file names the adapter's closures carry.
class DictClosure : public AdapterClosure {
 public:
  void renew() override {
    fieldFile.clear();
    enumFile.clear();
  }
  QMX_String fieldFile;
  QMX_String enumFile;
};

// Keeps every message handed to it.
class SessionStandIn : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(qmx::common::Message* msg) override { received.emplace_back(msg); }
  bool isConnectionClientExiting() override { return false; }

  std::vector<int32_t> types() const {
    std::vector<int32_t> t;
    for (const auto& m : received) t.push_back(m->getMsgType());
    return t;
  }
  // The dictionary events, in order.
  std::vector<const MarketDataDictEventImplMsg*> dictEvents() const {
    std::vector<const MarketDataDictEventImplMsg*> out;
    for (const auto& m : received)
      if (m->getMsgType() == MarketDataDictEventImplMsg::kMsgType)
        out.push_back(static_cast<const MarketDataDictEventImplMsg*>(m.get()));
    return out;
  }
  std::vector<SmartPtr<qmx::common::Message>> received;
};

// A source/sink connection that keeps what is put to it.
class DictConnection : public Connection {
 public:
  explicit DictConnection(ConnectionType type = PEXED)
      : Connection(qmx::common::ComponentName("DictConn"), nullptr, type, nullptr,
                   qmx::common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  void put(SmartPtr<qmx::common::Message>& msg) override { puts.push_back(msg); }
  std::vector<SmartPtr<qmx::common::Message>> puts;
};

// Active from the start: its handles count as active.
class ActiveHandler : public qmx::common::EventSourceHandler {
 public:
  ActiveHandler() : EventSourceHandler(qmx::common::ComponentName("DictTestHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  qmx::common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<qmx::common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<qmx::common::Message>&) override { return true; }
};

// One dictionary subscription of `type` served on `connection`.
struct Subscription {
  Subscription(ActiveHandler& handler, SessionStandIn& session, Connection& connection,
               qmx::sessionLayer::DataDictInfo::DictType type =
                   qmx::sessionLayer::DataDictInfo::Tickerline) {
    qmx::sessionLayer::DataDictInfo info;
    info.setDictType(type);
    spec.setDictInfo(info);
    handle.setEventSourceHandler(&handler);
    handle.setInterestSpec(spec);
    SmartPtr<qmx::common::HandleInt> ref(&handle);
    closure.setHandleInt(ref);
    closure.setConnectionClient(&session);
    closure.setConnection(&connection);
    closure.setEventSourceHandler(&handler);
    closure.setClosureType(AdapterClosure::MarketDataDictSubClosure);
  }
  qmx::sessionLayer::MarketDataDictSub spec;
  qmx::common::HandleImpl handle;  // not pooled: its last reference goes nowhere
  DictClosure closure;
};

// Driver hooks with settable answers; records posts and releases.
class Hooks : public qmx::sessionLayer::PEXED_DictHooks {
 public:
  struct Post {
    int type;
    int configType;
    int option;
  };
  bool isExiting() const override { return exiting; }
  int mountVersion(const Connection&) override { return mount; }
  bool isUp(const Connection&) override { return up; }
  bool supportsSubscriptions(const Connection&) override { return subscriptions; }
  uint16_t dictionaryVersion(const Connection&) override { return dictVersion; }
  void setDictionaryVersion(const Connection&, uint16_t v) override { dictVersion = v; }
  void setRequestedDictionaryVersion(const Connection&, uint16_t v) override {
    requestedVersion = v;
  }
  bool sendPEXMessage(const Connection&, int type, PEX_EVENT_INFO* info) override {
    posts.push_back({type, info->ConfigReq.ConfigType, info->ConfigReq.ConfigOption});
    return send ? send(type, info) : sendResult;
  }
  void setDictionaryFiles(AdapterClosure* c, const QMX_String& f, const QMX_String& e) override {
    static_cast<DictClosure*>(c)->fieldFile = f;
    static_cast<DictClosure*>(c)->enumFile = e;
  }
  void releaseClosure(AdapterClosure* c) override { released.push_back(c); }

  bool exiting = false;
  int mount = 3;
  bool up = true;
  bool subscriptions = true;
  uint16_t dictVersion = 0;
  uint16_t requestedVersion = 0xFFFF;
  bool sendResult = true;
  std::function<bool(int, PEX_EVENT_INFO*)> send;
  std::vector<Post> posts;
  std::vector<AdapterClosure*> released;
};

// A private cache over a private Tickerline dictionary, so no test sees the
// process's own.
struct PrivateCache {
  PrivateCache() {
    cache.dictionary = &dict;
    cache._masterFidFileName = "appendix_a";
    cache._enumTypeFileName = "enumtype.def";
  }
  qmx::nox::NoxTlineDict dict;
  qmx::sessionLayer::PEXED_DictCache cache;
};

inline std::string statusText(const MarketDataDictEventImplMsg* e) {
  return e->getStatus().getStatusText().c_str();
}

}  // namespace pexedtest

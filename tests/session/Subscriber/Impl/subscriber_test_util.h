// A started session with three stand-in adapter connections and a
// market-data subscriber on it, for the subscriber's tests and benchmark:
//
//   connection A carries service S1, B carries S1 and S2, C carries S3;
//   group G is S1, S2, S3 (all real-time, S1 best by rate);
//   entitlement checks are off unless the test installs an agent.
//
// The connections run threads of their own and answer as adapters do; the
// test plays the adapters' data side through them (confirmations, item
// events, service status) and the application through a recording client
// whose queue it dispatches itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/OS/Guard.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"
#include "session/Subscriber/Impl/MarketDataSubscriberImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace test {

// What the client's queue delivered, one record per event.
struct SeenEvent {
  int32_t eventType = 0;
  int32_t msgType = 0;
  int32_t state = 0;
  int32_t code = 0;
  std::string text, service, item, subject, data;
  int32_t timeliness = 0, rate = 0;
  int32_t dictType = 0;
  bool last = false;
  common::Handle* handle = nullptr;
};

class RecordingApp : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    SeenEvent s;
    s.eventType = e.getEventType();
    s.last = e.isLastEventFromEventStream();
    if (e.getHandleInt() != nullptr) s.handle = e.getHandleInt()->getApplicationHandle();
    if (s.eventType == common::MARKET_DATA_ITEM_EVENT_TYPE) {
      const auto& m = static_cast<const sessionLayer::MarketDataItemEvent&>(e);
      s.msgType = m.getMarketDataMsgType();
      s.state = m.getStatus().getState();
      s.code = m.getStatus().getStatusCode();
      s.text = m.getStatus().getStatusText().c_str();
      s.service = m.getServiceName().c_str();
      s.item = m.getItemName().c_str();
      s.subject = m.getSubject().c_str();
      s.timeliness = m.getQualityOfService().getTimeliness();
      s.rate = m.getQualityOfService().getRate();
      const common::Buffer& b = m.getBuffer();
      if (b.getData() != nullptr) {
        s.data.assign(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
      }
    } else if (s.eventType == common::MARKET_DATA_DICT_EVENT_TYPE) {
      const auto& d = static_cast<const sessionLayer::MarketDataDictEvent&>(e);
      s.dictType = d.getDictInfo().getDictType();
      s.state = d.getStatus().getState();
      s.code = d.getStatus().getStatusCode();
      s.text = d.getStatus().getStatusText().c_str();
      const common::Buffer& b = d.getBuffer();
      if (b.getData() != nullptr) {
        s.data.assign(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
      }
    }
    seen.push_back(s);
  }
  std::vector<SeenEvent> seen;
};

// `serviceChecks`: the service entitlement check on (content checks off).
inline std::string subscriberConfig(const std::string& extra = "", bool serviceChecks = false,
                                    const std::string& connections = "A,B,C") {
  return "Sessions\\S\\connectionList = \"" + connections +
         "\"\n"
         "Connections\\A\\connectionType = \"PEXED\"\n"
         "Connections\\B\\connectionType = \"PEXED\"\n"
         "Connections\\C\\connectionType = \"PEXED\"\n"
         "ServiceGroups\\G\\ServiceList = \"S1,S2,S3\"\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = " +
         (serviceChecks ? "true" : "false") + "\n" + extra;
}

class SubscriberWorld {
 public:
  explicit SubscriberWorld(
      const std::string& config = subscriberConfig(),
      long capabilities = sessionLayer::MarketDataSubStreamConnCapability |
                          sessionLayer::MarketDataItemPauseResumeConnCapability)
      : world_(config) {
    adapters_.capabilities = capabilities;
    adapters_.keepMessages = true;
    Watchdog dog(std::chrono::seconds(20), "session start");
    session_ =
        static_cast<sessionLayer::SessionImpl*>(sessionLayer::Session::acquire("S", nullptr));
    queue_ = common::EventQueue::create("SubscriberTestQueue");
  }
  ~SubscriberWorld() {
    Watchdog dog(std::chrono::seconds(30), "session release");
    for (const char* name : {"A", "B", "C"}) {
      if (FakeConnection* c = adapters_.find(name)) c->clearMessages();
    }
    if (session_ != nullptr) session_->release();
    drain();
    queue_->destroy();
  }
  SubscriberWorld(const SubscriberWorld&) = delete;
  SubscriberWorld& operator=(const SubscriberWorld&) = delete;

  sessionLayer::SessionImpl& session() { return *session_; }
  SessionWorld& world() { return world_; }
  FakeConnection& conn(const char* name) { return *adapters_.find(name); }
  common::EventQueue* queue() { return queue_; }
  RecordingApp& app() { return app_; }

  // The standard services: A carries S1, B carries S1 and S2, C carries
  // S3; waits until the router has applied all of them. A reports S1
  // before B does, so A is S1's first connection (the one an item's stream
  // goes to).
  void servicesUp() {
    service("A", "S1", true, 0, 0);
    waitForService("S1", true);
    service("B", "S1", true, 0, 0);
    service("B", "S2", true, 0, 5);
    service("C", "S3", true, 0, 9);
    waitForService("S1", true);
    waitForService("S2", true);
    waitForService("S3", true);
    // S1 is reported by two connections: both reports must be in.
    EXPECT_TRUE(waitUntil(
        [&] {
          sessionLayer::ServiceRouter* router = session_->getServiceRouter();
          support::Guard<support::Mutex> g(router->getMutex());
          sessionLayer::ServiceInfoExtended* s = router->getServiceInfo("S1");
          return s != nullptr && s->connections.size() == 2;
        },
        std::chrono::seconds(20)));
  }
  // A service status (131) from the connection's thread.
  void service(const char* connection, const char* name, bool up, int32_t timeliness,
               int32_t rate) {
    FakeConnection* c = &conn(connection);
    std::string n = name;
    c->postFromAdapter([c, n, up, timeliness, rate](sessionLayer::ConnectionClient& client) {
      auto* m = new sessionLayer::ServiceStatusMsg;
      m->setConnectionPtr(c);
      sessionLayer::ServiceInfo info;
      info.setName(n.c_str());
      sessionLayer::MarketDataSvcStatus st;
      st.setState(up ? sessionLayer::MarketDataSvcStatus::Up
                     : sessionLayer::MarketDataSvcStatus::Down);
      info.setStatus(st);
      common::QualityOfService q;
      q.setTimeliness(timeliness);
      q.setRate(rate);
      info.setQualityOfService(q);
      m->setServiceInfo(info);
      client.putResponse(m);
    });
  }
  void waitForService(const char* name, bool up) {
    EXPECT_TRUE(waitUntil(
        [&] {
          sessionLayer::ServiceRouter* router = session_->getServiceRouter();
          support::Guard<support::Mutex> g(router->getMutex());
          sessionLayer::ServiceInfoExtended* s = router->getServiceInfo(name);
          return s != nullptr && s->statusReceived &&
                 (s->getStatus().getState() == sessionLayer::MarketDataSvcStatus::Up) == up;
        },
        std::chrono::seconds(20)))
        << name;
  }

  // The open requests (132) the connection got so far.
  std::vector<support::SmartPtr<sessionLayer::MarketDataSubOpenReqMsg>> opens(const char* name) {
    std::vector<support::SmartPtr<sessionLayer::MarketDataSubOpenReqMsg>> out;
    for (auto& m : conn(name).messagesOfType(sessionLayer::MarketDataSubOpenReqMsgEnum)) {
      out.emplace_back(static_cast<sessionLayer::MarketDataSubOpenReqMsg*>(m.get()));
    }
    return out;
  }
  size_t countOf(const char* name, int32_t type) { return conn(name).messagesOfType(type).size(); }
  // Waits until the connection got `n` messages of the type; on a time-out
  // the failure names what each connection got.
  ::testing::AssertionResult waitForCount(const char* name, int32_t type, size_t n) {
    if (waitUntil([&] { return countOf(name, type) >= n; }, std::chrono::seconds(20))) {
      return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << name << " got " << countOf(name, type) << " of type " << type << ", wanted " << n << ";";
    for (const char* c : {"A", "B", "C"}) {
      if (adapters_.find(c) == nullptr) continue;
      r << " " << c << ":";
      for (int32_t t : conn(c).received()) r << " " << t;
    }
    return r;
  }

  // The adapter confirms an open request (113) with its token.
  void confirm(const char* connection,
               const support::SmartPtr<sessionLayer::MarketDataSubOpenReqMsg>& open,
               uintptr_t token) {
    FakeConnection* c = &conn(connection);
    support::SmartPtr<common::HandleInt> h = open->getHandleInt();
    std::string service = open->getServiceName().c_str();
    c->postFromAdapter([c, h, service, token](sessionLayer::ConnectionClient& client) {
      auto* reply = new sessionLayer::MarketDataSubOpenConfReplyMsg;
      reply->setHandleInt(h);
      reply->setServiceName(service.c_str());
      reply->setConnectionPtr(c);
      reply->setClosure(reinterpret_cast<void*>(token));
      client.putResponse(reply);
    });
  }
  // An item event from the adapter for the open request's item, sized as
  // adapters size them.
  static sessionLayer::MarketDataItemEventImplMsg* makeEvent(
      const support::SmartPtr<common::HandleInt>& handle, const std::string& service,
      const std::string& item, int32_t type, int32_t state, int32_t code, const std::string& text,
      const std::string& data) {
    auto* e = sessionLayer::MarketDataItemEventImplMsg::create(
        static_cast<int>(data.size()), 0, static_cast<int>(service.size()),
        static_cast<int>(item.size()), 0, static_cast<int>(text.size()), 0);
    support::SmartPtr<common::HandleInt> h(handle);
    e->setHandleInt(h);
    e->setServiceNameRaw(service.c_str());
    e->setItemNameRaw(item.c_str());
    e->setMarketDataMsgType(
        static_cast<sessionLayer::MarketDataItemEvent::MarketDataMessageType>(type));
    e->getStatusRef().setState(static_cast<sessionLayer::MarketDataItemStatus::State>(state));
    e->getStatusRef().setStatusCode(
        static_cast<sessionLayer::MarketDataItemStatus::StatusCode>(code));
    e->setStatusTextRaw(text.c_str());
    common::QualityOfService q;
    q.setTimeliness(7);
    q.setRate(7);
    e->setQualityOfService(q);
    e->setData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size()));
    return e;
  }
  void itemEvent(const char* connection,
                 const support::SmartPtr<sessionLayer::MarketDataSubOpenReqMsg>& open, int32_t type,
                 const std::string& data = "DATA", int32_t state = 1, int32_t code = 1,
                 const std::string& text = "") {
    FakeConnection* c = &conn(connection);
    support::SmartPtr<common::HandleInt> h = open->getHandleInt();
    std::string service = open->getServiceName().c_str();
    std::string item = open->getItemName().c_str();
    c->postFromAdapter([=](sessionLayer::ConnectionClient& client) {
      client.putResponse(makeEvent(h, service, item, type, state, code, text, data));
    });
  }

  // Dispatches the client's queue until `n` events were delivered in all
  // (or five seconds passed); returns all delivered so far.
  const std::vector<SeenEvent>& waitForEvents(size_t n) {
    waitUntil(
        [&] {
          drain();
          return app_.seen.size() >= n;
        },
        std::chrono::seconds(20));
    return app_.seen;
  }
  // Dispatches until an event with that data arrived.
  bool waitForData(const std::string& data) {
    return waitUntil(
        [&] {
          drain();
          for (const SeenEvent& e : app_.seen) {
            if (e.data == data) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }
  void drain() {
    while (queue_->dispatch(0) >= 0) {
    }
  }

 private:
  SessionWorld world_;
  FakeAdapters adapters_;
  sessionLayer::SessionImpl* session_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  RecordingApp app_;
};

// A test clock that moves with real time and can be jumped ahead, so the
// session's loop keeps running while a time-out of seconds is skipped.
class TickingClock {
 public:
  TickingClock()
      : ticker_([this] {
          while (!stop_.load()) {
            clock_->advanceMs(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~TickingClock() {
    stop_.store(true);
    ticker_.join();
  }
  void jumpMs(int64_t ms) { clock_->advanceMs(ms); }

 private:
  test::ScopedTestClock clock_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// The subscriber's item bookkeeping, read under its lock (the session
// thread changes it).
inline size_t itemCount(sessionLayer::MarketDataSubscriberImpl& s) {
  support::Guard<support::Mutex> g(s.serialiser());
  return s.itemRequestMgr().itemRequestCount();
}
inline size_t waitingCount(sessionLayer::MarketDataSubscriberImpl& s) {
  support::Guard<support::Mutex> g(s.serialiser());
  return s.itemRequestMgr().waitingCount();
}

inline sessionLayer::MarketDataItemSub itemSub(const char* service, const char* item) {
  sessionLayer::MarketDataItemSub sub;
  sub.setServiceName(service);
  sub.setItemName(item);
  common::QualityOfServiceRequest dynamic;
  dynamic.setStreamProperty(common::QualityOfServiceRequest::DynamicStream);
  sub.setRequestedQualityOfService(dynamic);
  return sub;
}

// What tests of a whole session over a real connection share: the
// application dispatches its own queue and waits on the session's router.

// Dispatches every event waiting on the queue.
inline void drainQueue(common::EventQueue* queue) {
  while (queue->dispatch(0) >= 0) {
  }
}

// The events the application was handed for the handle, in order.
inline std::vector<SeenEvent> eventsOfHandle(const RecordingApp& app, common::Handle* h) {
  std::vector<SeenEvent> out;
  for (const SeenEvent& e : app.seen)
    if (e.handle == h) out.push_back(e);
  return out;
}

// Waits (20 s at most) until the session's router has heard the service's
// status and it is in `state`.
inline bool waitForServiceState(sessionLayer::SessionImpl* session, const char* name,
                                int32_t state) {
  return waitUntil(
      [&] {
        sessionLayer::ServiceRouter* router = session->getServiceRouter();
        support::Guard<support::Mutex> g(router->getMutex());
        sessionLayer::ServiceInfoExtended* s = router->getServiceInfo(name);
        return s != nullptr && s->statusReceived && s->getStatus().getState() == state;
      },
      std::chrono::seconds(20));
}

}  // namespace test
}  // namespace qmx

// The consumer utilities on the test thread: a stand-in consumer connection
// that records every wire message it is asked to send and hands out pooled
// stand-in events, a session that records what it is handed, active handles
// of a stub event source handler, and VEL requests built from wire requests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "adapters/lynx/velutils/LYNX_Cons_UserContextHandler.h"
#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/conn_test_util.h"
#include "data/message/LynxEncodedMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "session/VEL/VELRequestMsgs.h"
#include "session/VEL/vel_test_util.h"

namespace velutils {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;

// One wire message as sent: a deep copy.
struct Sent {
  explicit Sent(const XnlMsg* m) : msg(lynxCopyMsg(m, LYNX_COPY_ALL, 0, nullptr)) {}
  ~Sent() { lynxReleaseCopiedMsg(msg); }
  Sent(const Sent&) = delete;
  XnlMsg* msg;
};

class Session : public qmx::common::EventSourceFactory {
 public:
  Session()
      : EventSourceFactory(qmx::common::ComponentName(QMX_String("Test::Session")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* msg) override { got.emplace_back(msg); }
  // Item events handed over for `h` (all handles when null).
  std::vector<sl::VELItemEventImplMsg*> events(const qmx::common::HandleInt* h = nullptr) {
    std::vector<sl::VELItemEventImplMsg*> out;
    for (auto& m : got) {
      auto* e = dynamic_cast<sl::VELItemEventImplMsg*>(m.get());
      if (e != nullptr && (h == nullptr || e->getHandleIntPtr().get() == h)) out.push_back(e);
    }
    return out;
  }
  size_t statuses() {
    size_t n = 0;
    for (auto& m : got)
      if (m->getMsgType() == sl::ConnectionStatusMsgEnum) ++n;
    return n;
  }
  std::vector<SmartPtr<qmx::common::Message>> got;
};

inline const XnlMsg* wire(const sl::VELItemEventImplMsg* e) {
  return e->getEncodedMsg()->getLynxMsg();
}

class FakeConnection : public sl::VEL_Cons_Connection {
 public:
  FakeConnection(const qmx::config::ConfigTree* tree, Session* session)
      : VEL_Cons_Connection(qmx::common::ComponentName(QMX_String("LC")), tree, LYNX, session,
                            qmx::common::EventSourceFactory::Throughput) {
    setVersion(14, 0);
    setVersionKnown(true);
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  bool sendMsg(XnlMsg* m, bool keep, void*) override {
    sent.push_back(std::make_unique<Sent>(m));
    if (!keep) lynxReleaseCopiedMsg(m);
    return true;
  }
  long getRequestTimeout() const override { return timeout; }
  KVTEventNotifier* getNotifier() const override { return notifier; }
  bool getSimpleWatchList() const override { return simple; }
  int getNextStreamId() override {
    for (;;) {
      ++last;
      if ((login == nullptr || !login->isStreamIdUsed(last)) &&
          (watch == nullptr || !watch->isStreamIdUsed(last)))
        return last;
    }
  }
  sl::VELItemEventImplMsg* getMessage() override { return sl::VELItemEventImplMsg::create(); }
  uint32_t serverPauseResume() const override { return pauseResume; }
  unsigned getBufferDepthConfig() const override { return depth; }

  // The wire messages sent of class `c` (all when 0).
  std::vector<const XnlMsg*> sentOf(uint8_t c = 0) const {
    std::vector<const XnlMsg*> out;
    for (auto& s : sent)
      if (c == 0 || s->msg->msgBase.mClass == c) out.push_back(s->msg);
    return out;
  }

  std::vector<std::unique_ptr<Sent>> sent;
  long timeout = -1;
  bool simple = false;
  uint32_t pauseResume = 0;
  unsigned depth = 0;
  int32_t last = 0;
  KVTEventNotifier* notifier = nullptr;
  sl::LYNX_Cons_UserContextHandler* login = nullptr;
  sl::LYNX_Cons_WatchList* watch = nullptr;
};

// Active handles of one stub handler whose session is `session`.
class Handles {
 public:
  explicit Handles(Session& session) : table_(qmx::common::HandleTable::acquire()) {
    handler_.setEventSourceFactoryPtr(&session);
  }
  // `keep`: this helper holds a reference too, so the handle outlives the
  // test's own.
  SmartPtr<qmx::common::HandleSetInt> make(bool keep = true) {
    SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    h->setClient(client_);
    if (keep) kept_.push_back(h);
    return h;
  }
  qmx::common::EventSourceHandler* handler() { return &handler_; }
  qmx::common::HandleTable& table() { return *table_; }

 private:
  struct NullClient : qmx::common::Client {
    void processEvent(const qmx::common::Event&) override {}
  };
  qmx::test::StubHandler handler_;
  NullClient client_;
  SmartPtr<qmx::common::HandleTable> table_;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> kept_;
};

// A VEL request for `h` carrying a copy of `m`.
inline SmartPtr<sl::VELReqMsg> velRequest(const SmartPtr<qmx::common::HandleSetInt>& h,
                                          const XnlMsg& m) {
  SmartPtr<sl::VELReqMsg> r(new sl::VELReqMsg);
  r->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(h.get()));
  r->setEncodedMsg(qmx::message::LynxEncodedMsg::create(&m, true), false);
  return r;
}

inline XnlMsg itemRequest(const char* name, uint16_t flags = LYNX_REQUEST_STREAMING,
                          uint8_t domain = XNL_MT_MARKET_PRICE) {
  XnlMsg m = lynxtest::request(domain, 0, name);
  m.requestMsg.requestFlags = flags;
  m.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
  m.requestMsg.requestKey.serviceId = 2;
  return m;
}

inline XnlMsg refresh(int32_t stream, uint8_t streamState = LYNX_STREAM_OPEN,
                      uint16_t flags = LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE,
                      uint8_t domain = XNL_MT_MARKET_PRICE) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REFRESH;
  m.msgBase.mType = domain;
  m.msgBase.streamId = stream;
  m.msgBase.xnlMajorVer = 14;
  m.refreshMsg.refreshFlags = flags;
  m.refreshMsg.state.streamState = streamState;
  m.refreshMsg.state.dataState = LYNX_DATA_OK;
  return m;
}

// A market-price update on `stream`, with no payload.
inline XnlMsg update(int32_t stream) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_UPDATE;
  m.msgBase.mType = XNL_MT_MARKET_PRICE;
  m.msgBase.streamId = stream;
  return m;
}

inline XnlMsg status(int32_t stream, uint8_t streamState, uint8_t domain = XNL_MT_MARKET_PRICE) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_STATUS;
  m.msgBase.mType = domain;
  m.msgBase.streamId = stream;
  m.msgBase.xnlMajorVer = 14;
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
  m.statusMsg.state.streamState = streamState;
  m.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
  return m;
}

}  // namespace velutils

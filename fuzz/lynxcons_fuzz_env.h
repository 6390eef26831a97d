// The wire consumer utilities as the fuzz targets run them: a consumer
// connection stand-in that sends nothing and hands out unpooled events, a
// session that drops what it is handed, and active handles of a stub
// event source handler.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/Component/ComponentName.h"
#include "common/Context/Context.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "data/message/LynxEncodedMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "logger/ComponentLogger.h"

namespace lynxconsfuzz {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;

class QuietLogger : public qmx::logger::ComponentLogger {
 public:
  void destroy() override {}
  bool log(uint32_t, qmx::common::CommonErrorSeverityType, const char*, const char*, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*) override {
    return true;
  }
  const QMX_String& getName() const override { return name_; }

 private:
  QMX_String name_{"Connections"};
};

class DropSession : public qmx::common::EventSourceFactory {
 public:
  DropSession()
      : EventSourceFactory(qmx::common::ComponentName(QMX_String("Fuzz::Session")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* msg) override { SmartPtr<qmx::common::Message> drop(msg); }
};

class Handler : public qmx::common::EventSourceHandler {
 public:
  Handler() : EventSourceHandler(qmx::common::ComponentName("FuzzHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  qmx::common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<qmx::common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<qmx::common::Message>&) override { return true; }
};

class Connection : public sl::VEL_Cons_Connection {
 public:
  explicit Connection(DropSession* session)
      : VEL_Cons_Connection(qmx::common::ComponentName(QMX_String("FuzzLC")), nullptr, LYNX,
                            session, qmx::common::EventSourceFactory::Throughput) {
    setVersion(14, 0);
    setVersionKnown(true);
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  bool sendMsg(XnlMsg* m, bool keep, void*) override {
    if (!keep) lynxReleaseCopiedMsg(m);
    return true;
  }
  int getNextStreamId() override { return ++last; }
  sl::VELItemEventImplMsg* getMessage() override { return sl::VELItemEventImplMsg::create(); }
  uint32_t serverPauseResume() const override { return 1; }
  unsigned getBufferDepthConfig() const override { return depth; }
  int32_t last = 0;
  unsigned depth = 0;
};

struct World {
  World() : table(qmx::common::HandleTable::acquire()) {
    qmx::common::Context::initialize();
    handler.setEventSourceFactoryPtr(&session);
    table->setTimeToKeepHandlesActive(5);
  }
  SmartPtr<qmx::common::HandleSetInt> handle() {
    SmartPtr<qmx::common::HandleSetInt> h = table->acquireHandle();
    h->setEventSourceHandler(&handler);
    return h;
  }
  // A request for `h` carrying a copy of `m`.
  static SmartPtr<sl::VELReqMsg> request(const SmartPtr<qmx::common::HandleSetInt>& h,
                                         const XnlMsg& m) {
    SmartPtr<sl::VELReqMsg> r(new sl::VELReqMsg);
    r->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(h.get()));
    r->setEncodedMsg(qmx::message::LynxEncodedMsg::create(&m, true), false);
    return r;
  }
  static XnlMsg requestMsg(uint8_t domain, const char* name, uint16_t flags) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REQUEST;
    m.msgBase.mType = domain;
    m.msgBase.xnlMajorVer = 14;
    m.requestMsg.requestFlags = flags;
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
    m.requestMsg.requestKey.name =
        XnlBuffer{static_cast<uint32_t>(strlen(name)), const_cast<char*>(name)};
    return m;
  }
  QuietLogger logger;
  DropSession session;
  Handler handler;
  SmartPtr<qmx::common::HandleTable> table;
};

inline World& world() {
  static World* w = new World;
  return *w;
}

}  // namespace lynxconsfuzz

// A "LYNX" consumer connection on its adapter thread against a scripted wire
// server on 127.0.0.1 (WireChannelPeer, stepped by the test thread), with
// the session stood in by a factory that records what it is handed. The test
// puts requests as a session would, scripts what the server answers and
// reads what the server received and what each client was handed. Time runs
// on the test clock: every wait moves it on a little.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "adapters/lynx/velutils/velutils_test_util.h"

namespace lynxcons {

namespace sl = qmx::sessionLayer;
using HandleSet = qmx::support::SmartPtr<qmx::common::HandleSetInt>;
using provtest::RecordingFactory;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;
using qmx::test::WireChannelPeer;

inline XnlBuffer text(const char* s) {
  return XnlBuffer{static_cast<uint32_t>(strlen(s)), const_cast<char*>(s)};
}

// The configuration of one LYNX consumer connection "LC" to a scripted server
// on `port` of 127.0.0.1, with `keys` as more lines.
inline std::string scriptedConfig(int port, const std::string& keys = "") {
  return "Connections\\LC\\connectionType = \"LYNX\"\n"
         "Connections\\LC\\hostName = \"127.0.0.1\"\n"
         "Connections\\LC\\lynxPort = \"" +
         std::to_string(port) +
         "\"\n"
         "Connections\\LC\\connectRetryInterval = 1000\n"
         "Adapters\\LYNX_Cons_Adapter\\mainLoopTimerInterval = 50\n"
         "Control\\MessagePools\\VELItemEventPool\\initialSize = 100\n"
         "Control\\MessagePools\\VELItemEventPool\\increment = 100\n" +
         keys;
}

class ScriptedWorld {
 public:
  // `keys`: more lines of the configuration; the connection is "LC".
  explicit ScriptedWorld(const std::string& keys = "", uint32_t pingSec = 60)
      : server(WireChannelPeer::server(pingSec)), world_(scriptedConfig(server.port(), keys)) {
    handler_.setEventSourceFactoryPtr(&session);
  }
  ~ScriptedWorld() {
    if (conn != nullptr) conn->release();
    waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }, 10000);
    session.clear();
    sl::LYNX_Cons_Adapter::packageShutdown();
  }

  // Acquires the connection and waits until its channel is up.
  void start() {
    conn = static_cast<sl::LYNX_Cons_ConnectionImpl*>(sl::LYNX_Cons_Connection::acquire(
        QMX_String("LC"), nullptr, &session, qmx::common::EventSourceFactory::Throughput));
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(waitFor([&] { return conn->isUp() && server.active(); }));
  }
  // Steps the server and moves the clock on until `pred` holds.
  bool waitFor(const std::function<bool()>& pred, int ms = 10000, int stepMs = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      server.step();
      if (pred()) return true;
      world_.clock().advanceMs(stepMs);
      usleep(1000);
    }
    return pred();
  }

  // The same for at most `steps` steps of `stepMs` of the clock, however
  // long they take: for what must (not) happen within a span of the clock.
  bool stepsUntil(const std::function<bool()>& pred, int steps, int stepMs) {
    for (int i = 0; i < steps; ++i) {
      server.step();
      if (pred()) return true;
      world_.clock().advanceMs(stepMs);
      usleep(1000);
    }
    server.step();
    return pred();
  }

  HandleSet handle() {
    HandleSet h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    h->setClient(client_);
    kept_.push_back(h);
    return h;
  }
  void put(qmx::common::Message* m) {
    SmartPtr<qmx::common::Message> s(m);
    conn->put(s);
  }
  SmartPtr<sl::VELReqMsg> request(const HandleSet& h, const XnlMsg& m) {
    return velutils::velRequest(h, m);
  }
  // A client's request put on the connection.
  HandleSet open(const XnlMsg& m) {
    HandleSet h = handle();
    put(request(h, m).get());
    return h;
  }
  void close(const HandleSet& h) {
    auto* c = new sl::VELCloseReqMsg;
    c->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(h.get()));
    put(c);
  }
  // A consumer's login; waits until the server has the wire login.
  HandleSet login(const char* user = "alice", bool waitForWire = true) {
    const size_t before = serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size();
    HandleSet h = open(lynxtest::request(XNL_MT_LOGIN, 0, user));
    if (waitForWire)
      EXPECT_TRUE(
          waitFor([&] { return serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN).size() > before; }));
    return h;
  }
  // The server grants the login on the stream it came on.
  void grant(const char* user = "alice") {
    auto logins = serverGot(LYNX_MC_REQUEST, XNL_MT_LOGIN);
    ASSERT_FALSE(logins.empty());
    XnlMsg m = velutils::refresh(
        logins.back()->msgBase.streamId, LYNX_STREAM_OPEN,
        LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE | LYNX_REFRESH_HAS_KEY, XNL_MT_LOGIN);
    m.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
    m.refreshMsg.refreshKey.name = text(user);
    ASSERT_TRUE(server.send(m));
  }
  // Logs one consumer in and waits for its grant.
  HandleSet loggedIn(const char* user = "alice") {
    HandleSet h = login(user);
    grant(user);
    EXPECT_TRUE(waitFor([&] { return !events(h).empty(); }));
    return h;
  }

  // What the server received of class `c` (all when 0) and domain `d` (any
  // when 0), in order; valid until the server is stepped again.
  std::vector<const XnlMsg*> serverGot(uint8_t c = 0, uint8_t d = 0) const {
    std::vector<const XnlMsg*> out;
    for (const auto& r : server.received())
      if ((c == 0 || r.msg.msgBase.mClass == c) && (d == 0 || r.msg.msgBase.mType == d))
        out.push_back(&r.msg);
    return out;
  }
  // The item events handed over for `h`, in order.
  std::vector<SmartPtr<qmx::common::Message>> events(const HandleSet& h) {
    std::vector<SmartPtr<qmx::common::Message>> out;
    for (auto& m : session.ofType(sl::VELItemEventImplMsgEnum))
      if (static_cast<sl::VELItemEventImplMsg*>(m.get())->getHandleIntPtr().get() == h.get())
        out.push_back(m);
    return out;
  }
  static const XnlMsg* wire(const SmartPtr<qmx::common::Message>& m) {
    return static_cast<sl::VELItemEventImplMsg*>(m.get())->getEncodedMsg()->getLynxMsg();
  }
  static const XnlState* state(const SmartPtr<qmx::common::Message>& m) {
    return static_cast<sl::VELItemEventImplMsg*>(m.get())->getState();
  }
  static bool final(const SmartPtr<qmx::common::Message>& m) {
    return static_cast<sl::VELItemEventImplMsg*>(m.get())->isLastEventFromEventStream();
  }
  static std::string stateText(const SmartPtr<qmx::common::Message>& m) {
    const XnlState* s = state(m);
    return s == nullptr ? "" : std::string(s->text.data, s->text.length);
  }
  qmx::test::ConnWorld& world() { return world_; }

  WireChannelPeer server;
  RecordingFactory session;
  sl::LYNX_Cons_ConnectionImpl* conn = nullptr;

 private:
  struct NullClient : qmx::common::Client {
    void processEvent(const qmx::common::Event&) override {}
  };
  qmx::test::ConnWorld world_;
  qmx::test::StubHandler handler_;
  NullClient client_;
  SmartPtr<qmx::common::HandleTable> table_ = qmx::common::HandleTable::acquire();
  std::vector<HandleSet> kept_;
};

}  // namespace lynxcons

// The interactive provider's test world: a "LYNX_PROV" connection on
// 127.0.0.1 with its adapter thread, a session stand-in that records what
// the connection hands it, and wire clients (WireChannelPeer) on the
// channel transport. Time runs on the test clock: every wait moves it on a
// little, so the adapter's main-loop ticks and callouts come.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "connections/VEL/VELTypes.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "session/VEL/vel_test_util.h"
#include "support/peers/WireChannelPeer.h"

namespace provtest {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;
using qmx::test::WireChannelPeer;

// The session as the connection sees it: keeps every message handed to it.
class RecordingFactory : public qmx::common::EventSourceFactory {
 public:
  RecordingFactory()
      : EventSourceFactory(qmx::common::ComponentName(QMX_String("Test::Session")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* msg) override {
    std::lock_guard<std::mutex> g(m_);
    got_.emplace_back(msg);
  }
  void setMultiVersionMode(int32_t mode) { multiVersionMode_ = mode; }

  // The messages of `type` received so far.
  std::vector<SmartPtr<qmx::common::Message>> ofType(int32_t type) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<SmartPtr<qmx::common::Message>> out;
    for (auto& m : got_)
      if (m->getMsgType() == type) out.push_back(m);
    return out;
  }
  size_t count(int32_t type) { return ofType(type).size(); }
  // Drops every message kept (their last release runs here).
  void clear() {
    std::vector<SmartPtr<qmx::common::Message>> gone;
    {
      std::lock_guard<std::mutex> g(m_);
      gone.swap(got_);
    }
  }
  void dropType(int32_t type) {
    std::vector<SmartPtr<qmx::common::Message>> gone;
    {
      std::lock_guard<std::mutex> g(m_);
      std::vector<SmartPtr<qmx::common::Message>> keep;
      for (auto& m : got_) (m->getMsgType() == type ? gone : keep).push_back(m);
      got_.swap(keep);
    }
  }

 private:
  std::mutex m_;
  std::vector<SmartPtr<qmx::common::Message>> got_;
};

inline std::string provConfig(int port, const std::string& extra = "") {
  std::string p = std::to_string(port);
  std::string out =
      "Connections\\LP\\connectionType = \"LYNX_PROV\"\n"
      "Connections\\LP\\interfaceName = \"127.0.0.1\"\n"
      "Connections\\LP\\lynxPort = \"" +
      p +
      "\"\n"
      "Adapters\\LYNX_Prov_Adapter\\mainLoopTimerInterval = 50\n"
      "Control\\MessagePools\\VELSolicitedItemEventPool\\initialSize = 100\n"
      "Control\\MessagePools\\VELSolicitedItemEventPool\\increment = 100\n";
  // Defaults of these tests, unless the test sets the key itself.
  if (extra.find("initChannelAcceptInterval") == std::string::npos)
    out += "Connections\\LP\\initChannelAcceptInterval = 600000\n";
  if (extra.find("bindRetryInterval") == std::string::npos)
    out += "Connections\\LP\\bindRetryInterval = 1000\n";
  return out + extra;
}

// A world with one "LYNX_PROV" connection "LP" acquired for a recording
// session and a listener handle.
class ProvWorld {
 public:
  explicit ProvWorld(const std::string& extra = "", int port = 0)
      : port_(port != 0 ? port : WireChannelPeer::freePort()),
        world_(provConfig(port_, extra)),
        table_(qmx::common::HandleTable::acquire()) {
    listener_ = table_->acquireHandle();
    conn_ = static_cast<sl::LYNX_Prov_ConnectionImpl*>(sl::LYNX_Prov_Connection::acquire(
        QMX_String("LP"), listener_.get(), &factory_, qmx::common::EventSourceFactory::Throughput));
  }
  ~ProvWorld() {
    clients.clear();
    factory_.clear();
    if (conn_ != nullptr) {
      conn_->closeServerPort();
      conn_->release();
      // The deletion runs on the adapter thread at its next tick, once the
      // events that hold the connection (client session downs still coming
      // in) are let go.
      waitFor(
          [&] {
            factory_.clear();
            return sl::LYNX_Prov_Connection::connectionCount() == 0;
          },
          5000);
    }
    sl::LYNX_Prov_Adapter::packageShutdown();
  }

  // Moves the test clock on by `stepMs` per turn and steps every client
  // until `pred` holds; false after `ms` of real time.
  bool waitFor(const std::function<bool()>& pred, int ms = 5000, int stepMs = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& c : clients) c.step();
      if (pred()) return true;
      world_.clock().advanceMs(stepMs);
      usleep(1000);
    }
    for (auto& c : clients) c.step();
    return pred();
  }
  // A client connected and through the handshake.
  WireChannelPeer& connectClient() {
    clients.push_back(WireChannelPeer::client(port_));
    WireChannelPeer& c = clients.back();
    EXPECT_TRUE(waitFor([&] { return c.active(); }));
    return c;
  }

  // The channel session of the n-th client session request.
  sl::LYNX_Prov_ChannelSession* sessionOf(size_t n) {
    auto ups = factory_.ofType(qmx::sessionLayer::VELActiveClientSessionEventImplMsgEnum);
    if (ups.size() <= n) return nullptr;
    auto* up = static_cast<sl::VELActiveClientSessionEventImplMsg*>(ups[n].get());
    auto* closure = static_cast<sl::LynxClientSessionClosure*>(
        up->getClientSessionHandleInt()->getInternalClosure());
    return closure != nullptr ? closure->session : nullptr;
  }
  // The application accepts (or refuses) the session.
  bool answer(sl::LYNX_Prov_ChannelSession* s, bool accept) {
    s->closure()->acceptanceState = accept ? 2 : 3;
    return conn_->acceptClientSession(s, accept);
  }
  std::vector<sl::VELSolicitedItemEventImplMsg*> solicited() {
    std::vector<sl::VELSolicitedItemEventImplMsg*> out;
    for (auto& m : factory_.ofType(qmx::sessionLayer::VELSolicitedItemEventImplMsgEnum))
      out.push_back(static_cast<sl::VELSolicitedItemEventImplMsg*>(m.get()));
    return out;
  }
  // The wire message of the last solicited event.
  const XnlMsg* lastWire() {
    auto s = solicited();
    if (s.empty() || s.back()->getEncodedMsg() == nullptr) return nullptr;
    return s.back()->getEncodedMsg()->getLynxMsg();
  }
  sl::LYNXRequestToken* lastToken() {
    auto s = solicited();
    return s.empty() ? nullptr : static_cast<sl::LYNXRequestToken*>(s.back()->getRequestTokenPtr());
  }

  // A client logged in: connected, login sent, accepted, login refresh
  // answered (with `attributes` in its key). The client's session.
  sl::LYNX_Prov_ChannelSession* loggedInClient(const std::vector<qmx::test::Elem>& attributes = {
                                                   qmx::test::u32("SingleOpen", 1)}) {
    size_t before = factory_.count(qmx::sessionLayer::VELActiveClientSessionEventImplMsgEnum);
    size_t events = solicited().size();
    WireChannelPeer& c = connectClient();
    EXPECT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
    EXPECT_TRUE(waitFor([&] {
      return factory_.count(qmx::sessionLayer::VELActiveClientSessionEventImplMsgEnum) > before;
    }));
    sl::LYNX_Prov_ChannelSession* s = sessionOf(before);
    if (s == nullptr) return nullptr;
    EXPECT_TRUE(answer(s, true));
    EXPECT_TRUE(waitFor([&] { return solicited().size() > events; }));
    sl::LYNXRequestToken* token = lastToken();
    std::vector<char> attrs = qmx::test::elementList(attributes);
    XnlMsg refresh = loginRefresh(attrs);
    QMX_String error;
    size_t got = c.received().size();
    EXPECT_TRUE(conn_->putSync(&refresh, s, token, error)) << error.c_str();
    EXPECT_TRUE(waitFor([&] { return c.received().size() > got; }));
    return s;
  }

  static XnlMsg loginRefresh(std::vector<char>& attrs, uint8_t streamState = LYNX_STREAM_OPEN) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REFRESH;
    m.msgBase.mType = XNL_MT_LOGIN;
    m.msgBase.streamId = 1;
    m.msgBase.xnlMajorVer = 14;
    m.refreshMsg.refreshFlags =
        LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED;
    m.refreshMsg.state.streamState = streamState;
    m.refreshMsg.state.dataState = LYNX_DATA_OK;
    m.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_OPAQUE;
    static char user[] = "user";
    m.refreshMsg.refreshKey.name = XnlBuffer{4, user};
    m.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    m.refreshMsg.refreshKey.opaque = XnlBuffer{static_cast<uint32_t>(attrs.size()), attrs.data()};
    return m;
  }

  RecordingFactory& factory() { return factory_; }
  qmx::common::HandleSetInt* listener() { return listener_.get(); }
  // For a test that released the connection itself.
  void forgetConnection() { conn_ = nullptr; }
  sl::LYNX_Prov_ConnectionImpl* conn() { return conn_; }
  qmx::test::ConnWorld& world() { return world_; }
  int port() const { return port_; }
  std::vector<WireChannelPeer> clients;

 private:
  int port_;
  qmx::test::ConnWorld world_;
  RecordingFactory factory_;
  SmartPtr<qmx::common::HandleTable> table_;
  SmartPtr<qmx::common::HandleSetInt> listener_;
  sl::LYNX_Prov_ConnectionImpl* conn_ = nullptr;
};

// A solicited, complete market-price refresh on `stream`.
inline XnlMsg itemRefresh(int32_t stream, uint8_t streamState = LYNX_STREAM_OPEN,
                          uint8_t dataState = LYNX_DATA_OK) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REFRESH;
  m.msgBase.mType = XNL_MT_MARKET_PRICE;
  m.msgBase.streamId = stream;
  m.msgBase.xnlMajorVer = 14;
  m.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED;
  m.refreshMsg.state.streamState = streamState;
  m.refreshMsg.state.dataState = dataState;
  return m;
}

// A client's close of `stream` in `domain`.
inline XnlMsg closeMsg(int domain, int32_t stream) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_CLOSE;
  m.msgBase.mType = static_cast<uint8_t>(domain);
  m.msgBase.streamId = stream;
  return m;
}

}  // namespace provtest

// The interactive VEL provider end to end: a session with one "LYNX_PROV"
// connection listening on 127.0.0.1, its VEL provider, and wire consumers
// (WireChannelPeer) that connect, log in, request an item and go away. The
// application reads its events on the test thread; the session and the
// adapter run on their own threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "common/Event/Buffer.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/Events.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEvent.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"
#include "data/RespStatus.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Session.h"
#include "session/VEL/Impl/VELProviderImpl.h"
#include "session/VEL/VELProvider.h"
#include "session/VEL/vel_test_util.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"

namespace {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;

std::string config(int port) {
  std::string p = std::to_string(port);
  std::string messages;
  for (const char* c : {"SessionCore", "Connections", "LYNX_Adapter", "LYNX_Prov_Adapter"}) {
    messages += std::string("Logger\\ComponentLoggers\\") + c + "\\messageFile = \"" +
                QMX_SOURCE_DIR + "/etc/messages/" +
                (std::string(c) == "SessionCore" ? "QMX6_SessionLayer" : std::string("QMX6_") + c) +
                ".mc\"\n";
  }
  return messages +
         "Logger\\AppLogger\\fileLoggerEnabled = false\n"
         "Logger\\AppLogger\\defaultMessageFile = \"" QMX_SOURCE_DIR
         "/etc/messages/QMX6_Logger\"\n"
         "Sessions\\SP\\connectionList = \"LP\"\n"
         "Connections\\LP\\connectionType = \"LYNX_PROV\"\n"
         "Connections\\LP\\interfaceName = \"127.0.0.1\"\n"
         "Connections\\LP\\lynxPort = \"" +
         p +
         "\"\n"
         "Connections\\LP\\bindRetryInterval = 1000\n"
         "Connections\\LP\\initChannelAcceptInterval = 600000\n"
         "Adapters\\LYNX_Prov_Adapter\\mainLoopTimerInterval = 50\n";
}

// The providing application: what reached its clients, in order.
struct App : qmx::common::Client {
  struct Request {
    qmx::sessionLayer::RequestToken* token;
    int domain;
    std::string name;
    bool last;
  };
  void processEvent(const qmx::common::Event& e) override {
    if (auto* up = dynamic_cast<const sl::VELActiveClientSessionEvent*>(&e)) {
      actives.push_back(up->getClientSessionHandle());
    } else if (dynamic_cast<const sl::VELInactiveClientSessionEvent*>(&e) != nullptr) {
      ++inactives;
    } else if (auto* s = dynamic_cast<const sl::VELSolicitedItemEvent*>(&e)) {
      const qmx::common::Msg& m = s->getMsg();
      std::string name;
      if (auto* req = dynamic_cast<const qmx::message::ReqMsg*>(&m)) {
        name = req->getAttribInfo().getName().c_str();
      }
      requests.push_back({&s->getRequestToken(), m.getMsgModelType(), name, false});
    } else if (auto* c = dynamic_cast<const sl::ConnectionEvent*>(&e)) {
      connectionEvents.push_back(std::string(c->getConnectionName().c_str()) + " " +
                                 std::to_string(c->getConnectionType()) + " " +
                                 c->getStatus().getStatusText().c_str());
    } else if (auto* err = dynamic_cast<const sl::VELCmdErrorEvent*>(&e)) {
      errors.push_back(err->getStatus().getStatusText().c_str());
    }
  }
  std::vector<const qmx::common::Handle*> actives;
  int inactives = 0;
  std::vector<Request> requests;
  std::vector<std::string> errors;
  std::vector<std::string> connectionEvents;
};

// A source directory refresh of the application, keyed by service name:
// one map entry per service, its info filter naming it.
std::unique_ptr<qmx::message::RespMsg> directoryRefresh(const std::vector<std::string>& services) {
  std::vector<char> body = qmx::test::namedDirectory(services);
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REFRESH;
  m.msgBase.mType = XNL_MT_SOURCE;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  m.refreshMsg.refreshFlags = LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE;
  m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  m.refreshMsg.state.dataState = LYNX_DATA_OK;
  std::vector<unsigned char> bytes(static_cast<size_t>(lynxSizeOfMsg(&m, LYNX_COPY_ALL)) + 256);
  XnlBuffer out{static_cast<uint32_t>(bytes.size()), reinterpret_cast<char*>(bytes.data())};
  XnlEncIterator enc{};
  enc.majorVersion = 14;
  EXPECT_EQ(lynxEncodeMsg(&out, &enc, &m), 0);
  const int used = static_cast<int>(enc.curPos - out.data);
  auto resp = std::make_unique<qmx::message::RespMsg>(true);
  resp->setEncodedBuffer(qmx::common::Buffer(bytes.data(), used));
  return resp;
}

class VELProviderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    qmx::common::Context::initialize();
    std::string path = dir_.write("qmx.cfg", config(port_) + extraConfig_);
    auto* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, path.c_str());
    db_ = qmx::config::ConfigDatabase::acquire("QMX");
    db_->merge(*staging, "");
    staging->destroy();
    sl::LYNX_Prov_Connection::registerWithConnectionFactory();
    qmx::test::Watchdog dog(std::chrono::seconds(20), "session start");
    session_ = sl::Session::acquire("SP", nullptr);
    ASSERT_NE(session_, nullptr);
    provider_ = session_->createVELProvider("VP", false);
    ASSERT_NE(provider_, nullptr);
    queue_ = qmx::common::EventQueue::create("ProviderApp");
    sl::VELConnectionIntSpec connections;
    provider_->registerClient(queue_, &connections, app_, nullptr);
    sl::VELClientSessionListenerIntSpec listen;
    listener_ = provider_->registerClient(queue_, &listen, app_, nullptr);
    sl::VELCmdErrorIntSpec errors;
    provider_->registerClient(queue_, &errors, app_, nullptr);
  }
  void TearDown() override {
    qmx::test::Watchdog dog(std::chrono::seconds(30), "provider and session release");
    clients_.clear();
    if (provider_ != nullptr) provider_->destroy();
    if (session_ != nullptr) session_->release();
    if (queue_ != nullptr) {
      while (queue_->dispatch(0) >= 0) {
      }
      queue_->destroy();
    }
    sl::LYNX_Prov_Adapter::packageShutdown();
    if (db_ != nullptr) db_->release();
    qmx::common::Context::uninitialize();
  }

  // Steps the clients and dispatches the application's queue until `pred`
  // holds; false after `ms`. On the test clock, every turn moves it on by
  // `stepMs`.
  bool until(const std::function<bool()>& pred, int ms = 10000, int stepMs = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& c : clients_) c->step();
      while (queue_->dispatch(0) > 0) {
      }
      if (pred()) return true;
      if (clock_ != nullptr) clock_->advanceMs(stepMs);
      usleep(1000);
    }
    return pred();
  }
  // A consumer connected to the listening port and through the handshake.
  WireChannelPeer& connect() {
    bool ok = until([&] {
      if (!clients_.empty() && clients_.back()->active()) return true;
      if (clients_.empty() || !clients_.back()->connected()) {
        if (!clients_.empty()) clients_.pop_back();
        clients_.emplace_back(new WireChannelPeer(WireChannelPeer::client(port_)));
      }
      return false;
    });
    EXPECT_TRUE(ok);
    return *clients_.back();
  }
  unsigned reply(sl::RequestToken* token, qmx::common::Msg& msg) {
    sl::VELSolicitedItemCmd cmd(true);
    cmd.setRequestToken(*token);
    cmd.setMsg(msg);
    return provider_->submit(&cmd, nullptr);
  }
  static std::unique_ptr<qmx::message::RespMsg> response(int type, int domain, const char* name,
                                                         int streamState = LYNX_STREAM_OPEN) {
    auto m = std::make_unique<qmx::message::RespMsg>(true);
    m->setRespType(type);
    m->setMsgModelType(static_cast<unsigned char>(domain));
    qmx::message::AttribInfo info(true);
    info.setName(name);
    m->setAttribInfo(info);
    if (type != qmx::message::RespMsg::UpdateEnum) {
      qmx::common::RespStatus st;
      st.setStreamState(streamState);
      st.setDataState(LYNX_DATA_OK);
      m->setRespStatus(st);
    }
    return m;
  }
  // Messages of `cls` on `stream` the client received.
  static size_t received(const WireChannelPeer& c, uint8_t cls, int32_t stream) {
    size_t n = 0;
    for (const auto& r : c.received()) {
      n += r.msg.msgBase.mClass == cls && r.msg.msgBase.streamId == stream;
    }
    return n;
  }
  // A client that is connected, asked to log in and was accepted, with
  // its login answered; the index of its login request in app_.requests.
  size_t loggedIn(WireChannelPeer& c) {
    const size_t sessions = app_.actives.size();
    const size_t requests = app_.requests.size();
    EXPECT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
    EXPECT_TRUE(until([&] { return app_.actives.size() > sessions; }));
    sl::VELClientSessionIntSpec accept;
    accept.setClientSessionHandle(app_.actives.back());
    EXPECT_EQ(provider_->registerClient(queue_, &accept, app_, nullptr), app_.actives.back());
    EXPECT_TRUE(until([&] { return app_.requests.size() > requests; }));
    EXPECT_EQ(app_.requests.back().domain, XNL_MT_LOGIN);
    auto login = response(qmx::message::RespMsg::RefreshEnum, XNL_MT_LOGIN, "user");
    reply(app_.requests.back().token, *login);
    EXPECT_TRUE(until([&] { return received(c, LYNX_MC_REFRESH, 1) == 1; }));
    return app_.requests.size() - 1;
  }

  // Set by a fixture whose time runs on the test clock.
  qmx::test::TestClock* clock_ = nullptr;
  // Configuration lines a fixture adds.
  std::string extraConfig_;
  int port_ = WireChannelPeer::freePort();
  qmx::test::TempDir dir_;
  qmx::config::ConfigDatabase* db_ = nullptr;
  sl::Session* session_ = nullptr;
  sl::VELProvider* provider_ = nullptr;
  qmx::common::EventQueue* queue_ = nullptr;
  qmx::common::Handle* listener_ = nullptr;
  App app_;
  std::vector<std::unique_ptr<WireChannelPeer>> clients_;
};

TEST_F(VELProviderEndToEnd, AConsumerIsServedUntilItGoesAway) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "interactive provider end to end");
  ASSERT_NE(listener_, nullptr);
  WireChannelPeer& c = connect();
  // The listening port's state reached the connection client.
  ASSERT_TRUE(until([&] { return !app_.connectionEvents.empty(); }));
  EXPECT_EQ(app_.connectionEvents[0],
            "LP " + std::to_string(sl::ConnectionEvent::LYNX_PROV) + " Connection up");
  loggedIn(c);

  // An item request arrives as a solicited event; its refresh and updates
  // go out on the consumer's stream.
  ASSERT_TRUE(c.send(lynxtest::request(6, 5, "ITEM")));
  ASSERT_TRUE(until([&] { return !app_.requests.empty() && app_.requests.back().name == "ITEM"; }));
  sl::RequestToken* item = app_.requests.back().token;
  EXPECT_EQ(app_.requests.back().domain, 6);
  auto refresh = response(qmx::message::RespMsg::RefreshEnum, 6, "ITEM");
  auto update = response(qmx::message::RespMsg::UpdateEnum, 6, "ITEM");
  const unsigned first = reply(item, *refresh);
  EXPECT_GT(reply(item, *update), first);
  reply(item, *update);
  ASSERT_TRUE(until(
      [&] { return received(c, LYNX_MC_REFRESH, 5) == 1 && received(c, LYNX_MC_UPDATE, 5) == 2; }));

  // The provider closes the stream.
  auto closed = response(qmx::message::RespMsg::StatusEnum, 6, "ITEM", LYNX_STREAM_CLOSED);
  reply(item, *closed);
  ASSERT_TRUE(until([&] { return received(c, LYNX_MC_STATUS, 5) == 1; }));
  const auto& status = c.received().back().msg;
  EXPECT_EQ(status.statusMsg.state.streamState, LYNX_STREAM_CLOSED);
  EXPECT_TRUE(app_.errors.empty());

  // The consumer goes away: the application hears of it, and its next
  // answer to that client is reported once.
  c.closeChannel();
  ASSERT_TRUE(until([&] { return app_.inactives == 1; }));
  reply(app_.requests.front().token, *refresh);
  reply(app_.requests.front().token, *refresh);
  ASSERT_TRUE(until([&] { return !app_.errors.empty(); }));
  EXPECT_EQ(app_.errors.size(), 1u);
  EXPECT_NE(app_.errors[0].find("has already disconnected"), std::string::npos) << app_.errors[0];
}

TEST_F(VELProviderEndToEnd, ServiceNamesBecomeTheConsumersServiceIds) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "service ids end to end");
  WireChannelPeer& c = connect();
  loggedIn(c);
  // The application answers the consumer's directory request by names;
  // the consumer sees ids of its own.
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_SOURCE, 2, "")));
  ASSERT_TRUE(until([&] { return app_.requests.back().domain == XNL_MT_SOURCE; }));
  auto directory = directoryRefresh({"SVC_A", "SVC_B"});
  reply(app_.requests.back().token, *directory);
  ASSERT_TRUE(until([&] { return received(c, LYNX_MC_REFRESH, 2) == 1; }));
  EXPECT_TRUE(app_.errors.empty());

  // An item request by id 2 reaches the application by name, and the
  // answer by name reaches the consumer by id.
  XnlMsg request = lynxtest::request(6, 7, "ITEM");
  request.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
  request.requestMsg.requestKey.serviceId = 2;
  ASSERT_TRUE(c.send(request));
  ASSERT_TRUE(until([&] { return app_.requests.back().name == "ITEM"; }));
  auto refresh = response(qmx::message::RespMsg::RefreshEnum, 6, "ITEM");
  qmx::message::AttribInfo info(true);
  info.setName("ITEM");
  info.setServiceName("SVC_B");
  refresh->setAttribInfo(info);
  reply(app_.requests.back().token, *refresh);
  ASSERT_TRUE(until([&] { return received(c, LYNX_MC_REFRESH, 7) == 1; }));
  const XnlMsg& got = c.received().back().msg;
  ASSERT_TRUE(got.refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY);
  EXPECT_TRUE(got.refreshMsg.refreshKey.flags & LYNX_KEY_HAS_SERVICE_ID);
  EXPECT_EQ(got.refreshMsg.refreshKey.serviceId, 2);
  EXPECT_TRUE(app_.errors.empty());
}

// A provider destroyed while a consumer's client session still has events
// on their way to the application (here the closes of its open streams,
// made when the consumer went away): the session's handle comes from the
// connection, so the provider switches it off itself, and those events,
// dispatched after the provider is deleted, reach nobody and read nothing of
// it through the handle.
TEST_F(VELProviderEndToEnd, EventsOfADestroyedProvidersClientSessionReachNobody) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "client session after the provider");
  WireChannelPeer& c = connect();
  loggedIn(c);
  ASSERT_TRUE(c.send(lynxtest::request(6, 5, "ITEM")));
  ASSERT_TRUE(until([&] { return app_.requests.back().name == "ITEM"; }));
  auto refresh = response(qmx::message::RespMsg::RefreshEnum, 6, "ITEM");
  reply(app_.requests.back().token, *refresh);
  ASSERT_TRUE(until([&] { return received(c, LYNX_MC_REFRESH, 5) == 1; }));
  const size_t requests = app_.requests.size();
  // The consumer goes away; its session's events queue up undispatched.
  c.closeChannel();
  usleep(300 * 1000);
  provider_->destroy();
  provider_ = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sl::VELProviderImpl::liveCount() != 0 && std::chrono::steady_clock::now() < end)
    usleep(1000);
  ASSERT_EQ(sl::VELProviderImpl::liveCount(), 0u);
  while (queue_->dispatch(0) > 0) {
  }
  EXPECT_EQ(app_.requests.size(), requests);
  EXPECT_EQ(app_.inactives, 0);
}

TEST_F(VELProviderEndToEnd, ARefusedConsumerIsDisconnected) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "refused client session");
  WireChannelPeer& c = connect();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(until([&] { return app_.actives.size() == 1; }));
  sl::VELClientSessionCmd refuse;
  refuse.setClientSessionHandle(app_.actives[0]);
  provider_->submit(&refuse, nullptr);
  // The channel closes and no request ever reaches the application.
  ASSERT_TRUE(until([&] { return !c.connected(); }));
  EXPECT_TRUE(app_.requests.empty());
  EXPECT_TRUE(app_.errors.empty());

  // A second consumer is still served, until the application unregisters
  // its client session.
  WireChannelPeer& d = connect();
  loggedIn(d);
  EXPECT_EQ(app_.actives.size(), 2u);
  provider_->unregisterClient(const_cast<qmx::common::Handle*>(app_.actives[1]));
  ASSERT_TRUE(until([&] { return !d.connected(); }));
  EXPECT_THROW(provider_->unregisterClient(const_cast<qmx::common::Handle*>(app_.actives[1])),
               qmx::common::InvalidUsageException);
}

// The same world on the test clock, installed before the session starts.
class VELProviderOnTestClock : public VELProviderEndToEnd {
 protected:
  VELProviderOnTestClock() {
    clock_ = &testClock_.get();
    extraConfig_ = "Connections\\LP\\requestTokenDeleteDelayTime = 1000\n";
  }
  qmx::test::ScopedTestClock testClock_;
};

// The application keeps the request token of a stream the consumer closed
// and answers on it after the provider has let the token go (between one
// and two delete delays later, passed on the test clock), when a second
// consumer has opened a
// stream with the same id: the late answer reaches neither consumer and is
// reported, and the token still answers, as gone.
TEST_F(VELProviderOnTestClock, AnAnswerOnADeletedRequestTokenReachesNoStream) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "answer on a deleted request token");
  WireChannelPeer& a = connect();
  loggedIn(a);
  ASSERT_TRUE(a.send(lynxtest::request(6, 5, "OLD")));
  ASSERT_TRUE(until([&] { return app_.requests.back().name == "OLD"; }));
  sl::RequestToken* stale = app_.requests.back().token;
  auto old = response(qmx::message::RespMsg::RefreshEnum, 6, "OLD");
  reply(stale, *old);
  ASSERT_TRUE(until([&] { return received(a, LYNX_MC_REFRESH, 5) == 1; }));
  ASSERT_NE(stale->getHandle(), nullptr);

  // The consumer closes the stream; the provider lets the token go between
  // one and two delete delays later.
  XnlMsg close{};
  close.msgBase.mClass = LYNX_MC_CLOSE;
  close.msgBase.mType = 6;
  close.msgBase.streamId = 5;
  const size_t requests = app_.requests.size();
  ASSERT_TRUE(a.send(close));
  ASSERT_TRUE(until([&] { return app_.requests.size() > requests; }));
  const size_t retired = sl::LYNXRequestToken::retiredCount();
  ASSERT_TRUE(until([&] { return sl::LYNXRequestToken::retiredCount() > retired; }));

  // A second consumer opens its own stream 5.
  clients_.emplace_back(new WireChannelPeer(WireChannelPeer::client(port_)));
  WireChannelPeer& b = *clients_.back();
  ASSERT_TRUE(until([&] { return b.active(); }));
  loggedIn(b);
  ASSERT_TRUE(b.send(lynxtest::request(6, 5, "NEW")));
  ASSERT_TRUE(until([&] { return app_.requests.back().name == "NEW"; }));
  sl::RequestToken* fresh = app_.requests.back().token;

  // The late answer goes nowhere and is reported; the live one goes out.
  const size_t errors = app_.errors.size();
  reply(stale, *old);
  auto current = response(qmx::message::RespMsg::RefreshEnum, 6, "NEW");
  reply(fresh, *current);
  ASSERT_TRUE(until([&] { return received(b, LYNX_MC_REFRESH, 5) == 1; }));
  ASSERT_TRUE(until([&] { return app_.errors.size() > errors; }));
  EXPECT_NE(app_.errors.back().find("not a live stream"), std::string::npos) << app_.errors.back();
  until([] { return false; }, 200);
  EXPECT_EQ(received(b, LYNX_MC_REFRESH, 5), 1u);
  EXPECT_EQ(received(a, LYNX_MC_REFRESH, 5), 1u);
  for (const auto& r : b.received()) {
    const XnlMsg& m = r.msg;
    if (m.msgBase.mClass != LYNX_MC_REFRESH || m.msgBase.streamId != 5) continue;
    ASSERT_TRUE(m.refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY);
    EXPECT_EQ(std::string(m.refreshMsg.refreshKey.name.data, m.refreshMsg.refreshKey.name.length),
              "NEW");
  }
  EXPECT_EQ(stale->getHandle(), nullptr);
}

}  // namespace

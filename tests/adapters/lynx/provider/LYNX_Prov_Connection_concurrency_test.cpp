// The interactive provider end to end on 127.0.0.1: its adapter thread,
// the listening port, client sessions from wire clients built on the channel
// transport, and the application's answers through putSync on the test's
// thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "session/VEL/vel_directory_util.h"
#include "support/FreePort.h"
#include "wire/wireChanTestUtil.h"

namespace {

using provtest::closeMsg;
using provtest::itemRefresh;
using provtest::ProvWorld;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;
namespace sl = qmx::sessionLayer;
constexpr int32_t kUp = sl::VELActiveClientSessionEventImplMsgEnum;
constexpr int32_t kDown = sl::VELInactiveClientSessionEventImplMsgEnum;

std::vector<uint32_t> mapKeys(const XnlMsg& m) {
  std::vector<uint32_t> keys;
  XnlMap map{};
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlBuffer body = m.msgBase.dataBody;
  if (lynxDecodeMap(&map, &it, &body) < 0) return keys;
  XnlMapEntry e{};
  while (lynxDecodeMapEntry(&e, &it) == 0) {
    uint32_t v = 0;
    lynxDecodeUInt32(&e.key, &v);
    keys.push_back(v);
  }
  return keys;
}

// The directory's state and group filters hold text and state elements.
using DirElem = qmx::test::dir::E;
DirElem text(const std::string& name, const std::string& value) {
  return qmx::test::dir::ascii(name, value);
}
DirElem status(uint8_t streamState, uint8_t dataState = LYNX_DATA_OK) {
  return qmx::test::dir::state("Status", streamState, dataState, 0, "");
}

// A directory update of one service with one filter item (2 state, 3
// group) holding `elems`.
std::vector<char> serviceFilter(const std::string& service, uint8_t filterId,
                                const std::vector<DirElem>& elems) {
  namespace dir = qmx::test::dir;
  dir::Bytes filters = dir::filterList({dir::F{filterId, 1, dir::elements(elems)}});
  std::vector<char> out(8192);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = LYNX_DT_ASCII_STRING;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  EXPECT_EQ(lynxEncodeMapInit(&b, &map, &it, 0, 0), 0);
  XnlMapEntry e{};
  e.action = 1;
  e.key = XnlBuffer{static_cast<uint32_t>(service.size()), const_cast<char*>(service.data())};
  e.payload = XnlBuffer{static_cast<uint32_t>(filters.size()), filters.data()};
  EXPECT_EQ(lynxEncodeMapEntry(&it, &e), 0);
  EXPECT_EQ(lynxEncodeMapComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  return out;
}

XnlMsg directoryRefresh(std::vector<char>& payload, int32_t stream = 2) {
  XnlMsg m = qmx::test::dir::directoryMsg(LYNX_MC_REFRESH, payload);
  m.msgBase.streamId = stream;
  m.refreshMsg.refreshFlags |= LYNX_REFRESH_SOLICITED;
  m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  m.refreshMsg.state.dataState = LYNX_DATA_OK;
  return m;
}

// A request with a service id in its key.
XnlMsg serviceRequest(int domain, int32_t stream, uint16_t serviceId, uint16_t flags) {
  XnlMsg m = lynxtest::request(domain, stream, "IBM.N");
  m.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
  m.requestMsg.requestKey.serviceId = serviceId;
  m.requestMsg.requestFlags = flags;
  return m;
}

TEST(LynxProvConnection, BindsItsPortAndReportsConnectionUp) {
  ProvWorld w;
  ASSERT_NE(w.conn(), nullptr);
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  EXPECT_EQ(w.conn()->statusText(), QMX_String("Connection up"));
  // A second acquire by the same session is refused and the process goes on.
  EXPECT_EQ(sl::LYNX_Prov_Connection::acquire(QMX_String("LP"), nullptr, &w.factory(),
                                              qmx::common::EventSourceFactory::Throughput),
            nullptr);
}

TEST(LynxProvConnection, PortInUseReportsDownAndRetriesUntilItBinds) {
  wiretest::RawListener squatter;
  ProvWorld* w = nullptr;
  {
    // The port is held by someone else when the connection starts.
    w = new ProvWorld("", squatter.port);
    ASSERT_TRUE(
        w->waitFor([&] { return w->conn()->statusText() == QMX_String("Connection down"); }));
    EXPECT_FALSE(w->conn()->isUp());
    ::close(squatter.fd);
    squatter.fd = -1;
    // The retry comes "bindRetryInterval" (1000 ms) later on the test clock.
    ASSERT_TRUE(w->waitFor([&] { return w->conn()->isUp(); }, 5000, 50));
  }
  delete w;
}

// True when something on 127.0.0.1:`port` takes a connection.
bool listens(int port) {
  const int fd = qmx::test::connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Listening stopped and asked for again: a stop reports the connection down
// and ends the bind retries still to come, a bind on a port another listener
// holds says why it failed, and a bind asked for while listening leaves the
// connection up. Each step waits for the adapter thread's bind (lastBind).
TEST(LynxProvConnection, StopReportsDownEndsRetriesAndEachRebindSaysItsOutcome) {
  ProvWorld w;
  sl::LYNX_Prov_ConnectionImpl* c = w.conn();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(w.waitFor([&] { return c->isUp(); }));
  uint64_t binds = c->lastBind().attempts;
  EXPECT_TRUE(c->lastBind().bound);
  // Asked to bind while listening: bound, and still up.
  c->reopenServerPort();
  ASSERT_TRUE(w.waitFor([&] { return c->lastBind().attempts > binds; }));
  EXPECT_TRUE(c->lastBind().bound);
  EXPECT_TRUE(c->isUp());
  EXPECT_TRUE(listens(w.port()));

  c->closeServerPort();
  ASSERT_TRUE(w.waitFor([&] { return !c->isUp(); })) << "a stopped connection still says it is up";
  EXPECT_EQ(c->statusText(), QMX_String("Connection down"));
  EXPECT_FALSE(listens(w.port()));

  // Another listener takes the port: the bind asked for fails and says why.
  int taken = 0;
  const int squatter = qmx::test::listenLoopback(w.port(), 4, &taken);
  ASSERT_GE(squatter, 0);
  binds = c->lastBind().attempts;
  c->reopenServerPort();
  ASSERT_TRUE(w.waitFor([&] { return c->lastBind().attempts > binds; }));
  EXPECT_FALSE(c->lastBind().bound);
  EXPECT_EQ(c->lastBind().cause, "Address already in use");
  EXPECT_FALSE(c->isUp());
  EXPECT_EQ(c->statusText(), QMX_String("Connection down"));

  // Stopped while it retries, with the port free again: many retry
  // intervals (1000 ms) later on the test clock nothing has bound it.
  c->closeServerPort();
  ::close(squatter);
  binds = c->lastBind().attempts;
  EXPECT_FALSE(w.waitFor([&] { return c->isUp() || c->lastBind().attempts > binds; }, 1500, 100))
      << "a retry ran after the stop";
  EXPECT_FALSE(listens(w.port()));

  // Asked again: it binds.
  c->reopenServerPort();
  ASSERT_TRUE(w.waitFor([&] { return c->isUp(); }));
  EXPECT_TRUE(c->lastBind().bound);
  EXPECT_EQ(c->lastBind().cause, "");
  EXPECT_TRUE(listens(w.port()));
}

TEST(LynxProvConnection, AcceptedClientLogsInAndExchangesMessages) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  sl::LYNX_Prov_ChannelSession* s = w.loggedInClient();
  ASSERT_NE(s, nullptr);
  WireChannelPeer& c = w.clients.back();
  EXPECT_EQ(s->state(), sl::LYNX_Prov_ChannelSession::LoggedIn);
  EXPECT_EQ(c.received().back().msg.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(c.received().back().msg.msgBase.mType, XNL_MT_LOGIN);
  EXPECT_EQ(w.conn()->singleOpen(), 1u);

  // Directory request, then the application's directory: ids from 1.
  size_t n = w.solicited().size();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_SOURCE, 2, "dir")));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  sl::LYNXRequestToken* dirToken = w.lastToken();
  ASSERT_NE(dirToken, nullptr);
  EXPECT_EQ(dirToken->_streamId, 2);
  std::vector<char> payload = qmx::test::namedDirectory({"A", "B"});
  XnlMsg dir = directoryRefresh(payload);
  QMX_String error;
  size_t got = c.received().size();
  ASSERT_TRUE(w.conn()->putSync(&dir, s, dirToken, error)) << error.c_str();
  ASSERT_TRUE(w.waitFor([&] { return c.received().size() > got; }));
  EXPECT_EQ(mapKeys(c.received().back().msg), (std::vector<uint32_t>{1, 2}));

  // An item request on service id 2 reaches the application named "B".
  n = w.solicited().size();
  ASSERT_TRUE(c.send(serviceRequest(XNL_MT_MARKET_PRICE, 3, 2, LYNX_REQUEST_STREAMING)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  EXPECT_EQ(w.solicited().back()->getEncodedMsg()->serviceName(), QMX_String("B"));
  sl::LYNXRequestToken* item = w.lastToken();
  ASSERT_NE(item, nullptr);

  // Its refresh goes out on the client's stream.
  XnlMsg r = itemRefresh(0);
  got = c.received().size();
  ASSERT_TRUE(w.conn()->putSync(&r, s, item, error)) << error.c_str();
  ASSERT_TRUE(w.waitFor([&] { return c.received().size() > got; }));
  EXPECT_EQ(c.received().back().msg.msgBase.streamId, 3);

  // With SingleOpen on, a closed-recover answer is refused.
  XnlMsg cr = itemRefresh(0, LYNX_STREAM_CLOSED_RECOVER);
  EXPECT_FALSE(w.conn()->putSync(&cr, s, item, error));
  EXPECT_NE(std::string(error.c_str()).find("CLOSED_RECOVER"), std::string::npos);

  // The client closes the stream: the close reaches the application.
  n = w.solicited().size();
  ASSERT_TRUE(c.send(closeMsg(XNL_MT_MARKET_PRICE, 3)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  EXPECT_TRUE(w.solicited().back()->isLastEventFromEventStream());
  EXPECT_TRUE(s->tokenClosed(item));

  // A close for a stream it never opened is dropped.
  n = w.solicited().size();
  ASSERT_TRUE(c.send(closeMsg(XNL_MT_MARKET_PRICE, 77)));
  EXPECT_FALSE(w.waitFor([&] { return w.solicited().size() > n; }, 300));
}

TEST(LynxProvConnection, TwoClientsGetServiceIdsOfTheirOwn) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  sl::LYNX_Prov_ChannelSession* s1 = w.loggedInClient();
  sl::LYNX_Prov_ChannelSession* s2 = w.loggedInClient();
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  QMX_String error;
  std::vector<char> ab = qmx::test::namedDirectory({"A", "B"});
  std::vector<char> bc = qmx::test::namedDirectory({"B", "C"});
  std::vector<char> cOnly = qmx::test::namedDirectory({"C"});
  XnlMsg d1 = directoryRefresh(ab);
  XnlMsg d2 = directoryRefresh(bc);
  XnlMsg d3 = directoryRefresh(cOnly);
  ASSERT_TRUE(w.conn()->putSync(&d1, s1, nullptr, error)) << error.c_str();
  ASSERT_TRUE(w.conn()->putSync(&d2, s1, nullptr, error)) << error.c_str();
  ASSERT_TRUE(w.conn()->putSync(&d3, s2, nullptr, error)) << error.c_str();
  WireChannelPeer& c1 = w.clients[0];
  WireChannelPeer& c2 = w.clients[1];
  ASSERT_TRUE(w.waitFor([&] { return c1.received().size() >= 3 && c2.received().size() >= 2; }));
  EXPECT_EQ(mapKeys(c1.received()[1].msg), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(mapKeys(c1.received()[2].msg), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(mapKeys(c2.received()[1].msg), (std::vector<uint32_t>{1}));
  EXPECT_EQ(s1->serviceIdFor(QMX_String("C")), 3);
  EXPECT_EQ(s2->serviceIdFor(QMX_String("C")), 1);

  // A name that differs from its entry's key is a usage error.
  std::vector<char> bad = qmx::test::namedDirectory({"X"}, "Y");
  XnlMsg d4 = directoryRefresh(bad);
  EXPECT_ANY_THROW(w.conn()->putSync(&d4, s1, nullptr, error));
  // An empty directory refresh is refused.
  XnlMsg empty = directoryRefresh(bad);
  empty.msgBase.dataBody = XnlBuffer{0, nullptr};
  EXPECT_FALSE(w.conn()->putSync(&empty, s1, nullptr, error));
  EXPECT_NE(std::string(error.c_str()).find("no payload"), std::string::npos);
}

TEST(LynxProvConnection, ConsumerStatusIsRekeyedToNamesAndUnknownIdsDropped) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  sl::LYNX_Prov_ChannelSession* s = w.loggedInClient();
  ASSERT_NE(s, nullptr);
  WireChannelPeer& c = w.clients.back();
  QMX_String error;
  std::vector<char> ab = qmx::test::namedDirectory({"A", "B"});
  XnlMsg d = directoryRefresh(ab);
  ASSERT_TRUE(w.conn()->putSync(&d, s, nullptr, error)) << error.c_str();

  // The client's status: keyed by ids 2 and 9 (9 was never given out).
  std::vector<char> out(4096);
  XnlBuffer b{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  XnlMap map{};
  map.keyDataType = LYNX_DT_UINT32;
  map.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  ASSERT_EQ(lynxEncodeMapInit(&b, &map, &it, 0, 0), 0);
  std::vector<char> elems = qmx::test::elementList({qmx::test::u32("SourceMirroringMode", 1)});
  for (uint32_t id : {2u, 9u}) {
    XnlMapEntry e{};
    e.action = 1;
    e.payload = XnlBuffer{static_cast<uint32_t>(elems.size()), elems.data()};
    ASSERT_EQ(lynxEncodeMapEntryInit(&it, &e, &id, 0), 0);
    std::memcpy(it.curPos, elems.data(), elems.size());
    it.curPos += elems.size();
    ASSERT_EQ(lynxEncodeMapEntryComplete(&it, 1), 0);
  }
  ASSERT_EQ(lynxEncodeMapComplete(&it, 1), 0);
  out.resize(static_cast<size_t>(it.curPos - out.data()));
  XnlMsg g{};
  g.msgBase.mClass = LYNX_MC_GENERIC;
  g.msgBase.mType = XNL_MT_SOURCE;
  g.msgBase.streamId = 2;
  g.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  g.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(out.size()), out.data()};
  g.genericMsg.genericFlags = LYNX_GENERIC_HAS_KEY;
  static char name[] = "ConsumerStatus";
  g.genericMsg.genericKey.flags = LYNX_KEY_HAS_NAME;
  g.genericMsg.genericKey.name = XnlBuffer{14, name};
  size_t n = w.solicited().size();
  ASSERT_TRUE(c.send(g));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  const XnlMsg* seen = w.lastWire();
  ASSERT_NE(seen, nullptr);
  XnlMap rm{};
  XnlDecIterator dec{};
  dec.majorVersion = 14;
  XnlBuffer body = seen->msgBase.dataBody;
  ASSERT_EQ(lynxDecodeMap(&rm, &dec, &body), 0);
  EXPECT_EQ(rm.keyDataType, LYNX_DT_ASCII_STRING);
  std::vector<std::string> keys;
  XnlMapEntry e{};
  while (lynxDecodeMapEntry(&e, &dec) == 0) keys.emplace_back(e.key.data, e.key.length);
  EXPECT_EQ(keys, (std::vector<std::string>{"B"}));

  // One with another payload type is dropped.
  g.msgBase.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  g.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(elems.size()), elems.data()};
  n = w.solicited().size();
  ASSERT_TRUE(c.send(g));
  EXPECT_FALSE(w.waitFor([&] { return w.solicited().size() > n; }, 300));
}

TEST(LynxProvConnection, RefusedClientLosesItsChannelAndGoneClientIsAnnounced) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  // Refused.
  WireChannelPeer& c = w.connectClient();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == 1; }));
  sl::LYNX_Prov_ChannelSession* s = w.sessionOf(0);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(w.answer(s, false));
  ASSERT_TRUE(w.waitFor([&] { return !c.connected(); }));
  EXPECT_EQ(w.factory().count(kDown), 0u);

  // Accepted, then gone: a down event, and its release retires the session.
  sl::LYNX_Prov_ChannelSession* s2 = w.loggedInClient();
  ASSERT_NE(s2, nullptr);
  w.clients.back().closeChannel();
  ASSERT_TRUE(w.waitFor([&] { return w.factory().count(kDown) == 1; }));
  EXPECT_EQ(s2->state(), sl::LYNX_Prov_ChannelSession::Disconnected);
  // A send to a client that has gone is dropped without failing.
  QMX_String error;
  XnlMsg r = itemRefresh(5);
  EXPECT_TRUE(w.conn()->putSync(&r, s2, nullptr, error));
  w.factory().dropType(kDown);
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 0; }));
  // Deleted between one and two delays (30 s) later.
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->retiredSessionCount() == 0; }, 5000, 500));
}

TEST(LynxProvConnection, UnansweredClientIsClosedAfterTheAcceptInterval) {
  ProvWorld w("Connections\\LP\\initChannelAcceptInterval = 2000\n");
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  WireChannelPeer& c = w.connectClient();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == 1; }));
  ASSERT_TRUE(w.waitFor([&] { return !c.connected(); }, 5000, 100));
  // Never accepted: no down event, and the session is retired all the same.
  EXPECT_EQ(w.factory().count(kDown), 0u);
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 0; }));
}

TEST(LynxProvConnection, ClientOfAnotherWireVersionGetsTheStatusAndIsClosed) {
  ProvWorld w;
  w.factory().setMultiVersionMode(2);
  w.factory().setVersionToBeUsed(14, 9);
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  WireChannelPeer& c = w.connectClient();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(w.waitFor([&] { return !c.received().empty() || !c.connected(); }));
  ASSERT_FALSE(c.received().empty());
  const XnlMsg& st = c.received()[0].msg;
  EXPECT_EQ(st.msgBase.mClass, LYNX_MC_STATUS);
  EXPECT_EQ(st.msgBase.mType, XNL_MT_LOGIN);
  EXPECT_EQ(st.statusMsg.state.streamState, LYNX_STREAM_OPEN);
  EXPECT_EQ(st.statusMsg.state.dataState, LYNX_DATA_SUSPECT);
  EXPECT_EQ(std::string(st.statusMsg.state.text.data, st.statusMsg.state.text.length),
            "QMX provider will disconnect channel due to channel version mismatch");
  ASSERT_TRUE(w.waitFor([&] { return !c.connected(); }));
  EXPECT_EQ(w.factory().count(kUp), 0u);
  // Retired, not kept for ever.
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->activeSessionCount() == 0; }));
}

TEST(LynxProvConnection, DirectoryStateAndGroupCloseTheTokensTheyName) {
  // Streams 10-13 on service A (id 1), 14 on B (id 2), with the groups the
  // application gave them; then directory updates, each with the streams
  // closed once it has gone out (and whether it may go out at all).
  struct Step {
    const char* what;
    std::string service;
    uint8_t filter;
    std::vector<DirElem> elems;
    bool sent;
    std::vector<int32_t> closed;
  };
  struct Scenario {
    std::vector<qmx::test::Elem> login;
    std::vector<Step> steps;
  };
  const Scenario scenarios[] = {
      {{qmx::test::u32("SingleOpen", 1)},
       {
           {"merge g2 into g3",
            "A",
            3,
            {text("Group", "g2"), text("MergedToGroup", "g3")},
            true,
            {}},
           {"group g1 closed",
            "A",
            3,
            {text("Group", "g1"), status(LYNX_STREAM_CLOSED)},
            true,
            {10, 11}},
           {"merged group closed",
            "A",
            3,
            {text("Group", "g3"), status(LYNX_STREAM_CLOSED)},
            true,
            {10, 11, 12}},
           {"recover refused", "A", 2, {status(LYNX_STREAM_CLOSED_RECOVER)}, false, {10, 11, 12}},
           {"service closed", "A", 2, {status(LYNX_STREAM_CLOSED)}, true, {10, 11, 12, 13}},
       }},
      {{qmx::test::u32("SingleOpen", 0), qmx::test::u32("AllowSuspectData", 0)},
       {
           {"suspect refused", "A", 2, {status(LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT)}, false, {}},
           {"group status ends its walk",
            "A",
            3,
            {text("Group", "g2"), status(LYNX_STREAM_CLOSED_RECOVER), text("Group", "g1"),
             status(LYNX_STREAM_CLOSED)},
            true,
            {12}},
           {"recover closes the service",
            "B",
            2,
            {status(LYNX_STREAM_CLOSED_RECOVER)},
            true,
            {12, 14}},
       }},
  };
  for (const Scenario& sc : scenarios) {
    ProvWorld w;
    ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
    sl::LYNX_Prov_ChannelSession* s = w.loggedInClient(sc.login);
    ASSERT_NE(s, nullptr);
    WireChannelPeer& c = w.clients.back();
    QMX_String error;
    std::vector<char> ab = qmx::test::namedDirectory({"A", "B"});
    XnlMsg d = directoryRefresh(ab);
    ASSERT_TRUE(w.conn()->putSync(&d, s, nullptr, error)) << error.c_str();
    const struct {
      int32_t stream;
      uint16_t service;
      const char* group;
    } streams[] = {{10, 1, "g1"}, {11, 1, "g1"}, {12, 1, "g2"}, {13, 1, ""}, {14, 2, "g1"}};
    std::map<int32_t, sl::LYNXRequestToken*> tokens;
    for (const auto& st : streams) {
      size_t n = w.solicited().size();
      ASSERT_TRUE(c.send(
          serviceRequest(XNL_MT_MARKET_PRICE, st.stream, st.service, LYNX_REQUEST_STREAMING)));
      ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
      sl::LYNXRequestToken* t = w.lastToken();
      ASSERT_NE(t, nullptr);
      // What the application's provider records from its answers' keys.
      t->_serviceId = st.service;
      std::string g = st.group;
      if (!g.empty()) sl::updateTokenGroupId(t->_pGroupId, XnlBuffer{uint32_t(g.size()), &g[0]});
      tokens[st.stream] = t;
    }
    for (const Step& step : sc.steps) {
      SCOPED_TRACE(step.what);
      std::vector<char> payload = serviceFilter(step.service, step.filter, step.elems);
      XnlMsg u = directoryRefresh(payload);
      u.msgBase.mClass = LYNX_MC_UPDATE;
      size_t got = c.received().size();
      error = "";
      EXPECT_EQ(w.conn()->putSync(&u, s, nullptr, error), step.sent) << error.c_str();
      if (step.sent) {
        ASSERT_TRUE(w.waitFor([&] { return c.received().size() > got; }));
        EXPECT_EQ(c.received().back().msg.msgBase.mType, XNL_MT_SOURCE);
      } else {
        EXPECT_NE(std::string(error.c_str()).find("Cannot send"), std::string::npos);
      }
      std::vector<int32_t> closed;
      for (const auto& t : tokens)
        if (s->tokenClosed(t.second)) closed.push_back(t.first);
      EXPECT_EQ(closed, step.closed);
    }
  }
}

TEST(LynxProvConnection, ClosedTokenIsDeletedAfterOneToTwoDelaysAndReopenedBefore) {
  ProvWorld w("Connections\\LP\\requestTokenDeleteDelayTime = 1000\n");
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  sl::LYNX_Prov_ChannelSession* s = w.loggedInClient();
  ASSERT_NE(s, nullptr);
  WireChannelPeer& c = w.clients.back();
  size_t n = w.solicited().size();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_MARKET_PRICE, 5)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  sl::LYNXRequestToken* t = w.lastToken();
  QMX_String error;
  XnlMsg closed = itemRefresh(0, LYNX_STREAM_CLOSED);
  ASSERT_TRUE(w.conn()->putSync(&closed, s, t, error)) << error.c_str();
  EXPECT_TRUE(s->tokenClosed(t));
  // The client reuses the stream id at once: the same token reopens.
  n = w.solicited().size();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_MARKET_PRICE, 5)));
  ASSERT_TRUE(w.waitFor([&] { return w.solicited().size() > n; }));
  EXPECT_EQ(w.lastToken(), t);
  EXPECT_FALSE(s->tokenClosed(t));
  // Closed again, and left: gone after the passes, and refused from then on.
  ASSERT_TRUE(w.conn()->putSync(&closed, s, t, error)) << error.c_str();
  size_t tokens = s->tokenCount();
  ASSERT_TRUE(w.waitFor([&] { return s->tokenCount() < tokens; }, 5000, 100));
  EXPECT_FALSE(s->ownsToken(t));
  XnlMsg late = itemRefresh(0);
  EXPECT_FALSE(w.conn()->putSync(&late, s, t, error));
}

TEST(LynxProvConnection, ConfigurationIsClampedAndNegativeDelaysRefused) {
  struct Case {
    std::string extra;
    int32_t bind, sessionDelay, tokenDelay;
    long table;
  };
  const Case cases[] = {
      {"Connections\\LP\\bindRetryInterval = 0\n", 1000, 30000, 30000, 10000},
      {"Connections\\LP\\bindRetryInterval = 100000\nConnections\\LP\\watchListTableSize = 5\n",
       60000, 30000, 30000, 100},
      {"Connections\\LP\\clientSessionDeleteDelayTime = 600000\n"
       "Connections\\LP\\watchListTableSize = 1000000\n",
       1000, 480000, 30000, 900000},
      {"Connections\\LP\\requestTokenDeleteDelayTime = -5\n", 1000, 30000, 30000, 10000},
  };
  for (const Case& c : cases) {
    std::string extra = c.extra;
    // provConfig sets 1000; a later line of the same key wins.
    ProvWorld w(extra);
    ASSERT_NE(w.conn(), nullptr);
    if (c.extra.find("bindRetryInterval") != std::string::npos)
      EXPECT_EQ(w.conn()->bindRetryInterval(), c.bind) << c.extra;
    EXPECT_EQ(w.conn()->clientSessionDeleteDelayTime(), c.sessionDelay) << c.extra;
    EXPECT_EQ(w.conn()->requestTokenDeleteDelayTime(), c.tokenDelay) << c.extra;
    EXPECT_EQ(w.conn()->getWatchListTableSize(), c.table) << c.extra;
  }
}

// Holds the adapter's thread in a callout from construction until the end of
// its scope, so that what the test does meanwhile reaches the adapter only
// afterwards: a disposal asked for meanwhile waits behind the gate.
class AdapterGate {
 public:
  explicit AdapterGate(ProvWorld& w) : w_(w), state_(new State) {
    w.conn()->adapter()->addThreadCalloutRequest(*state_, nullptr, 0, false, true);
  }
  ~AdapterGate() {
    state_->open();
    // The state goes only once the callout is over; a gate that never ran
    // (a failed test) is left to the adapter.
    if (w_.waitFor([&] { return state_->done(); })) delete state_;
  }
  bool entered() {
    return w_.waitFor([&] { return state_->entered(); });
  }

 private:
  class State : public qmx::support::CalloutClient {
   public:
    void processCallout(void*) override {
      std::unique_lock<std::mutex> l(m_);
      entered_ = true;
      cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
      done_ = true;
    }
    void open() {
      std::lock_guard<std::mutex> g(m_);
      open_ = true;
      cv_.notify_all();
    }
    bool entered() {
      std::lock_guard<std::mutex> g(m_);
      return entered_;
    }
    bool done() {
      std::lock_guard<std::mutex> g(m_);
      return done_;
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
    bool done_ = false;
  };
  ProvWorld& w_;
  State* state_;
};

TEST(LynxProvConnection, AConnectionTakenUpAgainOutlivesTheDisposalThatWaitedAndGoesWithItsNext) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  sl::LYNX_Prov_ConnectionImpl* first = w.conn();
  {
    AdapterGate gate(w);
    ASSERT_TRUE(gate.entered());
    first->release();  // its disposal waits behind the gate
    sl::LYNX_Prov_Connection* again = sl::LYNX_Prov_Connection::acquire(
        QMX_String("LP"), w.listener(), &w.factory(), qmx::common::EventSourceFactory::Throughput);
    ASSERT_EQ(again, first);
  }
  // The disposal has had its turn and left the connection in use: a client
  // is still served on its port.
  WireChannelPeer& c = w.connectClient();
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(w.waitFor([&] { return w.factory().count(kUp) == 1; }));
  EXPECT_EQ(sl::LYNX_Prov_Connection::connectionCount(), 1);
  // The world's release is the last: that disposal deletes it.
}

TEST(LynxProvConnection,
     AClientLeavingWhileTheDisposalWaitsIsRetiredWithoutAnEventAndTheConnectionGoesOnce) {
  ProvWorld w;
  ASSERT_TRUE(w.waitFor([&] { return w.conn()->isUp(); }));
  ASSERT_NE(w.loggedInClient(), nullptr);
  w.factory().clear();
  sl::LYNX_Prov_ConnectionImpl* conn = w.conn();
  {
    AdapterGate gate(w);
    ASSERT_TRUE(gate.entered());
    conn->release();  // the last holder: its disposal waits behind the gate
    w.clients.back().closeChannel();
  }
  // The client's end reaches the adapter before or after the disposal; either
  // way no event holds the connection again and it is deleted once.
  ASSERT_TRUE(w.waitFor([&] { return sl::LYNX_Prov_Connection::connectionCount() == 0; }, 5000));
  EXPECT_EQ(w.factory().count(kDown), 0u);
  EXPECT_EQ(w.factory().count(kUp), 0u);
  w.forgetConnection();
}

}  // namespace

namespace {

TEST(LynxProvConnection, ConnectionFactoryMakesLynxProvConnections) {
  sl::LYNX_Prov_Connection::registerWithConnectionFactory();
  int port = WireChannelPeer::freePort();
  qmx::test::ConnWorld world(provtest::provConfig(port) +
                             "Connections\\Other\\connectionType = \"LYNX\"\n");
  provtest::RecordingFactory factory;
  auto table = qmx::common::HandleTable::acquire();
  auto listener = table->acquireHandle();
  sl::Connection* c = sl::Connection::acquire(QMX_String("LP"), nullptr, listener.get(), &factory,
                                              qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getConnectionType(), sl::Connection::LYNX_PROV);
  // A name whose type is not "LYNX_PROV" is refused by the provider.
  EXPECT_EQ(sl::LYNX_Prov_Connection::acquire(QMX_String("Other"), listener.get(), &factory,
                                              qmx::common::EventSourceFactory::Throughput),
            nullptr);
  c->release();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sl::LYNX_Prov_Connection::connectionCount() != 0 &&
         std::chrono::steady_clock::now() < end) {
    world.clock().advanceMs(50);
    usleep(1000);
  }
  EXPECT_EQ(sl::LYNX_Prov_Connection::connectionCount(), 0);
  sl::LYNX_Prov_Adapter::packageShutdown();
  sl::Connection::setAcquireFunction(sl::Connection::LYNX_PROV, nullptr);
}

}  // namespace

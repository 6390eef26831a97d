#include "session/VEL/Impl/VELRequestHandler.h"

#include <gtest/gtest.h>

#include "VEL/vel_consumer_fixture.h"
#include "session/VEL/Impl/VELDefaultMsgHandler.h"

namespace qmx {
namespace sessionLayer {
namespace test_vel {
namespace {

using namespace test::dir;

// G lists A before B, and with both services equally good the tests expect an item for G to start
// on A.
const char* kConfig =
    "Sessions\\S\\connectionList = \"a,b\"\n"
    "Sessions\\S\\ServiceGroupList = \"G\"\n"
    "Connections\\a\\connectionType = \"LYNX\"\n"
    "Connections\\b\\connectionType = \"LYNX\"\n"
    "ServiceGroups\\G\\ServiceList = \"A,B\"\n";

// The same sessions and group, but a group status from the directory is not passed on to the
// items.
const char* kNoFanout =
    "Sessions\\S\\connectionList = \"a,b\"\n"
    "Sessions\\S\\ServiceGroupList = \"G\"\n"
    "Sessions\\S\\groupStatusFanoutEnabled = false\n"
    "Connections\\a\\connectionType = \"LYNX\"\n"
    "Connections\\b\\connectionType = \"LYNX\"\n"
    "ServiceGroups\\G\\ServiceList = \"A,B\"\n";

class RoutingFixture : public ConsumerFixture {
 protected:
  // The configuration goes through the constructor because the base class needs it before SetUp()
  // runs; a fixture with other settings only passes a different text.
  explicit RoutingFixture(const char* config = kConfig) : ConsumerFixture(config) {}
  void SetUp() override {
    // Each step builds on the one before: the base fixture makes the consumer, the login and the
    // two connections come up, and only then do the directory refreshes announce the services that
    // requests are routed by.
    ConsumerFixture::SetUp();
    login({"a", "b"});
    adapters_.find("a")->setConnectionUp(true);
    adapters_.find("b")->setConnectionUp(true);
    directory("a", LYNX_MC_REFRESH, {{10, LYNX_MAP_A_ADD_ENTRY, service("A")}});
    directory("b", LYNX_MC_REFRESH, {{20, LYNX_MAP_A_ADD_ENTRY, service("B")}});
  }
  // An item request of domain 6 for `service` (or by id) on a new handle,
  // queue-less unless `queue` is given, through the router as the consumer
  // would.
  SmartPtr<VELReqMsg> item(const std::string& service, uint16_t id = 0, uint16_t flags = 0x04,
                           Recorder* client = nullptr, common::EventQueue* queue = nullptr) {
    // Every call gets a handle of its own and thus a separate stream, even for the same item. The
    // client, the handler and the domain are set before the request is sent, because an answer can
    // come back during send().
    SmartPtr<common::HandleSetInt> h = consumer_->getHandleTablePtr()->acquireHandle();
    // Without a queue the events reach the client inside the call that causes them, so most tests
    // can check the recorder at once. With a queue they wait for drain().
    if (queue != nullptr) {
      h->setEventQueueInt(
          SmartPtr<common::EventQueueInt>(static_cast<common::EventQueueInt*>(queue)));
    }
    h->setClient(client != nullptr ? *client : client_);
    h->setEventSourceHandler(consumer_);
    h->setDomainType(6);
    XnlMsg wire{};
    wire.msgBase.mClass = LYNX_MC_REQUEST;
    wire.msgBase.mType = 6;
    wire.msgBase.xnlMajorVer = 14;
    // The two QoS flags are added to whatever the caller passes, so each request asks for a range
    // from qos(1, 1) to qos(3, 4) and the routing has to settle on one value in it.
    wire.requestMsg.requestFlags = flags | LYNX_REQUEST_HAS_QOS | LYNX_REQUEST_HAS_WORST_QOS;
    wire.requestMsg.qos = qos(1, 1);
    wire.requestMsg.worstQos = qos(3, 4);
    wire.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
    wire.requestMsg.requestKey.name = XnlBuffer{3, const_cast<char*>("IBM")};
    // An id of 0 means that the request names no id, and neither the flag nor the field is set.
    if (id != 0) {
      wire.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
      wire.requestMsg.requestKey.serviceId = id;
    }
    SmartPtr<VELReqMsg> req(new VELReqMsg);
    req->setHandleIntPtr(SmartPtr<common::HandleInt>(h.get()));
    req->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true), false);
    // The service name travels beside the wire message and not in its key. With an empty `service`
    // and id 0 the request therefore names no service at all.
    if (!service.empty()) req->getEncodedMsg()->serviceName() = common::QMX_String(service.c_str());
    send(req.get());
    return req;
  }
  void send(common::Message* m) {
    SmartPtr<common::Message> msg(m);
    consumer_->getRouter()->getDefaultMsgHandler()->processRequestMsg(msg);
  }
  // Keeps only the requests of domain 6, the one item() uses, so requests of other domains on the
  // same adapter do not disturb the counts.
  std::vector<VELReqMsg*> itemsOn(const std::string& n) {
    std::vector<VELReqMsg*> out;
    for (VELReqMsg* r : requestsOn(n))
      if (r->getEncodedMsg()->getMsgModelType() == 6) out.push_back(r);
    return out;
  }
  int closesOn(const std::string& n) { return adapters_.find(n)->count(VELCloseReqMsgEnum); }
  // A response for `req` from connection `n`.
  void answer(const std::string& n, const SmartPtr<VELReqMsg>& req, uint8_t mClass, uint8_t stream,
              uint8_t data, uint8_t code = 0, const std::string& text = "",
              const std::string& group = "", uint16_t flags = 0) {
    // Text and group id are not copied into the message but point into the string parameters,
    // which live until respond() has returned. A group literal must not contain a zero byte, since
    // the conversion to a string would stop there.
    XnlMsg m{};
    m.msgBase.mClass = mClass;
    m.msgBase.mType = 6;
    m.msgBase.xnlMajorVer = 14;
    XnlState st{};
    st.streamState = stream;
    st.dataState = data;
    st.code = code;
    st.text = XnlBuffer{static_cast<uint32_t>(text.size()), const_cast<char*>(text.data())};
    // The group id goes out only with a refresh. For a class other than refresh and status, the
    // state, text and flags passed in are ignored.
    if (mClass == LYNX_MC_REFRESH) {
      m.refreshMsg.refreshFlags = static_cast<uint16_t>(LYNX_REFRESH_COMPLETE | flags);
      m.refreshMsg.state = st;
      m.refreshMsg.groupId =
          XnlBuffer{static_cast<uint32_t>(group.size()), const_cast<char*>(group.data())};
    } else if (mClass == LYNX_MC_STATUS) {
      m.statusMsg.statusFlags = static_cast<uint16_t>(LYNX_STATUS_HAS_STATE | flags);
      m.statusMsg.state = st;
    }
    // The last argument is true for the two closed states only; a non-streaming refresh is passed
    // with false although it ends a snapshot as well.
    respond(n, req->getHandleIntPtr(), m,
            stream == LYNX_STREAM_CLOSED || stream == LYNX_STREAM_CLOSED_RECOVER);
  }
  // With the default the service still accepts requests, so serviceState("a", 10, 0) changes
  // nothing but the service state, from up to down.
  void serviceState(const std::string& n, uint32_t id, uint32_t up, uint32_t accepting = 1) {
    directory(n, LYNX_MC_UPDATE,
              {{id, LYNX_MAP_A_UPDATE_ENTRY,
                filterList({F{
                    2, LYNX_FILTER_A_SET_ITEM,
                    elements({u32("ServiceState", up), u32("AcceptingRequests", accepting)})}})}});
  }
  const XnlMsg* wireOf(const VELReqMsg* r) { return r->getEncodedMsg()->getLynxMsg(); }

  Recorder client_;
};

class RoutingTest : public RoutingFixture {};

TEST_F(RoutingTest, AGroupItemGoesToOneMemberWithItsIdAndOneQos) {
  SmartPtr<VELReqMsg> req = item("G");
  ASSERT_EQ(itemsOn("a").size(), 1u);
  EXPECT_TRUE(itemsOn("b").empty());
  const XnlMsg* w = wireOf(itemsOn("a")[0]);
  // The client asked for G without an id. The request on the wire must carry 10, the id of the
  // chosen member on that connection, and the range of QoS must have shrunk to the single value 1.
  EXPECT_EQ(w->requestMsg.requestKey.serviceId, 10);
  EXPECT_TRUE(w->requestMsg.requestKey.flags & LYNX_KEY_HAS_SERVICE_ID);
  EXPECT_TRUE(w->requestMsg.requestFlags & LYNX_REQUEST_HAS_QOS);
  EXPECT_FALSE(w->requestMsg.requestFlags & LYNX_REQUEST_HAS_WORST_QOS);
  EXPECT_EQ(w->requestMsg.qos.timeliness, 1);
  EXPECT_TRUE(client_.got.empty());

  // The refresh reaches the client with the name it asked for.
  answer("a", req, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK);
  ASSERT_EQ(client_.got.size(), 1u);
  EXPECT_EQ(client_.got[0].serviceName, "G");

  // A goes down: the item moves to B, the client sees the interim status.
  serviceState("a", 10, 0);
  // When A goes down, the request is sent again on b with id 20 and the old stream on a is closed.
  // The client keeps its stream: the status says open and suspect, not closed.
  ASSERT_EQ(itemsOn("b").size(), 1u);
  EXPECT_EQ(wireOf(itemsOn("b")[0])->requestMsg.requestKey.serviceId, 20);
  EXPECT_EQ(closesOn("a"), 1);
  ASSERT_EQ(client_.got.size(), 2u);
  EXPECT_EQ(client_.got[1].stream, LYNX_STREAM_OPEN);
  EXPECT_EQ(client_.got[1].data, LYNX_DATA_SUSPECT);
  EXPECT_EQ(client_.got[1].text, "<A> Source service state down.");

  // Generic messages and closes reach the current route.
  SmartPtr<VELGenericMsg> g(new VELGenericMsg);
  XnlMsg gw{};
  gw.msgBase.mClass = LYNX_MC_GENERIC;
  gw.msgBase.mType = 6;
  g->setLynxMsg(&gw);
  // The message names no service, so the handle is the only thing that leads it to the route,
  // which is b by now.
  g->setHandleIntPtr(req->getHandleIntPtr());
  send(g.get());
  EXPECT_EQ(adapters_.find("b")->count(VELGenericMsgEnum), 1);
  SmartPtr<VELCloseReqMsg> close(new VELCloseReqMsg);
  close->setHandleIntPtr(req->getHandleIntPtr());
  send(close.get());
  EXPECT_EQ(closesOn("b"), 1);
  // Closing is final for the handle: it is switched off within the same call.
  EXPECT_FALSE(req->getHandleIntPtr()->isActive());
}

// Updates, before and after the refresh, reach the client as sent: no
// state and no group id, the service name the client asked for, and the
// request's service id over the one sent when the request named one.
TEST_F(RoutingTest, UpdatesReachTheClientWithTheNameAndIdItAskedFor) {
  struct Case {
    const char* service;
    uint16_t requestId;  // 0: the request names the service only
    uint16_t seenId;     // the id the client sees on the update's key
  };
  // The update always arrives with id 99. A request by name alone sees that 99, while one that
  // named id 10 sees 10 again. In the last case the client gave no name, so the name it sees is
  // empty too.
  const Case cases[] = {{"A", 0, 99}, {"A", 10, 10}, {"", 10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " id " + std::to_string(c.requestId));
    Recorder client;
    SmartPtr<VELReqMsg> req = item(c.service, c.requestId, 0x04, &client);
    XnlMsg update{};
    update.msgBase.mClass = LYNX_MC_UPDATE;
    update.msgBase.mType = 6;
    update.msgBase.xnlMajorVer = 14;
    update.updateMsg.updateFlags = LYNX_UPDATE_HAS_KEY;
    update.updateMsg.updateKey.flags = LYNX_KEY_HAS_SERVICE_ID;
    update.updateMsg.updateKey.serviceId = 99;
    // Sent once before the refresh and once after it, so the client gets three messages: updates
    // at index 0 and 2 with the refresh between them.
    respond("a", req->getHandleIntPtr(), update);
    answer("a", req, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK);
    respond("a", req->getHandleIntPtr(), update);
    ASSERT_EQ(client.got.size(), 3u);
    for (size_t i : {0u, 2u}) {
      const Got& g = client.got[i];
      EXPECT_EQ(g.mClass, LYNX_MC_UPDATE) << i;
      EXPECT_EQ(g.stream, 0) << i;
      EXPECT_TRUE(g.groupId.empty()) << i;
      EXPECT_EQ(g.serviceName, c.service) << i;
      EXPECT_EQ(g.serviceId, c.seenId) << i;
    }
    // The stream stays open: its entry is still on the handle.
    EXPECT_NE(req->getHandleIntPtr()->getInternalClosure(), nullptr);
  }
}

// A response for a stream with a queue goes in with the reference its
// handler was given, which comes back empty; the event is then the queue's
// alone and goes when it is delivered. One for a stream switched off is
// dropped before delivery and the reference stays with the caller.
TEST_F(RoutingTest, AResponseGoesIntoTheClientsQueueWithTheCallersReference) {
  // The first two rows show the normal way for two message classes; in the third the stream is
  // switched off after the message was built but before it is processed.
  struct Row {
    int line;
    uint8_t mClass;
    bool switchedOff;
  };
  const Row rows[] = {
      {__LINE__, LYNX_MC_UPDATE, false},
      {__LINE__, LYNX_MC_REFRESH, false},
      {__LINE__, LYNX_MC_UPDATE, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Recorder client;
    SmartPtr<VELReqMsg> req = item("A", 0, 0x04, &client, queue_);
    XnlMsg m{};
    m.msgBase.mClass = r.mClass;
    m.msgBase.mType = 6;
    m.msgBase.xnlMajorVer = 14;
    m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    m.refreshMsg.state.dataState = LYNX_DATA_OK;
    SmartPtr<VELItemEventImplMsg> ev(VELItemEventImplMsg::create());
    ev->setLynxMsg(&m, true);
    ev->setConnectionPtr(adapters_.find("a"));
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    ev->setHandleInt(h);
    if (r.switchedOff) static_cast<common::HandleSetInt*>(h.get())->setInactive();
    // A second reference to the same message, next to `ev`. The counts below tell who holds it:
    // after a delivery into the queue `msg` is empty and the queue has taken its place, which
    // makes 2. For the stream switched off `msg` still holds it until the release, which leaves 1.
    SmartPtr<common::Message> msg(ev.get());
    consumer_->processResponseMsg(msg);
    EXPECT_EQ(msg.isNull(), !r.switchedOff) << "taken over by the queue";
    msg.release();
    EXPECT_EQ(ev->referenceCount(), r.switchedOff ? 1 : 2) << "this test's, and the queue's";
    // Delivers the event and thereby ends the queue's hold on it. For the dropped message there is
    // nothing to deliver, and the count was 1 already.
    drain();
    EXPECT_EQ(ev->referenceCount(), 1) << "this test's alone";
    EXPECT_EQ(client.got.size(), r.switchedOff ? 0u : 1u);
    if (!r.switchedOff) EXPECT_EQ(client.got[0].mClass, r.mClass);
  }
}

// The request names A itself and not the group, so b is no alternative even while A is down. The
// item stays on its stream and the client only hears that the data is suspect.
TEST_F(RoutingTest, APlainServiceNeverMoves) {
  SmartPtr<VELReqMsg> req = item("A");
  ASSERT_EQ(itemsOn("a").size(), 1u);
  answer("a", req, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK);
  serviceState("a", 10, 0);
  EXPECT_TRUE(itemsOn("b").empty());
  ASSERT_EQ(client_.got.size(), 2u);
  EXPECT_EQ(client_.got[1].text, "<A> Source service state down.");
  EXPECT_EQ(client_.got[1].stream, LYNX_STREAM_OPEN);  // SingleOpen: it waits
  // Back up: the stream the provider kept is in use again, nothing resent.
  serviceState("a", 10, 1);
  // Still the one request from the start: the recovery must not send a second one.
  EXPECT_EQ(itemsOn("a").size(), 1u);
  auto* entry = static_cast<VELWatchlistEntry*>(req->getHandleIntPtr()->getInternalClosure());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->_state, 2);
}

// Each row is answered by the consumer itself within item(), without any connection being asked.
// For an unknown service the flags decide: the private request is closed and may be tried again,
// the other stays open and waits for the service.
TEST_F(RoutingTest, RefusedRequestsGetTheirTexts) {
  struct Row {
    int line;
    std::string service;
    uint16_t id;
    uint16_t flags;
    uint8_t stream;
    uint8_t code;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, "", 0, 0x04, LYNX_STREAM_CLOSED, LYNX_SC_SOURCE_UNKNOWN,
       "Service name must be provided"},
      {__LINE__, "", 0xFFFF, 0x04, LYNX_STREAM_CLOSED, LYNX_SC_SOURCE_UNKNOWN,
       "Service name must be provided"},
      {__LINE__, "G", 0, 0x104, LYNX_STREAM_CLOSED, 0,
       "Service groups do not support private streams."},
      {__LINE__, "Nope", 0, 0x104, LYNX_STREAM_CLOSED_RECOVER, 0,
       "Source unavailable. Try again when source is up."},
      {__LINE__, "Nope", 0, 0x04, LYNX_STREAM_OPEN, 0,
       "Source unavailable... will recover when source is up"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Recorder c;
    SmartPtr<VELReqMsg> req = item(r.service, r.id, r.flags, &c);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].stream, r.stream);
    EXPECT_EQ(c.got[0].data, LYNX_DATA_SUSPECT);
    EXPECT_EQ(c.got[0].code, r.code);
    EXPECT_EQ(c.got[0].text, r.text);
  }
  // Checked once for all rows: none of the requests may have left for a connection.
  EXPECT_TRUE(itemsOn("a").empty());
  EXPECT_TRUE(itemsOn("b").empty());
}

TEST_F(RoutingTest, ResponsesOnAPlainServiceFollowTheStateTable) {
  // Closed-recover with a timeout under SingleOpen: the same route again,
  // the client sees it open and suspect.
  SmartPtr<VELReqMsg> req = item("A");
  answer("a", req, LYNX_MC_STATUS, LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT, LYNX_SC_TIMEOUT,
         "slow");
  // The first request and its repetition. The closed state is hidden from the client, which sees
  // an open stream with the provider's own text.
  EXPECT_EQ(itemsOn("a").size(), 2u);
  ASSERT_EQ(client_.got.size(), 1u);
  EXPECT_EQ(client_.got[0].stream, LYNX_STREAM_OPEN);
  EXPECT_EQ(client_.got[0].text, "slow");
  EXPECT_TRUE(req->getHandleIntPtr()->getInternalClosure() != nullptr);
  // Another closed-recover code closes the item; the client sees it as sent.
  answer("a", req, LYNX_MC_STATUS, LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT, LYNX_SC_NOT_FOUND,
         "gone");
  ASSERT_EQ(client_.got.size(), 2u);
  EXPECT_EQ(client_.got[1].stream, LYNX_STREAM_CLOSED_RECOVER);
  EXPECT_EQ(client_.got[1].text, "gone");
  // The entry has been taken off the handle, so the item is over; the request count on the next
  // line stays at 2 because this code is not retried.
  EXPECT_EQ(req->getHandleIntPtr()->getInternalClosure(), nullptr);
  EXPECT_EQ(itemsOn("a").size(), 2u);

  // A standard request answered by a private refresh is closed, code 5.
  Recorder c2;
  SmartPtr<VELReqMsg> req2 = item("A", 0, 0x04, &c2);
  // The flags go into the refresh and mark it as private. Its state is open and good, so the
  // mismatch alone makes the consumer end the stream.
  answer("a", req2, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, "", "", 0x400);
  ASSERT_EQ(c2.got.size(), 1u);
  EXPECT_EQ(c2.got[0].stream, LYNX_STREAM_CLOSED);
  EXPECT_EQ(c2.got[0].code, LYNX_SC_USAGE_ERROR);
  EXPECT_EQ(c2.got[0].text, "Standard Stream Request received PrivateStream Refresh");
  // The item that ended with "gone" was closed by the provider and needed no close message, so the
  // only one on a belongs to this mismatch.
  EXPECT_EQ(closesOn("a"), 1);

  // A snapshot ends with its non-streaming refresh.
  Recorder c3;
  // Flags of 0 instead of the default 0x04 make this a snapshot request, which is finished after
  // one complete answer.
  SmartPtr<VELReqMsg> snap = item("A", 0, 0, &c3);
  answer("a", snap, LYNX_MC_REFRESH, LYNX_STREAM_NON_STREAMING, LYNX_DATA_OK);
  ASSERT_EQ(c3.got.size(), 1u);
  EXPECT_EQ(snap->getHandleIntPtr()->getInternalClosure(), nullptr);
}

// An item of a group may change between sources, and two sources may use the same group id. A
// suffix for each source keeps them apart, and a group status from the directory has to find its
// items in spite of it.
TEST_F(RoutingTest, GroupIdsOfGroupItemsAreMappedAndGroupStatusReachesTheirItems) {
  Recorder c1, c2;
  SmartPtr<VELReqMsg> one = item("G", 0, 0x04, &c1);
  SmartPtr<VELReqMsg> two = item("G", 0, 0x04, &c2);
  answer("a", one, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, "", "\x01\x02");
  answer("a", two, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, "", "\x01\x03");
  VELSrcInfo* a = dirHandler()->srcTable().getSrcInfo(10, adapters_.find("a"));
  ASSERT_NE(a, nullptr);
  // The suffix is two bytes, the high one first. A suffix of 0x0102, for example, would turn the
  // group 01 02 into 01 02 01 02 for the client.
  const std::string suffix{static_cast<char>(a->_groupIdSuffix >> 8),
                           static_cast<char>(a->_groupIdSuffix & 0xFF)};
  ASSERT_EQ(c1.got.size(), 1u);
  EXPECT_EQ(c1.got[0].groupId, std::string("\x01\x02") + suffix);
  // The group 01 02 of A turns suspect: only the first item hears it.
  directory(
      "a", LYNX_MC_UPDATE,
      {{10, LYNX_MAP_A_UPDATE_ENTRY,
        filterList({F{
            3, LYNX_FILTER_A_UPDATE_ITEM,
            elements({buffer("Group", "\x01\x02"),
                      state("Status", LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT, 0, "group down")})}})}});
  // The directory names the group without the suffix, and the match must still hit the first item.
  // The second has group 01 03 from the same source and keeps its single message.
  ASSERT_EQ(c1.got.size(), 2u);
  EXPECT_EQ(c1.got[1].text, "group down");
  EXPECT_EQ(c1.got[1].stream, LYNX_STREAM_OPEN);
  EXPECT_EQ(c2.got.size(), 1u);
}

class NoFanoutTest : public RoutingFixture {
 protected:
  NoFanoutTest() : RoutingFixture(kNoFanout) {}
};

TEST_F(NoFanoutTest, AGroupMergeRenamesTheItemsGroupWithoutAStatus) {
  Recorder c1;
  SmartPtr<VELReqMsg> one = item("A", 0, 0x04, &c1);
  answer("a", one, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, "", "\x05");
  directory(
      "a", LYNX_MC_UPDATE,
      {{10, LYNX_MAP_A_UPDATE_ENTRY,
        filterList(
            {F{3, LYNX_FILTER_A_UPDATE_ITEM,
               elements({buffer("Group", "\x05"), buffer("MergedToGroup", "\x06"),
                         state("Status", LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT, 0, "merged")})}})}});
  // The one message is the refresh. The merge carried a status as well, but this configuration
  // does not pass it on.
  EXPECT_EQ(c1.got.size(), 1u);
  auto* entry = static_cast<VELWatchlistEntry*>(one->getHandleIntPtr()->getInternalClosure());
  ASSERT_NE(entry, nullptr);
  // The new id has one byte and no suffix, because the item asked for the plain service A. The
  // rename must happen even though the client hears nothing of it.
  EXPECT_EQ(std::string(entry->_groupId.begin(), entry->_groupId.end()), "\x06");
}

// Checks the order of the criteria: usability first, then whether the service is up, then the
// route state and last the QoS, which is left out once it is locked.
TEST_F(RoutingTest, RoutesCompareByUsabilityStateAndQos) {
  VELSrcInfo up(1, nullptr, "U", false, 1), down(2, nullptr, "D", false, 1),
      closed(3, nullptr, "N", false, 1);
  // `up` is the only source that is both up and accepting. `down` accepts but its service is down,
  // and `closed` is up but does not accept, so each of the two fails for a different reason.
  up._srcInfoStruct.stateServiceState = 1;
  up._srcInfoStruct.stateAcceptingRequests = 1;
  down._srcInfoStruct.stateAcceptingRequests = 1;
  closed._srcInfoStruct.stateServiceState = 1;  // not accepting: unusable
  XnlQos fast = qos(1, 1), slow = qos(3, 4);
  up._srcInfoStruct.infoQosArray = {fast};
  using RC = VELRequestEntry;
  struct Row {
    int line;
    const VELSrcInfo* a;
    int stateA;
    XnlQos qa;
    const VELSrcInfo* b;
    int stateB;
    XnlQos qb;
    bool locked;
    RC::RouteCompare want;
  };
  const Row rows[] = {
      {__LINE__, &up, 4, fast, &closed, 4, fast, false, RC::ROUTE_FIRST_BETTER},   // only a usable
      {__LINE__, &closed, 4, fast, &up, 4, fast, false, RC::ROUTE_SECOND_BETTER},  // only b usable
      {__LINE__, &closed, 1, fast, &closed, 0, fast, false, RC::ROUTE_FIRST_BETTER},  // by state
      {__LINE__, &up, 1, fast, &up, 1, fast, false, RC::ROUTE_EQUAL},  // neither usable, same
      {__LINE__, &up, 4, fast, &down, 4, fast, false, RC::ROUTE_FIRST_BETTER},  // up beats down
      {__LINE__, &down, 4, fast, &down, 3, fast, false, RC::ROUTE_EQUAL},       // both down
      {__LINE__, &up, 3, fast, &up, 4, fast, false, RC::ROUTE_SECOND_BETTER},   // higher state
      {__LINE__, &up, 4, slow, &up, 4, fast, false, RC::ROUTE_SECOND_BETTER},   // better QoS
      {__LINE__, &up, 2, slow, &up, 2, fast, false, RC::ROUTE_EQUAL},           // timeout state
      {__LINE__, &up, 4, slow, &up, 4, fast, true, RC::ROUTE_EQUAL},            // locked: QoS aside
  };
  // An unknown service keeps its entry open and waiting. That gives a real entry to call the
  // comparison on, without any route of its own getting in the way.
  SmartPtr<VELReqMsg> req = item("Nope");  // waits: an entry to compare with
  auto* entry = static_cast<VELRequestEntry*>(req->getHandleIntPtr()->getInternalClosure());
  ASSERT_NE(entry, nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VELSGRoute a(r.a, &r.qa), b(r.b, &r.qb);
    a._routeState = r.stateA;
    b._routeState = r.stateB;
    // The comparison also reads these two values from the entry, so they are set anew for each
    // row. With slow against fast at state 4 the second route wins while unlocked, and the same
    // pair is equal once locked.
    entry->_qosLocked = r.locked;
    entry->_currentRoute._qos = fast;
    EXPECT_EQ(entry->routeCompare(&a, &b), r.want);
  }
  // A missing route loses against any route, and two missing ones are equal, so callers may pass
  // null.
  EXPECT_EQ(entry->routeCompare(nullptr, nullptr), RC::ROUTE_EQUAL);
  VELSGRoute only(&up, &fast);
  EXPECT_EQ(entry->routeCompare(nullptr, &only), RC::ROUTE_SECOND_BETTER);
  EXPECT_EQ(entry->routeCompare(&only, nullptr), RC::ROUTE_FIRST_BETTER);
}

TEST_F(RoutingTest, AConnectionLossLeavesNoPointerToTheDroppedSources) {
  SmartPtr<VELReqMsg> req = item("G");
  answer("a", req, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK);
  // The adapter is marked as down before the loss is reported, so the search for a new route
  // cannot pick a again.
  adapters_.find("a")->setConnectionUp(false);
  connectionDown("a", "lost");
  // The item moved to B; A's sources are gone and nothing refers to them.
  ASSERT_EQ(itemsOn("b").size(), 1u);
  auto* entry = static_cast<VELRequestEntry*>(req->getHandleIntPtr()->getInternalClosure());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->_currentRoute._pSrcInfo->_mappedServiceName, "B");
  // The list of candidates needs the check as much as the current route: an entry left for A would
  // point to a source that was dropped with its connection.
  for (const VELSGRoute& r : entry->_routeList) EXPECT_NE(r._pSrcInfo->_mappedServiceName, "A");
  // A late response with a group id from the old route maps through B.
  answer("b", req, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, "", "\x09");
  // One byte from the provider and the two bytes of B's suffix make 3.
  EXPECT_EQ(entry->_groupId.size(), 3u);
}

}  // namespace
}  // namespace test_vel
}  // namespace sessionLayer
}  // namespace qmx

// The managed publisher's publishing path on loopback: a sink of the
// library itself asks for items on an accepted client session, the
// application hears of each request with its token, and its publications
// reach the sink with the sink's own tags and the mapped codes; refusals
// come back to the application with their texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"
#include "mp_pub_fixture.h"
#include "support/Watchdog.h"

namespace mptest {
namespace {

using qmx::test::Watchdog;
using sl::MarketDataItemStatus;
using sl::MarketDataManagedActiveItemsPubEvent;
using sl::MarketDataManagedActiveItemsPubEventImplMsg;
using sl::MarketDataManagedInactiveItemsPubEventImplMsg;
using sl::MarketDataManagedItemPub;

qmx::common::Buffer bytes(const std::string& s) {
  return qmx::common::Buffer(reinterpret_cast<const unsigned char*>(s.data()),
                             static_cast<int>(s.size()));
}

MarketDataManagedItemPub itemPub(RequestToken* token, const char* item,
                                 MarketDataManagedItemPub::MarketDataMsgType type,
                                 const std::string& data = "", int state = 1, int code = 1,
                                 const char* text = "") {
  MarketDataManagedItemPub p;
  p.setRequestToken(token);
  p.setItemName(QMX_String(item));
  p.setMarketDataMsgType(type);
  p.setBuffer(bytes(data));
  p.setDataFormat(2);
  MarketDataItemStatus st;
  st.setState(static_cast<MarketDataItemStatus::State>(state));
  st.setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(code));
  st.setStatusText(QMX_String(text));
  p.setStatus(st);
  return p;
}

using Publishing = PubFixture;

TEST_F(Publishing, ARequestedItemGetsItsImageUpdatesAndStatusesWithTheSinksTag) {
  Watchdog dog(std::chrono::seconds(60), "publishing");
  int sink = acceptedSink("pubuser");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  Got info = gotOf(PEX_ET_SERVICE_INFO)[0];
  EXPECT_EQ(info.service, "SVC");
  EXPECT_EQ(info.state, PEX_SS_SERVER_UP);
  EXPECT_EQ(info.count, 2);  // no "Services\SVC" node: data format 2

  ASSERT_EQ(openItem(sink, "SVC", "IBM.N", 11), 0) << pexGetErrorText(sink);
  std::vector<SmartPtr<Message>> keep;
  auto requests = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(requests.size(), 1u);
  MarketDataManagedActiveItemsPubEventImplMsg* req = requests[0];
  EXPECT_EQ(std::string(req->getServiceName().c_str()), "SVC");
  EXPECT_EQ(std::string(req->getItemName().c_str()), "IBM.N");
  EXPECT_EQ(req->getInteractionType(), MarketDataManagedActiveItemsPubEvent::StreamingInteraction);
  EXPECT_EQ(req->getConnectionPtr(), conn_);
  RequestToken* token = req->getRequestToken();
  ASSERT_NE(token, nullptr);
  int32_t owner = -1;
  ASSERT_TRUE(sl::RequestTokenTable::getClientSessionID(token, &owner));
  EXPECT_EQ(owner, clientSessionID_);

  submit(itemPub(token, "IBM.N", MarketDataManagedItemPub::ImageMsg, "image-bytes", 1, 1, "ok"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_IMAGE));
  Got image = gotOf(PEX_ET_ITEM_IMAGE)[0];
  EXPECT_EQ(image.service, "SVC");
  EXPECT_EQ(image.item, "IBM.N");
  EXPECT_EQ(image.tag, 11);
  EXPECT_EQ(image.data, "image-bytes");
  EXPECT_EQ(image.state, PEX_IS_OK);
  EXPECT_EQ(image.count, 2);

  submit(itemPub(token, "IBM.N", MarketDataManagedItemPub::UpdateMsg, "u1"));
  submit(itemPub(token, "IBM.N", MarketDataManagedItemPub::ThirdUpdateMsg, "u2"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_UPDATE, 2));
  auto updates = gotOf(PEX_ET_ITEM_UPDATE);
  EXPECT_EQ(updates[0].data, "u1");
  EXPECT_EQ(updates[1].data, "u2");
  EXPECT_EQ(updates[1].tag, 11);

  // (The library takes no state info code beside a stale state: code 1
  // maps to 0.)
  submit(itemPub(token, "IBM.N", MarketDataManagedItemPub::StatusMsg, "", 2, 1, "slow feed"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_STATUS_STALE));
  Got stale = gotOf(PEX_ET_ITEM_STATUS_STALE)[0];
  EXPECT_EQ(stale.code, 0);
  EXPECT_EQ(stale.text, "slow feed");
  EXPECT_EQ(stale.tag, 11);

  // Closed with status code 4: state info code 3; the item closes on the
  // service, so the application hears nothing more of the request.
  submit(itemPub(token, "IBM.N", MarketDataManagedItemPub::StatusMsg, "", 3, 4, "gone"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_STATUS_CLOSED));
  Got closed = gotOf(PEX_ET_ITEM_STATUS_CLOSED)[0];
  EXPECT_EQ(closed.code, 3);
  EXPECT_EQ(closed.text, "gone");
  EXPECT_EQ(closed.tag, 11);
  EXPECT_EQ(refusalCount(), 0);
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

using sl::MarketDataManagedActiveItemsPubEvent;
using sl::MarketDataManagedActiveItemsPubEventImplMsg;
using sl::MarketDataManagedInactiveItemsPubEventImplMsg;
using sl::MarketDataManagedItemContReqPubEventImplMsg;
using sl::MarketDataManagedItemPub;
using sl::MarketDataManagedPubMirroringModeEvent;
using sl::MarketDataManagedPubMirroringModeEventImplMsg;

// A sink without the library's watchlist (criteria requests need that) on
// an accepted client session that knows service SVC.
class SinkRequests : public PubFixture {
 protected:
  int sinkWithService(bool watchlist = false) {
    int off = PEX_OFF;
    int sink = acceptedSink("requests", [&](const char* user) {
      return watchlist ? api_.pexSnkMount(user, PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                                          PEX_SNK_MO_PORT_NUMBER, &port_, 0)
                       : api_.pexSnkMount(user, PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_HOST_LIST,
                                          "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
    });
    if (sink < 0) return sink;
    publishService("SVC");
    if (!awaitGot(sink, PEX_ET_SERVICE_INFO)) return -1;
    return sink;
  }
  int criteriaOpen(int sink, const char* service, const char* name, int32_t tag, int nameType,
                   int16_t flags) {
    PEX_EVENT_INFO c{};
    c.CriteriaOpen.ServiceName = service;
    c.CriteriaOpen.CriteriaName = name;
    c.CriteriaOpen.RequestTag = tag;
    c.CriteriaOpen.NameType = static_cast<uint16_t>(nameType);
    c.CriteriaOpen.OpenOption = flags;
    return api_.pexPostEvent(sink, PEX_ET_CRITERIA_OPEN, &c);
  }
  int criteriaClose(int sink, const char* service, int32_t id) {
    PEX_EVENT_INFO c{};
    c.CriteriaClose.ServiceName = service;
    c.CriteriaClose.CriteriaId = id;
    return api_.pexPostEvent(sink, PEX_ET_CRITERIA_CLOSE, &c);
  }
  int insert(int sink, const char* service, const char* name, int32_t tag, const std::string& d) {
    PEX_EVENT_INFO i{};
    i.Insert.ServiceName = service;
    i.Insert.InsertName = name;
    i.Insert.InsertTag = tag;
    i.Insert.Data = d.data();
    i.Insert.DataLength = static_cast<int32_t>(d.size());
    return api_.pexPostEvent(sink, PEX_ET_INSERT, &i);
  }
  int serverMode(int sink, const char* service, uint32_t mode) {
    PEX_EVENT_INFO m{};
    m.SrcServerMode.ServiceName = service;
    m.SrcServerMode.OperatingMode = mode;
    return api_.pexPostEvent(sink, PEX_ET_SRC_SERVER_MODE, &m);
  }
};

TEST_F(SinkRequests, CriteriaOpensBecomeEventsOrNaksByTheServiceState) {
  Watchdog dog(std::chrono::seconds(60), "criteria opens");
  int sink = sinkWithService();
  ASSERT_GE(sink, 0);
  std::vector<SmartPtr<Message>> keep;

  // Only preset names: any other name type is refused, not fatal.
  ASSERT_EQ(criteriaOpen(sink, "SVC", "c0", 40, 7, 0), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_NAK));
  Got nak = gotOf(PEX_ET_CRITERIA_NAK)[0];
  EXPECT_EQ(nak.text, "Only preset criteria names are supported");
  EXPECT_EQ(nak.tag, 40);
  EXPECT_EQ(nak.item, "c0");
  EXPECT_EQ(nak.code, 2);

  // Flags 16: snapshot; bits 2 and 4 give the two names interests.
  ASSERT_EQ(criteriaOpen(sink, "SVC", "c1", 41, 0, 16 | 2), 0) << pexGetErrorText(sink);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(std::string(opens[0]->getCriteria().c_str()), "c1");
  EXPECT_EQ(std::string(opens[0]->getServiceName().c_str()), "SVC");
  EXPECT_EQ(opens[0]->getInteractionType(),
            MarketDataManagedActiveItemsPubEvent::SnapshotInteraction);
  EXPECT_TRUE(opens[0]->getPermissionedNamesInterest());
  EXPECT_FALSE(opens[0]->getNonPermissionedNamesInterest());
  auto* token = static_cast<sl::CriteriaRequestToken*>(sl::RequestTokenTable::find(
      opens[0]->getRequestToken(), sl::CommonInfoRequestToken::CriteriaRequest));
  ASSERT_NE(token, nullptr);

  // While it is open: a second criteria open and any image request are
  // refused with their texts.
  ASSERT_EQ(criteriaOpen(sink, "SVC", "c2", 42, 0, 0), 0);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_NAK, 2));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_NAK)[1].text,
            "Do not support multiple criteria requests over the same service");
  ASSERT_EQ(openItem(sink, "SVC", "X", 5), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_STATUS_CLOSED));
  Got closed = gotOf(PEX_ET_ITEM_STATUS_CLOSED)[0];
  EXPECT_EQ(closed.text, "Already has criteria request open");
  EXPECT_EQ(closed.code, 2);
  EXPECT_EQ(closed.tag, 5);

  // A close for an id that is not open: nothing for the application.
  int32_t id = token->_criteriaID;
  ASSERT_EQ(criteriaClose(sink, "SVC", id + 100), 0) << pexGetErrorText(sink);
  settle(sink);
  EXPECT_TRUE(client_.of<MarketDataManagedInactiveItemsPubEventImplMsg>(keep).empty());
  // Its own id closes it: one inactive event with its token.
  RequestToken* value = token->getApplicationToken();
  ASSERT_EQ(criteriaClose(sink, "SVC", id), 0);
  auto closes = awaitEvents<MarketDataManagedInactiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->getRequestToken(), value);

  // Closed, the service takes image requests again, which make it a
  // normal one: criteria are refused from then on.
  ASSERT_EQ(openItem(sink, "SVC", "Y", 6), 0);
  opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 2, keep);
  ASSERT_EQ(opens.size(), 2u);  // c1, then Y
  EXPECT_EQ(std::string(opens[1]->getItemName().c_str()), "Y");
  ASSERT_EQ(criteriaOpen(sink, "SVC", "c4", 44, 0, 0), 0);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_NAK, 3));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_NAK)[2].text,
            "Do not support normal request and criteria request over the same service");
}

TEST_F(SinkRequests, InsertsCloseAndServerModesReachTheApplication) {
  Watchdog dog(std::chrono::seconds(60), "inserts");
  int sink = sinkWithService();
  ASSERT_GE(sink, 0);
  std::vector<SmartPtr<Message>> keep;

  ASSERT_EQ(insert(sink, "SVC", "INS1", 77, "contrib"), 0) << pexGetErrorText(sink);
  ASSERT_EQ(insert(sink, "SVC", "INS2", 78, ""), 0) << pexGetErrorText(sink);
  auto inserts = awaitEvents<MarketDataManagedItemContReqPubEventImplMsg>(sink, 2, keep);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(std::string(inserts[0]->getItemName().c_str()), "INS1");
  EXPECT_EQ(std::string(inserts[0]->getServiceName().c_str()), "SVC");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inserts[0]->getBuffer().getData()),
                        inserts[0]->getBuffer().getSize()),
            "contrib");
  EXPECT_EQ(inserts[1]->getBuffer().getSize(), 0);  // an empty insert still counts

  // The application answers: accepted, then refused with code 5.
  sl::MarketDataManagedItemContReplyPub ack;
  ack.setRequestToken(inserts[0]->getRequestToken());
  sl::MarketDataItemContReplyStatus yes;
  yes.setState(sl::MarketDataItemContReplyStatus::Accepted);
  ack.setStatus(yes);
  ack.setBuffer(bytes("ok"));
  submit(ack);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_INSERT_ACK));
  Got a = gotOf(PEX_ET_INSERT_ACK)[0];
  EXPECT_EQ(a.item, "INS1");
  EXPECT_EQ(a.tag, 77);
  EXPECT_EQ(a.data, "ok");
  sl::MarketDataManagedItemContReplyPub nak;
  nak.setRequestToken(inserts[1]->getRequestToken());
  sl::MarketDataItemContReplyStatus no;
  no.setState(sl::MarketDataItemContReplyStatus::Refused);
  no.setStatusCode(5);
  nak.setStatus(no);
  submit(nak);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_INSERT_NAK));
  EXPECT_EQ(gotOf(PEX_ET_INSERT_NAK)[0].code, PEX_INS_ACCESS_DENIED);
  EXPECT_EQ(gotOf(PEX_ET_INSERT_NAK)[0].tag, 78);
  // Answered: a second answer quotes a token that has gone.
  long again = submit(ack);
  EXPECT_EQ(refusal(again), "Invalid token from old connection.");

  // A close of a requested item reports its token inactive.
  ASSERT_EQ(openItem(sink, "SVC", "Z", 9), 0);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(opens.size(), 1u);
  PEX_EVENT_INFO c{};
  c.CloseReq.ServiceName = "SVC";
  c.CloseReq.ItemName = "Z";
  ASSERT_EQ(api_.pexPostEvent(sink, PEX_ET_CLOSE_REQ, &c), 0) << pexGetErrorText(sink);
  auto closes = awaitEvents<MarketDataManagedInactiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->getRequestToken(), opens[0]->getRequestToken());

  // Server modes: 2 active, 1 standby, 9 unknown to this toolkit.
  ASSERT_EQ(serverMode(sink, "SVC", PEX_OM_ACTIVE), 0) << pexGetErrorText(sink);
  ASSERT_EQ(serverMode(sink, "SVC", PEX_OM_STANDBY), 0);
  ASSERT_EQ(serverMode(sink, "SVC", 9), 0);
  auto modes = awaitEvents<MarketDataManagedPubMirroringModeEventImplMsg>(sink, 3, keep);
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0]->getMirroringModeType(), MarketDataManagedPubMirroringModeEvent::ActiveMode);
  EXPECT_EQ(modes[1]->getMirroringModeType(), MarketDataManagedPubMirroringModeEvent::StandbyMode);
  EXPECT_EQ(modes[2]->getMirroringModeType(), MarketDataManagedPubMirroringModeEvent::UnknownMode);
  EXPECT_EQ(modes[0]->getClientSessionID(), clientSessionID_);
  EXPECT_EQ(std::string(modes[0]->getServiceName().c_str()), "SVC");
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

using sl::MarketDataManagedActiveItemsPubEventImplMsg;
using sl::MarketDataManagedItemPub;

// Publications and what each gives: an event on the sink, or a refusal.
class Driver : public PubFixture {
 protected:
  // Requests `items` (tags 1, 2, ...) and returns their tokens in order.
  std::vector<RequestToken*> request(int sink, std::vector<const char*> items,
                                     std::vector<SmartPtr<Message>>& keep) {
    size_t before = client_.of<MarketDataManagedActiveItemsPubEventImplMsg>(keep).size();
    int32_t tag = 1;
    for (const char* item : items) EXPECT_EQ(openItem(sink, "SVC", item, tag++), 0);
    auto opens =
        awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, before + items.size(), keep);
    std::vector<RequestToken*> tokens;
    for (size_t i = before; i < opens.size(); ++i) tokens.push_back(opens[i]->getRequestToken());
    EXPECT_EQ(tokens.size(), items.size());
    return tokens;
  }
  int32_t publicationCount() {
    int32_t n = -1;
    EXPECT_TRUE(onAdapter([&] {
      if (sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(clientSessionID_))
        n = s->_publicationCount;
    }));
    return n;
  }
};

TEST_F(Driver, ItemPublicationsPostTheirEventOrAreRefusedWithTheirText) {
  Watchdog dog(std::chrono::seconds(90), "driver table");
  int sink = acceptedSink("driver");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  std::vector<RequestToken*> t = request(sink, {"A", "B", "C"}, keep);
  ASSERT_EQ(t.size(), 3u);
  RequestToken* const A = t[0];
  RequestToken* const B = t[1];
  RequestToken* const C = t[2];
  auto pub = [](RequestToken* token, const char* item, int type, const char* newName = "",
                int group = 0) {
    MarketDataManagedItemPub p = itemPub(token, item,
                                         static_cast<MarketDataManagedItemPub::MarketDataMsgType>(type),
                                         "d");
    p.setNewItemName(QMX_String(newName));
    p.setItemGroupID(group);
    return p;
  };
  const char* kPostFailed = "Failed to publish the market data event to PXAPI";
  const char* kNoSession =
      "PEX_MP does not have such client session or client session has been disconnected";
  struct Row {
    int line;
    MarketDataManagedItemPub pub;
    int event;            // the sink's event, -1 for none
    const char* refused;  // the refusal text, null for none
  };
  const Row rows[] = {
      {__LINE__, pub(B, "B", MarketDataManagedItemPub::ImageMsg), PEX_ET_ITEM_IMAGE, nullptr},
      // A rename once the image went out is refused.
      {__LINE__, pub(B, "B", MarketDataManagedItemPub::RenameMsg, "B2"), -1,
       "Rename item was not sent to PXAPI because the image has been published already."},
      {__LINE__, pub(A, "A", MarketDataManagedItemPub::RenameMsg, "A2"), PEX_ET_RENAME, nullptr},
      // The sink's library keeps group ids to itself: no event, no refusal.
      {__LINE__, pub(C, "C", MarketDataManagedItemPub::ItemGroupMsg, "", 7), -1, nullptr},
      // An image for an item the client never asked for on this token.
      {__LINE__, pub(C, "OTHER", MarketDataManagedItemPub::ImageMsg), -1, kPostFailed},
      {__LINE__, pub(C, "C", 12), -1, kPostFailed},  // no such message type
      {__LINE__, pub(nullptr, "C", MarketDataManagedItemPub::UpdateMsg), -1, kNoSession},
      // A forged token value resolves to nothing.
      {__LINE__, pub(reinterpret_cast<RequestToken*>(0x7fff0001), "C",
                     MarketDataManagedItemPub::UpdateMsg),
       -1, kNoSession},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    size_t before = r.event >= 0 ? gotOf(r.event).size() : 0;
    long id = submit(r.pub);
    if (r.refused != nullptr) {
      EXPECT_EQ(refusal(id), r.refused);
    } else if (r.event < 0) {
      settle(sink);
      EXPECT_EQ(refusal(id, 100), "");
    } else {
      ASSERT_TRUE(awaitGot(sink, r.event, before + 1));
      EXPECT_EQ(refusal(id, 100), "");
    }
  }
  Got rename = gotOf(PEX_ET_RENAME)[0];
  EXPECT_EQ(rename.item, "A");
  EXPECT_EQ(rename.other, "A2");
  EXPECT_EQ(rename.tag, 1);
  // The rename closed A on the service: the sink's close reports nothing.
  PEX_EVENT_INFO c{};
  c.CloseReq.ServiceName = "SVC";
  c.CloseReq.ItemName = "A";
  api_.pexPostEvent(sink, PEX_ET_CLOSE_REQ, &c);
  settle(sink);
  EXPECT_EQ(client_.count(sl::MarketDataManagedInactiveItemsPubEventMsgEnum), 0);
}

TEST_F(Driver, ClientSessionPublicationsAndTheirRefusals) {
  Watchdog dog(std::chrono::seconds(90), "session pubs");
  int sink = acceptedSink("sessionpubs");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  // A second service publication finds the service and sends it again; a
  // state with no change repeats the last status sent.
  publishService("SVC", 3);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO, 2));
  EXPECT_EQ(gotOf(PEX_ET_SERVICE_INFO)[1].state, PEX_SS_SERVER_UP);

  sl::MarketDataManagedItemGroupStatusPub group;
  group.setServiceName(QMX_String("SVC"));
  group.setItemGroupID(7);
  sl::MarketDataItemGroupStatus gs;
  gs.setState(sl::MarketDataItemGroupStatus::Stale);
  gs.setStatusCode(static_cast<sl::MarketDataItemGroupStatus::StatusCode>(3));
  group.setStatus(gs);
  EXPECT_EQ(refusal(submitToSession(group)), "Failed to publish the market data event to PXAPI");
  gs.setStatusCode(sl::MarketDataItemGroupStatus::GroupStatus);
  group.setStatus(gs);
  EXPECT_EQ(refusal(submitToSession(group, 99)),
            "PEX_MP does not have such client session or client session has been disconnected");
  long ok = submitToSession(group);
  settle(sink);
  EXPECT_EQ(refusal(ok, 100), "");

  sl::MarketDataManagedSvcLoadPub load;
  load.setServiceName(QMX_String("NOPE"));
  load.setLoadFactor(40);
  EXPECT_EQ(refusal(submitToSession(load)),
            "MarketDataManagedSvcLoadPub publication failed. Possibly due to "
            "MarketDataManagedSvcPub not being sent prior to this publication. Please check to "
            "try to send a MarketDataManagedSvcPub for the client session handle for this pub "
            "ID.");
  load.setServiceName(QMX_String("SVC"));
  long loaded = submitToSession(load);
  settle(sink);
  EXPECT_EQ(refusal(loaded, 100), "");

  // Every client-session publication rejects the client session.
  sl::MarketDataManagedClientSessionPub reject;
  sl::ClientSessionStatus status;
  status.setState(sl::ClientSessionStatus::Up);
  status.setStatusText(QMX_String("not today"));
  reject.setStatus(status);
  submitToSession(reject);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SESSION_REJECTED));
  EXPECT_EQ(gotOf(PEX_ET_SESSION_REJECTED)[0].text, "not today");
  EXPECT_EQ(gotOf(PEX_ET_SESSION_REJECTED)[0].code, 2);
  EXPECT_EQ(refusal(submitToSession(group)),
            "PEX_MP does not have such client session or client session has been disconnected");
}

TEST_F(Driver, CriteriaAnswersFollowTheRequestUntilItCloses) {
  Watchdog dog(std::chrono::seconds(90), "criteria answers");
  int off = PEX_OFF;
  int sink = acceptedSink("criteria", [&](const char* user) {
    return api_.pexSnkMount(user, PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                            PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  });
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  auto open = [&](const char* name, int32_t tag, size_t n) -> RequestToken* {
    PEX_EVENT_INFO c{};
    c.CriteriaOpen.ServiceName = "SVC";
    c.CriteriaOpen.CriteriaName = name;
    c.CriteriaOpen.RequestTag = tag;
    EXPECT_EQ(api_.pexPostEvent(sink, PEX_ET_CRITERIA_OPEN, &c), 0) << pexGetErrorText(sink);
    auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, n, keep);
    return opens.size() >= n ? opens[n - 1]->getRequestToken() : nullptr;
  };
  RequestToken* token = open("crit", 31, 1);
  ASSERT_NE(token, nullptr);
  auto* ct = static_cast<sl::CriteriaRequestToken*>(sl::RequestTokenTable::find(token));
  ASSERT_NE(ct, nullptr);
  const int32_t id = ct->_criteriaID;
  auto reply = [&](RequestToken* t, int state) {
    sl::MarketDataManagedItemsReplyPub r;
    r.setRequestToken(t);
    sl::MarketDataItemsReplyStatus s;
    s.setState(static_cast<sl::MarketDataItemsReplyStatus::State>(state));
    r.setStatus(s);
    return submit(r);
  };
  auto names = [&](RequestToken* t, int state, std::vector<const char*> list) {
    sl::MarketDataManagedItemsNamesPub n;
    n.setRequestToken(t);
    qmx::common::QMX_Vector<QMX_String> v;
    for (const char* s : list) v.push_back(QMX_String(s));
    n.setItemsNames(v);
    sl::MarketDataItemsNamesStatus s;
    s.setState(static_cast<sl::MarketDataItemsNamesStatus::State>(state));
    n.setStatus(s);
    return submit(n);
  };
  reply(token, 1);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_ACK));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_ACK)[0].id, id);
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_ACK)[0].item, "crit");
  names(token, 3, {"x", "y"});
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_ADD_ITEMS));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_ADD_ITEMS)[0].data, "x;y;");
  names(token, 4, {"x"});
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_DELETE_ITEMS));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_DELETE_ITEMS)[0].data, "x;");
  // A names state outside 2 to 4 is refused instead of stopping the process.
  EXPECT_EQ(refusal(names(token, 1, {"z"})), "Failed to publish the market data event to PXAPI");

  sl::MarketDataManagedItemsInfoPub info;
  info.setRequestToken(token);
  qmx::common::QMX_Vector<int32_t> codes, values;
  qmx::common::QMX_Vector<QMX_String> texts;
  codes.push_back(3);
  codes.push_back(4);
  values.push_back(30);
  texts.push_back(QMX_String("three"));
  info.setCodes(codes);
  info.setValues(values);
  info.setText(texts);
  EXPECT_EQ(refusal(submit(info)), "Failed to publish the market data event to PXAPI");
  values.push_back(40);
  texts.push_back(QMX_String("four"));
  info.setValues(values);
  info.setText(texts);
  long sent = submit(info);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_INFO)) << refusal(sent, 100);
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_INFO)[0].data, "3=30:three;4=40:four;");

  // Refused after the accept: the criteria closes; later answers are
  // refused as old.
  reply(token, 2);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_CLOSE));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_CLOSE)[0].id, id);
  EXPECT_EQ(refusal(names(token, 2, {"q"})), "Invalid token from old connection.");
  // A second request refused before any accept gets a NAK.
  RequestToken* second = open("crit2", 32, 2);
  ASSERT_NE(second, nullptr);
  reply(second, 2);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_CRITERIA_NAK));
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_NAK)[0].text, "Denied by publishing application");
  EXPECT_EQ(gotOf(PEX_ET_CRITERIA_NAK)[0].tag, 32);
  // A criteria token in a reply state outside 1 and 2.
  RequestToken* third = open("crit3", 33, 3);
  EXPECT_EQ(refusal(reply(third, 3)), "Failed to publish the market data event to PXAPI");
}

TEST_F(Driver, BufferedOutputIsFlushedAfterTheConfiguredNumberOfItemPublications) {
  Watchdog dog(std::chrono::seconds(60), "flush rate");
  int sink = acceptedSink("flush", {},
                          "Connections\\MP1\\enableBufferedIO = true\n"
                          "Connections\\MP1\\flushPXAPIDataRate = 2\n");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  RequestToken* token = request(sink, {"F"}, keep)[0];
  const int want[] = {1, 2, 0, 1};  // the third passes the rate and flushes
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    submit(itemPub(token, "F",
                   i == 0 ? MarketDataManagedItemPub::ImageMsg : MarketDataManagedItemPub::UpdateMsg,
                   "x"));
    ASSERT_TRUE(awaitGot(sink, i == 0 ? PEX_ET_ITEM_IMAGE : PEX_ET_ITEM_UPDATE, i == 0 ? 1 : i));
    EXPECT_EQ(publicationCount(), want[i]);
  }
  // A refused item publication still counts; only a carried-out one flushes.
  submit(itemPub(token, "F", static_cast<MarketDataManagedItemPub::MarketDataMsgType>(0), "x"));
  EXPECT_TRUE(waitAdvancing([&] { return refusalCount() == 1; }));
  EXPECT_EQ(publicationCount(), 2);
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// Requests a sink of another make could send, handed to the client
// session's handlers on the adapter thread as the library would: none may
// stop the process; each gets its answer or is dropped.
class ForeignRequests : public PubFixture {
 protected:
  bool serve(int type, PEX_EVENT_INFO info) {
    return onAdapter([&] {
      sl::PEXED_MP_Session* s = conn_->getPEXED_MP_Session(clientSessionID_);
      ASSERT_NE(s, nullptr);
      switch (type) {
        case PEX_ET_IMAGE_REQ: s->processPEXImageReq(&info); break;
        case PEX_ET_CLOSE_REQ: s->processPEXCloseReq(&info); break;
        case PEX_ET_INSERT: s->processPEXInsertReq(&info); break;
        case PEX_ET_CRITERIA_OPEN: s->processPEXCriteriaOpenReq(&info); break;
        case PEX_ET_CRITERIA_CLOSE: s->processPEXCriteriaCloseReq(&info); break;
        default: s->processPEXSrcServerModeEvent(&info); break;
      }
    });
  }
};

TEST_F(ForeignRequests, RequestsNamingAServiceTheSessionDoesNotHave) {
  Watchdog dog(std::chrono::seconds(60), "foreign requests");
  int off = PEX_OFF;
  int sink = acceptedSink("foreign", [&](const char* user) {
    return api_.pexSnkMount(user, PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                            PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  });
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  const size_t before = client_.all().size();

  // Answered on the channel ("No such service"); this library's sink drops
  // answers for a service it was never told of, so only the absence of any
  // event for the application and a session that goes on are seen here.
  PEX_EVENT_INFO image{};
  image.ImageReq.ServiceName = "NOPE";
  image.ImageReq.ItemName = "X";
  image.ImageReq.OpenRequestType = 2;
  image.ImageReq.ClientItemTag = 4;
  ASSERT_TRUE(serve(PEX_ET_IMAGE_REQ, image));
  PEX_EVENT_INFO ins{};
  ins.Insert.ServiceName = "NOPE";
  ins.Insert.InsertName = "I";
  ins.Insert.InsertTag = 5;
  ASSERT_TRUE(serve(PEX_ET_INSERT, ins));
  PEX_EVENT_INFO crit{};
  crit.CriteriaOpen.ServiceName = "NOPE";
  crit.CriteriaOpen.CriteriaName = "c";
  crit.CriteriaOpen.RequestTag = 6;
  ASSERT_TRUE(serve(PEX_ET_CRITERIA_OPEN, crit));
  // Dropped: closes and criteria closes for a service it does not have, a
  // close without a service name, a criteria close of an id never open.
  PEX_EVENT_INFO close{};
  close.CloseReq.ServiceName = "NOPE";
  close.CloseReq.ItemName = "X";
  ASSERT_TRUE(serve(PEX_ET_CLOSE_REQ, close));
  close.CloseReq.ServiceName = "";
  ASSERT_TRUE(serve(PEX_ET_CLOSE_REQ, close));
  close.CloseReq.ServiceName = "SVC";
  close.CloseReq.ItemName = "NEVER.REQUESTED";
  ASSERT_TRUE(serve(PEX_ET_CLOSE_REQ, close));
  PEX_EVENT_INFO cclose{};
  cclose.CriteriaClose.ServiceName = "NOPE";
  cclose.CriteriaClose.CriteriaId = 1;
  ASSERT_TRUE(serve(PEX_ET_CRITERIA_CLOSE, cclose));
  cclose.CriteriaClose.ServiceName = "SVC";
  cclose.CriteriaClose.CriteriaId = 987654;
  ASSERT_TRUE(serve(PEX_ET_CRITERIA_CLOSE, cclose));
  settle(sink);
  // The application heard of none of them.
  EXPECT_EQ(client_.all().size(), before);

  // The session still serves a well-formed request.
  std::vector<SmartPtr<Message>> keep;
  ASSERT_EQ(openItem(sink, "SVC", "OK", 8), 0);
  EXPECT_EQ(awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep).size(), 1u);
}

TEST_F(ForeignRequests, PublicationsWithTheWrongKindOfTokenAreRefused) {
  Watchdog dog(std::chrono::seconds(60), "token kinds");
  int sink = acceptedSink("kinds");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  ASSERT_EQ(openItem(sink, "SVC", "K", 1), 0);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(opens.size(), 1u);
  RequestToken* itemToken = opens[0]->getRequestToken();

  sl::MarketDataManagedItemsNamesPub names;
  names.setRequestToken(itemToken);
  sl::MarketDataItemsNamesStatus ns;
  ns.setState(sl::MarketDataItemsNamesStatus::Add);
  names.setStatus(ns);
  EXPECT_EQ(refusal(submit(names)), "Invalid token from old connection.");
  sl::MarketDataManagedItemsReplyPub reply;
  reply.setRequestToken(itemToken);
  EXPECT_EQ(refusal(submit(reply)), "Invalid token from old connection.");
  sl::MarketDataManagedItemsInfoPub info;
  info.setRequestToken(itemToken);
  EXPECT_EQ(refusal(submit(info)), "Invalid token from old connection.");
  sl::MarketDataManagedItemContReplyPub cont;
  cont.setRequestToken(itemToken);
  EXPECT_EQ(refusal(submit(cont)), "Invalid token from old connection.");
  // The item itself is untouched: its image still goes out.
  submit(itemPub(itemToken, "K", MarketDataManagedItemPub::ImageMsg, "img"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_IMAGE));
  EXPECT_EQ(gotOf(PEX_ET_ITEM_IMAGE)[0].tag, 1);
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// The order of the driver's checks: the token kind of a contribution reply
// and source load being off come before the connection; the connection's
// state comes before the client session.
TEST_F(Driver, ChecksComeInTheirOrder) {
  Watchdog dog(std::chrono::seconds(60), "check order");
  int sink = acceptedSink("order", {}, "Connections\\MP1\\reconnectSrcDistInterval = 60000\n");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  RequestToken* token = request(sink, {"A"}, keep)[0];

  // The source goes down (and stays down: its remount is a minute away).
  ASSERT_TRUE(onAdapter([&] { conn_->processPEXConnectionIOException(); }));
  ASSERT_TRUE(waitAdvancing([&] {
    auto all = client_.statuses();
    return !all.empty() && all.back().first == 2;
  }));

  const char* kNotReady = "PEX_MP Connection is not ready";
  sl::MarketDataManagedItemGroupStatusPub group;
  group.setServiceName(QMX_String("SVC"));
  sl::MarketDataManagedSvcLoadPub load;
  load.setServiceName(QMX_String("SVC"));
  sl::MarketDataManagedItemContReplyPub cont;
  cont.setRequestToken(token);  // an item token
  struct Row {
    int line;
    long id;
    const char* want;
  };
  const Row rows[] = {
      {__LINE__, submit(itemPub(token, "A", MarketDataManagedItemPub::UpdateMsg, "u")), kNotReady},
      // Down comes before a client session that does not exist.
      {__LINE__, submitToSession(group, 99), kNotReady},
      {__LINE__, submitToSession(load), kNotReady},
      // The token kind of a contribution reply is looked at first.
      {__LINE__, submit(cont), "Invalid token from old connection."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(refusal(r.id), r.want);
  }
}

TEST_F(Driver, ServiceLoadWhileSourceLoadIsOffIsDroppedWithoutAnyCheck) {
  Watchdog dog(std::chrono::seconds(60), "source load off");
  int sink = acceptedSink("noload", {}, "Connections\\MP1\\srcLoad = false\n");
  ASSERT_GE(sink, 0);
  sl::MarketDataManagedSvcLoadPub load;
  load.setServiceName(QMX_String("NO.SUCH.SERVICE"));
  long id = submitToSession(load, 99);  // nor such a client session
  settle(sink);
  EXPECT_EQ(refusal(id, 100), "");
  EXPECT_TRUE(gotOf(PEX_ET_SRC_LOAD).empty());
  bool logged = false;
  for (const auto& l : world_->takeLog())
    logged = logged || l.id == (sl::PEXED_MP_MarketDataPubDrvr::kSrcLoadPubNotEnabled & 0xFFFF);
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// A service configured with a feed name: the sink knows it only by that
// name, the application only by the configured one.
TEST_F(ForeignRequests, ServicesAreKnownToTheSinkByTheirFeedName) {
  Watchdog dog(std::chrono::seconds(60), "feed names");
  int sink = acceptedSink("feeds", {},
                          "Services\\SVC\\feedName = \"FEED\"\n"
                          "Services\\SVC\\dataFormat = \"VOdad\"\n");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  EXPECT_EQ(gotOf(PEX_ET_SERVICE_INFO)[0].service, "FEED");
  EXPECT_EQ(gotOf(PEX_ET_SERVICE_INFO)[0].count, 4);  // VOdad

  // Asked by its configured name, the service does not exist here.
  PEX_EVENT_INFO byName{};
  byName.ImageReq.ServiceName = "SVC";
  byName.ImageReq.ItemName = "X";
  byName.ImageReq.OpenRequestType = 2;
  ASSERT_TRUE(serve(PEX_ET_IMAGE_REQ, byName));
  std::vector<SmartPtr<Message>> keep;
  EXPECT_TRUE(client_.of<MarketDataManagedActiveItemsPubEventImplMsg>(keep).empty());

  ASSERT_EQ(openItem(sink, "FEED", "X", 3), 0) << pexGetErrorText(sink);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1, keep);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(std::string(opens[0]->getServiceName().c_str()), "SVC");
  submit(itemPub(opens[0]->getRequestToken(), "X", MarketDataManagedItemPub::ImageMsg, "img"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_IMAGE));
  EXPECT_EQ(gotOf(PEX_ET_ITEM_IMAGE)[0].service, "FEED");
  EXPECT_EQ(gotOf(PEX_ET_ITEM_IMAGE)[0].tag, 3);
  // Load goes by the feed name too.
  sl::MarketDataManagedSvcLoadPub load;
  load.setServiceName(QMX_String("SVC"));
  EXPECT_NE(refusal(submitToSession(load)), "");
  load.setServiceName(QMX_String("FEED"));
  long ok = submitToSession(load);
  settle(sink);
  EXPECT_EQ(refusal(ok, 100), "");
}

}  // namespace
}  // namespace mptest

namespace mptest {
namespace {

// "MPPerfMode" other than "Throughput": a publisher's thread runs the
// driver while the adapter thread serves the sink's requests on the same
// client session and service; the access lock keeps them apart, so every
// update goes out and every request is announced.
TEST_F(Driver, ALatencyPublisherPublishesWhileTheAdapterServesRequests) {
  Watchdog dog(std::chrono::seconds(120), "latency publishing");
  int sink = acceptedSink("latency", {}, "",
                          "Adapters\\PEXED_MP_Adapter\\MPPerfMode = \"Latency\"\n");
  ASSERT_GE(sink, 0);
  publishService("SVC");
  ASSERT_TRUE(awaitGot(sink, PEX_ET_SERVICE_INFO));
  std::vector<SmartPtr<Message>> keep;
  RequestToken* token = request(sink, {"A"}, keep)[0];
  submit(itemPub(token, "A", MarketDataManagedItemPub::ImageMsg, "img"));
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_IMAGE));

  constexpr int kUpdates = 200;
  constexpr int kRequests = 20;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 0; i < kUpdates; ++i) {
      MarketDataManagedItemPub p = itemPub(token, "A", MarketDataManagedItemPub::UpdateMsg,
                                           std::to_string(i));
      auto* m = new sl::PubSubmitMsg(sl::MarketDataPubSubmitMsgEnum);
      m->setConnectionPtr(conn_);
      m->setConnectionClientPtr(&client_);
      m->setPubEnv(SmartPtr<sl::PubEnv>(new sl::PubEnv(p)));
      SmartPtr<Message> msg(m);
      conn_->processMessage(msg);
    }
    done = true;
  });
  std::vector<std::string> names;
  for (int i = 0; i < kRequests; ++i) names.push_back("B" + std::to_string(i));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(openItem(sink, "SVC", names[i].c_str(), 100 + i), 0);
  auto opens = awaitEvents<MarketDataManagedActiveItemsPubEventImplMsg>(sink, 1 + kRequests, keep,
                                                                       20000);
  EXPECT_EQ(opens.size(), size_t(1 + kRequests));
  publisher.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(awaitGot(sink, PEX_ET_ITEM_UPDATE, kUpdates, 20000));
  auto updates = gotOf(PEX_ET_ITEM_UPDATE);
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(updates[i].data, std::to_string(i));
  EXPECT_EQ(refusalCount(), 0);
}

}  // namespace
}  // namespace mptest

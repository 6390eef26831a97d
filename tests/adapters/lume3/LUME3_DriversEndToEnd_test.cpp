// The LUME3 publication, contribution and dictionary drivers end to end on
// 127.0.0.1: the adapter's request handler and its drivers on a service table
// whose bus transport joins the qzd program, with the lume3svc program as the
// LUME3 service (and concentrator) on the other side. The table's session is
// run by the test under the test clock, which moves only as the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "Lume3DriverFixture.h"
#include "adapters/lume3/LUME3_AdapterMsgHandler.h"
#include "adapters/lume3/LUME3_MarketDataDictDrvr.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "events/Component/Component.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// LSVC is a plain service; LCONC reaches the same bus service as a
// concentrator.
const char* const kConfig =
    "Connections\\LUME3E2E\\connectionType = \"LUME3\"\n"
    "Connections\\LUME3E2E\\ServiceList = \"LSVC,LCONC\"\n"
    "Services\\LCONC\\infrastructureType = \"ODOV\"\n"
    "Services\\LCONC\\feedName = \"LSVC\"\n";

// OnItem is a plain function and the test subscribes with a null closure, so this pointer is how
// the callback finds its vector. OnItem follows it without a null check: set it before Subscribe,
// and clear it only after Unsubscribe.
std::vector<std::string>* gUpdates = nullptr;

// Copies the payload by its size, so zero bytes inside a packed record survive. An update without
// data adds no entry, so the vector's length can be less than the number of callbacks.
void OnItem(nox::NoxLume3SubHandle*, nox::NoxLume3SubUpdate* u) {
  if (u->UpdateData())
    gUpdates->emplace_back(static_cast<const char*>(u->UpdateData()), u->DataSize());
}

// Members are destroyed in reverse order of declaration, after the destructor body. The session
// and transport therefore go before the two child processes, and world_, which supplies
// configuration and clock, goes last.
class Lume3DriversEndToEnd : public ::testing::Test {
 protected:
  Lume3DriversEndToEnd() : world_(kConfig) {
    // The dictionary driver keeps its settings in static members. Resetting them here and in the
    // destructor stops one test's choices from reaching the next one in the same process.
    LUME3_MarketDataDictDrvr::resetClassState();
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("LUME3_Adapter");
    conn_.reset(new lume3drv::TestLume3Connection(
        common::Component::getInstanceConfigTree(common::ComponentName("LUME3E2E"),
                                                 *world_.database(), "Connections"),
        *log_, "LUME3E2E"));
    handler_.reset(new LUME3_AdapterMsgHandler(nullptr, *log_));
    handler_->readConfiguration();
    // The default dictionary belongs to the whole process. A copy is kept so that the destructor
    // can put back what was there before a test used the bus dictionaries.
    saved_ = *nox::NoxMsgP::DefaultDataDict();
  }
  // The order matters. The handler is cleaned up while table and connection still exist, the table
  // goes before the session and transport it was built on, and the logger is destroyed after the
  // connection that was given a reference to it.
  ~Lume3DriversEndToEnd() override {
    handler_->cleanup();
    handler_.reset();
    delete table_;
    // tick_ is still null when SetUp stopped before adding the timer; deleting a null table_ does
    // nothing in the same case.
    if (tick_) session_.RemoveTimer(tick_);
    conn_.reset();
    log_->destroy();
    app_->release();
    nox::NoxMsg::SetDataDictionary(&saved_);
    LUME3_MarketDataDictDrvr::resetClassState();
  }

  void SetUp() override {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // read from the daemon's ready line.
    qzd_.reset(new test::ChildProcess(QZD_PROGRAM, {"--port", "0"}, world_.dir().path()));
    const std::string listening = qzd_->readyLine("qzd: listening on 127.0.0.1:");
    ASSERT_FALSE(listening.empty()) << qzd_->all();
    const std::string daemon = "tcp:" + listening.substr(listening.rfind(':') + 1);
    svc_.reset(
        new test::ChildProcess(LUME3SVC_PROGRAM,
                               {"--daemon", daemon, "--service", "LSVC", "--rate", "0",
                                "--heartbeat", "0", "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
                               world_.dir().path()));
    // Waiting for this line means the service is already on the bus when a test sends its first
    // request.
    ASSERT_FALSE(svc_->readyLine("lume3svc: joined the bus").empty()) << svc_->all();
    qz_SetDaemonProgram("true");
    // The session's wait ends every few milliseconds.
    session_.AddTimer(
        &tick_, 5,
        [](void* s, nox::_NoxEventId* id) { static_cast<nox::NoxSession*>(s)->ResetTimer(id, 5); },
        &session_);
    ASSERT_EQ(tpt_.Init(nullptr, nullptr, daemon.c_str(), &session_), 0);
    // The table shares the session with the transport and plays all three roles over that one
    // transport. The connection is reported up last, when its table and time-out are in place.
    table_ = new nox::NoxServiceTable(false, &session_);
    ASSERT_TRUE(table_->ActivateSubscriber(&tpt_, nullptr).ok());
    ASSERT_TRUE(table_->ActivatePublisher(&tpt_).ok());
    ASSERT_TRUE(table_->ActivateContribution(&tpt_).ok());
    conn_->table = table_;
    // In milliseconds of the test clock; the contribution test advances by exactly this much to
    // end the unanswered request.
    conn_->contTimeout = 1000;
    conn_->setUp(true);
  }

  // Runs the table's session until `done` (or about 8 s); its clock stands
  // still meanwhile.
  template <class F>
  bool cycleUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    // The limit runs on the real clock, because the test clock stands still here and would never
    // end the loop. The session's short timer keeps a single cycle from blocking past the limit
    // for long.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      session_.MainLoopCycle();
    }
    // Asked once more after the loop, so a condition met by the very last cycle still counts
    // although the time is up.
    return done();
  }
  // Takes over a freshly allocated message; the caller must not delete it.
  void put(common::Message* m) {
    SmartPtr<common::Message> msg(m);
    handler_->processMessage(msg);
  }

  // The id comes back in the reply as getContID, which is how a test matches replies to
  // contributions.
  void contribute(const char* service, const char* item, const char* sector, int32_t id) {
    SmartPtr<common::HandleSetInt> h = handles_->acquireHandle();
    h->setEventSourceHandler(&esh_);
    MarketDataItemCont cont;
    cont.setServiceName(common::QMX_String(service));
    cont.setItemName(common::QMX_String(item));
    cont.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>("42"), 2));
    auto* m = new MarketDataContSubmitMsg;
    m->setConnectionPtr(conn_.get());
    m->setConnectionClientPtr(&client_);
    m->setEventSourceHandlerPtr(&esh_);
    m->setHandleInt(h);
    m->setContributionID(id);
    m->setContEnv(SmartPtr<ContEnv>(new ContEnv(cont)));
    m->setServiceName(common::QMX_String(service));
    m->setItemName(common::QMX_String(item));
    m->setSector(common::QMX_String(sector));
    put(m);
    // Keeps a reference to the handle until the fixture is destroyed, since a concentrator's
    // answer arrives long after this call has returned.
    kept_.push_back(h);
  }
  struct ContReply {
    int32_t id;
    int state;
    long code;
    std::string text;
  };
  // Builds the list anew from everything the client has received, in order of arrival. The count
  // is therefore a running total since the test began, not the replies since the last call.
  std::vector<ContReply> contReplies() {
    std::vector<ContReply> out;
    for (auto& m : client_.received) {
      // The type check is what makes the static_cast below valid.
      if (m->getMsgType() != MarketDataItemContReplyEventImplMsg::kMsgType) continue;
      auto* r = static_cast<MarketDataItemContReplyEventImplMsg*>(m.get());
      out.push_back({r->getContID(), r->getStatus().getState(), r->getStatus().getStatusCode(),
                     r->getStatus().getStatusText().c_str()});
    }
    return out;
  }
  // The pointers still belong to client_.received and are good only while that list keeps its
  // messages.
  std::vector<MarketDataDictEventImplMsg*> dictEvents() {
    std::vector<MarketDataDictEventImplMsg*> out;
    for (auto& m : client_.received)
      if (m->getMsgType() == MarketDataDictEventImplMsg::kMsgType)
        out.push_back(static_cast<MarketDataDictEventImplMsg*>(m.get()));
    return out;
  }

  test::ConnWorld world_;
  test::Watchdog dog_{std::chrono::seconds(60) + qmx::test::kChildReady,
                      "LUME3 drivers end to end"};
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
  std::unique_ptr<test::ChildProcess> qzd_, svc_;
  nox::NoxSession session_;
  nox::_NoxEventId* tick_ = nullptr;
  nox::NoxQz5Transport tpt_;
  nox::NoxServiceTable* table_ = nullptr;
  std::unique_ptr<lume3drv::TestLume3Connection> conn_;
  std::unique_ptr<LUME3_AdapterMsgHandler> handler_;
  test::RecordingClient client_;
  test::StubHandler esh_;
  SmartPtr<common::HandleTable> handles_ = common::HandleTable::acquire();
  std::vector<SmartPtr<common::HandleSetInt>> kept_;
  nox::NoxDataDict saved_;
};

// The subscription names the full subject, while the publication gives just service and item. The
// update can arrive only if the adapter fills in "REC" as the sector.
TEST_F(Lume3DriversEndToEnd, UnmanagedPublicationReachesASubscriber) {
  std::vector<std::string> updates;
  gUpdates = &updates;
  nox::NoxLume3SubHandle* h = nullptr;
  ASSERT_TRUE(table_->Subscribe(&h, "LSVC.REC.PUB.L", OnItem, nullptr, 0).ok());
  // With the image received first, updates[0] is the image and updates[1] must be the record
  // published below.
  ASSERT_TRUE(cycleUntil([&] { return !updates.empty(); })) << svc_->all();  // the image

  nox::NoxMsg record;
  record.Append("BID", 1.25);
  const char* packed = record.Packed();
  // The length comes from PackSize, as a packed record is binary and may hold zero bytes.
  const std::string bytes(packed, record.PackSize(nullptr));
  MarketDataUnmanagedItemPub pub;
  pub.setMarketDataMsgType(MarketDataUnmanagedItemPub::UpdateMsg);
  pub.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size())));
  auto* m = new MarketDataPubSubmitMsg;
  m->setConnectionPtr(conn_.get());
  m->setConnectionClientPtr(&client_);
  m->setEventSourceHandlerPtr(&esh_);
  m->setPubEnv(SmartPtr<PubEnv>(new PubEnv(pub)));
  m->setServiceName(common::QMX_String("LSVC"));
  m->setItemName(common::QMX_String("PUB.L"));
  put(m);
  ASSERT_TRUE(cycleUntil([&] { return updates.size() >= 2; })) << svc_->all();
  EXPECT_EQ(updates[1], bytes) << "the published record, unchanged";
  EXPECT_TRUE(client_.received.empty()) << "a publication that went out gets no answer";
  // Unsubscribing comes before clearing gUpdates, or a late update would reach OnItem with a null
  // pointer.
  table_->Unsubscribe(&h);
  gUpdates = nullptr;
}

TEST_F(Lume3DriversEndToEnd, ContributionsGetOkARefusalOrTimeOutOneReplyEach) {
  using R = MarketDataItemContReplyStatus;
  contribute("LSVC", "ITEM.L", "", 1);  // as a publication: answered at once
  contribute("LCONC", "ACK.L", "", 2);
  contribute("LCONC", "NAKX.L", "", 3);
  contribute("LCONC", "NORESPX.L", "", 4);
  // Three of four replies are due here. The fourth cannot time out yet, because the test clock has
  // not moved.
  ASSERT_TRUE(cycleUntil([&] { return contReplies().size() >= 3; })) << svc_->all();
  auto replies = contReplies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].id, 1);
  EXPECT_EQ(replies[0].state, R::Accepted);
  EXPECT_EQ(replies[0].text, "Ok");
  EXPECT_EQ(replies[1].id, 2);
  EXPECT_EQ(replies[1].state, R::Accepted);
  EXPECT_EQ(replies[1].code, R::None);
  EXPECT_EQ(replies[2].id, 3);
  EXPECT_EQ(replies[2].state, R::Refused);
  // The unanswered one ends with its time-out, on the test clock.
  world_.clock().advanceMs(1000);
  ASSERT_TRUE(cycleUntil([&] { return contReplies().size() >= 4; }));
  replies = contReplies();
  EXPECT_EQ(replies[3].id, 4);
  EXPECT_EQ(replies[3].state, R::Refused);
  EXPECT_EQ(replies[3].code, R::Timeout);
  EXPECT_EQ(replies[3].text, "Contribution timed out");
  world_.clock().advanceMs(20000);
  // The condition is never true, so this runs the session for the full 300 ms to give a surplus
  // reply time to show up. Its result is meant to be ignored.
  cycleUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(contReplies().size(), 4u) << "one reply each";
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

TEST_F(Lume3DriversEndToEnd, DictionaryRequestsAreAnsweredFromTheBus) {
  for (DataDictInfo::DictType type : {DataDictInfo::Tickerline, DataDictInfo::Lume}) {
    SmartPtr<common::HandleSetInt> h = handles_->acquireHandle();
    h->setEventSourceHandler(&esh_);
    MarketDataDictSub spec;
    DataDictInfo info;
    info.setDictType(type);
    // The wanted dictionary type travels in the handle's interest spec; the open request itself
    // carries just the handle.
    spec.setDictInfo(info);
    h->setInterestSpec(spec);
    auto* m = new MarketDataSubOpenReqMsg;
    m->setConnectionPtr(conn_.get());
    m->setConnectionClientPtr(&client_);
    m->setHandleInt(h);
    put(m);
    kept_.push_back(h);
  }
  ASSERT_TRUE(cycleUntil([&] { return dictEvents().size() >= 2; })) << svc_->all();
  auto events = dictEvents();
  ASSERT_EQ(events.size(), 2u);
  // Both requests are pending together and the answers may come in either order, so the loop
  // checks what holds for both.
  for (MarketDataDictEventImplMsg* e : events) {
    EXPECT_EQ(e->getStatus().getState(), MarketDataDictStatus::Arrived);
    EXPECT_EQ(std::string(e->getStatus().getStatusText().c_str()), "Data Dictionary is OK");
    EXPECT_GT(e->getBuffer().getSize(), 0);
  }
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

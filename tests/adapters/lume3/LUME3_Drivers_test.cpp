// The LUME3 publication, contribution and dictionary drivers behind the
// adapter's request handler, on a service table whose transports record what
// is sent and let the test hand packets back (the table's own session is run
// by hand under the test clock). The connection is a small LUME3 connection
// of the test's own with the settings each case needs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "Lume3DriverFixture.h"
#include "adapters/lume3/LUME3_AdapterMsgHandler.h"
#include "adapters/lume3/LUME3_MarketDataContDrvr.h"
#include "adapters/lume3/LUME3_MarketDataDictDrvr.h"
#include "bus/lume3/Lume3TestSupport.h"
#include "busmsg/lume/NoxDataDict.h"
#include "connections/Events.h"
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

namespace qmx {
namespace sessionLayer {
namespace {

using namespace nox::lume3test;
using support::SmartPtr;

// SVC is published under its feed name BUS; CONC is a concentrator service.
const char* const kConfig =
    "Connections\\LUME3Test\\connectionType = \"LUME3\"\n"
    "Connections\\LUME3Test\\ServiceList = \"SVC,CONC,GONE\"\n"
    "Services\\SVC\\feedName = \"BUS\"\n"
    "Services\\CONC\\infrastructureType = \"ODOV\"\n"
    "Services\\CONC\\feedName = \"CON\"\n";

// One record of a sent publication or contribution packet.
struct Record {
  // The subject is the record's field name. The hint holds the entitlement bytes of a permission
  // publication or the key of a contribution, and stays empty when the record has none.
  std::string subject, data, hint;
};
// The initial values remain when the packet lacks the field, so a type of 1 or a status of 0 can
// also mean that nothing was sent for it.
struct Packet {
  int type = 1, status = 0;
  std::string text;
  bool identity = false;
  uint32_t publisherId = 0;
  uint16_t group = 0;
  std::vector<Record> records;
};

// Reads a packet the table sent (records in "D", or "C" for contributions).
Packet Decode(const std::string& bytes) {
  Packet p;
  // UnPack wants a writable buffer, so it works on a private copy. The copy is declared before the
  // message and thus outlives it.
  std::vector<char> copy(bytes.begin(), bytes.end());
  nox::NoxMsg m;
  m.given_length = static_cast<uint32_t>(copy.size());
  EXPECT_TRUE(m.UnPack(static_cast<nox::NoxField*>(nullptr), nullptr, copy.data()).ok());
  nox::NoxField f;
  for (nox::NoxErr e = f.First(&m); e.ok(); e = f.Next()) {
    // A field without a name is skipped, since building a std::string from a null pointer is
    // undefined.
    if (!f.name) continue;
    const std::string name = f.name;
    uint8_t u8 = 0;
    if (name == "T" && f.Convert(u8).ok()) p.type = u8;
    if (name == "S" && f.Convert(u8).ok()) p.status = u8;
    if (name == "F") p.text = f.value.data;
    // Only the presence of "A" is noted; its contents are not read.
    if (name == "A") p.identity = true;
    if (name == "U") f.Convert(p.publisherId);
    if (name == "G") f.Convert(p.group);
    // The type test must come first: val.msg is meaningful only when the field holds a message.
    // Each field of that inner message becomes one Record, so a batch of two publications would
    // give two.
    if ((name == "D" || name == "C") && f.value.type == nox::NOXMSG_MESSAGE) {
      nox::NoxField r;
      for (nox::NoxErr e2 = r.First(f.value.val.msg); e2.ok(); e2 = r.Next()) {
        Record rec;
        rec.subject = r.name ? r.name : "";
        // Copied by size, not as a C string, so binary payloads and keys come through whole.
        if (r.value.data) rec.data.assign(r.value.data, r.value.size);
        if (r.hint.type != nox::NOXMSG_NODATA && r.hint.data)
          rec.hint.assign(r.hint.data, r.hint.size);
        p.records.push_back(rec);
      }
    }
  }
  return p;
}

// Nothing here touches a network. A request goes through put() to the handler, its driver and the
// table, and ends in one of three fake transports, from which the test takes the packets. Answers
// travel the other way through Deliver(), and time-outs fire when a test moves the clock and calls
// cycle().
class Lume3DriversTest : public ::testing::Test {
 protected:
  Lume3DriversTest() : world_(kConfig) {
    // The dictionary driver's static settings survive from one test to the next unless they are
    // reset, here and in the destructor.
    LUME3_MarketDataDictDrvr::resetClassState();
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("LUME3_Adapter");
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName("LUME3Test"), *world_.database(), "Connections");
    conn_.reset(new lume3drv::TestLume3Connection(tree, *log_));
    handler_.reset(new LUME3_AdapterMsgHandler(nullptr, *log_));
    handler_->readConfiguration();
  }
  ~Lume3DriversTest() override {
    // Cleanup runs while the connection and table still exist; after it the table can go, and the
    // logger last, because handler and connection were both given a reference to it.
    handler_->cleanup();
    handler_.reset();
    delete table_;
    // The session stops watching the pipe before its ends are closed, so it never polls a closed
    // descriptor.
    session_.RemoveIo(kickId_);
    close(kick_[0]);
    close(kick_[1]);
    conn_.reset();
    log_->destroy();
    app_->release();
    LUME3_MarketDataDictDrvr::resetClassState();
  }
  void SetUp() override {
    // The pipe lets cycle() wake the session at will. The callback is empty because cycle() drains
    // the pipe itself.
    ASSERT_EQ(pipe(kick_), 0);
    ASSERT_TRUE(session_.AddIo(
        &kickId_, kick_[0], nox::NOX_IO_READ, [](void*, int, nox::_NoxEventId*) {}, nullptr));
    table_ = new nox::NoxServiceTable(false, &session_);
    // The arguments are pairs of property and value ended by 0. The casts give each value the
    // width that a variadic call needs. The identity is set before the roles are activated.
    ASSERT_TRUE(table_
                    ->SetProperty(nox::NOX_PROPERTY_USERNAME, (intptr_t) "u",
                                  nox::NOX_PROPERTY_HOSTNAME, (intptr_t) "h",
                                  nox::NOX_PROPERTY_APP_NAME, (intptr_t) "a", nox::NOX_PROPERTY_PID,
                                  (intptr_t)7, 0)
                    .ok());
    // Each role has a transport of its own, so a test can tell from where a packet turns up
    // whether it left as a request, a publication or a contribution.
    ASSERT_TRUE(table_->ActivateSubscriber(&sub_, nullptr).ok());
    ASSERT_TRUE(table_->ActivatePublisher(&pub_).ok());
    ASSERT_TRUE(table_->ActivateContribution(&con_).ok());
    conn_->table = table_;
    conn_->setUp(true);
    // Drops what the activation itself sent, so that later calls see only the traffic the test
    // causes.
    sub_.Take();
  }

  // One turn of the table's session: due timers fire, batches go out.
  void cycle() {
    // One byte makes the read end ready, so MainLoopCycle returns at once instead of waiting for
    // traffic that no fake transport would bring.
    char b = 1;
    ASSERT_EQ(write(kick_[1], &b, 1), 1);
    session_.MainLoopCycle();
    char buf[16];
    // Takes the byte out again, or the pipe would slowly fill over many turns.
    ssize_t r = read(kick_[0], buf, sizeof buf);
    (void)r;
  }
  // Takes over a freshly allocated message; the caller must not delete it.
  void put(common::Message* m) {
    SmartPtr<common::Message> msg(m);
    handler_->processMessage(msg);
  }

  // ---- publications
  void publish(const char* service, const char* item, const char* sector,
               MarketDataUnmanagedItemPub::MarketDataMsgType type,
               MarketDataItemStatus::State state = MarketDataItemStatus::Ok,
               const std::string& bytes = "rec", long id = 1) {
    MarketDataUnmanagedItemPub pub;
    pub.setMarketDataMsgType(type);
    MarketDataItemStatus status;
    status.setState(state);
    status.setStatusText(common::QMX_String("st"));
    pub.setStatus(status);
    pub.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size())));
    auto* m = new MarketDataPubSubmitMsg;
    m->setConnectionPtr(conn_.get());
    m->setConnectionClientPtr(&client_);
    m->setEventSourceHandlerPtr(&esh_);
    // The submit number returns as the publication id of an error event, which is how a refusal is
    // matched to its request.
    m->setSubmitNumber(id);
    m->setPubEnv(SmartPtr<PubEnv>(new PubEnv(pub)));
    m->setServiceName(common::QMX_String(service));
    m->setItemName(common::QMX_String(item));
    m->setSector(common::QMX_String(sector));
    put(m);
  }
  // The publications the table sent, one packet each.
  std::vector<std::pair<std::string, Packet>> published() {
    // Publications are batched and leave on a turn of the session, so without this cycle the
    // transport would still be empty. Take() also empties the transport's record, so a call
    // returns what was sent since the previous one.
    cycle();
    std::vector<std::pair<std::string, Packet>> out;
    for (Sent& s : pub_.Take()) out.emplace_back(s.subject, Decode(s.bytes));
    return out;
  }
  // Reads the whole received list and leaves it as it is. A test that wants only new errors clears
  // client_.received first.
  std::vector<std::string> pubErrors() {
    std::vector<std::string> out;
    for (auto& m : client_.received)
      if (m->getMsgType() == PubErrorEventMsgEnum)
        out.push_back(
            static_cast<PubErrorEventImplMsg*>(m.get())->getStatus().getStatusText().c_str());
    return out;
  }

  // ---- contributions
  SmartPtr<common::HandleSetInt> contribute(const char* service, const char* item,
                                            const std::string& bytes, int32_t id) {
    // Ends without a turn of the session: what the client holds straight afterwards was answered
    // within the call itself.
    SmartPtr<common::HandleSetInt> h = handles_->acquireHandle();
    h->setEventSourceHandler(&esh_);
    MarketDataItemCont cont;
    cont.setServiceName(common::QMX_String(service));
    cont.setItemName(common::QMX_String(item));
    cont.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size())));
    auto* m = new MarketDataContSubmitMsg;
    m->setConnectionPtr(conn_.get());
    m->setConnectionClientPtr(&client_);
    m->setEventSourceHandlerPtr(&esh_);
    m->setHandleInt(h);
    m->setContributionID(id);
    m->setContEnv(SmartPtr<ContEnv>(new ContEnv(cont)));
    m->setServiceName(common::QMX_String(service));
    m->setItemName(common::QMX_String(item));
    put(m);
    return h;
  }
  struct ContReply {
    int32_t id;
    int state;
    long code;
    std::string text, bytes;
  };
  std::vector<ContReply> contReplies() {
    std::vector<ContReply> out;
    for (auto& m : client_.received) {
      if (m->getMsgType() != MarketDataItemContReplyEventImplMsg::kMsgType) continue;
      auto* r = static_cast<MarketDataItemContReplyEventImplMsg*>(m.get());
      const common::Buffer& b = r->getBuffer();
      // A reply without data has a null pointer here, and is shown as an empty string because
      // std::string must not be built from null.
      out.push_back({r->getContID(), r->getStatus().getState(), r->getStatus().getStatusCode(),
                     r->getStatus().getStatusText().c_str(),
                     b.getData() ? std::string(reinterpret_cast<const char*>(b.getData()),
                                               static_cast<size_t>(b.getSize()))
                                 : std::string()});
    }
    return out;
  }
  // The contribution request sent to the concentrator and the key of its
  // one record.
  std::string contributionKey(const std::string& subject) {
    // The request leaves on this turn. The table makes up the key, and the answer must carry the
    // same one to be matched to its contribution.
    cycle();
    std::vector<Sent> sent = con_.Take();
    EXPECT_EQ(sent.size(), 1u);
    // A failed EXPECT does not stop the function, and ASSERT cannot be used where a value is
    // returned, so the empty cases leave by hand before anything is indexed.
    if (sent.empty()) return std::string();
    EXPECT_EQ(sent[0].subject, "_LUME.CONTRIB.CON.CON");
    Packet p = Decode(sent[0].bytes);
    EXPECT_EQ(p.records.size(), 1u);
    if (p.records.empty()) return std::string();
    EXPECT_EQ(p.records[0].subject, subject);
    return p.records[0].hint;
  }
  // The concentrator's answer: one record with a status or a text.
  void replyToContribution(const std::string& subject, const std::string& key, uint8_t status,
                           const char* text = nullptr) {
    // A text takes the place of the status inside the record, but the packet's own "S" field
    // carries the status either way. That is why a reply with the text "desk closed" can still end
    // as GatewayDown.
    std::string record = text ? FieldHint(subject.c_str(), T_STR, Str(text), T_OPQ, key)
                              : FieldHint(subject.c_str(), T_UINT, U8(status), T_OPQ, key);
    std::string packet = Msg(Field("M", T_UINT, U16(0x5A89)) + Field("S", T_UINT, U8(status)) +
                             Field("D", T_MSG, record));
    // One receiver is expected even when the contribution has already ended: the late-reply tests
    // come through here too and need the table to be listening still.
    ASSERT_EQ(con_.Deliver("_INBOX._LUME.CONTRIB.CON.CON", packet), 1);
  }

  // ---- dictionaries
  SmartPtr<common::HandleSetInt> requestDictionary(DataDictInfo::DictType type) {
    // The type goes into the handle's interest spec, which must be set before the request is put.
    SmartPtr<common::HandleSetInt> h = handles_->acquireHandle();
    h->setEventSourceHandler(&esh_);
    MarketDataDictSub spec;
    DataDictInfo info;
    info.setDictType(type);
    spec.setDictInfo(info);
    h->setInterestSpec(spec);
    auto* m = new MarketDataSubOpenReqMsg;
    m->setConnectionPtr(conn_.get());
    m->setConnectionClientPtr(&client_);
    m->setHandleInt(h);
    put(m);
    return h;
  }
  struct DictAnswer {
    int state, code, type;
    std::string text, bytes;
  };
  // Lists every dictionary answer since client_.received was last cleared, in order of arrival.
  std::vector<DictAnswer> dictAnswers() {
    std::vector<DictAnswer> out;
    for (auto& m : client_.received) {
      if (m->getMsgType() != MarketDataDictEventImplMsg::kMsgType) continue;
      auto* e = static_cast<MarketDataDictEventImplMsg*>(m.get());
      const common::Buffer& b = e->getBuffer();
      out.push_back({e->getStatus().getState(), e->getStatus().getStatusCode(),
                     e->getDictInfo().getDictType(), e->getStatus().getStatusText().c_str(),
                     b.getData() ? std::string(reinterpret_cast<const char*>(b.getData()),
                                               static_cast<size_t>(b.getSize()))
                                 : std::string()});
    }
    return out;
  }
  // Empties the subscriber transport and keeps the subjects that start with the request prefix, so
  // a second call shows new requests alone. No cycle() is needed, as these requests are sent while
  // the open message is handled.
  std::vector<std::string> dictRequests() {
    std::vector<std::string> out;
    for (Sent& s : sub_.Take())
      if (s.subject.rfind("_DOV.REPLY.", 0) == 0) out.push_back(s.subject);
    return out;
  }

  test::ConnWorld world_;
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
  // The session and the fake transports are declared ahead of the objects that use them, and so
  // are destroyed after those.
  nox::NoxSession session_;
  FakeTransport sub_, pub_, con_;
  nox::NoxServiceTable* table_ = nullptr;
  // Both ends start as -1, so the destructor does not close a real descriptor when pipe() was not
  // reached.
  int kick_[2] = {-1, -1};
  nox::_NoxEventId* kickId_ = nullptr;
  std::unique_ptr<lume3drv::TestLume3Connection> conn_;
  std::unique_ptr<LUME3_AdapterMsgHandler> handler_;
  test::RecordingClient client_;
  test::StubHandler esh_;
  SmartPtr<common::HandleTable> handles_ = common::HandleTable::acquire();
};

// ---- publications ----------------------------------------------------------------------

TEST_F(Lume3DriversTest, PublicationGoesOutOnItsSubjectWithConvertedCodes) {
  struct Row {
    int line;
    MarketDataUnmanagedItemPub::MarketDataMsgType type;
    MarketDataItemStatus::State state;
    int busType, busStatus;
    bool entitlement;
  };
  using P = MarketDataUnmanagedItemPub;
  using S = MarketDataItemStatus;
  // Message type and status are converted separately. A StatusMsg shows this best: Closed leaves
  // as DROP with BAD_ACCESS, while Stale leaves as TRANSIENT with STALE_VALUE.
  const Row rows[] = {
      {__LINE__, P::ImageMsg, S::Ok, nox::NOX_MSG_INITIAL, nox::NOX_STATUS_OK, false},
      {__LINE__, P::UpdateMsg, S::Ok, nox::NOX_MSG_UPDATE, nox::NOX_STATUS_OK, false},
      {__LINE__, P::StatusMsg, S::Closed, nox::NOX_MSG_DROP, nox::NOX_STATUS_BAD_ACCESS, false},
      {__LINE__, P::StatusMsg, S::Stale, nox::NOX_MSG_TRANSIENT, nox::NOX_STATUS_STALE_VALUE,
       false},
      {__LINE__, P::PermissionDataMsg, S::Ok, nox::NOX_MSG_VERIFY, nox::NOX_STATUS_OK, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    publish("SVC", "ABC.L", "", r.type, r.state, "bytes");
    auto sent = published();
    ASSERT_EQ(sent.size(), 1u);
    // The service was given as "SVC", but the bus sees its configured feed name "BUS". The
    // packet's subject names the service's publication channel, and the item's full subject is
    // found on the record inside.
    EXPECT_EQ(sent[0].first, "_LUME.BUS.PUB");
    const Packet& p = sent[0].second;
    EXPECT_EQ(p.type, r.busType);
    EXPECT_EQ(p.status, r.busStatus);
    EXPECT_EQ(p.text, "st");
    EXPECT_EQ(p.publisherId, 77u);
    EXPECT_EQ(p.group, 5u);
    EXPECT_FALSE(p.identity) << "publishAccountingInformation is off";
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].subject, "BUS.REC.ABC.L");
    EXPECT_EQ(p.records[0].data, "bytes");
    // A permission publication carries its buffer twice, as data and as hint; the other types have
    // no hint.
    EXPECT_EQ(p.records[0].hint, r.entitlement ? "bytes" : "");
  }
  EXPECT_TRUE(pubErrors().empty());
  // The setting is switched on the live connection and takes effect with the next publication.
  conn_->accounting = true;
  publish("SVC", "ABC.L", "PAGE", P::UpdateMsg);
  auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].second.identity);
  EXPECT_EQ(sent[0].second.records[0].subject, "BUS.PAGE.ABC.L") << "a given sector is kept";
}

// The sector is the middle part of the subject. With an empty default and no mapping it stays
// empty, which leaves two dots together, as in "CON..ABC.L"; mapToANY fills the gap. For SVC,
// mapANYToNox turns "ANY" into "REC" for the item ABC.L.
TEST_F(Lume3DriversTest, PublicationSectorRules) {
  struct Row {
    int line;
    const char* service;
    const char* defaultSector;
    bool mapToANY, mapANYToNox;
    const char* subject;
  };
  const Row rows[] = {
      // A concentrator service: "ANY" only when asked for; an empty default
      // stays empty.
      {__LINE__, "CONC", "", false, false, "CON..ABC.L"},
      {__LINE__, "CONC", "", true, false, "CON.ANY.ABC.L"},
      {__LINE__, "CONC", "PAGE", false, false, "CON.PAGE.ABC.L"},
      // Elsewhere "ANY" is guessed from the item when asked for.
      {__LINE__, "SVC", "ANY", false, false, "BUS.ANY.ABC.L"},
      {__LINE__, "SVC", "ANY", false, true, "BUS.REC.ABC.L"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // These are plain settings of the test's connection, read again for each publication, so all
    // rows can share one fixture.
    conn_->defaultSector = r.defaultSector;
    conn_->mapToANYSector = r.mapToANY;
    conn_->mapANYToNoxSector = r.mapANYToNox;
    publish(r.service, "ABC.L", "", MarketDataUnmanagedItemPub::UpdateMsg);
    auto sent = published();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].second.records.size(), 1u);
    EXPECT_EQ(sent[0].second.records[0].subject, r.subject);
  }
}

// The rows differ in where the request stops: the connection's role, its state, a missing service
// name, or a name that the service list does not have.
TEST_F(Lume3DriversTest, PublicationRefusalsComeBackAsOnePublicationErrorEach) {
  struct Row {
    int line;
    const char* service;
    bool publisher, up;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, "SVC", false, true, "Connection does not support publications"},
      {__LINE__, "SVC", true, false, "Connection is not ready"},
      {__LINE__, "", true, true, "Servicename cannot be empty"},
      {__LINE__, "NOPE", true, true, "Service unavailable"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    client_.received.clear();
    conn_->publisher = r.publisher;
    conn_->setUp(r.up);
    // Cleared again because the change of state above may itself send events to the client, and
    // the row counts on exactly one message.
    client_.received.clear();
    publish(r.service, "ABC.L", "", MarketDataUnmanagedItemPub::UpdateMsg, MarketDataItemStatus::Ok,
            "x", 42);
    ASSERT_EQ(client_.received.size(), 1u);
    auto* e = static_cast<PubErrorEventImplMsg*>(client_.received[0].get());
    // The type is asserted before any getter is called, since the cast above was made unchecked.
    ASSERT_EQ(e->getMsgType(), PubErrorEventMsgEnum);
    EXPECT_EQ(e->getPubID(), 42);
    EXPECT_EQ(e->getStatus().getState(), PubErrorStatus::Error);
    EXPECT_EQ(e->getStatus().getStatusCode(), PubErrorStatus::None);
    EXPECT_EQ(std::string(e->getStatus().getStatusText().c_str()), r.text);
    // A refusal must also leave the bus untouched, and published() turns the session first so that
    // a queued packet would show.
    EXPECT_TRUE(published().empty());
  }
  // A service the network reports down.
  conn_->publisher = true;
  conn_->setUp(true);
  ServiceInfo down;
  down.setFeedName(common::QMX_String("GONE"));
  MarketDataSvcStatus st;
  st.setState(MarketDataSvcStatus::Down);
  down.setStatus(st);
  // GONE is in the service list, so it is known but down. That gives "Service down", unlike the
  // unlisted NOPE above, which is "Service unavailable".
  conn_->sendServiceStatus(down, true);
  client_.received.clear();
  publish("GONE", "ABC.L", "", MarketDataUnmanagedItemPub::UpdateMsg);
  EXPECT_EQ(pubErrors(), (std::vector<std::string>{"Service down"}));
}

// The envelope holds a valid market data publication, yet the message around it is the general
// submit type. The refusal therefore hangs on the kind of message and not on its contents.
TEST_F(Lume3DriversTest, PlainPublicationSubmitIsRefusedNotFatal) {
  auto* m = new PubSubmitMsg;
  m->setConnectionPtr(conn_.get());
  m->setConnectionClientPtr(&client_);
  m->setSubmitNumber(9);
  m->setPubEnv(SmartPtr<PubEnv>(new PubEnv(MarketDataUnmanagedItemPub())));
  put(m);
  EXPECT_EQ(pubErrors(), (std::vector<std::string>{"Invalid publication type"}));
  EXPECT_TRUE(published().empty());
}

// ---- contributions ---------------------------------------------------------------------

TEST_F(Lume3DriversTest, ContributionAsPublicationIsAnsweredOkAtOnce) {
  // SVC is no concentrator, so its contribution leaves as a publication that nobody on the bus
  // confirms.
  contribute("SVC", "ABC.L", "payload", 3);
  // Answered before anything went out: the reply does not wait for the bus.
  auto replies = contReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 3);
  EXPECT_EQ(replies[0].state, MarketDataItemContReplyStatus::Accepted);
  EXPECT_EQ(replies[0].code, MarketDataItemContReplyStatus::None);
  EXPECT_EQ(replies[0].text, "Ok");
  // The reply hands the contributed bytes back to the client.
  EXPECT_EQ(replies[0].bytes, "payload");
  auto sent = published();
  ASSERT_EQ(sent.size(), 1u);
  // A contribution sent this way goes out with the VERIFY type, not as an update.
  EXPECT_EQ(sent[0].second.type, nox::NOX_MSG_VERIFY);
  EXPECT_EQ(sent[0].second.records[0].subject, "BUS.REC.ABC.L");
  EXPECT_EQ(sent[0].second.records[0].data, "payload");
  // Nothing is left waiting, so no time-out can add a second reply later.
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

// Every refusal has the same state and the code None, so the text alone tells the reasons apart.
// The last row shows that a plain service needs the publisher role even for a contribution,
// because it is sent as a publication.
TEST_F(Lume3DriversTest, ContributionRefusalsAreAnsweredOnceWithTheReason) {
  struct Row {
    int line;
    const char* service;
    bool contributor, publisher, up;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, "SVC", false, true, true, "Connection does not support contributions"},
      {__LINE__, "SVC", true, true, false, "Connection is not ready"},
      {__LINE__, "", true, true, true, "Servicename cannot be empty"},
      {__LINE__, "NOPE", true, true, true, "Service unavailable"},
      {__LINE__, "SVC", true, false, true,
       "Contribution failed due to publishing connection does not exist."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    conn_->contributor = r.contributor;
    conn_->publisher = r.publisher;
    conn_->setUp(r.up);
    // Comes after setUp, whose own events would otherwise be mixed with the reply.
    client_.received.clear();
    contribute(r.service, "ABC.L", "x", 8);
    auto replies = contReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 8);
    EXPECT_EQ(replies[0].state, MarketDataItemContReplyStatus::Refused);
    EXPECT_EQ(replies[0].code, MarketDataItemContReplyStatus::None);
    EXPECT_EQ(replies[0].text, r.text);
    EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
  }
  // One turn after all rows: had a refused contribution been queued, it would leave now on one of
  // these two transports.
  cycle();
  EXPECT_TRUE(pub_.Take().empty());
  EXPECT_TRUE(con_.Take().empty());
}

// The status decides state and code. The reply's text is the concentrator's own when it sent one,
// as in the last row, and otherwise the name of the status.
TEST_F(Lume3DriversTest, ConcentratorReplyCodesBecomeReplyStatuses) {
  struct Row {
    int line;
    uint8_t status;
    const char* text;  // the concentrator's text, or none
    int state;
    long code;
    std::string replyText;
  };
  using R = MarketDataItemContReplyStatus;
  const Row rows[] = {
      {__LINE__, nox::NOX_STATUS_CONTRIB_ACK, nullptr, R::Accepted, R::None, "CONTRIB_ACK"},
      {__LINE__, nox::NOX_STATUS_OK, nullptr, R::Accepted, R::None, "OK"},
      {__LINE__, nox::NOX_STATUS_DOV_DOWN, nullptr, R::Refused, R::GatewayDown, "DOV_DOWN"},
      {__LINE__, nox::NOX_STATUS_FEED_DOWN, nullptr, R::Refused, R::SourceDown, "FEED_DOWN"},
      {__LINE__, nox::NOX_STATUS_TIMEOUT, nullptr, R::Refused, R::Timeout, "TIMEOUT"},
      {__LINE__, nox::NOX_STATUS_PERMISSION_DENIED, nullptr, R::Refused, R::DeniedBySource,
       "PERMISSION_DENIED"},
      {__LINE__, nox::NOX_STATUS_DOV_DOWN, "desk closed", R::Refused, R::GatewayDown,
       "desk closed"},
  };
  // Raised before each use, so the first row runs as 101 and a reply left over from an earlier row
  // would fail the id check.
  int32_t id = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    client_.received.clear();
    contribute("CONC", "ABC.L", "x", ++id);
    EXPECT_TRUE(contReplies().empty()) << "waits for the concentrator";
    const std::string key = contributionKey("CON.REC.ABC.L");
    ASSERT_EQ(key.size(), 4u);
    // Deliver() runs the driver's callback before it returns, so the reply can be read without
    // another turn of the session.
    replyToContribution("CON.REC.ABC.L", key, r.status, r.text);
    auto replies = contReplies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, id);
    EXPECT_EQ(replies[0].state, r.state);
    EXPECT_EQ(replies[0].code, r.code);
    EXPECT_EQ(replies[0].text, r.replyText);
    // The closure is released together with the reply.
    EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
    // The timer went with the closure: nothing more comes.
    world_.clock().advanceMs(20000);
    cycle();
    EXPECT_EQ(contReplies().size(), 1u);
  }
}

TEST_F(Lume3DriversTest, ConcentratorContributionWithoutAnySectorGoesToANY) {
  // Unlike a publication, an empty default becomes "ANY" on a concentrator.
  conn_->defaultSector = "";
  contribute("CONC", "ABC.L", "x", 9);
  // The subject is compared inside contributionKey(); the size shows that a key was really found
  // in the record.
  EXPECT_EQ(contributionKey("CON.ANY.ABC.L").size(), 4u);
}

TEST_F(Lume3DriversTest, UnansweredContributionTimesOutOnceAndLateReplyFindsNothing) {
  // Set before contributing, since the timer is started with the value in force at that moment.
  conn_->contTimeout = 1000;
  contribute("CONC", "ABC.L", "x", 5);
  const std::string key = contributionKey("CON.REC.ABC.L");
  // Checks both sides of the limit: at 999 ms nothing may come, and one more millisecond makes
  // 1000 and ends the wait.
  world_.clock().advanceMs(999);
  cycle();
  EXPECT_TRUE(contReplies().empty());
  world_.clock().advanceMs(1);
  cycle();
  auto replies = contReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].state, MarketDataItemContReplyStatus::Refused);
  EXPECT_EQ(replies[0].code, MarketDataItemContReplyStatus::Timeout);
  EXPECT_EQ(replies[0].text, "Contribution timed out");
  // The key is the right one, so the answer is dropped because its contribution has ended and not
  // because it fails to match. The count stays at one.
  replyToContribution("CON.REC.ABC.L", key, nox::NOX_STATUS_CONTRIB_ACK);
  EXPECT_EQ(contReplies().size(), 1u);
}

// A callback update that is not a contribution reply.
struct OtherUpdate : nox::NoxLume3SubUpdate {
  // Overriding the type is enough, as the callback has to reject the update by its type before it
  // reads any reply data.
  int MsgType() override { return nox::NOX_MSG_UPDATE; }
};

TEST_F(Lume3DriversTest, UpdateOfAnotherTypeIsDroppedAndTheContributionKeepsWaiting) {
  conn_->contTimeout = 1000;
  contribute("CONC", "ABC.L", "x", 6);
  // Called for its checks and to send the request; the key is not needed, as no answer is
  // delivered in this test.
  contributionKey("CON.REC.ABC.L");
  // The table keeps the callback the driver set for it.
  nox::NoxLume3UpdateCallback cb = nullptr;
  ASSERT_TRUE(table_->GetProperty(nox::NOX_PROPERTY_CONTRIB_CALLBACK, &cb, 0).ok());
  // The driver registers its static callback as a property of the table, so the test can call the
  // very function the table would.
  ASSERT_EQ(cb, &LUME3_MarketDataContDrvr::NOX_LUME3_ContribCallback);
  ASSERT_EQ(handler_->lume3ClosureMgr().activeCount(), 1);
  // Empties the log, so that the search below sees only lines written from here on.
  world_.takeLog();
  OtherUpdate other;
  // The only closure active is the contribution's.
  LUME3_AdapterClosure* closure = nullptr;
  {
    // Find it through a fresh contribution of the same driver: the closure
    // list holds exactly one.
    struct Finder : LUME3_AdapterDrvr {
      using LUME3_AdapterDrvr::LUME3_AdapterDrvr;
      LUME3_AdapterClosure* found = nullptr;
      // Notes the closure and returns false, which leaves it active: the same contribution still
      // times out at the end of this test.
      bool processClosureConnectionDown(LUME3_AdapterClosure* c) override {
        found = c;
        return false;
      }
    } finder(nullptr, *log_, handler_->lume3ClosureMgr());
    // Walks the active closures for this connection with Finder in the driver's place. The count
    // of one asserted above means that what it finds is the contribution.
    handler_->lume3ClosureMgr().processConnectionDown(&finder, conn_.get());
    closure = finder.found;
  }
  ASSERT_NE(closure, nullptr);
  cb(&other, closure);
  EXPECT_TRUE(contReplies().empty());
  bool logged = false;
  // Collects with |= so that a match is kept whatever lines follow it.
  for (const test::LogLine& l : world_.takeLog()) logged |= l.id == 0x1074;
  EXPECT_TRUE(logged);
  // The foreign update neither ended the wait nor restarted it: the full 1000 ms since the
  // contribution bring the usual time-out.
  world_.clock().advanceMs(1000);
  cycle();
  auto replies = contReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "Contribution timed out");
}

// The entitlement callback returns 0 for a refusal. The unary plus turns the lambda into a plain
// function pointer, which can then be cast to the integer the property list takes.
TEST_F(Lume3DriversTest, ContributionTheTableRefusesIsAnsweredAtOnce) {
  // The table's contribution entitlement check says no.
  ASSERT_TRUE(table_
                  ->SetProperty(
                      nox::NOX_PROPERTY_CONTRIB_ENTL_CALLBACK,
                      (intptr_t) + [](nox::NoxLume3SubHandle*, void*, void*) { return 0; }, 0)
                  .ok());
  contribute("CONC", "ABC.L", "x", 4);
  // Read without a turn of the session: the table refuses during the call, so the driver answers
  // there and then and no closure or timer stays behind.
  auto replies = contReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].state, MarketDataItemContReplyStatus::Refused);
  EXPECT_EQ(replies[0].code, MarketDataItemContReplyStatus::None);
  EXPECT_EQ(replies[0].text, "Failed to contribute the market data item");
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

TEST_F(Lume3DriversTest, ContributorGoneBeforeTheReplyGetsNothingLater) {
  conn_->contTimeout = 1000;
  contribute("CONC", "ABC.L", "x", 7);
  const std::string key = contributionKey("CON.REC.ABC.L");
  // Closes everything that belongs to this event source handler, which is the one the contribution
  // was made with. The closure goes without a reply being sent.
  auto* all = new SubCloseAllReqMsg;
  all->setEventSourceHandlerPtr(&esh_);
  put(all);
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
  // Well past the 1000 ms time-out. First the timer and then a late answer with the right key get
  // their chance, and neither may reach the client.
  world_.clock().advanceMs(5000);
  cycle();
  replyToContribution("CON.REC.ABC.L", key, nox::NOX_STATUS_CONTRIB_ACK);
  EXPECT_TRUE(contReplies().empty());
}

// ---- dictionaries ----------------------------------------------------------------------

class Lume3DictionaryTest : public Lume3DriversTest {
 protected:
  // Files are read while downloading is off.
  void fromFiles(const std::string& master, const std::string& enums) {
    ASSERT_NE(handler_->getLUME3_MarketDataDictDrvr(), nullptr);
    // These are static members, shared by all dictionary drivers of the process. The fixture's
    // destructor resets them, so the choice lasts for one test.
    LUME3_MarketDataDictDrvr::_downloadDataDict = false;
    LUME3_MarketDataDictDrvr::_masterFidFileName = master.c_str();
    LUME3_MarketDataDictDrvr::_enumTypeFileName = enums.c_str();
  }
  std::string etc(const char* file) { return std::string(QMX_SOURCE_DIR) + "/etc/" + file; }
};

// With downloading off, the first request reads and packs the files and the second is served from
// the packed copy. The broken file name set in between proves it, since a second reading would
// fail.
TEST_F(Lume3DictionaryTest, FileDictionaryIsReadOnceAndServedToEveryRequest) {
  fromFiles(etc("appendix_a"), etc("enumtype.def"));
  requestDictionary(DataDictInfo::Tickerline);
  // Read and packed: a second request no longer needs the files.
  LUME3_MarketDataDictDrvr::_masterFidFileName = "/nonexistent/appendix_a";
  requestDictionary(DataDictInfo::Tickerline);
  // 112 is the open confirmation and 102 the dictionary answer, so the pairs show that both
  // requests were confirmed before being answered.
  EXPECT_EQ(client_.types(), (std::vector<int32_t>{112, 102, 112, 102}))
      << "each answer follows its open confirmation";
  auto answers = dictAnswers();
  ASSERT_EQ(answers.size(), 2u);
  for (const DictAnswer& a : answers) {
    EXPECT_EQ(a.state, MarketDataDictStatus::Arrived);
    EXPECT_EQ(a.code, MarketDataDictStatus::None);
    EXPECT_EQ(a.type, DataDictInfo::Tickerline);
    EXPECT_EQ(a.text, "Data Dictionary is OK");
  }
  EXPECT_FALSE(answers[0].bytes.empty());
  EXPECT_EQ(answers[0].bytes, answers[1].bytes);
  // No request went to the bus; the files alone were enough.
  EXPECT_TRUE(dictRequests().empty());
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

TEST_F(Lume3DictionaryTest, FileRoadFailuresAreAnsweredWithoutBusTraffic) {
  test::TempDir dir;
  // One row has an enum file that exists but is empty, the other names one that is missing. Both
  // end with the same text.
  const std::string empty = dir.write("enumtype.def", "");
  struct Row {
    int line;
    std::string master, enums;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, etc("appendix_a"), empty,
       "Data Dictionary does not exist or Data Dictionary is empty"},
      {__LINE__, etc("appendix_a"), dir.path() + "/missing",
       "Data Dictionary does not exist or Data Dictionary is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    client_.received.clear();
    fromFiles(r.master, r.enums);
    requestDictionary(DataDictInfo::Tickerline);
    // A failed reading sends just the answer: the client is told of the failure without first
    // hearing that the request is open.
    EXPECT_EQ(client_.types(), (std::vector<int32_t>{102})) << "no open confirmation";
    auto answers = dictAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].state, MarketDataDictStatus::Failed);
    EXPECT_EQ(answers[0].code, MarketDataDictStatus::NotObtained);
    EXPECT_EQ(answers[0].text, r.text);
    EXPECT_TRUE(answers[0].bytes.empty());
  }
  EXPECT_TRUE(dictRequests().empty());
  // Down: refused at once.
  conn_->setUp(false);
  client_.received.clear();
  requestDictionary(DataDictInfo::Tickerline);
  auto answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "Connection is not ready");
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
}

TEST_F(Lume3DictionaryTest, BusDictionaryAnswersWithTheBytesOrTheFailure) {
  // A packed LUME dictionary, made by the library.
  nox::NoxDataDict saved = *nox::NoxMsgP::DefaultDataDict();
  nox::NoxMsg_dict one[2] = {};
  char bid[] = "BID";
  one[1] = {bid, 8, 10, 0};  // an 8-byte double
  // Loads a dictionary of one entry so that the library can pack it. The bytes then stand for a
  // reply from the bus.
  ASSERT_EQ(nox::NoxMsg::SetDataDictionary(one, 1), nox::NoxMsg_OK);
  nox::NoxMsg packed;
  ASSERT_EQ(nox::NoxMsg::PackDataDictionary(&packed), nox::NoxMsg_OK);
  const std::string good = PackedOf(packed);

  requestDictionary(DataDictInfo::Lume);
  EXPECT_EQ(dictRequests(), (std::vector<std::string>{"_DOV.REPLY.LUME.DATA.DICTIONARY"}));
  EXPECT_EQ(client_.types(), (std::vector<int32_t>{113})) << "confirmed, then it waits";
  // The reply arrives on the request's subject with "_RPC." in front, and the driver answers
  // within Deliver().
  ASSERT_EQ(sub_.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY", good), 1);
  auto answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].state, MarketDataDictStatus::Arrived);
  EXPECT_EQ(answers[0].type, DataDictInfo::Lume);
  EXPECT_EQ(answers[0].text, "Data Dictionary is OK");
  // The client gets the bytes exactly as they came from the bus, not a repacked dictionary.
  EXPECT_EQ(answers[0].bytes, good);

  // Nothing loaded: a reply that does not unpack is refused.
  nox::NoxMsg::SetDataDictionary(nullptr, 0);
  client_.received.clear();
  requestDictionary(DataDictInfo::Lume);
  ASSERT_EQ(sub_.Deliver("_RPC._DOV.REPLY.LUME.DATA.DICTIONARY", "garbage"), 1);
  answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].state, MarketDataDictStatus::Failed);
  EXPECT_EQ(answers[0].text, "Data Dictionary is invalid or corrupt");

  // No answer in time: the table's time-out is the remaining time.
  conn_->dictTimeout = 1000;
  client_.received.clear();
  requestDictionary(DataDictInfo::Lume);
  int timeout = 0;
  // The driver hands its remaining time to the table as a property. No time has passed on the test
  // clock, so the whole 1000 ms are left.
  ASSERT_TRUE(table_->GetProperty(nox::NOX_PROPERTY_DICT_TIMEOUT, &timeout, 0).ok());
  EXPECT_EQ(timeout, 1000);
  world_.clock().advanceMs(1000);
  cycle();
  answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "Data Dictionary Timeout expired");
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
  // Puts the process's dictionary back for the tests that follow.
  nox::NoxMsg::SetDataDictionary(&saved);
}

// Downloading starts switched off and the files are readable, so a Tickerline request would
// normally be served from them. The Lume request turns the shared switch on, and the Tickerline
// request after it goes to the bus.
TEST_F(Lume3DictionaryTest, LumeRequestTurnsDownloadingOnForLaterTlineRequests) {
  fromFiles(etc("appendix_a"), etc("enumtype.def"));
  LUME3_MarketDataDictDrvr::_downloadFullDataDict = false;
  requestDictionary(DataDictInfo::Lume);
  EXPECT_TRUE(LUME3_MarketDataDictDrvr::_downloadDataDict);
  requestDictionary(DataDictInfo::Tickerline);
  // With _downloadFullDataDict off the shorter subject is asked for; the next test leaves it alone
  // and gets "FULLDICTIONARY".
  EXPECT_EQ(dictRequests(), (std::vector<std::string>{"_DOV.REPLY.LUME.DATA.DICTIONARY",
                                                      "_DOV.REPLY.TLINE.DATA.DICTIONARY"}));
  EXPECT_TRUE(dictAnswers().empty());
  // Without a subscriber role nobody would ever answer: refused.
  conn_->subscriber = false;
  requestDictionary(DataDictInfo::Tickerline);
  // The two earlier requests still wait without an answer, so the refusal is the only entry.
  auto answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "Connection does not support subscriptions");
}

TEST_F(Lume3DictionaryTest, RequestIsAskedAgainAfterAnOutageOrEndsAtItsDeadline) {
  requestDictionary(DataDictInfo::Tickerline);
  EXPECT_EQ(dictRequests(), (std::vector<std::string>{"_DOV.REPLY.TLINE.DATA.FULLDICTIONARY"}));
  // The waiting request is moved to the recovery list instead of being failed, and the connection
  // coming up takes it off again and resends it.
  handler_->processConnectionDown(conn_.get());
  EXPECT_EQ(handler_->lume3ClosureMgr().recoveryCount(), 1);
  handler_->processConnectionUp(conn_.get());
  EXPECT_EQ(handler_->lume3ClosureMgr().recoveryCount(), 0);
  // The first request was already taken out by the earlier call, so this one is new.
  EXPECT_EQ(dictRequests(), (std::vector<std::string>{"_DOV.REPLY.TLINE.DATA.FULLDICTIONARY"}))
      << "asked again";
  EXPECT_TRUE(dictAnswers().empty());

  // Down again, and nothing comes back before the deadline.
  handler_->processConnectionDown(conn_.get());
  // A stale connection ends just those waiting requests whose deadline has passed. No time has
  // gone by yet, so nothing is answered.
  handler_->processConnectionStale(conn_.get());
  EXPECT_TRUE(dictAnswers().empty()) << "not yet due";
  // The deadline runs from the original request and is over by now, so the same call as before
  // answers with the time-out and empties both lists.
  world_.clock().advanceMs(60000);
  handler_->processConnectionStale(conn_.get());
  auto answers = dictAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "Data Dictionary Timeout expired");
  EXPECT_EQ(handler_->lume3ClosureMgr().recoveryCount(), 0);
  EXPECT_EQ(handler_->lume3ClosureMgr().activeCount(), 0);
  // The table's own late time-out finds the request answered.
  cycle();
  EXPECT_EQ(dictAnswers().size(), 1u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

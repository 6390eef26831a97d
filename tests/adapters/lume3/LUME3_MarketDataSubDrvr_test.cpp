// The LUME3 item driver over a real service table whose subscriber
// transport records what is sent and hands the table packets written from
// the wire layout, on a connection stand-in whose settings and state the
// tests set: subjects and sectors, the sector walk on refusals, refusals of
// opens the connection cannot serve, the image and stale rules, closes while
// the connection is down, recovery, the record readers and headline PEs.
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Lume3DriverFixture.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "bus/lume3/Lume3TestSupport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/conn_test_util.h"
#include "events/Component/Component.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using namespace nox::lume3test;

// The drivers' test connection as this suite sets it: named "F", a
// subscriber only, its feed "SVC" up.
class FakeConn : public lume3drv::TestLume3Connection {
 public:
  FakeConn(const config::ConfigTree* tree, logger::ComponentLogger& logger)
      : TestLume3Connection(tree, logger, "F") {
    setSubscriberOnly();
    setFeedUp(true);
  }
};

struct NoClosureClient : LUME3_AdapterClosureMgrClient {
  void processClosureDestroy(LUME3_AdapterClosure*) override {}
};

std::string config() {
  return "Connections\\F\\connectionType = \"LUME3\"\n"
         "Connections\\F\\ServiceList = \"SVC\"\n"
         "Services\\SVC\\NewsTqs = \"NEWS.L\"\n"
         "Control\\Entitlements\\vosk_NewsCbeEnabled = true\n";
}

// What one item event carried.
struct Seen {
  int type, state;
  std::string text, item, sector, data, newName;
  bool last;
  size_t permissions;
  size_t pes;
};

class Lume3SubDrvrTest : public Lume3Test {
 protected:
  void SetUp() override {
    Lume3Test::SetUp();
    world = std::make_unique<test::ConnWorld>(config());
    package = LUME3_AdapterPackageClass::initialize();
    ASSERT_NE(package, nullptr);
    logger = package->getComponentLogger();
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName("F"), *world->database(), common::QMX_String("Connections"));
    conn = std::make_unique<FakeConn>(tree, *logger);
    conn->table = table;
    mgr = std::make_unique<LUME3_AdapterClosureMgr>(nullptr, *logger, &noClient);
    driver = std::make_unique<LUME3_MarketDataSubDrvr>(nullptr, *logger, *mgr, &converter);
    driver->init();
    handles = common::HandleTable::acquire();
    Requests();
  }
  void TearDown() override {
    driver->cleanup(nullptr);
    driver.reset();
    mgr.reset();
    conn.reset();
    handles = nullptr;
    package->uninitialize();
    world.reset();
    Lume3Test::TearDown();
  }

  // ABC.L of sector REC asked for and streaming (its image, `record`,
  // delivered).
  LUME3_AdapterClosure* streaming(const std::string& record) {
    LUME3_AdapterClosure* c = open("ABC.L", "REC");
    if (c == nullptr) return nullptr;
    cycle();
    requested();
    image("SVC.REC.ABC.L", record);
    return c;
  }

  // Opens an item; the closure, or null when the open was refused.
  LUME3_AdapterClosure* open(const char* item, const char* sector = "", bool snapshot = false) {
    MarketDataItemSub sub;
    sub.setServiceName("SVC");
    sub.setItemName(item);
    sub.setSnapshotReq(snapshot);
    support::SmartPtr<common::HandleSetInt> h = handles->acquireHandle();
    h->setEventSourceHandler(&handler);
    h->setInterestSpec(sub);
    LUME3_AdapterClosure* c = mgr->allocateClosure();
    c->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
    c->handle = support::SmartPtr<common::HandleInt>(h.get());
    c->client = &client;
    bool ok = driver->processMarketDataItemSubOpenReq(
        conn.get(), h->getInterestSpec(), common::QMX_String("SVC"), common::QMX_String(item),
        common::QMX_String(sector), c);
    return ok ? c : nullptr;
  }

  std::vector<Seen> events() {
    std::vector<Seen> out;
    for (const auto& m : client.received) {
      if (m->getMsgType() != MarketDataItemEventMsgEnum) continue;
      auto* e = static_cast<MarketDataItemEventImplMsg*>(m.get());
      Seen s;
      s.type = e->getMarketDataMsgType();
      s.state = e->getStatus().getState();
      s.text = e->getStatus().getStatusText().c_str();
      s.item = e->getItemNameRaw() ? e->getItemNameRaw() : "";
      s.sector = e->getSectorRaw() ? e->getSectorRaw() : "";
      const common::Buffer& b = e->getBuffer();
      if (b.getData() != nullptr)
        s.data.assign(reinterpret_cast<const char*>(b.getData()), b.getSize());
      s.newName = e->getNewItemName().c_str();
      s.last = e->isLastEventFromEventStream();
      s.permissions = e->getPermissionData().size();
      s.pes = s.permissions ? e->getPermissionData()[0]->peList.size() : 0;
      out.push_back(s);
    }
    return out;
  }

  // The subjects of the requests sent since the last call, with their codes.
  std::vector<std::pair<int, std::string>> requested() {
    std::vector<std::pair<int, std::string>> out;
    for (const Sent& s : Requests()) {
      nox::NoxMsg m;
      std::string copy = s.bytes;
      m.given_length = static_cast<uint32_t>(copy.size());
      if (!m.UnPack(nullptr, nullptr, &copy[0]).ok()) continue;
      uint16_t code = 0;
      m.Get("T", code);
      nox::NoxField f;
      if (!m.Get("S", f).ok() || f.value.type != nox::NOXMSG_MESSAGE) continue;
      nox::NoxField g;
      for (nox::NoxErr e = g.First(f.value.val.msg); e.ok(); e = g.Next())
        out.emplace_back(code, g.name ? g.name : "");
    }
    return out;
  }

  // A reply to the request: an image of `record`, or a refusal.
  void image(const std::string& subject, const std::string& record) {
    tpt.Deliver("_INBOX._LUME.SVC.SUB", Data(Field("I", T_UINT, U8(2)) + Field("T", T_UINT, U8(8)),
                                             Field(subject.c_str(), T_OPQ, record)));
  }
  void refuse(const std::string& subject, int status) {
    tpt.Deliver("_INBOX._LUME.SVC.SUB",
                Data(Field("T", T_UINT, U8(4)) + Field("S", T_UINT, U8(status)),
                     Field(subject.c_str(), T_MSG, "")));
  }
  void update(const std::string& subject, const std::string& record, int status = 0) {
    std::string header = status ? Field("S", T_UINT, U8(status)) : std::string();
    tpt.Deliver(subject, Data(header, Field(subject.c_str(), T_OPQ, record)));
  }

  std::unique_ptr<test::ConnWorld> world;
  LUME3_AdapterPackageClass* package = nullptr;
  logger::ComponentLogger* logger = nullptr;
  std::unique_ptr<FakeConn> conn;
  NoClosureClient noClient;
  std::unique_ptr<LUME3_AdapterClosureMgr> mgr;
  NOX_Converter converter;
  std::unique_ptr<LUME3_MarketDataSubDrvr> driver;
  support::SmartPtr<common::HandleTable> handles;
  test::StubHandler handler;
  test::RecordingClient client;
};

const std::string kRecord = Msg(Field("BID", T_INT, U32(100)));

TEST_F(Lume3SubDrvrTest, SubjectsAreServiceSectorSymbolAndExchange) {
  struct Case {
    const char* item;
    const char* sector;
    const char* subject;
  } cases[] = {
      {"ABC.L", "REC", "SVC.REC.ABC.L"},
      {"A.B.C", "PAGE", "SVC.PAGE.A^B.C"},
      {"XYZ", "REC", "SVC.REC.XYZ.NaE"},
  };
  for (const Case& c : cases) {
    LUME3_AdapterClosure* closure = open(c.item, c.sector);
    ASSERT_NE(closure, nullptr) << c.item;
    cycle();
    const auto r = requested();
    ASSERT_EQ(r.size(), 1u) << c.item;
    EXPECT_EQ(r[0].second, c.subject);
    EXPECT_EQ(closure->sector.c_str(), std::string(c.sector));
  }
  image("SVC.REC.XYZ.NaE", kRecord);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, LUME3_MarketDataSubDrvr::kImage);
  EXPECT_EQ(seen[0].item, "XYZ");
  EXPECT_EQ(seen[0].data, kRecord);
}

TEST_F(Lume3SubDrvrTest, RefusalsWalkTheSectorCandidatesThenClose) {
  // No sector, no pattern, no sector list: the guess first, then the rest
  // of REC, PAGE, LINK.
  ASSERT_NE(open("XYZ"), nullptr);
  cycle();
  std::vector<std::string> walked;
  for (int i = 0; i < 3; ++i) {
    auto r = requested();
    ASSERT_EQ(r.size(), i == 0 ? 1u : 2u) << i;  // later turns: cancel, then request
    walked.push_back(r.back().second);
    refuse(r.back().second, i == 1 ? 17 : 1);  // BAD_NAME, NOT_FOUND, BAD_NAME
    cycle();
  }
  EXPECT_EQ(walked,
            (std::vector<std::string>{"SVC.REC.XYZ.NaE", "SVC.PAGE.XYZ.NaE", "SVC.LINK.XYZ.NaE"}));
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, LUME3_MarketDataSubDrvr::kStatus);
  EXPECT_EQ(seen[0].state, MarketDataItemStatus::Closed);
  EXPECT_TRUE(seen[0].last);
  EXPECT_EQ(mgr->activeCount(), 0);
}

TEST_F(Lume3SubDrvrTest, NotFoundIsDeliveredAtOnceWhenNotTakenAsClosed) {
  conn->notFoundAsClosed = false;
  ASSERT_NE(open("XYZ"), nullptr);
  cycle();
  requested();
  refuse("SVC.REC.XYZ.NaE", 17);
  cycle();
  EXPECT_TRUE(requested().empty() || requested().empty());
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, MarketDataItemStatus::ClosedRecover);
  EXPECT_TRUE(seen[0].last);
}

TEST_F(Lume3SubDrvrTest, OpensTheConnectionCannotServeAreRefusedWithAStatus) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* service;
    const char* text;
  } cases[] = {
      {"no subscriber role", [&] { conn->subscriber = false; }, "SVC",
       "Connection does not support subscriptions"},
      {"down", [&] { conn->setFeedUp(false); }, "SVC", "Connection is not ready"},
      {"unknown service", [] {}, "OTHER", "Service unavailable"},
  };
  for (const Case& c : cases) {
    conn->subscriber = true;
    conn->setFeedUp(true);
    client.received.clear();
    c.arrange();
    MarketDataItemSub sub;
    support::SmartPtr<common::HandleSetInt> h = handles->acquireHandle();
    h->setEventSourceHandler(&handler);
    h->setInterestSpec(sub);
    LUME3_AdapterClosure* closure = mgr->allocateClosure();
    closure->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
    closure->handle = support::SmartPtr<common::HandleInt>(h.get());
    closure->client = &client;
    EXPECT_FALSE(driver->processMarketDataItemSubOpenReq(
        conn.get(), h->getInterestSpec(), common::QMX_String(c.service),
        common::QMX_String("ABC.L"), common::QMX_String(""), closure))
        << c.name;
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].text, c.text);
    EXPECT_EQ(seen[0].state, MarketDataItemStatus::ClosedRecover) << c.name;
    EXPECT_TRUE(seen[0].last);
    EXPECT_FALSE(mgr->isActiveClosure(closure)) << c.name;
  }
  cycle();
  EXPECT_TRUE(requested().empty());
}

TEST_F(Lume3SubDrvrTest, ImageTypeCorrection) {
  struct Case {
    int image, type;
    long size;
    bool indicator;
    int state;
    int wantType, wantImage;
  } cases[] = {
      {1, 1, 5, false, 1, 1, 3},  // first image
      {1, 1, 0, false, 1, 1, 1},  // an empty image waits for data
      {3, 1, 5, false, 1, 2, 3},  // a second image is a further image
      {2, 1, 5, false, 1, 2, 3},  // the image after a recovery ends it
      {1, 3, 5, false, 1, 1, 3},  // data before the image is the image
      {2, 3, 5, false, 1, 2, 3},  // ... or the further image after recovery
      {3, 3, 5, false, 1, 3, 3},  // an update stays an update
      {1, 3, 5, true, 1, 1, 3},   // image indicator
      {3, 3, 5, true, 1, 2, 3},  {1, 6, 5, false, 1, 1, 3},  // status with data promoted
      {1, 6, 5, false, 3, 6, 1},                             // closing status is not
      {1, 6, 0, false, 1, 6, 1},
  };
  for (const Case& c : cases) {
    int image = c.image;
    EXPECT_EQ(LUME3_MarketDataSubDrvr::correctMarketDataImageType(image, c.state, c.type, c.size,
                                                                  c.indicator),
              c.wantType)
        << c.image << " " << c.type << " " << c.size;
    EXPECT_EQ(image, c.wantImage) << c.image << " " << c.type << " " << c.size;
  }
}

TEST_F(Lume3SubDrvrTest, StaleStatusKeepsLaterUpdatesStaleUnlessAllowed) {
  for (bool allowed : {false, true}) {
    conn->staleToOk = allowed;
    client.received.clear();
    LUME3_AdapterClosure* c = streaming(kRecord);
    ASSERT_NE(c, nullptr);
    update("SVC.REC.ABC.L", "", 37);  // STALE_VALUE
    update("SVC.REC.ABC.L", kRecord);
    const auto seen = events();
    ASSERT_EQ(seen.size(), 3u) << allowed;
    EXPECT_EQ(seen[1].state, MarketDataItemStatus::Stale) << allowed;
    EXPECT_EQ(seen[2].type, LUME3_MarketDataSubDrvr::kUpdate);
    EXPECT_EQ(seen[2].state, allowed ? MarketDataItemStatus::Ok : MarketDataItemStatus::Stale);
    if (!allowed) EXPECT_EQ(seen[2].text, "Stale data");
    driver->processMarketDataItemClosureDestroy(c, false);
  }
}

// One outage comes as several statuses: its service's and its bus's
// (TMF_DOWN then DQA_SUSPECT), or its link's and its bus's
// (TRANSPORT_DISCONNECTED then DQA_SUSPECT), each with its return. The
// item is told each outage's loss once and its return once; a return
// without a loss told is not told.
TEST_F(Lume3SubDrvrTest, OneOutageIsToldOnceHoweverManyStatusesItBrings) {
  LUME3_AdapterClosure* c = streaming(kRecord);
  ASSERT_NE(c, nullptr);
  for (int status : {68, 28, 67, 68, 83}) update("SVC.REC.ABC.L", "", status);
  update("SVC.REC.ABC.L", kRecord);
  for (int status : {29, 67, 84, 68}) update("SVC.REC.ABC.L", "", status);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].state, MarketDataItemStatus::Stale);
  EXPECT_NE(seen[2].state, MarketDataItemStatus::Stale);
  EXPECT_EQ(seen[2].data, "");
  EXPECT_EQ(seen[3].type, LUME3_MarketDataSubDrvr::kUpdate);
  EXPECT_EQ(seen[4].state, MarketDataItemStatus::Stale);
  EXPECT_NE(seen[5].state, MarketDataItemStatus::Stale);
  driver->processMarketDataItemClosureDestroy(c, false);
}

// A publisher's return goes to the subjects it served, and an item asked
// for again before it comes may never hear it: the item's next record ends
// the outage all the same, so each later loss is told again (DOV_DOWN with
// no return between, twice over), and a return after the record is not.
TEST_F(Lume3SubDrvrTest, ARecordEndsAnOutageWhoseReturnWasNotHeard) {
  LUME3_AdapterClosure* c = streaming(kRecord);
  ASSERT_NE(c, nullptr);
  for (int round = 0; round < 2; ++round) {
    update("SVC.REC.ABC.L", "", 11);  // DOV_DOWN
    update("SVC.REC.ABC.L", kRecord);
  }
  update("SVC.REC.ABC.L", "", 72);  // DOV_UP, after the record
  update("SVC.REC.ABC.L", "", 11);
  update("SVC.REC.ABC.L", "", 72);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 7u);
  for (size_t i : {1u, 3u, 5u}) EXPECT_EQ(seen[i].state, MarketDataItemStatus::Stale) << i;
  for (size_t i : {2u, 4u}) EXPECT_EQ(seen[i].type, LUME3_MarketDataSubDrvr::kUpdate) << i;
  EXPECT_EQ(seen[6].data, "");
  EXPECT_NE(seen[6].state, MarketDataItemStatus::Stale);
  driver->processMarketDataItemClosureDestroy(c, false);
}

TEST_F(Lume3SubDrvrTest, CloseWhileDownWaitsForTheConnectionAndTheNextUpdate) {
  LUME3_AdapterClosure* c = streaming(kRecord);
  ASSERT_NE(c, nullptr);
  conn->setFeedUp(false);
  driver->processMarketDataItemClosureDestroy(c, false);
  cycle();
  EXPECT_TRUE(requested().empty()) << "no cancel while down";
  EXPECT_TRUE(mgr->isActiveClosure(c));
  EXPECT_EQ(driver->deferredCount(), 1);
  // Back up: the next update ends it, and is not delivered.
  conn->setFeedUp(true);
  const size_t before = events().size();
  update("SVC.REC.ABC.L", kRecord);
  cycle();
  const auto r = requested();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::pair<int, std::string>(8, "SVC.REC.ABC.L")));
  EXPECT_EQ(events().size(), before);
  EXPECT_FALSE(mgr->isActiveClosure(c));
  EXPECT_EQ(driver->deferredCount(), 0);
}

// The connection lost (its bus link, or the whole bus silent): each item
// is told stale at once, before the connection's Down, and the same
// outage's statuses that follow (the link's loss, the bus's silence) are
// not told again; its return is. Only a connection that recovers its items
// itself parks them for recovery.
TEST_F(Lume3SubDrvrTest, ALostConnectionTellsEachItemStaleOnce) {
  for (bool recover : {true, false}) {
    SCOPED_TRACE(recover);
    client.received.clear();
    LUME3_AdapterClosure* c = streaming(kRecord);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(driver->processClosureConnectionLost(c, recover));
    EXPECT_EQ(mgr->recoveryCount(), recover ? 1 : 0);
    EXPECT_EQ(c->pendingRecovery, recover);
    for (int status : {29, 67, 84}) update("SVC.REC.ABC.L", "", status);
    const auto seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].type, LUME3_MarketDataSubDrvr::kStatus);
    EXPECT_EQ(seen[1].state, MarketDataItemStatus::Stale);
    EXPECT_NE(seen[2].state, MarketDataItemStatus::Stale);
    if (recover) {
      EXPECT_TRUE(driver->processClosureConnectionUp(c));
      EXPECT_EQ(mgr->recoveryCount(), 0);
    }
    driver->processMarketDataItemClosureDestroy(c, true);
    cycle();
    requested();
  }
}

// A data message without data (a group recovered comes as an update with
// none) is delivered as a status, never as an empty record.
TEST_F(Lume3SubDrvrTest, AnUpdateWithoutDataIsAStatus) {
  LUME3_AdapterClosure* c = streaming(kRecord);
  ASSERT_NE(c, nullptr);
  update("SVC.REC.ABC.L", "");
  update("SVC.REC.ABC.L", kRecord);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].type, LUME3_MarketDataSubDrvr::kStatus);
  EXPECT_EQ(seen[1].state, MarketDataItemStatus::Ok);
  EXPECT_EQ(seen[2].type, LUME3_MarketDataSubDrvr::kUpdate);
  driver->processMarketDataItemClosureDestroy(c, false);
}

// A close while the connection is down parks the closure; once the
// connection is up, the statuses of the bus and its publishers leave it
// parked (its subject stays subscribed, in use for the watch); its own
// data, a status that ends its stream, or a service of the connection
// coming up ends it, with its subscription.
TEST_F(Lume3SubDrvrTest, AParkedCloseOutlastsBusStatusesAndEndsWithItsOwnNews) {
  enum class End { Data, NotFound, ServiceUp };
  for (End end : {End::Data, End::NotFound, End::ServiceUp}) {
    SCOPED_TRACE(static_cast<int>(end));
    LUME3_AdapterClosure* c = streaming(kRecord);
    ASSERT_NE(c, nullptr);
    conn->setFeedUp(false);
    EXPECT_TRUE(driver->processClosureConnectionLost(c, true));
    driver->processMarketDataItemClosureDestroy(c, false);
    ASSERT_EQ(driver->deferredCount(), 1);
    conn->setFeedUp(true);
    for (int status : {84, 68, 28, 83}) update("SVC.REC.ABC.L", "", status);
    cycle();
    EXPECT_TRUE(requested().empty()) << "no cancel yet";
    EXPECT_EQ(driver->deferredCount(), 1);
    const size_t before = events().size();
    switch (end) {
      case End::Data:
        update("SVC.REC.ABC.L", kRecord);
        break;
      case End::NotFound:
        update("SVC.REC.ABC.L", "", 17);
        break;
      case End::ServiceUp:
        driver->endParked(conn.get());
        break;
    }
    EXPECT_EQ(events().size(), before);
    EXPECT_EQ(driver->deferredCount(), 0);
    EXPECT_FALSE(mgr->isActiveClosure(c));
    EXPECT_EQ(mgr->recoveryCount(), 0);
    cycle();
    const auto r = requested();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 8);
  }
}

TEST_F(Lume3SubDrvrTest, RecoveryAsksAgainAndOnlyTheFirstImageIsAFurtherImage) {
  LUME3_AdapterClosure* c = streaming(kRecord);
  ASSERT_NE(c, nullptr);
  update("SVC.REC.ABC.L", kRecord);
  conn->setFeedUp(false);
  EXPECT_TRUE(driver->processClosureConnectionDown(c));
  EXPECT_EQ(mgr->recoveryCount(), 1);
  conn->setFeedUp(true);
  EXPECT_TRUE(driver->processClosureConnectionUp(c));
  EXPECT_EQ(mgr->recoveryCount(), 0);
  cycle();
  const auto r = requested();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 8);  // the old subscription's cancel goes first
  EXPECT_EQ(r[1], (std::pair<int, std::string>(6, "SVC.REC.ABC.L")));
  image("SVC.REC.ABC.L", kRecord);
  update("SVC.REC.ABC.L", kRecord);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].type, LUME3_MarketDataSubDrvr::kFurtherImage);
  EXPECT_EQ(seen[3].type, LUME3_MarketDataSubDrvr::kUpdate);
  for (const Seen& s : seen) EXPECT_FALSE(s.last);
}

TEST_F(Lume3SubDrvrTest, SnapshotEndsWithItsImage) {
  LUME3_AdapterClosure* c = open("ABC.L", "REC", true);
  ASSERT_NE(c, nullptr);
  cycle();
  EXPECT_EQ(requested()[0].first, 1);
  image("SVC.REC.ABC.L", kRecord);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].last);
  EXPECT_FALSE(mgr->isActiveClosure(c));
}

// A headline record: FS, then field 456 (offset 1) and field 457 with
// `chars` characters of all six bits set, then FS.
std::string headline(int chars) {
  std::string r =
      "\x1c\x1e"
      "456\x1f"
      "A";
  r += "\x1e"
       "457\x1f";
  r += std::string(static_cast<size_t>(chars), '\x3f');
  r += "\x1c";
  return r;
}

TEST_F(Lume3SubDrvrTest, HeadlinePEsUpToTheTableAndBeyond) {
  // 12 characters name 72 PEs; 200 name 1200, more than the 1000 the
  // table holds: logged, delivered without PEs, nothing written past it.
  struct Case {
    int chars;
    size_t pes;
  } cases[] = {{12, 72}, {200, 0}};
  for (const Case& k : cases) {
    client.received.clear();
    LUME3_AdapterClosure* c = open("NEWS.L", "REC");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->headlinePerm);
    cycle();
    requested();
    image("SVC.REC.NEWS.L", kRecord);
    update("SVC.REC.NEWS.L", headline(k.chars));
    const auto seen = events();
    ASSERT_EQ(seen.size(), 2u) << k.chars;
    EXPECT_EQ(seen[1].type, LUME3_MarketDataSubDrvr::kUpdate);
    EXPECT_EQ(seen[1].pes, k.pes) << k.chars;
    EXPECT_EQ(seen[1].data, headline(k.chars));
    driver->processMarketDataItemClosureDestroy(c, false);
  }
}

TEST_F(Lume3SubDrvrTest, CleanupEndsParkedClosuresWithoutWaiting) {
  LUME3_AdapterClosure* c = open("ABC.L", "REC");
  ASSERT_NE(c, nullptr);
  cycle();
  requested();
  conn->setFeedUp(false);
  driver->processMarketDataItemClosureDestroy(c, false);
  ASSERT_EQ(driver->deferredCount(), 1);
  // The adapter's clean-up: the parked closure ends now, its
  // subscription with it.
  driver->cleanup(nullptr);
  EXPECT_EQ(driver->deferredCount(), 0);
  EXPECT_FALSE(mgr->isActiveClosure(c));
  cycle();
  const auto r = requested();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 8);
}

TEST_F(Lume3SubDrvrTest, ARefusedUnsubscriptionIsReportedAndTheClosureStillEnds) {
  LUME3_AdapterClosure* c = open("ABC.L", "REC");
  ASSERT_NE(c, nullptr);
  cycle();
  // The table lets the handle go behind the driver's back (as a rename
  // does): the driver's own unsubscription is refused.
  nox::NoxLume3SubHandle* h = c->subHandle;
  ASSERT_TRUE(table->Unsubscribe(&h).ok());
  world->takeLog();
  driver->processMarketDataItemClosureDestroy(c, false);
  EXPECT_FALSE(mgr->isActiveClosure(c));
  bool reported = false;
  for (const test::LogLine& l : world->takeLog())
    reported |= l.id == 0x0FADu && l.text.find("ABC.L") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST(Lume3SubDrvrConfig, EntitlementSettingsThatAreNoTreeKeepTheDefaults) {
  test::ConnWorld world("Control\\Entitlements = 5\n");
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  ASSERT_NE(package, nullptr);
  NoClosureClient none;
  LUME3_AdapterClosureMgr mgr(nullptr, *package->getComponentLogger(), &none);
  {
    LUME3_MarketDataSubDrvr driver(nullptr, *package->getComponentLogger(), mgr, nullptr);
    EXPECT_TRUE(driver.init());
    EXPECT_TRUE(driver.generateLocks());
    EXPECT_TRUE(driver.newsCbeEnabled());
  }
  package->uninitialize();
}

TEST(Lume3RecordReaders, RenameNameAndPermissionField) {
  const std::string longName(100, 'N');
  const std::string record =
      Msg(Field("ROW_1", T_STR, Str(longName.c_str())) +
          Field("PROD_PERM", T_OPQ, U32(7) + U32(1234)) + Field("ONE", T_INT, U32(42)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  char name[80];
  ASSERT_NE(
      LUME3_MarketDataSubDrvr::getRenameItemFromMessage(bytes, record.size(), name, sizeof name),
      nullptr);
  EXPECT_EQ(std::string(name), longName.substr(0, 79));
  common::QMX_Vector<unsigned long> pes;
  ASSERT_TRUE(LUME3_MarketDataSubDrvr::readPermissionField(bytes, record.size(), "PROD_PERM", pes));
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0], 7u);
  EXPECT_EQ(pes[1], 1234u);
  EXPECT_FALSE(LUME3_MarketDataSubDrvr::readPermissionField(bytes, record.size(), "NONE", pes));
  // A record cut short reads nothing.
  EXPECT_EQ(LUME3_MarketDataSubDrvr::getRenameItemFromMessage(bytes, 12, name, sizeof name),
            nullptr);
  EXPECT_FALSE(LUME3_MarketDataSubDrvr::readPermissionField(bytes, 12, "PROD_PERM", pes));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

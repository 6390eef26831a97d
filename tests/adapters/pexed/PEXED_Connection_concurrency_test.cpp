// The PEXED connection end to end at connection level: requests put into
// the connection as the session layer does, against a distribution server
// on 127.0.0.1 (the library's own server side on a thread of the test), and
// the replies and item events the adapter hands the session back.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "foundation/Support/Util/OSHelpers.h"
#include "pexed_test_util.h"
#include "support/FullDescriptorTable.h"

namespace pexedtest {
namespace {

constexpr int kUp = 1, kDown = 2;

TEST_F(AdapterFixture, ConnectionComesUpAndReportsTheServersServices) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto s = client_.statuses();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), std::make_pair(kUp, std::string("Connection initialization succeded")));
  // The mount presented the process's login name as its user.
  auto reqs = peer_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].type, PEX_ET_SESSION_REQ);
  char login[261] = {};
  ASSERT_TRUE(qmx::support::QMX_GetDefaultUserName(login, sizeof login));
  EXPECT_EQ(reqs[0].item, login);
}

TEST_F(AdapterFixture, ItemImageUpdatesAndCloseTravelAsItemEvents) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto h = subscribe("IDN", "IBM.N");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 1; }, 5000));
  ASSERT_NE(closureOf(h), nullptr);  // the open was confirmed
  auto ev = client_.itemsOf("IBM.N");
  EXPECT_EQ(ev[0].type, sl::MarketDataItemEvent::Image);
  EXPECT_EQ(ev[0].state, 1);
  EXPECT_EQ(ev[0].data, "img:IBM.N");
  EXPECT_EQ(ev[0].service, "IDN");
  EXPECT_EQ(ev[0].handle, h.get());

  // The tag the server saw is not an address: it is the table's 32-bit tag.
  auto reqs = peer_->requests();
  int32_t tag = 0;
  for (auto& r : reqs)
    if (r.type == PEX_ET_IMAGE_REQ && r.item == "IBM.N") tag = r.tag;
  EXPECT_NE(tag, 0);

  ASSERT_EQ(peer_->update("IBM.N", "u1"), 0);
  ASSERT_EQ(peer_->update("IBM.N", "u2"), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 3; }, 5000));
  ev = client_.itemsOf("IBM.N");
  EXPECT_EQ(ev[1].type, sl::MarketDataItemEvent::Update);
  EXPECT_EQ(ev[1].data, "u1");
  EXPECT_EQ(ev[1].state, 1);  // the last state carries over
  EXPECT_EQ(ev[2].data, "u2");

  ASSERT_EQ(peer_->status(PEX_ET_ITEM_STATUS_STALE, "IBM.N", 0, "feed stale"), 0)
      << peer_->lastError();
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 4; }, 5000));
  ev = client_.itemsOf("IBM.N");
  EXPECT_EQ(ev[3].type, sl::MarketDataItemEvent::Status);
  EXPECT_EQ(ev[3].state, 2);
  EXPECT_EQ(ev[3].code, 1);
  EXPECT_EQ(ev[3].text, "feed stale");

  unsubscribe(h);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_CLOSE_REQ) == 1; }, 5000));
}

// A handle can hold two streams on one adapter (an item that moved to
// another server before the first one's confirmation came): the handle
// names the newest, and a close request with the older stream's own token
// still closes that one. A token that names no stream of the connection
// (forged, or a stream already closed) closes nothing.
TEST_F(AdapterFixture, AnOlderStreamOfAHandleIsClosedWithItsOwnToken) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto h = subscribe("IDN", "IBM.N");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return closureOf(h) != nullptr; }, 5000));
  auto* again = new sl::MarketDataSubOpenReqMsg;
  again->setConnectionPtr(conn_);
  again->setConnectionClientPtr(&client_);
  again->setHandleInt(h);
  again->setServiceName(QMX_String("IDN"));
  again->setItemName(QMX_String("IBM.N"));
  put(again);
  std::vector<void*> tokens;
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        std::vector<SmartPtr<Message>> keep;
        tokens.clear();
        for (auto* m : client_.of<sl::MarketDataSubOpenConfReplyMsg>(keep))
          if (m->getHandleInt().get() == h.get()) tokens.push_back(m->getClosure());
        return tokens.size() == 2;
      },
      5000));
  ASSERT_NE(tokens[0], tokens[1]);
  auto close = [&](void* token) {
    auto* m = new sl::SubCloseReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setHandleInt(h);
    m->setClosure(token);
    put(m);
  };
  // The library keeps one item with two openers: the server hears of the
  // close only when the last opener goes. A forged token, the older stream's
  // token and that token once more leave the newer stream open; the newer
  // one's close then ends the item, which it would not if the older opener
  // were still there.
  close(reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234)));
  close(tokens[0]);
  close(tokens[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer_->count(PEX_ET_CLOSE_REQ), 0) << dump();
  close(tokens[1]);
  // Seconds on a loaded machine; a close never sent would never come.
  EXPECT_TRUE(PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_CLOSE_REQ) == 1; }, 30000))
      << dump();
}

// Once the adapter has handed item events over and its socket holds no more,
// it tells the session so (which then hands them on without waiting for its
// batch timer): after the last update there is such a call, and each call
// follows new item events (none for passes that handed nothing over).
TEST_F(AdapterFixture, DrainedSocketTellsTheSessionItsResponsesAreIdle) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto h = subscribe("IDN", "IBM.N");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 1; }, 5000));
  for (const char* u : {"u1", "u2", "u3"}) ASSERT_EQ(peer_->update("IBM.N", u), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        std::vector<long> at = client_.idleAt();
        return !at.empty() && at.back() == 4;
      },
      5000))
      << "no idle call after the last update";
  std::vector<long> at = client_.idleAt();
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << "call " << i;
  unsubscribe(h);
}

TEST_F(AdapterFixture, RefusedOpensEndWithAClosedStatusAndNoConfirmation) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Row {
    int line;
    const char* service;
    const char* item;
    const char* text;
  };
  const Row rows[] = {
      // A service the connection does not know: refused, the process lives.
      {__LINE__, "NOPE", "A", "Unknown service name requested"},
      // The server closes an item it does not have.
      {__LINE__, "IDN", "missingX", "Item not found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto h = subscribe(r.service, r.item);
    ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf(r.item).empty(); }, 5000));
    auto ev = client_.itemsOf(r.item);
    EXPECT_EQ(ev.back().type, sl::MarketDataItemEvent::Status);
    EXPECT_EQ(ev.back().state, 3);
    EXPECT_EQ(ev.back().text, r.text);
  }
  // The unknown service never reached the server and got no confirmation.
  for (auto& q : peer_->requests()) EXPECT_NE(q.service, "NOPE");
  EXPECT_EQ(closureOf(handles_[0]), nullptr);
}

TEST_F(AdapterFixture, AnOpenWhoseHandleWasWithdrawnSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
  h->setEventSourceHandler(&handler_);
  sl::MarketDataItemSub sub;
  sub.setServiceName(QMX_String("IDN"));
  sub.setItemName(QMX_String("GONE"));
  h->setInterestSpec(sub);
  h->setInactive();
  auto* m = new sl::MarketDataSubOpenReqMsg;
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  m->setHandleInt(h);
  m->setServiceName(QMX_String("IDN"));
  m->setItemName(QMX_String("GONE"));
  put(m);
  // A second, live request behind it shows the first was handled.
  subscribe("IDN", "LIVE");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("LIVE").empty(); }, 5000));
  EXPECT_TRUE(client_.itemsOf("GONE").empty());
  for (auto& q : peer_->requests()) EXPECT_NE(q.item, "GONE");
}

TEST_F(AdapterFixture, ContributionsAreAcknowledgedRefusedOrTimedOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  contribute("IDN", "ITEM1", "bytes-1", 11);
  contribute("IDN", "NAK1", "bytes-2", 12);
  contribute("IDN", "NORESP1", "bytes-3", 13);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return contReplies().size() >= 2; }, 5000));
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_INSERT) == 3; }, 5000));
  // The server saw the contributed bytes under the service's name.
  for (auto& q : peer_->requests())
    if (q.type == PEX_ET_INSERT && q.item == "ITEM1") {
      EXPECT_EQ(q.data, "bytes-1");
    }
  // No answer for the third until its time-out (1000 ms) has passed.
  EXPECT_EQ(contReplies().size(), 2u);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        world_->clock().advanceMs(200);
        return contReplies().size() >= 3;
      },
      5000));
  std::map<int32_t, ContReply> by;
  for (auto& r : contReplies()) by[r.id] = r;
  EXPECT_EQ(by[11].state, 1);
  EXPECT_EQ(by[11].code, 1);
  EXPECT_EQ(by[11].text, "accepted");
  EXPECT_EQ(by[12].state, 2);
  EXPECT_EQ(by[12].code, 6);  // denied by the source
  EXPECT_EQ(by[12].text, "Contribution Failed");
  EXPECT_EQ(by[13].state, 2);
  EXPECT_EQ(by[13].code, 7);
  EXPECT_EQ(by[13].text, "MarketData Contribution Timeout");
  EXPECT_EQ(contReplies().size(), 3u);
}

TEST_F(AdapterFixture, ContributionOnAnUnknownServiceIsRefusedBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(start());
  contribute("NOPE", "ITEM1", "x", 21);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !contReplies().empty(); }, 5000));
  EXPECT_EQ(contReplies()[0].state, 2);
  EXPECT_EQ(contReplies()[0].code, 1);
  EXPECT_EQ(contReplies()[0].text, "Unknown service name requested");
  EXPECT_EQ(peer_->count(PEX_ET_INSERT), 0);
}

TEST_F(AdapterFixture, LaterImagesAreUnsolicitedAndStatesCarryOver) {
  ASSERT_NO_FATAL_FAILURE(start());
  peer_->autoImage = false;
  subscribe("IDN", "LATE");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_IMAGE_REQ) == 1; }, 5000));
  ASSERT_EQ(peer_->image("LATE", "full"), 0) << peer_->lastError();
  ASSERT_EQ(peer_->image("LATE", "again", PEX_IS_STALE), 0) << peer_->lastError();
  ASSERT_EQ(peer_->status(PEX_ET_ITEM_STATUS_INFO, "LATE", 0, "note"), 0) << peer_->lastError();
  ASSERT_EQ(peer_->update("LATE", "u"), 0) << peer_->lastError();
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("LATE").size() >= 4; }, 5000));
  auto ev = client_.itemsOf("LATE");
  EXPECT_EQ(ev[0].type, sl::MarketDataItemEvent::Image);
  EXPECT_EQ(ev[0].state, 1);
  EXPECT_EQ(ev[1].type, 2);   // a further image of an open stream is unsolicited
  EXPECT_EQ(ev[1].state, 2);  // stale
  EXPECT_EQ(ev[2].type, sl::MarketDataItemEvent::Status);
  EXPECT_EQ(ev[2].state, 2);  // "info" keeps the last state
  EXPECT_EQ(ev[2].text, "note");
  EXPECT_EQ(ev[3].type, 3);
  EXPECT_EQ(ev[3].state, 2);
}

TEST_F(AdapterFixture, UpdatesAreClassifiedByRecordTypeWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start("Adapters\\PEXED_Adapter\\useTickerlineUpdateType = true\n"));
  subscribe("IDN", "TL");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("TL").empty(); }, 5000));
  struct Row {
    int line;
    std::string record;
    int type;
  };
  const Row rows[] = {
      {__LINE__,
       "\x1c"
       "317\x1e"
       "x\x1c",
       4},
      {__LINE__,
       "\x1c"
       "312\x1e"
       "x\x1c",
       5},
      {__LINE__,
       "\x1c"
       "316\x1e"
       "x\x1c",
       3},
      {__LINE__,
       "\x1c"
       "317",
       3},  // four bytes: no room for a record
  };
  size_t n = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ASSERT_EQ(peer_->update("TL", r.record), 0);
    ++n;
    ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("TL").size() >= n; }, 5000));
    EXPECT_EQ(client_.itemsOf("TL").back().type, r.type);
  }
}

TEST_F(AdapterFixture, AnImagesProductPermissionTravelsWithIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  peer_->autoImage = false;
  subscribe("IDN", "PERM");
  subscribe("IDN", "PROD");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_IMAGE_REQ) == 2; }, 5000));
  // The product PE of an image record (field 1) becomes the item's
  // permission record; 511 means none.
  const std::string FS = "\x1c", RS = "\x1e", US = "\x1f";
  ASSERT_EQ(peer_->image("PROD", FS + "340" + RS + "1" + US + "62" + FS), 0) << peer_->lastError();
  ASSERT_EQ(peer_->image("PERM", FS + "340" + RS + "1" + US + "511" + FS), 0) << peer_->lastError();
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return !client_.itemsOf("PROD").empty() && !client_.itemsOf("PERM").empty(); }, 5000));
  EXPECT_EQ(client_.itemsOf("PROD")[0].perms, "IDN|62;");
  EXPECT_EQ(client_.itemsOf("PERM")[0].perms, "");
  // The record goes out once: the next event carries none.
  ASSERT_EQ(peer_->update("PROD", "u1"), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("PROD").size() >= 2; }, 5000));
  EXPECT_EQ(client_.itemsOf("PROD")[1].perms, "");
}

TEST_F(AdapterFixture, BroadcastsReachEveryImagedItemOfTheService) {
  ASSERT_NO_FATAL_FAILURE(start());
  subscribe("IDN", "B1");
  subscribe("IDN", "B2");
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return !client_.itemsOf("B1").empty() && !client_.itemsOf("B2").empty(); }, 5000));
  ASSERT_EQ(peer_->broadcast("IDN", 4, "ignored"), 0) << peer_->lastError();  // not 1 to 3
  ASSERT_EQ(peer_->broadcast("IDN", 1, "news"), 0) << peer_->lastError();
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return client_.itemsOf("B1").size() >= 2 && client_.itemsOf("B2").size() >= 2; },
      5000));
  for (const char* item : {"B1", "B2"}) {
    SCOPED_TRACE(item);
    auto ev = client_.itemsOf(item);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].type, 3);
    EXPECT_EQ(ev[1].data, "news");
    EXPECT_EQ(ev[1].text, "BroadcastMessage");
  }
}

TEST_F(AdapterFixture, ASnapshotEndsWithItsImageAndSendsNoClose) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto h = subscribe("IDN", "SNAP", true);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("SNAP").empty(); }, 5000));
  for (auto& q : peer_->requests())
    if (q.type == PEX_ET_IMAGE_REQ) {
      EXPECT_EQ(q.requestType, 0);
    }
  // Whether the image has already ended the stream or not, dropping the
  // subscription now sends no close: a snapshot needs none.
  unsubscribe(h);
  subscribe("IDN", "AFTER");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("AFTER").empty(); }, 5000));
  EXPECT_EQ(peer_->count(PEX_ET_CLOSE_REQ), 0);
}

TEST_F(AdapterFixture, ResponsesBeforeAnyRequestOrWithForeignTagsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  // No contribution was ever made: the driver does not exist yet.
  ASSERT_EQ(peer_->insertAck(777), 0);
  contribute("IDN", "ITEM1", "b", 31);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return contReplies().size() == 1; }, 5000));
  // A forged tag and a repeated answer for a finished contribution.
  int32_t tag = 0;
  for (auto& q : peer_->requests())
    if (q.type == PEX_ET_INSERT) tag = q.tag;
  ASSERT_NE(tag, 0);
  ASSERT_EQ(peer_->insertAck(tag ^ 0x100000), 0);
  ASSERT_EQ(peer_->insertAck(tag), 0);
  contribute("IDN", "ITEM2", "c", 32);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return contReplies().size() == 2; }, 5000));
  EXPECT_EQ(contReplies()[0].id, 31);
  EXPECT_EQ(contReplies()[1].id, 32);
  EXPECT_EQ(contReplies()[1].state, 1);
}

TEST_F(AdapterFixture, RejectedSessionReportsDownAndMountsAgain) {
  ASSERT_NO_FATAL_FAILURE(start("", false, true));
  ASSERT_TRUE(waitAdvancing(
      [&] { return client_.hasStatus(kDown, "Connection initialization failed"); }, 10000))
      << dump();
  // The connection mounts again after "connectRetryInterval" (200 ms).
  ASSERT_TRUE(waitAdvancing([&] { return peer_->count(PEX_ET_SESSION_REQ) >= 2; }, 10000))
      << dump();
  EXPECT_FALSE(client_.hasStatus(kUp, "Connection initialization succeded"));
}

// The library recovers a session the server ends with a dismount like a lost
// one: the connection goes down and up again and its items are asked for
// again, without a remount of the connection's own.
TEST_F(AdapterFixture, SessionEndedByTheServerIsRecoveredWithItsItems) {
  ASSERT_NO_FATAL_FAILURE(start());
  subscribe("IDN", "OLD");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("OLD").empty(); }, 5000));
  peer_->dismountSessions("maintenance");
  ASSERT_TRUE(waitAdvancing(
      [&] { return client_.hasStatus(kUp, "Connection is recovered from disconnect"); }, 10000))
      << dump();
  EXPECT_TRUE(client_.hasStatus(kDown, "Connection down"));
  EXPECT_FALSE(client_.hasStatus(kDown, "Connection initialization failed"));
  ASSERT_TRUE(waitAdvancing([&] { return peer_->count(PEX_ET_IMAGE_REQ) == 2; }, 10000)) << dump();
  EXPECT_EQ(peer_->count(PEX_ET_SESSION_REQ), 2);
}

// A server that has stopped answering: the sink of a connection that goes
// waits its turns for the answer to its dismount, then ends without it, and
// nothing of it stays behind.
TEST_F(AdapterFixture, ASinkWhoseServerNeverAnswersItsDismountEndsAllTheSame) {
  ASSERT_NO_FATAL_FAILURE(start());
  peer_->hold = true;
  auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
  m->setConnectionPtr(conn_);
  m->setConnectionClientPtr(&client_);
  put(m);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }, 5000));
  conn_->release();
  conn_ = nullptr;
  EXPECT_TRUE(PexedTestPeer::waitFor([] { return !hasChannel(PEX_KIND_SINK); }, 10000))
      << channels();
  peer_->hold = false;
}

TEST_F(AdapterFixture, ServerKilledAndRestartedMidStreamRecoversTheItems) {
  ASSERT_NO_FATAL_FAILURE(start());
  subscribe("IDN", "IBM.N");
  subscribe("IDN", "VOD.L");
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return !client_.itemsOf("IBM.N").empty() && !client_.itemsOf("VOD.L").empty(); },
      5000));
  ASSERT_EQ(peer_->update("IBM.N", "before"), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 2; }, 5000));

  peer_->kill();
  ASSERT_TRUE(
      PexedTestPeer::waitFor([&] { return client_.hasStatus(kDown, "Connection down"); }, 5000));
  peer_->restart();
  ASSERT_TRUE(waitAdvancing(
      [&] { return client_.hasStatus(kUp, "Connection is recovered from disconnect"); }, 10000))
      << dump();
  // Both items are asked for again and their images arrive.
  auto images = [&](const std::string& item) {
    int n = 0;
    for (auto& e : client_.itemsOf(item)) n += e.data == "img:" + item;
    return n;
  };
  ASSERT_TRUE(waitAdvancing([&] { return images("IBM.N") == 2 && images("VOD.L") == 2; }, 10000))
      << dump();
  ASSERT_EQ(peer_->update("IBM.N", "after"), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        auto ev = client_.itemsOf("IBM.N");
        return !ev.empty() && ev.back().data == "after";
      },
      5000));
}

TEST_F(AdapterFixture, DescriptorsAbove1023AreServed) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
  // Fill the low descriptors so that the connection's socket lands above
  // 1023, where a fixed-size select set would overflow.
  std::vector<int> filler;
  for (int fd = dup(0); fd >= 0 && fd < 1100; fd = dup(0)) filler.push_back(fd);
  // Descriptors are handed out lowest first: with 0 to 1099 taken, every
  // socket of the connection (and of the server) is above 1023.
  ASSERT_FALSE(filler.empty());
  ASSERT_GE(filler.back(), 1099);
  ASSERT_NO_FATAL_FAILURE(start());
  for (int fd : filler) close(fd);
  subscribe("IDN", "HIGH");
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return !client_.itemsOf("HIGH").empty(); }, 5000));
  ASSERT_EQ(peer_->update("HIGH", "u"), 0);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("HIGH").size() >= 2; }, 5000));
}

// A mount that finds no descriptor for its socket tells the session so in
// its Down status, not that the host is unavailable, and the retry once
// descriptors free connects. A second connection is used, as the adapter
// (started by the first) then needs no descriptor of its own.
TEST_F(AdapterFixture, AMountOutOfDescriptorsSaysSoAndConnectsOnceTheyFree) {
  peer_ = std::make_unique<PexedTestPeer>();
  ASSERT_TRUE(peer_->listening()) << peer_->mountFailure();
  ASSERT_NO_FATAL_FAILURE(connectTo(peer_->port(), connectionConfig("C2", peer_->port())));
  const std::string expected =
      "Connection initialization failed, Too many open files -(127.0.0.1/" +
      std::to_string(peer_->port()) + ")";
  SafeClient second;
  Connection* c2 = nullptr;
  bool told = false;
  {
    qmx::test::FullDescriptorTable table(0);
    ASSERT_TRUE(table.full());
    c2 = Connection::acquire(QMX_String("C2"), nullptr, nullptr, nullptr,
                             qmx::common::EventSourceFactory::Throughput);
    if (c2 != nullptr) {
      auto* open = new sl::ConnectionCapabilitiesOpenReqMsg;
      open->setConnectionPtr(c2);
      open->setConnectionClientPtr(&second);
      SmartPtr<Message> msg(open);
      c2->put(msg);
      told = PexedTestPeer::waitFor([&] { return second.hasStatus(kDown, expected); }, 5000);
    }
  }
  ASSERT_NE(c2, nullptr) << Connection::lastAcquireFailure();
  EXPECT_TRUE(told) << "expected: " << expected << "\n"
                    << [&] {
                         std::string out;
                         for (auto& st : second.statuses())
                           out += "[" + std::to_string(st.first) + " " + st.second + "]";
                         return out;
                       }();
  EXPECT_TRUE(waitAdvancing(
      [&] { return second.hasStatus(kUp, "Connection initialization succeded"); }, 10000));
  auto* close = new sl::ConnectionCapabilitiesCloseReqMsg;
  close->setConnectionPtr(c2);
  close->setConnectionClientPtr(&second);
  SmartPtr<Message> msg(close);
  c2->put(msg);
  EXPECT_TRUE(PexedTestPeer::waitFor(
      [&] { return second.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; }, 5000));
  c2->release();
}

TEST(PexedConfigurationTest, ConnectionsThatCanNeverWorkAreRefusedWithAReason) {
  struct Row {
    int line;
    std::string extra;
    uint32_t logId;
    const char* key;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "Connections\\C1\\serverList = \"\"\n", 0x11C0, "serverList"},
      {__LINE__, "Connections\\C1\\serverList = \" , \"\n", 0x11C0, "serverList"},
      {__LINE__, "Connections\\C1\\pingInterval = -5\n", 0x11C0, "pingInterval"},
      {__LINE__, "Connections\\C1\\connectionType = \"pexed\"\n", 0x11BB, nullptr},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::ConnWorld world(messageFileConfig() + connectionConfig("C1", 1, r.extra));
    sl::PEXED_Connection::registerWithConnectionFactory();
    world.takeLog();
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    EXPECT_EQ(c, nullptr);
    bool found = false;
    for (auto& l : world.takeLog())
      if (l.id == r.logId && (r.key == nullptr || l.text.find(r.key) != std::string::npos))
        found = true;
    EXPECT_TRUE(found);
    if (c != nullptr) c->release();
  }
}

TEST(PexedConfigurationTest, KeysAreAdjustedIntoTheirRanges) {
  struct Row {
    int line;
    std::string extra;
    std::function<void(sl::PEXED_ConnectionImpl&)> check;
  };
  const std::string p = "Connections\\C1\\";
  const Row rows[] = {
      {__LINE__, "",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_EQ(c.getMountVersionCode(), PEX_MV_AUTO);
         EXPECT_EQ(c.getPingInterval(), 20);
         EXPECT_EQ(c.getDispatchInterval().tv_usec, 10000);
         EXPECT_EQ(c.getMessageThrottleRate(), 200);
         EXPECT_EQ(c.getConnectSnkMinRetryDelay(), 1000);
         EXPECT_EQ(c.getConnectSnkMaxRetryDelay(), 1000);
         EXPECT_EQ(c.getNumOutputBuffers(), 70);
         EXPECT_EQ(c.getCapabilities(), 0x293);
       }},
      {__LINE__,
       p + "mountVersion = \"MOUNT_VERSION_4\"\n" + p + "pingInterval = 1\n" + p +
           "dispatchInterval = 0\n" + p + "messageThrottleRate = 10\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_EQ(c.getMountVersionCode(), PEX_MV_AUTO);
         EXPECT_EQ(c.getPingInterval(), 3);
         EXPECT_EQ(c.getDispatchInterval().tv_sec, 0);
         EXPECT_EQ(c.getDispatchInterval().tv_usec, 1000);
         EXPECT_EQ(c.getMessageThrottleRate(), 50);
       }},
      {__LINE__,
       p + "mountVersion = \"MOUNT_VERSION_40BE\"\n" + p + "dispatchInterval = 5000\n" + p +
           "serverList = \"h1,h2\"\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_EQ(c.getMountVersionCode(), PEX_MV_40BE);
         EXPECT_EQ(c.getDispatchInterval().tv_sec, 1);
         EXPECT_EQ(c.getDispatchInterval().tv_usec, 0);
         EXPECT_STREQ(c.getServerList().c_str(), "h1 h2");
       }},
      // Written as people write lists: any run of commas and blanks is one
      // separator.
      {__LINE__, p + "serverList = \" 127.0.0.2, 127.0.0.1 ,,h3\th4 \"\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_STREQ(c.getServerList().c_str(), "127.0.0.2 127.0.0.1 h3 h4");
       }},
      {__LINE__, p + "connectSnkMinRetryDelay = 5000\n" + p + "connectSnkMaxRetryDelay = 2000\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_EQ(c.getConnectSnkMinRetryDelay(), 2000);
         EXPECT_EQ(c.getConnectSnkMaxRetryDelay(), 2000);
       }},
      {__LINE__,
       p + "connectSnkMaxRetryDelay = 0\n" + p + "connectRetryInterval = 5\n" + p +
           "marketDataItemContTimeout = 10\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_EQ(c.getConnectSnkMinRetryDelay(), 0);
         EXPECT_EQ(c.getConnectSnkMaxRetryDelay(), 0);
         EXPECT_EQ(c.getConnectRetryInterval(), 100);
         EXPECT_EQ(c.getMarketDataItemContTimeout(), 1000);
       }},
      {__LINE__, p + "userName = \"alice+7\"\n",
       [](sl::PEXED_ConnectionImpl& c) {
         EXPECT_STREQ(c.getUserName().c_str(), "alice+7+net");
         EXPECT_STREQ(c.getUserToken().c_str(), "alice+7+net");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Nothing listens on port 1: the mount fails and is retried, which
    // leaves the configuration to look at.
    qmx::test::ConnWorld world(messageFileConfig() + connectionConfig("C1", 1, r.extra));
    sl::PEXED_Connection::registerWithConnectionFactory();
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(c, nullptr);
    r.check(*static_cast<sl::PEXED_ConnectionImpl*>(c));
    c->release();
  }
}

// A port is a whole number from 1 to 65535: any other number would be cut
// to 16 bits on the way to the socket (65536 + P reaches whatever listens on
// P), so the connection is refused as it starts, naming the key and the
// value. A port written as a word keeps the default, with a warning, like
// any key of the wrong type.
TEST(PexedConfigurationTest, APortOutsideOneTo65535IsRefusedNamingTheValue) {
  struct Row {
    int line;
    const char* value;
    const char* refusal;  // after "portNumber failed: "; null when it starts
    long port;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "0", "0 is out of the port range 1 to 65535", 0},
      {__LINE__, "-1", "-1 is out of the port range 1 to 65535", 0},
      {__LINE__, "65536", "65536 is out of the port range 1 to 65535", 0},
      {__LINE__, "73637", "73637 is out of the port range 1 to 65535", 0},  // 65536 + 8101
      {__LINE__, "99999999999", "99999999999 is out of the port range 1 to 65535", 0},
      {__LINE__, "-4294967295", "-4294967295 is out of the port range 1 to 65535", 0},
      {__LINE__, "1", nullptr, 1},
      {__LINE__, "65535", nullptr, 65535},
      {__LINE__, "\"9000\"", nullptr, 8101},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::ConnWorld world(
        messageFileConfig() +
        connectionConfig("C1", 1, std::string("Connections\\C1\\portNumber = ") + r.value + "\n"));
    sl::PEXED_Connection::registerWithConnectionFactory();
    world.takeLog();
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    if (r.refusal == nullptr) {
      ASSERT_NE(c, nullptr) << Connection::lastAcquireFailure();
      EXPECT_EQ(static_cast<sl::PEXED_ConnectionImpl*>(c)->getPortNumber(), r.port);
      c->release();
      continue;
    }
    EXPECT_EQ(c, nullptr);
    const std::string why = std::string("portNumber failed: ") + r.refusal;
    EXPECT_EQ(Connection::lastAcquireFailure(), why);
    bool logged = false;
    for (auto& l : world.takeLog())
      if (l.id == 0x11C0 && l.text.find(r.refusal) != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
    if (c != nullptr) c->release();
  }
}

// A key whose default is adjusted like its value (the retry interval's -1,
// the maximum retry delay that follows the minimum) names in its warning the
// value that applies after the adjustment.
TEST(PexedConfigurationTest, AWarningForABadValueNamesTheValueThatApplies) {
  struct Row {
    int line;
    std::string extra;
    const char* key;
    const char* applies;  // the default the warning names
    std::function<void(sl::PEXED_ConnectionImpl&)> check;
  };
  const std::string p = "Connections\\C1\\";
  // clang-format off
  const Row rows[] = {
      // neither written well: 15000
      {__LINE__, p + "connectRetryInterval = \"abc\"\n", "connectRetryInterval", "15000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectRetryInterval(), 15000); }},
      {__LINE__, p + "connectRetryInterval = 99999999999\n", "connectRetryInterval", "15000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectRetryInterval(), 15000); }},
      // the older key's value, raised to the floor of 100
      {__LINE__, p + "connectRetryInterval = true\n" + p + "reconnectSnkDistInterval = 50\n", "connectRetryInterval", "100",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectRetryInterval(), 100); }},
      {__LINE__, p + "connectRetryInterval = \"x\"\n" + p + "reconnectSnkDistInterval = 5000\n", "connectRetryInterval", "5000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectRetryInterval(), 5000); }},
      {__LINE__, p + "reconnectSnkDistInterval = \"x\"\n", "reconnectSnkDistInterval", "15000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectRetryInterval(), 200); }},
      // the minimum delay, cut to 60000
      {__LINE__, p + "connectSnkMaxRetryDelay = \"x\"\n" + p + "connectSnkMinRetryDelay = 70000\n", "connectSnkMaxRetryDelay", "60000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectSnkMaxRetryDelay(), 60000); }},
      {__LINE__, p + "connectSnkMaxRetryDelay = false\n", "connectSnkMaxRetryDelay", "1000",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getConnectSnkMaxRetryDelay(), 1000); }},
      // a default used as it is
      {__LINE__, p + "pingInterval = \"x\"\n", "pingInterval", "20",
       [](sl::PEXED_ConnectionImpl& c) { EXPECT_EQ(c.getPingInterval(), 20); }},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::test::ConnWorld world(messageFileConfig() + connectionConfig("C1", 1, r.extra));
    sl::PEXED_Connection::registerWithConnectionFactory();
    world.takeLog();
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(c, nullptr);
    r.check(*static_cast<sl::PEXED_ConnectionImpl*>(c));
    std::vector<std::string> warnings;
    for (auto& l : world.takeLog())
      if (l.text.find(std::string("\\C1\\") + r.key + " is ") != std::string::npos)
        warnings.push_back(l.text);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(std::string("; the default ") + r.applies + " applies"),
              std::string::npos)
        << warnings[0];
    c->release();
  }
}

TEST(PexedConfigurationTest, SameNameAndUserShareOneConnection) {
  qmx::test::ConnWorld world(messageFileConfig() + connectionConfig("C1", 1));
  sl::PEXED_Connection::registerWithConnectionFactory();
  auto acquire = [] {
    return Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                               qmx::common::EventSourceFactory::Throughput);
  };
  Connection* a = acquire();
  Connection* b = acquire();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  b->release();
  a->release();
}

}  // namespace
}  // namespace pexedtest

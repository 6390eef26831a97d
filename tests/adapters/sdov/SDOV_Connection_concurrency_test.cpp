// The SDOV connection and adapter at connection level: requests put into the
// connection as the session layer does, against the concentrator stand-in
// (tools/sdovd) on 127.0.0.1, and what the adapter hands the session back.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/sdov/SDOV_Adapter.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "sdov_test_util.h"
#include "support/FullDescriptorTable.h"
#include "support/SdovRecord.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"

namespace sdovtest {
namespace {

std::string dataOf(const sl::MarketDataItemEventImplMsg& e) {
  const auto& b = e.getBuffer();
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// Where `line` first appears in `lines`; -1 when it does not.
int indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<int>(i);
  return -1;
}

TEST_F(SdovFixture, SnapshotsOfSeveralItemsArriveAsFinalImagesWithTheConcentratorsBytes) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "snapshots");
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* item;
    const char* subject;
  } items[] = {{"ABC.L", "SVC.REC.ABC.L"}, {"XYZ", "SVC.REC.XYZ.NaE"}, {"VOD.L", "SVC.REC.VOD.L"}};
  for (const auto& i : items) subscribe("SVC", i.item);
  for (const auto& i : items) {
    SCOPED_TRACE(i.item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(i.item) == 1; })) << dump();
    std::vector<SmartPtr<Message>> keep;
    const sl::MarketDataItemEventImplMsg& e = *client_.items(keep, i.item).front();
    EXPECT_EQ(e.getMarketDataMsgType(), sl::MarketDataItemEvent::Image);
    EXPECT_EQ(e.getStatus().getState(), 1);
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(), "Ok");
    EXPECT_TRUE(e.isLastEventFromEventStream());
    EXPECT_EQ(e.getDataFormat(), 2);
    EXPECT_STREQ(e.getServiceName().c_str(), "SVC");
    // The record exactly as the concentrator holds it, unconverted.
    EXPECT_EQ(dataOf(e), qmx::test::sdovRecordOf(sdovd_->port(), i.subject));
  }
  // Each item got only the entry of its own subject: one event per item.
  for (const auto& i : items) EXPECT_EQ(client_.itemCount(i.item), 1u);
}

TEST_F(SdovFixture, AnswersEndTheStreamForClosedStatusesSnapshotsAndSnapshotServices) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "final rules");
  ASSERT_NO_FATAL_FAILURE(start());
  // A subject the concentrator does not have: a BAD_NAME status, CLOSED,
  // whose text says so.
  subscribe("SVC", "NOPE.X");
  // A streaming subscription's image leaves the stream open.
  subscribe("SVC", "ABC.L", false);
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.itemCount("NOPE.X") == 1 && client_.itemCount("ABC.L") == 1;
  })) << dump();
  EXPECT_TRUE(client_.hasLine("item NOPE.X 6 3 Item not found final")) << dump();
  EXPECT_TRUE(client_.hasLine("item ABC.L 1 1 Ok")) << dump();
}

// A reply that holds no entry for the subject asked for would leave its item
// waiting for an answer that never comes: the item is closed, as one the
// concentrator does not have, saying it was not returned; the others are
// answered.
TEST_F(SdovFixture, AReplyWithoutTheSubjectAskedForClosesItsItemSayingSo) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "reply without the subject");
  std::vector<std::string> args = sdovdArgs(0);
  args.push_back("--omit");
  args.push_back("SVC.REC.VOD.L");
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  ASSERT_GT(sdovd_->port(), 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(sdovd_->port()));
  subscribe("SVC", "VOD.L");
  subscribe("SVC", "ABC.L");
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.itemCount("VOD.L") == 1 && client_.itemCount("ABC.L") == 1;
  })) << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 6 3 The concentrator did not return SVC.REC.VOD.L final"))
      << dump();
  EXPECT_TRUE(client_.hasLine("item ABC.L 1 1 Ok final")) << dump();
}

TEST_F(SdovFixture, OnASnapshotServiceEveryAnswerIsFinal) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "snapshot service");
  ASSERT_NO_FATAL_FAILURE(start("Connections\\C1\\snapshotService = true\n"));
  subscribe("SVC", "ABC.L", false);
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("ABC.L") == 1; })) << dump();
  EXPECT_TRUE(client_.hasLine("item ABC.L 1 1 Ok final")) << dump();
}

TEST_F(SdovFixture, ADictionaryRequestIsRefusedOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "dictionary");
  ASSERT_NO_FATAL_FAILURE(start());
  const long before = sdovd_->counts().requests;
  sl::MarketDataDictSub dict;
  openWith(dict, "SVC", "");
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.count(sl::MarketDataDictEventImplMsg::kMsgType) > 0;
  })) << dump();
  EXPECT_TRUE(client_.hasLine("dict 2 2 Data Dictionary not available through SDOV. final"))
      << dump();
  // Nothing was asked of the concentrator for it.
  EXPECT_EQ(sdovd_->counts().requests, before);
}

TEST_F(SdovFixture, RequestsPutBeforeTheFirstConnectAreAnsweredInOrderAfterUp) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "pending requests");
  ASSERT_NO_FATAL_FAILURE(connectToFreePort());
  const int port = port_;
  const std::string failed = connectFailed(port);
  // Nobody listens yet: each attempt reports its failure, then the plain
  // Down, and is tried again.
  ASSERT_TRUE(waitAdvancing([&] {
    int downs = 0;
    for (const std::string& l : client_.lines()) downs += l == "status 2 SDOV Connection Status";
    return downs >= 2;
  })) << dump();
  EXPECT_TRUE(client_.hasLine(failed)) << dump();
  const char* order[] = {"VOD.L", "ABC.L", "XYZ"};
  for (const char* item : order) subscribe("SVC", item);
  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("XYZ") == 1; })) << dump();
  const std::vector<std::string> lines = client_.lines();
  const int up = indexOf(lines, "status 1 SDOV Connection Status");
  ASSERT_GE(up, 0) << dump();
  int last = up;
  for (const char* item : order) {
    SCOPED_TRACE(item);
    const int at = indexOf(lines, std::string("item ") + item + " 1 1 Ok final");
    EXPECT_GT(at, last) << dump();  // after Up, in the order they were put
    last = at;
  }
}

// A connect attempt that finds no descriptor for its socket says so in the
// Down status instead of blaming the host; once descriptors free, the next
// attempt connects.
TEST_F(SdovFixture, AConnectOutOfDescriptorsSaysSoAndConnectsOnceTheyFree) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "connect out of descriptors");
  ASSERT_NO_FATAL_FAILURE(connectToFreePort());
  const int port = port_;
  const std::string failed = connectFailed(port);
  // Nobody listens yet: refused, the host named alone.
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine(failed); })) << dump();
  bool told = false;
  {
    qmx::test::FullDescriptorTable table(0);
    ASSERT_TRUE(table.full());
    told = waitAdvancing([&] { return client_.hasLine(failed + ": Too many open files"); });
  }
  EXPECT_TRUE(told) << dump();
  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
}

TEST_F(SdovFixture, ConcentratorKilledGivesDownAndItsRestartGivesUpAgain) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "outage");
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  ASSERT_NO_FATAL_FAILURE(connectTo(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  subscribe("SVC", "ABC.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("ABC.L") == 1; })) << dump();

  sdovd_->kill();
  // A request put right after finds the socket gone (or the idle socket's
  // watch found it first): nothing of it reached a concentrator, so its
  // item gets no failure. The connection reports the loss, and the request
  // is not held: the session asks for the item again once Up.
  subscribe("SVC", "XYZ");
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED"); }))
      << dump();
  // Put while down again after the loss: not kept. The session put such a
  // request before it learned of the Down, and asks for the item again once
  // the connection is Up; keeping it too would ask the concentrator twice.
  subscribe("SVC", "VOD.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 SDOV Connection Status"); }))
      << dump();
  // Taken before the loss was seen, XYZ is told stale by it (not failed);
  // seen first by the watch, it was not taken at all.
  EXPECT_LE(client_.itemCount("XYZ"), 1u) << dump();
  if (client_.itemCount("XYZ") == 1)
    EXPECT_TRUE(client_.hasLine("item XYZ 6 2 Connection to the concentrator lost")) << dump();
  EXPECT_EQ(client_.itemCount("VOD.L"), 0u) << dump();
  for (size_t i = 1; i < handles_.size(); ++i)
    EXPECT_FALSE(conn_->holdsOpenRequest(handles_[i].get())) << i;

  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  auto ups = [&] {
    int n = 0;
    for (const std::string& l : client_.lines()) n += l == "status 1 SDOV Connection Status";
    return n;
  };
  ASSERT_TRUE(waitAdvancing([&] { return ups() == 2; })) << dump();
  // The session's request after Up is answered, and is the only one the new
  // concentrator sees beside what the connection asks for itself as it
  // connects.
  const long before = sdovd_->counts().requests;
  subscribe("SVC", "VOD.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("VOD.L") == 1; })) << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 1 1 Ok final")) << dump();
  EXPECT_EQ(sdovd_->counts().requests, before + 1) << dump();
}

// A concentrator killed while it owes a request its answer (the reply
// delayed): whatever numRequestRetries says, the request is withdrawn like
// one that found the connection gone before it went. Its item gets no
// failure but a stale (the end of nothing), before the connection reports
// the loss, and the request no longer counts as held: the session asks for
// the item again once Up.
TEST_F(SdovFixture, AConcentratorKilledWhileItOwesTheAnswerWithdrawsTheRequestUnfailed) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "killed mid-request");
  qmx::test::TempDir dir;
  const std::string log = dir.path() + "/requests";
  std::vector<std::string> args = sdovdArgs(0);
  for (const std::string& a :
       {std::string("--reply-ms"), std::string("1500"), std::string("--request-log"), log})
    args.push_back(a);
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  ASSERT_GT(sdovd_->port(), 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(sdovd_->port(),
                                    "Connections\\C1\\numRequestRetries = 3\n"
                                    "Connections\\C1\\connectRetryInterval = 100000\n"));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  subscribe("SVC", "ABC.L");
  // The request is out: the concentrator logs it as it comes.
  ASSERT_TRUE(qmx::test::waitUntil([&] {
    std::ifstream in(log);
    std::string line;
    return std::getline(in, line) && line == "SVC.REC.ABC.L";
  })) << dump();
  sdovd_->kill();
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED"); }))
      << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 1u) << dump();
  EXPECT_TRUE(client_.hasLine("item ABC.L 6 2 Connection to the concentrator lost")) << dump();
  const std::vector<std::string> seen = client_.lines();
  const auto stale =
      std::find(seen.begin(), seen.end(), "item ABC.L 6 2 Connection to the concentrator lost");
  const auto down = std::find(seen.begin(), seen.end(), "status 2 NOXSOCK_NOT_CONNECTED");
  EXPECT_LT(stale - seen.begin(), down - seen.begin()) << "told stale before the Down\n" << dump();
  EXPECT_FALSE(conn_->holdsOpenRequest(handles_.back().get())) << dump();
}

// A concentrator that goes while nothing is asked: the connection sees it
// on its own, between requests, and reports the loss at once (before, only
// a request found it, and that request's item was failed for it). When the
// concentrator is back the connection comes Up again and serves requests.
TEST_F(SdovFixture, AConcentratorThatGoesWhileNothingIsAskedIsSeenAndReportedAtOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "idle loss");
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  ASSERT_NO_FATAL_FAILURE(connectTo(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "ended");
    const size_t before = client_.lines().size();
    auto downs = [&] {
      const std::vector<std::string> lines = client_.lines();
      int n = 0;
      for (size_t i = before; i < lines.size(); ++i)
        n += lines[i] == "status 2 NOXSOCK_NOT_CONNECTED";
      return n;
    };
    if (kill)
      sdovd_->kill();
    else
      sdovd_.reset();
    // Within a few of the idle watch's looks, with no request made.
    ASSERT_TRUE(waitAdvancing([&] { return downs() == 1; }, 5000)) << dump();
    ASSERT_NO_FATAL_FAILURE(startSdovd(port));
    ASSERT_TRUE(waitAdvancing([&] {
      const std::vector<std::string> lines = client_.lines();
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i] == "status 1 SDOV Connection Status") return true;
      return false;
    })) << dump();
    EXPECT_EQ(downs(), 1) << dump();
    const std::string item = kill ? "ABC.L" : "XYZ";
    subscribe("SVC", item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(item) == 1; })) << dump();
    EXPECT_TRUE(client_.hasLine("item " + item + " 1 1 Ok final")) << dump();
  }
  for (const std::string& l : client_.lines())
    EXPECT_EQ(l.find("Snapshot request to the concentrator failed"), std::string::npos) << l;
}

// The closing texts of an item name its whole subject, however long (up to
// the 250 characters a subject may have): the concentrator leaving it out of
// its reply, and a request it drops.
class SdovTexts : public SdovFixture {
 protected:
  void expectWholeSubject(const std::string& item, const std::string& subject,
                          const std::vector<std::string>& extra, const std::string& text) {
    std::vector<std::string> args = sdovdArgs(0);
    args.push_back("--subject");
    args.push_back(subject);
    args.insert(args.end(), extra.begin(), extra.end());
    sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
    ASSERT_GT(sdovd_->port(), 0);
    ASSERT_NO_FATAL_FAILURE(
        connectTo(sdovd_->port(), "Connections\\C1\\connectRetryInterval = 100000\n"));
    subscribe("SVC", item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(item) == 1; })) << dump();
    EXPECT_TRUE(client_.hasLine("item " + item + " " + text + subject + " final")) << dump();
  }
};

TEST_F(SdovTexts, ASubjectLeftOutOfTheReplyIsNamedWhole) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "whole subject, left out");
  const std::string item = std::string(200, 'L') + ".X";
  expectWholeSubject(item, "SVC.REC." + item, {"--omit", "SVC.REC." + item},
                     "6 3 The concentrator did not return ");
}

TEST_F(SdovTexts, AFailedRequestNamesItsWholeSubject) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "whole subject, failed");
  const std::string item(238, 'D');  // the longest subject: 250 characters
  expectWholeSubject(item, "SVC.REC." + item + ".NaE", {"--drop-after", "1"},
                     "6 4 Snapshot request to the concentrator failed for ");
}

// Requests queued behind a slow concentrator are the connection's own to
// answer (holdsOpenRequest) however long they wait. A lost socket
// withdraws all of them but the one in hand: the reconnect sends none of
// them (the session asks for those items again once Up), so a request made
// after the reconnect is the only one the new concentrator sees and is
// answered at once.
TEST_F(SdovFixture, ALossWithdrawsTheQueuedRequestsAndTheReconnectSendsNoneOfThem) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "withdrawn at a loss");
  const int port = freePort();
  ASSERT_GT(port, 0);
  std::vector<std::string> args = sdovdArgs(port);
  args.push_back("--reply-ms");
  args.push_back("2000");
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  ASSERT_EQ(sdovd_->port(), port);
  ASSERT_NO_FATAL_FAILURE(connectTo(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  // The first item's request in hand (the concentrator has it and answers
  // only after its delay), the others queued behind it.
  const long asked = sdovd_->counts().requests;
  subscribe("SVC", "ABC.L");
  ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovd_->counts().requests == asked + 1; },
                                   std::chrono::seconds(10)))
      << dump();
  const char* items[] = {"XYZ", "VOD.L", "ABC.L", "XYZ", "VOD.L"};
  for (const char* item : items) subscribe("SVC", item);
  auto* impl = dynamic_cast<sl::SDOV_ConnectionImpl*>(conn_);
  ASSERT_NE(impl, nullptr);
  // Taken at once, held until answered; a handle never put is not held.
  for (const auto& h : handles_) EXPECT_TRUE(conn_->holdsOpenRequest(h.get()));
  SmartPtr<qmx::common::HandleSetInt> stranger = table_->acquireHandle();
  EXPECT_FALSE(conn_->holdsOpenRequest(stranger.get()));
  EXPECT_FALSE(conn_->holdsOpenRequest(nullptr));

  sdovd_->kill();
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED"); }))
      << dump();
  // The one in hand failed with its status (or, when the concentrator went
  // between two requests, the next one found the connection closed and was
  // withdrawn); every one behind it was withdrawn. Requests are served in
  // order: the first items have their event (answer or failure), the rest
  // only the stale the loss tells each.
  const std::string lostText = " 6 2 Connection to the concentrator lost";
  auto itemLines = [&] {
    int n = 0;
    for (const std::string& l : client_.lines())
      n += l.rfind("item ", 0) == 0 && l.find(lostText) == std::string::npos;
    return n;
  };
  int failed = 0;
  for (const std::string& l : client_.lines())
    failed += l.find("Snapshot request to the concentrator failed") != std::string::npos;
  EXPECT_LE(failed, 1) << dump();
  const int served = itemLines();
  ASSERT_LT(served, static_cast<int>(handles_.size())) << dump();
  int toldStale = 0;
  for (const std::string& l : client_.lines()) toldStale += l.find(lostText) != std::string::npos;
  EXPECT_EQ(toldStale, static_cast<int>(handles_.size()) - served) << dump();
  // The request in hand is let go once the adapter has finished with it,
  // which may come just after its failure reached the client.
  EXPECT_TRUE(waitAdvancing([&] { return impl->takenCount() == 0; })) << impl->takenCount();
  EXPECT_EQ(impl->pendingCount(), 0u);
  for (size_t i = static_cast<size_t>(served); i < handles_.size(); ++i)
    EXPECT_FALSE(conn_->holdsOpenRequest(handles_[i].get())) << i;

  std::vector<std::string> again = sdovdArgs(port);
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, again);
  ASSERT_EQ(sdovd_->port(), port);
  ASSERT_TRUE(waitAdvancing([&] {
    int n = 0;
    for (const std::string& l : client_.lines()) n += l == "status 1 SDOV Connection Status";
    return n == 2;
  })) << dump();
  const long before = sdovd_->counts().requests;
  SmartPtr<qmx::common::HandleSetInt> last = subscribe("SVC", "XYZ");
  ASSERT_TRUE(waitAdvancing([&] { return itemLines() == served + 1; })) << dump();
  EXPECT_TRUE(client_.hasLine("item XYZ 1 1 Ok final")) << dump();
  EXPECT_EQ(sdovd_->counts().requests, before + 1) << dump();
  // Answered: still held for a short grace, as its answer may be on its
  // way to the session.
  EXPECT_TRUE(conn_->holdsOpenRequest(last.get()));
  // Nothing more came for the withdrawn ones.
  waitAdvancing([] { return false; }, 300);
  EXPECT_EQ(itemLines(), served + 1) << dump();
}

TEST_F(SdovFixture, ARequestWakesTheAdapterThreadWithoutWaitingForItsTimer) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "wake-up");
  ASSERT_NO_FATAL_FAILURE(startSdovd());
  // The thread's own wake-up comes only once a minute.
  world_ = nullptr;
  const std::string adapterKeys = "Adapters\\SDOV_Adapter\\mainLoopTimerInterval = 60000\n";
  world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() + adapterKeys +
                                                  connectionConfig("C1", sdovd_->port()));
  sl::SDOV_Connection::registerWithConnectionFactory();
  conn_ = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                              qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(conn_, nullptr);
  registerClient();
  ASSERT_TRUE(
      waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }, 30000))
      << dump();
  sl::SDOV_Adapter* adapter = static_cast<sl::SDOV_ConnectionImpl*>(conn_)->adapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->getMainLoopTimerInterval(), 60000);
  const long before = adapter->wakeSignals();
  subscribe("SVC", "ABC.L");
  // Far sooner than the minute the timer would take.
  EXPECT_TRUE(qmx::test::waitUntil([&] { return client_.itemCount("ABC.L") == 1; },
                                   std::chrono::seconds(20)))
      << dump();
  EXPECT_GT(adapter->wakeSignals(), before);
}

// A concentrator that drops the connection on every request: the request
// is tried numRequestRetries times, then the item gets its final,
// recoverable failure status, and only after it the connection's Down (the
// session, which parks an item whose connection went down, would otherwise
// drop that status).
TEST_F(SdovFixture, ARequestTheConcentratorDropsEndsItsItemBeforeTheConnectionGoesDown) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "dropping concentrator");
  std::vector<std::string> args = sdovdArgs(0);
  args.push_back("--drop-after");
  args.push_back("1");
  sdovd_ = std::make_unique<qmx::test::SdovdProcess>(SDOVD_PROGRAM, args);
  ASSERT_GT(sdovd_->port(), 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(sdovd_->port(),
                                    "Connections\\C1\\numRequestRetries = 2\n"
                                    "Connections\\C1\\connectRetryInterval = 100000\n"));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  subscribe("SVC", "ABC.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED"); }))
      << dump();
  const std::vector<std::string> lines = client_.lines();
  const int failed = indexOf(
      lines, "item ABC.L 6 4 Snapshot request to the concentrator failed for SVC.REC.ABC.L final");
  ASSERT_GE(failed, 0) << dump();
  EXPECT_LT(failed, indexOf(lines, "status 2 NOXSOCK_NOT_CONNECTED")) << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 1u) << dump();
  // Two calls of the socket, each of which sends, reconnects once and sends
  // again; the second call's first send meets the socket already closed.
  const long sent = sdovd_->counts().requests;
  EXPECT_GE(sent, 3) << dump();
  EXPECT_LE(sent, 4) << dump();
}

TEST_F(SdovFixture, AConcentratorThatAcceptsAndStaysSilentIsAFailedConnectRetriedAsAnyOther) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "silent concentrator");
  qmx::test::SilentListener peer;
  ASSERT_GT(peer.port(), 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(peer.port(), "Connections\\C1\\replyTimeout = 200\n"));
  const std::string failed = connectFailed(peer.port());
  // Each attempt gives up after the time-out, reports the failure and the
  // plain Down, and is tried again with a new connection.
  ASSERT_TRUE(waitAdvancing([&] {
    int failures = 0;
    for (const std::string& l : client_.lines()) failures += l == failed;
    return failures >= 2;
  })) << dump();
  EXPECT_TRUE(client_.hasLine("status 2 SDOV Connection Status")) << dump();
  EXPECT_FALSE(client_.hasLine("status 1 SDOV Connection Status")) << dump();
  EXPECT_GE(peer.accepted(), 2);
  // Requests meanwhile are held, not lost.
  subscribe("SVC", "ABC.L");
  EXPECT_EQ(client_.itemCount("ABC.L"), 0u);
}

TEST_F(SdovFixture, AReplyThatStopsHalfWayIsGivenUpAndTheRequestAnsweredOnANewConnection) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "stalled reply");
  ASSERT_NO_FATAL_FAILURE(start("Connections\\C1\\replyTimeout = 300\n"));
  ASSERT_TRUE(sdovd_->say("stall"));
  const long connectionsBefore = sdovd_->counts().connections;
  subscribe("SVC", "ABC.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("ABC.L") == 1; })) << dump();
  EXPECT_TRUE(client_.hasLine("item ABC.L 1 1 Ok final")) << dump();
  // The stalled connection was dropped and a new one made: the stand-in
  // still holds exactly one.
  EXPECT_EQ(sdovd_->counts().connections, connectionsBefore);
  EXPECT_GE(sdovd_->counts().requests, 2);
  // And the connection carries on with the next request.
  subscribe("SVC", "VOD.L");
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("VOD.L") == 1; })) << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 1 1 Ok final")) << dump();
}

// The same stalled reply with the default reply time-out (30 s), its item
// closed meanwhile: the request is given up at once instead of waiting out
// the time-out and sending again; the closed item gets nothing, and the
// next request goes on a new connection and is answered. The clock is not
// advanced here, so the time-out cannot pass.
TEST_F(SdovFixture, AStalledReplyWhoseItemIsClosedIsGivenUpAtOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "stalled reply, item closed");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(sdovd_->say("stall"));
  const qmx::test::SdovdProcess::Counts before = sdovd_->counts();
  SmartPtr<qmx::common::HandleSetInt> held = subscribe("SVC", "ABC.L");
  ASSERT_TRUE(qmx::test::waitUntil([&] { return sdovd_->counts().requests > before.requests; },
                                   std::chrono::seconds(10)));
  held->setInactive();
  subscribe("SVC", "VOD.L");
  ASSERT_TRUE(qmx::test::waitUntil([&] { return client_.itemCount("VOD.L") == 1; },
                                   std::chrono::seconds(5)))
      << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 1 1 Ok final")) << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 0u) << dump();
  // The stalled connection was dropped and a new one made, and the
  // connection stayed up all along.
  EXPECT_EQ(sdovd_->counts().connections, before.connections);
  EXPECT_FALSE(client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED")) << dump();
}

// Configuration read by the connection and by the adapter, with the bounds
// of each key; the connection's type must be "SDOV" exactly.
TEST(SdovConfiguration, KeysAreClampedAndTheTypeMustMatchExactly) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "configuration");
  // clang-format off
  struct Row { int line; const char* key; const char* value; int32_t (*get)(sl::SDOV_ConnectionImpl&); int32_t want; };
  const Row rows[] = {
      {__LINE__, "sdovPort", "65535", [](sl::SDOV_ConnectionImpl& c) { return c.port(); }, 65535},
      {__LINE__, "sdovPort", "\"4568\"", [](sl::SDOV_ConnectionImpl& c) { return c.port(); }, 4567},  // a word: the default
      {__LINE__, "connectRetryInterval", "50", [](sl::SDOV_ConnectionImpl& c) { return c.getConnectRetryInterval(); }, 100},
      {__LINE__, "connectRetryInterval", "600000", [](sl::SDOV_ConnectionImpl& c) { return c.getConnectRetryInterval(); }, 500000},
      {__LINE__, "delayBetweenRequestRetries", "20000", [](sl::SDOV_ConnectionImpl& c) { return c.delayBetweenRequestRetries(); }, 10000},
      {__LINE__, "delayBetweenRequestRetries", "1", [](sl::SDOV_ConnectionImpl& c) { return c.delayBetweenRequestRetries(); }, 5},
      {__LINE__, "numRequestRetries", "-1", [](sl::SDOV_ConnectionImpl& c) { return c.requestRetries(); }, 0},
      {__LINE__, "replyTimeout", "50", [](sl::SDOV_ConnectionImpl& c) { return c.replyTimeout(); }, 100},
      {__LINE__, "replyTimeout", "700000", [](sl::SDOV_ConnectionImpl& c) { return c.replyTimeout(); }, 600000},
      {__LINE__, "sdovHost", "\"127.0.0.1\"", [](sl::SDOV_ConnectionImpl& c) { return c.replyTimeout(); }, 30000},  // its default
  };
  // clang-format on
  sl::SDOV_Connection::registerWithConnectionFactory();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Nobody listens on the port: the connection keeps retrying meanwhile.
    qmx::test::ConnWorld world(
        messageFileConfig() +
        connectionConfig("C1", freePort(),
                         std::string("Connections\\C1\\") + r.key + " = " + r.value + "\n"));
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r.get(*static_cast<sl::SDOV_ConnectionImpl*>(c)), r.want);
    EXPECT_EQ(static_cast<sl::SDOV_ConnectionImpl*>(c)->getCapabilities(),
              sl::MarketDataSubSnapshotConnCapability);
    c->release();
    EXPECT_TRUE(waitAdvancing(&world, [] { return sl::SDOV_Connection::liveCount() == 0; }));
  }

  // The factory matches "sdov" without regard to case; the connection not.
  qmx::test::ConnWorld world(
      messageFileConfig() +
      connectionConfig("C1", 1, "Connections\\C1\\connectionType = \"sdov\"\n"));
  EXPECT_EQ(Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                qmx::common::EventSourceFactory::Throughput),
            nullptr);
  std::vector<uint32_t> ids = world.takeLogIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x10E1u), ids.end());
}

// A port outside 1 to 65535 (which would be cut to 16 bits on the way to
// the socket, or connect to port 0) refuses the connection as it starts,
// naming the key and the value.
TEST(SdovConfiguration, APortOutsideOneTo65535IsRefusedNamingTheValue) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "port refusals");
  sl::SDOV_Connection::registerWithConnectionFactory();
  for (const char* value : {"0", "-1", "65536", "69104", "99999999999"}) {
    SCOPED_TRACE(value);
    qmx::test::ConnWorld world(
        messageFileConfig() +
        connectionConfig("C1", 1, std::string("Connections\\C1\\sdovPort = ") + value + "\n"));
    world.takeLog();
    Connection* c = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                        qmx::common::EventSourceFactory::Throughput);
    EXPECT_EQ(c, nullptr);
    if (c != nullptr) c->release();
    const std::string why = std::string(value) + " is out of the port range 1 to 65535";
    EXPECT_EQ(Connection::lastAcquireFailure(), "sdovPort failed: " + why);
    bool logged = false;
    for (auto& l : world.takeLog())
      if (l.id == 0x10E2 && l.text.find(why) != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(waitAdvancing(&world, [] { return sl::SDOV_Connection::liveCount() == 0; }));
  }
}

TEST(SdovConfiguration, AdapterKeysAreClamped) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "adapter keys");
  struct Row {
    int line;
    const char* keys;
    int32_t threshold, interval, initTimeout;
  };
  const Row rows[] = {
      {__LINE__, "", 1, 100, -1},  // no node: the defaults
      {__LINE__, "requestQueueReadThreshold = 0\nmainLoopTimerInterval = 10\ninitTimeout = 20\n", 1,
       50, 100},
      {__LINE__, "requestQueueReadThreshold = 7\ninitTimeout = -1\n", 7, 100, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string config = messageFileConfig();
    std::string keys = r.keys;
    for (size_t at = 0; !keys.empty() && at < keys.size();) {
      size_t end = keys.find('\n', at);
      config += "Adapters\\SDOV_Adapter\\" + keys.substr(at, end - at + 1);
      at = end + 1;
    }
    qmx::test::ConnWorld world(config);
    sl::SDOV_Adapter* a = sl::SDOV_Adapter::acquire();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getRequestQueueReadThreshold(), r.threshold);
    EXPECT_EQ(a->getMainLoopTimerInterval(), r.interval);
    EXPECT_EQ(a->getInitTimeout(), r.initTimeout);
    a->release();
  }
}

// Each connection has an adapter (a thread) of its own, so a concentrator
// that holds one connection's connect or reply holds no other connection's
// requests; one whose connection has gone serves the next connection.
TEST_F(SdovFixture, EachConnectionHasAnAdapterOfItsOwnAndASecondAcquireIsLoggedAsWritten) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "sharing");
  ASSERT_NO_FATAL_FAILURE(startSdovd());
  world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() +
                                                  connectionConfig("C1", sdovd_->port()) +
                                                  connectionConfig("C2", sdovd_->port()));
  sl::SDOV_Connection::registerWithConnectionFactory();
  conn_ = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                              qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(conn_, nullptr);
  registerClient();
  world_->takeLogIds();
  Connection* again = Connection::acquire(QMX_String("C1"), nullptr, nullptr, nullptr,
                                          qmx::common::EventSourceFactory::Throughput);
  EXPECT_EQ(again, conn_);
  std::vector<uint32_t> ids = world_->takeLogIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x10E4u), ids.end());
  Connection* other = Connection::acquire(QMX_String("C2"), nullptr, nullptr, nullptr,
                                          qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, conn_);
  EXPECT_EQ(sl::SDOV_Adapter::adapterCount(), 2);
  EXPECT_EQ(sl::SDOV_Connection::liveCount(), 2);
  sl::SDOV_Adapter* otherAdapter = static_cast<sl::SDOV_ConnectionImpl*>(other)->adapter();
  EXPECT_NE(otherAdapter, static_cast<sl::SDOV_ConnectionImpl*>(conn_)->adapter());
  other->release();
  // Its adapter, idle once the connection has gone, serves the next one.
  ASSERT_TRUE(waitAdvancing([&] { return sl::SDOV_Connection::liveCount() == 1; })) << dump();
  other = Connection::acquire(QMX_String("C2"), nullptr, nullptr, nullptr,
                              qmx::common::EventSourceFactory::Throughput);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(static_cast<sl::SDOV_ConnectionImpl*>(other)->adapter(), otherAdapter);
  EXPECT_EQ(sl::SDOV_Adapter::adapterCount(), 2);
  other->release();
  if (again != nullptr) again->release();
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
}

// An item whose answer leaves its stream open (neither a snapshot request
// nor a snapshot service) is kept by the connection: each loss of the
// concentrator tells it stale once, before the Down, however often the
// connect fails meanwhile; after the Up the concentrator is asked for it
// again and the answer refreshes it (message type 2, ok). An item whose
// stream ended is told nothing and not asked again.
TEST_F(SdovFixture, AKeptItemIsToldStaleOnceAndAskedAgainAfterEachOutage) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "kept item outage");
  const int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(startSdovd(port));
  ASSERT_NO_FATAL_FAILURE(connectTo(port));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
      << dump();
  subscribe("SVC", "ABC.L", false);
  subscribe("SVC", "XYZ", true);
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("XYZ") == 1; })) << dump();
  ASSERT_TRUE(client_.hasLine("item ABC.L 1 1 Ok")) << dump();
  ASSERT_TRUE(client_.hasLine("item XYZ 1 1 Ok final")) << dump();

  const std::string stale = "item ABC.L 6 2 Connection to the concentrator lost";
  const std::string refresh = "item ABC.L 2 1 Ok";
  // Each outage: the lines from `from` on hold, in this order, one stale,
  // the Down, the Up and one refresh, and nothing for XYZ.
  auto outageSeen = [&](size_t from) {
    const std::vector<std::string> lines = client_.lines();
    int stales = 0, refreshes = 0;
    long staleAt = -1, downAt = -1, upAt = -1, refreshAt = -1;
    for (size_t i = from; i < lines.size(); ++i) {
      const long at = static_cast<long>(i);
      if (lines[i] == stale && ++stales == 1) staleAt = at;
      if (lines[i] == refresh && ++refreshes == 1) refreshAt = at;
      if (lines[i] == "status 2 NOXSOCK_NOT_CONNECTED" && downAt < 0) downAt = at;
      if (lines[i] == "status 1 SDOV Connection Status" && upAt < 0) upAt = at;
      EXPECT_EQ(lines[i].rfind("item XYZ", 0), std::string::npos) << lines[i];
    }
    if (refreshes == 0) return false;
    EXPECT_EQ(stales, 1) << dump();
    EXPECT_EQ(refreshes, 1) << dump();
    EXPECT_TRUE(staleAt >= 0 && staleAt < downAt && downAt < upAt && upAt < refreshAt) << dump();
    return true;
  };
  // Dropped by the concentrator; then killed and away for several connect
  // retries (each a Down of its own) before it starts again.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "dropped");
    const size_t from = client_.lines().size();
    const long asked = killed ? 0 : sdovd_->counts().requests;
    if (killed) {
      sdovd_->kill();
      ASSERT_TRUE(waitAdvancing([&] {
        int downs = 0;
        const std::vector<std::string> lines = client_.lines();
        for (size_t i = from; i < lines.size(); ++i) downs += lines[i].rfind("status 2 ", 0) == 0;
        return downs >= 6;
      })) << dump();
      ASSERT_NO_FATAL_FAILURE(startSdovd(port));
    } else {
      ASSERT_TRUE(sdovd_->say("drop"));
    }
    ASSERT_TRUE(waitAdvancing([&] { return outageSeen(from); })) << dump();
    // Asked for once more (the connect asks for its dictionaries too).
    if (!killed) EXPECT_GE(sdovd_->counts().requests, asked + 1);
  }
}

// A subscriber's close-all (type 115, sent as its session ends) is taken
// without a warning and makes the connection forget the items it keeps for
// that subscriber, and those alone: a later outage tells them nothing and
// asks nothing for them. So does a closed handle.
TEST_F(SdovFixture, CloseAllForgetsTheSubscribersKeptItemsWithoutAWarning) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "close-all");
  ASSERT_NO_FATAL_FAILURE(start());
  qmx::test::StubHandler other;
  subscribe("SVC", "ABC.L", false);
  SmartPtr<qmx::common::HandleSetInt> closed = subscribe("SVC", "VOD.L", false);
  // XYZ is another subscriber's.
  sl::MarketDataItemSub sub;
  sub.setServiceName(QMX_String("SVC"));
  sub.setItemName(QMX_String("XYZ"));
  SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
  h->setEventSourceHandler(&other);
  h->setInterestSpec(sub);
  auto* open = new sl::MarketDataSubOpenReqMsg;
  open->setConnectionPtr(conn_);
  open->setConnectionClientPtr(&client_);
  open->setHandleInt(h);
  open->setServiceName(QMX_String("SVC"));
  open->setItemName(QMX_String("XYZ"));
  put(open);
  handles_.push_back(h);
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.itemCount("ABC.L") == 1 && client_.itemCount("VOD.L") == 1 &&
           client_.itemCount("XYZ") == 1;
  })) << dump();
  world_->takeLog();

  closed->setInactive();
  auto* all = new sl::SubCloseAllReqMsg;
  all->setEventSourceHandlerPtr(&handler_);
  put(all);
  // A request behind the close-all is answered: the close-all has been taken.
  subscribe("SVC", "ABC.L", true);
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("ABC.L") == 2; })) << dump();
  for (const qmx::test::LogLine& l : world_->takeLog())
    EXPECT_LT(l.severity, 2) << std::hex << l.id << " " << l.text;

  ASSERT_TRUE(sdovd_->say("drop"));
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.hasLine("item XYZ 2 1 Ok") && client_.hasLine("status 1 SDOV Connection Status");
  })) << dump();
  // Requests are served in order: once a request put now is answered, any
  // asking again after the Up has been.
  subscribe("SVC", "XYZ", true);
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("item XYZ 1 1 Ok final"); })) << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 2u) << dump();
  EXPECT_EQ(client_.itemCount("VOD.L"), 1u) << dump();
  EXPECT_TRUE(client_.hasLine("item XYZ 6 2 Connection to the concentrator lost")) << dump();
}

// The close of one item never reaches the adapter: a kept item whose handle
// has closed is let go of by the connection's sweep, with the request that
// held its handle, while the table of kept items is not growing (a
// universe dropped at once, then idle); so is the record of each answer
// once its grace is over, with no request after it. An item still open
// stays kept: an outage after the sweep still tells it stale, and nothing
// for the other.
TEST_F(SdovFixture, AKeptItemWhoseHandleClosedIsLetGoOfWhileAnOpenOneStaysKept) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "kept item sweep");
  ASSERT_NO_FATAL_FAILURE(start());
  SmartPtr<qmx::common::HandleSetInt> closed = subscribe("SVC", "ABC.L", false);
  SmartPtr<qmx::common::HandleSetInt> open = subscribe("SVC", "VOD.L", false);
  ASSERT_TRUE(waitAdvancing([&] {
    return client_.itemCount("ABC.L") == 1 && client_.itemCount("VOD.L") == 1;
  })) << dump();
  // The test's references, the events the client keeps and the request the
  // connection keeps each item with.
  const int32_t closedHeld = closed->referenceCount();
  const int32_t openHeld = open->referenceCount();
  closed->setInactive();
  ASSERT_TRUE(waitAdvancing([&] { return closed->referenceCount() == closedHeld - 1; }))
      << "references to the closed handle: " << closed->referenceCount() << " of " << closedHeld;
  EXPECT_EQ(open->referenceCount(), openHeld);
  auto* impl = static_cast<sl::SDOV_ConnectionImpl*>(conn_);
  EXPECT_TRUE(waitAdvancing([&] { return impl->heldCount() == 0; }))
      << impl->heldCount() << " answers still recorded";

  ASSERT_TRUE(sdovd_->say("drop"));
  ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("item VOD.L 2 1 Ok"); })) << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 6 2 Connection to the concentrator lost")) << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 1u) << dump();
}

}  // namespace
}  // namespace sdovtest

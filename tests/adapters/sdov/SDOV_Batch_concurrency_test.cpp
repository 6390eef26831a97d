// Items asked for together: the opens the adapter thread finds queued go to
// the concentrator in one request, and each item still gets what it got
// when asked alone: its own answer, its own status, its own end, and the
// time-outs and give-ups of its request. Against the concentrator stand-in
// (tools/sdovd) on 127.0.0.1.
//
// The items are queued while the connection is down (nobody listens on its
// port yet, and the test clock that would bring its next connect try stands
// still), so they reach the adapter thread together when it connects.

#include <string>
#include <vector>

#include "adapters/sdov/SDOV_AdapterMsgHandler.h"
#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"
#include "sdov_test_util.h"

namespace sdovtest {
namespace {

class SdovBatch : public SdovFixture {
 protected:
  // The connection on a port nobody listens on, its first connect failed
  // and its next one not due: requests put now wait for it.
  void connectToNobody(const std::string& extra = "") {
    port_ = freePort();
    ASSERT_GT(port_, 0);
    ASSERT_NO_FATAL_FAILURE(connectTo(port_, extra));
    ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 2 SDOV Connection Status"); }))
        << dump();
  }
  // The stand-in on that port, then the clock runs until the connection is
  // up again.
  void bringUp(const std::vector<std::string>& extra = {}, const char* say = nullptr) {
    ASSERT_NO_FATAL_FAILURE(startSdovd(port_, extra));
    if (say != nullptr) ASSERT_TRUE(sdovd_->say(say));
    ASSERT_TRUE(waitAdvancing([&] { return client_.hasLine("status 1 SDOV Connection Status"); }))
        << dump();
  }
  // Requests the stand-in took: a dictionary request on each connection
  // (it serves none, so every connect asks), then the snapshots.
  long requests() { return sdovd_->counts().requests; }
  int port_ = 0;
};

// One request carries every item queued, and each item gets its own
// answer: an image (final for a snapshot, open for a stream), "Item not
// found", the subject the reply left out, a subject too long to ask for
// (never sent), both items of one subject, and nothing for an item closed
// before it was asked.
TEST_F(SdovBatch, QueuedItemsAreAskedInOneRequestAndEachGetsItsOwnAnswer) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "one request, many items");
  ASSERT_NO_FATAL_FAILURE(connectToNobody());
  const std::string tooLong(240, 'L');
  const struct {
    std::string item;
    bool snapshot;
    std::string line;  // what the item hears; empty: nothing
  } cases[] = {
      {"ABC.L", true, "item ABC.L 1 1 Ok final"},
      {"XYZ", true, "item XYZ 1 1 Ok final"},
      {"VOD.L", false, "item VOD.L 1 1 Ok"},
      {"NOPE", true, "item NOPE 6 3 Item not found final"},
      {"GONE", true, "item GONE 6 3 The concentrator did not return SVC.REC.GONE.NaE final"},
      {tooLong, true,
       "item " + tooLong + " 6 4 Item name too long for a concentrator subject final"},
  };
  for (const auto& c : cases) subscribe("SVC", c.item, c.snapshot);
  subscribe("SVC", "ABC.L");  // a second item of the same subject
  subscribe("SVC", "XYZ")->setInactive();
  ASSERT_NO_FATAL_FAILURE(bringUp({"--subject", "SVC.REC.GONE.NaE", "--omit", "SVC.REC.GONE.NaE"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(c.item) >= 1; })) << dump();
  }
  ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount("ABC.L") == 2; })) << dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_TRUE(client_.hasLine(c.line)) << dump();
  }
  EXPECT_EQ(client_.itemCount("XYZ"), 1u) << dump();  // the closed one heard nothing
  EXPECT_EQ(client_.itemCount("VOD.L"), 1u);
  EXPECT_EQ(requests(), 2) << dump();  // the dictionary and one snapshot
}

// A request of several items whose reply stalls half-way: past replyTimeout
// it goes again on a new connection and each item gets its answer once.
TEST_F(SdovBatch, AStalledRequestOfSeveralItemsIsAskedAgainAndEachAnsweredOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "stalled request of several items");
  ASSERT_NO_FATAL_FAILURE(connectToNobody("Connections\\C1\\replyTimeout = 300\n"));
  const char* items[] = {"ABC.L", "XYZ", "VOD.L"};
  for (const char* item : items) subscribe("SVC", item);
  ASSERT_NO_FATAL_FAILURE(bringUp({}, "stall"));
  for (const char* item : items) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(waitAdvancing([&] { return client_.itemCount(item) == 1; })) << dump();
    EXPECT_TRUE(client_.hasLine(std::string("item ") + item + " 1 1 Ok final")) << dump();
  }
  // On each of two connections its dictionary and one snapshot of all three
  // items: the stalled one and the one asked again.
  EXPECT_EQ(requests(), 4) << dump();
  EXPECT_FALSE(client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED")) << dump();
}

// A stalled request is given up at once only when every item in it is
// closed (the clock stands still: its time-out cannot pass): closing one of
// two leaves the other waiting, and the adapter thread with it; closing
// the second gives it up, and the next request is answered on a new
// connection while neither closed item hears anything.
TEST_F(SdovBatch, AStalledRequestIsGivenUpOnlyOnceEveryItemInItIsClosed) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "stalled request, items closed");
  ASSERT_NO_FATAL_FAILURE(connectToNobody());
  SmartPtr<qmx::common::HandleSetInt> first = subscribe("SVC", "ABC.L");
  SmartPtr<qmx::common::HandleSetInt> second = subscribe("SVC", "XYZ");
  ASSERT_NO_FATAL_FAILURE(bringUp({}, "stall"));
  ASSERT_TRUE(qmx::test::waitUntil([&] { return requests() == 2; }, std::chrono::seconds(10)))
      << dump();
  first->setInactive();
  subscribe("SVC", "VOD.L");
  // Still waiting for the other item's answer: nothing else is asked.
  EXPECT_FALSE(qmx::test::waitUntil([&] { return client_.itemCount("VOD.L") > 0; },
                                    std::chrono::milliseconds(500)))
      << dump();
  const long connections = sdovd_->counts().connections;
  second->setInactive();
  ASSERT_TRUE(qmx::test::waitUntil([&] { return client_.itemCount("VOD.L") == 1; },
                                   std::chrono::seconds(5)))
      << dump();
  EXPECT_TRUE(client_.hasLine("item VOD.L 1 1 Ok final")) << dump();
  EXPECT_EQ(client_.itemCount("ABC.L"), 0u) << dump();
  EXPECT_EQ(client_.itemCount("XYZ"), 0u) << dump();
  EXPECT_EQ(sdovd_->counts().connections, connections);  // the stalled one replaced
  EXPECT_FALSE(client_.hasLine("status 2 NOXSOCK_NOT_CONNECTED")) << dump();
}

// The opens queued beyond what one request holds go in the next ones: a
// request never grows past the body a concentrator connection reads
// without allocating, however long the subjects, and together they ask
// for every item once.
TEST_F(SdovBatch, ItemsBeyondOneRequestGoInTheNextOnesEachWithinTheBodyLimit) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "requests of many items");
  ASSERT_NO_FATAL_FAILURE(connectToNobody());
  // Subjects of about 200 characters: about 150 to a request.
  constexpr int kItems = 400;
  std::vector<std::string> args{"--subjects", std::to_string(kItems), "--prefix",
                                "SVC.REC." + std::string(190, 'S') + "."};
  std::vector<std::string> names;
  for (int i = 0; i < kItems; ++i) {
    names.push_back(std::string(190, 'S') + "." + std::to_string(i));
    subscribe("SVC", names.back());
  }
  ASSERT_NO_FATAL_FAILURE(bringUp(args));
  ASSERT_TRUE(waitAdvancing([&] {
    size_t n = 0;
    for (const std::string& l : client_.lines()) n += l.rfind("item ", 0) == 0;
    return n >= kItems;
  })) << dump();
  for (int i = 0; i < kItems; i += 37) {
    SCOPED_TRACE(names[static_cast<size_t>(i)]);
    EXPECT_EQ(client_.itemCount(names[static_cast<size_t>(i)]), 1u);
    EXPECT_TRUE(client_.hasLine("item " + names[static_cast<size_t>(i)] + " 1 1 Ok final"));
  }
  // Each subject takes its share of the limit, so 400 of them need at least
  // three requests; none of them was sent alone.
  const long snapshots = requests() - 1;  // after the one dictionary request
  EXPECT_GE(snapshots, 3);
  EXPECT_LE(snapshots, 6);
  // The limit holds for requests filled with the longest subjects too.
  qmx::nox::NoxMsg request;
  qmx::nox::NoxDovSock sock(0, 1, "239.255.0.99", 0, 0, "127.0.0.1");
  const uint32_t perSubject = sl::SDOV_AdapterMsgHandler::kMostBytesOfOneSubject;
  for (uint32_t used = 128; used + perSubject <= sl::SDOV_AdapterMsgHandler::kRequestBodyLimit;
       used += perSubject)
    ASSERT_TRUE(sock.AddSubject(&request, std::string(250, 'Z').c_str(), nullptr, nullptr).ok());
  EXPECT_LE(request.PackSize(static_cast<qmx::nox::NoxField*>(nullptr)),
            sl::SDOV_AdapterMsgHandler::kRequestBodyLimit);
}

}  // namespace
}  // namespace sdovtest

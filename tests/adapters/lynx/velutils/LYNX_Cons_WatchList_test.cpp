// The consumer watch list on a stand-in connection: the item-name index,
// the priority list, aggregation of equal requests onto one stream, the
// snapshot adjustment, closes, the count throttle (each request counted
// once), request time-outs on the test clock, pause and resume; the
// hand-over of a read batch's responses.
#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"
#include "adapters/lynx/velutils/velutils_test_util.h"
#include "foundation/Plat/ByteOrder.h"

namespace velutils {
namespace {

using sl::LYNX_Cons_MultiRequestEntry;
using sl::NamedMres;

LYNX_Cons_MultiRequestEntry* fakeEntry(uintptr_t n) {
  return reinterpret_cast<LYNX_Cons_MultiRequestEntry*>(n * 16);
}
XnlBuffer name(const std::string& s) {
  return XnlBuffer{static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
}

TEST(NamedMres, WalksDepthFirstInSignedCharacterOrderAndPrunesEmptiedNodes) {
  NamedMres index;
  const std::string names[] = {"AB", "A", "B", "\x90", "", "AB"};
  for (uintptr_t i = 0; i < 6; ++i) index.put(fakeEntry(i + 1), name(names[i]));
  // Root entries first, then 0x90 (a negative character) before "A".
  std::vector<LYNX_Cons_MultiRequestEntry*> want = {fakeEntry(5), fakeEntry(4), fakeEntry(2),
                                                    fakeEntry(1), fakeEntry(6), fakeEntry(3)};
  EXPECT_EQ(index.walk(), want);
  ASSERT_NE(index.find(name("AB")), nullptr);
  EXPECT_EQ(index.find(name("AB"))->size(), 2u);
  EXPECT_EQ(index.find(name("ABC")), nullptr);
  const size_t nodes = index.nodeCount();  // root, 0x90, A, AB, B
  EXPECT_EQ(nodes, 5u);
  // Removing "AB" twice prunes its node; "A" keeps its own.
  EXPECT_TRUE(index.remove(fakeEntry(1), name("AB")));
  EXPECT_TRUE(index.remove(fakeEntry(6), name("AB")));
  EXPECT_FALSE(index.remove(fakeEntry(6), name("AB")));
  EXPECT_EQ(index.nodeCount(), 4u);
  EXPECT_FALSE(index.remove(fakeEntry(9), name("ZZ")));
  EXPECT_TRUE(index.remove(fakeEntry(2), name("A")));
  EXPECT_EQ(index.nodeCount(), 3u);
  index.removeAll();
  EXPECT_EQ(index.nodeCount(), 1u);
  EXPECT_TRUE(index.walk().empty());
}

TEST(CompPriorityList, TopIsTheHighestClassWithItsCount) {
  sl::CompPriorityList list;
  auto* a = reinterpret_cast<qmx::common::HandleInt*>(0x10);
  auto* b = reinterpret_cast<qmx::common::HandleInt*>(0x20);
  auto* c = reinterpret_cast<qmx::common::HandleInt*>(0x30);
  auto* never = reinterpret_cast<qmx::common::HandleInt*>(0x40);
  EXPECT_TRUE(list.addPriorityInfo(a, 1, 1));
  EXPECT_TRUE(list.addPriorityInfo(b, 1, 1));  // (1, 2)
  EXPECT_TRUE(list.addPriorityInfo(c, 2, 5));
  EXPECT_EQ(list.topClass(), 2);
  EXPECT_EQ(list.topCount(), 5);
  EXPECT_FALSE(list.addPriorityInfo(never, 1, 3));     // below the top
  EXPECT_FALSE(list.removePriorityInfo(never, 1, 3));  // the top stays
  EXPECT_TRUE(list.removePriorityInfo(c, 2, 5));
  EXPECT_EQ(list.topClass(), 1);
  EXPECT_EQ(list.topCount(), 2);
  EXPECT_FALSE(list.removePriorityInfo(c, 2, 5));  // no longer there: nothing changes
  EXPECT_EQ(list.topCount(), 2);
  EXPECT_FALSE(list.updatePriorityInfo(a, 1, 1, 1, 1));
  EXPECT_TRUE(list.updatePriorityInfo(a, 1, 1, 3, 1));
  EXPECT_EQ(list.topClass(), 3);
}

// The stream index against a map, through growth, erasures that shift later
// ids back (also across the end of the slot array) and ids taken again;
// negative ids and 0 are ids like any other.
TEST(StreamIndex, FindsWhatAMapFindsThroughInsertsAndErasures) {
  sl::StreamIndex index;
  std::unordered_map<int32_t, sl::LYNX_Cons_RequestEntry*> map;
  auto entry = [](int32_t id) {
    return reinterpret_cast<sl::LYNX_Cons_RequestEntry*>(uintptr_t(uint32_t(id)) * 16 + 16);
  };
  auto same = [&](int32_t from, int32_t to) {
    for (int32_t id = from; id <= to; ++id) {
      auto it = map.find(id);
      if (index.find(id) != (it == map.end() ? nullptr : it->second)) return false;
    }
    return index.size() == map.size();
  };
  EXPECT_EQ(index.find(1), nullptr);
  index.erase(1);  // nothing in yet
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int round = 0; round < 40; ++round) {
    // Ids of a small range collide and probe into each other.
    for (int k = 0; k < 60; ++k) {
      const int32_t id = int32_t(next() % 400) - 50;
      if (map.count(id) != 0) continue;
      index.insert(id, entry(id));
      map[id] = entry(id);
    }
    for (int k = 0; k < 45; ++k) {
      const int32_t id = int32_t(next() % 400) - 50;
      index.erase(id);
      map.erase(id);
    }
    ASSERT_TRUE(same(-60, 360)) << "round " << round;
  }
  for (auto& e : map) index.erase(e.first);
  map.clear();
  EXPECT_TRUE(same(-60, 360));
  index.insert(7, entry(7));
  index.clear();
  EXPECT_EQ(index.find(7), nullptr);
  EXPECT_EQ(index.size(), 0u);
}

// A watch list up on a stand-in connection.
class WatchListTest : public ::testing::Test {
 protected:
  explicit WatchListTest(const std::string& extra = "Connections\\LC\\throttleEnabled = false\n",
                         unsigned bufferDepth = 0)
      : world_("Connections\\LC\\connectionType = \"LYNX\"\n" + extra),
        conn_(lynxtest::connectionTree(world_, "LC"), &session_),
        handles_(session_),
        wl_((conn_.depth = bufferDepth, &conn_), logger_) {
    conn_.watch = &wl_;
    wl_.processConnectionUp();
  }
  ~WatchListTest() override {
    wl_.cleanup();
    session_.got.clear();
  }
  SmartPtr<qmx::common::HandleSetInt> open(const XnlMsg& req) {
    SmartPtr<qmx::common::HandleSetInt> h = handles_.make();
    SmartPtr<sl::VELReqMsg> r = velRequest(h, req);
    EXPECT_TRUE(wl_.processVELReqMsg(r.get(), false));
    return h;
  }
  void reissue(const SmartPtr<qmx::common::HandleSetInt>& h, const XnlMsg& req) {
    SmartPtr<sl::VELReqMsg> r = velRequest(h, req);
    EXPECT_TRUE(wl_.processVELReqMsg(r.get(), false));
  }
  void close(const SmartPtr<qmx::common::HandleSetInt>& h) {
    SmartPtr<sl::VELCloseReqMsg> c(new sl::VELCloseReqMsg);
    c->setHandleIntPtr(SmartPtr<qmx::common::HandleInt>(h.get()));
    EXPECT_TRUE(wl_.processVELCloseReqMsg(c.get()));
  }
  void receive(XnlMsg m) { EXPECT_TRUE(wl_.processLynxResponse(&m, 0)); }

  qmx::test::ConnWorld world_;
  lynxtest::NullLogger logger_;
  Session session_;
  FakeConnection conn_;
  Handles handles_;
  sl::LYNX_Cons_WatchList wl_;
};

TEST_F(WatchListTest, EqualRequestsShareOneStreamWithAMergedPriority) {
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("IBM.N"));
  auto requests = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  const int32_t stream = requests[0]->msgBase.streamId;
  EXPECT_EQ(requests[0]->requestMsg.priorityClass, 1);
  EXPECT_EQ(requests[0]->requestMsg.priorityCount, 1);
  // The second client only raises the priority: streaming, no refresh.
  EXPECT_EQ(requests[1]->msgBase.streamId, stream);
  EXPECT_EQ(requests[1]->requestMsg.requestFlags & 0x26, 0x26);
  EXPECT_EQ(requests[1]->requestMsg.priorityCount, 2);
  EXPECT_EQ(wl_.entryCount(), 1u);

  receive(refresh(stream));
  EXPECT_EQ(session_.events(a.get()).size(), 1u);
  EXPECT_EQ(session_.events(b.get()).size(), 1u);
  XnlMsg u = update(stream);
  receive(u);
  EXPECT_EQ(session_.events(a.get()).size(), 2u);
  EXPECT_EQ(session_.events(b.get()).size(), 2u);

  // The first close only lowers the priority; the last closes the stream.
  close(a);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 0u);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_REQUEST).back()->requestMsg.priorityCount, 1);
  close(b);
  ASSERT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 1u);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE)[0]->msgBase.streamId, stream);
  EXPECT_EQ(wl_.entryCount(), 0u);
  EXPECT_EQ(wl_.handleCount(), 0u);
}

TEST_F(WatchListTest, AMultiPartRefreshReachesTheWaitingClientsPartByPart) {
  auto a = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream, LYNX_STREAM_OPEN, LYNX_REFRESH_SOLICITED));  // a part
  // A client joining while the parts come waits for a refresh of its own.
  auto b = open(itemRequest("IBM.N"));
  XnlMsg u = update(stream);
  receive(u);                // reaches the client whose refresh is under way, not the joiner
  receive(refresh(stream));  // the last part
  EXPECT_EQ(session_.events(a.get()).size(), 3u);
  EXPECT_TRUE(session_.events(b.get()).empty());
  // The joiner's request went out once the first refresh was complete.
  auto r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]->msgBase.streamId, stream);
  receive(refresh(stream));
  EXPECT_EQ(session_.events(b.get()).size(), 1u);
  EXPECT_EQ(session_.events(a.get()).size(), 3u);  // not the joiner's refresh
  receive(u);
  EXPECT_EQ(session_.events(a.get()).size(), 4u);
  EXPECT_EQ(session_.events(b.get()).size(), 2u);
}

TEST_F(WatchListTest, NothingIsHandedToAnInactiveHandle) {
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  b->setInactive();
  receive(refresh(stream));
  EXPECT_EQ(session_.events(a.get()).size(), 1u);
  EXPECT_TRUE(session_.events(b.get()).empty());
}

TEST_F(WatchListTest, ASnapshotClientGetsAFinalNonStreamingRefresh) {
  auto streaming = open(itemRequest("IBM.N"));
  auto snapshot = open(itemRequest("IBM.N", 0));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  auto s = session_.events(streaming.get());
  auto n = session_.events(snapshot.get());
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_FALSE(s[0]->isLastEventFromEventStream());
  EXPECT_EQ(s[0]->getState()->streamState, LYNX_STREAM_OPEN);
  EXPECT_TRUE(n[0]->isLastEventFromEventStream());
  EXPECT_EQ(n[0]->getState()->streamState, LYNX_STREAM_NON_STREAMING);
  // The snapshot client is done; the streaming one stays.
  EXPECT_EQ(wl_.handleCount(), 1u);
}

TEST_F(WatchListTest, FinalStatusEndsTheStreamForEveryClientWithoutAClose) {
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(status(stream, LYNX_STREAM_CLOSED_RECOVER));
  ASSERT_EQ(session_.events(a.get()).size(), 1u);
  ASSERT_EQ(session_.events(b.get()).size(), 1u);
  EXPECT_TRUE(session_.events(a.get())[0]->isLastEventFromEventStream());
  EXPECT_TRUE(session_.events(b.get())[0]->isLastEventFromEventStream());
  EXPECT_EQ(wl_.entryCount(), 0u);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 0u);
}

// Asking ahead while routing a batch: an entry that routing a message ended
// is not read by the stages after (the sanitizer sees a read of it), and the
// stream left goes on being routed.
TEST_F(WatchListTest, AskingAheadNeverReadsAnEntryThatRoutingEnded) {
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("VOD.L"));
  const int32_t sa = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  const int32_t sb = conn_.sentOf(LYNX_MC_REQUEST)[1]->msgBase.streamId;
  // The heads of a read batch: streams a, b, b, a, b, a.
  const int32_t streams[] = {sa, sb, sb, sa, sb, sa};
  unsigned char heads[6][8] = {};
  XnlBuffer batch[6];
  for (int i = 0; i < 6; ++i) {
    qmx::support::storeBe32(heads[i] + 4, static_cast<uint32_t>(streams[i]));
    batch[i] = XnlBuffer{8, reinterpret_cast<char*>(heads[i])};
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    wl_.prefetchRouting(batch + 1, 5);  // a's entry for message 3
    receive(round == 0 ? status(sa, LYNX_STREAM_CLOSED_RECOVER) : refresh(sb));
    wl_.prefetchRouting(batch + 2, 4);  // message 3 at its next stage
    receive(refresh(sb));
    wl_.prefetchRouting(batch + 3, 3);
    wl_.prefetchRouting(batch + 4, 2);
    wl_.prefetchRouting(batch + 5, 1);
  }
  EXPECT_EQ(wl_.entryCount(), 1u);
  EXPECT_EQ(session_.events(a.get()).size(), 1u);
  EXPECT_EQ(session_.events(b.get()).size(), 3u);
}

// Updates of an aggregated stream reach every client, in the order they
// came and unchanged, but for the key a client asked to have in each update:
// an update without one gets the last refresh's key; one with its own keeps
// it. The message handed in is never changed.
TEST_F(WatchListTest, UpdatesReachEveryClientInOrderWithTheKeyOnlyWhereAsked) {
  const std::string kRefreshName = "IBM.N";
  const std::string kOwnName = "OWN";
  struct Case {
    const char* what;
    uint16_t requestFlags;
    const std::string* ownKey;       // the update's own key; null: none
    const std::string* expectedKey;  // the key the clients get; null: none
  } cases[] = {
      {"as it came", LYNX_REQUEST_STREAMING, nullptr, nullptr},
      {"its own key, none asked", LYNX_REQUEST_STREAMING, &kOwnName, &kOwnName},
      {"key asked, none in it", LYNX_REQUEST_STREAMING | LYNX_REQUEST_UPDATE_KEY, nullptr,
       &kRefreshName},
      {"key asked, its own", LYNX_REQUEST_STREAMING | LYNX_REQUEST_UPDATE_KEY, &kOwnName,
       &kOwnName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wl_.cleanup();
    wl_.processConnectionUp();
    conn_.sent.clear();
    session_.got.clear();
    SmartPtr<qmx::common::HandleSetInt> clients[3];
    for (auto& h : clients) h = open(itemRequest("IBM.N", c.requestFlags));
    auto requests = conn_.sentOf(LYNX_MC_REQUEST);
    ASSERT_FALSE(requests.empty());
    const int32_t stream = requests[0]->msgBase.streamId;
    EXPECT_EQ(wl_.entryCount(), 1u);
    XnlMsg r = refresh(stream);
    r.refreshMsg.refreshFlags |= LYNX_REFRESH_HAS_KEY;
    r.refreshMsg.refreshKey.flags = LYNX_KEY_HAS_NAME;
    r.refreshMsg.refreshKey.name = name(kRefreshName);
    receive(r);
    for (uint32_t seq = 1; seq <= 2; ++seq) {
      XnlMsg u = update(stream);
      u.updateMsg.sequenceNo = seq;
      if (c.ownKey != nullptr) {
        u.updateMsg.updateFlags = LYNX_UPDATE_HAS_KEY;
        u.updateMsg.updateKey.flags = LYNX_KEY_HAS_NAME;
        u.updateMsg.updateKey.name = name(*c.ownKey);
      }
      const XnlMsg before = u;
      EXPECT_TRUE(wl_.processLynxResponse(&u, 0));
      EXPECT_EQ(u.updateMsg.updateFlags, before.updateMsg.updateFlags);
      EXPECT_EQ(u.updateMsg.updateKey.name.data, before.updateMsg.updateKey.name.data);
    }
    for (auto& h : clients) {
      auto events = session_.events(h.get());
      ASSERT_EQ(events.size(), 3u);
      for (uint32_t seq = 1; seq <= 2; ++seq) {
        const XnlMsg* m = wire(events[seq]);
        ASSERT_EQ(m->msgBase.mClass, LYNX_MC_UPDATE);
        EXPECT_EQ(m->updateMsg.sequenceNo, seq);
        EXPECT_FALSE(events[seq]->isLastEventFromEventStream());
        if (c.expectedKey == nullptr) {
          EXPECT_EQ(m->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY, 0);
        } else {
          ASSERT_NE(m->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY, 0);
          EXPECT_EQ(std::string(m->updateMsg.updateKey.name.data, m->updateMsg.updateKey.name.length),
                    *c.expectedKey);
        }
      }
    }
  }
}

// A stream id the connection hands out again once its stream ended routes
// to the new entry only: the old stream's clients get nothing more, and
// asking ahead reads the new entry.
TEST_F(WatchListTest, AStreamIdTakenAgainRoutesToItsNewEntryOnly) {
  auto a = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  receive(status(stream, LYNX_STREAM_CLOSED_RECOVER));
  ASSERT_EQ(wl_.entryCount(), 0u);
  conn_.last = stream - 1;
  auto b = open(itemRequest("VOD.L"));
  ASSERT_EQ(conn_.sentOf(LYNX_MC_REQUEST).back()->msgBase.streamId, stream);
  unsigned char head[8] = {};
  qmx::support::storeBe32(head + 4, static_cast<uint32_t>(stream));
  XnlBuffer ahead[4];
  for (auto& x : ahead) x = XnlBuffer{8, reinterpret_cast<char*>(head)};
  wl_.prefetchRouting(ahead, 4);
  receive(refresh(stream));
  XnlMsg u = update(stream);
  receive(u);
  EXPECT_EQ(session_.events(a.get()).size(), 2u);
  ASSERT_EQ(session_.events(b.get()).size(), 2u);
  EXPECT_EQ(wire(session_.events(b.get())[1])->msgBase.mClass, LYNX_MC_UPDATE);
}

TEST_F(WatchListTest, AServerCloseEndsTheStreamForEveryClient) {
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  XnlMsg close{};
  close.msgBase.mClass = LYNX_MC_CLOSE;
  close.msgBase.mType = XNL_MT_MARKET_PRICE;
  close.msgBase.streamId = stream;
  receive(close);
  for (auto* h : {a.get(), b.get()}) {
    auto e = session_.events(h);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[1]->isLastEventFromEventStream());
    EXPECT_EQ(e[1]->getState()->streamState, LYNX_STREAM_CLOSED);
  }
  EXPECT_EQ(wl_.entryCount(), 0u);
  EXPECT_TRUE(conn_.sentOf(LYNX_MC_CLOSE).empty());
}

TEST_F(WatchListTest, RequestsThatDifferNeverShare) {
  struct Case {
    const char* what;
    XnlMsg first, second;
  } cases[] = {
      {"another name", itemRequest("IBM.N"), itemRequest("MSFT.O")},
      {"another domain", itemRequest("IBM.N"),
       itemRequest("IBM.N", LYNX_REQUEST_STREAMING, XNL_MT_MARKET_BY_ORDER)},
      {"flag 0x100", itemRequest("IBM.N"), itemRequest("IBM.N", LYNX_REQUEST_STREAMING | 0x100)},
      {"a dictionary", itemRequest("RWFFld", LYNX_REQUEST_STREAMING, XNL_MT_DICTIONARY),
       itemRequest("RWFFld", LYNX_REQUEST_STREAMING, XNL_MT_DICTIONARY)},
      {"the directory", itemRequest("", LYNX_REQUEST_STREAMING, XNL_MT_SOURCE),
       itemRequest("", LYNX_REQUEST_STREAMING, XNL_MT_SOURCE)},
  };
  for (Case& c : cases) {
    wl_.cleanup();
    wl_.processConnectionUp();
    conn_.sent.clear();
    open(c.first);
    open(c.second);
    auto r = conn_.sentOf(LYNX_MC_REQUEST);
    ASSERT_EQ(r.size(), 2u) << c.what;
    EXPECT_NE(r[0]->msgBase.streamId, r[1]->msgBase.streamId) << c.what;
  }
}

TEST_F(WatchListTest, UnknownStreamsAreDroppedButLoginMessagesPassOn) {
  receive(refresh(17));
  XnlMsg login = refresh(1, LYNX_STREAM_OPEN, LYNX_REFRESH_SOLICITED, XNL_MT_LOGIN);
  EXPECT_FALSE(wl_.processLynxResponse(&login, 0));
  wl_.processConnectionDown();
  // Down: everything is taken and dropped, and requests are refused.
  EXPECT_TRUE(wl_.processLynxResponse(&login, 0));
  auto h = handles_.make();
  SmartPtr<sl::VELReqMsg> r = velRequest(h, itemRequest("IBM.N"));
  EXPECT_FALSE(wl_.processVELReqMsg(r.get(), false));
  EXPECT_FALSE(wl_.isStreamIdUsed(1));
}

TEST_F(WatchListTest, PauseGoesOutWhenEveryClientPausedAndResumeWithTheFirst) {
  conn_.pauseResume = 1;
  auto a = open(itemRequest("IBM.N"));
  auto b = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  const size_t before = conn_.sentOf(LYNX_MC_REQUEST).size();
  const XnlMsg pause = itemRequest("IBM.N", LYNX_REQUEST_NO_REFRESH);
  reissue(a, pause);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_REQUEST).size(), before);
  reissue(b, pause);
  auto r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(r.size(), before + 1);
  EXPECT_EQ(r.back()->requestMsg.requestFlags & (LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_STREAMING),
            LYNX_REQUEST_NO_REFRESH);
  reissue(a, itemRequest("IBM.N", LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_STREAMING));
  r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(r.size(), before + 2);
  EXPECT_EQ(r.back()->requestMsg.requestFlags & (LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_STREAMING),
            LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_STREAMING);
  // A reissue that changes the quality of service is dropped.
  XnlMsg qos = itemRequest("IBM.N", LYNX_REQUEST_STREAMING | LYNX_REQUEST_HAS_QOS);
  qos.requestMsg.qos.rate = 3;
  reissue(b, qos);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_REQUEST).size(), before + 2);
}

TEST_F(WatchListTest, WithoutPauseSupportAPauseStaysLocal) {
  auto a = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  const size_t before = conn_.sentOf().size();
  reissue(a, itemRequest("IBM.N", LYNX_REQUEST_NO_REFRESH));
  EXPECT_EQ(conn_.sentOf().size(), before);
}

TEST_F(WatchListTest, AReRequestAsksAgainForEveryClientOnTheSameStream) {
  XnlMsg req = itemRequest("IBM.N");
  req.msgBase.xnlMinorVer = 1;
  auto a = open(req);
  auto b = open(req);
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  ASSERT_EQ(session_.events(a.get()).size(), 1u);
  auto* entries = wl_.nameIndex().find(name("IBM.N"));
  ASSERT_TRUE(entries != nullptr && entries->size() == 1u);
  LYNX_Cons_MultiRequestEntry* entry = entries->front();
  ASSERT_EQ(entry->state(), 3);

  const size_t before = conn_.sent.size();
  entry->processLynxRequest(0);
  EXPECT_EQ(conn_.sent.size(), before);

  entry->processLynxRequest(1);
  auto r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(conn_.sent.size(), before + 1);
  const XnlMsg* again = r.back();
  EXPECT_EQ(again->msgBase.streamId, stream);
  EXPECT_EQ(again->requestMsg.requestFlags & (LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_STREAMING),
            LYNX_REQUEST_STREAMING);
  EXPECT_EQ(again->requestMsg.priorityClass, 1);
  EXPECT_EQ(again->requestMsg.priorityCount, 2);
  // The stream's own wire version, kept for what the entry sends later.
  EXPECT_EQ(again->msgBase.xnlMajorVer, 14);
  EXPECT_EQ(again->msgBase.xnlMinorVer, 1);
  EXPECT_EQ(
      std::string(again->requestMsg.requestKey.name.data, again->requestMsg.requestKey.name.length),
      "IBM.N");
  EXPECT_EQ(entry->state(), 1);

  // Both clients wait for the new refresh and get it.
  receive(refresh(stream));
  EXPECT_EQ(session_.events(a.get()).size(), 2u);
  EXPECT_EQ(session_.events(b.get()).size(), 2u);
  EXPECT_EQ(entry->state(), 3);
  close(a);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_REQUEST).back()->msgBase.xnlMinorVer, 1);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_REQUEST).back()->requestMsg.priorityCount, 1);
}

// A stream of a refresh and `updates` updates for the client of `h`, on the
// stream its request opened.
class HandleCountTest : public WatchListTest {
 protected:
  int32_t stream(size_t request = 0) {
    return conn_.sentOf(LYNX_MC_REQUEST).at(request)->msgBase.streamId;
  }
  void streamTo(int32_t id, int updates) {
    receive(refresh(id));
    XnlMsg u = update(id);
    for (int i = 0; i < updates; ++i) receive(u);
  }
};

// Each event carries a counted reference to its client's handle, handed out
// of the entry's stock. However the stream ends, on an aggregated or a
// single entry, what the entries held goes back: the handle's count is then
// its other holders' plus one per event still out, and falls back to the
// other holders' once the events are gone.
TEST_F(HandleCountTest, EveryWayAStreamEndsGivesTheUnusedReferencesBack) {
  using Handle = SmartPtr<qmx::common::HandleSetInt>;
  struct Case {
    const char* what;
    bool aggregatedOnly;
    size_t eventsOfTheEnd;  // events the end itself delivers
    std::function<void(const Handle&)> end;
  } cases[] = {
      {"closed by its client", false, 0, [&](const Handle& h) { close(h); }},
      {"every stream of its handler closed", false, 0,
       [&](const Handle&) {
         SmartPtr<sl::VELCloseAllReqMsg> all(new sl::VELCloseAllReqMsg);
         all->_pEventSourceHandler = handles_.handler();
         wl_.processVELCloseAllReqMsg(all.get());
       }},
      {"a final status from the server", false, 1,
       [&](const Handle&) { receive(status(stream(), LYNX_STREAM_CLOSED_RECOVER)); }},
      {"closed by the server", false, 1,
       [&](const Handle&) {
         XnlMsg c{};
         c.msgBase.mClass = LYNX_MC_CLOSE;
         c.msgBase.mType = XNL_MT_MARKET_PRICE;
         c.msgBase.streamId = stream();
         receive(c);
       }},
      {"the connection lost", false, 0,
       [&](const Handle&) {
         wl_.processConnectionDown();
         wl_.processConnectionUp();
       }},
      // The clients move to a pending entry with their stock and back.
      {"asked for again, then closed", true, 1,
       [&](const Handle& h) {
         wl_.nameIndex().find(name("IBM.N"))->front()->processLynxRequest(1);
         receive(refresh(stream()));
         close(h);
       }},
  };
  for (const Case& c : cases) {
    for (bool simple : {false, true}) {
      if (simple && c.aggregatedOnly) continue;
      SCOPED_TRACE(std::string(c.what) + (simple ? ", single entry" : ", aggregated entry"));
      conn_.simple = simple;
      conn_.sent.clear();
      Handle h = handles_.make();
      const int32_t others = h->referenceCount();
      SmartPtr<sl::VELReqMsg> r = velRequest(h, itemRequest("IBM.N"));
      ASSERT_TRUE(wl_.processVELReqMsg(r.get(), false));
      r.release();
      // More events than one batch of the stock.
      const int kUpdates = 2 * qmx::support::StockedPtr<qmx::common::HandleInt>::kBatch + 5;
      streamTo(stream(), kUpdates);
      const size_t events = kUpdates + 1 + c.eventsOfTheEnd;
      c.end(h);
      ASSERT_EQ(session_.events(h.get()).size(), events);
      EXPECT_EQ(wl_.entryCount(), 0u);
      EXPECT_EQ(h->referenceCount(), others + int32_t(events));
      session_.got.clear();
      EXPECT_EQ(h->referenceCount(), others);
    }
  }
}

// A stream closed while its events wait for their client: the events alone
// keep the handle, which goes back to its table with the last of them.
TEST_F(HandleCountTest, AStreamClosedWhileItsEventsWaitKeepsTheHandleUntilTheLastEventGoes) {
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "single entry" : "aggregated entry");
    conn_.simple = simple;
    conn_.sent.clear();
    SmartPtr<qmx::common::HandleSetInt> h = handles_.make(false);
    qmx::common::Handle* app = h->getApplicationHandle();
    SmartPtr<sl::VELReqMsg> r = velRequest(h, itemRequest("IBM.N"));
    ASSERT_TRUE(wl_.processVELReqMsg(r.get(), false));
    r.release();
    streamTo(stream(), 70);
    close(h);
    h.release();
    ASSERT_EQ(session_.got.size(), 71u);
    while (session_.got.size() > 1) {
      session_.got.pop_back();
      ASSERT_FALSE(handles_.table().validateHandle(app).isNull()) << session_.got.size();
    }
    // The last event and the look-up.
    EXPECT_EQ(handles_.table().validateHandle(app)->referenceCount(), 2);
    session_.got.clear();
    EXPECT_TRUE(handles_.table().validateHandle(app).isNull());
  }
}

class BufferDepthTest : public WatchListTest {
 protected:
  BufferDepthTest() : WatchListTest("Connections\\LC\\throttleEnabled = false\n", 2) {}
  XnlMsg numbered(int32_t stream, char mark) {
    bodies_.emplace_back();
    XnlMsg u = lynxtest::update(XNL_MT_MARKET_PRICE, stream, bodies_.back(), 1);
    bodies_.back()[0] = mark;
    return u;
  }
  static std::string marks(const std::vector<sl::VELItemEventImplMsg*>& events) {
    std::string out;
    for (auto* e : events) {
      const XnlMsg* m = wire(e);
      out += m->msgBase.mClass == LYNX_MC_UPDATE ? m->msgBase.dataBody.data[0] : 'R';
    }
    return out;
  }
  std::list<std::vector<char>> bodies_;
};

TEST_F(BufferDepthTest, UpdatesBeforeTheRefreshFollowItUpToTheDepthInOrder) {
  ASSERT_EQ(wl_.bufferPool().sizeClasses().size(), 7u);
  // Each row: updates numbered 1, 2, 3 arrive before the refresh, which is
  // numbered `refreshNumber` and ends the stream or not.
  struct Case {
    unsigned refreshNumber;
    uint8_t streamState;
    const char* expected;
  } cases[] = {
      {0, LYNX_STREAM_OPEN, "Rbc"},         // the newest two, after the refresh
      {2, LYNX_STREAM_OPEN, "Rc"},          // those it covers are dropped
      {0, LYNX_STREAM_NON_STREAMING, "R"},  // the stream ends: none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto a = open(itemRequest("IBM.N"));
    const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST).back()->msgBase.streamId;
    const char mark[] = "abc";
    for (unsigned i = 0; i < 3; ++i) {
      XnlMsg u = numbered(stream, mark[i]);
      EXPECT_TRUE(wl_.processLynxResponse(&u, i + 1));
    }
    EXPECT_TRUE(session_.events(a.get()).empty());
    auto* entry = wl_.nameIndex().find(name("IBM.N"))->front();
    ASSERT_NE(entry->currentPending(), nullptr);
    EXPECT_EQ(entry->currentPending()->bufferedCount(), 2);
    XnlMsg r = refresh(stream, c.streamState);
    EXPECT_TRUE(wl_.processLynxResponse(&r, c.refreshNumber));
    EXPECT_EQ(marks(session_.events(a.get())), c.expected);
    // Later updates come straight through.
    if (c.streamState == LYNX_STREAM_OPEN) {
      XnlMsg later = numbered(stream, 'd');
      receive(later);
      EXPECT_EQ(marks(session_.events(a.get())), std::string(c.expected) + "d");
      close(a);
    }
    EXPECT_EQ(wl_.entryCount(), 0u);
    session_.got.clear();
  }
}

TEST_F(BufferDepthTest, AJoinerGetsTheUpdatesOfItsWaitAfterItsOwnRefresh) {
  auto a = open(itemRequest("IBM.N"));
  const int32_t stream = conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId;
  receive(refresh(stream));
  auto b = open(itemRequest("IBM.N"));  // a new request on the open stream
  receive(numbered(stream, 'x'));
  EXPECT_EQ(marks(session_.events(a.get())), "Rx");
  EXPECT_EQ(marks(session_.events(b.get())), "");
  receive(refresh(stream));
  EXPECT_EQ(marks(session_.events(b.get())), "Rx");
  EXPECT_EQ(marks(session_.events(a.get())), "Rx");
}

class CountThrottleTest : public WatchListTest {
 protected:
  CountThrottleTest()
      : WatchListTest(
            "Connections\\LC\\throttleMaxCount = 2\n"
            "Connections\\LC\\throttleBatchCount = 1\n") {}
};

TEST_F(CountThrottleTest, AtMostTwoOutstandingAndOneReleasedPerAnswer) {
  ASSERT_NE(wl_.throttleQueue(), nullptr);
  auto a = open(itemRequest("A"));
  auto b = open(itemRequest("B"));
  auto c = open(itemRequest("C"));
  auto d = open(itemRequest("D"));
  auto r = conn_.sentOf(LYNX_MC_REQUEST);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(wl_.throttleQueue()->getPendingCount(), 2);
  EXPECT_EQ(wl_.throttleQueue()->getWaitingCount(), 2);
  receive(refresh(r[0]->msgBase.streamId));
  ASSERT_EQ(conn_.sentOf(LYNX_MC_REQUEST).size(), 3u);
  EXPECT_EQ(wl_.throttleQueue()->getPendingCount(), 2);

  // The client of an outstanding request leaves: its request counts as
  // answered once, the next waiting one goes, and no more than two are
  // ever outstanding.
  close(b);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 1u);
  ASSERT_EQ(conn_.sentOf(LYNX_MC_REQUEST).size(), 4u);
  EXPECT_EQ(wl_.throttleQueue()->getPendingCount(), 2);
  EXPECT_EQ(wl_.throttleQueue()->getWaitingCount(), 0);
  // A waiting client that leaves before its request went sends nothing.
  auto e = open(itemRequest("E"));
  close(e);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 1u);
  EXPECT_EQ(wl_.throttleQueue()->getPendingCount(), 2);
  EXPECT_EQ(wl_.throttleQueue()->getWaitingCount(), 0);
}

class TimeoutTest : public WatchListTest {
 protected:
  TimeoutTest() { conn_.notifier = &pump_.notifier; }
  lynxtest::Pump pump_;
};

TEST_F(TimeoutTest, AnUnansweredRequestTimesOutWithAStatusAndAClose) {
  conn_.timeout = 45000;
  auto a = open(itemRequest("IBM.N"));
  world_.clock().advanceMs(44000);
  pump_.spin(3);
  EXPECT_TRUE(session_.events(a.get()).empty());
  world_.clock().advanceMs(2000);
  ASSERT_TRUE(pump_.until([&] { return !session_.events(a.get()).empty(); }, 3000));
  const XnlState* s = session_.events(a.get())[0]->getState();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->streamState, LYNX_STREAM_CLOSED_RECOVER);
  EXPECT_EQ(s->dataState, LYNX_DATA_SUSPECT);
  EXPECT_EQ(s->code, LYNX_SC_TIMEOUT);
  EXPECT_EQ(std::string(s->text.data, s->text.length), "Item Request Timeout");
  EXPECT_TRUE(session_.events(a.get())[0]->isLastEventFromEventStream());
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 1u);
  EXPECT_EQ(wl_.entryCount(), 0u);
}

TEST_F(TimeoutTest, AnAnsweredRequestNeverTimesOut) {
  conn_.timeout = 5000;
  auto a = open(itemRequest("IBM.N"));
  receive(refresh(conn_.sentOf(LYNX_MC_REQUEST)[0]->msgBase.streamId));
  world_.clock().advanceMs(60000);
  pump_.spin(5);
  EXPECT_EQ(session_.events(a.get()).size(), 1u);
  EXPECT_EQ(conn_.sentOf(LYNX_MC_CLOSE).size(), 0u);
}

}  // namespace
}  // namespace velutils

// Recovery against the library's own server channel on loopback: a sink
// lost outside dispatch owes its events until the next dispatch, then
// remounts and asks again for what it had open; requests wait for the
// response throttle and the service's open window.
#include <gtest/gtest.h>

#include <string>

#include "PexChannelFixture.h"
#include "ipc/wipc.h"
#include "support/Watchdog.h"

namespace {

using pextest::ChannelTest;
using pextest::Seen;
using qmx::test::Watchdog;

TEST_F(ChannelTest, OwedDownEventsComeWithTheNextDispatchAndTheSinkRemounts) {
  Watchdog dog(std::chrono::seconds(30), "owed down events");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("dave");
  ASSERT_GE(sink, 0);
  ASSERT_EQ(openItem(sink, "IBM.N", 1), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  sink_events_.clear();

  // The transport fails outside dispatch: nothing is delivered yet.
  pex_lock();
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  ch->disconnect_reason = 2;
  pex_chan_down(&ch, 0);
  pex_unlock();
  EXPECT_TRUE(sink_events_.empty());
  EXPECT_EQ(ch->down_pending, 1);

  // The next dispatch delivers them: the item goes stale, the service
  // down, then the channel's loss.
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_SESSION_DISCONNECTED) == 1; }));
  auto down = only(sink_events_,
                   {PEX_ET_ITEM_STATUS_STALE, PEX_ET_SERVICE_INFO, PEX_ET_SESSION_DISCONNECTED});
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[0].type, PEX_ET_ITEM_STATUS_STALE);
  EXPECT_EQ(down[0].tag, 1);
  EXPECT_EQ(down[0].text, "Service has gone down.");
  EXPECT_EQ(down[1].type, PEX_ET_SERVICE_INFO);
  EXPECT_EQ(down[1].state, PEX_SS_SERVER_DOWN);
  EXPECT_EQ(down[2].text, "Loss of Channel Detected. Recovery Underway.");

  // The sink comes back on its own and asks for the item again.
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  // A normal-quality sink comes back through a reconnection request.
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_RECONNECTED), 1);
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 2);
  EXPECT_EQ(count(server_events_, PEX_ET_SESSION_REQ), 2);
  EXPECT_EQ(find(sink_events_, PEX_ET_ITEM_IMAGE)->tag, 1);
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_DISCONNECTED), 1);
}

TEST_F(ChannelTest, WaitingItemsGoOutWithinTheResponseThrottle) {
  Watchdog dog(std::chrono::seconds(30), "throttle");
  ASSERT_GE(mountServer(), 0);
  auto_image_ = false;
  int throttle = 2;
  int sink = acceptedSink("erin", PEX_SNK_MO_SNK_RESPONSE_THROTTLE, &throttle);
  ASSERT_GE(sink, 0);
  const char* names[] = {"A", "B", "C", "D", "E"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(openItem(sink, names[i], 100 + i), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_IMAGE_REQ) == 2; }));
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 2) << "two units of throttle, two requests";
  int value = -1;
  ASSERT_EQ(api_.pexGetProperty(sink, PEX_SNK_RESPONSE_THROTTLE, &value), 0);
  EXPECT_EQ(value, 0);
  // Each answer gives a unit back and lets the next request go.
  const Seen* first = find(server_events_, PEX_ET_IMAGE_REQ);
  ASSERT_EQ(sendImage(sourceChannel(), first->item, first->tag, 0, "x"), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_IMAGE_REQ) == 3; }));
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 3);
  std::vector<std::string> asked;
  for (const Seen& s : only(server_events_, {PEX_ET_IMAGE_REQ})) asked.push_back(s.item);
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ChannelTest, AnOpenLimitHoldsRequestsToTheServicesWindow) {
  Watchdog dog(std::chrono::seconds(30), "open window");
  ASSERT_GE(mountServer(), 0);
  auto_image_ = false;
  int sink = acceptedSink("fred");
  ASSERT_GE(sink, 0);
  // The source tells the sink it takes one outstanding request at a time.
  PEX_EVENT_INFO t{};
  t.SrcImageReqThrottle.ServiceName = "IDN";
  t.SrcImageReqThrottle.ThrottleLimit = 1;
  ASSERT_EQ(api_.pexPostEvent(sourceChannel(), PEX_ET_SRC_IMAGE_REQ_THROTTLE, &t), 0)
      << pexGetErrorText(sourceChannel());
  ASSERT_TRUE(pump([&] {
    PEX_SERVICE_RECORD* s = pex_find_service(pex_GetChannelPtr(sink), "IDN");
    return s != nullptr && s->open_limit == 1;
  }));
  for (const char* n : {"P", "Q", "R"}) ASSERT_EQ(openItem(sink, n, 7), 0);
  settle(200);
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 1);
  const Seen* first = find(server_events_, PEX_ET_IMAGE_REQ);
  ASSERT_EQ(sendImage(sourceChannel(), first->item, first->tag, 0, "x"), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_IMAGE_REQ) == 2; }));
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 2);
}

TEST_F(ChannelTest, ClosingTheLastOfThreeOpenersKeepsTheItemWhereItsOpenersSay) {
  Watchdog dog(std::chrono::seconds(30), "close by tag");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("gail");
  ASSERT_GE(sink, 0);
  ASSERT_EQ(openItem(sink, "X", 1), 0);
  ASSERT_EQ(openItem(sink, "X", 2), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 2; }));
  // A third opener asks for more than the stream gives: the item is asked
  // for again with that opener last.
  auto_image_ = false;
  ASSERT_EQ(openItem(sink, "X", 3, 3), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_IMAGE_REQ) == 2; }));
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  PEX_SERVICE_RECORD* svc = pex_find_service(ch, "IDN");
  PEX_ITEM_RECORD* item = pex_find_item(svc, "X");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->clients.last->state, PEX_CS_REQUESTED);
  EXPECT_EQ(ch->response_throttle, 29);

  ASSERT_EQ(closeTag(sink, "X", 3), 0);
  ASSERT_EQ(item->client_count, 2);
  // The opener that is now last stands for the outstanding request, so
  // the item's list and its last opener agree.
  EXPECT_EQ(item->clients.last->state, PEX_CS_REQUESTED);
  EXPECT_EQ(svc->requested_items.first, item);

  // The answer is matched: the throttle unit comes back and the opener
  // that asked again gets the image; the one already open does not.
  sink_events_.clear();
  const Seen* req = find(server_events_, PEX_ET_IMAGE_REQ, 1);
  ASSERT_EQ(sendImage(sourceChannel(), "X", req->tag, 0, "again"), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  settle();
  EXPECT_EQ(count(sink_events_, PEX_ET_ITEM_IMAGE), 1);
  EXPECT_EQ(find(sink_events_, PEX_ET_ITEM_IMAGE)->tag, 2);
  EXPECT_EQ(ch->response_throttle, 30);
  EXPECT_EQ(svc->open_items.first, item);
  EXPECT_EQ(count(server_events_, PEX_ET_CLOSE_REQ), 0);
}

TEST_F(ChannelTest, OnlyTheSinkASessionBelongsToMayResumeIt) {
  Watchdog dog(std::chrono::seconds(30), "resume binding");
  ASSERT_GE(mountServer(), 0);
  accept_quality_ = PEX_SQ_PERSISTENT;
  int off = PEX_OFF, persistent = PEX_SQ_PERSISTENT;
  int first = acceptedSink("alice", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SESSION_QUALITY,
                           &persistent);
  ASSERT_GE(first, 0);
  int32_t key = 0;
  ASSERT_EQ(api_.pexGetProperty(first, PEX_OPT_SESSION_KEY, &key), 0);
  ASSERT_GT(key, 0);
  const pextest::Seen* req = find(server_events_, PEX_ET_SESSION_REQ);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(static_cast<int32_t>(req->code), key);
  int holder = req->tag;
  // The sink vanishes without a word; its persistent session stays on the
  // server side, down, waiting to be resumed.
  pex_lock();
  PEX_CHANNEL_RECORD* src = pex_GetChannelPtr(holder);
  PEX_CHANNEL_RECORD* snk = pex_GetChannelPtr(first);
  snk->dismounting = 1;
  pex_InternalDismount(&snk);
  pex_chan_down(&src, 0);
  pex_unlock();
  settle();
  ASSERT_NE(pex_GetChannelPtr(holder), nullptr);

  // Another user presenting that key is turned away; the session stays.
  sink_events_.clear();
  int other = mountSink("mallory", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SESSION_QUALITY,
                        &persistent, PEX_SNK_MO_SESSION_RESUME, &key);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_SESSION_DISMOUNT) == 1; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_SESSION_DISMOUNT)->text,
            "Session Already Mounted With Identical Key");
  EXPECT_EQ(count(server_events_, PEX_ET_SESSION_RESUME_REQ), 0);
  EXPECT_NE(pex_GetChannelPtr(holder), nullptr);

  // The same user from the same address resumes it.
  int again = mountSink("alice", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_SESSION_QUALITY,
                        &persistent, PEX_SNK_MO_SESSION_RESUME, &key);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_SESSION_RESUME_REQ) == 1; }));
  EXPECT_EQ(find(server_events_, PEX_ET_SESSION_RESUME_REQ)->item, "alice");
  EXPECT_EQ(pex_GetChannelPtr(holder), nullptr) << "the old session made way";
}

TEST_F(ChannelTest, SessionKeysAreNotPredictable) {
  Watchdog dog(std::chrono::seconds(30), "session keys");
  ASSERT_GE(mountServer(), 0);
  accept_quality_ = PEX_SQ_PERSISTENT;
  for (const char* u : {"k1", "k2", "k3"}) ASSERT_GE(mountSink(u), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_SESSION_REQ) == 3; }));
  std::vector<uint32_t> keys;
  for (const pextest::Seen& s : only(server_events_, {PEX_ET_SESSION_REQ}))
    keys.push_back(static_cast<uint32_t>(s.code));
  // Keys made within one second differ in more than a small counter.
  EXPECT_NE(keys[0] >> 6, keys[1] >> 6);
  EXPECT_NE(keys[1] >> 6, keys[2] >> 6);
  for (uint32_t k : keys) EXPECT_NE(k, 0u);
}

TEST_F(ChannelTest, RequestsThatCannotGoOutReportTheFailure) {
  Watchdog dog(std::chrono::seconds(30), "failed sends");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("nina");
  ASSERT_GE(sink, 0);
  ASSERT_EQ(openItem(sink, "IBM.N", 1), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  // The connection is gone underneath the channel.
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  wipcError err{};
  wipc47ShutdownSession(ch->session, &err);

  // The last opener's close cannot be sent: the caller hears so and the
  // item stays, so the close can be asked for again.
  EXPECT_LT(closeTag(sink, "IBM.N", 1), 0);
  PEX_SERVICE_RECORD* svc = pex_find_service(pex_GetChannelPtr(sink), "IDN");
  ASSERT_NE(svc, nullptr);
  EXPECT_NE(pex_find_item(svc, "IBM.N"), nullptr);

  // A dismount that cannot reach the server is a failure too; the channel
  // is released all the same.
  int other = acceptedSink("olga");
  ASSERT_GE(other, 0);
  wipc47ShutdownSession(pex_GetChannelPtr(other)->session, &err);
  PEX_EVENT_INFO d{};
  d.SessionDismount.SessionStatus = PEX_SS_DELETED;
  d.SessionDismount.Text = "bye";
  EXPECT_LT(api_.pexPostEvent(other, PEX_ET_SESSION_DISMOUNT, &d), 0);
  EXPECT_EQ(pex_GetChannelPtr(other), nullptr);
  EXPECT_EQ(api_.pexPostEvent(other, PEX_ET_SESSION_DISMOUNT, &d), -2);
}

}  // namespace

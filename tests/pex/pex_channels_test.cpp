// A sink and the library's own server channel on 127.0.0.1, both driven
// from this thread through pexDispatchEvent: mount and acceptance, service
// information, item streams fanned out to their openers, and the closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PexChannelFixture.h"
#include "support/Watchdog.h"

namespace {

using pextest::ChannelTest;
using pextest::Seen;
using qmx::test::Watchdog;

TEST_F(ChannelTest, SinkIsAcceptedAndSeesItsServices) {
  Watchdog dog(std::chrono::seconds(30), "handshake");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("alice");
  ASSERT_GE(sink, 0);
  // The server heard the sink's user name on its new source channel.
  const Seen* req = find(server_events_, PEX_ET_SESSION_REQ);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->item, "alice");
  EXPECT_EQ(req->tag, sourceChannel());
  EXPECT_NE(req->code, 0) << "a session key was handed out";
  // Acceptance first, then the property changes in their order, then the
  // service.
  std::vector<int> order;
  for (const Seen& s : sink_events_)
    order.push_back(s.type == PEX_ET_PROPERTY_CHANGE ? 100 + s.option : s.type);
  std::vector<int> want = {PEX_ET_SESSION_ACCEPTED, 100, 101, 103, 105, 106, 113, 112, 131,
                           PEX_ET_SERVICE_INFO};
  EXPECT_EQ(order, want);
  const Seen* svc = find(sink_events_, PEX_ET_SERVICE_INFO);
  EXPECT_EQ(svc->service, "IDN");
  EXPECT_EQ(svc->state, PEX_SS_SERVER_UP);
  int16_t version = 0;
  EXPECT_EQ(api_.pexGetProperty(sink, PEX_OPT_MOUNT_VERSION, &version), 0);
  EXPECT_EQ(version, 2);
  int fd = -1;
  EXPECT_EQ(api_.pexGetProperty(sink, PEX_OPT_CHANNEL_FD, &fd), 0);
  EXPECT_GE(fd, 0);
}

TEST_F(ChannelTest, TwoOpenersShareOneStreamAndOnlyTheLastCloseGoesOut) {
  Watchdog dog(std::chrono::seconds(30), "fan-out");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("bob");
  ASSERT_GE(sink, 0);
  sink_events_.clear();
  ASSERT_EQ(openItem(sink, "IBM.N", 11), 0) << pexGetErrorText(sink);
  ASSERT_EQ(openItem(sink, "IBM.N", 22), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_STATUS_OK) == 2; }));
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_IMAGE_REQ), 1) << "two tags, one open request";
  // Each opener gets its image, then its status.
  auto items = only(sink_events_, {PEX_ET_ITEM_IMAGE, PEX_ET_ITEM_STATUS_OK});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].type, PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(items[0].tag, 11);
  EXPECT_EQ(items[0].data, "img:IBM.N");
  EXPECT_EQ(items[1].type, PEX_ET_ITEM_STATUS_OK);
  EXPECT_EQ(items[1].tag, 11);
  EXPECT_EQ(items[2].type, PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(items[2].tag, 22);
  EXPECT_EQ(items[3].tag, 22);

  // Updates and statuses reach both openers.
  int source = sourceChannel();
  const Seen* req = find(server_events_, PEX_ET_IMAGE_REQ);
  ASSERT_EQ(sendUpdate(source, "IBM.N", req->tag, "u1"), 0) << pexGetErrorText(source);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_UPDATE) == 2; }));
  auto updates = only(sink_events_, {PEX_ET_ITEM_UPDATE});
  EXPECT_EQ(updates[0].tag, 11);
  EXPECT_EQ(updates[1].tag, 22);
  EXPECT_EQ(updates[1].data, "u1");
  ASSERT_EQ(sendStatus(source, PEX_ET_ITEM_STATUS_STALE, "IBM.N", req->tag, 0, "slow"), 0)
      << pexGetErrorText(source);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_STATUS_STALE) == 2; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_ITEM_STATUS_STALE)->text, "slow");

  // Closing one opener sends nothing; the last one sends one close.
  ASSERT_EQ(closeTag(sink, "IBM.N", 11), 0) << pexGetErrorText(sink);
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_CLOSE_REQ), 0);
  ASSERT_EQ(closeTag(sink, "IBM.N", 22), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_CLOSE_REQ) == 1; }));
  settle();
  EXPECT_EQ(count(server_events_, PEX_ET_CLOSE_REQ), 1);
  EXPECT_EQ(find(server_events_, PEX_ET_CLOSE_REQ)->item, "IBM.N");
  PEX_SERVICE_RECORD* svc = pex_find_service(pex_GetChannelPtr(sink), "IDN");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->item_count, 0);
}

TEST_F(ChannelTest, StaleImageDeliversTheStatusBeforeTheImage) {
  Watchdog dog(std::chrono::seconds(30), "stale image");
  ASSERT_GE(mountServer(), 0);
  auto_image_ = false;
  int sink = acceptedSink("carol");
  ASSERT_GE(sink, 0);
  sink_events_.clear();
  ASSERT_EQ(openItem(sink, "VOD.L", 7), 0);
  ASSERT_TRUE(pump([&] { return count(server_events_, PEX_ET_IMAGE_REQ) == 1; }));
  const Seen* req = find(server_events_, PEX_ET_IMAGE_REQ);
  ASSERT_EQ(sendImage(sourceChannel(), "VOD.L", req->tag, 1, "stale"), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  auto got = only(sink_events_, {PEX_ET_ITEM_IMAGE, PEX_ET_ITEM_STATUS_STALE});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, PEX_ET_ITEM_STATUS_STALE);
  EXPECT_EQ(got[1].type, PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(got[1].state, PEX_IS_STALE);
  EXPECT_EQ(got[1].tag, 7);
}

}  // namespace

namespace {

TEST_F(ChannelTest, GroupStatusAndMergeReachEveryItemOfTheGroup) {
  Watchdog dog(std::chrono::seconds(30), "groups");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("lena");
  ASSERT_GE(sink, 0);
  ASSERT_EQ(openItem(sink, "A", 1), 0);
  ASSERT_EQ(openItem(sink, "B", 2), 0);
  ASSERT_EQ(openItem(sink, "C", 3), 0);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 3; }));
  // Images put every item into group 5 (the fixture's default).
  PEX_SERVICE_RECORD* svc = pex_find_service(pex_GetChannelPtr(sink), "IDN");
  PEX_GROUP_RECORD* g = pex_find_group(svc, 5);
  ASSERT_NE(g, nullptr);
  int members = 0;
  for (PEX_ITEM_RECORD* i = g->items.first; i != nullptr; i = i->group_next) ++members;
  EXPECT_EQ(members, 3);

  // A group merge moves them all; the emptied group is gone.
  PEX_EVENT_INFO merge{};
  merge.GroupMerge.ServiceName = "IDN";
  merge.GroupMerge.GroupId = 5;
  merge.GroupMerge.IntoGroup = 6;
  ASSERT_EQ(api_.pexPostEvent(sourceChannel(), PEX_ET_GROUP_MERGE, &merge), 0)
      << pexGetErrorText(sourceChannel());
  ASSERT_TRUE(pump([&] { return pex_find_group(svc, 6) != nullptr; }));
  EXPECT_EQ(pex_find_group(svc, 5), nullptr);

  // A group status reaches the openers of every item of the group, even
  // when a handler closes an item on the way.
  sink_events_.clear();
  on_sink_ = [&](int channel, int type, PEX_EVENT_INFO* e) {
    if (type == PEX_ET_ITEM_STATUS_STALE && e->ItemStatus.ClientItemTag == 2) {
      PEX_EVENT_INFO c{};
      c.CloseReq.ServiceName = "IDN";
      c.CloseReq.ItemName = "C";
      c.CloseReq.ClientItemTag = 3;
      EXPECT_EQ(pexPostEvent(channel, PEX_ET_CLOSE_REQ_BY_TAG, &c), 0);
    }
    return static_cast<int>(PEX_EVENT_HANDLED);
  };
  PEX_EVENT_INFO gs{};
  gs.GroupStatus.ServiceName = "IDN";
  gs.GroupStatus.GroupId = 6;
  gs.GroupStatus.Text = "feed slow";
  ASSERT_EQ(api_.pexPostEvent(sourceChannel(), PEX_ET_GROUP_STATUS_STALE, &gs), 0)
      << pexGetErrorText(sourceChannel());
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_STATUS_STALE) >= 2; }));
  settle();
  std::vector<int32_t> tags;
  for (const Seen& s : only(sink_events_, {PEX_ET_ITEM_STATUS_STALE})) tags.push_back(s.tag);
  EXPECT_EQ(tags, (std::vector<int32_t>{1, 2})) << "C was closed before its turn";
  EXPECT_EQ(pex_find_item(svc, "C"), nullptr);
}

}  // namespace

namespace {

TEST_F(ChannelTest, SnapshotImageLeavesNoFreedItemOnTheOpenList) {
  Watchdog dog(std::chrono::seconds(30), "snapshot");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("sam");
  ASSERT_GE(sink, 0);
  // Request type 0: the image is all the opener wants; the item goes with it.
  ASSERT_EQ(openItem(sink, "SNAP", 4, 0), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 1; }));
  PEX_SERVICE_RECORD* svc = pex_find_service(pex_GetChannelPtr(sink), "IDN");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->open_items.first, nullptr);
  EXPECT_EQ(svc->requested_items.first, nullptr);
  EXPECT_EQ(pex_find_item(svc, "SNAP"), nullptr);
  // A streaming open of the same name afterwards works as ever.
  ASSERT_EQ(openItem(sink, "SNAP", 5), 0) << pexGetErrorText(sink);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == 2; }));
  EXPECT_EQ(svc->open_items.first, pex_find_item(svc, "SNAP"));
}

// Item names of many lengths (one byte to the longest the sink reads back
// in a message) in a service that outgrows its first item table: every
// stream is matched to its opener by name, before and after the table is
// rebuilt, and names that are prefixes of one another stay apart.
TEST_F(ChannelTest, ItemsOfEveryNameLengthAreMatchedByNameAcrossTableGrowth) {
  Watchdog dog(std::chrono::seconds(60), "item names");
  ASSERT_GE(mountServer(), 0);
  int sink = acceptedSink("nora");
  ASSERT_GE(sink, 0);
  const int kCount = 300;  // more than the first table's 256 buckets
  const int longest = pex_GetChannelPtr(sink)->parsed_msg.item_name_size;
  ASSERT_GT(longest, 200);
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i) {
    // Lengths 1 .. longest; "N", "NN", ... are prefixes of each other.
    int length = 1 + (i * 37) % longest;
    std::string n(static_cast<size_t>(length), static_cast<char>('A' + i % 26));
    std::string id = std::to_string(i);
    if (length > static_cast<int>(id.size()) + 1) n.replace(n.size() - id.size(), id.size(), id);
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(openItem(sink, names[i].c_str(), static_cast<int32_t>(1000 + i)), 0)
        << pexGetErrorText(sink);
  ASSERT_TRUE(
      pump([&] { return count(sink_events_, PEX_ET_ITEM_IMAGE) == static_cast<int>(names.size()); },
           20000));
  PEX_SERVICE_RECORD* svc = pex_find_service(pex_GetChannelPtr(sink), "IDN");
  ASSERT_NE(svc, nullptr);
  EXPECT_GT(svc->item_table_size, 256) << "the table was rebuilt on the way";
  EXPECT_EQ(svc->item_count, static_cast<int>(names.size()));
  for (const Seen& s : only(sink_events_, {PEX_ET_ITEM_IMAGE})) {
    ASSERT_GE(s.tag, 1000);
    ASSERT_LT(s.tag, 1000 + static_cast<int>(names.size()));
    EXPECT_EQ(s.data, "img:" + names[static_cast<size_t>(s.tag - 1000)]);
  }
  for (const std::string& n : names) {
    PEX_ITEM_RECORD* item = pex_find_item(svc, n.c_str());
    ASSERT_NE(item, nullptr) << n;
    EXPECT_EQ(std::string(item->name), n);
  }
  EXPECT_EQ(pex_find_item(svc, std::string(static_cast<size_t>(longest), 'Q').c_str()), nullptr);

  // An update for every item, sent under the server's request tags, reaches
  // the opener of that name.
  int source = sourceChannel();
  sink_events_.clear();
  for (const Seen& req : only(server_events_, {PEX_ET_IMAGE_REQ}))
    ASSERT_EQ(sendUpdate(source, req.item, req.tag, "u:" + req.item), 0) << pexGetErrorText(source);
  ASSERT_TRUE(pump(
      [&] { return count(sink_events_, PEX_ET_ITEM_UPDATE) == static_cast<int>(names.size()); },
      20000));
  for (const Seen& s : only(sink_events_, {PEX_ET_ITEM_UPDATE}))
    EXPECT_EQ(s.data, "u:" + names[static_cast<size_t>(s.tag - 1000)]);

  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(closeTag(sink, names[i].c_str(), static_cast<int32_t>(1000 + i)), 0)
        << pexGetErrorText(sink);
  EXPECT_EQ(svc->item_count, 0);
  EXPECT_EQ(pex_find_item(svc, names[0].c_str()), nullptr);
}

}  // namespace

namespace {

// The walks over every channel (the recovery pass after each dispatch, the
// delivery of owed events) go on from the channel they handled to the first
// one numbered above it, whatever that channel's handling did to the list:
// its successor while no record went or moved, found from the head after.
TEST_F(ChannelTest, AWalkGoesOnAfterTheHandledNumberWhateverItsStepDid) {
  struct Held {
    Held() { pex_lock(); }
    ~Held() { pex_unlock(); }
  } held;
  auto make = [](int n) { return pex_channel_create(n, PEX_KIND_MESSAGE); };
  PEX_CHANNEL_RECORD* c20 = make(20);
  PEX_CHANNEL_RECORD* c30 = make(30);
  PEX_CHANNEL_RECORD* c40 = make(40);
  ASSERT_TRUE(c20 != nullptr && c30 != nullptr && c40 != nullptr);

  uint64_t step = pex_channel_generation;
  EXPECT_EQ(pex_channel_after(c20, 20, step), c30) << "nothing changed";

  PEX_CHANNEL_RECORD* c25 = make(25);
  EXPECT_EQ(pex_channel_after(c20, 20, step), c25) << "one made after it is walked next";

  step = pex_channel_generation;
  pex_channel_destroy(c25);
  EXPECT_EQ(pex_channel_after(c20, 20, step), c30) << "its successor went";

  step = pex_channel_generation;
  pex_channel_destroy(c20);  // not looked at again
  EXPECT_EQ(pex_channel_after(c20, 20, step), c30) << "it went itself";

  step = pex_channel_generation;
  ASSERT_EQ(pex_LinkMoveInSeqChan(c30, 45), 0);
  EXPECT_EQ(pex_channel_after(c30, 30, step), c40) << "it moved past its successor";

  step = pex_channel_generation;
  EXPECT_EQ(pex_channel_after(c30, 45, step), nullptr) << "the last";
}

}  // namespace

// The simulated server with the project's own sink as its client on
// 127.0.0.1: mount and services, images then updates, closed answers,
// snapshots, closes, inserts acknowledged, refused or left unanswered, and a
// drop that the sink sees as down and up with its items asked for again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "PexSimFixture.h"
#include "busmsg/tline/TlineValidate.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace {

using pexsimtest::PexSimTest;
using pexsimtest::Seen;
using qmx::test::Watchdog;

// Tline text with readable separators: { FS, } GS, | RS, ~ US.
std::string readable(const std::string& record) {
  std::string out;
  for (char c : record) {
    switch (c) {
      case '\x1c':
        out += '{';
        break;
      case '\x1d':
        out += '}';
        break;
      case '\x1e':
        out += '|';
        break;
      case '\x1f':
        out += '~';
        break;
      default:
        out += c;
    }
  }
  return out;
}

TEST_F(PexSimTest, SinkMountsAndSeesEveryConfiguredService) {
  Watchdog dog(std::chrono::seconds(30), "mount");
  auto o = pexsimtest::testOptions();
  o.services = {{"IDN", {"A"}}, {"NEWS", {"*"}}};
  startSim(o);
  mountSink();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SERVICE_INFO) == 2; }));
  EXPECT_EQ(count(PEX_ET_SESSION_ACCEPTED), 1);
  EXPECT_EQ(find(PEX_ET_SERVICE_INFO, 0)->service, "IDN");
  EXPECT_EQ(find(PEX_ET_SERVICE_INFO, 1)->service, "NEWS");
  EXPECT_EQ(find(PEX_ET_SERVICE_INFO, 1)->state, PEX_SS_SERVER_UP);
  EXPECT_EQ(sim_->stats().sessions, 1);
  EXPECT_EQ(sim_->stats().accepted, 1);
}

TEST_F(PexSimTest, OpenItemGetsAnImageThenUpdatesOfTheMovingFields) {
  Watchdog dog(std::chrono::seconds(30), "image and updates");
  startSim();
  mountSink();
  ASSERT_EQ(open("IBM.N", 7), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  const Seen image = *find(PEX_ET_ITEM_IMAGE);
  EXPECT_EQ(image.tag, 7);
  EXPECT_EQ(image.service, "IDN");
  EXPECT_EQ(image.item, "IBM.N");
  EXPECT_EQ(count(PEX_ET_ITEM_UPDATE), 0) << "no update before the first round";
  // An image is a whole Tline item record: every field of the dictionary
  // but the binary ones, in dictionary order.
  std::string text = readable(image.data);
  EXPECT_EQ(text.rfind("{316}IBM.N|1~62|3~", 0), 0u) << text;
  for (const char* fid : {"|4~", "|6~", "|7~", "|15~", "|16~", "|18~", "|22~", "|25~", "|32~",
                          "|35~", "|50~", "|-2~"})
    EXPECT_NE(text.find(fid), std::string::npos) << fid << " in " << text;
  EXPECT_EQ(text.back(), '{');

  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 2; }));
  const Seen u1 = *find(PEX_ET_ITEM_UPDATE, 0);
  const Seen u2 = *find(PEX_ET_ITEM_UPDATE, 1);
  EXPECT_EQ(u1.tag, 7);
  std::string t1 = readable(u1.data);
  EXPECT_EQ(t1.rfind("{316}IBM.N|6~", 0), 0u) << t1;
  // Updates leave out what does not move (permission, names, enumerations,
  // the date).
  for (const char* fid : {"|1~", "|3~", "|4~", "|15~", "|16~", "|50~"})
    EXPECT_EQ(t1.find(fid), std::string::npos) << fid << " in " << t1;
  EXPECT_NE(u1.data, u2.data) << "the second round moves the prices";
  EXPECT_EQ(sim_->stats().updates, 2u);
}

TEST_F(PexSimTest, FullSpeedStreamsRoundsBackToBackAndWaitsForASinkThatDoesNotRead) {
  // A round of 200 updates can need more output buffers than a sink that
  // stopped reading leaves room for: the round stops there and goes on where
  // it stopped once the sink reads again, so no update is lost or doubled.
  Watchdog dog(std::chrono::seconds(60), "full speed");
  auto o = pexsimtest::testOptions();
  o.services = {{"IDN", {"*"}}};
  o.fullSpeed = true;
  o.rate = 0;  // ignored at full speed
  startSim(o);
  mountSink();
  const int kItems = 200;
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(open(("ITEM" + std::to_string(i)).c_str(), i + 1), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == kItems; }, 20000));
  // Rounds sent while the items were being opened had fewer of them.
  const qmx::pexsim::PexSimStats all = sim_->stats();
  ASSERT_EQ(all.openItems, kItems);
  // Streaming with no call asking for a round.
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 5 * kItems; }, 20000));

  // The sink stops reading: once the socket is full the server sends no
  // more rounds, and no update it posted failed for want of a buffer.
  uint64_t last = sim_->stats().rounds;
  int unchanged = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (unchanged < 300 && std::chrono::steady_clock::now() < until) {
    sim_->turn(0);
    uint64_t now = sim_->stats().rounds;
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  ASSERT_EQ(unchanged, 300) << "rounds went on while the sink read nothing: " << last;
  const qmx::pexsim::PexSimStats held = sim_->stats();
  EXPECT_EQ(held.updatesFailed, 0u) << "an update of a round could not be posted (see stderr)";
  EXPECT_LT(held.updatesPending, static_cast<uint64_t>(kItems));
  EXPECT_EQ(held.updates + held.updatesPending - all.updates - all.updatesPending,
            (held.rounds - all.rounds) * kItems)
      << "every update of every round was posted or waits for room";

  // Reading again, the sink gets what was held and the rounds go on.
  events_.clear();
  ASSERT_TRUE(pump([&] { return sim_->stats().rounds > held.rounds + 3; }, 20000));
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 3 * kItems; }, 20000));
  const qmx::pexsim::PexSimStats going = sim_->stats();
  EXPECT_EQ(going.updates + going.updatesPending - all.updates - all.updatesPending,
            (going.rounds - all.rounds) * kItems);
  EXPECT_EQ(going.updatesFailed, 0u);

  // Switched off, the rounds stop; switched on again, they resume.
  sim_->setFullSpeed(false);
  settle(200);
  const uint64_t stopped = sim_->stats().rounds;
  settle(200);
  EXPECT_EQ(sim_->stats().rounds, stopped);
  sim_->setFullSpeed(true);
  ASSERT_TRUE(pump([&] { return sim_->stats().rounds > stopped + 3; }, 20000));
}

// The value of the integer field `fid` in a Tline record, or -1.
long long fieldValue(const std::string& record, int fid) {
  const std::string tag = "\x1e" + std::to_string(fid) + "\x1f";
  const size_t at = record.find(tag);
  return at == std::string::npos ? -1 : std::atoll(record.c_str() + at + tag.size());
}

// What a sink saw of each item against a field that grows by 10 with every
// round: the jumps that came after a stale status and a fresh image, and
// those that came unsaid.
struct Jumps {
  int told = 0;
  int untold = 0;
  int staleThenUpdate = 0;  // an update between a stale status and the fresh image
  std::string firstUntold;
};

Jumps jumpsOf(const std::vector<Seen>& events, int fid) {
  struct Item {
    long long last = -1;
    bool stale = false;
  };
  std::map<int32_t, Item> items;
  Jumps j;
  for (const Seen& e : events) {
    Item& it = items[e.tag];
    if (e.type == PEX_ET_ITEM_STATUS_STALE) {
      it.stale = true;
    } else if (e.type == PEX_ET_ITEM_IMAGE || e.type == PEX_ET_ITEM_UPDATE) {
      const long long v = fieldValue(e.data, fid);
      if (e.type == PEX_ET_ITEM_UPDATE && it.stale) ++j.staleThenUpdate;
      if (it.last >= 0 && v != it.last + 10 && (e.type == PEX_ET_ITEM_UPDATE || v != it.last)) {
        if (it.stale && e.type == PEX_ET_ITEM_IMAGE) {
          ++j.told;
        } else if (++j.untold == 1) {
          j.firstUntold = "tag " + std::to_string(e.tag) + ": " + std::to_string(it.last) +
                          " then " + std::to_string(v);
        }
      }
      if (e.type == PEX_ET_ITEM_IMAGE) it.stale = false;
      it.last = v;
    }
  }
  return j;
}

TEST_F(PexSimTest, ASinkThatFallsBehindHearsEachLossAsStaleThenGetsAFreshImage) {
  // With a session's output buffers full the server cannot queue an update.
  // It never drops one unsaid: the item is told stale, nothing more of it
  // goes out, and once the sink has taken what was queued the item gets a
  // fresh image with the current values; then its updates go on.
  Watchdog dog(std::chrono::seconds(60), "losses told");
  auto o = pexsimtest::testOptions();
  o.services = {{"IDN", {"*"}}};
  o.outBuffers = 4;
  startSim(o);
  mountSink();
  int fid = -1;
  for (const auto& f : sim_->catalog().fields())
    if (f.kind == 1 && f.fid != 1) fid = f.fid;
  ASSERT_GT(fid, 0) << "the dictionary has no integer field";
  const int kItems = 50;
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(open(("L" + std::to_string(i)).c_str(), i + 1), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == kItems; }, 20000));
  for (int r = 0; r < 3; ++r) {
    sim_->publishNow();
    ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == (r + 1) * kItems; }));
  }
  EXPECT_EQ(sim_->stats().updatesLost, 0u) << "a sink that keeps up loses nothing";

  // The sink stops reading; rounds go on until the socket and the session's
  // buffers are full, updates are lost, and every item waits to be told.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sim_->stats().updatesWithheld < 2u * kItems && std::chrono::steady_clock::now() < until) {
    sim_->publishNow();
    sim_->turn(0);
  }
  const qmx::pexsim::PexSimStats held = sim_->stats();
  ASSERT_GE(held.updatesWithheld, 2u * kItems) << "lost " << held.updatesLost;
  EXPECT_GE(held.updatesLost, static_cast<uint64_t>(kItems));
  EXPECT_EQ(held.updatesFailed, 0u);

  // Reading again: every item that lost hears it, then has its fresh image.
  ASSERT_TRUE(pump(
      [&] {
        const qmx::pexsim::PexSimStats s = sim_->stats();
        return s.lossesTold == static_cast<uint64_t>(kItems) && s.refreshes == s.lossesTold;
      },
      20000))
      << "stale told " << sim_->stats().lossesTold << ", fresh images " << sim_->stats().refreshes;
  // And the stream goes on for every item.
  const int before = count(PEX_ET_ITEM_UPDATE);
  for (int r = 0; r < 3; ++r) {
    sim_->publishNow();
    ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == before + (r + 1) * kItems; }));
  }
  EXPECT_EQ(count(PEX_ET_ITEM_STATUS_STALE), kItems);
  const Jumps j = jumpsOf(events_, fid);
  EXPECT_EQ(j.untold, 0) << "first: " << j.firstUntold;
  EXPECT_EQ(j.staleThenUpdate, 0);
  EXPECT_EQ(j.told, kItems);
  for (const Seen& e : events_)
    if (e.type == PEX_ET_ITEM_STATUS_STALE) {
      EXPECT_EQ(e.text, "Updates lost: the client fell behind");
      break;
    }
}

TEST_F(PexSimTest, RequestsTheServerCannotServeAreClosedWithAReason) {
  Watchdog dog(std::chrono::seconds(30), "closed");
  startSim();
  mountSink();
  ASSERT_EQ(open("NOPE.X", 3), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_STATUS_CLOSED) == 1; }));
  const Seen* closed = find(PEX_ET_ITEM_STATUS_CLOSED);
  EXPECT_EQ(closed->tag, 3);
  EXPECT_EQ(closed->item, "NOPE.X");
  EXPECT_EQ(closed->text, "Item not found");
  EXPECT_EQ(count(PEX_ET_ITEM_IMAGE), 0);
  EXPECT_EQ(sim_->stats().openItems, 0);
  sim_->publishNow();
  settle();
  EXPECT_EQ(count(PEX_ET_ITEM_UPDATE), 0);
}

TEST_F(PexSimTest, SnapshotGetsAnImageAndNoStream) {
  Watchdog dog(std::chrono::seconds(30), "snapshot");
  startSim();
  mountSink();
  ASSERT_EQ(open("VOD.L", 4, "IDN", 0), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  EXPECT_EQ(sim_->stats().openItems, 0);
  sim_->publishNow();
  settle();
  EXPECT_EQ(count(PEX_ET_ITEM_UPDATE), 0);
}

TEST_F(PexSimTest, ClosedItemGetsNoMoreUpdates) {
  Watchdog dog(std::chrono::seconds(30), "close");
  startSim();
  mountSink();
  ASSERT_EQ(open("IBM.N", 1), 0);
  ASSERT_EQ(open("VOD.L", 2), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 2; }));
  EXPECT_EQ(sim_->stats().openItems, 2);
  PEX_EVENT_INFO c{};
  c.CloseReq.ServiceName = "IDN";
  c.CloseReq.ItemName = "IBM.N";
  c.CloseReq.ClientItemTag = 1;
  ASSERT_EQ(api_.pexPostEvent(sink_, PEX_ET_CLOSE_REQ_BY_TAG, &c), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return sim_->stats().openItems == 1; }));
  events_.clear();
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  settle();
  ASSERT_EQ(count(PEX_ET_ITEM_UPDATE), 1);
  EXPECT_EQ(find(PEX_ET_ITEM_UPDATE)->item, "VOD.L");
}

TEST_F(PexSimTest, InsertsAreAcknowledgedRefusedOrLeftUnanswered) {
  Watchdog dog(std::chrono::seconds(30), "inserts");
  startSim();
  mountSink();
  struct Row {
    int line;
    const char* name;
    int32_t tag;
    int want;  // event type, or -1 for no answer
    int code;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "IBM.N",       41, PEX_ET_INSERT_ACK, 0},                      // ordinary insert
      {__LINE__, "NAK.IBM",     42, PEX_ET_INSERT_NAK, PEX_INS_DENIED_BY_SRC},  // refused by name
      {__LINE__, "NORESP.IBM",  43, -1, 0},                                     // never answered
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    events_.clear();
    static const char kData[] =
        "\x1c"
        "316\x1dIBM.N\x1e"
        "6\x1f"
        "1.5\x1c";
    PEX_EVENT_INFO in{};
    in.Insert.ServiceName = "IDN";
    in.Insert.InsertName = r.name;
    in.Insert.InsertTag = r.tag;
    in.Insert.Data = kData;
    in.Insert.DataLength = sizeof kData - 1;
    ASSERT_EQ(api_.pexPostEvent(sink_, PEX_ET_INSERT, &in), 0) << pexGetErrorText(sink_);
    if (r.want < 0) {
      ASSERT_TRUE(pump([&] { return sim_->stats().insertsIgnored == 1; }));
      settle();
      EXPECT_EQ(count(PEX_ET_INSERT_ACK) + count(PEX_ET_INSERT_NAK), 0);
      continue;
    }
    ASSERT_TRUE(pump([&] { return count(r.want) == 1; }));
    const Seen* got = find(r.want);
    EXPECT_EQ(got->tag, r.tag) << "the insert tag comes back";
    EXPECT_EQ(got->item, r.name);
    if (r.want == PEX_ET_INSERT_NAK) {
      EXPECT_EQ(got->code, r.code);
    }
  }
  EXPECT_EQ(sim_->stats().insertsAcked, 1u);
  EXPECT_EQ(sim_->stats().insertsRefused, 1u);
}

TEST_F(PexSimTest, DroppedSessionComesBackAndItsItemsAreAskedForAgain) {
  Watchdog dog(std::chrono::seconds(30), "drop");
  startSim();
  mountSink();
  ASSERT_EQ(open("IBM.N", 5), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  events_.clear();

  sim_->dropSessions();
  // Down: the item goes stale and the sink reports the lost channel ...
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  EXPECT_EQ(count(PEX_ET_ITEM_STATUS_STALE), 1);
  // ... then up: it remounts, the server accepts it again, and the item is
  // asked for again and gets a fresh image; updates resume.
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  EXPECT_EQ(find(PEX_ET_ITEM_IMAGE)->tag, 5);
  EXPECT_EQ(sim_->stats().accepted, 2);
  EXPECT_EQ(sim_->stats().openItems, 1);
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  EXPECT_EQ(find(PEX_ET_ITEM_UPDATE)->tag, 5);
}

TEST_F(PexSimTest, DownRefusesConnectionsUntilUpOnTheSamePort) {
  Watchdog dog(std::chrono::seconds(30), "down and up");
  // The server comes back on its port while the sink reconnects to it: a
  // port the kernel never hands out by itself.
  auto o = pexsimtest::testOptions();
  o.port = qmx::test::freePort();
  startSim(o);
  int port = sim_->port();
  ASSERT_EQ(port, o.port);
  mountSink();
  ASSERT_EQ(open("EUR=", 9), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  events_.clear();
  sim_->setDown(true);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  EXPECT_FALSE(sim_->stats().listening);
  settle(300);
  EXPECT_EQ(count(PEX_ET_ITEM_IMAGE), 0) << "nothing answers while down";
  EXPECT_EQ(sim_->stats().accepted, 1);

  sim_->setDown(false);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }, 20000));
  EXPECT_EQ(sim_->port(), port);
  EXPECT_TRUE(sim_->stats().listening);
  EXPECT_EQ(find(PEX_ET_ITEM_IMAGE)->tag, 9);
}

TEST_F(PexSimTest, StartRefusesWhatItCannotServe) {
  struct Row {
    int line;
    std::function<void(qmx::pexsim::PexSimOptions&)> change;
    const char* text;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](auto& o) { o.services.clear(); },                "no service"},
      {__LINE__, [](auto& o) { o.fieldFile = "/nonexistent/a"; },    "cannot open dictionary file /nonexistent/a"},
      {__LINE__, [](auto& o) { o.enumFile = "/"; },                  "is not a regular file"},
      {__LINE__, [](auto& o) { o.port = 70000; },                    "port out of range"},
      {__LINE__, [](auto& o) { o.bindAddress = "localhost"; },       "cannot listen on address localhost"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto o = pexsimtest::testOptions();
    r.change(o);
    qmx::pexsim::PexSimServer sim(o);
    std::string error;
    EXPECT_EQ(sim.start(&error), -1);
    EXPECT_NE(error.find(r.text), std::string::npos) << error;
  }
  // A port another server holds is reported, not taken over.
  startSim();
  auto o = pexsimtest::testOptions();
  o.port = sim_->port();
  qmx::pexsim::PexSimServer second(o);
  std::string error;
  EXPECT_EQ(second.start(&error), -1);
  // One line with the system's reason, not the source/sink library's report.
  EXPECT_EQ(error,
            "cannot listen on 127.0.0.1:" + std::to_string(o.port) + ": Address already in use");
}

TEST_F(PexSimTest, ItemStatusesReachTheOpenersAndCloseEndsTheStream) {
  Watchdog dog(std::chrono::seconds(30), "item statuses");
  startSim();
  mountSink();
  ASSERT_EQ(open("IBM.N", 8), 0);
  ASSERT_EQ(open("VOD.L", 9), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 2; }));
  struct Row {
    int line;
    qmx::pexsim::PexSimItemState state;
    const char* text;
    int want;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, qmx::pexsim::PexSimItemState::kStale,  "feed slow",  PEX_ET_ITEM_STATUS_STALE},
      {__LINE__, qmx::pexsim::PexSimItemState::kOk,     "",           PEX_ET_ITEM_STATUS_OK},
      {__LINE__, qmx::pexsim::PexSimItemState::kClosed, "withdrawn",  PEX_ET_ITEM_STATUS_CLOSED},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    events_.clear();
    sim_->sendItemStatus("IDN", "IBM.N", r.state, r.text);
    ASSERT_TRUE(pump([&] { return count(r.want) == 1; }));
    const Seen* got = find(r.want);
    EXPECT_EQ(got->tag, 8);
    EXPECT_EQ(got->item, "IBM.N");
    EXPECT_EQ(got->text, r.text);
  }
  // The closed item streams no more; the other one goes on.
  EXPECT_EQ(sim_->stats().openItems, 1);
  events_.clear();
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
  settle();
  EXPECT_EQ(count(PEX_ET_ITEM_UPDATE), 1);
  EXPECT_EQ(find(PEX_ET_ITEM_UPDATE)->tag, 9);
}

TEST_F(PexSimTest, StoppedAndStartedAgainTheServerComesBackOnItsPorts) {
  Watchdog dog(std::chrono::seconds(30), "restart");
  auto o = pexsimtest::testOptions();
  o.port = qmx::test::freePort();
  o.bePort = qmx::test::freePort();
  startSim(o);
  int port = sim_->port(), bePort = sim_->bePort();
  ASSERT_EQ(port, o.port);
  ASSERT_EQ(bePort, o.bePort);
  mountSink();
  ASSERT_EQ(open("IBM.N", 3), 0);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }));
  events_.clear();
  sim_->stop();
  EXPECT_FALSE(sim_->stats().listening);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  std::string error;
  ASSERT_EQ(sim_->start(&error), 0) << error;
  EXPECT_EQ(sim_->port(), port);
  EXPECT_EQ(sim_->bePort(), bePort);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 1; }, 20000));
  EXPECT_EQ(find(PEX_ET_ITEM_IMAGE)->tag, 3);
  sim_->publishNow();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) == 1; }));
}

}  // namespace

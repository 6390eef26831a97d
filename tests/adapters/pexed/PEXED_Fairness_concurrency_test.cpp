// One adapter thread serving several connections, each on a simulated server
// of its own (a child process, so the servers share no library lock with the
// adapter) that streams as fast as its socket takes: every connection gets
// its share of the updates, and a connection's keep-alive does not lapse
// while another floods.
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/pexed_test_util.h"
#include "support/PexSimProcess.h"

namespace pexedtest {
namespace {

constexpr int kItems = 50;
// The keep-alive test moves the clock one step at a time, and only as far as
// what the adapter and the quiet server did in real time allows: a lapse (three
// ping intervals, 9 s of the clock) takes nine steps in which the quiet
// connection is not read, however slow the machine.
constexpr int kClockStepMs = 1000;
constexpr int kClockSteps = 30;
// Items per connection where the servers stream as fast as they can.
constexpr int kManyItems = 150;
// A connection serves fewer updates than this share of the mean: starved.
constexpr double kLeastShareOfMean = 0.5;
// The longest wait for what the adapter answers while servers flood it:
// requests, the services coming up, and the closes at the end, which on a
// loaded machine take seconds behind full-speed floods.
constexpr int kAnswerMs = 15000;

long total(const std::map<std::string, long>& counts) {
  long n = 0;
  for (const auto& c : counts) n += c.second;
  return n;
}

class FairnessTest : public ::testing::Test {
 protected:
  struct Link {
    std::unique_ptr<qmx::test::PexSimProcess> sim;
    Connection* conn = nullptr;
    SafeClient client;
    std::string name;
  };

  // One connection per rate ("max": full speed), all on the one adapter,
  // with `items` items each.
  void start(const std::vector<std::string>& rates, int items = kItems) {
    items_ = items;
    std::string config = messageFileConfig();
    for (size_t i = 0; i < rates.size(); ++i) {
      auto link = std::make_unique<Link>();
      link->name = "C" + std::to_string(i + 1);
      link->sim = std::make_unique<qmx::test::PexSimProcess>(
          PEXSIM_PROGRAM,
          std::vector<std::string>{"--service", "IDN:*", "--rate", rates[i], "--ping", "3"},
          qmx::test::sourceRoot());
      ASSERT_GT(link->sim->port(), 0) << "pexsim did not start";
      config += connectionConfig(link->name, link->sim->port(),
                                 "Connections\\" + link->name + "\\pingInterval = 3\n");
      links_.push_back(std::move(link));
    }
    world_ = std::make_unique<qmx::test::ConnWorld>(config);
    sl::PEXED_Connection::registerWithConnectionFactory();
    for (auto& l : links_) {
      l->conn = Connection::acquire(QMX_String(l->name.c_str()), nullptr, nullptr, nullptr,
                                    qmx::common::EventSourceFactory::Throughput);
      ASSERT_NE(l->conn, nullptr);
      // A session that dispatches at once: nothing holds the stream back.
      l->client.releaseItemEvents();
      auto* m = new sl::ConnectionCapabilitiesOpenReqMsg;
      m->setConnectionPtr(l->conn);
      m->setConnectionClientPtr(&l->client);
      put(*l, m);
    }
    // The service comes up in its own event after the connection: an item
    // asked for before that is refused and never gets its image.
    for (auto& l : links_) {
      ASSERT_TRUE(advancingUntil(
          [&] {
            return l->client.hasStatus(1, "Connection initialization succeded") &&
                   serviceIsUp(l->client, "IDN");
          },
          kAnswerMs))
          << l->name;
    }
    // The servers that do not flood answer every item first; then the
    // floods begin.
    for (size_t i = 0; i < links_.size(); ++i) {
      if (rates[i] == "max") continue;
      Link& l = *links_[i];
      for (int k = 0; k < items_; ++k) subscribe(l, l.name + ".I" + std::to_string(k));
      ASSERT_TRUE(advancingUntil(
          [&] { return l.client.releasedImages().size() == static_cast<size_t>(items_); },
          kAnswerMs))
          << l.name << " has images of " << l.client.releasedImages().size() << " items";
    }
    for (size_t i = 0; i < links_.size(); ++i) {
      if (rates[i] != "max") continue;
      for (int k = 0; k < items_; ++k)
        subscribe(*links_[i], links_[i]->name + ".I" + std::to_string(k));
    }
  }

  void TearDown() override {
    for (auto& l : links_) {
      if (l->conn == nullptr) continue;
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(l->conn);
      m->setConnectionClientPtr(&l->client);
      put(*l, m);
      EXPECT_TRUE(PexedTestPeer::waitFor(
          [&] { return l->client.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > 0; },
          kAnswerMs));
    }
    for (auto& l : links_)
      if (l->conn != nullptr) l->conn->release();
    // The sinks go once their servers have answered the dismounts.
    EXPECT_TRUE(PexedTestPeer::waitFor(
        [] {
          pex_lock();
          bool sink = false;
          for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
            sink = sink || c->kind == PEX_KIND_SINK;
          pex_unlock();
          return !sink;
        },
        kAnswerMs));
    handles_.clear();
    links_.clear();  // the servers end
    world_.reset();
  }

  void put(Link& l, Message* m) {
    SmartPtr<Message> msg(m);
    l.conn->put(msg);
  }

  void subscribe(Link& l, const std::string& item) {
    SmartPtr<qmx::common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    sl::MarketDataItemSub sub;
    sub.setServiceName(QMX_String("IDN"));
    sub.setItemName(QMX_String(item.c_str()));
    h->setInterestSpec(sub);
    auto* m = new sl::MarketDataSubOpenReqMsg;
    m->setConnectionPtr(l.conn);
    m->setConnectionClientPtr(&l.client);
    m->setHandleInt(h);
    m->setServiceName(QMX_String("IDN"));
    m->setItemName(QMX_String(item.c_str()));
    put(l, m);
    handles_.push_back(h);
  }

  // Waits for `cond` while the test clock keeps pace with real time (the
  // adapter's callouts, mounts among them, come due). It never runs ahead:
  // connections already up hear their servers' pings on real time, so a slow
  // start of another connection cannot lapse their keep-alives. Nor does it
  // stand still: the servers keep their side of each keep-alive on real
  // time, and a connection answers their pings and sends its own only as
  // its clock moves, so a long wait on a frozen clock lapses it at the
  // server.
  bool advancingUntil(const std::function<bool()>& cond, int ms) {
    auto last = std::chrono::steady_clock::now();
    return PexedTestPeer::waitFor(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
          if (step.count() >= 50) {
            world_->clock().advanceMs(static_cast<int>(step.count()));
            last = now;
          }
          return cond();
        },
        ms);
  }

  std::vector<long> updates() {
    std::vector<long> out;
    for (auto& l : links_) out.push_back(total(l->client.releasedUpdates()));
    return out;
  }

  std::string statuses(Link& l) {
    std::string out = " statuses:";
    for (auto& st : l.client.statuses())
      out += " [" + std::to_string(st.first) + " " + st.second + "]";
    return out;
  }

  // A status other than up after the connection first came up.
  bool wentDown(Link& l) {
    bool up = false;
    for (auto& s : l.client.statuses()) {
      if (up && s.first != 1) return true;
      up = up || s.first == 1;
    }
    return false;
  }

  int items_ = kItems;
  std::vector<std::unique_ptr<Link>> links_;
  std::unique_ptr<qmx::test::ConnWorld> world_;
  SmartPtr<qmx::common::HandleTable> table_ = qmx::common::HandleTable::acquire();
  qmx::test::StubHandler handler_;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> handles_;
};

TEST_F(FairnessTest, FullSpeedServersShareTheAdapterThread) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "fair shares");
  ASSERT_NO_FATAL_FAILURE(start({"max", "max", "max"}, kManyItems));
  // Past the start (every item has its image, unless a connection
  // starves), over a window of a second: every connection's updates against
  // the mean of all.
  advancingUntil(
      [&] {
        for (auto& l : links_)
          if (l->client.releasedImages().size() < static_cast<size_t>(items_)) return false;
        return true;
      },
      10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A window in which a server the loaded machine did not run sent less is
  // not the adapter's doing: the window is measured again, a few times at
  // most. An adapter that starves a connection starves it in every window,
  // and that connection's bytes wait unread in its socket; a connection with
  // a small share and nothing unread had a server that fell behind, and the
  // adapter kept up with it.
  std::string shares;
  bool fair = false;
  for (int window = 0; window < 10 && !fair; ++window) {
    const std::vector<long> before = updates();
    // The clock keeps pace, so keep-alives go on as they would.
    advancingUntil([] { return false; }, 1000);
    const std::vector<long> after = updates();
    long sum = 0;
    for (size_t i = 0; i < before.size(); ++i) sum += after[i] - before[i];
    const double mean = static_cast<double>(sum) / static_cast<double>(before.size());
    shares += "\n  window " + std::to_string(window + 1) + ":";
    fair = sum > 3000;
    for (size_t i = 0; i < before.size(); ++i) {
      const long got = after[i] - before[i];
      const int fd =
          static_cast<sl::PEXED_ConnectionImpl*>(links_[i]->conn)->getChannelDescriptor();
      int unread = 0;
      if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
      shares += " " + links_[i]->name + " " + std::to_string(got) + " (unread bytes " +
                std::to_string(unread) + ")";
      fair = fair && (static_cast<double>(got) >= kLeastShareOfMean * mean || unread == 0);
    }
  }
  EXPECT_TRUE(fair) << "in no window did every connection get at least half the mean of updates, "
                       "or the servers hardly streamed:"
                    << shares;
  for (auto& l : links_) EXPECT_FALSE(wentDown(*l)) << l->name << statuses(*l);
}

// While a connection floods, the adapter goes from one pass to the next
// without waiting; a request put meanwhile is still served in its turn.
TEST_F(FairnessTest, RequestsAreServedWhileAConnectionFloods) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "requests under a flood");
  ASSERT_NO_FATAL_FAILURE(start({"max"}));
  Link& flood = *links_[0];
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return total(flood.client.releasedUpdates()) > 20 * kItems; }, kAnswerMs))
      << "the server did not flood";
  const size_t before = flood.client.releasedImages().size();
  for (int k = 0; k < 5; ++k) subscribe(flood, "LATE.I" + std::to_string(k));
  EXPECT_TRUE(PexedTestPeer::waitFor(
      [&] { return flood.client.releasedImages().size() >= before + 5; }, kAnswerMs))
      << "images of late items: " << flood.client.releasedImages().size() - before;
  EXPECT_FALSE(wentDown(flood));
}

TEST_F(FairnessTest, AKeepAliveDoesNotLapseWhileAnotherConnectionFloods) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "keep-alive under a flood");
  // C1 and C2 flood; C3's server sends a round of updates 20 times a
  // second, so C3 hears from its server every 50 ms of real time, as long
  // as the adapter reads it.
  ASSERT_NO_FATAL_FAILURE(start({"max", "max", "20"}));
  Link& flood = *links_[0];
  Link& quiet = *links_[2];
  Link& other = *links_[1];
  const int quietFd = static_cast<sl::PEXED_ConnectionImpl*>(quiet.conn)->getChannelDescriptor();
  ASSERT_GE(quietFd, 0);
  const long floodBefore = total(flood.client.releasedUpdates());
  const long quietBefore = total(quiet.client.releasedUpdates());
  auto floodOf = [&](Link& l) { return total(l.client.releasedUpdates()); };
  auto quietUpdates = [&] { return total(quiet.client.releasedUpdates()); };
  // Bytes from the quiet server that the adapter has not read yet.
  auto quietWaiting = [&] {
    int n = 0;
    return ioctl(quietFd, FIONREAD, &n) == 0 && n > 0;
  };
  // The clock takes a step when, since the last one, every connection got
  // updates (the adapter thread and all three servers ran; a stall of any of
  // them holds the clock, so no connection's keep-alive lapses on a
  // stall of the machine); or when the
  // quiet server's bytes have waited unread while the floods got several
  // passes' worth of messages (the quiet connection starves, and its
  // keep-alive is to be seen lapsing).
  const long starvedLead = 4 * sl::AdapterSkeleton::kDispatchBudget;
  long floodAt = floodOf(flood);
  long otherAt = floodOf(other);
  long quietAt = quietUpdates();
  long starvedFrom = -1;  // the floods' count when quiet bytes were first seen waiting
  int steps = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((steps < kClockSteps || quietUpdates() - quietBefore < 10 * kItems) &&
         std::chrono::steady_clock::now() < deadline && !wentDown(quiet)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long f1 = floodOf(flood);
    const long f2 = floodOf(other);
    const long f = f1 + f2;
    const long q = quietUpdates();
    const bool waiting = quietWaiting();
    if (q != quietAt || !waiting)
      starvedFrom = -1;
    else if (starvedFrom < 0)
      starvedFrom = f;
    const bool served = q > quietAt && f1 > floodAt && f2 > otherAt;
    const bool starved = starvedFrom >= 0 && f - starvedFrom > starvedLead;
    if (!served && !starved) continue;
    world_->clock().advanceMs(kClockStepMs);
    ++steps;
    floodAt = f1;
    otherAt = f2;
    quietAt = q;
    if (starved) starvedFrom = f;
  }
  EXPECT_FALSE(wentDown(quiet)) << "the quiet connection's keep-alive lapsed after " << steps
                                << " steps" << statuses(quiet);
  EXPECT_FALSE(wentDown(*links_[0])) << statuses(*links_[0]);
  EXPECT_FALSE(wentDown(*links_[1])) << statuses(*links_[1]);
  const long floodGot = total(flood.client.releasedUpdates()) - floodBefore;
  const long quietGot = total(quiet.client.releasedUpdates()) - quietBefore;
  // 20 rounds a second of kItems updates for the quiet one; the flood many
  // times that.
  EXPECT_GE(quietGot, 10 * kItems) << "flood " << floodGot << ", clock steps " << steps;
  EXPECT_GT(floodGot, quietGot) << "C1 did not flood";
}

}  // namespace
}  // namespace pexedtest

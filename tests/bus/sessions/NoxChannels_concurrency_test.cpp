// The channel multiplexer against the channel-server peer on its own thread,
// over each link type and channel protocol: subscribes, deliveries,
// publications, server errors, reconnection and the shared-memory limits.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxComShmem.h"
#include "bus/sessions/NoxComSocket.h"
#include "busmsg/runtime/NoxPrint.h"
#include "support/TempDir.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/ChannelServerPeer.h"

namespace qmx {
namespace nox {
namespace {

using test::ChannelServer;
using test::ChannelServerPeer;
using test::ChannelServerStats;

// Runs loop cycles until `cond` holds (false after `ms` of real time).
bool pump(NoxSession& s, const std::function<bool()>& cond, int ms = 5000) {
  // Real time bounds the wait. It is checked between cycles, so one long cycle is not cut short,
  // and a condition that already holds returns true without cycling at all.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The timer's closure is the address of this local, so a pending timer has to be removed on both
  // ways out. Otherwise its callback would write into a stack frame that is gone.
  _NoxEventId* tick = nullptr;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) {
      if (tick) s.RemoveTimer(tick);
      return false;
    }
    // A null handle means that no tick is pending, so at most one is outstanding. The tick gets
    // the loop out of its wait about every 5 ms, because many conditions watch the peer's thread,
    // whose progress need not raise an event in this session.
    if (!tick)
      s.AddTimer(
          &tick, 5, [](void* c, _NoxEventId*) { *static_cast<_NoxEventId**>(c) = nullptr; }, &tick);
    s.MainLoopCycle();
  }
  if (tick) s.RemoveTimer(tick);
  return true;
}

// The two vectors grow together: order[i] is the id of the client that received data[i]. Clients
// of one test share a single object, which is what makes the delivery order between them visible.
struct Received {
  std::vector<std::string> data;
  std::vector<int> order;
};

// The user pointer given to Subscribe, so it has to outlive the subscription. `self` points at the
// test's variable and not at the address copy, because the copy exists only once Subscribe has
// returned.
struct Client {
  Received* got;
  int id;
  ChannelValue** self = nullptr;  // unsubscribes itself when set
  NoxChannels* channels = nullptr;
};

void onData(void* data, unsigned len, void* user) {
  auto* c = static_cast<Client*>(user);
  // The length is passed on explicitly, since the payload may hold zero bytes, as the pattern in
  // the large-data test does.
  c->got->data.emplace_back(static_cast<char*>(data), len);
  c->got->order.push_back(c->id);
  // Unsubscribing here happens in the middle of a delivery, while the multiplexer may still have
  // further clients to call. Clearing the test's variable afterwards keeps a later call from
  // unsubscribing the same copy twice.
  if (c->self && *c->self) {
    c->channels->Unsubscribe(*c->self);
    *c->self = nullptr;
  }
}

// Kept at namespace scope because the pipe error handler gets no user pointer to carry a test's
// own object. SetUp empties both vectors, so index 0 is the first report of the current test.
std::vector<std::pair<int, int>> statuses;
std::vector<std::pair<unsigned, int>> pipeErrors;
void onStatus(void*, int stack, int code) { statuses.emplace_back(stack, code); }
void onPipeError(unsigned ref, int code) { pipeErrors.emplace_back(ref, code); }

// Builds the address in the caller's buffer, so the result lives as long as `raw`, and a second
// call on the same buffer overwrites the first address. The selector decides the kind: 0x15810000
// has the top bit of byte 2 set and is broadcast, 0x15000005 has 0 there and is point-to-point.
ChannelValue* broadcast(uint8_t* raw, uint32_t sel) {
  auto* cv = reinterpret_cast<ChannelValue*>(raw);
  const uint8_t a[4] = {127, 0, 0, 0};
  cv_CreateInet(2, sel, 3037, a, cv);
  return cv;
}

// Sets of minor versions, where bit n stands for version n + 1. 13 is binary 1101, so versions 1,
// 3 and 4 are on offer and the peer sees 4; mask 1 leaves version 1, and mask 4 leaves version 3.
enum Proto { kMask13, kMask1, kMask4 };

// Runs every test once per pair of link type and version mask. The mask, the environment and the
// two report vectors belong to the whole process, so SetUp has to put them in place before the
// peer and the multiplexer are created.
class ChannelsTest : public ::testing::TestWithParam<std::tuple<NoxDirectType, Proto>> {
 protected:
  void SetUp() override {
    type = std::get<0>(GetParam());
    proto = std::get<1>(GetParam());
    savedMask = minorVersions.load();
    minorVersions = proto == kMask13 ? 13 : proto == kMask1 ? 1 : 4;
    unsetenv("CIPROTOCOL");
    // A runtime directory is expected to be accessible to its owner alone, hence the mode is set
    // before the variable points there.
    chmod(dir.path().c_str(), 0700);
    const char* old = getenv("XDG_RUNTIME_DIR");
    hadRuntime = old != nullptr;
    if (old) savedRuntime = old;
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    statuses.clear();
    pipeErrors.clear();
    // Gives 20000 to 39999, so that test processes running side by side usually differ: process
    // 45123 gets 25123.
    port = 20000 + static_cast<int>(getpid() % 20000);
    // TCP asks for port 0 and lets the system choose a free one, which can be read back only after
    // the peer has started. The other links use the number derived above.
    peer.reset(new ChannelServerPeer(type == NOXDIRECT_TCP ? 0 : port, {type},
                                     [](ChannelServer& s) { s.SetListenHost("127.0.0.1"); }));
    ASSERT_TRUE(peer->started());
    if (type == NOXDIRECT_TCP) port = peer->tcpPort();
    channels.reset(new NoxChannels(&session));
    channels->AddStatusHandler(nullptr, onStatus);
    channels->AddPipeErrProc(onPipeError);
  }
  void TearDown() override {
    // The multiplexer goes first, while its peer and the session it was built on still exist. The
    // mask and the environment are put back after both are gone.
    channels.reset();
    peer.reset();
    minorVersions = savedMask;
    if (hadRuntime)
      setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  // Offers a single link type, so a failure cannot be hidden by falling back to another one. Only
  // TCP names a host.
  bool connect(double retry = 0) {
    NoxDirectType t = type;
    return channels->ConnectToServer(type == NOXDIRECT_TCP ? "127.0.0.1" : nullptr, port, 1, &t,
                                     nullptr, retry);
  }
  // Protocol 2 is expected just for a socket link with the full mask. The narrower masks and
  // shared memory give 1.
  int wantProtocol() const { return type != NOXDIRECT_SHMEM && proto == kMask13 ? 2 : 1; }
  NoxDirectType type = NOXDIRECT_LOCAL;
  Proto proto = kMask13;
  unsigned savedMask = 13;
  test::TempDir dir;
  std::string savedRuntime;
  bool hadRuntime = false;
  int port = 0;
  NoxSession session;
  std::unique_ptr<ChannelServerPeer> peer;
  std::unique_ptr<NoxChannels> channels;
  test::Watchdog dog{std::chrono::seconds(60), "channels test"};
};

TEST_P(ChannelsTest, BroadcastClientsShareOneSubscribeAndGetDataInOrderOfAddition) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(channels->GetProtocol(), wantProtocol());
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* addr = broadcast(raw, 0x15810000u);
  Received got;
  Client a{&got, 1}, b{&got, 2};
  ChannelValue *ca = nullptr, *cb = nullptr;
  ASSERT_EQ(channels->Subscribe(addr, onData, &a, &ca), CHAN_OK);
  ASSERT_EQ(channels->Subscribe(addr, onData, &b, &cb), CHAN_OK);
  // Both clients pass the same address but get distinct copies. The copy is what tells Unsubscribe
  // which client to take off.
  ASSERT_NE(ca, cb);
  // A broadcast Subscribe returns before the peer has handled it, so the count is awaited. It must
  // stay at 1 for the two clients, which is checked again after the delivery.
  ASSERT_TRUE(pump(session, [&] { return peer->stats().subscribes == 1; }));
  ASSERT_EQ(channels->Publish(addr, "tick", 4, 9), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return got.data.size() == 2; }));
  EXPECT_EQ(got.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(got.data[0], "tick");
  ChannelServerStats s = peer->stats();
  EXPECT_EQ(s.subscribes, 1);
  EXPECT_EQ(s.subscribeCalls, 0);  // broadcast subscribes wait for nothing
  EXPECT_EQ(s.published, std::vector<std::string>{"tick"});
  ASSERT_EQ(s.minorVersions.size(), 1u);
  EXPECT_EQ(s.minorVersions[0], type == NOXDIRECT_SHMEM ? 0u
                                : proto == kMask13      ? 4u
                                : proto == kMask1       ? 1u
                                                        : 3u);
  if (type != NOXDIRECT_SHMEM && proto != kMask1) EXPECT_FALSE(s.peerUsers[0].empty());

  // The first unsubscribe sends nothing, the last one the unsubscribe.
  EXPECT_EQ(channels->Unsubscribe(ca), CHAN_OK);
  // Flushing pushes out whatever is queued, so an unsubscribe sent too early would have left this
  // side before the count is read.
  channels->Flush(true);
  EXPECT_EQ(peer->stats().unsubscribes, 0);
  EXPECT_EQ(channels->Unsubscribe(cb), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return peer->stats().unsubscribes == 1; }));
  EXPECT_EQ(peer->stats().unsubscribed[0], 0x15810000u);
}

// The first two clients remove themselves during their own delivery, so the walk over the clients
// has to survive losing the current entry. The first message gives three deliveries and the second
// just one, to client 3, which makes four.
TEST_P(ChannelsTest, ClientUnsubscribingItselfDoesNotStopTheNext) {
  ASSERT_TRUE(connect());
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* addr = broadcast(raw, 0x15820000u);
  Received got;
  ChannelValue *c1 = nullptr, *c2 = nullptr, *c3 = nullptr;
  Client a{&got, 1, &c1, channels.get()}, b{&got, 2, &c2, channels.get()}, c{&got, 3};
  ASSERT_EQ(channels->Subscribe(addr, onData, &a, &c1), CHAN_OK);
  ASSERT_EQ(channels->Subscribe(addr, onData, &b, &c2), CHAN_OK);
  ASSERT_EQ(channels->Subscribe(addr, onData, &c, &c3), CHAN_OK);
  ASSERT_EQ(channels->Publish(addr, "one", 3, 0), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return got.data.size() == 3; }));
  EXPECT_EQ(got.order, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(channels->Publish(addr, "two", 3, 0), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return got.data.size() == 4; }));
  EXPECT_EQ(got.order.back(), 3);
  EXPECT_EQ(channels->Unsubscribe(c3), CHAN_OK);
}

TEST_P(ChannelsTest, PointToPointSubscribeTakesTheServersAddressAndStatus) {
  // The refusal is set up on the peer's own thread and before connecting, so it is in force when
  // the first subscribe arrives.
  ASSERT_TRUE(peer->run([](ChannelServer& s) { s.RefuseSubscribe(0x15000077u, -250); }));
  ASSERT_TRUE(connect());
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* addr = broadcast(raw, 0x15000005u);  // byte 2 is 0
  Received got;
  Client a{&got, 1};
  ChannelValue* copy = nullptr;
  // A point-to-point Subscribe waits for the server's answer, so the statistics can be read at
  // once without pumping.
  ASSERT_EQ(channels->Subscribe(addr, onData, &a, &copy), CHAN_OK);
  ChannelServerStats s = peer->stats();
  EXPECT_EQ(s.subscribeCalls, 1);
  ASSERT_EQ(s.subscribed.size(), 1u);
  EXPECT_EQ(s.subscribed[0], 0x157F0005u);  // sent with 127 in byte 2
  // The copy is the assigned address: the server's selector and host.
  EXPECT_EQ(cv_Kind(copy), 2);
  EXPECT_EQ(cv_Selector(copy), 0x157F0005u);
  int lenC = 0;
  const uint8_t* host = cv_PartC(copy, &lenC);
  ASSERT_EQ(lenC, 4);
  // The address was built with 0 as its last host byte, so the 1 here must have come from the
  // server's answer.
  EXPECT_EQ(host[0], 127);
  EXPECT_EQ(host[3], 1);
  // Publishes to the copy, because `addr` still holds the selector with 0 in byte 2 and not the
  // assigned one.
  ASSERT_EQ(channels->Publish(copy, "p2p", 3, 0), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return got.data.size() == 1; }));
  EXPECT_EQ(got.data[0], "p2p");

  // A refused subscribe gives the mapped status and keeps nothing.
  ChannelValue* refusedCopy = nullptr;
  // This overwrites the buffer behind `addr`, so from here on the first subscription can be named
  // only by `copy`.
  ChannelValue* refused = broadcast(raw, 0x15000077u);
  // The server's -250 becomes -246 through the status mapping. The lookup below uses the form that
  // goes to the server, with 127 in byte 2: 0x15000077 turns into 0x157F0077.
  EXPECT_EQ(channels->Subscribe(refused, onData, &a, &refusedCopy), -246);
  EXPECT_EQ(refusedCopy, nullptr);
  EXPECT_EQ(channels->LookupTable(0x157F0077u), nullptr);
  EXPECT_EQ(channels->Unsubscribe(copy), CHAN_OK);
}

TEST_P(ChannelsTest, ServerErrorsReachThePipeErrorHandlers) {
  ASSERT_TRUE(peer->run([](ChannelServer& s) { s.PipeErrorOnPublish(0x15830000u, -248); }));
  ASSERT_TRUE(connect());
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* addr = broadcast(raw, 0x15830000u);
  // Publish reports success because the server's refusal comes back later, through the handler.
  // The 77 given here returns as the reference that ties the error to this publication, with
  // status -248 mapped to -245.
  ASSERT_EQ(channels->Publish(addr, "x", 1, 77), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return !pipeErrors.empty(); }));
  EXPECT_EQ(pipeErrors[0], (std::pair<unsigned, int>(77, -245)));
  // Bad addresses and arguments are refused before anything is sent.
  uint8_t bad[NOX_CV_MAX_SIZE];
  // The top byte is 0 where the valid selectors in these tests have 0x15.
  ChannelValue* badAddr = broadcast(bad, 0x00830000u);
  ChannelValue* copy = nullptr;
  EXPECT_EQ(channels->Subscribe(badAddr, onData, nullptr, &copy), CHAN_ERR_BAD_ADDRESS);
  EXPECT_EQ(channels->Subscribe(addr, nullptr, nullptr, &copy), CHAN_ERR_NULL);
  EXPECT_EQ(channels->Publish(addr, nullptr, 3, 0), CHAN_ERR_NULL);
  EXPECT_EQ(channels->Publish(badAddr, "x", 1, 0), CHAN_ERR_BAD_ADDRESS);
}

TEST_P(ChannelsTest, LargeDataArrivesWhole) {
  ASSERT_TRUE(connect());
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* addr = broadcast(raw, 0x15840000u);
  Received got;
  Client a{&got, 1};
  ChannelValue* copy = nullptr;
  ASSERT_EQ(channels->Subscribe(addr, onData, &a, &copy), CHAN_OK);
  // Over shared memory one message is at most a ring record.
  size_t n = type == NOXDIRECT_SHMEM ? 20000 : 200000;
  std::string big(n, '\0');
  // i * 13 alone repeats every 256 bytes, so a block landing 256 bytes off would go unnoticed. The
  // slow term i / 251 breaks that: byte 0 is 0, while byte 256 is 3328 + 1, which leaves 1.
  for (size_t i = 0; i < n; i++) big[i] = static_cast<char>(i * 13 + i / 251);
  // Over shared memory this is 100,000 bytes through a ring of 20,480, so the messages have to
  // wrap and wait for room. Publish accepts them all before the session is pumped again.
  for (int i = 0; i < 5; i++) ASSERT_EQ(channels->Publish(addr, big.data(), n, 0), CHAN_OK);
  ASSERT_TRUE(pump(
      session, [&] { return got.data.size() == 5; }, 20000));
  for (const std::string& d : got.data) EXPECT_EQ(d, big);
  EXPECT_EQ(channels->Unsubscribe(copy), CHAN_OK);
}

TEST_P(ChannelsTest, LostLinkIsReportedAndReconnectionRegistersEveryChannelAgain) {
  // The reconnection delay is driven by this clock, so the test moves time by hand instead of
  // waiting.
  test::ScopedTestClock clock;
  ASSERT_TRUE(connect(1.0));
  uint8_t rawB[NOX_CV_MAX_SIZE], rawP[NOX_CV_MAX_SIZE];
  ChannelValue* bcast = broadcast(rawB, 0x15850000u);
  ChannelValue* p2p = broadcast(rawP, 0x15000011u);
  Received got;
  Client a{&got, 1}, b{&got, 2};
  ChannelValue *ca = nullptr, *cb = nullptr;
  ASSERT_EQ(channels->Subscribe(bcast, onData, &a, &ca), CHAN_OK);
  ASSERT_EQ(channels->Subscribe(p2p, onData, &b, &cb), CHAN_OK);
  // Both subscribes must have arrived before the link is dropped, since the later count of 4 is
  // these 2 plus 2 repeated ones.
  ASSERT_TRUE(pump(session, [&] { return peer->stats().subscribes == 2; }));

  ASSERT_TRUE(peer->run([](ChannelServer& s) { s.DropClients(); }));
  ASSERT_TRUE(pump(session, [&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses[0], (std::pair<int, int>(0, CHAN_STATUS_LINK_LOST)));
  ASSERT_FALSE(pipeErrors.empty());
  EXPECT_EQ(pipeErrors[0], (std::pair<unsigned, int>(0, CHAN_ERR_SEND)));
  EXPECT_FALSE(channels->IsConnected());
  // A publication made while the link is down fails at once and is not kept for later: after the
  // reconnection just the two "again" messages are awaited.
  EXPECT_EQ(channels->Publish(bcast, "lost", 4, 0), CHAN_ERR_SEND);

  // One pending reconnection, 1.5 s after the loss.
  clock->advanceMs(1400);
  // At 1,400 ms the attempt is not due, and the cycles give a premature one the chance to show.
  // The next 200 ms bring the total to 1,600, past the 1,500 of the delay.
  for (int i = 0; i < 5; i++) session.MainLoopCycle();
  EXPECT_FALSE(channels->IsConnected());
  clock->advanceMs(200);
  ASSERT_TRUE(pump(session, [&] { return statuses.size() == 2; }));
  EXPECT_EQ(statuses[1], (std::pair<int, int>(0, CHAN_STATUS_REREGISTERED)));
  EXPECT_TRUE(channels->IsConnected());
  // The broadcast subscribe goes out unanswered: wait until the peer has it.
  ASSERT_TRUE(pump(session, [&] { return peer->stats().subscribes == 4; }));
  EXPECT_EQ(peer->stats().accepted, 2);
  // The copies handed out before the loss still serve for publishing and unsubscribing on the new
  // link.
  ASSERT_EQ(channels->Publish(cb, "again", 5, 0), CHAN_OK);
  ASSERT_EQ(channels->Publish(bcast, "again", 5, 0), CHAN_OK);
  ASSERT_TRUE(pump(session, [&] { return got.data.size() == 2; }));
  EXPECT_EQ(channels->Unsubscribe(ca), CHAN_OK);
  EXPECT_EQ(channels->Unsubscribe(cb), CHAN_OK);
}

TEST_P(ChannelsTest, SilentServerFailsTheCallWhenItsTimeIsUp) {
  ASSERT_TRUE(peer->run([](ChannelServer& s) { s.SetSilent(true); }));
  // Connecting succeeds even with a silent server, so the failure below belongs to the subscribe
  // call alone.
  ASSERT_TRUE(connect());
  channels->SetSyncTimeoutMs(150);
  uint8_t raw[NOX_CV_MAX_SIZE];
  ChannelValue* copy = nullptr;
  // The selector is point-to-point on purpose: a broadcast subscribe waits for no answer and could
  // not time out.
  EXPECT_EQ(channels->Subscribe(broadcast(raw, 0x15000012u), onData, nullptr, &copy),
            CHAN_ERR_SEND);
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(channels->IsConnected());  // the link itself stays up
}

// The label gives the minor version that a mask leads to, not the mask itself, so kMask13 reads
// Minor4. Test names may hold only letters, digits and underscores, and must differ within a
// suite.
std::string linkName(const ::testing::TestParamInfo<ChannelsTest::ParamType>& info) {
  const char* t = std::get<0>(info.param) == NOXDIRECT_LOCAL ? "Local"
                  : std::get<0>(info.param) == NOXDIRECT_TCP ? "Tcp"
                                                             : "Shmem";
  const char* p = std::get<1>(info.param) == kMask13  ? "Minor4"
                  : std::get<1>(info.param) == kMask1 ? "Minor1"
                                                      : "Minor3";
  return std::string(t) + p;
}

// Socket links at each negotiated version; the shared-memory link has none.
INSTANTIATE_TEST_SUITE_P(SocketLinks, ChannelsTest,
                         ::testing::Combine(::testing::Values(NOXDIRECT_LOCAL, NOXDIRECT_TCP),
                                            ::testing::Values(kMask13, kMask1, kMask4)),
                         linkName);
INSTANTIATE_TEST_SUITE_P(ShmemLink, ChannelsTest,
                         ::testing::Combine(::testing::Values(NOXDIRECT_SHMEM),
                                            ::testing::Values(kMask13)),
                         linkName);

// ---- the shared-memory link's own limits -----------------------------------------------

class ShmemLinkPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // Gives 40000 to 59999, apart from the range of the channel tests above.
    port = 40000 + static_cast<int>(getpid() % 20000);
    peer.reset(new ChannelServerPeer(port, {NOXDIRECT_SHMEM}));
    ASSERT_TRUE(peer->started());
  }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  test::TempDir dir;
  int port = 0;
  NoxSession session;
  std::unique_ptr<ChannelServerPeer> peer;
  test::Watchdog dog{std::chrono::seconds(60), "shmem test"};
};

// Keeps error reports for later checks: codes[i] belongs to texts[i], and the text is copied, so
// it stays readable after the callback returns.
class Recorder : public NoxDirect {
 public:
  using NoxDirect::NoxDirect;
  void OnError(NoxDirectError code, const char* text) override {
    codes.push_back(code);
    texts.push_back(text);
  }
  std::vector<int> codes;
  std::vector<std::string> texts;
};

TEST_F(ShmemLinkPeerTest, RingSizedMessagesPassAndOneByteMoreIsRefused) {
  Recorder d(&session);
  NoxDirectType t = NOXDIRECT_SHMEM;
  ASSERT_TRUE(d.ConnectToServer(nullptr, port, 1, &t, nullptr, 0));
  auto* link = dynamic_cast<NoxComShmem*>(d.GetLink());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(std::string(link->GetDescription()).rfind("shared memory:  in ", 0), 0u);
  // In the ring each record has 4 more bytes for marker and length, so this one takes 20,475 of
  // the 20,480.
  std::string fits(20431, 'f');  // 40 + 20,431 = 20,471 bytes in the ring
  EXPECT_TRUE(d.Send(fits.data(), static_cast<unsigned>(fits.size())));
  std::string over(20432, 'o');
  EXPECT_FALSE(d.Send(over.data(), static_cast<unsigned>(over.size())));
  ASSERT_EQ(d.codes.size(), 1u);
  EXPECT_EQ(d.codes[0], NOXDIRECT_IO_FAILED);
  EXPECT_EQ(d.texts[0], "Link error: Message too long, discarded.\n");
  // The filler is no channel message, so the peer counts it as unknown. One arrival means that the
  // refused message was not sent even in part.
  ASSERT_TRUE(pump(session, [&] { return peer->stats().unknown == 1; }));
}

// Holds the peer's thread inside a task of its own until release(): while
// held, the peer neither reads its queues nor changes their running flags.
class PeerHold {
 public:
  // The constructor returns once the task is running on the peer's thread, or after 10 seconds
  // without it, so callers must check held().
  explicit PeerHold(ChannelServerPeer& peer)
      : thread_([this, &peer] {
          peer.run(
              [this](ChannelServer&) {
                entered_ = true;
                // The limit keeps a test that never releases from blocking the peer's thread for
                // good.
                auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!released_ && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              },
              30000);
        }) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PeerHold() { release(); }
  bool held() const { return entered_; }
  // May be called again: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing more.
  void release() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  // Declared after the two flags because the thread starts during construction and uses them at
  // once.
  std::thread thread_;
};

// The other side changes these plain words from its own thread, so each is read with an atomic
// load.
int32_t shmWord(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }

TEST_F(ShmemLinkPeerTest, WakeupsGoOnlyToASleepingSide) {
  Recorder d(&session);
  NoxDirectType t = NOXDIRECT_SHMEM;
  ASSERT_TRUE(d.ConnectToServer(nullptr, port, 1, &t, nullptr, 0));
  auto* link = dynamic_cast<NoxComShmem*>(d.GetLink());
  ASSERT_NE(link, nullptr);
  NoxShmQueue* out = link->OutQueue();

  // The peer asleep on an empty queue, and held there: nothing it does can
  // change the flags while the writer works, whatever the threads' pace.
  std::unique_ptr<PeerHold> hold;
  // The peer may be caught awake or with data left. Then the hold is dropped and the session
  // pumped, so the peer can drain and fall asleep before the next try.
  ASSERT_TRUE(pump(session, [&] {
    hold.reset(new PeerHold(*peer));
    if (hold->held() && shmWord(out->readerRunning) == 0 && shmWord(out->count) == 0) return true;
    hold.reset();
    return false;
  }));
  ASSERT_TRUE(hold->held());

  // The first message finds the reader asleep: one wake-up, and the reader
  // is marked running, as it is from then until it has drained the queue.
  std::string msg(1000, 'w');
  // Connecting may already have sent wake-ups, so the checks compare with this count and not with
  // zero.
  const unsigned before = link->WakeupsSent();
  ASSERT_TRUE(d.Send(msg.data(), 1000));
  EXPECT_EQ(link->WakeupsSent(), before + 1);
  // The peer is held, so it must be the sending side that set this flag.
  EXPECT_EQ(shmWord(out->readerRunning), 1);

  // A running reader gets none: neither for messages that fit, nor when the
  // ring fills and the writer stops (100 messages, about five rings).
  const int kMessages = 100;
  // Each message takes 1000 + 40 + 4 = 1,044 bytes, so 19 fit in the ring. The later sends still
  // succeed, as the rest waits on this side until the reader makes room.
  for (int i = 1; i < kMessages; i++) ASSERT_TRUE(d.Send(msg.data(), 1000));
  EXPECT_EQ(link->WakeupsSent(), before + 1);
  EXPECT_EQ(shmWord(out->writerRunning), 0) << "the ring never filled";
  EXPECT_EQ(shmWord(out->readerRunning), 1);

  // Let go, the reader drains the ring and wakes the stopped writer, which
  // writes the rest: every message arrives.
  hold.reset();
  ASSERT_TRUE(pump(
      session, [&] { return peer->stats().unknown == kMessages; }, 20000));

  // Closing removes both segments: the peer's link reports the loss.
  int in = link->InQueue()->id, outId = out->id;
  d.CloseConnection();
  ASSERT_TRUE(pump(session, [&] { return peer->stats().live == 0; }));
  for (int id : {in, outId}) {
    shmid_ds ds;
    // A segment that is still attached somewhere can be queried after its removal, but is then
    // marked for destruction. Either result proves that it was removed.
    EXPECT_TRUE(shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) << id;
  }
}

}  // namespace
}  // namespace nox
}  // namespace qmx

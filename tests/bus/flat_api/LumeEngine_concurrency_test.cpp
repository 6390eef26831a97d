// The procedural LUME engine against the channel-server peer on 127.0.0.1:
// the engine's multiplexer and a service's multiplexer share the process
// session; the service reads the requests on the request channel and
// answers with data packets and basket updates written by hand from the
// packet layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/Msa.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/NoxChannelApi.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/flat_api/Vodad.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "foundation/Plat/ByteOrder.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/ChannelServerPeer.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
uint32_t get32(const uint8_t* p) { return qmx::support::loadBe32(p); }
uint16_t get16(const uint8_t* p) { return qmx::support::loadBe16(p); }

Bytes commSubject(const char* text) {
  unsigned char out[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, text, out, &n);
  return Bytes(out, out + n);
}

// A data packet: header, subject area, body version 1, kind, time to live,
// message type and indicator, then the record.
Bytes dataPacket(const char* subject, int kind, int ttl, int msgType, int indicator,
                 const Bytes& record) {
  Bytes c = commSubject(subject);
  size_t area = (c.size() + 3) & ~size_t{3};
  Bytes p = {1, 0, 0, 0};
  put16(p, 0x5A87);
  put16(p, static_cast<uint32_t>(area));
  p.insert(p.end(), c.begin(), c.end());
  p.resize(8 + area, 0);
  Bytes body = {1,
                static_cast<uint8_t>(kind),
                0,
                0,
                0,
                0,
                static_cast<uint8_t>(ttl),
                static_cast<uint8_t>(msgType),
                static_cast<uint8_t>(indicator),
                0,
                0,
                0};
  p.insert(p.end(), body.begin(), body.end());
  p.insert(p.end(), record.begin(), record.end());
  return p;
}

struct Item {
  uint32_t token;
  int ttl;
  Bytes data;
};

Bytes basketPacket(const char* subject, const std::vector<Item>& items, int count = -1) {
  Bytes c = commSubject(subject);
  size_t area = (c.size() + 3) & ~size_t{3};
  Bytes p = {1, 0, 0, 0};
  put16(p, 0x5A87);
  put16(p, static_cast<uint32_t>(area));
  p.insert(p.end(), c.begin(), c.end());
  p.resize(8 + area, 0);
  Bytes body = {1, 5, 0, 0, 0, 0, 0, 2};
  p.insert(p.end(), body.begin(), body.end());
  put16(p, static_cast<uint32_t>(count < 0 ? items.size() : static_cast<size_t>(count)));
  for (const Item& i : items) {
    put32(p, i.token);
    p.push_back(static_cast<uint8_t>(i.ttl));
    p.push_back(0);
    put16(p, static_cast<uint32_t>(i.data.size()));
    p.insert(p.end(), i.data.begin(), i.data.end());
  }
  return p;
}

struct Delivery {
  std::string subject;
  Bytes data;
  int msgType;
  int indicator;
  void* closure;
};
std::vector<Delivery> deliveries;

void onRecord(const char* subject, void* data, uint16_t len, int8_t msgType, void* closure,
              uint8_t indicator) {
  auto* d = static_cast<uint8_t*>(data);
  deliveries.push_back({subject, Bytes(d, d + len), msgType, indicator, closure});
}

std::vector<Bytes> requests;
void onRequest(void* data, unsigned len, void*) {
  auto* d = static_cast<uint8_t*>(data);
  requests.emplace_back(d, d + len);
}

class LumeEngineTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    deliveries.clear();
    requests.clear();
    tmp_.write("service.tokens", "7 lume\n8 dov\n9 msa\n");
    chan_SetTokenFile(tmp_.file("service.tokens").c_str());
    chan_ResetTokens();
    peer_.reset(new ::qmx::test::ChannelServerPeer(
        0, {NOXDIRECT_TCP}, [](::qmx::test::ChannelServer& s) { s.SetListenHost("127.0.0.1"); }));
    ASSERT_TRUE(peer_->started());
    session_ = NoxProcessSession();
    engine_ = new NoxChannels(session_);
    service_ = new NoxChannels(session_);
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(engine_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    ASSERT_TRUE(service_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    LUME_SetDefaultChannel(engine_);
    ASSERT_EQ(lume_SetUserIdentity("tester", "hostA"), 0);
    lume_set_appname("app");
    ASSERT_EQ(subsc_init(), 0);
  }

  void TearDown() override {
    nrti_reset_for_tests();
    lume_engine_reset_for_tests();
    delete service_;
    delete engine_;
    peer_.reset();
    chan_SetTokenFile(nullptr);
    chan_ResetTokens();
    FlatApiTest::TearDown();
  }

  // The service listens on the request channel of a service query subject.
  void listenRequests(const char* query) {
    ChannelValue cv;
    lumeChannelValue(lume_subject_selector(query, '.', 1, LUME_CHANNEL_CLASS), &cv);
    ChannelValue* copy = nullptr;
    ASSERT_EQ(service_->Subscribe(&cv, onRequest, nullptr, &copy), 0);
    waitSubscribed(cv_Selector(&cv));
  }

  // Waits until the server has the service's subscription, so nothing the
  // engine sends on another link can overtake it.
  void waitSubscribed(uint32_t sel) {
    ASSERT_TRUE(pump([&] {
      for (uint32_t s : peer_->stats().subscribed)
        if (::qmx::test::ChannelServer::normal(s) == ::qmx::test::ChannelServer::normal(sel))
          return true;
      return false;
    }));
  }

  // Sends a packet on a subject's data channel.
  void sendData(const char* subject, const Bytes& packet) {
    ChannelValue cv;
    lumeChannelValue(lume_subject_selector(subject, '.', 0, LUME_CHANNEL_CLASS), &cv);
    waitSubscribed(cv_Selector(&cv));
    ASSERT_EQ(service_->Publish(&cv, packet.data(), static_cast<unsigned>(packet.size()), 0), 0);
  }

  // Runs the loop until `cond` holds; false after `ms` milliseconds.
  bool pump(const std::function<bool()>& cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      turn();
    }
    return true;
  }
  // One turn of the loop.
  void turn() {
    _NoxEventId* tick = nullptr;
    session_->AddTimer(
        &tick, 2, [](void*, _NoxEventId*) {}, nullptr);
    session_->MainLoopCycle();
  }
  // Runs the loop a little and expects nothing more to arrive.
  void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    pump([&] { return std::chrono::steady_clock::now() > end; });
  }

  std::unique_ptr<::qmx::test::ChannelServerPeer> peer_;
  NoxSession* session_ = nullptr;
  NoxChannels* engine_ = nullptr;
  NoxChannels* service_ = nullptr;
  ::qmx::test::Watchdog dog_{std::chrono::seconds(60), "lume engine test"};
};

// The request after its reply channel value: item count, views, identity.
Bytes identityTail() {
  Bytes b;
  put16(b, 7);
  for (char c : std::string("tester")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  b.push_back(0);  // padding to even
  put16(b, 4);
  b.insert(b.end(), {'a', 'p', 'p', 0});
  put16(b, 6);
  b.insert(b.end(), {'h', 'o', 's', 't', 'A', 0});
  while (b.size() % 4) b.push_back(0);
  put32(b, static_cast<uint32_t>(getpid()));
  return b;
}

// The tokens of a subscription request's items, in order.
std::vector<uint32_t> requestTokens(const Bytes& r) {
  std::vector<uint32_t> tokens;
  if (r.size() < 8) return tokens;
  size_t b = 8 + get16(&r[6]);
  if (r.size() < b + 72 || r[b + 1] != 4) return tokens;
  size_t count = get16(&r[b + 68]);
  size_t at = b + 72 + 2 * size_t{get16(&r[b + 70])} + identityTail().size();
  for (size_t i = 0; i < count && at + 8 <= r.size(); ++i) {
    tokens.push_back(get32(&r[at]));
    at += 8 + get16(&r[at + 6]);
  }
  return tokens;
}

TEST_F(LumeEngineTest, SingleRequestCarriesTheSpecifiedBytes) {
  listenRequests("IDX...QUERY");
  Subsc_node* s = nullptr;
  ASSERT_EQ(lume_subscribe(&s, "IDX.EQ.XYZ.L", onRecord, this, 2, nullptr, 0), 0);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  const Bytes& r = requests[0];
  // Header: the service query subject 'IDX...QUERY' (4 parts, 16 bytes).
  Bytes head = {1,   1,   0, 0, 0x5A, 0x87, 0,   20,  4,   3,   0, 0, 5, 'I',
                'D', 'X', 0, 0, 0,    'Q',  'U', 'E', 'R', 'Y', 0, 0, 0, 0};
  ASSERT_GE(r.size(), head.size() + 4 + 64);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 28), head);
  EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 32), (Bytes{2, 4, 2, 1}));
  // The reply channel value, in network order: its length first.
  EXPECT_EQ(r[32], cv_Size(lume_reply_channel()));
  EXPECT_EQ(get32(&r[32 + 4]), 0x1207FFFFu);
  size_t at = 32 + 64;
  Bytes tail;
  put16(tail, 1);
  put16(tail, 0);
  Bytes id = identityTail();
  tail.insert(tail.end(), id.begin(), id.end());
  Bytes item = {0,   0,   0,   0, 0,   0,   0, 18,  4,   3,   2, 3,   1,
                'I', 'D', 'X', 0, 'E', 'Q', 0, 'X', 'Y', 'Z', 0, 'L', 0};
  tail.insert(tail.end(), item.begin(), item.end());
  EXPECT_EQ(Bytes(r.begin() + static_cast<long>(at), r.end()), tail);
  EXPECT_EQ(r.size() % 2, 0u);

  // A second subscriber of the same text opens no second channel; a text
  // with a trailing '.' is a second record.
  Subsc_node* again = nullptr;
  ASSERT_EQ(lume_subscribe(&again, "IDX.EQ.XYZ.L", onRecord, nullptr, 1, nullptr, 0), 0);
  EXPECT_EQ(lume_subject_of(again), lume_subject_of(s));
  Subsc_node* other = nullptr;
  ASSERT_EQ(lume_subscribe(&other, "IDX.EQ.XYZ.", onRecord, nullptr, 0, nullptr, 0), 0);
  EXPECT_NE(lume_subject_of(other), lume_subject_of(s));
}

TEST_F(LumeEngineTest, DataPacketsReachEverySubscriberOfTheSubject) {
  Subsc_node *a = nullptr, *b = nullptr;
  int ca = 1, cb = 2;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.XYZ.L", onRecord, &ca, 0, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&b, "IDX.EQ.XYZ.L", onRecord, &cb, 0, nullptr, 0), 0);
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 10, 1, 2, Bytes{9, 8, 7}));
  ASSERT_TRUE(pump([] { return deliveries.size() >= 2; }));
  EXPECT_EQ(deliveries[0].closure, &ca);
  EXPECT_EQ(deliveries[1].closure, &cb);
  EXPECT_EQ(deliveries[0].data, (Bytes{9, 8, 7}));
  EXPECT_EQ(deliveries[0].subject, "IDX.EQ.XYZ.L");
  EXPECT_EQ(deliveries[0].indicator, 2);
  EXPECT_EQ(lume_subject_cycles(lume_subject_of(a)), 5);

  // Malformed packets are dropped with their message.
  deliveries.clear();
  Bytes bad = dataPacket("IDX.EQ.XYZ.L", 1, 0, 1, 1, Bytes{1});
  bad[4] = 0x12;  // magic
  sendData("IDX.EQ.XYZ.L", bad);
  Bytes truncated = dataPacket("IDX.EQ.XYZ.L", 1, 0, 1, 1, Bytes{});
  truncated.resize(truncated.size() - 5);
  sendData("IDX.EQ.XYZ.L", truncated);
  settle();
  EXPECT_TRUE(deliveries.empty());
  EXPECT_NE(output().find("Error on incoming packet:  LUME_ERROR_BAD_MAGIC_NUMBER"),
            std::string::npos);
  EXPECT_NE(output().find("Error on incoming packet:  LUME_ERROR_INCOMPATIBLE_VERSION"),
            std::string::npos);
}

// A subject's channel carries its subject again and again, and now and then
// another one that shares the channel: each packet is matched by its own
// subject bytes, even one that differs from the last only in one byte.
TEST_F(LumeEngineTest, EachPacketOnAChannelIsMatchedByItsOwnSubject) {
  Subsc_node *a = nullptr, *w = nullptr;
  int ca = 1, cw = 2;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.XYZ.L", onRecord, &ca, 0, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&w, "IDX..XYZ.", onRecord, &cw, 0, nullptr, 0), 0);
  struct Case {
    const char* channel;
    const char* subject;
    void* reaches;  // the closure of the subscriber that gets it, or none
  } cases[] = {
      {"IDX.EQ.XYZ.L", "IDX.EQ.XYZ.L", &ca},     {"IDX.EQ.XYZ.L", "IDX.EQ.XYZ.L", &ca},
      {"IDX.EQ.XYZ.L", "IDX.EQ.XYZ.M", nullptr}, {"IDX.EQ.XYZ.L", "IDX.EQ.XYZ.L", &ca},
      {"IDX..XYZ.", "IDX.EQ.XYZ.L", &cw},        {"IDX..XYZ.", "IDX.EQ.XYZ.L", &cw},
      {"IDX..XYZ.", "IDX.FX.XYZ.M", &cw},        {"IDX..XYZ.", "IDX.FX.ABC.M", nullptr},
      {"IDX..XYZ.", "IDX.EQ.XYZ.L", &cw},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " carrying " + c.subject);
    deliveries.clear();
    sendData(c.channel, dataPacket(c.subject, 1, 10, 1, 1, Bytes{++n}));
    // A marker on the subject's own channel shows the packet before it was handled.
    sendData(c.channel, dataPacket(c.channel, 1, 10, 1, 1, Bytes{0}));
    ASSERT_TRUE(pump([] {
      return std::any_of(deliveries.begin(), deliveries.end(),
                         [](const Delivery& d) { return d.data == Bytes{0}; });
    }));
    std::vector<Delivery> got;
    for (const Delivery& d : deliveries)
      if (d.data == Bytes{n}) got.push_back(d);
    if (c.reaches == nullptr) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].closure, c.reaches);
      EXPECT_EQ(got[0].subject, c.subject);
    }
  }
}

// A callback that drops another subscriber and adds a new one while a
// packet is being delivered.
Subsc_node* victim = nullptr;
Subsc_node* added = nullptr;
void onRecordChanging(const char* subject, void* data, uint16_t len, int8_t msgType, void* closure,
                      uint8_t indicator) {
  onRecord(subject, data, len, msgType, closure, indicator);
  if (victim) {
    subsc_node_destroy(victim);
    victim = nullptr;
    lume_subscribe(&added, subject, onRecord, nullptr, 0, nullptr, 0);
  }
}

TEST_F(LumeEngineTest, DeliveryFollowsSubscribersChangedByACallback) {
  Subsc_node *a = nullptr, *b = nullptr, *c = nullptr;
  int ca = 1, cb = 2, cc = 3;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.XYZ.L", onRecordChanging, &ca, 0, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&b, "IDX.EQ.XYZ.L", onRecord, &cb, 0, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&c, "IDX.EQ.XYZ.L", onRecord, &cc, 0, nullptr, 0), 0);
  victim = b;
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 0, 1, 1, Bytes{5}));
  ASSERT_TRUE(pump([] { return deliveries.size() >= 2; }));
  settle();
  // b was dropped before its turn, c still gets the packet, the subscriber
  // added during the delivery waits for the next packet.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].closure, &ca);
  EXPECT_EQ(deliveries[1].closure, &cc);
  ASSERT_NE(added, nullptr);
}

TEST_F(LumeEngineTest, BatchedRequestsAreAnsweredByTokenInBasketUpdates) {
  listenRequests("IDX...QUERY");
  lume_batch(10, nullptr, nullptr, nullptr);
  std::vector<Subsc_node*> subs(3);
  const char* subjects[] = {"IDX.EQ.A.L", "IDX.EQ.B.L", "IDX.EQ.C.L"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(lume_subscribe(&subs[i], subjects[i], onRecord, nullptr, 2, nullptr, 0), 0);
  EXPECT_EQ(lume_unbatch(), 1);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& r = requests[0];
  EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 32), (Bytes{2, 4, 2, 2}));
  EXPECT_EQ(get16(&r[96]), 3);  // items
  // Items follow the identity: token, view index 0, padded length 16.
  size_t at = 96 + 4 + identityTail().size();
  std::vector<uint32_t> tokens;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(get32(&r[at]));
    EXPECT_EQ(get16(&r[at + 4]), 0);
    EXPECT_EQ(get16(&r[at + 6]), 16);
    at += 8 + 16;
  }
  EXPECT_EQ(at, r.size());
  EXPECT_EQ(tokens[1], lume_token_of(subs[1]));

  // The service answers by token; a forged token and a stale one are skipped.
  uint32_t forged = tokens[0] ^ 0x00100000u;
  sendData(
      "IDX.EQ.A.L",
      basketPacket("IDX.EQ.A.L", {{tokens[2], 4, {3}}, {forged, 4, {9}}, {tokens[0], 4, {1}}}));
  ASSERT_TRUE(pump([] { return deliveries.size() >= 2; }));
  settle();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].subject, "IDX.EQ.C.L");
  EXPECT_EQ(deliveries[0].data, Bytes{3});
  EXPECT_EQ(deliveries[0].msgType, 2);
  EXPECT_EQ(deliveries[1].subject, "IDX.EQ.A.L");

  // An item count beyond the items is reported; the items there are delivered.
  deliveries.clear();
  sendData("IDX.EQ.A.L", basketPacket("IDX.EQ.A.L", {{tokens[1], 4, {2}}}, 2));
  ASSERT_TRUE(pump([] { return !deliveries.empty(); }));
  EXPECT_TRUE(pump([&] {
    return output().find("Possible errors in basket update packet") != std::string::npos;
  }));
}

TEST_F(LumeEngineTest, BatchPointsFollowTheBatchSize) {
  listenRequests("SVC...QUERY");
  lume_batch(10, nullptr, nullptr, nullptr);
  std::vector<size_t> sentAfter;
  for (int i = 1; i <= 30; ++i) {
    std::string subject = "SVC.S." + std::to_string(i) + ".X";
    Subsc_node* s = nullptr;
    ASSERT_EQ(lume_subscribe(&s, subject.c_str(), onRecord, nullptr, 2, nullptr, 0), 0);
    if (lumeState()->subBatches > static_cast<int>(sentAfter.size()))
      sentAfter.push_back(static_cast<size_t>(i));
  }
  EXPECT_EQ(sentAfter, (std::vector<size_t>{5, 10, 20, 30}));
  lume_unbatch();
  ASSERT_TRUE(pump([] { return requests.size() >= 4; }));
  EXPECT_EQ(get16(&requests[0][96]), 5);
  EXPECT_EQ(get16(&requests[2][96]), 10);
}

// A batch counts its subscribers past 65,535: each one that joins is
// requested exactly once, however many join.
TEST_F(LumeEngineTest, EverySubscriberOfALargeBatchIsRequestedOnce) {
  listenRequests("BIG...QUERY");
  lume_batch(LUME_MAX_BATCH, nullptr, nullptr, nullptr);
  constexpr int kSubscribers = 70000;
  std::vector<std::string> subjects;
  for (int i = 0; i < 100; ++i) subjects.push_back("BIG.S." + std::to_string(i) + ".X");
  std::vector<uint32_t> expected;
  for (int i = 0; i < kSubscribers; ++i) {
    Subsc_node* s = nullptr;
    ASSERT_EQ(lume_subscribe(&s, subjects[static_cast<size_t>(i) % subjects.size()].c_str(),
                             onRecord, nullptr, 2, nullptr, 0),
              0)
        << i;
    expected.push_back(lume_token_of(s));
    // The requests of each full batch go out while the batch goes on.
    if (i % LUME_MAX_BATCH == LUME_MAX_BATCH - 1) turn();
  }
  lume_unbatch();
  std::vector<uint32_t> got;
  size_t parsed = 0;
  auto collect = [&] {
    for (; parsed < requests.size(); ++parsed) {
      std::vector<uint32_t> t = requestTokens(requests[parsed]);
      got.insert(got.end(), t.begin(), t.end());
    }
    return got.size() >= expected.size();
  };
  EXPECT_TRUE(pump(collect, 20000)) << got.size() << " of " << expected.size() << " requested";
  settle();
  collect();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "every subscriber once";
}

// One subscriber's share of a delivery: the closure is its own counter.
void onCounted(const char*, void*, uint16_t, int8_t, void* closure, uint8_t) {
  ++*static_cast<int*>(closure);
}

// A subject counts its subscribers past 65,535: it stays served, and asked
// for refreshes, while any subscriber is left, and goes with the last one.
// 65,536 subscribers are a count of 0 in 16 bits, 65,537 a count of 1.
TEST_F(LumeEngineTest, ASubjectWithMoreThan65535SubscribersLivesUntilTheLastLeaves) {
  listenRequests("WIDE...QUERY");
  for (int subscribers : {65536, 65537}) {
    const std::string text = "WIDE.EQ.N" + std::to_string(subscribers) + ".L";
    const char* subject = text.c_str();
    SCOPED_TRACE(text);
    // One subscriber asks for the subject; every one counts for refreshes.
    std::vector<int> got(static_cast<size_t>(subscribers), 0);
    std::vector<Subsc_node*> subs(static_cast<size_t>(subscribers), nullptr);
    for (int i = 0; i < subscribers; ++i)
      ASSERT_EQ(lume_subscribe(&subs[i], subject, onCounted, &got[i], i == 0 ? 2 : 0, nullptr, 0),
                0)
          << i;
    Subj_node* rec = lume_subject_of(subs[0]);
    ASSERT_EQ(lume_find_subject(subject), rec);
    ChannelValue data;
    lumeChannelValue(lume_subject_selector(subject, '.', 0, LUME_CHANNEL_CLASS), &data);
    const Bytes comm = commSubject(subject);
    auto refreshes = [&] {
      return std::count_if(requests.begin(), requests.end(), [&](const Bytes& r) {
        return r.size() > 32 && r[29] == 3 &&
               std::search(r.begin() + 32, r.end(), comm.begin(), comm.end()) != r.end();
      });
    };

    // The image reaches every subscriber once and sets a refresh every review.
    sendData(subject, dataPacket(subject, 1, 1, 1, 2, Bytes{7}));
    ASSERT_TRUE(pump([&] { return got.back() == 1; }));
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), subscribers);
    requests.clear();
    review_all_subscs(nullptr, nullptr);
    // The refresh is waited for (a loaded machine takes a while), then a
    // settle shows there is no second.
    pump([&] { return refreshes() >= 1; }, 20000);
    settle();
    EXPECT_EQ(refreshes(), 1) << "the review refreshes the subject";

    // One subscriber leaves; the subject, its channel and its refreshes stay.
    const int leaving = subscribers / 2;
    ASSERT_EQ(subsc_node_destroy(subs[leaving]), 0);
    ASSERT_EQ(lume_find_subject(subject), rec) << "the subject outlives a leaving subscriber";
    std::fill(got.begin(), got.end(), 0);
    sendData(subject, dataPacket(subject, 1, 1, 1, 1, Bytes{8}));
    ASSERT_TRUE(pump([&] { return got.back() == 1; }));
    settle();
    EXPECT_EQ(got[leaving], 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), subscribers - 1);
    requests.clear();
    review_all_subscs(nullptr, nullptr);
    // The refresh is waited for (a loaded machine takes a while), then a
    // settle shows there is no second.
    pump([&] { return refreshes() >= 1; }, 20000);
    settle();
    EXPECT_EQ(refreshes(), 1) << "the review still refreshes the subject";

    // The last subscriber takes the subject, its channel and its place in
    // the service's refreshes with it.
    for (int i = 0; i < subscribers; ++i)
      if (i != leaving) ASSERT_EQ(subsc_node_destroy(subs[i]), 0) << i;
    EXPECT_EQ(lume_find_subject(subject), nullptr);
    ASSERT_TRUE(pump([&] {
      for (uint32_t s : peer_->stats().unsubscribed)
        if (::qmx::test::ChannelServer::normal(s) ==
            ::qmx::test::ChannelServer::normal(cv_Selector(&data)))
          return true;
      return false;
    }));
    requests.clear();
    review_all_subscs(nullptr, nullptr);
    settle();
    EXPECT_EQ(refreshes(), 0);
  }
}

// Flushes report what became of the output: written, or a link that is gone.
TEST_F(LumeEngineTest, FlushesReportALostLink) {
  ::qmx::test::ChannelServerPeer other(
      0, {NOXDIRECT_TCP}, [](::qmx::test::ChannelServer& s) { s.SetListenHost("127.0.0.1"); });
  ASSERT_TRUE(other.started());
  NoxChannels own(session_);
  NoxDirectType t = NOXDIRECT_TCP;
  ASSERT_TRUE(own.ConnectToServer("127.0.0.1", other.tcpPort(), 1, &t, nullptr, 0));
  NoxChannels* previous = chan_ToggleNoxChannels(&own);
  ChannelValue cv;
  lumeChannelValue(lume_subject_selector("A.B", '.', 1, LUME_CHANNEL_CLASS), &cv);
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(own.Publish(&cv, bytes, 3, 0), 0);
  EXPECT_EQ(Nox_Flush(), NOX_OK);
  EXPECT_EQ(own.Publish(&cv, bytes, 3, 0), 0);
  EXPECT_EQ(Nox_BlockingFlush(), NOX_OK);
  EXPECT_EQ(own.GetNumOutQueued(), 0);

  // The server drops the link: nothing can be flushed any more.
  ASSERT_TRUE(other.run([](::qmx::test::ChannelServer& s) { s.DropClients(); }));
  EXPECT_TRUE(pump([&] { return !own.IsConnected(); }));
  EXPECT_EQ(Nox_Flush(), NOX_ERR_COMM_DAEMON);
  EXPECT_EQ(Nox_BlockingFlush(), NOX_ERR_COMM_DAEMON);
  EXPECT_EQ(Nox_Terminate(), NOX_ERR_COMM_DAEMON);
  chan_ToggleNoxChannels(previous);
}

TEST_F(LumeEngineTest, ReviewResubscribesEveryFifthAndRefreshesExpiringSubjects) {
  listenRequests("IDX...QUERY");
  Subsc_node *image = nullptr, *waiting = nullptr;
  ASSERT_EQ(lume_subscribe(&image, "IDX.EQ.A.L", onRecord, nullptr, 2, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&waiting, "IDX.EQ.B.L", onRecord, nullptr, 2, nullptr, 0), 0);
  sendData("IDX.EQ.A.L", dataPacket("IDX.EQ.A.L", 1, 1, 1, 2, Bytes{1}));
  // The image on the data channel is re-requested (code 0x10) for the
  // subscriber whose flags are nonzero and even.
  ASSERT_TRUE(pump([] { return !deliveries.empty() && requests.size() >= 3; }));
  EXPECT_EQ(Bytes(requests[2].begin() + 28, requests[2].begin() + 32), (Bytes{2, 4, 0x10, 1}));
  requests.clear();

  // Review 0 resubscribes the subject whose image never came (code 134).
  review_all_subscs(nullptr, nullptr);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  settle();
  std::vector<Bytes> got = requests;
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].begin() + 28, got[0].begin() + 32), (Bytes{2, 4, 134, 2}));
  EXPECT_EQ(get16(&got[0][96]), 1);
  EXPECT_EQ(get32(&got[0][got[0].size() - 24]), lume_token_of(waiting));
  // ... and the refresh names only the subject with the image (one review
  // cycle), not the one resubscribed in this review.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Bytes(got[1].begin() + 28, got[1].begin() + 32), (Bytes{1, 3, 0, 0}));
  std::string refresh(got[1].begin() + 32, got[1].end());
  EXPECT_NE(refresh.find(std::string("_DOVACCT_\0hostA\0app\0", 20)), std::string::npos);
  EXPECT_NE(refresh.find(std::string("A\0L", 3)), std::string::npos);
  EXPECT_EQ(refresh.find(std::string("B\0L", 3)), std::string::npos);

  // Reviews 1 to 4 only refresh; the fifth resubscribes again.
  for (int i = 1; i < 5; ++i) {
    requests.clear();
    review_all_subscs(nullptr, nullptr);
    settle();
    for (const Bytes& r : requests) EXPECT_EQ(r[29], 3) << "review " << i;
  }
  requests.clear();
  review_all_subscs(nullptr, nullptr);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  EXPECT_EQ(requests[0][30], 134);
  EXPECT_EQ(lume_review_number(), 6);
}

// The review timer on the test clock: installed before the engine starts.
class LumeReviewClockTest : public LumeEngineTest {
 protected:
  ::qmx::test::ScopedTestClock clock_;
};

TEST_F(LumeReviewClockTest, ReviewRunsEveryTwoMinutesOfTheClock) {
  listenRequests("IDX...QUERY");
  Subsc_node* s = nullptr;
  ASSERT_EQ(lume_subscribe(&s, "IDX.EQ.B.L", onRecord, nullptr, 2, nullptr, 0), 0);
  ASSERT_TRUE(pump([] { return requests.size() >= 1; }));
  clock_->advanceSec(119);
  settle();
  EXPECT_EQ(lume_review_number(), 0);
  clock_->advanceSec(1);
  ASSERT_TRUE(pump([] { return lume_review_number() == 1; }));
  ASSERT_TRUE(pump([] {
    for (const Bytes& r : requests)
      if (r.size() > 30 && r[30] == 134) return true;
    return false;
  }));
  clock_->advanceSec(120);
  ASSERT_TRUE(pump([] { return lume_review_number() == 2; }));
}

// A review run between two (called, not by its timer) replaces the pending
// one: the next comes two minutes after it, and one chain of reviews runs
// on, so the fifth-review resubscribe keeps its rhythm.
TEST_F(LumeReviewClockTest, AReviewRunBetweenTwoReplacesThePendingOne) {
  clock_->advanceSec(60);
  review_all_subscs(nullptr, nullptr);
  EXPECT_EQ(lume_review_number(), 1);
  clock_->advanceSec(60);  // when the review set at start-up was due
  settle();
  EXPECT_EQ(lume_review_number(), 1);
  for (int next = 2; next <= 3; ++next) {
    clock_->advanceSec(next == 2 ? 60 : 120);
    ASSERT_TRUE(pump([next] { return lume_review_number() >= next; }));
    settle();
    EXPECT_EQ(lume_review_number(), next);
  }
}

TEST_F(LumeEngineTest, ReviewCountdownsStagger) {
  std::vector<Subsc_node*> subs(6);
  std::vector<int> countdowns;
  for (int i = 0; i < 5; ++i) {
    std::string subject = "SVC.S." + std::to_string(i) + ".X";
    ASSERT_EQ(lume_subscribe(&subs[i], subject.c_str(), onRecord, nullptr, 0, nullptr, 0), 0);
    record_timer_info(lume_subject_of(subs[i]), 10);
    countdowns.push_back(lume_subject_countdown(lume_subject_of(subs[i])));
  }
  EXPECT_EQ(countdowns, (std::vector<int>{4, 3, 2, 1, 0}));
  ASSERT_EQ(lume_subscribe(&subs[5], "SVC.S.9.X", onRecord, nullptr, 0, nullptr, 0), 0);
  record_timer_info(lume_subject_of(subs[5]), 1);
  EXPECT_EQ(lume_subject_cycles(lume_subject_of(subs[5])), 1);
  EXPECT_EQ(lume_subject_countdown(lume_subject_of(subs[5])), 0);
}

TEST_F(LumeEngineTest, LinkChangesBecomeTransientsForEverySubscriber) {
  formclass_package_start();
  Subsc_node *a = nullptr, *b = nullptr;
  ASSERT_EQ(lume_subscribe(&a, "IDX.EQ.A.L", onRecord, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(lume_subscribe(&b, "FX.SPOT.EUR.", onRecord, nullptr, 0, nullptr, 0), 0);
  LUME_StatusHandler(nullptr, 0, NOX_STATUS_CI_DISCONNECTED);
  ASSERT_EQ(deliveries.size(), 2u);
  for (const Delivery& d : deliveries) {
    ASSERT_EQ(d.data.size(), 26u);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 8), (Bytes{0, 0, 0, 4, 0, 0, 0, 18}));
    EXPECT_EQ(get16(&d.data[10]), 9);   // TRANSIENT
    EXPECT_EQ(get16(&d.data[22]), 24);  // the status
    EXPECT_EQ(d.indicator, 4);
  }
  deliveries.clear();
  LUME_StatusHandler(nullptr, 5, NOX_STATUS_CI_RECONNECTED);
  EXPECT_TRUE(deliveries.empty());
}

// Real-time items over the engine, with a quote record class.
class RtiTest : public LumeEngineTest {
 protected:
  std::string formsSection() const override {
    return "  MSG_TYPE { CLASS_ID 101; DATA_TYPE u_short; }\n"
           "  REC_TYPE { CLASS_ID 102; DATA_TYPE u_short; }\n"
           "  SEQ_NO { CLASS_ID 103; DATA_TYPE u_short; }\n"
           "  REC_STATUS { CLASS_ID 105; DATA_TYPE u_short; }\n"
           "  CONTROL { CLASS_ID 106; DATA_TYPE integer; }\n"
           "  BID { CLASS_ID 110; DATA_TYPE double; }\n"
           "  VOL { CLASS_ID 114; DATA_TYPE integer; }\n"
           "  QUOTE { CLASS_ID 300; FIELDS { BID; VOL; } }\n";
  }
  void SetUp() override {
    LumeEngineTest::SetUp();
    vodad_reset_for_tests();
    formclass_package_start();
    quote_ = formclass_get_handle_by_name("QUOTE");
    ASSERT_NE(quote_, nullptr);
  }
  // A VOdad record of a quote: kind 4, body length, control block, VOL.
  static Bytes record(int msgType, int32_t vol, int status = 0) {
    Bytes body = {0, 101, 0, static_cast<uint8_t>(msgType), 0, 102, 0x01, 0x2C, 0, 103, 0, 1,
                  0, 105, 0, static_cast<uint8_t>(status)};
    put16(body, 114);
    put32(body, static_cast<uint32_t>(vol));
    put16(body, 0);
    Bytes r;
    put32(r, 4);
    put32(r, static_cast<uint32_t>(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
  }
  FORMCLASS quote_ = nullptr;
};

struct RtiCall {
  int32_t vol;
  int count;
  int msgType;
  int indicator;
};
std::vector<RtiCall> rtiCalls;

void onItem(void*, FORM form, FORM* fields, int*, int*, int*, int count, int msgType,
            int indicator) {
  FIELD_ID fid;
  formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), "VOL", fid);
  int32_t vol = 0;
  memcpy(&vol, form_field_get_data(form, fid), 4);
  (void)fields;
  rtiCalls.push_back({vol, count, msgType, indicator});
}

TEST_F(RtiTest, RecordsDecodeIntoFormsOnceTheImageCame) {
  rtiCalls.clear();
  listenRequests("IDX...QUERY");
  Rti_node* item = nullptr;
  ASSERT_EQ(nrti_subscribe(&item, "IDX.EQ.XYZ.L", NOX_FORMAT_FORM, quote_, onItem, nullptr, 2,
                           nullptr, 0, 0),
            0);
  EXPECT_EQ(nrti_getform(item), nullptr);
  sendData("IDX.EQ.XYZ.L",
           dataPacket("IDX.EQ.XYZ.L", 1, 4, 1, 1, record(1, 5)));  // update before image
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 4, 8, 2, record(8, 100)));
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 4, 1, 1, record(1, 101)));
  ASSERT_TRUE(pump([] { return rtiCalls.size() >= 2; }));
  settle();
  ASSERT_EQ(rtiCalls.size(), 2u);
  EXPECT_EQ(rtiCalls[0].vol, 100);
  EXPECT_EQ(rtiCalls[0].indicator, 2);
  EXPECT_EQ(rtiCalls[0].count, 1);
  EXPECT_EQ(rtiCalls[1].vol, 101);
  EXPECT_NE(nrti_getform(item), nullptr);
  EXPECT_EQ(nrti_seqno, 1);
  EXPECT_STREQ(nrti_last_subject, "IDX.EQ.XYZ.L");
  ASSERT_NE(nrti_vodad_buffer, nullptr);
  EXPECT_EQ(get32(nrti_vodad_buffer), 0x11111112u);

  // Dropping it cancels at the service (code 8) and frees the subscriber.
  Subsc_node* sub = nrti_subscriber_of(item);
  uint32_t token = lume_token_of(sub);
  EXPECT_EQ(nrti_unsubscribe(item), 0);
  EXPECT_EQ(lume_subscriber_of_token(token), nullptr);
  EXPECT_TRUE(pump([] {
    for (const Bytes& r : requests)
      if (r.size() > 30 && r[30] == LUME_CODE_CANCEL) return true;
    return false;
  }));
  EXPECT_EQ(nrti_unsubscribe(item), 4);
}

TEST_F(RtiTest, ImagesOnlyKeepsUpdatesOutOfTheCallback) {
  rtiCalls.clear();
  Rti_node* item = nullptr;
  ASSERT_EQ(nrti_subscribe(&item, "IDX.EQ.XYZ.L", NOX_FORMAT_FORM, quote_, onItem, nullptr, 2,
                           nullptr, 0, 1),
            0);
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 4, 8, 2, record(8, 100)));
  sendData("IDX.EQ.XYZ.L", dataPacket("IDX.EQ.XYZ.L", 1, 4, 1, 1, record(1, 101)));
  ASSERT_TRUE(pump([] { return !rtiCalls.empty(); }));
  settle();
  ASSERT_EQ(rtiCalls.size(), 1u);
  FIELD_ID fid;
  formclass_get_field_id(quote_, "VOL", fid);
  EXPECT_EQ(*static_cast<int32_t*>(form_field_get_data(nrti_getform(item), fid)), 101);
}

TEST_F(RtiTest, PublishPacketsCarryTheSubjectAndTheRecord) {
  ChannelValue* made = chan_MakeChannel("dov", nullptr);
  ASSERT_NE(made, nullptr);
  ChannelValue* copy = nullptr;
  ASSERT_EQ(service_->Subscribe(made, onRequest, nullptr, &copy), 0);
  waitSubscribed(cv_Selector(made));
  const unsigned char body[] = {0, 101, 0, 1};
  ASSERT_EQ(lume_publish("A.B", body, 4, nullptr), 0);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  Bytes expected = {0x8E, 1, 0, 0,   0, 7,   0, 1, 0, 20, 0, 1,   0, 10,
                    2,    1, 1, 'A', 0, 'B', 0, 0, 0, 0,  0, 101, 0, 1};
  EXPECT_EQ(requests[0], expected);
  ASSERT_EQ(lume_publish("A.B", body, 4, nullptr), 0);
  ASSERT_TRUE(pump([] { return requests.size() >= 2; }));
  EXPECT_EQ(get16(&requests[1][10]), 2);
  EXPECT_EQ(lume_publish("A.B.C.D.E", body, 4, nullptr), LUME_ERROR_SUBJECT_TOO_LONG);
}

// The concentrator's side of the dictionary request: answers with the
// field dictionary, then the record definitions, on the reply channel the
// request names.
struct DictionaryService {
  NoxChannels* channels;
  Bytes fids;
  Bytes rids;
  int requests = 0;
  std::string host, user;
};

void onDictionaryRequest(void* data, unsigned len, void* user) {
  auto* svc = static_cast<DictionaryService*>(user);
  NoxMsg msg;
  msg.given_length = len;
  if (!msg.UnPack(nullptr, nullptr, static_cast<char*>(data)).ok()) return;
  ++svc->requests;
  char* text = nullptr;
  if (msg.Get("HOST", text).ok()) svc->host = text;
  if (msg.Get("USER", text).ok()) svc->user = text;
  NoxField reply;
  if (!msg.Get("REPLY", reply).ok()) return;
  ChannelValue cv;
  memcpy(cv.bytes, reply.value.data, reply.value.size);
  svc->channels->Publish(&cv, svc->fids.data(), static_cast<unsigned>(svc->fids.size()), 0);
  svc->channels->Publish(&cv, svc->rids.data(), static_cast<unsigned>(svc->rids.size()), 0);
}

Bytes packed(NoxMsg& m) {
  char* p = m.Packed();
  return Bytes(p, p + m.PackSize(nullptr));
}

TEST_F(LumeEngineTest, DictionaryRequestBuildsTheFormClasses) {
  formclass_package_start();
  NoxMsg_dict entries[16] = {};
  char bid[] = "BID", vol[] = "VOL";
  entries[10] = {bid, 8, wqt_double, 0};
  entries[11] = {vol, 4, wqt_integer, 0};
  ASSERT_EQ(NoxMsg::SetDataDictionary(entries, 11), NoxMsg_OK);
  NoxMsg fids;
  ASSERT_EQ(NoxMsg::PackDataDictionary(&fids), NoxMsg_OK);
  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
  NoxMsg rids, ridsMsg;
  uint16_t quote[] = {400, 10, 11};
  ASSERT_TRUE(rids.Append("QUOTE", quote, 3, NOXMSG_UINT, 2).ok());
  ASSERT_TRUE(ridsMsg.Append("RIDS", &rids).ok());
  DictionaryService svc{service_, packed(fids), packed(ridsMsg), 0, "", ""};

  ChannelValue cv;
  lumeChannelValue(lume_subject_selector("_DOV.REPLY.LUME.DICTIONARY", '.', 1, LUME_CHANNEL_CLASS),
                   &cv);
  ChannelValue* copy = nullptr;
  ASSERT_EQ(service_->Subscribe(&cv, onDictionaryRequest, &svc, &copy), 0);
  waitSubscribed(cv_Selector(&cv));

  EXPECT_EQ(Nox_RpcDictionary(5000), 0);
  settle();
  // The replies come on the engine's reply channel and are taken as replies,
  // not reported as broken LUME packets.
  EXPECT_EQ(output().find("Error on incoming packet"), std::string::npos) << output();
  EXPECT_EQ(svc.requests, 1);
  EXPECT_EQ(svc.host, "hostA");
  EXPECT_EQ(svc.user, "tester");
  FORMCLASS q = formclass_get_handle_by_name("QUOTE");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(formclass_get(q, FORMCLASS_NUM_FIELDS), 2);
  EXPECT_NE(formclass_get_handle_by_id(11), nullptr);
  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));

  // A broken packet on the reply channel is still reported.
  Bytes broken = dataPacket("A.B", 1, 0, 1, 1, Bytes{1});
  broken[0] = 2;
  ASSERT_EQ(service_->Publish(lume_reply_channel(), broken.data(),
                              static_cast<unsigned>(broken.size()), 0),
            0);
  EXPECT_TRUE(pump([&] {
    return output().find("Error on incoming packet:  LUME_ERROR_INCOMPATIBLE_VERSION") !=
           std::string::npos;
  }));

  // Unanswered, it reports the failure after the time-out.
  service_->Unsubscribe(copy);
  EXPECT_EQ(Nox_RpcDictionary(200), NOX_RPC_DICTIONARY_FAILED);
}

TEST_F(LumeEngineTest, PointToPointAndSubjectChannels) {
  EXPECT_EQ(Nox_CreatePtpChannel2(engine_, "nosuch", 21, onRequest, nullptr), nullptr);
  EXPECT_NE(output().find("NULL channel data"), std::string::npos);
  ChannelValue* ptp = Nox_CreatePtpChannel2(engine_, "msa", 21, onRequest, nullptr);
  ASSERT_NE(ptp, nullptr);
  EXPECT_EQ(cv_Selector(ptp) & 0xFFFF0000u, 0x15090000u);
  ChannelValue* subj = Nox_CreateSubjectChannel2(service_, "A.B.C.D", 21, onRequest, nullptr);
  ASSERT_NE(subj, nullptr);
  EXPECT_EQ(cv_Selector(subj), lume_subject_selector("A.B.C.D", '.', 1, 21));
  waitSubscribed(cv_Selector(subj));
  // Without a channel value the subject's request channel is used.
  EXPECT_EQ(Nox_SendChannel2(engine_, nullptr, "A.B.C.D", 21, "hi", 2), 0);
  ASSERT_TRUE(pump([] { return !requests.empty(); }));
  EXPECT_EQ(requests[0], (Bytes{'h', 'i'}));
  EXPECT_EQ(Nox_SendChannel2(engine_, nullptr, "A.B.C.D.E", 21, "hi", 2), 1);
  free(ptp);
  free(subj);
}

// msa over the channel server.
struct MsaGot {
  std::string subject;
  void* callbackValue;
  std::string loopback;
  int format;
  Bytes data;
};
std::vector<std::pair<int, MsaGot>> msaGot;

void onMsa(const unsigned char*, void* closure, msa_message* m) {
  char text[40] = {};
  int pos = 4;
  std::string s;
  for (int k = 0; k < 4; ++k) {
    if (k) s += '.';
    if (m->subject.bytes[k]) {
      s += reinterpret_cast<const char*>(m->subject.bytes + pos);
      pos += m->subject.bytes[k];
    }
  }
  (void)text;
  auto* d = static_cast<uint8_t*>(m->data);
  msaGot.push_back(
      {static_cast<int>(reinterpret_cast<intptr_t>(closure)),
       {s, m->callbackValue, Nox_GetLoopbackId(), m->format, Bytes(d, d + m->dataLength)}});
}

class MsaTest : public LumeEngineTest {
 protected:
  void SetUp() override {
    LumeEngineTest::SetUp();
    msaGot.clear();
  }
  void TearDown() override {
    msa_reset_for_tests();
    LumeEngineTest::TearDown();
  }
  unsigned char* channel(intptr_t id) {
    unsigned char* ch = msa_create();
    EXPECT_NE(ch, nullptr) << msa_error;
    if (ch) {
      msa_set(ch, 1, reinterpret_cast<void*>(onMsa));
      msa_set(ch, 2, reinterpret_cast<void*>(id));
    }
    return ch;
  }
  void waitSubject(const char* text) {
    waitSubscribed(msa_hash_subject(msa_make_string_subject(text, '.')) | 0x13800000u);
  }
};

TEST(MsaSubjects, PartsPatternsAndLimits) {
  msa_subject* s = msa_make_string_subject("A.BX.C", '.');
  ASSERT_NE(s, nullptr);
  msa_subject subject = *s;
  msa_subject pattern = *msa_make_string_subject("A.B*.C", '.');
  EXPECT_EQ(subscription_match(&pattern, &subject), 1);
  subject = *msa_make_string_subject("A.BXY.C", '.');
  EXPECT_EQ(subscription_match(&pattern, &subject), 0);
  msa_subject any = *msa_make_string_subject("..C", '.');
  EXPECT_EQ(subscription_match(&any, &subject), 1);
  std::string long28 =
      std::string(10, 'a') + "." + std::string(10, 'b') + "." + std::string(4, 'c');
  EXPECT_NE(msa_make_string_subject(long28.c_str(), '.'), nullptr);  // 11 + 11 + 5 = 27 bytes
  std::string long30 = std::string(14, 'a') + "." + std::string(14, 'b');
  EXPECT_EQ(msa_make_string_subject(long30.c_str(), '.'), nullptr);  // 30 bytes
  EXPECT_EQ(msa_make_string_subject(std::string(40, 'x').c_str(), '.'), nullptr);
  msa_subject edited = *msa_make_string_subject("IDX.EQ.XYZ.L", '.');
  msa_subject repl = *msa_make_string_subject("%.%.%.RTDB", '.');
  ASSERT_EQ(edit_subject_by_pattern(&edited, &repl), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(edited.bytes + 4 + 4 + 3 + 4)), "RTDB");
  // A subject whose parts do not end where its lengths say is not matched.
  msa_subject broken = subject;
  broken.bytes[0] = 30;
  EXPECT_EQ(subscription_match(&any, &broken), 0);
}

TEST_F(MsaTest, AnyDestinationMessagesReachEveryMatchingChannel) {
  unsigned char* a = channel(1);
  unsigned char* b = channel(2);
  ASSERT_TRUE(a && b);
  msa_subject subj = *msa_make_string_subject("NEWS.EQ.IBM", '.');
  msa_subscribe(a, &subj, reinterpret_cast<void*>(11));
  msa_subscribe(b, &subj, reinterpret_cast<void*>(22));
  EXPECT_EQ(msa_error, 0);
  waitSubject("NEWS.EQ.IBM");
  // The two channels' own pipes and one subject pipe for both.
  EXPECT_EQ(peer_->stats().subscribes, 3);
  Nox_SetLoopbackId("sender01");
  msa_message m;
  memset(&m, 0, sizeof m);
  m.src = a;
  memcpy(m.dest, msa_any_dest, MSA_CV_SIZE);
  m.subject = subj;
  m.format = NOX_FORMAT_BUFFER;
  char text[] = "hello";
  m.data = text;
  m.dataLength = 5;
  msa_send(&m);
  EXPECT_EQ(msa_error, 0);
  ASSERT_TRUE(pump([] { return msaGot.size() >= 2; }));
  EXPECT_EQ(msaGot[0].first, 1);  // the sender's own channel too
  EXPECT_EQ(msaGot[0].second.callbackValue, reinterpret_cast<void*>(11));
  EXPECT_EQ(msaGot[0].second.loopback, "sender01");
  EXPECT_EQ(msaGot[1].first, 2);
  EXPECT_EQ(msaGot[1].second.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // Destroying one channel keeps the subject pipe for the other.
  msa_destroy(a);
  ASSERT_TRUE(pump([&] { return peer_->stats().unsubscribes == 1; }));
  msaGot.clear();
  m.src = b;
  msa_send(&m);
  ASSERT_TRUE(pump([] { return !msaGot.empty(); }));
  EXPECT_EQ(msaGot[0].first, 2);
  // A local stack was never set.
  EXPECT_EQ(rti_publish_msa(b, "NEWS.EQ.IBM", NOX_FORMAT_BUFFER, text, 5, NOX_DOMAIN_LOCAL),
            MSA_NO_LOCAL_STACK);
}

TEST_F(MsaTest, MalformedPacketsReachNoCallback) {
  unsigned char* a = channel(1);
  ASSERT_NE(a, nullptr);
  Bytes p(MSA_HEADER_SIZE + 4, 0);
  memcpy(p.data() + 24, a, MSA_CV_SIZE);  // to the channel
  msa_subject subj = *msa_make_string_subject("A.B", '.');
  memcpy(p.data() + 48, subj.bytes, MSA_SUBJECT_SIZE);
  p[89] = 4;
  msa_packet_sink(p.data(), static_cast<unsigned>(p.size()), nullptr);
  EXPECT_EQ(msaGot.size(), 1u);
  msaGot.clear();
  Bytes longData = p;
  longData[89] = 200;  // more data than the packet holds
  msa_packet_sink(longData.data(), static_cast<unsigned>(longData.size()), nullptr);
  Bytes badSubject = p;
  badSubject[48] = 40;  // a part past the subject's 28 bytes
  msa_packet_sink(badSubject.data(), static_cast<unsigned>(badSubject.size()), nullptr);
  msa_packet_sink(p.data(), MSA_HEADER_SIZE - 1, nullptr);
  EXPECT_TRUE(msaGot.empty());
}

struct RtGot {
  std::string subject;
  int count;
  int32_t vol;
};
std::vector<RtGot> rtGot;
void onRt(void*, FORM recordForm, FORM, const char* subject, int, FORM*, int count) {
  int32_t v = -1;
  if (recordForm) {
    FIELD_ID fid;
    formclass_get_field_id(formclass_get_handle_by_name("QUOTE"), "VOL", fid);
    memcpy(&v, form_field_get_data(recordForm, fid), 4);
  }
  rtGot.push_back({subject, count, v});
}

TEST_F(MsaTest, RealTimeItemsExchangeFormRecords) {
  formclass_package_start();
  FORMCLASS vol = formclass_create(FORMCLASS_NAME, "VOL", FORMCLASS_ID, 114, FORMCLASS_PRIMITIVE, 1,
                                   FORMCLASS_DATA_TYPE, wqt_integer, FORMCLASS_DATA_SIZE, 4, -1);
  FORMCLASS quote = formclass_create(FORMCLASS_NAME, "QUOTE", FORMCLASS_ID, 300, -1);
  formclass_add_field(quote, FORMCLASS_FIELD_CLASS_ID, 114, FORMCLASS_FIELD_NAME, "VOL", -1);
  ASSERT_TRUE(vol && quote);
  rtGot.clear();
  // The item listens on the subject and its RTDB alternative, and queries.
  unsigned char* server = channel(9);
  msa_subject query = *msa_make_string_subject("IDX.EQ.XYZ.QUERY", '.');
  msa_subscribe(server, &query, nullptr);
  waitSubject("IDX.EQ.XYZ.QUERY");
  Nox_rtitem* item = nox_msa_subscribe("IDX.EQ.XYZ.L", quote, NOX_FORMAT_FORM, onRt, nullptr,
                                       NOX_DOMAIN_NETWORK, nullptr, nullptr, 0);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(pump([] { return !msaGot.empty(); }));
  EXPECT_EQ(msaGot[0].second.subject, "IDX.EQ.XYZ.QUERY");
  waitSubject("IDX.EQ.XYZ.RTDB");
  waitSubject("IDX.EQ.XYZ.L");

  FORM f = form_create(quote);
  FIELD_ID fid;
  formclass_get_field_id(quote, "VOL", fid);
  int32_t v = 4242;
  form_field_set_data(f, fid, &v, 4);
  EXPECT_EQ(rti_publish_msa(server, "IDX.EQ.XYZ.RTDB", NOX_FORMAT_FORM, f, 0, NOX_DOMAIN_NETWORK),
            0);
  ASSERT_TRUE(pump([] { return !rtGot.empty(); }));
  EXPECT_EQ(rtGot[0].subject, "IDX.EQ.XYZ.RTDB");
  EXPECT_EQ(rtGot[0].count, 1);
  EXPECT_EQ(rtGot[0].vol, 4242);
  form_destroy(f);
  nox_rtdestroy(item);
}

TEST(LumeErrors, TextsAndAccounts) {
  EXPECT_STREQ(lume_errstr(149), "LUME_ERROR_UNKNOWN");
  EXPECT_STREQ(lume_errstr(117), "LUME_ERROR_MALFORMED_PACKET");
  EXPECT_STREQ(lume_errstr(0), "LUME_OK");
  NoxRefreshAcct acct;
  ASSERT_EQ(Nox_GetRefreshAcct("_DOVACCT_.hostname1234567.application.4242_someuser", &acct), 1);
  EXPECT_STREQ(acct.host, "hostname1234567");
  EXPECT_EQ(acct.hostLen, 16);
  EXPECT_STREQ(acct.app, "application");
  EXPECT_EQ(acct.pid, 4242);
  EXPECT_STREQ(acct.user, "someuser");
  EXPECT_EQ(acct.userLen, 9);
  ASSERT_EQ(Nox_GetRefreshAcct("_DOVACCT_.h.a.77", &acct), 1);
  EXPECT_EQ(acct.pid, 0);
  EXPECT_EQ(acct.user, nullptr);
  EXPECT_EQ(Nox_GetRefreshAcct("A.B.C.D.E", &acct), 0);
  // The identity is copied within its bounds.
  std::string longUser(500, 'u');
  EXPECT_EQ(lume_SetUserIdentity(longUser.c_str(), "h"), 0);
  EXPECT_EQ(lumeUserLen, 100);
}

}  // namespace
}  // namespace nox
}  // namespace qmx

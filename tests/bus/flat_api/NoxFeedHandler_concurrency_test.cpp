// Notification subscriptions and the feed-handler link against peers on
// 127.0.0.1: a channel-server peer carries the channels, a sender publishes
// notify packets written by hand on the notification channel, and a
// scripted service manager registers a feed handler, acknowledges it, wins
// and loses the priority rule, resets it and asks for a cache
// synchronisation. Timers run on the test clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/LumeInternal.h"
#include "bus/flat_api/NoxHvr.h"
#include "bus/flat_api/NoxNotify.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/ChannelServerPeer.h"
#include "support/peers/ScriptedServiceManager.h"

namespace qmx {
namespace nox {
namespace {

using Bytes = std::vector<uint8_t>;
using ::qmx::test::mgrPut16;
using ::qmx::test::mgrPut32;

// One entry per callback call, so the size of seen also tells how many times the library called
// back. The three texts of a subject are joined into an owned string inside the callback.
struct Seen {
  NotifyRecord* record;
  int event;
  void* closure;
  std::vector<NotifySubject> subjects;
  int32_t attr2;
  int attr4;
  std::vector<std::string> texts;
};
// Shared by the callback and the tests because onNotice is a plain function with no test object.
// SetUp empties it, and a test with several phases clears it between them so that indexes start
// again at 0.
std::vector<Seen> seen;

void onNotice(void* recordHandle, void* notice) {
  auto* record = static_cast<NotifyRecord*>(recordHandle);
  auto* n = static_cast<NotifyNotice*>(notice);
  Seen s{record, n->event, n->closure, {}, n->attr2, n->attr4, {}};
  for (int i = 0; i < n->count; ++i) {
    s.subjects.push_back(n->subjects[i]);
    s.texts.push_back(std::string(n->subjects[i].text1) + "|" + n->subjects[i].text2 + "|" +
                      n->subjects[i].text3);
  }
  seen.push_back(s);
}

// Empty parts are kept, since their position counts: "IDX...NOTIFY" gives IDX, two empty parts and
// NOTIFY, written as 4, the lengths 3 0 0 6, then the parts with their NULs, 18 bytes in all.
Bytes commSubject(const std::string& text) {
  // Parts, their lengths without the NUL, then the parts with NULs.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    // The last part is pushed before this test, so a trailing dot yields a final empty part and an
    // empty text yields one empty part.
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Bytes b = {static_cast<uint8_t>(parts.size())};
  for (const std::string& p : parts) b.push_back(static_cast<uint8_t>(p.size()));
  for (const std::string& p : parts) {
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0);
  }
  return b;
}

struct NoticeAttr {
  int type;
  Bytes value;
};

// A notify packet written from the layout.
Bytes noticePacket(const std::string& channel, int kind, int flags,
                   const std::vector<std::string>& subjects, const std::vector<NoticeAttr>& attrs,
                   int32_t number = 77) {
  Bytes b = {0x2E, 0x03, 2, 0, 1, 0};
  Bytes c = commSubject(channel);
  mgrPut16(b, static_cast<uint32_t>(c.size()));
  b.insert(b.end(), c.begin(), c.end());
  ::qmx::test::mgrPad(b, 4);
  b.insert(b.end(), {2, 2, static_cast<uint8_t>(kind), static_cast<uint8_t>(flags)});
  const char* texts[3] = {"one", "two", "three"};
  // Each length includes the NUL: 4, 4 and 6 for these texts. The padding goes before the second
  // and third length and is not counted in any length.
  for (int i = 0; i < 3; ++i) {
    if (i) ::qmx::test::mgrPad(b, 2);
    mgrPut16(b, static_cast<uint32_t>(strlen(texts[i]) + 1));
    b.insert(b.end(), texts[i], texts[i] + strlen(texts[i]) + 1);
  }
  ::qmx::test::mgrPad(b, 4);
  mgrPut32(b, static_cast<uint32_t>(number));
  mgrPut16(b, static_cast<uint32_t>(subjects.size()));
  for (const std::string& s : subjects) {
    Bytes cs = commSubject(s);
    b.insert(b.end(), cs.begin(), cs.end());
  }
  ::qmx::test::mgrPad(b, 2);
  // Each attribute is a 16-bit type, a 16-bit length and the value. Padding follows the value but
  // stays out of the length, so a one-byte value is announced as 1.
  for (const NoticeAttr& a : attrs) {
    mgrPut16(b, static_cast<uint32_t>(a.type));
    mgrPut16(b, static_cast<uint32_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    ::qmx::test::mgrPad(b, 2);
  }
  // Type 0 without a length ends the attribute list.
  mgrPut16(b, 0);
  return b;
}

// Value of attribute 1: one 16-bit count per subject, in the order of the packet's subjects. A
// packet with three subjects needs three values.
Bytes counts(std::initializer_list<int> c) {
  Bytes b;
  for (int v : c) mgrPut16(b, static_cast<uint32_t>(v));
  return b;
}
Bytes u32(uint32_t v) {
  Bytes b;
  mgrPut32(b, v);
  return b;
}

// Both links go to the same peer in one session: fh_ is the side under test, while other_
// publishes the packets and carries the scripted manager. Everything runs on the test's own
// thread, so nothing moves unless pump turns the loop.
class NoxChannelsTest : public test::FlatApiTest {
 protected:
  void SetUp() override {
    FlatApiTest::SetUp();
    seen.clear();
    tmp_.write("service.tokens", "7 lume\n8 dov\n9 msa\n");
    chan_SetTokenFile(tmp_.file("service.tokens").c_str());
    chan_ResetTokens();
    peer_.reset(new ::qmx::test::ChannelServerPeer(
        0, {NOXDIRECT_TCP}, [](::qmx::test::ChannelServer& s) { s.SetListenHost("127.0.0.1"); }));
    ASSERT_TRUE(peer_->started());
    session_ = NoxProcessSession();
    fh_ = new NoxChannels(session_);
    other_ = new NoxChannels(session_);
    NoxDirectType t = NOXDIRECT_TCP;
    ASSERT_TRUE(fh_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    ASSERT_TRUE(other_->ConnectToServer("127.0.0.1", peer_->tcpPort(), 1, &t, nullptr, 0));
    ASSERT_EQ(lume_SetUserIdentity("tester", "hostA.example.com"), 0);
  }

  // The manager was built on other_ and the subscriptions on fh_, so both are dropped before the
  // links are deleted, and the peer goes after the links. This also runs when SetUp stops at a
  // failed assertion; the link pointers start as null, so deleting them is then harmless.
  void TearDown() override {
    manager_.reset();
    notify_reset_for_tests();
    nrti_reset_for_tests();
    lume_engine_reset_for_tests();
    delete other_;
    delete fh_;
    peer_.reset();
    chan_SetTokenFile(nullptr);
    chan_ResetTokens();
    FlatApiTest::TearDown();
  }

  // Checks the condition before each cycle, so a condition that already holds returns at once
  // without running the loop. The 5-second limit is real time and does not shrink when a test
  // advances its own clock. A short timer is added on each pass so that the loop has something
  // pending even without traffic.
  bool pump(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      _NoxEventId* tick = nullptr;
      session_->AddTimer(
          &tick, 2, [](void*, _NoxEventId*) {}, nullptr);
      session_->MainLoopCycle();
    }
    return true;
  }
  // Keeps the loop turning for 150 ms of real time. Tests call it before checking that nothing
  // more arrived, because a count read straight after the first message would miss a late second
  // one.
  void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    pump([&] { return std::chrono::steady_clock::now() > end; });
  }
  // Subscribing is not finished when the call returns; the peer has to have seen it. A packet
  // published earlier could find no receiver, so senders wait here first. Both selectors pass
  // through normal() to be compared in the same form.
  void waitSubscribed(uint32_t sel) {
    ASSERT_TRUE(pump([&] {
      for (uint32_t s : peer_->stats().subscribed)
        if (::qmx::test::ChannelServer::normal(s) == ::qmx::test::ChannelServer::normal(sel))
          return true;
      return false;
    }));
  }
  // Publishes bytes on the request channel of a class-21 subject.
  void sendOn(const char* subject, const Bytes& packet) {
    ChannelValue cv;
    lumeChannelValue(lume_subject_selector(subject, '.', 1, 21), &cv);
    waitSubscribed(cv_Selector(&cv));
    ASSERT_EQ(other_->Publish(&cv, packet.data(), static_cast<unsigned>(packet.size()), 0), 0);
  }

  std::unique_ptr<::qmx::test::ChannelServerPeer> peer_;
  std::unique_ptr<::qmx::test::ScriptedServiceManager> manager_;
  NoxSession* session_ = nullptr;
  NoxChannels* fh_ = nullptr;
  NoxChannels* other_ = nullptr;
  ::qmx::test::Watchdog dog_{std::chrono::seconds(60), "feed handler test"};
};

using NotificationTest = NoxChannelsTest;

TEST_F(NotificationTest, SubscriptionsOfOneServiceShareAChannelAndFilterByMask) {
  void *a = nullptr, *b = nullptr, *c = nullptr;
  int ca = 1, cb = 2, cc = 3;
  // The arguments after the pattern are the flag mask, the callback and its closure, then 0 for a
  // plain subscription (1 registers a feed handler), the mask for attribute 3 and the link.
  ASSERT_EQ(lume_notify(&a, "IDX.EQ..", 0x01, onNotice, &ca, 0, 0, fh_), 0);
  ASSERT_EQ(lume_notify(&b, "IDX", 0x02, onNotice, &cb, 0, 0x100, fh_), 0);
  ASSERT_EQ(lume_notify(&c, "FX", 0xFF, onNotice, &cc, 0, 0, fh_), 0);
  // Records a and b both begin with IDX and share IDX...NOTIFY; FX needs its own channel, which
  // makes two.
  EXPECT_EQ(notify_channel_count(), 2);

  // Flags 0x01: a gets its matching subject; b only through attribute 3.
  sendOn("IDX...NOTIFY",
         noticePacket("IDX...NOTIFY", 0, 0x01, {"IDX.EQ.A.L", "IDX.FX.B.L", "IDX.EQ.C.L"},
                      {{1, counts({3, 4, 5})}, {2, u32(99)}, {4, Bytes{7}}}));
  ASSERT_TRUE(pump([] { return !seen.empty(); }));
  settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].closure, &ca);
  ASSERT_EQ(seen[0].subjects.size(), 2u);
  EXPECT_STREQ(seen[0].subjects[0].subject, "IDX.EQ.A.L");
  // Counts go by position in the packet, not in the filtered list. The packet has 3, 4 and 5; the
  // 4 belongs to IDX.FX.B.L, which a does not match, so the second subject delivered must show 5.
  EXPECT_EQ(seen[0].subjects[0].count, 3);
  EXPECT_STREQ(seen[0].subjects[1].subject, "IDX.EQ.C.L");
  EXPECT_EQ(seen[0].subjects[1].count, 5);
  EXPECT_EQ(seen[0].subjects[0].number, 77);
  EXPECT_EQ(seen[0].texts[0], "one|two|three");
  EXPECT_EQ(seen[0].attr2, 99);
  EXPECT_EQ(seen[0].attr4, 7);

  seen.clear();
  // Flag 0x04 is in neither mask, so a hears nothing. Attribute 3 is 0x100, which meets b's second
  // mask, and b gets the notice.
  sendOn("IDX...NOTIFY", noticePacket("IDX...NOTIFY", 0, 0x04, {"IDX.EQ.A.L"}, {{3, u32(0x100)}}));
  ASSERT_TRUE(pump([] { return !seen.empty(); }));
  settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].closure, &cb);
  EXPECT_EQ(seen[0].subjects[0].count, 0);
  // The notice flags and attribute 3 arrive combined: 0x04 | 0x100 = 0x104. Without their
  // attributes, the count is 0 and attr2 is -1.
  EXPECT_EQ(seen[0].subjects[0].flagsOrAttr3, 0x104u);
  EXPECT_EQ(seen[0].attr2, -1);

  // A count attribute of the wrong length, another notice kind, a packet
  // for another channel subject and a cut packet reach nobody.
  seen.clear();
  // Flags 0xFF meet both masks in all four packets, so the flags cannot be what keeps a and b
  // silent. Here two subjects come with a single count, and the whole packet is dropped with the
  // error checked below.
  sendOn("IDX...NOTIFY",
         noticePacket("IDX...NOTIFY", 0, 0xFF, {"IDX.EQ.A.L", "IDX.EQ.B.L"}, {{1, counts({1})}}));
  sendOn("IDX...NOTIFY", noticePacket("IDX...NOTIFY", 5, 0xFF, {"IDX.EQ.A.L"}, {}));
  // The packet travels on the IDX channel while its own header names FX...NOTIFY; the mismatch is
  // enough to drop it, although its subject would match a and b.
  sendOn("IDX...NOTIFY", noticePacket("FX...NOTIFY", 0, 0xFF, {"IDX.EQ.A.L"}, {}));
  Bytes cut = noticePacket("IDX...NOTIFY", 0, 0xFF, {"IDX.EQ.A.L"}, {});
  // The full packet has 76 bytes. Cutting 12 takes the end mark and 10 of the subject's 16 bytes,
  // so the announced part lengths run past the end.
  cut.resize(cut.size() - 12);
  sendOn("IDX...NOTIFY", cut);
  settle();
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(output().find("notify_pkt_sink: Error. subsc_count array != num_of_subjects"),
            std::string::npos);

  // A cancelled record hears nothing; the channel stays for the other one.
  EXPECT_EQ(lume_notify_cancel(a), 0);
  // A second cancel of the same record returns 1 instead of 0. The next packet carries both flag
  // bits, 0x03, so only the cancellation can keep a from hearing it.
  EXPECT_EQ(lume_notify_cancel(a), 1);
  sendOn("IDX...NOTIFY", noticePacket("IDX...NOTIFY", 0, 0x03, {"IDX.EQ.A.L"}, {}));
  ASSERT_TRUE(pump([] { return !seen.empty(); }));
  settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].closure, &cb);
}

TEST_F(NotificationTest, MoreThanAThousandMatchingSubjectsComeInSeveralCalls) {
  void* a = nullptr;
  ASSERT_EQ(lume_notify(&a, "S", 0x01, onNotice, nullptr, 0, 0, fh_), 0);
  std::vector<std::string> subjects;
  for (int i = 0; i < 2100; ++i) subjects.push_back("S.." + std::to_string(i));
  Bytes p = noticePacket("S...NOTIFY", 0, 0x01, subjects, {});
  // The packet goes straight into the sink, not through the peer, so the callbacks have run when
  // this returns and no pump is needed. 2100 subjects come as 1000, 1000 and 100, which puts
  // number 2099 at index 99 of the third call.
  notify_sink_for_subject(p.data(), static_cast<int>(p.size()), "S...NOTIFY");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].subjects.size(), 1000u);
  EXPECT_EQ(seen[1].subjects.size(), 1000u);
  EXPECT_EQ(seen[2].subjects.size(), 100u);
  EXPECT_STREQ(seen[2].subjects[99].subject, "S..2099");
}

// The feed handler registered with a scripted manager for service "IDX".
class FeedHandlerTest : public NoxChannelsTest {
 protected:
  void SetUp() override {
    NoxChannelsTest::SetUp();
    manager_.reset(new ::qmx::test::ScriptedServiceManager(other_, "IDX"));
    ASSERT_TRUE(manager_->listening());
    // The manager must be subscribed at the peer before a test registers, or the first
    // registration message could be published with nobody listening.
    waitSubscribed(manager_->selector());
  }

  // Registers and waits for the NEW_FH message.
  void registerFeed() {
    ASSERT_EQ(lume_notify(&rec_, "IDX", 0xFF, onNotice, &closure_, 1, 0, fh_), 0);
    ASSERT_TRUE(pump([&] { return !manager_->received.empty(); }));
    ChannelValue cv;
    // The manager answers on this channel. Waiting until the peer knows the subscription keeps a
    // following acknowledgement or ping from being lost.
    lumeChannelValue(lume_subject_selector("HVR..FH.", '.', 1, 21), &cv);
    waitSubscribed(cv_Selector(&cv));
  }
  // Runs the loop until the manager has `n` messages.
  ::qmx::test::FeedHandlerMessage waitMessage(size_t n) {
    EXPECT_TRUE(pump([&] { return manager_->received.size() >= n; })) << n;
    if (manager_->received.size() < n) return {};
    return manager_->received[n - 1];
  }
  void acknowledge(int index, uint32_t incar, uint32_t addr) {
    ASSERT_EQ(manager_->ack(index, incar, addr), 0);
    ASSERT_TRUE(pump([] { return hvr_view().present; }));
  }
  // Advances the clock by `ms` and runs the timers that fall due.
  void advance(int ms) {
    // Moving the clock runs nothing by itself; the loop in settle fires what has fallen due.
    clock_->advanceMs(ms);
    settle();
  }

  ::qmx::test::ScopedTestClock clock_;
  void* rec_ = nullptr;
  int closure_ = 42;
};

TEST_F(FeedHandlerTest, RegistrationCarriesFiguresCacheAttributesAndIdentity) {
  // The first element is the number of values that follow. These two capacities become one
  // attribute 6 holding 2 and two attributes 7 holding 1000 and 2000. They are set before any
  // record exists, so they must show up in the first registration.
  int32_t caps[] = {2, 1000, 2000};
  ASSERT_EQ(lume_setprop(reinterpret_cast<NotifyRecord*>(-1), LUME_PROP_CACHE_CAPACITY,
                         reinterpret_cast<intptr_t>(caps)),
            0);
  ASSERT_EQ(lume_setprop(nullptr, LUME_PROP_MAX_RECS, 500), 0);
  ASSERT_EQ(lume_setprop(nullptr, LUME_PROP_SUBSC_CONFIRM, 1), 0);
  registerFeed();
  auto m = manager_->received[0];
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.kind, 2);
  EXPECT_EQ(m.type, 1);
  EXPECT_EQ(m.index, -1);
  EXPECT_EQ(m.figures[0], 500);
  EXPECT_EQ(m.figures[4], -1);
  // The identity was set with hostA.example.com; the message carries the host name without its
  // domain.
  EXPECT_EQ(m.host, "hostA");
  EXPECT_EQ(m.service, "IDX");
  EXPECT_EQ(m.pid, static_cast<uint32_t>(getpid()));
  // The top byte 0x15 is 21, the class passed to lume_subject_selector, and 0x07 equals the number
  // given to lume in the token file.
  EXPECT_EQ(m.ptpSelector & 0xFFFF0000u, 0x15070000u);
  ASSERT_EQ(m.attrs.size(), 4u);
  EXPECT_EQ(m.attrs[0], (std::pair<int, Bytes>{6, u32(2)}));
  EXPECT_EQ(m.attrs[1], (std::pair<int, Bytes>{7, u32(1000)}));
  EXPECT_EQ(m.attrs[2], (std::pair<int, Bytes>{7, u32(2000)}));
  EXPECT_EQ(m.attrs[3], (std::pair<int, Bytes>{9, Bytes{1}}));
  EXPECT_EQ(notify_record_kind(static_cast<NotifyRecord*>(rec_)), 1);
  intptr_t v = 0;
  EXPECT_EQ(lume_getprop(rec_, LUME_PROP_KIND, &v), 0);
  EXPECT_EQ(v, 1);

  // A second feed-handler subscription is refused while this one lives.
  void* again = nullptr;
  EXPECT_EQ(lume_notify(&again, "IDX", 0xFF, onNotice, nullptr, 1, 0, fh_), 1);

  // Until acknowledged every heartbeat re-sends the registration.
  advance(15000);
  auto beat = waitMessage(2);
  EXPECT_EQ(beat.type, 1);
  // The repeated registration must match the first byte for byte. After the acknowledgement the
  // heartbeat changes to type 2, carries the assigned index 9 and no longer lists the cache
  // attributes.
  EXPECT_EQ(beat.raw, m.raw);

  acknowledge(9, 3, 0x0A000001);
  EXPECT_EQ(hvr_view().fhIndex, 9);
  EXPECT_FALSE(hvr_view().upNew);
  advance(15000);
  beat = waitMessage(3);
  EXPECT_EQ(beat.type, 2);
  EXPECT_EQ(beat.index, 9);
  EXPECT_TRUE(beat.attrs.empty());

  // Setting the load factor sends a heartbeat at once; capacities that do
  // not change send none; nine attributes are refused.
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_LOAD_FACTOR, 70), 0);
  beat = waitMessage(4);
  EXPECT_EQ(beat.figures[4], 70);
  // The same capacities again send nothing, so the changed list below must be message 5. The
  // settle and the count of 5 after it would expose a late extra message.
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_CAPACITY, reinterpret_cast<intptr_t>(caps)), 0);
  int32_t changed[] = {2, 1000, 3000};
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_CAPACITY, reinterpret_cast<intptr_t>(changed)), 0);
  beat = waitMessage(5);
  ASSERT_EQ(beat.attrs.size(), 2u);
  EXPECT_EQ(beat.attrs[1], (std::pair<int, Bytes>{7, u32(3000)}));
  settle();
  EXPECT_EQ(manager_->received.size(), 5u);
  int32_t nine[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  int32_t three[] = {3, 1, 2, 3};
  EXPECT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_QUALITY, reinterpret_cast<intptr_t>(nine)), 23);
  // Three qualities get the same refusal as nine while two capacities are set.
  EXPECT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_QUALITY, reinterpret_cast<intptr_t>(three)), 23);
  EXPECT_EQ(lume_setprop(rec_, 99, 0), 9);

  // Cancelling ends the registration with a terminate message.
  ASSERT_EQ(lume_notify_cancel(rec_), 0);
  auto term = waitMessage(6);
  EXPECT_EQ(term.type, 3);
  EXPECT_EQ(term.index, 9);
  EXPECT_FALSE(hvr_view().activated);
  // The handle of a cancelled registration no longer accepts properties.
  EXPECT_EQ(lume_setprop(rec_, LUME_PROP_MAX_RECS, 1), 4);
}

TEST_F(FeedHandlerTest, CompetingManagersAreSettledByPriority) {
  registerFeed();
  acknowledge(1, 3, 0x0A000005);
  size_t n = manager_->received.size();

  // A manager with a lower incarnation is told to be quiet.
  ASSERT_EQ(manager_->isUpNew("IDX", 2, 0x0A000001), 0);
  auto shut = waitMessage(n + 1);
  EXPECT_EQ(shut.type, 7);
  ASSERT_EQ(shut.attrs.size(), 2u);
  EXPECT_EQ(shut.attrs[0], (std::pair<int, Bytes>{4, u32(2)}));
  EXPECT_EQ(shut.attrs[1], (std::pair<int, Bytes>{5, u32(0x0A000001)}));
  EXPECT_EQ(hvr_view().incarnation, 3);

  // A ping from a higher incarnation wins: the current one is shut up and
  // the feed handler registers again as an existing one.
  ASSERT_EQ(manager_->ping("IDX", 5, 0x0A000009), 0);
  shut = waitMessage(n + 2);
  EXPECT_EQ(shut.type, 7);
  EXPECT_EQ(shut.attrs[0], (std::pair<int, Bytes>{4, u32(3)}));
  auto again = waitMessage(n + 3);
  EXPECT_EQ(again.type, 4);
  EXPECT_EQ(again.index, -1);
  EXPECT_EQ(hvr_view().incarnation, 5);
  EXPECT_FALSE(hvr_view().present);

  // Pings of another source type change nothing; invalid values are
  // ignored.
  ASSERT_EQ(manager_->ping("FX", 9, 0x0A000001), 0);
  ASSERT_EQ(manager_->ping("IDX", 9, 0), 0);
  settle();
  EXPECT_EQ(manager_->received.size(), n + 3);
  EXPECT_EQ(hvr_view().incarnation, 5);
  EXPECT_NE(output().find("Error: HVR_PING Incar # = 9, hostaddr = 0x0"), std::string::npos);

  // The new manager acknowledges; its reset and cache synchronisation
  // requests reach the application, another manager's do not.
  acknowledge(4, 5, 0x0A000009);
  ASSERT_EQ(manager_->reset(5, 0x0A000009), 0);
  ASSERT_EQ(manager_->cacheSyncRequest(5, 0x0A000009), 0);
  ASSERT_TRUE(pump([] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].event, NOTIFY_EVENT_RESET);
  EXPECT_EQ(seen[0].closure, &closure_);
  EXPECT_EQ(seen[1].event, NOTIFY_EVENT_CACHE_SYNC);
  // Incarnation 7 is higher than the current 5, yet a reset does not bring a change of manager:
  // the sender is told to be quiet and the application sees no third event.
  ASSERT_EQ(manager_->reset(7, 0x0A000002), 0);
  auto quiet = waitMessage(n + 4);
  EXPECT_EQ(quiet.type, 7);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(FeedHandlerTest, CacheSynchronisationListsAreSentInParts) {
  EXPECT_EQ(lume_setprop(nullptr, LUME_PROP_CACHE_SYNC_START, 0), 14);  // not activated
  registerFeed();
  acknowledge(2, 1, 0x0A000001);
  size_t n = manager_->received.size();
  EXPECT_EQ(
      lume_setprop(rec_, LUME_PROP_CACHE_SYNC_SUBJECT, reinterpret_cast<intptr_t>("IDX.EQ.A.L")),
      14);  // not started
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_SYNC_START, 0), 0);
  EXPECT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_SYNC_START, 0), 14);
  std::string long64(64, 'X');
  EXPECT_EQ(
      lume_setprop(rec_, LUME_PROP_CACHE_SYNC_SUBJECT, reinterpret_cast<intptr_t>(long64.c_str())),
      14);
  // The first byte is the length of the value after it. Three bytes are accepted and nine refused;
  // the refused array really holds nine, so its length is honest.
  unsigned char attr[] = {3, 0xAA, 0xBB, 0xCC};
  unsigned char badAttr[] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_SYNC_ATTR, reinterpret_cast<intptr_t>(attr)), 0);
  EXPECT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_SYNC_ATTR, reinterpret_cast<intptr_t>(badAttr)), 14);
  // Enough subjects for more than one message.
  int total = 1000;
  // The subject texts with their NULs come to 18890 bytes, more than the 16384 allowed for one
  // message, so the list has to be split.
  for (int i = 0; i < total; ++i) {
    std::string s = "IDX.EQ.SYMBOL" + std::to_string(i) + ".L";
    ASSERT_EQ(
        lume_setprop(rec_, LUME_PROP_CACHE_SYNC_SUBJECT, reinterpret_cast<intptr_t>(s.c_str())), 0);
  }
  ASSERT_EQ(lume_setprop(rec_, LUME_PROP_CACHE_SYNC_END, 0), 0);
  // Attribute 3 is 0 in the last part, which makes it the end signal to wait for. The size check
  // comes first because the second attribute is read by index.
  ASSERT_TRUE(pump([&] {
    return !manager_->received.empty() && manager_->received.back().type == 5 &&
           manager_->received.back().attrs.size() > 1 &&
           manager_->received.back().attrs[1].second == u32(0);
  }));
  int subjects = 0;
  size_t parts = 0;
  for (size_t i = n; i < manager_->received.size(); ++i) {
    const auto& m = manager_->received[i];
    if (m.type != 5) continue;
    ++parts;
    EXPECT_LE(m.raw.size(), 16384u);
    ASSERT_GE(m.attrs.size(), 2u);
    EXPECT_EQ(m.attrs[0].first, 1);
    EXPECT_EQ(m.attrs[1].first, 3);
    uint32_t count = ::qmx::test::mgrGet32(m.attrs[0].second.data());
    int listed = 0;
    // The count in attribute 1 covers the subjects of its own part. Attribute 10 is not a subject
    // and must not be included.
    for (size_t k = 2; k < m.attrs.size(); ++k) listed += m.attrs[k].first == 2;
    EXPECT_EQ(count, static_cast<uint32_t>(listed));
    subjects += listed;
    if (parts == 1) {
      // The attribute was set before the first subject and precedes it in the message, without its
      // length byte. The subject text below includes its NUL, as the literal's end does.
      EXPECT_EQ(m.attrs[2], (std::pair<int, Bytes>{10, Bytes{0xAA, 0xBB, 0xCC}}));
      EXPECT_EQ(m.attrs[3].second,
                Bytes(std::begin("IDX.EQ.SYMBOL0.L"), std::end("IDX.EQ.SYMBOL0.L")));
    }
  }
  EXPECT_GE(parts, 2u);
  EXPECT_EQ(subjects, total);
}

TEST_F(FeedHandlerTest, SilentManagerIsForgottenAndItsNextPingRestoresIt) {
  registerFeed();
  acknowledge(1, 3, 0x0A000001);
  // A ping sets the counter to the threshold (5); checks every 3000 ms.
  advance(3000);
  ASSERT_EQ(hvr_view().pingsLeft, 4);
  ASSERT_EQ(manager_->ping("IDX", 3, 0x0A000001), 0);
  ASSERT_TRUE(pump([] { return hvr_view().pingsLeft == 5; }));
  size_t n = manager_->received.size();
  // The clock moves one check interval at a time. After a ping the manager survives six checks and
  // is forgotten at the seventh, 21000 ms after the ping.
  for (int check = 1; check <= 6; ++check) {
    advance(3000);
    EXPECT_EQ(hvr_view().incarnation, 3) << check;
  }
  advance(3000);
  EXPECT_EQ(hvr_view().incarnation, -1);
  EXPECT_EQ(hvr_view().prevIncarnation, 3);
  EXPECT_NE(output().find("No pings from HVR_incar_num = 3, host_addr = 0xa000001"),
            std::string::npos);
  // Its next ping restores it without a re-registration.
  size_t before = manager_->received.size();
  ASSERT_EQ(manager_->ping("IDX", 3, 0x0A000001), 0);
  ASSERT_TRUE(pump([] { return hvr_view().incarnation == 3; }));
  settle();
  // Heartbeats may arrive in this time, so the types are checked and not the number of messages: a
  // type 4 would mean a new registration.
  for (size_t i = before; i < manager_->received.size(); ++i)
    EXPECT_NE(manager_->received[i].type, 4);
  EXPECT_EQ(hvr_view().pingsLeft, 5);
  (void)n;
}

TEST_F(FeedHandlerTest, ManagerMessagesOfEveryKind) {
  // Before registration every message is refused.
  Bytes up = ::qmx::test::managerMessage(1, {});
  // Called directly, since there is no registration yet to receive from the manager. The same
  // bytes are sent through the peer later, where they are accepted.
  message_from_HVR(up.data(), static_cast<unsigned>(up.size()), nullptr);
  EXPECT_NE(output().find("Message from HVR():Error: FH Not activated\n"), std::string::npos);
  // A service name that makes no manager subject fails the registration.
  void* bad = nullptr;
  // The failed attempt leaves the handle null and must not block the valid registration that
  // follows.
  EXPECT_EQ(lume_notify(&bad, std::string(58, 'S').c_str(), 0xFF, onNotice, nullptr, 1, 0, fh_),
            22);
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(output().find("hvr_comm_init returns"), std::string::npos);

  registerFeed();
  acknowledge(3, 1, 0x0A000001);
  ASSERT_EQ(manager_->send(up), 0);
  ASSERT_EQ(manager_->send(::qmx::test::managerHeader(2)), 0);
  ASSERT_TRUE(pump([&] {
    return output().find("Message from HVR(): HVR_IS_UP") != std::string::npos &&
           output().find("Message from HVR(): UNKNOWN message type") != std::string::npos;
  }));
  // A notify packet forwarded by the manager reaches the registration.
  ASSERT_EQ(manager_->send(noticePacket("HVR...FH", 1, 0x02, {"IDX.EQ.A.L"}, {{1, counts({4})}})),
            0);
  ASSERT_TRUE(pump([] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].event, NOTIFY_EVENT_NOTICE);
  EXPECT_EQ(seen[0].closure, &closure_);
  ASSERT_EQ(seen[0].subjects.size(), 1u);
  EXPECT_STREQ(seen[0].subjects[0].subject, "IDX.EQ.A.L");
  EXPECT_EQ(seen[0].subjects[0].count, 4);

  // While registered, DROP and TRANSIENT records go to the manager.
  LUME_SetDefaultChannel(fh_);
  ASSERT_EQ(lume_SetUserIdentity("tester", "hostA"), 0);
  size_t n = manager_->received.size();
  Bytes drop = {0, 101, 0, 4, 0, 102, 0, 0, 0, 103, 0, 1, 0, 105, 0, 0, 0, 0};
  // The two records differ in their fourth byte alone, 4 for the drop and 1 for the update.
  Bytes update = {0, 101, 0, 1, 0, 102, 0, 0, 0, 103, 0, 1, 0, 105, 0, 0, 0, 0};
  // The update goes first on purpose of order: were it forwarded too, it would be message n + 1
  // and the comparison with the drop's bytes would fail. The final count rules out a later copy.
  ASSERT_EQ(lume_publish("IDX.EQ.A.L", update.data(), static_cast<int>(update.size()), nullptr), 0);
  ASSERT_EQ(lume_publish("IDX.EQ.A.L", drop.data(), static_cast<int>(drop.size()), nullptr), 0);
  auto m = waitMessage(n + 1);
  ASSERT_GE(m.raw.size(), 2u);
  EXPECT_EQ(m.raw[0], 0x8E);
  EXPECT_EQ(Bytes(m.raw.end() - static_cast<long>(drop.size()), m.raw.end()), drop);
  settle();
  EXPECT_EQ(manager_->received.size(), n + 1);
}

}  // namespace
}  // namespace nox
}  // namespace qmx

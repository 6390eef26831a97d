// The daemon link against byte-scripted daemons on a thread of the test:
// version and transport records, the protocol 3 fall-back, init responses,
// listen and cancel messages, and a daemon that never answers.
#include <gtest/gtest.h>

#include <atomic>

#include "QzTestHelpers.h"
#include "support/FreePort.h"
#include "support/QzScriptedDaemon.h"
#include "support/TestClock.h"

namespace {

using qmx::test::QzEventLoop;
using qmx::test::QzScriptedDaemon;
using Bytes = std::vector<unsigned char>;
using Peer = QzScriptedDaemon::Peer;

const uint32_t k64M = 0x4000000;

// Protocol 4 up to an accepted transport; reports the client's records.
void handshake4(Peer& p) {
  Bytes got;
  p.send(qmx::test::qzVersionRecord(4));
  if (!p.receive(12, &got)) return;
  p.reportBytes(got);
  p.send(qmx::test::qzExtRecord(2, 2, 1, k64M, k64M));
  if (!p.receive(64, &got)) return;
  p.reportBytes(got);
  p.send(qmx::test::qzExtRecord(1, 2, 1, k64M, k64M));
}

std::string field(const Bytes& msg, const char* name) {
  int type;
  uint32_t size;
  const void* data;
  if (qzmsg_FindField(msg.data(), name, &type, &size, &data) != 0) return "<none>";
  if (type == QZMSG_STRING) return std::string(static_cast<const char*>(data));
  if (type == QZMSG_SUBJECT) {
    char text[600];
    return _qz_subjToString(text, sizeof text, static_cast<const unsigned char*>(data)) ? text
                                                                                        : "<bad>";
  }
  if (type == QZMSG_INT && size == 4) return std::to_string(qz_get_i32(data));
  return "<type " + std::to_string(type) + ">";
}

Bytes okFields() {
  Bytes f = qmx::test::qzIpField("ipaddr", {192, 168, 1, 2});
  Bytes p = qmx::test::qzIpField("ipport", {0x1F, 0x90});
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

struct LinkFixture : ::testing::Test {
  QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  void SetUp() override { qztest::quickLinks(); }
  void TearDown() override {
    if (s) qz_Term(s);
  }
  int create(const QzScriptedDaemon& d) {
    return qz_InitSessionOps(&s, loop.manager(), loop.ops(), "svc", "net",
                             d.daemonString().c_str());
  }
};

TEST_F(LinkFixture, GoldenRecordsInitMessagesAndTheInboxListen) {
  QzScriptedDaemon d({[](Peer& p) {
    handshake4(p);
    Bytes init;
    if (!p.receiveFrame(&init)) return;
    p.reportBytes(init);
    p.send(qmx::test::qzInitResponse("R", okFields()));
    for (int i = 0; i < 2; i++) {
      Bytes f;
      if (!p.receiveFrame(&f)) return;
      p.reportBytes(f);
    }
    p.waitClosed();
  }});
  ASSERT_EQ(create(d), 0);
  EXPECT_EQ(std::string(_qz_SessionName(s)).substr(0, 9), "C0A80102.");
  qz_Term(s);
  s = nullptr;
  auto r = d.reports();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(Bytes(r[0].begin(), r[0].end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
  Bytes counter(r[1].begin(), r[1].end());
  EXPECT_EQ(counter, qmx::test::qzExtRecord(3, 2, 1, k64M, k64M));
  Bytes init(r[2].begin(), r[2].end()), second(r[3].begin(), r[3].end()),
      listen(r[4].begin(), r[4].end());
  EXPECT_EQ(field(init, "mtype"), "I");
  EXPECT_EQ(field(init, "session"), "<none>");
  EXPECT_EQ(field(init, "service"), "svc");
  EXPECT_EQ(field(init, "network"), "net");
  EXPECT_EQ(field(init, "vmaj") + field(init, "vmin") + field(init, "vupd"), "543");
  EXPECT_EQ(field(second, "session").substr(0, 9), "C0A80102.");
  EXPECT_EQ(field(second, "control"), "_INBOX." + field(second, "session") + ".1");
  EXPECT_EQ(field(listen, "mtype"), "L");
  EXPECT_EQ(field(listen, "sub"), "_INBOX." + field(second, "session") + ".>");
}

TEST_F(LinkFixture, VersionFiveIsAMismatch) {
  QzScriptedDaemon d({[](Peer& p) {
    p.send(qmx::test::qzVersionRecord(5));
    p.waitClosed();
  }});
  EXPECT_EQ(create(d), QZ_VERSION_MISMATCH);
}

TEST_F(LinkFixture, ProtocolThreeDaemonIsReachedAgainWithFixedRecords) {
  QzScriptedDaemon d({[](Peer& p) {
                        Bytes got;
                        p.send(qmx::test::qzVersionRecord(3));
                        p.receive(12, &got);
                        p.send(qmx::test::qzExtRecord(0, 0, 0, 0, 0));  // no protocol 4 here
                      },
                      [](Peer& p) {
                        Bytes got;
                        p.send(qmx::test::qzVersionRecord(3));
                        if (!p.receive(12, &got)) return;
                        p.reportBytes(got);
                        if (!p.receive(64, &got)) return;
                        p.reportBytes(got);
                        p.send(qmx::test::qzProto3Record());
                        if (!p.receiveFrame(&got)) return;
                        p.send(qmx::test::qzInitResponse("R", okFields()));
                        p.waitClosed();
                      }});
  ASSERT_EQ(create(d), 0);
  qz_Term(s);
  s = nullptr;
  auto r = d.reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Bytes(r[0].begin(), r[0].end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}));
  Bytes t(r[1].begin(), r[1].end());
  Bytes want(64, 0);
  want[3] = 2;
  want[8] = 0x07;
  want[9] = 0xD0;  // 2000 pending messages
  want[11] = 2;    // transport version 2
  want[16] = 0x04;
  want[20] = 0x04;
  EXPECT_EQ(t, want);
}

TEST_F(LinkFixture, InitResponses) {
  Bytes withError = qmx::test::qzIntField("error", 16);
  Bytes okf = okFields();
  withError.insert(withError.end(), okf.begin(), okf.end());
  struct Case {
    const char* what;
    std::string mtype;
    Bytes fields;
    int code;
  } cases[] = {
      {"error wins over an address", "R", withError, QZ_NO_SERVICE},
      {"passed through", "R", qmx::test::qzIntField("error", 27), QZ_NOT_PERMITTED},
      {"no port", "R", qmx::test::qzIpField("ipaddr", {1, 2, 3, 4}), QZ_NO_SERVICE},
      {"no address", "R", qmx::test::qzIpField("ipport", {1, 2}), QZ_NO_NETWORK},
      {"not a response", "X", okFields(), QZ_INIT_FAILED},
  };
  for (const auto& c : cases) {
    Bytes response = qmx::test::qzInitResponse(c.mtype, c.fields);
    QzScriptedDaemon d({[response](Peer& p) {
      handshake4(p);
      Bytes init;
      if (!p.receiveFrame(&init)) return;
      // Cut in two writes: the client assembles the frame.
      p.send(Bytes(response.begin(), response.begin() + 11));
      usleep(20000);
      p.send(Bytes(response.begin() + 11, response.end()));
      p.waitClosed();
    }});
    EXPECT_EQ(create(d), c.code) << c.what;
    EXPECT_EQ(s, nullptr);
  }
}

// The daemons below keep the connection open 30 s without a whole answer:
// a create that waited for one instead of the handshake time (1 s) would
// take that long, so half of it leaves a loaded machine room.
constexpr auto kNoAnswerBound = std::chrono::milliseconds(15000);

TEST_F(LinkFixture, SilentDaemonFailsWithinTheHandshakeTime) {
  qztest::shortHandshake();
  QzScriptedDaemon d({[](Peer& p) {
    handshake4(p);
    Bytes init;
    p.receiveFrame(&init);
    p.waitClosed(30000);  // never answers
  }});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(create(d), QZ_NOT_CONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoAnswerBound);
}

TEST_F(LinkFixture, InitResponseThatStopsPartwayFailsWithinTheHandshakeTime) {
  qztest::shortHandshake();
  Bytes response = qmx::test::qzInitResponse("R", okFields());
  // Where the daemon stops: the bytes it sends of its response, then nothing
  // more while the connection stays open.
  struct Case {
    int line;
    size_t sent;
  } cases[] = {
      {__LINE__, 8},   // exactly the header: the body is never announced as late
      {__LINE__, 5},   // part of the header
      {__LINE__, 20},  // the header and part of the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Bytes cut(response.begin(), response.begin() + static_cast<long>(c.sent));
    QzScriptedDaemon d({[cut](Peer& p) {
      handshake4(p);
      Bytes init;
      if (!p.receiveFrame(&init)) return;
      p.send(cut);
      p.report(p.waitClosed(30000) ? "closed" : "still open");
    }});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(create(d), QZ_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kNoAnswerBound);
    EXPECT_EQ(s, nullptr);
    auto r = d.reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), "closed");  // the client let go
  }
}

// A daemon that stops inside a frame after the handshake: the keep-alive
// tick that finds no byte of it for a whole interval ends the link as lost,
// with the disconnect advisory and a reconnect.
TEST_F(LinkFixture, FrameThatStopsPartwayEndsTheLinkAndReconnects) {
  qmx::test::ScopedTestClock clock;
  auto linked = [](Peer& p) {
    handshake4(p);
    Bytes init, f;
    if (!p.receiveFrame(&init)) return false;
    p.send(qmx::test::qzInitResponse("R", okFields()));
    return p.receiveFrame(&f) && p.receiveFrame(&f);  // second init, the inbox listen
  };
  QzScriptedDaemon d({[linked](Peer& p) {
                        if (!linked(p)) return;
                        Bytes frame(20, 'x');
                        qz_set_u32(frame.data(), 100);  // announces 100 bytes, sends 20
                        qz_set_u32(frame.data() + 4, QZMSG_MAGIC);
                        p.send(frame);
                        p.report(p.waitClosed(5000) ? "closed" : "still open");
                      },
                      [linked](Peer& p) {
                        if (linked(p)) p.report("linked again");
                        p.waitClosed(5000);
                      }});
  ASSERT_EQ(create(d), 0);
  qztest::Inbox warn;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, &warn), 0);
  static int reconnects;
  reconnects = 0;
  qz_HookId h;
  ASSERT_EQ(qz_AddDaemonReconnectHook(
                s, &h, [](qz_SessionHandle, qzmb*, void*) { return ++reconnects, 0; }, nullptr),
            0);
  ASSERT_TRUE(loop.runUntil([&] { return _qz_ipqReceiving(s->link) != 0; }, 3000));
  clock->advanceMs(60001);  // the tick after the bytes came: still progress
  loop.runOnce(0);
  EXPECT_TRUE(warn.got.empty());
  clock->advanceMs(60001);  // a whole interval without a byte
  loop.runOnce(0);
  ASSERT_EQ(warn.got.size(), 1u);
  EXPECT_EQ(warn.got[0].subject, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED");
  clock->advanceMs(1);  // the reconnect timer of 0 ms is due
  ASSERT_TRUE(loop.runUntil([&] { return reconnects == 1; }, 5000));
  EXPECT_NE(s->link, nullptr);
  qz_Term(s);
  s = nullptr;
  auto r = d.reports();  // after each handshake's two records
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[2], "closed");
  EXPECT_EQ(r[5], "linked again");
}

// The reconnect that the session's timer runs after a lost daemon asks the
// connect cancel check like any connect: while the check says so it does
// not connect (the daemon is there and would answer), and once the check
// lets it, the next try comes a quarter of a second later, not after the
// usual pause of fifteen seconds.
TEST_F(LinkFixture, ReconnectFromTheTimerGivesWayToTheCancelCheckAndComesSoonAfter) {
  qmx::test::ScopedTestClock clock;
  auto linked = [](Peer& p) {
    handshake4(p);
    Bytes init, f;
    if (!p.receiveFrame(&init)) return false;
    p.send(qmx::test::qzInitResponse("R", okFields()));
    return p.receiveFrame(&f) && p.receiveFrame(&f);  // second init, the inbox listen
  };
  QzScriptedDaemon d({[linked](Peer& p) { linked(p); },  // then closes: the daemon is lost
                      [linked](Peer& p) {
                        if (linked(p)) p.report("linked again");
                        p.waitClosed(5000);
                      }});
  static std::atomic<int> cancel;
  cancel = 0;
  struct CancelCheck {
    CancelCheck() {
      qz_SetConnectCancel([] { return cancel.load(); });
    }
    ~CancelCheck() { qz_SetConnectCancel(nullptr); }
  } check;
  ASSERT_EQ(create(d), 0);
  qztest::Inbox warn;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, &warn), 0);
  static int reconnects;
  reconnects = 0;
  qz_HookId h;
  ASSERT_EQ(qz_AddDaemonReconnectHook(
                s, &h, [](qz_SessionHandle, qzmb*, void*) { return ++reconnects, 0; }, nullptr),
            0);
  cancel = 1;
  ASSERT_TRUE(loop.runUntil([&] { return s->link == nullptr; }, 5000));
  clock->advanceMs(1);  // the reconnect timer of 0 ms is due
  loop.runOnce(0);
  loop.runOnce(0);
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(s->link, nullptr);
  cancel = 0;
  clock->advanceMs(251);
  ASSERT_TRUE(loop.runUntil([&] { return reconnects == 1; }, 5000));
  EXPECT_NE(s->link, nullptr);
  qz_Term(s);
  s = nullptr;
  auto r = d.reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "linked again");
}

// What the link sends for listens and their cancels.
TEST_F(LinkFixture, ListenAndCancelMessages) {
  QzScriptedDaemon d({[](Peer& p) {
    Bytes got;
    p.send(qmx::test::qzVersionRecord(4));
    p.receive(12, &got);
    p.send(qmx::test::qzExtRecord(2, 2, 1, k64M, k64M));
    p.receive(64, &got);
    p.send(qmx::test::qzExtRecord(1, 2, 1, k64M, k64M));
    p.receiveFrame(&got);
    Bytes f = qmx::test::qzIpField("ipaddr", {127, 0, 0, 1});
    Bytes port = qmx::test::qzIpField("ipport", {0, 1});
    f.insert(f.end(), port.begin(), port.end());
    p.send(qmx::test::qzInitResponse("R", f));
    while (p.receiveFrame(&got, 1000)) p.reportBytes(got);
  }});
  ASSERT_EQ(create(d), 0);
  qz_ListenId ab, sys, inbox;
  ASSERT_EQ(qz_ListenSubject(s, &ab, "A.B", qztest::Inbox::take, nullptr), 0);
  ASSERT_EQ(qz_ListenSubject(s, &sys, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, nullptr), 0);
  ASSERT_EQ(qz_ListenInbox(s, &inbox, nullptr, 0, qztest::Inbox::take, nullptr), 0);
  ASSERT_EQ(qz_Close(s, ab), 0);
  qz_Term(s);
  s = nullptr;
  std::vector<std::string> lines;
  for (const std::string& r : d.reports()) {
    Bytes m(r.begin(), r.end());
    if (m.size() <= 8) continue;
    int type;
    uint32_t size;
    const void* mtype;
    const void* sub;
    const void* ret;
    if (qzmsg_FindField(m.data(), "mtype", &type, &size, &mtype) != 0) continue;
    std::string line = static_cast<const char*>(mtype);
    char text[300];
    if (qzmsg_FindField(m.data(), "sub", &type, &size, &sub) == 0 &&
        _qz_subjToString(text, sizeof text, static_cast<const unsigned char*>(sub)))
      line += std::string(" ") + text;
    if (qzmsg_FindField(m.data(), "return", &type, &size, &ret) == 0)
      line += std::string(" return ") + (std::string(static_cast<const char*>(ret)).substr(0, 7));
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "I");  // the second init
  EXPECT_EQ(lines[1].substr(0, 9), "L _INBOX.");
  EXPECT_EQ(lines[2], "L A.B return _INBOX.");
  EXPECT_EQ(lines[3], "L _QZ.WARN.SYSTEM.>");
  EXPECT_EQ(lines[4], "C A.B");  // the inbox listen sent nothing
}

TEST_F(LinkFixture, NoDaemonListeningGives22AfterFourAttempts) {
  // A port nobody listens on.
  std::string daemon = "tcp:" + std::to_string(qmx::test::freePort());
  EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", daemon.c_str()),
            QZ_NOT_CONNECTED);
}

}  // namespace

namespace {

// The note of a failed attempt: called after each attempt that found no
// daemon with the round's size and pause; one that says stop ends the
// connect there, one that says 0 leaves the round to the client.
TEST_F(LinkFixture, AFailedAttemptIsNotedAndTheNoteMayEndTheConnect) {
  static std::atomic<int> calls{0}, stop{0}, perRound{0};
  static std::atomic<uint32_t> pause{0};
  struct Note {
    Note() {
      qz_SetConnectAttemptFailed([](int n, uint32_t ms) {
        ++calls;
        perRound = n;
        pause = ms;
        return stop.load();
      });
    }
    ~Note() { qz_SetConnectAttemptFailed(nullptr); }
  } note;
  const std::string daemon = "tcp:" + std::to_string(qmx::test::freePort());
  for (int stopping : {0, 1}) {
    SCOPED_TRACE(stopping);
    calls = 0;
    stop = stopping;
    EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", daemon.c_str()),
              QZ_NOT_CONNECTED);
    EXPECT_EQ(calls.load(), stopping ? 1 : 4);
    EXPECT_EQ(perRound.load(), 4);
    EXPECT_EQ(pause.load(), _qz_retryPauseMs());
  }
}

}  // namespace

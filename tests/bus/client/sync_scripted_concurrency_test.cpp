// Synchronous sessions against a scripted daemon on a thread of the test:
// messages that stop partway or come in parts.
#include <gtest/gtest.h>

#include "QzTestHelpers.h"
#include "support/QzScriptedDaemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using qmx::test::QzScriptedDaemon;
using Bytes = std::vector<unsigned char>;
using Peer = QzScriptedDaemon::Peer;

// A scripted daemon's side of the handshake, up to the client's inbox
// listen; false when the client went away.
bool linked(Peer& p) {
  Bytes got;
  p.send(qmx::test::qzVersionRecord(4));
  if (!p.receive(12, &got)) return false;
  p.send(qmx::test::qzExtRecord(1, 2, 1, 0x4000000, 0x4000000));
  if (!p.receiveFrame(&got)) return false;
  Bytes fields = qmx::test::qzIpField("ipaddr", {127, 0, 0, 1});
  Bytes port = qmx::test::qzIpField("ipport", {0x1F, 0x90});
  fields.insert(fields.end(), port.begin(), port.end());
  p.send(qmx::test::qzInitResponse("R", fields));
  return p.receiveFrame(&got) && p.receiveFrame(&got);  // second init, the inbox listen
}

// A data message on `subject` carrying the text, as the daemon sends it.
Bytes dataFrame(const char* subject, const char* text) {
  alignas(8) unsigned char buf[512];
  unsigned char encoded[100];
  _qz_subjFromString(encoded, sizeof encoded, subject);
  _qz_PrepareMessage(nullptr, buf, sizeof buf, nullptr, encoded, "D", QZMSG_STRING, 0, text);
  return Bytes(buf, buf + qz_get_u32(buf));
}

struct Sync : ::testing::Test {
  qz_SessionHandle s = nullptr;
  void SetUp() override { qztest::quickLinks(); }
  void TearDown() override {
    if (s) qz_Term(s);
  }
};

// The daemon stops inside a message: the call does not wait for ever for
// the rest but reports the link lost once no byte came for the handshake
// time, with the disconnect advisory, and the next call fails at once.
TEST_F(Sync, MessageThatStopsPartwayLosesTheLink) {
  qztest::shortHandshake();
  Bytes message = dataFrame("X.Y", "never whole");
  struct Case {
    int line;
    size_t sent;
  } cases[] = {
      {__LINE__, 8},   // the header alone
      {__LINE__, 3},   // part of the header
      {__LINE__, 12},  // the header and part of the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Bytes cut(message.begin(), message.begin() + static_cast<long>(c.sent));
    // The daemon keeps the connection open 30 s: a call that waited for
    // more bytes instead of the handshake time (1 s) would wait that long.
    QzScriptedDaemon d({[cut](Peer& p) {
      if (!linked(p)) return;
      p.send(cut);
      p.report(p.waitClosed(30000) ? "closed" : "still open");
    }});
    ASSERT_EQ(qz_InitSync(&s, "", "", d.daemonString().c_str()), 0);
    qztest::Inbox warn;
    qz_ListenId l;
    ASSERT_EQ(qz_ListenSubject(s, &l, "_QZ.WARN.SYSTEM.>", qztest::Inbox::take, &warn), 0);
    // The daemon's thread may not have sent the cut frame yet when the first
    // call's 100 ms are over: such a call returns 0 with nothing read.
    auto start = Clock::now();
    int rc = 0;
    while (rc == 0 && Clock::now() - start < std::chrono::milliseconds(15000))
      rc = qz_NextMessage(s, 100);
    EXPECT_EQ(rc, QZ_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(15000));
    ASSERT_EQ(warn.got.size(), 1u);
    EXPECT_EQ(warn.got[0].subject, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED");
    EXPECT_EQ(qz_NextMessage(s, 100), QZ_NOT_CONNECTED);
    qz_Term(s);
    s = nullptr;
    EXPECT_EQ(d.reports(), std::vector<std::string>{"closed"});
  }
}

// A message that has begun is read to its end in the same call, even when
// its rest comes after the call's own limit.
TEST_F(Sync, MessageBegunWithinTheLimitIsDeliveredWhole) {
  Bytes message = dataFrame("X.Y", "late body");
  QzScriptedDaemon d({[message](Peer& p) {
    if (!linked(p)) return;
    Bytes f;
    p.receiveFrame(&f);  // the client's listen
    p.send(Bytes(message.begin(), message.begin() + 8));
    usleep(300000);
    p.send(Bytes(message.begin() + 8, message.end()));
    p.waitClosed(5000);
  }});
  ASSERT_EQ(qz_InitSync(&s, "", "", d.daemonString().c_str()), 0);
  qztest::Inbox got;
  qz_ListenId l;
  ASSERT_EQ(qz_ListenSubject(s, &l, "X.Y", qztest::Inbox::take, &got), 0);
  for (int i = 0; i < 20 && got.got.empty(); i++) ASSERT_EQ(qz_NextMessage(s, 100), 0);
  ASSERT_EQ(got.got.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(got.got[0].data.data()), "late body");
}

}  // namespace

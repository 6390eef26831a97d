// A sink against a byte-scripted server on its own thread (127.0.0.1):
// the mount request and a minimal acceptance written by hand from the wire
// tables, keep-alive pings and the time-out of a silent server on a clock
// the test advances, remounts with growing waits after the server went
// away, and a first mount that gives up after trying every host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "PexChannelFixture.h"
#include "PexTestBytes.h"
#include "support/PexServerPeer.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

using pextest::ChannelTest;
using qmx::test::PexServerPeer;
using qmx::test::ScopedTestClock;
using qmx::test::Watchdog;

// Session-protocol message with no elements: length, header length 8, no
// fixed elements, no flags, protocol type 4 (session), version 5, code.
std::vector<uint8_t> sessionMessage(uint8_t code) { return {0, 8, 8, 0, 0, 4, 5, code}; }
enum { kMountReq = 6, kAccepted = 8, kPingAck = 12, kReconnectReq = 39 };

bool hasCode(const std::vector<std::vector<uint8_t>>& got, uint8_t code) {
  for (const auto& m : got)
    if (m.size() >= 8 && m[5] == 4 && m[7] == code) return true;
  return false;
}

class SinkPeerTest : public ChannelTest {
 protected:
  ScopedTestClock clock_;
  std::unique_ptr<PexServerPeer> peer_;
  std::vector<std::vector<uint8_t>> got_;

  // The peer needs the socket layer, which the library's initialisation
  // sets up.
  void SetUp() override {
    ChannelTest::SetUp();
    peer_ = std::make_unique<PexServerPeer>();
  }

  // Collects what the peer received while pumping the library.
  bool pumpFor(const std::function<bool()>& done, int ms = 5000) {
    return pump(
        [&] {
          if (peer_ != nullptr)
            for (auto& m : peer_->waitMessages(0, 0)) got_.push_back(m);
          return done();
        },
        ms);
  }

  // A sink mounted on the peer and accepted by it.
  int acceptedBy(const char* hosts, int ping) {
    port_ = atoi(peer_->service().c_str());
    int sink = api_.pexSnkMount("henry", PEX_SNK_MO_HOST_LIST, hosts, PEX_SNK_MO_PORT_NUMBER,
                                &port_, PEX_SNK_MO_PING_INTERVAL, &ping, 0);
    EXPECT_GE(sink, 0) << pexGetErrorText(-1);
    if (sink < 0) return sink;
    EXPECT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, sinkHandler, this), 0);
    EXPECT_TRUE(pumpFor([&] { return hasCode(got_, kMountReq); })) << peer_->failure();
    peer_->send(sessionMessage(kAccepted));
    EXPECT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SESSION_ACCEPTED) == 1; }));
    got_.clear();
    return sink;
  }
};

TEST_F(SinkPeerTest, IdleSinkPingsAndASilentServerTimesItOut) {
  Watchdog dog(std::chrono::seconds(60), "ping and time-out");
  ASSERT_TRUE(peer_->listening());
  int sink = acceptedBy("127.0.0.1", 5);
  ASSERT_GE(sink, 0);
  int timeout = 0;
  ASSERT_EQ(api_.pexGetProperty(sink, PEX_OPT_SESSION_TIMEOUT, &timeout), 0);
  EXPECT_EQ(timeout, 15);

  // Nothing sent for one interval: the sink pings.
  settle(50);
  EXPECT_FALSE(hasCode(got_, kPingAck));
  clock_->advanceSec(5);
  ASSERT_TRUE(pumpFor([&] { return hasCode(got_, kPingAck); }));
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_DISCONNECTED), 0);

  // Three intervals without a word from the server: the channel is lost.
  clock_->advanceSec(9);
  settle(50);
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_DISCONNECTED), 0);
  clock_->advanceSec(1);
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SESSION_DISCONNECTED) == 1; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_SESSION_DISCONNECTED)->text,
            "Loss of Channel Detected. Channel Timed-Out. Recovery Underway.");

  // Recovery reconnects at once and asks to resume.
  ASSERT_TRUE(pumpFor([&] { return hasCode(got_, kReconnectReq); }));
  EXPECT_EQ(peer_->sessions(), 2);
}

TEST_F(SinkPeerTest, LostSinkRetriesItsHostsWithGrowingWaits) {
  Watchdog dog(std::chrono::seconds(60), "remount waits");
  ASSERT_TRUE(peer_->listening());
  int sink = acceptedBy("127.0.0.1 127.0.0.1", 20);
  ASSERT_GE(sink, 0);
  peer_.reset();  // the server goes away; nothing listens on its port now
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SESSION_DISCONNECTED) == 1; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_SESSION_DISCONNECTED)->text,
            "Loss of Channel Detected. Recovery Underway.");
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(sink);
  ASSERT_NE(ch, nullptr);
  std::vector<int> waits;
  int64_t last_round = ch->remount_time;
  for (int round = 0; round < 7; ++round) {
    // Both hosts fail; the end of the round sets the wait before the next.
    ASSERT_TRUE(pumpFor([&] { return ch->remount_time != last_round; })) << "round " << round;
    last_round = ch->remount_time;
    waits.push_back(ch->remount_delay);
    clock_->advanceSec(ch->remount_delay);
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_REJECTED), 0) << "a lost sink never gives up";
}

TEST_F(SinkPeerTest, FirstMountGivesUpAfterTryingEveryHost) {
  Watchdog dog(std::chrono::seconds(60), "tried all hosts");
  // A listener that never completes a handshake.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  int sink = api_.pexSnkMount("ivy", PEX_SNK_MO_HOST_LIST, "127.0.0.1 127.0.0.1",
                              PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  ASSERT_GE(sink, 0) << pexGetErrorText(-1);
  ASSERT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, sinkHandler, this), 0);
  settle(50);
  EXPECT_EQ(pex_GetChannelPtr(sink)->host_index, 1);
  clock_->advanceSec(10);  // the connection time-out of the first host
  // The second host's attempt has started (its connection is under way).
  ASSERT_TRUE(pump([&] {
    PEX_CHANNEL_RECORD* c = pex_GetChannelPtr(sink);
    return c->host_index == 2 && c->session != nullptr;
  }));
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_REJECTED), 0);
  clock_->advanceSec(10);
  ASSERT_TRUE(pump([&] { return count(sink_events_, PEX_ET_SESSION_REJECTED) == 1; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_SESSION_REJECTED)->text, "Tried all hosts. Unable to connect");
  EXPECT_EQ(pex_GetChannelPtr(sink), nullptr) << "the channel was dismounted";
  close(fd);
}

// Messages of the older big-endian sink form: a 5-byte header (length,
// flags 0, code, header length 5) and the body.
std::vector<uint8_t> pt1(uint8_t code, const std::vector<uint8_t>& body) {
  pextest::Bytes b;
  b.b = body;
  return pextest::pt1be(code, b);
}

TEST_F(SinkPeerTest, OlderFormSinkIsAcceptedOnlyAfterBothAcknowledgements) {
  Watchdog dog(std::chrono::seconds(30), "older form");
  port_ = atoi(peer_->service().c_str());
  int version = PEX_MV_40BE;
  int sink = api_.pexSnkMount("jack", PEX_SNK_MO_MOUNT_VERSION, &version, PEX_SNK_MO_HOST_LIST,
                              "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port_, 0);
  ASSERT_GE(sink, 0) << pexGetErrorText(-1);
  ASSERT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, sinkHandler, this), 0);
  // The mount request: plain form, sink protocol, version byte 6, code 13.
  ASSERT_TRUE(pumpFor([&] {
    for (const auto& m : got_)
      if (m.size() >= 8 && m[5] == 1 && m[6] == 6 && m[7] == 13) return true;
    return false;
  }));
  got_.clear();
  // The plain acknowledgement alone is not enough.
  peer_->send({0, 8, 8, 0, 0, 1, 6, 15});
  settle(100);
  EXPECT_EQ(count(sink_events_, PEX_ET_SESSION_ACCEPTED), 0);
  // The big-endian acknowledgement: longest item name, then the
  // distributor's name with a 2-byte length.
  peer_->send(pt1(13, {32, 0, 3, 'd', 's', 't'}));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SESSION_ACCEPTED) == 1; }));
  int16_t mount_version = 0;
  ASSERT_EQ(api_.pexGetProperty(sink, PEX_OPT_MOUNT_VERSION, &mount_version), 0);
  EXPECT_EQ(mount_version, 3);
  // The sink asks for the source table in the big-endian form.
  ASSERT_TRUE(pumpFor([&] {
    for (const auto& m : got_)
      if (m.size() >= 5 && m[3] == 15) return true;
    return false;
  }));
  // Source table (request id), then the service information of IDN:
  // service id, info type 1 (up), request id 0, the name, format 7.
  peer_->send(pt1(14, {0, 0, 0, 0}));
  peer_->send(pt1(11, {0, 1, 0, 1, 0, 0, 0, 0, 3, 'I', 'D', 'N', 0, 7}));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SERVICE_INFO) == 1; }));
  const pextest::Seen* svc = find(sink_events_, PEX_ET_SERVICE_INFO);
  EXPECT_EQ(svc->service, "IDN");
  EXPECT_EQ(svc->state, PEX_SS_SERVER_UP);
}

// Session-protocol messages with elements of the sink protocol: a count
// (fixed), the service and item names and the data (variable).
std::vector<uint8_t> sinkMessage(uint8_t protocol, uint8_t code, int count,
                                 const std::vector<std::string>& names,
                                 const std::vector<uint8_t>& data) {
  pextest::Bytes fixed, vars;
  if (count >= 0) fixed.fix4(37, static_cast<uint32_t>(count));
  for (size_t i = 0; i < names.size(); ++i) vars.var(static_cast<int>(i) + 1, names[i]);
  vars.varBytes(7, data);
  return pextest::plainNoUserId(protocol, 5, code, fixed, vars);
}

TEST_F(SinkPeerTest, CountsFromThePeerAreCheckedAgainstTheBytesThatCame) {
  Watchdog dog(std::chrono::seconds(30), "peer counts");
  port_ = atoi(peer_->service().c_str());
  int off = PEX_OFF;
  int ping = 20;
  int sink = api_.pexSnkMount("kim", PEX_SNK_MO_WATCHLIST, &off, PEX_SNK_MO_HOST_LIST, "127.0.0.1",
                              PEX_SNK_MO_PORT_NUMBER, &port_, PEX_SNK_MO_PING_INTERVAL, &ping, 0);
  ASSERT_GE(sink, 0) << pexGetErrorText(-1);
  ASSERT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, sinkHandler, this), 0);
  ASSERT_TRUE(pumpFor([&] { return hasCode(got_, kMountReq); }));
  peer_->send(sessionMessage(kAccepted));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SESSION_ACCEPTED) == 1; }));

  // Permission data: entries of service name, operator, value count and
  // values. Two entries announced, one sent: refused, nothing delivered.
  std::vector<uint8_t> entry = {'S', 'V', 'C', 0, '&', 0, 2, 0, 0, 0, 9, 0, 0, 0, 3};
  peer_->send(sinkMessage(4, 41, 2, {"IDN", "IBM.N"}, entry));
  // A value count past the end of the data: refused too.
  std::vector<uint8_t> overlong = {'S', 'V', 'C', 0, '&', 0x7F, 0xFF, 0, 0, 0, 9};
  peer_->send(sinkMessage(4, 41, 1, {"IDN", "IBM.N"}, overlong));
  peer_->send(sinkMessage(4, 41, 1, {"IDN", "IBM.N"}, entry));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_PERMISSION_DATA) == 1; }));
  settle();
  EXPECT_EQ(count(sink_events_, PEX_ET_PERMISSION_DATA), 1);
  const pextest::Seen* p = find(sink_events_, PEX_ET_PERMISSION_DATA);
  EXPECT_EQ(p->code, 1);
  EXPECT_EQ(p->data, "SVC& 9 3;");

  // Criteria information: blocks of length, code, value and text. Three
  // blocks announced, one sent.
  const std::vector<uint8_t> block = {0, 8, 0, 1, 0, 0, 0, 5, 'h', 'i'};
  peer_->send(sinkMessage(4, 44, 3, {"IDN"}, block));
  peer_->send(sinkMessage(4, 44, 1, {"IDN"}, block));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_CRITERIA_INFO) == 1; }));
  settle();
  EXPECT_EQ(count(sink_events_, PEX_ET_CRITERIA_INFO), 1);
  EXPECT_EQ(find(sink_events_, PEX_ET_CRITERIA_INFO)->data, "1=5:hi;");

  // A source table of three entries with only one present: the one is
  // taken, the rest refused.
  peer_->send(sinkMessage(1, 25, -1, {}, {3, 3, 'N', 'E', 'W', 7, 1}));
  ASSERT_TRUE(pumpFor([&] { return count(sink_events_, PEX_ET_SERVICE_INFO) == 1; }));
  EXPECT_EQ(find(sink_events_, PEX_ET_SERVICE_INFO)->service, "NEW");
  settle();
  EXPECT_NE(std::string(pexGetErrorText(sink)).find("runs past the end of the table"),
            std::string::npos)
      << pexGetErrorText(sink);
}

}  // namespace

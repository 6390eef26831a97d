// tools/lynxsink as a child process on 127.0.0.1, met by a wire channel of
// the test's own (WireChannelPeer): the login answered with the
// attributes of its options, the directory a consumer reads, item requests
// refused or answered, a publisher's login ("Role" 1) and what it
// publishes printed, and a request sent to the publisher on a control line.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"
#include "support/peers/WireSink.h"
#include "wire/Data/xnl.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::WireChannelPeer;

std::unique_ptr<ChildProcess> startSink(int port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(port)});
  auto p = std::make_unique<ChildProcess>(LYNXSINK_PROGRAM, args, "/tmp");
  EXPECT_NE(p->readyLine("listening on 127.0.0.1:" + std::to_string(port)), "");
  return p;
}

// The unsigned attributes of a login refresh's key.
std::map<std::string, uint32_t> attributes(const XnlMsg& m) {
  std::map<std::string, uint32_t> out;
  const XnlKey& k = m.refreshMsg.refreshKey;
  if (!(k.flags & LYNX_KEY_HAS_OPAQUE)) return out;
  XnlElementList l{};
  XnlDecIterator dec{};
  dec.majorVersion = 14;
  if (lynxDecodeElementList(&l, &dec, nullptr, nullptr, &k.opaque) < 0) return out;
  for (;;) {
    XnlElementEntry e{};
    const int r = lynxDecodeElement(&e, &dec);
    if (r < 0 || r == LYNX_RET_END_OF_CONTAINER) break;
    uint32_t v = 0;
    EXPECT_GE(lynxDecodeUInt32(&e.value, &v), 0);
    out[std::string(e.name.data, e.name.length)] = v;
  }
  return out;
}

// A client channel to the sink, handshake done.
WireChannelPeer connect(int port) {
  WireChannelPeer c = WireChannelPeer::client(port);
  EXPECT_TRUE(c.stepUntil([&] { return c.active(); }, 10000));
  return c;
}

// A login request for `user`, with "Role" `role` unless it is negative.
XnlMsg login(const char* user, std::vector<char>& attrs, long role) {
  XnlMsg m = lynxtest::request(XNL_MT_LOGIN, 1, user);
  if (role >= 0) {
    attrs = qmx::test::WireSink::numbers({{"Role", role}});
    m.requestMsg.requestKey.flags |= LYNX_KEY_HAS_OPAQUE;
    m.requestMsg.requestKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    m.requestMsg.requestKey.opaque = XnlBuffer{static_cast<uint32_t>(attrs.size()), attrs.data()};
  }
  return m;
}

TEST(LynxSinkTool, HelpAndBadOptions) {
  ChildProcess help(LYNXSINK_PROGRAM, {"--help"}, "/tmp");
  EXPECT_NE(help.lineWith("--single-open", 10000), "");
  EXPECT_EQ(help.wait(10000), 0);
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "65536"},
                                       {"--single-open", "2"},
                                       {"--bind", "127.0.0.2"},
                                       {"--services", ","},
                                       {"--what"}}) {
    ChildProcess p(LYNXSINK_PROGRAM, bad, "/tmp");
    EXPECT_EQ(p.wait(10000), 2) << bad[0];
  }
}

// Unlike the other servers, it ends at the end of its standard input, as
// --help says, also while a consumer's channel is open.
TEST(LynxSinkTool, TheEndOfItsInputEndsIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady,
                          "lynxsink end of input");
  ChildProcess help(LYNXSINK_PROGRAM, {"--help"}, "/tmp");
  EXPECT_NE(help.lineWith("the end of standard input ends it", 10000), "");
  EXPECT_EQ(help.wait(10000), 0);
  const int port = WireChannelPeer::freePort();
  auto sink = startSink(port, {});
  WireChannelPeer client = connect(port);
  std::vector<char> attrs;
  ASSERT_TRUE(client.send(login("carol", attrs, -1)));
  EXPECT_NE(sink->lineWith("login \"carol\" role 0 granted", 10000), "");
  sink->closeInput();
  EXPECT_NE(sink->lineWith("lynxsink: ended", 10000), "");
  EXPECT_EQ(sink->wait(10000), 0);
}

TEST(LynxSinkTool, GrantsTheLoginWithTheAttributesOfItsOptions) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxsink login attributes");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, uint32_t> want;
  } cases[] = {
      {{}, {{"SupportPauseResume", 1}, {"SingleOpen", 1}, {"AllowSuspectData", 1}}},
      {{"--support-pause-resume", "0", "--single-open", "-1", "--allow-suspect-data", "0"},
       {{"SupportPauseResume", 0}, {"AllowSuspectData", 0}}},
  };
  for (const Case& c : cases) {
    const int port = WireChannelPeer::freePort();
    auto sink = startSink(port, c.args);
    WireChannelPeer client = connect(port);
    std::vector<char> attrs;
    ASSERT_TRUE(client.send(login("alice", attrs, -1)));
    ASSERT_TRUE(client.waitMessages(1, 10000));
    const XnlMsg& r = client.received()[0].msg;
    EXPECT_EQ(r.msgBase.mClass, LYNX_MC_REFRESH);
    EXPECT_EQ(r.msgBase.mType, XNL_MT_LOGIN);
    EXPECT_EQ(r.msgBase.streamId, 1);
    EXPECT_EQ(r.refreshMsg.state.streamState, LYNX_STREAM_OPEN);
    EXPECT_EQ(r.refreshMsg.state.dataState, LYNX_DATA_OK);
    EXPECT_EQ(std::string(r.refreshMsg.refreshKey.name.data, r.refreshMsg.refreshKey.name.length),
              "alice");
    EXPECT_EQ(attributes(r), c.want);
    EXPECT_NE(sink->lineWith("login \"alice\" role 0 granted", 10000), "");
  }
}

TEST(LynxSinkTool, ServesAConsumersDirectoryAndRefusesOrAnswersItems) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxsink directory and items");
  for (bool answer : {false, true}) {
    const int port = WireChannelPeer::freePort();
    std::vector<std::string> args{"--services", "ALPHA,BETA"};
    if (answer) args.push_back("--answer-items");
    auto sink = startSink(port, args);
    WireChannelPeer client = connect(port);
    std::vector<char> attrs;
    ASSERT_TRUE(client.send(login("bob", attrs, -1)));
    ASSERT_TRUE(client.send(lynxtest::request(XNL_MT_SOURCE, 2, "")));
    XnlMsg item = lynxtest::request(XNL_MT_MARKET_PRICE, 3, "IBM.N");
    item.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
    item.requestMsg.requestKey.serviceId = 2;
    ASSERT_TRUE(client.send(item));
    ASSERT_TRUE(client.waitMessages(3, 10000));
    const XnlMsg& dir = client.received()[1].msg;
    EXPECT_EQ(dir.msgBase.mType, XNL_MT_SOURCE);
    EXPECT_EQ(dir.msgBase.streamId, 2);
    // Keyed by ids, as a wire server sends it; each entry names its service.
    const std::string line = qmx::test::WireSink::describe(dir);
    EXPECT_NE(line.find("service 1 \"ALPHA\" service 2 \"BETA\""), std::string::npos) << line;
    const XnlMsg& a = client.received()[2].msg;
    EXPECT_EQ(a.msgBase.streamId, 3);
    if (answer) {
      EXPECT_EQ(a.msgBase.mClass, LYNX_MC_REFRESH);
      EXPECT_EQ(a.refreshMsg.state.streamState, LYNX_STREAM_OPEN);
      EXPECT_EQ(a.msgBase.dataFormat, LYNX_DF_FMT_FIELD_LIST);
      EXPECT_EQ(a.refreshMsg.refreshKey.serviceId, 2);
    } else {
      EXPECT_EQ(a.msgBase.mClass, LYNX_MC_STATUS);
      EXPECT_EQ(a.statusMsg.state.streamState, LYNX_STREAM_CLOSED);
      EXPECT_EQ(a.statusMsg.state.code, LYNX_SC_NOT_FOUND);
      EXPECT_EQ(std::string(a.statusMsg.state.text.data, a.statusMsg.state.text.length),
                "lynxsink publishes no items");
      EXPECT_EQ(a.statusMsg.statusKey.serviceId, 2);
    }
    EXPECT_NE(sink->lineWith("LYNX_MC_REQUEST domain 6 stream 3 service 2 name \"IBM.N\"", 10000),
              "");
  }
}

TEST(LynxSinkTool, PrintsWhatAPublisherSendsAndForwardsARequest) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "lynxsink publisher");
  const int port = WireChannelPeer::freePort();
  auto sink = startSink(port, {});
  WireChannelPeer pub = connect(port);
  std::vector<char> attrs;
  ASSERT_TRUE(pub.send(login("feed", attrs, 1)));
  ASSERT_TRUE(pub.waitMessages(1, 10000));
  EXPECT_EQ(pub.received()[0].msg.refreshMsg.state.streamState, LYNX_STREAM_OPEN);
  EXPECT_NE(sink->lineWith("login \"feed\" role 1 (publisher) granted", 10000), "");

  // The publisher's directory, keyed by its own ids (7 here).
  std::vector<char> body =
      qmx::test::WireSink::directory({"A", "B", "C", "D", "E", "F", "G"}, false);
  XnlMsg d{};
  d.msgBase.mClass = LYNX_MC_REFRESH;
  d.msgBase.mType = XNL_MT_SOURCE;
  d.msgBase.streamId = -1;
  d.msgBase.dataFormat = LYNX_DF_FMT_MAP;
  d.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  d.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE;
  d.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  d.refreshMsg.state.dataState = LYNX_DATA_OK;
  ASSERT_TRUE(pub.send(d));
  EXPECT_NE(sink->lineWith("LYNX_MC_REFRESH domain 4 stream -1 state 1/1 code 0 payload", 10000)
                .find("service 1 \"A\" service 2 \"B\""),
            std::string::npos);
  std::vector<char> payload;
  XnlMsg u = lynxtest::update(XNL_MT_MARKET_PRICE, -2, payload, 100);
  u.updateMsg.updateFlags |= LYNX_UPDATE_HAS_KEY;
  u.updateMsg.updateKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
  u.updateMsg.updateKey.serviceId = 1;
  static char name[] = "IBM.N";
  u.updateMsg.updateKey.name = XnlBuffer{5, name};
  ASSERT_TRUE(pub.send(u));
  EXPECT_NE(
      sink->lineWith("LYNX_MC_UPDATE domain 6 stream -2 service 1 name \"IBM.N\" payload 100 bytes",
                     10000),
      "");

  // A request goes to the publisher for the first service it announced.
  ASSERT_TRUE(sink->say("request MSFT.O"));
  ASSERT_TRUE(pub.waitMessages(2, 10000));
  const XnlMsg& req = pub.received()[1].msg;
  EXPECT_EQ(req.msgBase.mClass, LYNX_MC_REQUEST);
  EXPECT_EQ(req.msgBase.streamId, 1000);
  EXPECT_EQ(req.requestMsg.requestKey.serviceId, 1);
  EXPECT_EQ(std::string(req.requestMsg.requestKey.name.data, req.requestMsg.requestKey.name.length),
            "MSFT.O");
  // The channel dropped on a control line; the next one is accepted.
  ASSERT_TRUE(sink->say("drop"));
  EXPECT_NE(sink->lineWith("channel down", 10000), "");
  WireChannelPeer again = connect(port);
  EXPECT_NE(sink->lineWith("channel up", 10000), "");
  ASSERT_TRUE(sink->say("quit"));
  EXPECT_EQ(sink->wait(10000), 0);
}

}  // namespace

namespace {

// lynxcons --count counts the refreshes and updates of the items: the
// "source unavailable" statuses each item gets before the login completes
// are printed, not counted. Started from a folder of its own with --config,
// it finds the message files the configuration names beside it and prints
// nothing on the standard error stream.
TEST(LynxConsTool, CountsTheItemsDataNotTheirStatuses) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady, "lynxcons --count");
  qmx::test::TempDir elsewhere;
  const int port = WireChannelPeer::freePort();
  auto sink = startSink(port, {"--answer-items", "--services", "DIRECT_FEED"});
  ChildProcess c(LYNXCONS_PROGRAM,
                 {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxcons.cfg",
                  "--count", "2", "IBM.N", "VOD.L"},
                 elsewhere.path(), true);
  EXPECT_NE(c.lineWith("lynxcons: 2 refreshes and updates", 30000), "") << c.all();
  EXPECT_EQ(c.wait(20000), 0);
  EXPECT_NE(c.all().find("IBM.N: LYNX_MC_REFRESH"), std::string::npos) << c.all();
  EXPECT_NE(c.all().find("VOD.L: LYNX_MC_REFRESH"), std::string::npos) << c.all();
  EXPECT_EQ(c.errors(1000), "");
  // --help says what is counted and where the configuration is looked for.
  ChildProcess help(LYNXCONS_PROGRAM, {"--help"}, elsewhere.path());
  EXPECT_NE(help.lineWith("etc/lynxcons.cfg here, else", 10000), "");
  EXPECT_NE(help.lineWith("end after N refreshes and updates", 10000), "");
  EXPECT_EQ(help.wait(10000), 0);
}

// lynxcons --publish against lynxsink: the VEL provider's login over
// "LYNX_CPROV" carries "Role" 1, the directory goes out keyed by the
// provider's own ids and the items are stamped with them, and a request
// arriving on that connection is answered with a closed status.
TEST(LynxConsTool, PublishesItsItemsToLynxSink) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady, "lynxcons --publish");
  ChildProcess help(LYNXCONS_PROGRAM, {"--help"}, QMX_SOURCE_DIR);
  EXPECT_NE(help.lineWith("--publish", 10000), "");
  EXPECT_EQ(help.wait(10000), 0);

  const int port = WireChannelPeer::freePort();
  auto sink = startSink(port, {});
  ChildProcess pub(LYNXCONS_PROGRAM,
                   {"--publish", "--port", std::to_string(port), "--service", "ALPHA", "--user",
                    "feed", "--rate", "20", "IBM.N", "MSFT.O"},
                   QMX_SOURCE_DIR);
  EXPECT_NE(sink->lineWith("login \"feed\" role 1 (publisher) granted", 20000), "");
  EXPECT_NE(sink->lineWith("LYNX_MC_REFRESH domain 4 stream 0 state 1/1 code 0 payload", 20000)
                .find("service 1 \"ALPHA\""),
            std::string::npos);
  EXPECT_NE(sink->lineWith("LYNX_MC_REFRESH domain 6 stream -1 service 1 name \"IBM.N\" state 1/1",
                           20000),
            "");
  EXPECT_NE(sink->lineWith("LYNX_MC_REFRESH domain 6 stream -2 service 1 name \"MSFT.O\" state 1/1",
                           20000),
            "");
  EXPECT_NE(sink->lineWith("LYNX_MC_UPDATE domain 6 stream -2 payload", 20000), "");

  ASSERT_TRUE(sink->say("request MSFT.O"));
  EXPECT_NE(sink->lineWith("LYNX_MC_STATUS domain 6 stream 1000 service 1 name \"MSFT.O\" state "
                           "4/2 code 5 text \"Received request message for non-interactive client "
                           "publishing.\"",
                           20000),
            "");
  // Publishing goes on; the end of its input ends lynxcons.
  EXPECT_NE(sink->lineWith("LYNX_MC_UPDATE domain 6 stream -1 payload", 20000), "");
  pub.closeInput();
  EXPECT_NE(pub.lineWith("updates published", 20000), "");
  EXPECT_EQ(pub.wait(20000), 0);
  for (const char* bad : {"command error", "not published", "runtime error"})
    EXPECT_EQ(pub.all().find(bad), std::string::npos) << pub.all();
}

}  // namespace

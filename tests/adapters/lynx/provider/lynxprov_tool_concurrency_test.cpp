// tools/lynxprov as a program: a wire client logs in, reads the directory,
// opens an item, gets its refresh and updates; "drop" on its standard input
// drops the client, "stop" and "start" close and reopen the port; "quit"
// and SIGTERM end it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "support/ChildProcess.h"
#include "support/CrowdedServer.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::WireChannelPeer;

// The program as a child process; its standard input takes control lines.
std::unique_ptr<ChildProcess> lynxprov(const std::vector<std::string>& args) {
  return std::make_unique<ChildProcess>(LYNXPROV_PROGRAM, args, ".");
}

// True when `line` says it listens on 127.0.0.1 at `port` (and no longer
// number that begins with it).
bool listensOn(const std::string& line, int port) {
  const std::string tail = "listening on 127.0.0.1:" + std::to_string(port);
  return line.size() >= tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Out of descriptors the provider neither spins nor logs every failed try:
// one line as the shortage starts and one as it ends, and once descriptors
// free a new client is served.
TEST(LynxProvTool, OutOfDescriptorsPausesAcceptingAndLogsTheShortageOnce) {
  qmx::test::TempDir dir;
  // The sample configuration with its log in a file here.
  std::ifstream sample(QMX_SOURCE_DIR "/etc/lynxprov.cfg");
  std::stringstream text;
  text << sample.rdbuf();
  std::string cfg = text.str();
  for (size_t at = 0; (at = cfg.find("\"messages/", at)) != std::string::npos; at += 2)
    cfg.insert(at + 1, QMX_SOURCE_DIR "/etc/");
  const std::string logFile = dir.file("lynxprov.log");
  const std::string off = "fileLoggerEnabled = false";
  const size_t at = cfg.find(off);
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, off.size(), "fileLoggerEnabled = true");
  cfg += "Logger\\AppLogger\\fileLoggerFilename = \"" + logFile + "\"\n";
  dir.write("lynxprov.cfg", cfg);

  int port = WireChannelPeer::freePort();
  ChildProcess p(qmx::test::kPrlimit,
                 qmx::test::underDescriptorLimit(
                     40, LYNXPROV_PROGRAM,
                     {"--port", std::to_string(port), "--config", dir.file("lynxprov.cfg")}),
                 dir.path(), true);
  ASSERT_TRUE(listensOn(p.readyLine("listening on"), port));
  auto serves = [port] {
    WireChannelPeer c = WireChannelPeer::client(port);
    return c.stepUntil([&] { return c.active(); }, 2000);
  };
  // A client comes and goes first, and a silent one stays past a handshake
  // retry, while descriptors are free: a sanitized build checks an object's
  // type on its first use with a descriptor of its own, which a process out
  // of them cannot have (the crowd's handshake timers fire while it has none).
  ASSERT_TRUE(serves());
  {
    qmx::test::Crowd silent(port, 1);
    ASSERT_EQ(silent.size(), 1u);
    usleep(600000);  // the sample's retry interval is 250 ms
  }
  auto log = [&](int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    std::ifstream in(logFile);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  qmx::test::crowdAndRecover(p.pid(), port, serves,
                             "LYNXPROV: accepting a client failed: accept() failed for want of "
                             "descriptors",
                             "LYNXPROV: accepting a client failed: accept failed ", log);
  const std::string all = log(0);
  EXPECT_EQ(qmx::test::linesWith(all, "accepting a client failed"), 2) << all;
  // The clients accepted while descriptors were short share the message
  // file the port read at its start: none reads it again, so none fails to
  // open it, and nothing goes to the standard error stream.
  EXPECT_EQ(qmx::test::linesWith(all, "message file"), 0) << all;
  // The port and address of the command line take the file's place without
  // counting as keys written twice.
  EXPECT_EQ(qmx::test::linesWith(all, "written again"), 0) << all;
  const std::string errors = p.errors(500);
  EXPECT_EQ(errors.find("message file"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("unable to open input file"), std::string::npos) << errors;
}

TEST(LynxProvTool, HelpNamesItsOptions) {
  auto p = lynxprov({"--help"});
  ASSERT_NE(p->lineWith("--refuse", 10000), "") << p->all();
  p->restOfLines(10000);
  EXPECT_NE(p->all().find("--port"), std::string::npos) << p->all();
}

TEST(LynxProvTool, ServesALoopbackClientAndDropsItOnCommand) {
  int port = WireChannelPeer::freePort();
  auto p = lynxprov({"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
                     "--services", "ALPHA,BETA", "--rate", "20"});
  ASSERT_TRUE(listensOn(p->readyLine("listening on"), port));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.waitMessages(1, 10000));
  EXPECT_EQ(c.received()[0].msg.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(c.received()[0].msg.refreshMsg.state.streamState, LYNX_STREAM_OPEN);
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_SOURCE, 2, "dir")));
  ASSERT_TRUE(c.waitMessages(2, 10000));
  EXPECT_EQ(c.received()[1].msg.msgBase.mType, XNL_MT_SOURCE);
  XnlMsg item = lynxtest::request(XNL_MT_MARKET_PRICE, 3, "IBM.N");
  item.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
  item.requestMsg.requestKey.serviceId = 2;
  ASSERT_TRUE(c.send(item));
  // The refresh, then updates.
  ASSERT_TRUE(c.waitMessages(5, 10000));
  EXPECT_EQ(c.received()[2].msg.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(c.received()[2].msg.msgBase.streamId, 3);
  EXPECT_EQ(c.received()[4].msg.msgBase.mClass, LYNX_MC_UPDATE);
  p->say("drop");
  ASSERT_TRUE(c.stepUntil([&] { return !c.connected(); }, 10000));
  p->say("stop");
  ASSERT_NE(p->lineWith("stopped listening", 10000), "") << p->all();
  p->say("start");
  ASSERT_TRUE(listensOn(p->readyLine("listening on"), port));
  p->say("quit");
  EXPECT_EQ(p->wait(5000), 0);
}

// Streams closed as soon as they are opened, many times over: the adapter
// thread retires each stream's token as its close comes in, while the
// provider's own thread takes the close (and the open before it) from its
// queue and looks up the stream's client session. It reads that through the
// token's lock (ThreadSanitizer reports the unlocked read), keeps serving,
// and writes nothing on its error stream.
TEST(LynxProvTool, StreamsClosedAsTheyOpenLeaveItServingAndQuiet) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady,
                          "lynxprov with streams closed as they open");
  const int port = WireChannelPeer::freePort();
  ChildProcess p(LYNXPROV_PROGRAM,
                 {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
                  "--services", "ALPHA,BETA", "--rate", "50"},
                 ".", true);
  ASSERT_TRUE(listensOn(p.readyLine("listening on"), port));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.waitMessages(1, 10000));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_SOURCE, 2, "dir")));
  ASSERT_TRUE(c.waitMessages(2, 10000));
  auto open = [&](int32_t stream) {
    XnlMsg item = lynxtest::request(XNL_MT_MARKET_PRICE, stream, "IBM.N");
    item.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
    item.requestMsg.requestKey.serviceId = 2;
    return c.send(item);
  };
  for (int32_t stream = 10; stream < 410; ++stream) {
    ASSERT_TRUE(open(stream));
    XnlMsg close{};
    close.msgBase.mClass = LYNX_MC_CLOSE;
    close.msgBase.mType = XNL_MT_MARKET_PRICE;
    close.msgBase.streamId = stream;
    close.msgBase.xnlMajorVer = 14;
    ASSERT_TRUE(c.send(close));
    if (stream % 20 == 0) c.stepUntil([] { return false; }, 5);
  }
  // Still serving: a stream opened now gets its refresh.
  ASSERT_TRUE(open(1000));
  ASSERT_TRUE(c.stepUntil(
      [&] {
        for (const auto& r : c.received())
          if (r.msg.msgBase.streamId == 1000 && r.msg.msgBase.mClass == LYNX_MC_REFRESH)
            return true;
        return false;
      },
      10000));
  p.say("quit");
  EXPECT_EQ(p.wait(10000), 0);
  EXPECT_EQ(p.errors(1000), "");
}

// Started from a folder of its own without --config, it finds its sample
// configuration and the message files that names, prints nothing on the
// standard error stream, and with --port 0 listens on a free port and says
// which.
TEST(LynxProvTool, StartsCleanAnywhereOnAnyFreePort) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxprov from a folder of its own");
  qmx::test::TempDir elsewhere;
  ChildProcess p(LYNXPROV_PROGRAM, {"--port", "0"}, elsewhere.path(), true);
  const std::string line = p.readyLine("listening on 127.0.0.1:");
  const size_t colon = line.rfind(':');
  const int port = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
  ASSERT_GT(port, 0) << line;
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.waitMessages(1, 10000));
  EXPECT_EQ(c.received()[0].msg.msgBase.mClass, LYNX_MC_REFRESH);
  p.say("quit");
  EXPECT_EQ(p.wait(10000), 0);
  EXPECT_EQ(p.errors(1000), "");

  // --help says where the configuration is looked for.
  ChildProcess help(LYNXPROV_PROGRAM, {"--help"}, elsewhere.path());
  EXPECT_NE(help.lineWith("etc/lynxprov.cfg here, else " QMX_SOURCE_DIR "/etc/lynxprov.cfg", 10000),
            "")
      << help.all();
  EXPECT_EQ(help.wait(10000), 0);
}

TEST(LynxProvTool, RefusesClientsWhenToldTo) {
  int port = WireChannelPeer::freePort();
  auto p = lynxprov(
      {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg", "--refuse"});
  ASSERT_TRUE(listensOn(p->readyLine("listening on"), port));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.stepUntil([&] { return !c.connected(); }, 10000));
  EXPECT_TRUE(c.received().empty());
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5000), 0);  // SIGTERM ends it cleanly
}

// A client logged in, the directory read and `items` streams opened (ids
// from 3); false when an answer does not come.
bool openItems(WireChannelPeer& c, int items) {
  if (!c.stepUntil([&] { return c.active(); })) return false;
  if (!c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")) || !c.waitMessages(1, 10000))
    return false;
  if (!c.send(lynxtest::request(XNL_MT_SOURCE, 2, "dir")) || !c.waitMessages(2, 10000))
    return false;
  for (int i = 0; i < items; ++i) {
    XnlMsg item = lynxtest::request(XNL_MT_MARKET_PRICE, 3 + i, "IBM.N");
    item.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
    item.requestMsg.requestKey.serviceId = 2;
    if (!c.send(item)) return false;
  }
  return true;
}

// Updates received on each stream.
std::map<int32_t, long> updatesByStream(const WireChannelPeer& c) {
  std::map<int32_t, long> n;
  for (const auto& r : c.received())
    if (r.msg.msgBase.mClass == LYNX_MC_UPDATE) ++n[r.msg.msgBase.streamId];
  return n;
}

// --rate N sends N updates a second on every open stream, also above the
// main loop's own pace.
TEST(LynxProvTool, SendsUpdatesAtTheRateAsked) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "lynxprov rates");
  const struct {
    const char* rate;
    long low, high;  // updates of each stream within a second
  } cases[] = {{"20", 17, 23}, {"100", 88, 112}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--rate ") + c.rate);
    const int port = WireChannelPeer::freePort();
    ChildProcess p(LYNXPROV_PROGRAM,
                   {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
                    "--rate", c.rate},
                   ".", true);
    ASSERT_TRUE(listensOn(p.readyLine("listening on"), port));
    WireChannelPeer client = WireChannelPeer::client(port);
    ASSERT_TRUE(openItems(client, 2));
    ASSERT_TRUE(client.stepUntil(
        [&] {
          auto n = updatesByStream(client);
          return n[3] > 0 && n[4] > 0;
        },
        10000));
    const auto before = updatesByStream(client);
    const auto from = std::chrono::steady_clock::now();
    client.stepUntil([] { return false; }, 1000);
    auto after = updatesByStream(client);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    for (int32_t stream : {3, 4}) {
      const double perSecond = (after[stream] - before.at(stream)) / seconds;
      EXPECT_GE(perSecond, c.low) << "stream " << stream;
      EXPECT_LE(perSecond, c.high) << "stream " << stream;
    }
    p.say("quit");
    EXPECT_EQ(p.wait(10000), 0);
    // A machine keeping up says nothing about it.
    EXPECT_EQ(p.errors(1000), "");
  }
}

// A provider that falls more than a second behind its rate says so on the
// error stream. Whether a machine keeps up with a given rate depends on the
// machine, so the lag is made by holding the process (SIGSTOP) for longer
// than a second while its streams are open.
TEST(LynxProvTool, SaysSoWhenItCannotKeepUpWithTheRate) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady, "lynxprov lagging");
  const int port = WireChannelPeer::freePort();
  ChildProcess p(LYNXPROV_PROGRAM,
                 {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
                  "--rate", "1000"},
                 ".", true);
  ASSERT_TRUE(listensOn(p.readyLine("listening on"), port));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(openItems(c, 4));
  ASSERT_TRUE(c.stepUntil(
      [&] {
        auto n = updatesByStream(c);
        return n[3] > 0 && n[4] > 0 && n[5] > 0 && n[6] > 0;
      },
      10000));
  p.signal(SIGSTOP);
  c.stepUntil([] { return false; }, 1500, [&] { c.takeReceived(); });
  p.signal(SIGCONT);
  const std::string said = "lynxprov: cannot keep up with --rate 1000 for 4 item streams";
  std::string errors;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       (errors = p.errors(100)).find(said) == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    c.stepUntil([] { return false; }, 50, [&] { c.takeReceived(); });
  }
  EXPECT_NE(errors.find(said), std::string::npos) << errors;
  p.say("quit");
  EXPECT_EQ(p.wait(20000), 0);
}

// The end of its input leaves it serving, as it runs in the background; a
// signal still ends it.
TEST(LynxProvTool, KeepsServingWhenItsInputEnds) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxprov without input");
  const int port = WireChannelPeer::freePort();
  auto p = lynxprov({"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
                     "--rate", "20"});
  ASSERT_TRUE(listensOn(p->readyLine("listening on"), port));
  p->closeInput();
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(openItems(c, 1));
  ASSERT_TRUE(c.stepUntil([&] { return updatesByStream(c)[3] >= 2; }, 10000));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5000), 0);
}

}  // namespace

// One service on two PEXED servers, from q: the qhost program loads the
// front library as q does, against two pexsim programs that both serve IDN
// (connectionList "Connection1,Connection2"). q must get one stream per
// item: each update once, at one server's rate, never the two servers'
// streams interleaved. When the server of the streams goes away the items go
// on from the other within a few seconds, told at most one stale and one ok;
// when it comes back, still one stream per item.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::bannerPort;
using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::parseFLine;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::readFile;
using qmx::test::writeSampleConfig;

constexpr int kRate = 10;  // update rounds per second: one update per open item

class QHostPexedTwoServers : public QHostConversation {
 protected:
  QHostPexedTwoServers() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
  }

  // pexsim serving `service`, on *port (0: a free one, which *port gets).
  std::unique_ptr<ChildProcess> startServer(int* port,
                                            const std::string& service = "IDN:IBM.N,VOD.L") {
    const std::string src = QMX_SOURCE_DIR;
    auto server = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(*port), "--be-port", "0", "--rate",
                                 std::to_string(kRate), "--field-file", src + "/etc/appendix_a",
                                 "--enum-file", src + "/etc/enumtype.def", "--service", service},
        dir_.path());
    *port = bannerPort(*server);
    return server;
  }

  // The sample configuration with Connection1 (to `first`) and Connection2
  // (to `second`), both carrying IDN, and quick connect retries.
  void configure(int first, int second) {
    writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(first)},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
         {"connectionList = \"Connection1\"", "connectionList = \"Connection1,Connection2\""}});
    std::string cfg = readFile(dir_.path() + "/etc/pexed.cfg");
    std::string second_block;
    const std::regex line("Connections\\\\Connection1\\\\([^\n]*)\n");
    for (std::sregex_iterator it(cfg.begin(), cfg.end(), line), end; it != end; ++it) {
      std::string rest = (*it)[1];
      if (rest.rfind("portNumber", 0) == 0) rest = "portNumber = " + std::to_string(second);
      second_block += "Connections\\Connection2\\" + rest + "\n";
    }
    dir_.write("etc/pexed.cfg", cfg + second_block);
  }

  // What q got during ms: records and stt calls per item.
  struct Window {
    std::map<std::string, int> records;
    std::map<std::string, std::string> states;  // the states of its stt calls, in order
  };
  Window during(int ms) {
    const size_t from = lines_.size();
    readFor(ms);
    return since(from);
  }
  // What q got from lines_[from] on.
  Window since(size_t from) {
    taken_ = lines_.size();
    Window w;
    for (size_t i = from; i < lines_.size(); ++i) {
      const std::string& l = lines_[i];
      FCall c;
      if (parseFLine(l, &c)) {
        for (const std::string& item : c.items) ++w.records[item];
      } else if (l.rfind("stt[`", 0) == 0) {
        const std::string item = l.substr(5, l.find(';') - 5);
        w.states[item] += l.substr(l.size() - 3, 1);
      }
    }
    return w;
  }

  // What q got from lines_[from] on, read until `server` holds both items
  // and a record of each came after that, or ms passed.
  Window untilBothGoOnFrom(size_t from, ChildProcess& server, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (openItems(server) != 2 && std::chrono::steady_clock::now() < end) readFor(100);
    const size_t held = lines_.size();
    auto both = [&] {
      const Window w = since(held);
      return w.records.count("IBM.N") == 1 && w.records.count("VOD.L") == 1;
    };
    while (!both() && std::chrono::steady_clock::now() < end) readFor(100);
    return since(from);
  }

  // The log's line that says `connection` reported IDN up to the session.
  static std::string serviceUpIn(const std::string& connection) {
    return "Connection " + connection +
           " service status sent:\\s*Service Name:\\s*IDN\\s*State:\\s*Up";
  }

  static int openItems(ChildProcess& server) {
    server.say("status");
    const std::string line = server.lineWith("open items", 5000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("open items ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }
  static int sessions(ChildProcess& server) {
    server.say("status");
    const std::string line = server.lineWith("sessions", 5000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("sessions ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

  // Each item streams at one server's rate: not twice as often.
  void expectOneStream(const Window& w, int ms) {
    const int oneServer = kRate * ms / 1000;
    for (const char* item : {"IBM.N", "VOD.L"}) {
      auto it = w.records.find(item);
      const int got = it == w.records.end() ? 0 : it->second;
      EXPECT_GE(got, oneServer / 2) << item << "\n" << all();
      EXPECT_LE(got, oneServer * 13 / 10 + 2) << item << " streams more than once\n" << all();
    }
  }

  // Over `moved` each item went on from the other server, told at most one
  // stale and then one ok; over `after` it was told nothing more.
  void expectWentOnOnce(const Window& moved, const Window& after) {
    for (const char* item : {"IBM.N", "VOD.L"}) {
      auto it = moved.states.find(item);
      const std::string states = it == moved.states.end() ? "" : it->second;
      EXPECT_TRUE(states.empty() || states == "2" || states == "21" || states == "1")
          << item << " told " << states << "\n"
          << all();
      EXPECT_EQ(moved.records.count(item), 1u) << item << " did not go on\n" << all();
      EXPECT_EQ(after.states.count(item), 0u) << all();
    }
  }
};

TEST_F(QHostPexedTwoServers, OneStreamPerItemThroughAServersLossAndReturn) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "two PEXED servers");
  int port1 = 0, port2 = 0;
  std::unique_ptr<ChildProcess> s1 = startServer(&port1);
  std::unique_ptr<ChildProcess> s2 = startServer(&port2);
  ASSERT_GT(port1, 0) << s1->all();
  ASSERT_GT(port2, 0) << s2->all();
  configure(port1, port2);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_NE(next("rec[]"), "") << all();
  // Both connections up before the items are asked for.
  for (int i = 0; i < 50 && (sessions(*s1) < 1 || sessions(*s2) < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L");
  // The images, and time to settle.
  ASSERT_TRUE(waitFor(
      [&] { return countFrom(0, "f[", "IBM.N") > 0 && countFrom(0, "f[", "VOD.L") > 0; }, 10000))
      << all();
  during(500);

  const Window both = during(3000);
  expectOneStream(both, 3000);
  EXPECT_TRUE(both.states.empty()) << all();
  const int open1 = openItems(*s1), open2 = openItems(*s2);
  EXPECT_EQ(open1 + open2, 2) << "one stream per item on the servers";

  // The server of the streams goes away: the items go on from the other.
  ChildProcess& lost = open1 >= open2 ? *s1 : *s2;
  ChildProcess& other = open1 >= open2 ? *s2 : *s1;
  const size_t down = lines_.size();
  lost.say("down");
  const Window moved = untilBothGoOnFrom(down, other, 10000);
  const Window after = during(3000);
  expectOneStream(after, 3000);
  EXPECT_EQ(openItems(other), 2);
  expectWentOnOnce(moved, after);

  // It comes back: still one stream per item, once its service is up again.
  const std::string serviceUp = serviceUpIn(&lost == s1.get() ? "Connection1" : "Connection2");
  const size_t ups = logLines(serviceUp);
  lost.say("up");
  ASSERT_TRUE(waitForLog(serviceUp, ups + 1, 10000)) << all();
  EXPECT_TRUE(qmx::test::waitUntil([&] { return sessions(lost) == 1; })) << all();
  during(1000);
  const Window back = during(3000);
  expectOneStream(back, 3000);
  EXPECT_TRUE(back.states.empty()) << all();
  EXPECT_EQ(openItems(*s1) + openItems(*s2), 2);
  EXPECT_EQ(quitHost(), 0) << all();
}

// A new item asked while one of the two servers is down. A server whose
// connection has never come up (not started) holds nothing back: the other
// serves the item at once, its image without a status. A server lost after
// it was up, whether it carried the streams or not, holds new items back:
// the item waits for it (up to waitTimeout), and its image comes once that
// server is back.
TEST_F(QHostPexedTwoServers, ANewItemWaitsOnlyForAServerThatWasUp) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "a new item beside a server down");
  enum Down { NeverStarted, StreamsLost, OtherLost };
  for (Down d : {NeverStarted, StreamsLost, OtherLost}) {
    SCOPED_TRACE(d);
    lines_.clear();
    answered_ = taken_ = 0;
    int port1 = 0, port2 = 0;
    std::unique_ptr<ChildProcess> s1 = startServer(&port1);
    ASSERT_GT(port1, 0) << s1->all();
    std::unique_ptr<ChildProcess> s2;
    if (d == NeverStarted) {
      port2 = qmx::test::freePort();
    } else {
      s2 = startServer(&port2);
      ASSERT_GT(port2, 0) << s2->all();
    }
    configure(port1, port2);
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_NE(next("rec[]"), "") << all();
    ChildProcess* lost = nullptr;
    if (d != NeverStarted) {
      // Both connections have reported the service before anything is asked.
      ASSERT_TRUE(waitForLog(serviceUpIn("Connection1"), 1, 10000)) << all();
      ASSERT_TRUE(waitForLog(serviceUpIn("Connection2"), 1, 10000)) << all();
      EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
      ASSERT_TRUE(waitFor([&] { return countFrom(0, "f[", "IBM.N") > 0; }, 10000)) << all();
      ChildProcess* streams = openItems(*s1) == 1 ? s1.get() : s2.get();
      lost = d == StreamsLost ? streams : (streams == s1.get() ? s2.get() : s1.get());
      const int dis = countFrom(0, "dis[]", "");
      lost->say("down");
      ASSERT_TRUE(waitFor([&] { return countFrom(0, "dis[]", "") > dis; }, 10000)) << all();
      readFor(300);
    }
    const size_t from = lines_.size();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("ssub[`IDN;`VOD.L]"), "`VOD.L") << all();
    auto imaged = [&] { return countFrom(from, "f[", "VOD.L") > 0; };
    if (lost != nullptr) {
      readFor(1500);
      EXPECT_FALSE(imaged()) << "served while the lost server is down\n" << all();
      lost->say("up");
    }
    ASSERT_TRUE(waitFor(imaged, 10000)) << all();
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked)
                                          .count());
    std::printf("a new item beside a server down (%d): its image %ld ms after its ssub\n",
                static_cast<int>(d), ms);
    if (lost == nullptr) EXPECT_LT(ms, 1000) << all();
    EXPECT_EQ(countFrom(from, "stt[`VOD.L;", ""), 0) << all();
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

// An item whose stream moved, before its first image, to the second server
// as that one first reported the service (the first server, here paused,
// had not answered yet): when the second server is lost, the item goes on
// from the first, whether the second stops listening or is killed. Before,
// the first server still counted as asked, the loss found no server to move
// to, and the item was told stale and got nothing until the lost one was
// back.
TEST_F(QHostPexedTwoServers, AStreamMovedToTheLaterServerGoesOnFromTheFirstWhenItIsLost) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "stream moved to the later server");
  enum Loss { StopsListening, Killed };
  struct Row {
    int line;
    Loss loss;
  };
  const Row rows[] = {
      {__LINE__, StopsListening},  // "down": sessions dropped, no listening
      {__LINE__, Killed},          // SIGKILL
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::qhost::reset();
    lines_.clear();
    answered_ = taken_ = 0;
    int port1 = 0, port2 = qmx::test::freePort();
    ASSERT_GT(port2, 0);
    std::unique_ptr<ChildProcess> s1 = startServer(&port1);
    ASSERT_GT(port1, 0) << s1->all();
    configure(port1, port2);
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    EXPECT_NE(next("rec[]"), "") << all();
    // Its service is up (it answers), then it takes the request and does
    // not answer it yet.
    ASSERT_TRUE(waitServiceAnswers("IDN", "ABSENT.N", "Item not found", 10000)) << all();
    s1->signal(SIGSTOP);
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L");
    during(300);
    std::unique_ptr<ChildProcess> s2 = startServer(&port2);
    ASSERT_GT(port2, 0) << s2->all();
    // The second server reports the service and streams both items.
    const Window first = untilBothGoOnFrom(lines_.size(), *s2, 15000);
    s1->signal(SIGCONT);
    ASSERT_EQ(first.records.count("IBM.N"), 1u) << all();
    ASSERT_EQ(first.records.count("VOD.L"), 1u) << all();
    // The first server, going on, is told to close what it was asked.
    EXPECT_TRUE(qmx::test::waitUntil([&] { return openItems(*s1) == 0; })) << all();
    EXPECT_EQ(openItems(*s2), 2) << all();

    // The second server goes away: the items go on from the first.
    const size_t lost = lines_.size();
    if (r.loss == StopsListening)
      s2->say("down");
    else
      s2->stop(SIGKILL);
    const Window moved = untilBothGoOnFrom(lost, *s1, 10000);
    const Window after = during(2000);
    expectOneStream(after, 2000);
    EXPECT_EQ(openItems(*s1), 2) << all();
    expectWentOnOnce(moved, after);
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

// An item asked before the second server has first reported the service is
// asked of the first only: its "Item not found" (state 3) ends the item,
// and the second server, which has it, is not asked once it reports.
TEST_F(QHostPexedTwoServers, AnItemTheFirstServerDoesNotHaveIsNotAskedOfALaterSecond) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "second server reports late");
  int port1 = 0, port2 = qmx::test::freePort();
  ASSERT_GT(port2, 0);
  std::unique_ptr<ChildProcess> s1 = startServer(&port1, "IDN:IBM.N");
  ASSERT_GT(port1, 0) << s1->all();
  configure(port1, port2);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_NE(next("rec[]"), "") << all();
  EXPECT_EQ(ask("ssub[`IDN;`VOD.L]"), "`VOD.L");
  EXPECT_EQ(next("stt[`VOD.L;"), "stt[`VOD.L;`$\"Item not found\";3i]") << all();
  std::unique_ptr<ChildProcess> s2 = startServer(&port2, "IDN:IBM.N,VOD.L");
  ASSERT_GT(port2, 0) << s2->all();
  ASSERT_TRUE(waitForLog(serviceUpIn("Connection2"), 1, 10000)) << all();
  ASSERT_EQ(sessions(*s2), 1) << all();
  const Window after = during(1000);
  EXPECT_EQ(openItems(*s2), 0) << all();
  EXPECT_TRUE(after.records.empty()) << all();
  EXPECT_TRUE(after.states.empty()) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace

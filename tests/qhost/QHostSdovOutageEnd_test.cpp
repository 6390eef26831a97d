// The end of a concentrator's outage as q hears it, through the qhost
// program and two concentrator stand-ins (tools/sdovd) on 127.0.0.1: the
// connections CA and CB both carry the service IDN, neither a snapshot
// service; CA's concentrator answers at once and CB's a second after each
// request. Five items are asked while both are up and CA answers them; then
// one concentrator is killed (-9) before CB has answered, and may be started
// again. Whichever concentrator answers first after an item was told stale
// ends its outage: q hears ok and then one image, once; and the loss of a
// concentrator that still owed its answer to items the other serves tells
// them nothing. Each case watches past the session's recoveryTimeout and
// waitTimeout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/SdovdProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::itemStory;
using qmx::test::qhostLibrary;
using qmx::test::requestsIn;
using qmx::test::SdovdProcess;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kItems = {"I0.N", "I1.N", "I2.N", "I3.N", "I4.N"};
constexpr int kWaitTimeoutMs = 10000;
constexpr int kRecoveryTimeoutMs = 3000;

struct Row {
  int line;
  bool two;          // CB beside CA
  bool killB;        // CB's concentrator is lost (it owes every answer), not CA's
  bool restarted;    // the lost one is started again 2 s after its loss
  const char* want;  // each item's story at the end
  int askedA;        // how often CA's concentrator was asked for each
};

// One case on its own thread: its folder, concentrators and qhost. The
// thread only reads lines; what they say is looked at once every case is
// over, on the test's thread (the q objects of parseFLine are the host's
// main thread's).
class OutageRun : public qmx::test::QHostConversation {
 public:
  explicit OutageRun(const Row& row) : QHostConversation(15000), row_(row) {}
  void TestBody() override {}

  void play() {
    SCOPED_TRACE(row_.line);
    std::unique_ptr<SdovdProcess> a = start(false);
    std::unique_ptr<SdovdProcess> b = row_.two ? start(true) : nullptr;
    ASSERT_GT(portA_, 0);
    if (row_.two) ASSERT_GT(portB_, 0);
    configure();
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_TRUE(waitFor([&] { return count("rec[]") == (row_.two ? 2 : 1); }, 10000)) << all();
    const auto ssubAt = Clock::now();
    ASSERT_EQ(ask("ssub[`IDN;`I0.N`I1.N`I2.N`I3.N`I4.N]"), "`I0.N`I1.N`I2.N`I3.N`I4.N") << all();
    // CA's images, each well before CB's first answer is due.
    ASSERT_TRUE(waitFor([&] { return imaged() == kItems.size(); }, 10000)) << all();
    const int dis = count("dis[]");
    std::unique_ptr<SdovdProcess>& lost = row_.killB ? b : a;
    lost->kill();
    ASSERT_TRUE(waitFor([&] { return count("dis[]") > dis; }, 10000)) << all();
    if (row_.restarted) {
      readFor(2000);
      lost = start(row_.killB);
    }
    // Past the items' recovery and wait time-outs, counted from the ssub.
    readFor(static_cast<int>(
        kWaitTimeoutMs + kRecoveryTimeoutMs / 3 -
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ssubAt).count()));
    EXPECT_EQ(quitHost(), 0) << all();
    played_ = true;
  }

  // What q heard, once the case is over (the test's thread).
  void check() {
    SCOPED_TRACE(row_.line);
    ASSERT_TRUE(played_);
    for (const std::string& i : kItems) {
      SCOPED_TRACE(i);
      EXPECT_EQ(itemStory(lines_, i), row_.want) << all();
      // The last image is the item's own record.
      const std::vector<std::string> got = records(i);
      ASSERT_FALSE(got.empty());
      EXPECT_NE(got.back().find("IDN.REC." + i), std::string::npos);
      EXPECT_EQ(asked(false, i), row_.askedA);
      if (row_.two && !row_.killB) EXPECT_EQ(asked(true, i), 1) << "CB asked once";
      if (row_.killB) EXPECT_GE(asked(true, i), 1);
    }
  }

 private:
  // The concentrator of CA (fast) or CB (a second per request), each
  // subject asked for logged: first on a port the system picks (one a
  // free-port guess would share with a test beside it), then on that port.
  std::unique_ptr<SdovdProcess> start(bool b) {
    int& port = b ? portB_ : portA_;
    std::vector<std::string> args{"--port", std::to_string(port), "--disc-port", "0", "--subjects",
                                  "0",      "--request-log",      log(b)};
    if (b)
      args.insert(args.end(), {"--update-ms", "20", "--reply-ms", "1000"});
    else
      args.insert(args.end(), {"--update-ms", "0"});
    for (const std::string& i : kItems) args.insert(args.end(), {"--subject", "IDN.REC." + i});
    auto p = std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
    EXPECT_TRUE(port == 0 ? p->port() > 0 : p->port() == port) << port;
    if (port == 0) port = p->port();
    return p;
  }

  std::string log(bool b) const { return dir_.path() + (b ? "/requestsB.log" : "/requestsA.log"); }
  int asked(bool b, const std::string& item) { return requestsIn(log(b))["IDN.REC." + item]; }

  // The sample with CA (and CB) in place of its connection.
  void configure() {
    std::string connections;
    for (int i = 0; i < (row_.two ? 2 : 1); ++i) {
      const std::string c = std::string("Connections\\") + (i == 0 ? "CA" : "CB") + "\\";
      connections += c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
                     "sdovPort = " + std::to_string(i == 0 ? portA_ : portB_) + "\n" + c +
                     "defaultSectorName = \"REC\"\n" + c + "connectRetryInterval = 500\n" + c +
                     "numRequestRetries = 1\n" + c + "snapshotService = false\n" + c +
                     "ServiceList = \"IDN\"\n";
    }
    writeSampleConfig(
        dir_, "sdov.cfg",
        {{R"(Connections\\Connection1\\[^\n]*\n)", ""},
         {"connectionList = \"Connection1\"",
          std::string("connectionList = \"") + (row_.two ? "CA,CB" : "CA") + "\""},
         {"waitTimeout = [0-9]+", "waitTimeout = " + std::to_string(kWaitTimeoutMs)},
         {"recoveryTimeout = [0-9]+", "recoveryTimeout = " + std::to_string(kRecoveryTimeoutMs)},
         {"(Services.WSV_CHOICEWIRE.feedName = \"IDN\")", "$1\n" + connections}});
  }

  int count(const std::string& line) const { return qmx::test::countLines(lines_, line); }

  // How many of the items have had a record, read from the symbols that
  // open each call of f (no q object is made).
  size_t imaged() const {
    size_t n = 0;
    for (const std::string& i : kItems) {
      const std::string symbol = "`" + i;
      for (const std::string& l : lines_) {
        if (l.rfind("f[", 0) != 0) continue;
        const std::string names = l.substr(0, l.find(';'));
        const size_t at = names.find(symbol);
        if (at != std::string::npos &&
            (at + symbol.size() == names.size() || names[at + symbol.size()] == '`')) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  // The records of `item` q received, in order.
  std::vector<std::string> records(const std::string& item) const {
    return qmx::test::itemRecords(lines_, item);
  }

  const Row row_;
  int portA_ = 0, portB_ = 0;
  bool played_ = false;
};

TEST(QHostSdovOutageEnd, TheFirstAnswerAfterAStaleEndsItOnceAndAnOwedLossSaysNothing) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  Watchdog dog(std::chrono::seconds(90), "sdov outage ends");
  const Row rows[] = {
      // CB answers during CA's outage: ok and its image.
      {__LINE__, true, false, false, "fsof", 1},
      // ... and CA, back before CB has answered them all, answers the rest.
      {__LINE__, true, false, true, "fsof", 2},
      // CB lost while CA serves: nothing, whatever CB answers once back.
      {__LINE__, true, true, true, "f", 1},
      // CA alone, lost and back.
      {__LINE__, false, false, true, "fsof", 2},
  };
  qh::reset();
  // The cases run side by side: each waits out the time-outs.
  std::vector<std::unique_ptr<OutageRun>> runs;
  for (const Row& r : rows) runs.push_back(std::make_unique<OutageRun>(r));
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run] { run->play(); });
  for (std::thread& t : threads) t.join();
  for (auto& run : runs) run->check();
}

}  // namespace

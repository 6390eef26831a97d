// The end of a concentrator's outage as q hears it, through the qhost
// program and two concentrator stand-ins (tools/sdovd) on 127.0.0.1: the
// connections CA and CB both carry the service IDN, neither a snapshot
// service, and no image changes (rate 0). CA's concentrator answers at once
// and CB's after a delay of its own. Five items are asked while both are up;
// once CA has answered them (and CB, as the case says) one concentrator is
// lost (killed -9, stopped with TERM, dropping its connections, or stopped
// with SIGSTOP past replyTimeout), and may be back later.
//  - Whichever concentrator answers first after an item was told stale ends
//    its outage: q hears ok and then one image, once.
//  - The loss of a concentrator tells nothing to an item that the other,
//    up, has answered, and nothing to an item that still owed its answer.
// Each case watches past the session's recoveryTimeout and waitTimeout.
#include <gtest/gtest.h>
#include <signal.h>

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
// Past it a request the lost concentrator took goes again on a new
// connection.
constexpr int kReplyTimeoutMs = 2000;

enum class Loss { Kill, Term, Drop, Stop };
// What is in when the concentrator is lost: CA's images (CB owes every
// answer), CB's answers to every item too, or CB's request of the items in
// hand (asked, its answer owed).
enum class Before { AImaged, BothAnswered, BInHand };

struct Row {
  int line;
  bool two;    // CB beside CA
  bool lostB;  // CB's concentrator is lost, not CA's
  Loss loss;
  int backMs;    // the lost one is started again (or continued) this long after, -1 never
  int replyMsB;  // CB's concentrator answers each request this long after it came
  Before before;
  int otherKilledMs;  // the other one is killed -9 this long after the loss, -1 never
  const char* want;   // each item's story at the end
  int askedA;         // how often CA's concentrator was asked for each
  int askedB;         // ... and CB's, or one of the two below
};

constexpr int kAtLeastOnce = -1, kUncounted = -2;

struct Timeouts {
  int waitMs, recoveryMs;
};

// One case on its own thread: its folder, concentrators and qhost. The
// thread only reads lines; what they say is looked at once every case is
// over, on the test's thread (the q objects of parseFLine are the host's
// main thread's).
// One case on its own thread: its folder, concentrators and qhost. The
// thread only reads lines; what they say is looked at once every case is
// over, on the test's thread (the q objects of parseFLine are the host's
// main thread's).
class OutageRun : public qmx::test::QHostConversation {
 public:
  OutageRun(const Row& row, Timeouts t) : QHostConversation(15000), row_(row), t_(t) {}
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
    if (row_.before == Before::BothAnswered) {
      // CB logs a request as it takes it: its last answer is in shortly
      // after its delay.
      ASSERT_TRUE(waitFor([&] { return askedOfB() == kItems.size(); }, 15000)) << all();
      readFor(row_.replyMsB + 300);
    } else if (row_.before == Before::BInHand) {
      // CB logs a request as it takes it, and answers it only after its
      // delay: every item asked of it, half-way through that delay.
      ASSERT_TRUE(waitFor([&] { return askedOfB() == kItems.size(); }, 15000)) << all();
      readFor(row_.replyMsB / 2);
    }
    const int dis = count("dis[]");
    std::unique_ptr<SdovdProcess>& lost = row_.lostB ? b : a;
    std::unique_ptr<SdovdProcess>& other = row_.lostB ? a : b;
    const auto lostAt = Clock::now();
    switch (row_.loss) {
      case Loss::Kill:
        lost->kill();
        break;
      case Loss::Term:
        lost->stop(SIGTERM);
        break;
      case Loss::Drop:
        ASSERT_TRUE(lost->say("drop"));
        break;
      case Loss::Stop:
        ::kill(lost->pid(), SIGSTOP);
        break;
    }
    // A stopped concentrator is not seen lost, and one dropping its
    // connections while a request is in hand may be reconnected to within
    // that request (the request is asked again): neither need give dis[].
    const bool seen =
        row_.loss != Loss::Stop && !(row_.loss == Loss::Drop && row_.before == Before::BInHand);
    if (seen) ASSERT_TRUE(waitFor([&] { return count("dis[]") > dis; }, 10000)) << all();
    auto since = [&] {
      return static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt).count());
    };
    if (row_.otherKilledMs >= 0) {
      readFor(row_.otherKilledMs - since());
      other->kill();
    }
    if (row_.backMs >= 0) {
      readFor(row_.backMs - since());
      if (row_.loss == Loss::Stop)
        ::kill(lost->pid(), SIGCONT);
      else
        lost = start(row_.lostB);
    }
    // Past the items' recovery and wait time-outs, counted from the ssub,
    // and long enough after the loss for a return to be answered.
    const int toEnd = static_cast<int>(
        t_.waitMs + t_.recoveryMs / 3 -
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ssubAt).count());
    readFor(std::max(toEnd, std::max(row_.backMs, 0) + 2500 - since()));
    if (row_.loss == Loss::Stop && row_.backMs < 0) ::kill(lost->pid(), SIGCONT);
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
      if (!row_.two) continue;
      if (row_.askedB >= 0)
        EXPECT_EQ(asked(true, i), row_.askedB);
      else if (row_.askedB == kAtLeastOnce)
        EXPECT_GE(asked(true, i), 1);
    }
  }

 private:
  // The concentrator of CA (fast) or CB (row_.replyMsB per request), each
  // subject asked for logged: first on a port the system picks (one a
  // free-port guess would share with a test beside it), then on that port.
  std::unique_ptr<SdovdProcess> start(bool b) {
    int& port = b ? portB_ : portA_;
    std::vector<std::string> args{"--port", std::to_string(port), "--disc-port", "0", "--subjects",
                                  "0",      "--request-log",      log(b)};
    args.insert(args.end(), {"--update-ms", "0"});
    if (b) args.insert(args.end(), {"--reply-ms", std::to_string(row_.replyMsB)});
    for (const std::string& i : kItems) args.insert(args.end(), {"--subject", "IDN.REC." + i});
    auto p = std::make_unique<SdovdProcess>(SDOVD_PROGRAM, args);
    EXPECT_TRUE(port == 0 ? p->port() > 0 : p->port() == port) << port;
    if (port == 0) port = p->port();
    return p;
  }

  std::string log(bool b) const { return dir_.path() + (b ? "/requestsB.log" : "/requestsA.log"); }
  int asked(bool b, const std::string& item) { return requestsIn(log(b))["IDN.REC." + item]; }
  size_t askedOfB() const { return requestsIn(log(true)).size(); }

  // The sample with CA (and CB) in place of its connection.
  void configure() {
    std::string connections;
    for (int i = 0; i < (row_.two ? 2 : 1); ++i) {
      const std::string c = std::string("Connections\\") + (i == 0 ? "CA" : "CB") + "\\";
      connections += c + "connectionType = \"SDOV\"\n" + c + "sdovHost = \"127.0.0.1\"\n" + c +
                     "sdovPort = " + std::to_string(i == 0 ? portA_ : portB_) + "\n" + c +
                     "defaultSectorName = \"REC\"\n" + c + "connectRetryInterval = 500\n" + c +
                     "numRequestRetries = 1\n" + c + "snapshotService = false\n" + c +
                     "replyTimeout = " + std::to_string(kReplyTimeoutMs) + "\n" + c +
                     "ServiceList = \"IDN\"\n";
    }
    writeSampleConfig(
        dir_, "sdov.cfg",
        {{R"(Connections\\Connection1\\[^\n]*\n)", ""},
         {"connectionList = \"Connection1\"",
          std::string("connectionList = \"") + (row_.two ? "CA,CB" : "CA") + "\""},
         {"waitTimeout = [0-9]+", "waitTimeout = " + std::to_string(t_.waitMs)},
         {"recoveryTimeout = [0-9]+", "recoveryTimeout = " + std::to_string(t_.recoveryMs)},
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
  const Timeouts t_;
  int portA_ = 0, portB_ = 0;
  bool played_ = false;
};

// The cases of `rows` side by side (each waits out the time-outs), then
// what q heard in each.
void playSideBySide(const std::vector<Row>& rows, Timeouts t) {
  qh::reset();
  std::vector<std::unique_ptr<OutageRun>> runs;
  for (const Row& r : rows) runs.push_back(std::make_unique<OutageRun>(r, t));
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run] { run->play(); });
  for (std::thread& thread : threads) thread.join();
  for (auto& run : runs) run->check();
}

constexpr bool A = false, B = true;
constexpr Loss kKill = Loss::Kill, kTerm = Loss::Term, kDrop = Loss::Drop, kStop = Loss::Stop;

TEST(QHostSdovOutageEnd, TheFirstAnswerAfterAStaleEndsItOnceAndAnOwedLossSaysNothing) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  Watchdog dog(std::chrono::seconds(90), "sdov outage ends");
  playSideBySide(
      {
          // CB answers during CA's outage: ok and its image.
          {__LINE__, true, A, kKill, -1, 1000, Before::AImaged, -1, "fsof", 1, 1},
          // ... and CA, back before CB has answered them all, answers the rest.
          {__LINE__, true, A, kKill, 2000, 1000, Before::AImaged, -1, "fsof", 2, 1},
          // CB lost while CA serves: nothing, whatever CB answers once back.
          {__LINE__, true, B, kKill, 2000, 1000, Before::AImaged, -1, "f", 1, kAtLeastOnce},
          // CA alone, lost and back.
          {__LINE__, false, A, kKill, 2000, 1000, Before::AImaged, -1, "fsof", 2, 0},
      },
      {10000, 3000});
}

// Both concentrators hold the items: the loss of one, of any kind, back or
// not, tells q nothing, and the one back asks for them again itself (its
// answers bring q nothing). The other's loss then is the items' outage: one
// stale, ended by the first back. A concentrator lost just as it answered
// an item, or with the request in hand, tells nothing either.
TEST(QHostSdovOutageEnd, TheLossOfOneOfTwoConcentratorsHoldingTheItemsTellsNothing) {
  if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  Watchdog dog(std::chrono::seconds(90), "sdov redundancy");
  const Before both = Before::BothAnswered, inHand = Before::BInHand;
  playSideBySide(
      {
          {__LINE__, true, A, kKill, -1, 0, both, -1, "f", 1, 1},
          {__LINE__, true, A, kKill, 2000, 0, both, -1, "f", 2, 1},
          {__LINE__, true, A, kTerm, -1, 0, both, -1, "f", 1, 1},
          {__LINE__, true, A, kDrop, -1, 0, both, -1, "f", 2, 1},
          // CB slower: it answered each item before CA's loss.
          {__LINE__, true, A, kKill, -1, 400, both, -1, "f", 1, 1},
          // CB lost too a second later, CA back after two: one outage.
          {__LINE__, true, A, kKill, 2000, 0, both, 1000, "fsof", 2, 1},
          // CB's request of the items in hand, its answer owed: dropped,
          // stopped with TERM and started again, killed, or stopped past
          // replyTimeout and continued.
          {__LINE__, true, B, kDrop, -1, 1000, inHand, -1, "f", 1, kUncounted},
          {__LINE__, true, B, kTerm, 2000, 1000, inHand, -1, "f", 1, kUncounted},
          {__LINE__, true, B, kKill, -1, 1000, inHand, -1, "f", 1, kUncounted},
          {__LINE__, true, B, kStop, kReplyTimeoutMs + 1000, 1000, inHand, -1, "f", 1, kUncounted},
      },
      {3000, 1000});
}

}  // namespace

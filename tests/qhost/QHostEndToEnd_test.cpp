// The main job end to end: the qhost program loads the front library as q
// does and drives it through q's entry points, against the pexsim program on
// a free loopback port. Each test runs both as child processes in a
// temporary directory with its own etc/pexed.cfg (the shipped sample, with
// the test's port and a short remount interval), reads qhost's lines for
// the calls of f, stt, rec and dis, and ends with qhost's exit status: 0
// means the front leaked no q object and released none twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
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
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

class QHostEndToEnd : public QHostConversation {
 protected:
  QHostEndToEnd() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();  // parse() below makes objects in this process's registry
  }

  // Starts pexsim on `port` (0: a free one) and writes etc/pexed.cfg for it.
  void startServer(int port = 0, int rate = 20) {
    std::string src = QMX_SOURCE_DIR;
    server_ = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", std::to_string(port), "--be-port", "0", "--rate",
                                 std::to_string(rate), "--field-file", src + "/etc/appendix_a",
                                 "--enum-file", src + "/etc/enumtype.def", "--service",
                                 "IDN:IBM.N,VOD.L,EUR="},
        dir_.path());
    port_ = bannerPort(*server_);
    ASSERT_GT(port_, 0) << server_->all();
    writeConfig(port_);
  }

  void writeConfig(int port) {
    writeSampleConfig(dir_, "pexed.cfg",
                      {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port)},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"}});
  }

  // Forgets the calls printed so far (after waiting ms for more).
  void skipCalls(int ms) {
    find(
        lines_.size(), [](const std::string&) { return false; }, ms);
    taken_ = lines_.size();
  }

  // Items of the calls of f that arrive within ms, until `want` is among them.
  std::set<std::string> itemsUntil(const std::string& want, int ms = 10000) {
    std::set<std::string> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!seen.count(want) && std::chrono::steady_clock::now() < end) {
      FCall c = nextF(ms);
      if (c.records.empty()) break;
      seen.insert(c.items.begin(), c.items.end());
    }
    return seen;
  }

  int serverOpenItems() {
    server_->say("status");
    std::string line = server_->lineWith("open items");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("open items ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

  // Plays qhost's loop for ms and returns how many of the lines printed
  // meanwhile start with each prefix.
  std::vector<size_t> countDuring(int ms, const std::vector<std::string>& prefixes) {
    const size_t from = lines_.size();
    find(
        from, [](const std::string&) { return false; }, ms);
    taken_ = lines_.size();
    std::vector<size_t> counts(prefixes.size(), 0);
    for (size_t i = from; i < lines_.size(); ++i)
      for (size_t p = 0; p < prefixes.size(); ++p)
        counts[p] += lines_[i].rfind(prefixes[p], 0) == 0 ? 1 : 0;
    return counts;
  }

  // How many lines of the library's log hold `text`, once at least `atLeast`
  // do or after ms.
  size_t logLinesWith(const std::string& text, size_t atLeast = 1, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::istringstream log(qmx::test::readFile(dir_.file("qmx.log")));
      size_t n = 0;
      for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
      if (n >= atLeast || std::chrono::steady_clock::now() >= end) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

TEST_F(QHostEndToEnd, FieldModeImagesAndUpdatesReachFAndUssubClosesTheStream) {
  startServer();
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L");
  EXPECT_NE(next("rec[]"), "") << all();

  // Every call carries one item name per record; both items stream.
  std::set<std::string> seen;
  int calls = 0;
  while (seen.size() < 2 || calls < 4) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_TRUE(c.fieldMode);
    ASSERT_EQ(c.items.size(), c.records.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_TRUE(c.items[i] == "IBM.N" || c.items[i] == "VOD.L") << c.items[i];
      // the record without its framing: it names its item and has fields
      EXPECT_NE(c.records[i].find(c.items[i]), std::string::npos) << c.records[i];
      EXPECT_NE(c.records[i].find('\x1e'), std::string::npos);
    }
    seen.insert(c.items.begin(), c.items.end());
    ++calls;
  }
  EXPECT_EQ(serverOpenItems(), 2);

  // The same pair again makes no second subscription.
  EXPECT_EQ(ask("ssub[`IDN;`VOD.L]"), "`VOD.L");
  EXPECT_EQ(serverOpenItems(), 2);
  EXPECT_EQ(ask("ussub[`IDN;`VOD.L]"), "`VOD.L");
  EXPECT_TRUE(qmx::test::waitUntil([&] { return serverOpenItems() == 1; })) << server_->all();
  // Once the close is through, only IBM.N streams.
  skipCalls(200);
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    for (const std::string& item : c.items) EXPECT_EQ(item, "IBM.N");
  }
  // A second ussub of the pair fails, naming it.
  EXPECT_EQ(ask("ussub[`IDN;`VOD.L]"), "'ussub: no subscription held for `IDN`VOD.L");
  // A refused init changes nothing: the records stay in field mode.
  EXPECT_EQ(ask("init[1i]"), "'type");
  skipCalls(0);
  EXPECT_TRUE(nextF().fieldMode);
  EXPECT_EQ(quitHost(), 3) << all();  // a ussub and an init were refused
}

TEST_F(QHostEndToEnd, StringModeRecordsEndFieldsWithNewlines) {
  startServer();
  startHost();
  // No init: the first ssub starts the front in string mode.
  EXPECT_EQ(ask("ssub[`IDN;,`$\"EUR=\"]"), ",`EUR=");
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_FALSE(c.fieldMode);
    for (const std::string& r : c.records) {
      EXPECT_EQ(r.back(), '\n');
      EXPECT_EQ(r.find('\x1e'), std::string::npos) << "field separators become newlines";
      EXPECT_NE(r.find("EUR="), std::string::npos);
    }
  }
  // init with a symbol keeps the running toolkit (and its subscription).
  EXPECT_EQ(ask("init[`x]"), "::");
  EXPECT_FALSE(nextF().records.empty());
  EXPECT_EQ(ask("ussub[`IDN;`EUR=]"), "`EUR=");
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, ItemStatusesCallStt) {
  startServer();
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N`NOSUCH]"), "`IBM.N`NOSUCH");
  // An item the server does not have is closed: state 3.
  std::string closed = next("stt[`NOSUCH;");
  EXPECT_NE(closed.find(";3i]"), std::string::npos) << closed << all();
  nextF();  // IBM.N is open
  server_->say("stale IDN IBM.N feed slow");
  std::string stale = next("stt[`IBM.N;");
  EXPECT_NE(stale.find("feed slow"), std::string::npos) << stale;
  EXPECT_NE(stale.find(";2i]"), std::string::npos) << stale;
  server_->say("ok IDN IBM.N");
  std::string ok = next("stt[`IBM.N;");
  EXPECT_NE(ok.find(";1i]"), std::string::npos) << ok;
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, ABurstOfStatusesAloneCallsNoF) {
  startServer(0, 0);  // images only; updates on "publish"
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  FCall image = nextF();
  ASSERT_EQ(image.items, std::vector<std::string>{"IBM.N"}) << all();
  server_->say("stale IDN IBM.N feed slow");
  EXPECT_NE(next("stt[`IBM.N;"), "") << all();
  size_t afterStatus = taken_;
  skipCalls(300);
  for (size_t i = afterStatus; i < lines_.size(); ++i)
    EXPECT_NE(lines_[i].rfind("f[", 0), 0u) << "a status burst called f: " << lines_[i];
  server_->say("publish");
  FCall update = nextF();
  EXPECT_EQ(update.items, std::vector<std::string>{"IBM.N"}) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, ServerKilledAndRestartedItemsRecoverAndUpdatesResume) {
  // The server comes back on its port while the front reconnects to it: a
  // port the kernel never hands out by itself.
  startServer(qmx::test::freePort());
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L");
  EXPECT_NE(next("rec[]"), "");
  std::set<std::string> seen = itemsUntil("VOD.L");
  seen.merge(itemsUntil("IBM.N"));
  EXPECT_EQ(seen.size(), 2u);

  server_->signal(SIGKILL);
  EXPECT_EQ(server_->wait(), 128 + SIGKILL);
  EXPECT_NE(next("dis[]"), "") << all();

  startServer(port_);  // the same port, as a restarted server
  EXPECT_NE(next("rec[]", 15000), "") << all();
  std::set<std::string> after = itemsUntil("IBM.N", 15000);
  after.merge(itemsUntil("VOD.L", 15000));
  EXPECT_EQ(after, (std::set<std::string>{"IBM.N", "VOD.L"})) << all();
  EXPECT_EQ(serverOpenItems(), 2);
  EXPECT_EQ(quitHost(), 0) << all();
}

// q's quit ends the library at once whatever state its PEXED connection is
// in: never connected (between two connect attempts 15 seconds apart, the
// sample's interval), up, or lost and waiting for its next attempt.
TEST_F(QHostEndToEnd, QuitIsPromptWhetherTheServerWasNeverReachedIsUpOrIsGone) {
  enum class Server { NeverReached, Up, Gone };
  for (Server state : {Server::NeverReached, Server::Up, Server::Gone}) {
    SCOPED_TRACE(state == Server::NeverReached ? "never reached"
                 : state == Server::Up         ? "up"
                                               : "gone");
    if (state == Server::NeverReached) {
      writeSampleConfig(
          dir_, "pexed.cfg",
          {{"portNumber = [0-9]+", "portNumber = " + std::to_string(qmx::test::freePort())}});
    } else {
      startServer();
      writeSampleConfig(dir_, "pexed.cfg",
                        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)}});
    }
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    if (state == Server::NeverReached) {
      EXPECT_NE(next("dis[]"), "") << all();
    } else {
      EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
      EXPECT_NE(next("rec[]"), "") << all();
      EXPECT_FALSE(nextF().records.empty()) << all();
    }
    if (state == Server::Gone) {
      server_->signal(SIGKILL);
      EXPECT_EQ(server_->wait(), 128 + SIGKILL);
      EXPECT_NE(next("dis[]"), "") << all();
    }
    // The adapter's thread is in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto from = std::chrono::steady_clock::now();
    EXPECT_EQ(quitHost(), 0) << all();
    const auto quitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - from)
                            .count();
    std::printf("quit with the server %s: %ld ms\n",
                state == Server::NeverReached ? "never reached"
                : state == Server::Up         ? "up"
                                              : "gone",
                static_cast<long>(quitMs));
    // Half the 15 s wait between connect attempts (begun a moment before the
    // quit) that a quit held by the connection would sit through; the same
    // bound holds with the server up.
    EXPECT_LT(quitMs, 7500) << all();
    server_.reset();
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

TEST_F(QHostEndToEnd, UndefinedFIsReportedAndTheNextBurstIsDelivered) {
  startServer();
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  host_->say("undef f");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  EXPECT_NE(next("signal from f[s;x]: 'f"), "") << all();
  host_->say("def f");
  FCall c = nextF();
  EXPECT_FALSE(c.records.empty());
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, BadQArgumentsAreQErrors) {
  // No server needed: the front starts and keeps trying to mount.
  writeConfig(1);
  startHost();
  const std::string longName(300, 'L');  // longer than an item name may be
  const std::string hugeName(600, 'H');  // longer than an error text may be
  struct Row {
    int line;
    std::string call;
    std::string result;
  };
  // clang-format off
  const Row refused[] = {
      {__LINE__, "ssub[\"IDN\";`A]",   "'type"},   // service as chars
      {__LINE__, "ssub[`IDN;(`A;1)]",  "'type"},   // mixed list of items
      {__LINE__, "ssub[`IDN;\"AB\"]",  "'type"},
      {__LINE__, "ssub[`IDN;1i]",      "'type"},
      {__LINE__, "sub[1.5]",           "'type"},
      {__LINE__, "usub[()]",           "'type"},
      {__LINE__, "init[1i]",           "'type"},
  };
  const Row started[] = {
      {__LINE__, "ssub[`IDN;0#`]",     "0#`"},     // starts the front, subscribes nothing
      // each refusal says why and names the pair
      {__LINE__, "ussub[`IDN;`NEVER]", "'ussub: no subscription held for `IDN`NEVER"},
      {__LINE__, "usub[`NEVER]",       "'usub: no subscription held for `WSV_CHOICEWIRE`NEVER"},
      {__LINE__, "ussub[`IDN;`]",      "'ussub: empty service or item name in `IDN`"},
      {__LINE__, "usub[`]",            "'usub: empty service or item name in `WSV_CHOICEWIRE`"},
      {__LINE__, "ussub[`;`]",         "'ussub: empty service or item name in ``"},
      {__LINE__, "ussub[`;`A]",        "'ussub: empty service or item name in ``A"},
      {__LINE__, "ussub[`IDN;(`;`)]",  "'ussub: empty service or item name in `IDN`"},
      {__LINE__, "ssub[`IDN;`A`B]",    "`A`B"},
      // every item is checked before any is dropped: X is not held, so
      // neither A nor B is dropped; nor when B is named twice
      {__LINE__, "ussub[`IDN;`A`X`B]", "'ussub: no subscription held for `IDN`X"},
      {__LINE__, "ussub[`IDN;`A`B`B]", "'ussub: `IDN`B is named twice in one call"},
      {__LINE__, "ussub[`IDN;`A``B]",  "'ussub: empty service or item name in `IDN`"},
      {__LINE__, "ussub[`IDN;`B]",     "`B"},
      {__LINE__, "ussub[`IDN;`A]",     "`A"},
      {__LINE__, "ussub[`IDN;`A]",     "'ussub: no subscription held for `IDN`A"},
      // the error text, cut to 499 characters, keeps its reason
      {__LINE__, "ussub[`IDN;`" + hugeName + "]", ("'ussub: item name longer than 255 characters in `IDN`" + hugeName).substr(0, 500)},
      {__LINE__, "ussub[`IDN;`" + std::string(256, 'M') + "]", "'ussub: item name longer than 255 characters in `IDN`" + std::string(256, 'M')},
      // an item name too long for the toolkit fails the call before any
      // item of it is asked for: C and D stay unsubscribed
      {__LINE__, "ssub[`IDN;`C`" + longName + "`D]",
       "'ssub: item name longer than 255 characters in `IDN`" + longName},
      {__LINE__, "ussub[`IDN;`C]",     "'ussub: no subscription held for `IDN`C"},
      {__LINE__, "ussub[`IDN;`D]",     "'ussub: no subscription held for `IDN`D"},
      {__LINE__, "ssub[`" + longName + ";`C]", "'ssub: service name longer than 255 characters in `" + longName + "`C"},
      {__LINE__, "ussub[`IDN;`C]",     "'ussub: no subscription held for `IDN`C"},
      // the longest name the toolkit takes
      {__LINE__, "ssub[`IDN;`" + std::string(255, 'M') + "]", "`" + std::string(255, 'M')},
  };
  // clang-format on
  for (const Row& r : refused) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(ask(r.call), r.result) << all();
  }
  // Refused calls start nothing: the toolkit's log file appears at the start.
  struct stat st;
  EXPECT_NE(stat(dir_.file("qmx.log").c_str(), &st), 0);
  for (const Row& r : started) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(ask(r.call), r.result) << all();
  }
  EXPECT_EQ(stat(dir_.file("qmx.log").c_str(), &st), 0);
  // The refusal of a long name says which limit it broke.
  EXPECT_NE(ask("ssub[`IDN;`E`" + longName + "]").find("item name longer than 255 characters"),
            std::string::npos)
      << all();
  EXPECT_EQ(ask("ussub[`IDN;`E]"), "'ussub: no subscription held for `IDN`E");
  EXPECT_EQ(quitHost(), 3) << all();  // calls were refused
}

TEST_F(QHostEndToEnd, MissingConfigurationFailsTheStartUntilAnInitSucceeds) {
  startHost();  // no etc/pexed.cfg in the working directory
  std::string failed = ask("init[`x]");
  EXPECT_EQ(failed.rfind("'QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: "
                         "Cannot open configuration file for [",
                         0),
            0u)
      << failed;
  EXPECT_EQ(failed.find("\\n"), std::string::npos) << failed;
  EXPECT_EQ(ask("ssub[`IDN;`A]"), "'ssub: initialization failed on previous attempt");
  EXPECT_EQ(ask("usub[`A]"), "'usub: initialization failed on previous attempt");
  writeConfig(1);
  EXPECT_EQ(ask("init[`x]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`A]"), "`A");
  EXPECT_EQ(quitHost(), 3) << all();  // init was refused
}

TEST_F(QHostEndToEnd, AServerListWrittenWithCommasAndBlanksReachesTheServerAfterADeadHost) {
  startServer();
  // Nothing listens on 127.0.0.2: the library goes on to the next name.
  writeSampleConfig(dir_, "pexed.cfg",
                    {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
                     {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                     {"serverList = \"[^\"]*\"", "serverList = \"127.0.0.2, ,  127.0.0.1\""}});
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  EXPECT_NE(next("rec[]", 15000), "") << all();
  EXPECT_EQ(nextF(15000).items.at(0), "IBM.N") << all();
  // The host the channel is on, as the adapter logs it: not an empty name.
  EXPECT_GE(logLinesWith("PEX_OPT_IPC_HOST_NAME) = 127.0.0.1"), 1u);
  EXPECT_EQ(quitHost(), 0) << all();
}

// One stale (2) and one ok (1) per item per outage: the ok comes just
// before the first record after the return, whoever reported the outage
// (the server's own stale status, the lost connection, or both).
TEST_F(QHostEndToEnd, AnItemToldStaleIsToldOkWhenItsStreamRecovers) {
  startServer();
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  EXPECT_EQ(nextF().items.at(0), "IBM.N") << all();
  // A first image is no recovery: no status with it.
  EXPECT_EQ(all().find("stt["), std::string::npos) << all();
  // The states of the item's statuses from line `from` to the first record
  // after the next rec[], which must come right after the last of them.
  auto outage = [&](size_t from) {
    EXPECT_NE(next("rec[]", 15000), "") << all();
    EXPECT_EQ(nextF(15000).items.at(0), "IBM.N") << all();
    std::string states;
    for (size_t i = from; i + 1 < taken_; ++i) {
      if (lines_[i].rfind("stt[`IBM.N;", 0) != 0) continue;
      states += lines_[i].substr(lines_[i].size() - 3, 1);
      if (i + 2 == taken_) states += ">f";
    }
    return states;
  };
  for (const bool serverStale : {true, false}) {
    SCOPED_TRACE(serverStale ? "the server said stale first" : "the connection lost alone");
    const size_t from = lines_.size();
    if (serverStale) {
      server_->say("stale IDN IBM.N feed slow");
      EXPECT_NE(next("stt[`IBM.N;`$\"feed slow\";2i]"), "") << all();
    }
    server_->say("down");
    EXPECT_NE(next("dis[]"), "") << all();
    server_->say("up");
    EXPECT_EQ(outage(from), "21>f") << all();
    // Told once: the records after it come without statuses.
    EXPECT_EQ(countDuring(600, {"stt["}), std::vector<size_t>{0}) << all();
  }
  // The same after a stale status alone, ended by the server's own ok; a
  // repeated stale status is not passed on.
  server_->say("stale IDN IBM.N again");
  EXPECT_NE(next("stt[`IBM.N;`again;2i]"), "") << all();
  server_->say("stale IDN IBM.N again");
  server_->say("ok IDN IBM.N");
  EXPECT_NE(next("stt[`IBM.N;`;1i]"), "") << all();
  EXPECT_EQ(countDuring(600, {"stt["}), std::vector<size_t>{0}) << all();
  EXPECT_EQ(all().find("stt[`IBM.N;`again;2i]", all().find("stt[`IBM.N;`again;2i]") + 1),
            std::string::npos)
      << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, RecAndDisReachQOnlyWhenTheConnectionChanges) {
  // Nothing behind the port at first: the mount fails every 200 ms.
  const int port = qmx::test::freePort();
  writeConfig(port);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_NE(next("dis[]"), "") << all();
  EXPECT_EQ(countDuring(1200, {"dis[]", "rec[]"}), (std::vector<size_t>{0, 0})) << all();
  EXPECT_GE(logLinesWith("Tried all hosts. Unable to connect", 4), 4u) << "too few retries";

  startServer(port);
  EXPECT_NE(next("rec[]", 15000), "") << all();
  // The server goes away while up: one dis[] while the library recovers
  // the channel, and one rec[] when it is back.
  server_->say("down");
  EXPECT_NE(next("dis[]"), "") << all();
  EXPECT_EQ(countDuring(1000, {"dis[]", "rec[]"}), (std::vector<size_t>{0, 0})) << all();
  server_->say("up");
  EXPECT_NE(next("rec[]", 15000), "") << all();
  EXPECT_EQ(countDuring(300, {"dis[]", "rec[]"}), (std::vector<size_t>{0, 0})) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, AnSdovConnectionThatCannotConnectCallsDisOnce) {
  const int port = qmx::test::freePort();
  writeSampleConfig(dir_, "sdov.cfg",
                    {{"sdovPort = [0-9]+", "sdovPort = " + std::to_string(port)},
                     {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"}});
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_NE(next("dis[]"), "") << all();
  EXPECT_EQ(countDuring(1200, {"dis[]", "rec[]"}), (std::vector<size_t>{0, 0})) << all();
  ChildProcess sdovd(SDOVD_PROGRAM,
                     {"--port", std::to_string(port), "--disc-port", "0", "--update-ms", "0",
                      "--subjects", "0", "--subject", "IDN.REC.IBM.N"},
                     dir_.path());
  ASSERT_NE(sdovd.readyLine("listening on "), "") << sdovd.all();
  EXPECT_NE(next("rec[]", 15000), "") << all();
  EXPECT_EQ(countDuring(300, {"dis[]", "rec[]"}), (std::vector<size_t>{0, 0})) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostEndToEnd, DictionarySettingsThatCannotServeAreWarnedOfInTheLog) {
  startServer();
  writeSampleConfig(dir_, "pexed.cfg",
                    {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
                     {"Adapters\\\\PEXED_Adapter\\\\downloadDataDict = true",
                      "Adapters\\PEXED_Adapter\\downloadDataDict = false\n"
                      "Adapters\\PEXED_Adapter\\masterFidFile = \"missing/appendix_a\"\n"
                      "Connections\\Connection1\\downloadDataDict = true"}});
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  EXPECT_EQ(nextF(15000).items.at(0), "IBM.N") << all();
  // The adapter's key is the one read; the connection's is said to be ignored.
  EXPECT_EQ(logLinesWith("Dictionary settings: downloadDataDict = false"), 1u);
  EXPECT_EQ(logLinesWith("Warning: Connection Connection1: downloadDataDict is not a connection "
                         "setting"),
            1u);
  EXPECT_EQ(logLinesWith("missing/appendix_a: the file is missing"), 1u);
  EXPECT_EQ(logLinesWith("Warning: masterFidFile = "), 1u);
  // The enumeration file is not named: its default is not warned of.
  EXPECT_EQ(logLinesWith("Warning: enumTypeFile", 1, 0), 0u);
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace

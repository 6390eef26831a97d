// The front brought up for real: entry points over the host harness, the
// toolkit's session and PEXED connection on the simulated server in
// process, and delivery through the wake-up pipe and q's loop.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "busmsg/runtime/NoxPrint.h"
#include "connections/GiveBackGate.h"
#include "front/KdbFront.h"
#include "front_test_util.h"
#include "support/StalledFifoReader.h"

namespace qmx {
namespace test {
namespace {

using qhost::Value;

TEST_F(FrontOnSim, StringModeDeliversImagesThenUpdatesThroughTheLoop) {
  Value v = qhost::call(qInit, qParse("`x"));
  ASSERT_TRUE(v.isNull()) << qhost::format(v);
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
  EXPECT_FALSE(front_->fieldMode());
  EXPECT_EQ(qhost::registrations(), 1u);
  v = qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N`MSFT.O"));
  EXPECT_EQ(qhost::format(v), "`IBM.N`MSFT.O") << "ssub returns its items";
  ASSERT_TRUE(connectionUp());
  ASSERT_TRUE(loopUntil(
      [&] { return recordsMentioning("IBM.N") >= 1 && recordsMentioning("MSFT.O") >= 1; }));
  sim_->publishNow();
  ASSERT_TRUE(loopUntil([&] { return stringRecords().size() >= 4; }));
  for (const std::string& r : stringRecords()) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), '\n');
    EXPECT_EQ(r.find('\x1E'), std::string::npos) << "separators become newlines";
  }
  // The connection's first status may be Down while it mounts; it ends Up.
  std::string last;
  for (const qhost::Call& c : qhost::calls())
    if (c.name == "rec" || c.name == "dis") last = c.name;
  EXPECT_EQ(last, "rec");
}

TEST_F(FrontOnSim, RepeatedInitKeepsTheToolkitAndItsSubscriptionsAndSwitchesTheMode) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ASSERT_EQ(qhost::format(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N"))), "`IBM.N");
  ASSERT_TRUE(loopUntil([&] { return recordsMentioning("IBM.N") >= 1; }));
  const int fd = front_->readFd();
  front::PexedClient* client = front_->client();

  // init["x"]: field mode from now on, same pipe, client and subscriptions.
  Value v = qhost::call(qInit, qParse("\"field\""));
  ASSERT_TRUE(v.isNull()) << qhost::format(v);
  EXPECT_TRUE(front_->fieldMode());
  EXPECT_EQ(front_->readFd(), fd);
  EXPECT_EQ(front_->client(), client);
  EXPECT_EQ(qhost::registrations(), 1u) << "no second pipe is registered";
  EXPECT_EQ(client->subscriptionCount(), 1u);
  qhost::clearCalls();
  sim_->publishNow();
  ASSERT_TRUE(loopUntil([&] { return !fieldRecords().empty(); }));
  for (const auto& r : fieldRecords()) {
    EXPECT_EQ(r.first, "IBM.N");
    ASSERT_FALSE(r.second.empty());
    EXPECT_NE(r.second.front(), '\x1C') << "the record's framing byte is dropped";
  }
  // The item subscribed before the second init can still be dropped.
  v = qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N"));
  EXPECT_EQ(qhost::format(v), "`IBM.N");
  EXPECT_EQ(client->subscriptionCount(), 0u);
  ASSERT_TRUE(loopUntil([&] { return sim_->stats().openItems == 0; }));
}

TEST_F(FrontOnSim, SubscriptionsAreKeptOncePerServiceAndItem) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N"));
  qhost::call(qSsub, qParse("`IDN"), qParse(",`IBM.N"));
  EXPECT_EQ(front_->client()->subscriptionCount(), 1u);
  qhost::call(qSsub, qParse("`ANY"), qParse("`IBM.N"));
  EXPECT_EQ(front_->client()->subscriptionCount(), 2u) << "the same item under another service";
  ASSERT_TRUE(loopUntil([&] { return sim_->stats().openItems == 2; }));

  // Dropped once: the second ussub finds nothing and says so, naming the
  // pair.
  EXPECT_EQ(qhost::format(qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N"))), "`IBM.N");
  Value v = qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N"));
  EXPECT_TRUE(v.isError());
  EXPECT_EQ(v.text, "ussub: no subscription held for `IDN`IBM.N");
  v = qhost::call(qUssub, qParse("`IDN"), qParse("`NEVER"));
  EXPECT_EQ(v.text, "ussub: no subscription held for `IDN`NEVER");
  EXPECT_EQ(front_->client()->subscriptionCount(), 1u);

  // An empty item name is refused by both, each saying why.
  EXPECT_TRUE(qhost::call(qSsub, qParse("`IDN"), qParse("`")).isError());
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`")).text,
            "ussub: empty service or item name in `IDN`");
}

TEST_F(FrontOnSim, SubBeforeInitStartsInStringModeOnTheDefaultService) {
  // An empty list starts the toolkit, subscribes nothing and comes back.
  Value v = qhost::call(qSsub, qParse("`IDN"), qParse("0#`"));
  EXPECT_EQ(v.type, KQ_SYMBOLS);
  EXPECT_TRUE(v.items.empty());
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
  EXPECT_FALSE(front_->fieldMode());
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);

  v = qhost::call(qSub, qParse("`A1"));
  EXPECT_EQ(qhost::format(v), "`A1");
  // sub[] subscribes under WSV_CHOICEWIRE, which usub[] drops and ussub
  // under another service does not find.
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`A1")).text,
            "ussub: no subscription held for `IDN`A1");
  EXPECT_EQ(qhost::format(qhost::call(qUsub, qParse("`A1"))), "`A1");
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);
}

// usub and ussub start the toolkit too when no init came first, also when
// they are then refused: the connections are up for the next call.
TEST_F(FrontOnSim, AUsubBeforeInitStartsTheToolkitEvenWhenRefused) {
  Value v = qhost::call(qUsub, qParse("`A1"));
  ASSERT_TRUE(v.isError()) << qhost::format(v);
  EXPECT_EQ(v.text, "usub: no subscription held for `WSV_CHOICEWIRE`A1");
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
  EXPECT_FALSE(front_->fieldMode());
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("rec") > 0; }));
  EXPECT_EQ(qhost::format(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N"))), "`IBM.N");
  ASSERT_TRUE(loopUntil([&] { return !stringRecords().empty(); }));
}

TEST_F(FrontOnSim, AnItemTheToolkitWouldRefuseFailsTheCallBeforeAnyItemIsAskedFor) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  const std::string longName(300, 'L');
  Value v = qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N`" + longName + "`VOD.L"));
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.text, "ssub: item name longer than 255 characters in `IDN`" + longName);
  EXPECT_LE(v.text.size(), 499u);
  // Every item is checked first: none of the call's items is subscribed.
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N")).text,
            "ussub: no subscription held for `IDN`IBM.N");
  // A long service name likewise.
  v = qhost::call(qSsub, qParse("`" + longName), qParse("`IBM.N"));
  EXPECT_EQ(v.text, "ssub: service name longer than 255 characters in `" + longName + "`IBM.N");
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);
  // A ussub naming an item not held drops none of the others.
  EXPECT_EQ(qhost::format(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N`VOD.L"))),
            "`IBM.N`VOD.L");
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N`NONE`VOD.L")).text,
            "ussub: no subscription held for `IDN`NONE");
  EXPECT_EQ(front_->client()->subscriptionCount(), 2u);
  EXPECT_EQ(qhost::format(qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N`VOD.L"))),
            "`IBM.N`VOD.L");
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);
}

// An empty service or item name is a q error naming the pair; nothing is
// kept for it nor for any other item of the call, and the pair can be
// subscribed once named.
TEST_F(FrontOnSim, AnEmptyServiceOrItemNameFailsNamingThePairAndKeepsNothing) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  struct Row {
    int line;
    const char* service;
    const char* items;
    const char* error;
    size_t held;
  };
  const Row rows[] = {
      {__LINE__, "`IDN", "`", "ssub: empty service or item name in `IDN`", 0},
      {__LINE__, "`", "`IBM.N", "ssub: empty service or item name in ``IBM.N", 0},
      {__LINE__, "`IDN", "`VOD.L``EUR=", "ssub: empty service or item name in `IDN`", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Value v = qhost::call(qSsub, qParse(r.service), qParse(r.items));
    ASSERT_TRUE(v.isError()) << qhost::format(v);
    EXPECT_EQ(v.text, r.error);
    EXPECT_EQ(front_->client()->subscriptionCount(), r.held);
  }
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`EUR=")).text,
            "ussub: no subscription held for `IDN`EUR=");
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`VOD.L")).text,
            "ussub: no subscription held for `IDN`VOD.L");
  EXPECT_EQ(qhost::format(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N"))), "`IBM.N");
  ASSERT_TRUE(loopUntil([&] { return !stringRecords().empty(); }));
  EXPECT_EQ(front_->client()->subscriptionCount(), 1u);
}

// sub and usub work on the default service through ssub and ussub; their
// refusals name the entry point q called, not the one behind it.
TEST_F(FrontOnSim, EachRefusalNamesTheEntryPointQCalled) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ASSERT_EQ(qhost::format(qhost::call(qSub, qParse("`A1"))), "`A1");
  const std::string w = "`WSV_CHOICEWIRE";
  struct Row {
    int line;
    Value (*call)(const std::string& items);
    std::string items;
    std::string error;
  };
  static auto sub = [](const std::string& items) { return qhost::call(qSub, qParse(items)); };
  static auto usub = [](const std::string& items) { return qhost::call(qUsub, qParse(items)); };
  static auto ssub = [](const std::string& items) {
    return qhost::call(qSsub, qParse("`WSV_CHOICEWIRE"), qParse(items));
  };
  static auto ussub = [](const std::string& items) {
    return qhost::call(qUssub, qParse("`WSV_CHOICEWIRE"), qParse(items));
  };
  // A service name one character too long.
  static const std::string s256(256, 'S');
  static auto ssubS256 = [](const std::string& items) {
    return qhost::call(qSsub, qParse("`" + s256), qParse(items));
  };
  static auto ussubS256 = [](const std::string& items) {
    return qhost::call(qUssub, qParse("`" + s256), qParse(items));
  };
  const std::string i256(256, 'L');
  // clang-format off
  const Row rows[] = {
      {__LINE__, sub, "`", "sub: empty service or item name in " + w + "`"},
      {__LINE__, ssub, "`", "ssub: empty service or item name in " + w + "`"},
      {__LINE__, usub, "`", "usub: empty service or item name in " + w + "`"},
      {__LINE__, ussub, "`", "ussub: empty service or item name in " + w + "`"},
      {__LINE__, usub, "`NONE", "usub: no subscription held for " + w + "`NONE"},
      {__LINE__, ussub, "`NONE", "ussub: no subscription held for " + w + "`NONE"},
      {__LINE__, usub, "`A1`A1", "usub: " + w + "`A1 is named twice in one call"},
      {__LINE__, ussub, "`A1`A1", "ussub: " + w + "`A1 is named twice in one call"},
      // a name longer than the toolkit takes, before any item is asked for
      {__LINE__, sub, "`B`" + i256, "sub: item name longer than 255 characters in " + w + "`" + i256},
      {__LINE__, ssub, "`B`" + i256, "ssub: item name longer than 255 characters in " + w + "`" + i256},
      {__LINE__, ssubS256, "`B", "ssub: service name longer than 255 characters in `" + s256 + "`B"},
      // cut to 499 characters, the reason kept
      {__LINE__, ssubS256, "`" + i256, ("ssub: service name longer than 255 characters in `" + s256 + "`" + i256).substr(0, 499)},
      // dropping such a name says the same: no such pair can be held
      {__LINE__, usub, "`A1`" + i256, "usub: item name longer than 255 characters in " + w + "`" + i256},
      {__LINE__, ussub, "`A1`" + i256, "ussub: item name longer than 255 characters in " + w + "`" + i256},
      {__LINE__, ussubS256, "`A1", "ussub: service name longer than 255 characters in `" + s256 + "`A1"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Value v = r.call(r.items);
    ASSERT_TRUE(v.isError()) << qhost::format(v);
    EXPECT_EQ(v.text, r.error);
    EXPECT_EQ(front_->client()->subscriptionCount(), 1u) << "a refused call changes nothing";
  }
}

TEST_F(FrontOnSim, UnknownItemReachesSttWithItsClosedState) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  qhost::call(qSsub, qParse("`IDN"), qParse("`NO.SUCH"));
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("stt") > 0; }));
  std::vector<qhost::Call> stt = callsOf("stt");
  ASSERT_FALSE(stt.empty());
  ASSERT_EQ(stt.back().args.size(), 3u);
  EXPECT_EQ(stt.back().args[0].text, "NO.SUCH");
  EXPECT_FALSE(stt.back().args[1].text.empty());
  EXPECT_EQ(stt.back().args[2].type, KQ_INT);
  EXPECT_EQ(stt.back().args[2].j, 3) << "closed";
  EXPECT_TRUE(stringRecords().empty());
  EXPECT_EQ(front_->client()->endedCount(), 1u);

  // The closed pair is asked for again by a later ssub, and a ussub of it
  // simply forgets it.
  qhost::call(qSsub, qParse("`IDN"), qParse("`NO.SUCH"));
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("stt") >= 2; }));
  ASSERT_TRUE(loopUntil([&] { return front_->client()->endedCount() == 1; }));
  EXPECT_EQ(qhost::format(qhost::call(qUssub, qParse("`IDN"), qParse("`NO.SUCH"))), "`NO.SUCH");
  EXPECT_EQ(front_->client()->subscriptionCount(), 0u);
}

TEST_F(FrontOnSim, AnItemClosedByTheServerCanBeSubscribedAgain) {
  ASSERT_TRUE(qhost::call(qInit, qParse("\"field\"")).isNull());
  qhost::call(qSsub, qParse("`IDN"), qParse("`VOD.L"));
  ASSERT_TRUE(loopUntil([&] { return fieldRecords().size() == 1; }));
  sim_->sendItemStatus("IDN", "VOD.L", pexsim::PexSimItemState::kClosed, "Withdrawn");
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("stt") > 0; }));
  EXPECT_EQ(callsOf("stt").back().args[2].j, 3);
  ASSERT_TRUE(loopUntil([&] { return front_->client()->endedCount() == 1; }));
  // Without the mend this would be a silent no-op: the pair is still held.
  qhost::call(qSsub, qParse("`IDN"), qParse("`VOD.L"));
  EXPECT_EQ(front_->client()->endedCount(), 0u);
  ASSERT_TRUE(loopUntil([&] { return fieldRecords().size() == 2; })) << "a second image";
  EXPECT_EQ(fieldRecords().back().first, "VOD.L");
  EXPECT_EQ(qhost::format(qhost::call(qUssub, qParse("`IDN"), qParse("`VOD.L"))), "`VOD.L");
  ASSERT_TRUE(loopUntil([&] { return sim_->stats().openItems == 0; }));
}

TEST_F(FrontOnSim, FailedStartIsReportedThenRefusedUntilInitSucceeds) {
  front_->setConfigFile(dir_.file("missing.cfg"));
  Value v = qhost::call(qInit, qParse("`x"));
  ASSERT_TRUE(v.isError());
  const std::string want =
      "QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: Cannot open configuration "
      "file for [" +
      dir_.file("missing.cfg") + "], reason: [";
  EXPECT_EQ(v.text.substr(0, want.size()), want);
  EXPECT_EQ(v.text.back(), ']');
  EXPECT_EQ(v.text.find('\n'), std::string::npos);
  EXPECT_EQ(front_->state(), front::KdbFront::kFailed);
  EXPECT_EQ(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N")).text,
            "ssub: initialization failed on previous attempt");
  EXPECT_EQ(qhost::call(qSub, qParse("`IBM.N")).text,
            "sub: initialization failed on previous attempt");
  EXPECT_EQ(qhost::call(qUssub, qParse("`IDN"), qParse("`IBM.N")).text,
            "ussub: initialization failed on previous attempt");
  EXPECT_EQ(qhost::call(qUsub, qParse("`IBM.N")).text,
            "usub: initialization failed on previous attempt");

  // A configuration without the session: the start fails further on.
  front_->setConfigFile(
      dir_.write("nosession.cfg", "Logger\\AppLogger\\fileLoggerEnabled = false\n"));
  v = qhost::call(qInit, qParse("`x"));
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(front_->state(), front::KdbFront::kFailed);

  // The corrected file: init starts again from the beginning and works.
  front_->setConfigFile(configPath_);
  v = qhost::call(qInit, qParse("\"field\""));
  ASSERT_TRUE(v.isNull()) << qhost::format(v);
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
  EXPECT_TRUE(front_->fieldMode());
  EXPECT_EQ(qhost::registrations(), 1u) << "one pipe over all attempts";
  qhost::call(qSsub, qParse("`IDN"), qParse("`MSFT.O"));
  ASSERT_TRUE(loopUntil([&] { return !fieldRecords().empty(); }));
  EXPECT_EQ(fieldRecords().front().first, "MSFT.O");
}

// A file saved with a UTF-8 byte order mark keeps its first key, whichever
// it is: the port (the default port has no server, so no rec[] would come)
// or the session's connection list (the start would be refused).
TEST_F(FrontOnSim, AFileBeginningWithAByteOrderMarkKeepsItsFirstKey) {
  const std::string port = "Connections\\C1\\portNumber = " + std::to_string(sim_->port()) + "\n";
  const std::string list = "Sessions\\SessionPEXED\\connectionList = \"C1\"\n";
  for (const std::string& first : {port, list}) {
    SCOPED_TRACE(first);
    std::string rest = frontConfig(sim_->port());
    ASSERT_NE(rest.find(first), std::string::npos);
    rest.erase(rest.find(first), first.size());
    front_->setConfigFile(dir_.write("bom.cfg", "\xEF\xBB\xBF" + first + rest));
    Value v = qhost::call(qInit, qParse("`x"));
    ASSERT_TRUE(v.isNull()) << qhost::format(v);
    ASSERT_TRUE(connectionUp());
    // A new front for the next file: a later init keeps the running one.
    liveFront() = nullptr;
    front_.reset();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
    qhost::reset();
    front_ = std::make_unique<front::KdbFront>();
    liveFront() = front_.get();
  }
}

// A file that gives no setting fails the start naming the file and why,
// after the text callers know.
TEST_F(FrontOnSim, AFileWithoutSettingsFailsTheStartNamingItAndWhy) {
  const struct {
    int line;
    const char* text;
    const char* why;
  } rows[] = {
      {__LINE__, "", " is empty"},
      {__LINE__, "# remarks only\n\n   # and blanks\n",
       " holds no setting (no line of the form name = value)"},
      {__LINE__, "\xEF\xBB\xBF# a byte order mark and a remark\n",
       " holds no setting (no line of the form name = value)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string path = dir_.write("nothing.cfg", r.text);
    front_->setConfigFile(path);
    Value v = qhost::call(qInit, qParse("`x"));
    ASSERT_TRUE(v.isError());
    EXPECT_EQ(v.text, "Unable to load QMX configuration: " + path + r.why);
    EXPECT_EQ(front_->state(), front::KdbFront::kFailed);
  }
  front_->setConfigFile(configPath_);
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
}

// The application log at a FIFO whose reader holds it open and reads
// nothing, full from an earlier run: init answers within its quarter of a
// second all the same, and the lines it could not write wait for the
// reader, whole.
TEST_F(FrontOnSim, InitBesideAFullLogFifoIsNotHeldByIt) {
  const std::string fifo = dir_.file("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StalledFifoReader reader(fifo);
  ASSERT_TRUE(reader.isOpen());
  const size_t filled = reader.fill();
  ASSERT_GT(filled, 0u);
  std::string cfg = frontConfig(sim_->port());
  const std::string off = "fileLoggerEnabled = false";
  ASSERT_NE(cfg.find(off), std::string::npos);
  cfg.replace(cfg.find(off), off.size(),
              "fileLoggerEnabled = true\nLogger\\AppLogger\\fileLoggerFilename = \"" + fifo + "\"");
  front_->setConfigFile(dir_.write("fifo.cfg", cfg));
  const auto start = std::chrono::steady_clock::now();
  Value v = qhost::call(qInit, qParse("`x"));
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  ASSERT_TRUE(v.isNull()) << qhost::format(v);
  std::printf("init beside a full log FIFO: %ld ms\n", ms);
  EXPECT_LT(ms, 450);
  ASSERT_TRUE(connectionUp());
  // What init logged reaches the reader whole, after what filled the FIFO.
  reader.readUntil("]: (ComponentName) ", 20000);
  const std::string got = reader.done();
  ASSERT_GT(got.size(), filled) << "nothing logged reached the reader";
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'o'));
  EXPECT_EQ(got[filled], '[') << got.substr(filled, 200);
}

TEST_F(FrontOnSim, ConsumeReturnsToQWithinItsBudgetAndTheRestFollows) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ASSERT_TRUE(connectionUp());
  front::DispatchBudget budget;
  budget.maxEvents = 2;
  front_->setDispatchBudget(budget);
  const char* items = "`B1`B2`B3`B4`B5`B6`B7`B8`B9`B10";
  qhost::call(qSsub, qParse("`ANY"), qParse(items));
  ASSERT_TRUE(loopUntil([&] { return stringRecords().size() >= 10; }));
  sim_->publishNow();
  ASSERT_TRUE(loopUntil([&] { return stringRecords().size() >= 20; }));
  // Every call of f carried at most the budget's events, and no event was
  // lost or delivered twice across the calls.
  for (const qhost::Call& c : callsOf("f")) EXPECT_LE(c.args[0].items.size(), 2u);
  EXPECT_EQ(stringRecords().size(), 20u);
  EXPECT_GE(qhost::callbacksMade(), 10u);
}

// The ids of this process's threads.
std::set<int> processThreadIds() {
  std::set<int> ids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
  closedir(d);
  return ids;
}

// The toolkit's threads do not take q's processor from it in the middle of
// a callback: each one runs well below the thread that called init (a lost
// server's burst of closings and statuses at q's own priority held a
// callback four to six times its budget on a processor they shared).
TEST_F(FrontOnSim, TheToolkitsThreadsRunBelowTheThreadThatStartedIt) {
  const std::set<int> before = processThreadIds();
  const int q = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ASSERT_TRUE(connectionUp());
  qhost::call(qSsub, qParse("`IDN"), qParse("`VOD.L"));
  ASSERT_TRUE(loopUntil([&] { return recordsMentioning("VOD.L") >= 1; }));
  // Outside the loop: its watchdog's thread has ended.
  size_t toolkit = 0;
  for (int tid : processThreadIds()) {
    if (before.count(tid) != 0) continue;
    ++toolkit;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) continue;  // ended meanwhile
    std::string name;
    std::ifstream(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str()) >> name;
    EXPECT_GE(nice, std::min(q + 10, 19)) << "thread " << tid << " " << name;
  }
  EXPECT_GE(toolkit, 2u);  // the session's and the connection's at least
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), q);
}

// While the toolkit gives memory back to the system, a callback dispatches
// nothing (it would wait for the allocator's locks) but leaves the pipe
// readable, so q calls again and the records follow once it is over.
TEST_F(FrontOnSim, WhileMemoryIsGivenBackConsumeDispatchesNothingAndIsCalledAgain) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ASSERT_TRUE(connectionUp());
  ASSERT_TRUE(sessionLayer::GiveBackGate::beginGiveBack());
  qhost::call(qSsub, qParse("`ANY"), qParse("`G1`G2"));
  const size_t callbacks = qhost::callbacksMade();
  const bool calledAgain = loopUntil([&] { return qhost::callbacksMade() >= callbacks + 20; });
  const size_t delivered = stringRecords().size();
  sessionLayer::GiveBackGate::endGiveBack();
  EXPECT_TRUE(calledAgain);
  EXPECT_EQ(delivered, 0u);
  ASSERT_TRUE(loopUntil([&] { return stringRecords().size() >= 2; }));
}

TEST_F(FrontOnSim, ConnectionLossCallsDisAndRecoveryCallsRecAndResumesUpdates) {
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  qhost::call(qSsub, qParse("`IDN"), qParse("`VOD.L"));
  ASSERT_TRUE(loopUntil([&] { return recordsMentioning("VOD.L") >= 1; }));
  sim_->dropSessions();
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("dis") > 0; }));
  ASSERT_TRUE(loopUntil([] { return qhost::countCalls("rec") >= 2; }));
  qhost::clearCalls();
  ASSERT_TRUE(loopUntil([&] {
    sim_->publishNow();
    return recordsMentioning("VOD.L") >= 1;
  }));
}

// An outage is told once and its end once, per item: stale (2) when it
// starts (however many places report it) and ok (1) just before the first
// record after the connection is back, never cleared by the "unchanged"
// statuses that come with the return.
TEST_F(FrontOnSim, AnItemToldStaleIsToldOkOnceBeforeItsFirstRecordAfterAnOutage) {
  const struct {
    int line;
    int serverStales;  // stale statuses the server sends before the loss
  } kRows[] = {{__LINE__, 0}, {__LINE__, 1}, {__LINE__, 2}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.line);
    ASSERT_TRUE(qhost::call(qInit, qParse("\"field\"")).isNull());
    qhost::call(qSsub, qParse("`IDN"), qParse("`VOD.L"));
    ASSERT_TRUE(loopUntil([&] { return !fieldRecords().empty(); }));
    ASSERT_TRUE(loopUntil([] { return qhost::countCalls("rec") > 0; }));
    qhost::clearCalls();
    for (int i = 0; i < r.serverStales; ++i)
      sim_->sendItemStatus("IDN", "VOD.L", pexsim::PexSimItemState::kStale, "feed slow");
    if (r.serverStales > 0) {
      ASSERT_TRUE(loopUntil([] { return qhost::countCalls("stt") > 0; }));
      // The server's second report of the same outage is not passed on.
      qhost::runUntil([] { return false; }, 300);
    }
    // The server goes away for a while: its items are stale from the
    // connection's side too ("Service has gone down.").
    sim_->setDown(true);
    ASSERT_TRUE(loopUntil([&] { return !callsOf("dis").empty(); }));
    qhost::runUntil([] { return false; }, 400);
    sim_->setDown(false);
    ASSERT_TRUE(loopUntil([&] { return !callsOf("rec").empty(); }));
    ASSERT_TRUE(loopUntil([&] {
      sim_->publishNow();
      return fieldRecords().size() >= 3;
    }));
    // From the loss to the third record: stale once, then ok once right
    // before the first record after rec[].
    std::vector<int64_t> states;
    size_t rec = 0, ok = 0, firstRecord = 0;
    const std::vector<qhost::Call>& calls = qhost::calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      const qhost::Call& c = calls[i];
      if (c.name == "rec" && rec == 0) rec = i;
      if (c.name == "f" && firstRecord == 0) firstRecord = i;
      if (c.name != "stt") continue;
      ASSERT_EQ(c.args.size(), 3u);
      EXPECT_EQ(c.args[0].text, "VOD.L");
      states.push_back(c.args[2].j);
      if (c.args[2].j == 1) ok = i;
    }
    EXPECT_EQ(states, (std::vector<int64_t>{2, 1}));
    EXPECT_GT(rec, 0u);
    EXPECT_GT(ok, rec);
    EXPECT_EQ(ok + 1, firstRecord);
    EXPECT_EQ(front_->client()->staleCount(), 0u);
    EXPECT_EQ(qhost::format(qhost::call(qUssub, qParse("`IDN"), qParse("`VOD.L"))), "`VOD.L");
  }
}

// A session in latency mode makes none of its listed connections, so the
// front would start and then deliver nothing: the start fails with the
// reason, nothing is left made, and the corrected file starts it.
TEST_F(FrontOnSim, ALatencyModeSessionFailsTheStartWithItsReason) {
  const struct {
    int line;
    const char* mode;
    bool refused;
  } rows[] = {
      {__LINE__, "Latency", true}, {__LINE__, "latency", true}, {__LINE__, "Throughput", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string file = std::string(r.mode) + ".cfg";
    front_->setConfigFile(dir_.write(
        file, frontConfig(sim_->port(), std::string("Sessions\\SessionPEXED\\VELPerfMode = \"") +
                                            r.mode + "\"\n")));
    Value v = qhost::call(qInit, qParse("`x"));
    if (!r.refused) {
      ASSERT_TRUE(v.isNull()) << qhost::format(v);
      break;
    }
    ASSERT_TRUE(v.isError());
    EXPECT_EQ(v.text, front::FrontToolkit::kLatencyRefused);
    EXPECT_EQ(front_->state(), front::KdbFront::kFailed);
    EXPECT_EQ(front_->client(), nullptr);
    EXPECT_EQ(qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N")).text,
              "ssub: initialization failed on previous attempt");
  }
  EXPECT_EQ(front_->state(), front::KdbFront::kReady);
  qhost::call(qSsub, qParse("`IDN"), qParse("`IBM.N"));
  ASSERT_TRUE(loopUntil([&] { return recordsMentioning("IBM.N") >= 1; }));
}

// What the bus code reports (here a notice the LUME3 packet reader gives
// for a malformed packet) goes to the library's log while the toolkit is
// up, never to q's own streams; after the toolkit goes it is the bus
// code's own again.
TEST_F(FrontOnSim, WhatTheBusCodeReportsGoesToTheLogNotToQsStreams) {
  std::string cfg = frontConfig(sim_->port());
  const std::string off = "fileLoggerEnabled = false";
  ASSERT_NE(cfg.find(off), std::string::npos);
  const std::string log = dir_.path() + "/qmx.log";
  cfg.replace(cfg.find(off), off.size(),
              "fileLoggerEnabled = true\nLogger\\AppLogger\\fileLoggerFilename = \"" + log + "\"");
  front_->setConfigFile(dir_.write("logged.cfg", cfg));
  ASSERT_TRUE(qhost::call(qInit, qParse("`x")).isNull());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  nox::NoxOutput.Err("LUME3: Packet of %lu bytes is shorter than its header\n", 3ul);
  nox::NoxOutput.Out("a plain notice\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  liveFront() = nullptr;
  front_.reset();  // the toolkit goes, its log is closed
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_NE(text.find("Bus client: LUME3: Packet of 3 bytes is shorter than its header"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Bus client: a plain notice"), std::string::npos) << text;
  ::testing::internal::CaptureStderr();
  nox::NoxOutput.Err("after the toolkit\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after the toolkit\n");
}

}  // namespace
}  // namespace test
}  // namespace qmx

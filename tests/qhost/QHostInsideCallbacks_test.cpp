// q's entry points called from inside the callbacks (qhost's `inside`), and
// q's exit there, against the pexsim program: what each does and that q
// hears nothing of an item after the ussub that dropped it has returned.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::QHostConversation;
using qmx::test::Watchdog;

class QHostInsideCallbacks : public QHostConversation {
 protected:
  QHostInsideCallbacks() : QHostConversation(10000) {}

  void SetUp() override {
    if (qmx::test::qhostLibrary().empty())
      GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();  // parse() makes objects in this process's registry
  }

  // pexsim with `rate` update rounds a second (IDN: IBM.N, VOD.L, MSFT.O,
  // EUR=), and qhost started in field mode against it.
  void start(const std::string& rate) {
    server_ = qmx::test::startPexsim(dir_, rate);
    const int port = qmx::test::bannerPort(*server_);
    ASSERT_GT(port, 0) << server_->all();
    qmx::test::writeSampleConfig(dir_, "pexed.cfg",
                                 {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port)},
                                  {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"}});
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  }

  // Gives qhost the `inside` line and waits until it has read it: qhost reads
  // its input as it plays the loop, so a call the server causes next could
  // otherwise come first.
  void arm(const std::string& inside) {
    const std::string mark = "armed " + std::to_string(++armed_);
    ASSERT_TRUE(host_->say(inside));
    ASSERT_TRUE(host_->say("echo " + mark));
    ASSERT_GE(lineAt(answered_, mark), 0) << all();
  }

  // The line `line` printed from `from` on: its index, or -1 after ms.
  long lineAt(size_t from, const std::string& line, int ms = 10000) {
    return find(
        from, [&](const std::string& l) { return l == line; }, ms);
  }

  // What q heard of `item` from line `from` on (see itemStory).
  std::string storyFrom(size_t from, const std::string& item) const {
    return qmx::test::itemStory(
        std::vector<std::string>(lines_.begin() + static_cast<long>(from), lines_.end()), item);
  }

  std::unique_ptr<ChildProcess> server_;
  int armed_ = 0;
};

// Items q was told are stale, dropped inside the f handed the records before
// their ok (the first image after the connection's return says ok): q hears
// neither that ok nor the image, nor anything after. pexsim sends the images
// of a return back to back, so they mostly reach q in one wake-up: the
// first f of the return (its first item's image) is called ahead of the
// next item's ok. Each round asks for the items again.
TEST_F(QHostInsideCallbacks, ItemsDroppedInsideFAreToldNothingAfterTheUssub) {
  Watchdog dog(std::chrono::seconds(150), "items dropped inside f");
  ASSERT_NO_FATAL_FAILURE(start("0"));
  const std::vector<std::string> items{"IBM.N", "VOD.L", "MSFT.O", "EUR="};
  const std::string all4 = "`IBM.N`VOD.L`MSFT.O`EUR=";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const size_t from = lines_.size();
    ASSERT_EQ(ask("ssub[`IDN;" + all4 + "]"), all4) << all();
    ASSERT_TRUE(waitFor(
        [&] {
          for (const std::string& i : items)
            if (storyFrom(from, i) != "f") return false;
          return true;
        },
        15000))
        << all();
    taken_ = lines_.size();
    server_->say("drop");
    ASSERT_NE(next("dis[]", 15000), "") << all();
    ASSERT_NO_FATAL_FAILURE(arm("inside f ussub[`IDN;" + all4 + "]"));
    const long dropped = lineAt(answered_, "ussub[`IDN;" + all4 + "] -> " + all4, 15000);
    ASSERT_GE(dropped, 0) << all();
    answered_ = static_cast<size_t>(dropped) + 1;
    readFor(300);
    for (const std::string& i : items)
      EXPECT_EQ(storyFrom(static_cast<size_t>(dropped) + 1, i), "") << i << "\n" << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// ussub inside stt and inside f (a snapshot taken from a stream: the item
// dropped in the f of its image) leaves nothing more of the item for q while
// the server goes on sending; ssub inside f, stt and rec asks for the item
// as ssub from q's loop does: its image follows.
TEST_F(QHostInsideCallbacks, UssubAndSsubInsideACallbackActAsFromQsLoop) {
  Watchdog dog(std::chrono::seconds(150), "entry points inside callbacks");
  struct Row {
    int line;
    const char* inside;  // the callback and the call made inside it
    const char* cause;   // what the server is told to make q call it; "" none
    const char* item;    // the item the call names
    const char* heard;   // what q hears of that item from the call's answer on
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "inside f `IBM.N ussub[`IDN;`IBM.N]",    "",                   "IBM.N", ""},
      {__LINE__, "inside stt `IBM.N ussub[`IDN;`IBM.N]",  "stale IDN IBM.N x",  "IBM.N", ""},
      {__LINE__, "inside f `IBM.N ssub[`IDN;`VOD.L]",     "",                   "VOD.L", "f"},
      {__LINE__, "inside stt `IBM.N ssub[`IDN;`VOD.L]",   "stale IDN IBM.N x",  "VOD.L", "f"},
      {__LINE__, "inside rec ssub[`IDN;`VOD.L]",          "drop",               "VOD.L", "f"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ASSERT_NO_FATAL_FAILURE(start("20"));
    ASSERT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
    ASSERT_TRUE(waitFor([&] { return storyFrom(0, "IBM.N").size() >= 2; }, 15000)) << all();
    ASSERT_NO_FATAL_FAILURE(arm(r.inside));
    if (*r.cause != '\0') server_->say(r.cause);
    const std::string call = std::string(r.inside).substr(std::string(r.inside).rfind(' ') + 1);
    const long answer = find(
        answered_, [&](const std::string& l) { return l.rfind(call + " -> `", 0) == 0; }, 15000);
    ASSERT_GE(answer, 0) << all();
    answered_ = static_cast<size_t>(answer) + 1;
    // Updates 20 times a second: half a second brings several of each item held.
    readFor(500);
    const std::string heard = storyFrom(static_cast<size_t>(answer) + 1, r.item);
    if (*r.heard == '\0') {
      EXPECT_EQ(heard, "") << all();
    } else {
      EXPECT_EQ(heard.substr(0, 1), r.heard) << all();
      EXPECT_GE(heard.size(), 2u) << "updates follow its image\n" << all();
    }
    EXPECT_EQ(quitHost(), 0) << all();
    server_.reset();
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

// init inside dis: the running toolkit is kept with its items and the mode
// switches, as from q's loop: the records after the recovery come in
// string mode. q's exit inside a callback ends the process at once with
// its code, whatever the callback and whatever still waits for q.
TEST_F(QHostInsideCallbacks, InitInsideDisSwitchesTheModeAndAnExitInsideACallbackEndsQ) {
  Watchdog dog(std::chrono::seconds(150), "init and exit inside callbacks");
  ASSERT_NO_FATAL_FAILURE(start("20"));
  ASSERT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L]"), "`IBM.N`VOD.L") << all();
  ASSERT_TRUE(waitFor([&] { return storyFrom(0, "IBM.N").size() >= 2; }, 15000)) << all();
  taken_ = lines_.size();
  ASSERT_NO_FATAL_FAILURE(arm("inside dis init[`x]"));
  server_->say("drop");
  ASSERT_NE(next("dis[]", 15000), "") << all();
  EXPECT_NE(next("init[`x] -> ::", 15000), "") << all();
  ASSERT_NE(next("rec[]", 15000), "") << all();
  // String mode: f has one argument, the records.
  const std::string f = next("f[", 15000);
  FCall c;
  ASSERT_TRUE(qmx::test::parseFLine(f, &c)) << all();
  EXPECT_FALSE(c.fieldMode) << all();
  EXPECT_EQ(quitHost(), 0) << all();
  server_.reset();

  struct Row {
    int line;
    const char* inside;
    const char* cause;  // what the server is told; "" none
    int code;
  };
  const Row kRows[] = {
      {__LINE__, "inside f exit 7", "", 7},
      {__LINE__, "inside stt exit 5", "stale IDN IBM.N x", 5},
      {__LINE__, "inside dis exit 0", "drop", 0},
      {__LINE__, "inside rec exit 6", "drop", 6},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    ASSERT_NO_FATAL_FAILURE(start("20"));
    ASSERT_EQ(ask("ssub[`IDN;`IBM.N`VOD.L`EUR=`MSFT.O]"), "`IBM.N`VOD.L`EUR=`MSFT.O") << all();
    ASSERT_TRUE(waitFor([&] { return storyFrom(0, "IBM.N").size() >= 2; }, 15000)) << all();
    const auto begin = std::chrono::steady_clock::now();
    // Inside f the exit may come before an echo could be printed.
    if (*r.cause != '\0') {
      ASSERT_NO_FATAL_FAILURE(arm(r.inside));
      server_->say(r.cause);
    } else {
      ASSERT_TRUE(host_->say(r.inside));
    }
    for (const std::string& l : host_->restOfLines(15000)) lines_.push_back(l);
    EXPECT_EQ(host_->wait(15000), r.code) << all();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
    EXPECT_LT(took, 5000) << all();
    EXPECT_NE(all().find("exit " + std::to_string(r.code)), std::string::npos) << all();
    server_.reset();
  }
}

}  // namespace

// recoveryTimeout = -1 turns the recovery time-out off. A PEXED server that
// is up, took an item's request and does not answer (stopped with SIGSTOP)
// gives the item state 4 "No Quality of Service ..." recoveryTimeout +
// waitTimeout after its ssub (1000 + 3000 here); with the time-out off the
// item waits, past that time and beyond, and gets its image once the
// server goes on, with no status at all.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;

class QHostRecoveryTimeoutOff : public QHostConversation {
 protected:
  QHostRecoveryTimeoutOff() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
  }

  // The first line from `from` on that is a call about IBM.N, or -1.
  long ofItem(size_t from, const std::string& call) {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(call, 0) == 0 && lines_[i].find("`IBM.N") != std::string::npos)
        return static_cast<long>(i);
    return -1;
  }
};

TEST_F(QHostRecoveryTimeoutOff, ARequestTheServerTookWaitsForItsAnswerWithoutEnd) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 2 * qmx::test::kChildReady,
                          "recovery time-out off");
  for (const char* recovery : {"1000", "-1"}) {
    SCOPED_TRACE(recovery);
    qmx::qhost::reset();
    lines_.clear();
    answered_ = taken_ = 0;
    std::unique_ptr<qmx::test::ChildProcess> server = qmx::test::startPexsim(dir_);
    const int port = qmx::test::bannerPort(*server);
    ASSERT_GT(port, 0) << server->all();
    qmx::test::writeSampleConfig(
        dir_, "pexed.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port)},
         {"waitTimeout = 45000", "waitTimeout = 3000"},
         {"recoveryTimeout = 45000", "recoveryTimeout = " + std::string(recovery)}});
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    // The service is up and answers; then the server stops, its
    // connection up.
    ASSERT_TRUE(waitServiceAnswers("IDN", "ABSENT.N", "Item not found", 10000)) << all();
    server->signal(SIGSTOP);
    const size_t from = lines_.size();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N") << all();
    if (std::string(recovery) == "1000") {
      EXPECT_EQ(next("stt[`IBM.N;", 10000),
                "stt[`IBM.N;`$\"No Quality of Service is available to process subscription, "
                "timeout expired\";4i]")
          << all();
      EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3900));
    } else {
      // A second past the time the item ends with the time-out on.
      readFor(5000);
      EXPECT_EQ(ofItem(from, "stt["), -1) << all();
      EXPECT_EQ(ofItem(from, "f["), -1) << all();
      server->signal(SIGCONT);
      EXPECT_TRUE(waitFor([&] { return ofItem(from, "f[") >= 0; }, 10000)) << all();
      EXPECT_EQ(ofItem(from, "stt["), -1) << all();
    }
    server->signal(SIGCONT);
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

}  // namespace

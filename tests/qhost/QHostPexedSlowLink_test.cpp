// A PEXED connection over a slow link, from q: the qhost program loads the
// front library as q does and reaches pexsim through a relay that delays
// every chunk each way. A session lost over such a link is mounted again as
// soon as the server's answers come back: q hears rec[] about one first
// connect's time after the loss (or after the stalled link is back), not a
// whole connectRetryInterval later.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/DelayingRelay.h"

namespace {

using qmx::test::bannerPort;
using qmx::test::ChildProcess;
using qmx::test::DelayingRelay;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
using Clock = std::chrono::steady_clock;

constexpr int kDelayMs = 500;  // each way
// The retry interval the sample ships with: far longer than a mount over
// the link takes, so a mount that waits for the next try shows.
constexpr int kRetryMs = 15000;

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class QHostPexedSlowLink : public QHostConversation {
 protected:
  QHostPexedSlowLink() : QHostConversation(20000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qmx::qhost::reset();
    const std::string src = QMX_SOURCE_DIR;
    server_ = std::make_unique<ChildProcess>(
        PEXSIM_PROGRAM,
        std::vector<std::string>{"--port", "0", "--be-port", "0", "--rate", "5", "--ping", "3",
                                 "--field-file", src + "/etc/appendix_a", "--enum-file",
                                 src + "/etc/enumtype.def", "--service", "IDN:IBM.N"},
        dir_.path());
    const int port = bannerPort(*server_);
    ASSERT_GT(port, 0) << server_->all();
    relay_ = std::make_unique<DelayingRelay>(port, kDelayMs);
    ASSERT_GT(relay_->port(), 0);
    // The shortest ping interval there is (3 s: silent for 9 s, the
    // session is lost).
    writeSampleConfig(dir_, "pexed.cfg",
                      {{"portNumber = [0-9]+", "portNumber = " + std::to_string(relay_->port())},
                       {"connectRetryInterval = [0-9]+",
                        std::string("connectRetryInterval = ") + std::to_string(kRetryMs)},
                       {"pingInterval = [0-9]+", "pingInterval = 3"}});
  }

  // q up over the link and IBM.N streaming; how long the first connect took.
  long streaming() {
    startHost();
    const auto begin = Clock::now();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    EXPECT_NE(next("rec[]"), "") << all();
    const long connect = msSince(begin);
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
    EXPECT_FALSE(nextF().records.empty()) << all();
    return connect;
  }

  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<DelayingRelay> relay_;
};

// How the session is lost: the server cuts it, or the link stalls past the
// ping time-out and comes back a second after q heard dis[].
enum class Loss { kServerCut, kStall };

class QHostPexedSlowLinkLoss : public QHostPexedSlowLink,
                               public ::testing::WithParamInterface<Loss> {};

TEST_P(QHostPexedSlowLinkLoss, TheRemountCompletesAsItsAnswersComeNotAtTheNextRetry) {
  const long connect = streaming();
  ASSERT_FALSE(HasFailure());
  Clock::time_point back;
  if (GetParam() == Loss::kServerCut) {
    back = Clock::now();
    ASSERT_TRUE(server_->say("drop"));
    ASSERT_NE(next("dis[]"), "") << all();
  } else {
    relay_->hold(true);
    ASSERT_NE(next("dis[]"), "") << all();
    // The library tries again at once, into the stalled link.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    back = Clock::now();
    relay_->hold(false);
  }
  ASSERT_NE(next("rec[]", kRetryMs + 5000), "") << all();
  const long remount = msSince(back);
  // A mount over the link takes about what the first connect took (a few
  // round trips); a try left to the next retry comes kRetryMs later.
  EXPECT_LT(remount, connect + 4000) << "first connect " << connect << " ms\n" << all();
  EXPECT_LT(remount, kRetryMs / 2) << all();
  // The item streams again.
  const size_t from = lines_.size();
  EXPECT_TRUE(waitFor([&] { return countFrom(from, "f[", "IBM.N") > 0; }, 10000)) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(Losses, QHostPexedSlowLinkLoss,
                         ::testing::Values(Loss::kServerCut, Loss::kStall),
                         [](const ::testing::TestParamInfo<Loss>& i) {
                           return i.param == Loss::kServerCut ? std::string("ServerCut")
                                                              : std::string("Stall");
                         });

}  // namespace

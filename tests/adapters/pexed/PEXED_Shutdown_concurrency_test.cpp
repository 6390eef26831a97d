// The shut-down of the context stops the PEXED adapter's thread at once,
// whatever its connection is doing: never connected (the thread between two
// connect attempts, in its longest wait) or up on the test's server. Twice
// in the same process: the adapter made anew for the second context stops
// as promptly.
#include <chrono>

#include "adapters/pexed/PEXED_Adapter.h"
#include "pexed_test_util.h"
#include "support/FreePort.h"

namespace pexedtest {
namespace {

using sl::PEXED_Adapter;

// A thread that missed the shut-down would see it at the end of its
// current wait: a turn's longest (1 s) at least, between connect attempts
// far longer. Below that a loaded machine has room to tear the context down.
constexpr long kPromptMs = 900;

class PexedShutdown : public AdapterFixture {
 protected:
  // Lets go of the connection as a session does, then shuts the context
  // down: milliseconds the shut-down took.
  long timedShutdown() {
    const auto replies = client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum);
    auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    put(m);
    EXPECT_TRUE(PexedTestPeer::waitFor(
        [&] { return client_.count(sl::ConnectionCapabilitiesCloseReplyMsgEnum) > replies; },
        5000));
    conn_->release();
    conn_ = nullptr;
    EXPECT_TRUE(PexedTestPeer::waitFor([] { return !hasChannel(PEX_KIND_SINK); }, 5000))
        << channels();
    stopServer();
    // The adapter's thread is back in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto from = std::chrono::steady_clock::now();
    world_.reset();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - from)
                                 .count());
  }
};

TEST_F(PexedShutdown, TheAdapterStopsAtOnceWhetherItsServerWasNeverReachedOrIsUp) {
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    {
      SCOPED_TRACE("never reached");
      // Attempts 15 seconds apart: the thread waits its longest wait.
      connectTo(qmx::test::freePort(), "Connections\\C1\\connectRetryInterval = 15000\n", false);
      ASSERT_EQ(PEXED_Adapter::adapterCount(), 1);
      EXPECT_LT(timedShutdown(), kPromptMs);
      EXPECT_EQ(PEXED_Adapter::adapterCount(), 0);
    }
    {
      SCOPED_TRACE("up");
      start();
      EXPECT_LT(timedShutdown(), kPromptMs);
      EXPECT_EQ(PEXED_Adapter::adapterCount(), 0);
    }
  }
}

}  // namespace
}  // namespace pexedtest

// A PEXED connection still mounted when the process ends: the library's
// unload clean-up stops the adapter's thread, detaches and deletes the
// adapter and deletes the connection, whichever of the two clean-ups runs
// first, and the process ends normally (no crash, no hang, nothing reported
// leaked). Each case runs in a child process: the clean-up shuts the context
// down once for the whole process.
#include <cstdlib>

#include "adapters/pexed/PEXED_Adapter.h"
#include "pexed_test_util.h"

namespace pexedtest {
namespace {

using sl::PEXED_Adapter;
using sl::PEXED_ConnectionImpl;

class PexedExit : public AdapterFixture {
 protected:
  // A connection up on the test peer with an item open and streaming, left
  // alive: no unregistration, no release, the peer still running.
  void mountedWithAnOpenItem() {
    start();
    if (HasFatalFailure()) std::_Exit(3);
    subscribe("IDN", "IBM.N");
    if (!PexedTestPeer::waitFor([&] { return peer_->count(PEX_ET_IMAGE_REQ) >= 1; }, 5000))
      std::_Exit(4);
    if (peer_->image("IBM.N", "img") != 0) std::_Exit(5);
    if (!PexedTestPeer::waitFor([&] { return !client_.itemsOf("IBM.N").empty(); }, 5000))
      std::_Exit(6);
    if (PEXED_Adapter::adapterCount() != 1 || PEXED_ConnectionImpl::liveCount() != 1)
      std::_Exit(7);
  }
};

TEST_F(PexedExit, AMountedConnectionLeftAliveEndsTheProcessCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mountedWithAnOpenItem();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Either clean-up may run first at unload; each leaves no adapter and no
// connection behind, and running both again (as the statics will) changes
// nothing.
TEST_F(PexedExit, EitherCleanUpFirstTearsDownAdaptersAndConnections) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*cleanup)();
  };
  const Case cases[] = {
      {"adapters first", &PEXED_Adapter::atexitCleanupAll},
      {"connections first", &PEXED_ConnectionImpl::atexitCleanupAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          mountedWithAnOpenItem();
          c.cleanup();
          if (PEXED_Adapter::adapterCount() != 0) std::_Exit(8);
          if (c.cleanup == &PEXED_ConnectionImpl::atexitCleanupAll &&
              PEXED_ConnectionImpl::liveCount() != 0)
            std::_Exit(9);
          PEXED_Adapter::atexitCleanupAll();
          PEXED_ConnectionImpl::atexitCleanupAll();
          if (PEXED_ConnectionImpl::liveCount() != 0) std::_Exit(10);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace pexedtest

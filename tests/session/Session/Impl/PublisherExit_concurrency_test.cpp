// Managed and unmanaged publishers and contributors still alive when the
// process ends: the library's clean-up takes them off their session and
// deletes them before the sessions go, whichever of the clean-ups runs
// first, and the process ends normally (no crash, nothing reported leaked).
// Each one holds requests waiting for the session's connections, with its
// retry timer armed. Each case runs in a child process: the clean-up shuts
// the context down once for the whole process.
#include <cstdlib>

#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "session/Contributor/Impl/MarketDataContributorImpl.h"
#include "session/ManagedPublisher/Impl/MarketDataManagedPublisherImpl.h"
#include "session/UnmanagedPublisher/Impl/MarketDataUnmanagedPublisherImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

// Everything the child leaves alive stays reachable from here, as it would
// from a host process's own globals.
struct Leftovers {
  test::SessionWorld* world = nullptr;
  test::FakeAdapters* adapters = nullptr;
  SessionImpl* session = nullptr;
  common::EventQueue* queue = nullptr;
  common::Client* client = nullptr;
} gLeft;

struct NullClient : common::Client {
  void processEvent(const common::Event&) override {}
};

unsigned liveTotal() {
  return MarketDataManagedPublisherImpl::liveCount() +
         MarketDataUnmanagedPublisherImpl::liveCount() + MarketDataContributorImpl::liveCount();
}

// A started session (connection A for managed publishing, B for
// unmanaged publishing and contributions, neither able to publish
// unmanaged yet) with one publisher of each kind, a client registered with
// each, and a request of each waiting for the connections.
void publishersWithWaitingRequests() {
  gLeft.world = new test::SessionWorld(
      "Sessions\\S\\connectionList = \"A,B\"\n"
      "Sessions\\S\\connectionTimeout = 600000\n"
      "Connections\\A\\connectionType = \"PEXED_MP\"\n"
      "Connections\\B\\connectionType = \"LUME3\"\n"
      "Control\\Entitlements\\vosk_CbeEnabled = false\n"
      "Control\\Entitlements\\vosk_SbeEnabled = false\n");
  gLeft.adapters = new test::FakeAdapters;
  gLeft.adapters->capabilities = MarketDataManagedPubConnCapability;
  gLeft.session = static_cast<SessionImpl*>(Session::acquire("S", nullptr));
  if (gLeft.session == nullptr) std::_Exit(3);
  gLeft.queue = common::EventQueue::create("ExitQueue");
  gLeft.client = new NullClient;

  auto* managed = static_cast<MarketDataManagedPublisherImpl*>(
      gLeft.session->createMarketDataManagedPublisher("MP", false, nullptr));
  auto* unmanaged = static_cast<MarketDataUnmanagedPublisherImpl*>(
      gLeft.session->createMarketDataUnmanagedPublisher("UP", false, nullptr));
  auto* contributor = static_cast<MarketDataContributorImpl*>(
      gLeft.session->createMarketDataContributor("CO", false, nullptr));
  if (managed == nullptr || unmanaged == nullptr || contributor == nullptr) std::_Exit(4);
  if (unmanaged->registerClient(gLeft.queue, MarketDataUnmanagedPublisherInterestSpec(true),
                                gLeft.client, nullptr) == nullptr ||
      contributor->registerClient(gLeft.queue, MarketDataContributorInterestSpec(true),
                                  gLeft.client, nullptr) == nullptr) {
    std::_Exit(5);
  }
  MarketDataUnmanagedItemPub pub;
  pub.setSubject("SVC.SEC.ITEM.NaE");
  pub.setMarketDataMsgType(MarketDataUnmanagedItemPub::UpdateMsg);
  unmanaged->publish(pub);
  MarketDataItemCont cont;
  cont.setServiceName("NOGROUP");
  cont.setItemName("IBM");
  contributor->contribute(cont);
  // Held by the managed publisher's gate until the connection time-out.
  MarketDataManagedSvcPub svc;
  svc.setServiceName("SVC");
  managed->publish(svc);
  if (!test::waitUntil(
          [&] { return managed->deferredCount() >= 1 && unmanaged->waitingCount() == 1; },
          std::chrono::seconds(20))) {
    std::_Exit(6);
  }
  if (liveTotal() != 3) std::_Exit(7);
}

TEST(PublisherExit, PublishersLeftAliveEndTheProcessCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        publishersWithWaitingRequests();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Any clean-up may run first at unload; each leaves no publisher behind,
// the sessions' own also no session, and those that run later find
// nothing to do.
TEST(PublisherExit, EitherCleanUpFirstDeletesPublishersBeforeSessions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*first)();
  };
  const Case cases[] = {
      {"managed publishers first", &MarketDataManagedPublisherImpl::atexitCleanupAll},
      {"unmanaged publishers first", &MarketDataUnmanagedPublisherImpl::atexitCleanupAll},
      {"contributors first", &MarketDataContributorImpl::atexitCleanupAll},
      {"sessions first", &SessionImpl::atexitCleanupAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          publishersWithWaitingRequests();
          c.first();
          // Each list's own clean-up empties it (the context's shut-down it
          // starts may end the other event sources already); the sessions'
          // empties every list and the registry.
          if (c.first == &SessionImpl::atexitCleanupAll) {
            if (liveTotal() != 0) std::_Exit(8);
            if (SessionImpl::registeredSessionCount() != 0) std::_Exit(9);
          } else if ((c.first == &MarketDataManagedPublisherImpl::atexitCleanupAll &&
                      MarketDataManagedPublisherImpl::liveCount() != 0) ||
                     (c.first == &MarketDataUnmanagedPublisherImpl::atexitCleanupAll &&
                      MarketDataUnmanagedPublisherImpl::liveCount() != 0) ||
                     (c.first == &MarketDataContributorImpl::atexitCleanupAll &&
                      MarketDataContributorImpl::liveCount() != 0)) {
            std::_Exit(10);
          }
          // The rest, as the statics will run them, twice over.
          for (int round = 0; round < 2; ++round) {
            MarketDataManagedPublisherImpl::atexitCleanupAll();
            MarketDataUnmanagedPublisherImpl::atexitCleanupAll();
            MarketDataContributorImpl::atexitCleanupAll();
            SessionImpl::atexitCleanupAll();
          }
          if (liveTotal() != 0) std::_Exit(11);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

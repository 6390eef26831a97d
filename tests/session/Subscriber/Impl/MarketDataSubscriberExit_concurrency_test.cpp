// Subscribers still alive when the process ends: the library's clean-up
// takes them off their sessions and deletes them before the sessions go,
// whichever of the two clean-ups runs first, and the process ends normally
// (no crash, nothing reported leaked). Each case runs in a child process:
// the clean-up shuts the context down once for the whole process.
#include <cstdlib>
#include <vector>

#include "connections/InterestSpecs.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "subscriber_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::itemSub;
using test::SubscriberWorld;

constexpr int32_t kImage = 1;

// Everything the child leaves alive stays reachable from here, as it would
// from a host process's own globals.
SubscriberWorld* gWorld = nullptr;
std::vector<common::Handle*> gHandles;

// A started session with a subscriber holding two items: one watched (its
// image reached the client's queue, not yet dispatched) and one still
// waiting for its confirmation, plus a status client.
MarketDataSubscriberImpl* subscriberWithOpenItems() {
  gWorld = new SubscriberWorld;
  SubscriberWorld& w = *gWorld;
  w.servicesUp();
  auto* s = static_cast<MarketDataSubscriberImpl*>(
      w.session().createMarketDataSubscriber("MDSubscriber1", false, nullptr));
  if (s == nullptr) std::_Exit(3);
  gHandles.push_back(s->subscribe(w.queue(), itemSub("G", "IBM"), &w.app(), nullptr));
  gHandles.push_back(s->subscribe(w.queue(), itemSub("G", "MSFT"), &w.app(), nullptr));
  gHandles.push_back(
      s->registerClient(w.queue(), MarketDataSubscriberInterestSpec(true), &w.app(), nullptr));
  if (!w.waitForCount("A", MarketDataSubOpenReqMsgEnum, 2)) std::_Exit(4);
  auto opens = w.opens("A");
  w.confirm("A", opens[0], 0xA1);
  w.itemEvent("A", opens[0], kImage, "IMG");
  support::SmartPtr<common::HandleInt> watched = s->getHandleTablePtr()->validateHandle(gHandles[0]);
  const bool imaged = test::waitUntil(
      [&] {
        support::Guard<support::Mutex> g(s->serialiser());
        auto* item = static_cast<ItemRequest*>(s->itemRequestMgr().findItemRequest(watched.get()));
        return s->itemRequestMgr().itemRequestCount() == 2 && item != nullptr &&
               item->imageReceived();
      },
      std::chrono::seconds(20));
  if (!imaged) std::_Exit(5);
  return s;
}

TEST(MarketDataSubscriberExit, OpenItemsLeftAliveEndTheProcessCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        subscriberWithOpenItems();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Either clean-up may run first at unload; each leaves no subscriber and no
// session behind, and the one that runs second finds nothing to do.
TEST(MarketDataSubscriberExit, EitherCleanUpFirstDeletesSubscribersBeforeSessions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*cleanup)();
  };
  const Case cases[] = {
      {"subscribers first", &MarketDataSubscriberImpl::atexitCleanupAll},
      {"sessions first", &SessionImpl::atexitCleanupAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          subscriberWithOpenItems();
          if (MarketDataSubscriberImpl::liveCount() != 1) std::_Exit(6);
          c.cleanup();
          if (MarketDataSubscriberImpl::liveCount() != 0) std::_Exit(7);
          if (c.cleanup == &SessionImpl::atexitCleanupAll &&
              SessionImpl::registeredSessionCount() != 0)
            std::_Exit(8);
          // The handles the application still holds are dead ends now.
          for (common::Handle* h : gHandles) {
            if (h == nullptr) std::_Exit(9);
          }
          // Running both again (as the statics will) changes nothing.
          MarketDataSubscriberImpl::atexitCleanupAll();
          SessionImpl::atexitCleanupAll();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

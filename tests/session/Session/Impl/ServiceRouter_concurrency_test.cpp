// The router's tables change on the session thread while application
// threads register and remove service clients (which walk the service
// table) and read routes: every one of these runs under the router's mutex,
// so none sees a table in the middle of a change (run under TSan too).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connections/InterestSpecs.h"
#include "events/Event/EventQueue.h"
#include "session_test_util.h"
#include "support/StandInConnection.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;

// Races a thread that feeds service status reports into a router against the test thread, which
// keeps adding and removing a client and reading a route. The router and its one connection
// record, made before the race, are what the two threads share. The stubs do nothing with what
// they are given, so the load falls on the router's tables.
class NullClient : public common::Client {
 public:
  void processEvent(const common::Event&) override {}
};

class Handler : public common::EventSourceHandler {
 public:
  Handler() : EventSourceHandler(common::ComponentName("RouterRaceHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return true; }
};

TEST(ServiceRouterRace, StatusProcessingAndClientRegistrationAreExclusive) {
  test::SessionWorld world("");
  test::Watchdog dog(std::chrono::seconds(60), "router race");
  ServiceRouter router(nullptr, nullptr, nullptr);
  ASSERT_TRUE(router.initialize());
  StandInConnection connection{"C1"};
  {
    auto* m = new ConnectionStatusMsg;
    m->setConnectionPtr(&connection);
    ConnectionInfo info;
    info.setCapabilities(1);
    m->setConnectionInfo(info);
    // Has to come before the thread starts: reports from a connection without a record are
    // ignored, and no service would enter the table.
    router.processConnectionStatusMsgEnum(SmartPtr<common::Message>(m));
  }
  std::atomic<bool> done{false};
  std::thread statusThread([&] {
    for (int i = 0; i < 400; ++i) {
      auto* m = new ServiceStatusMsg;
      m->setConnectionPtr(&connection);
      ServiceInfo info;
      // Names repeat after 97 reports, an odd number, so a service comes back in the opposite
      // state: S3 is Down at i = 3, Up at 100, Down at 197.
      info.setName(("S" + std::to_string(i % 97)).c_str());
      MarketDataSvcStatus s;
      s.setState(i % 2 == 0 ? MarketDataSvcStatus::Up : MarketDataSvcStatus::Down);
      info.setStatus(s);
      m->setServiceInfo(info);
      router.processServiceStatusMsgEnum(SmartPtr<common::Message>(m));
    }
    done = true;
  });
  Handler handler;
  NullClient client;
  SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  int rounds = 0;
  // Ten rounds at least, even when the reports are finished before this thread gets going.
  while (!done || rounds < 10) {
    SmartPtr<common::HandleSetInt> h = table->acquireHandle();
    h->setInterestSpec(MarketDataSubscriberInterestSpec(true));
    h->setClient(client);
    h->setEventSourceHandler(&handler);
    SmartPtr<common::HandleInt> handle(h.get());
    router.addServiceClient(handle);
    (void)router.getMDRoute("S3");
    router.removeServiceClient(handle);
    ++rounds;
  }
  statusThread.join();
  EXPECT_EQ(router.getServiceClientCount(), 0u);
  // The last report of S3, at i = 391, is Down; the route stays all the same.
  ASSERT_NE(router.getMDRoute("S3"), nullptr);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

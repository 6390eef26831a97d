// The entitlement-enabled event-source base with the real entitlement
// client against the loopback entitlement daemon: the event source logs its
// user in, and the daemon's answer becomes the request state and the event
// the clients get.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "entitlement/VoskAgentFixture.h"
#include "session/Session/Impl/SessionEventSourceWithVoskHandler.h"
#include "session_test_util.h"
#include "support/FreePort.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using CS = common::EventSourceHandler;
using Auth = EntitlementsAuthenticationStatus;

class LoginSource : public SessionEventSourceWithVoskHandler, public common::EventSource {
 public:
  explicit LoginSource(const SessionInt* session)
      : SessionEventSourceWithVoskHandler(common::ComponentName("Login"), nullptr, session, nullptr,
                                          true, false),
        EventSource(common::MARKET_DATA_SUBSCRIBER_TYPE) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  void destroy() override {}
  bool processReqMsg(SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return true; }
  void notifyClients(SmartPtr<common::EventMsg>& msg) override {
    events.push_back(
        static_cast<const EntitlementsAuthenticationEvent&>(*msg->getAsEvent()).getStatus());
  }
  std::vector<Auth> events;
};

TEST(SessionEntitlementLogin, TheDaemonsAnswerDecidesTheRequestState) {
  struct Row {
    int line;
    const char* user;
    Auth::State state;
    Auth::StatusCode code;
    CS::ControlState control;
  };
  const Row kRows[] = {
      {__LINE__, "alice", Auth::LoggedIn, Auth::NoStatusCode, CS::ENTITLEMENTS_LOGGED_IN},
      {__LINE__, "bob", Auth::LoggedOut, Auth::LoginDenied, CS::ENTITLEMENTS_LOGGED_OUT},
  };
  vosktest::DaemonConfig cfg;
  cfg.image = vosktest::agentImage();
  cfg.users["alice"] = vosktest::user({1});
  cfg.users["bob"].deny = true;
  vosktest::VoskDaemon daemon(cfg);
  std::string mux = "#" + std::to_string(daemon.port()) + ":vosk_lib";
  test::EnvGuard muxEnv("VOSKMUXNAME", mux.c_str());
  test::EnvGuard pingEnv("VOSKMUXPING", nullptr);
  test::Watchdog dog(std::chrono::seconds(60), "entitlement login");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    test::TempDir usage;
    test::SessionWorld world(std::string("Sessions\\S\\connectionList = \"\"\n") +
                             "Control\\Entitlements\\userName = \"" + r.user + "\"\n" +
                             "Control\\Entitlements\\voskUsagePath = \"" + usage.path() + "\"\n");
    SessionImpl* session = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::makeRouter(*session);
    {
      LoginSource source(session);
      EXPECT_EQ(source.getEntitlementsState(), CS::ENTITLEMENTS_PENDING);
      // The answer arrives on the entitlement client's thread and wakes the
      // session; the test thread serves it as the session thread would.
      ASSERT_TRUE(test::waitUntil([&] { return SessionTestAccess::pendingRequests(*session) > 0; },
                                  std::chrono::seconds(20)));
      EXPECT_EQ(source.dispatch(0), 1);
      ASSERT_EQ(source.events.size(), 1u);
      EXPECT_EQ(source.events[0].getState(), r.state);
      EXPECT_EQ(source.events[0].getStatusCode(), r.code);
      EXPECT_EQ(source.getEntitlementsState(), r.control);
    }
    SessionTestAccess::destroyUnstarted(session);
    for (int i = 0; i < 500 && vosk::CVoskLibThread::connectionCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The daemon comes up after the event source logged in: the login is
// refused at once with the cause (requests refused meanwhile say it), and
// made when the client's connection to the daemon comes up; requests then
// proceed. The client tries to connect every few seconds (configured).
TEST(SessionEntitlementLogin, ALoginRefusedForWantOfTheDaemonIsMadeWhenItComesUp) {
  vosktest::DaemonConfig cfg;
  cfg.image = vosktest::agentImage();
  cfg.users["alice"] = vosktest::user({1});
  const int port = test::freePort();
  const std::string mux = "#" + std::to_string(port) + ":vosk_lib";
  test::EnvGuard muxEnv("VOSKMUXNAME", mux.c_str());
  test::EnvGuard pingEnv("VOSKMUXPING", nullptr);
  test::Watchdog dog(std::chrono::seconds(60), "late daemon");
  test::TempDir usage;
  test::SessionWorld world(std::string("Sessions\\S\\connectionList = \"\"\n") +
                           "Control\\Entitlements\\userName = \"alice\"\n" +
                           "Control\\Entitlements\\voskConnectTimeout = 2\n" +
                           "Control\\Entitlements\\voskUsagePath = \"" + usage.path() + "\"\n");
  SessionImpl* session = SessionTestAccess::createUnstarted("S");
  SessionTestAccess::makeRouter(*session);
  {
    LoginSource source(session);
    ASSERT_TRUE(test::waitUntil([&] { return SessionTestAccess::pendingRequests(*session) > 0; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(source.dispatch(0), 1);
    ASSERT_EQ(source.events.size(), 1u);
    EXPECT_EQ(source.events[0].getState(), Auth::LoggedOut);
    EXPECT_EQ(source.events[0].getStatusCode(), Auth::EntitlementsSystemNotAvailable);
    EXPECT_EQ(source.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_OUT);
    EXPECT_EQ(std::string(source.deniedText().c_str()),
              "Failure: Entitlements Denied. (entitlement daemon unreachable at " + mux + ")");
    SessionTestAccess::drainRequestCount(*session);

    vosktest::VoskDaemon daemon(cfg, port);
    ASSERT_TRUE(test::waitUntil([&] { return SessionTestAccess::pendingRequests(*session) > 0; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(source.dispatch(0), 1);
    ASSERT_EQ(source.events.size(), 2u);
    EXPECT_EQ(source.events[1].getState(), Auth::LoggedIn);
    EXPECT_EQ(source.getEntitlementsState(), CS::ENTITLEMENTS_LOGGED_IN);
    EXPECT_EQ(std::string(source.deniedText().c_str()), "Failure: Entitlements Denied.");
    EXPECT_EQ(daemon.count(54), 1u);
  }
  SessionTestAccess::destroyUnstarted(session);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

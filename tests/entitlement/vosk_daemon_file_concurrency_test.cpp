// The entitlement client against the daemon as its configuration file sets
// it up (the sample etc/voskd.cfg that the demo runs): who may log in, and
// which items of which service each user may see, with the texts a refusal
// carries.
#include <string>

#include "entitlement/VoskAgentFixture.h"
#include "support/Watchdog.h"
#include "voskd/VoskdConfigFile.h"

using namespace vosktest;
using qmx::test::Watchdog;
using State = AuthorizationAgentEventStatus;

namespace {

using VoskDaemonFile = VoskAgentTest;

DaemonConfig sample() {
  DaemonConfig cfg;
  std::string error;
  EXPECT_TRUE(qmx::voskd::voskdLoadConfig(std::string(QMX_SOURCE_DIR) + "/etc/voskd.cfg", &cfg,
                                          nullptr, &error))
      << error;
  return cfg;
}

TEST_F(VoskDaemonFile, LoginsFollowTheUserLines) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(sample());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  struct Row {
    int line;
    std::string user;
    int state;
    std::string text;  // of a refusal
  };
  const Row rows[] = {
      {__LINE__, "demo", State::LoggedIn, ""},
      {__LINE__, "trader", State::LoggedIn, ""},
      {__LINE__, "guest", State::LoggedOut, "Guest logins are not accepted here"},
      {__LINE__, "nobody", State::LoggedOut, "Unknown user"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RecordingClient client;
    login(agent, r.user, client);
    ASSERT_TRUE(waitEvents(client, 1));
    EXPECT_EQ(client.seen[0].state, r.state) << client.seen[0].text;
    if (r.state == State::LoggedOut) EXPECT_EQ(client.seen[0].text, r.text);
  }
}

TEST_F(VoskDaemonFile, ItemsFollowTheProductsTheUserHolds) {
  Watchdog dog(std::chrono::seconds(30));
  VoskDaemon d(sample());
  AuthorizationAgent* agent = classic(d)->createAuthorizationAgent("qmx::vosk", false);
  RecordingClient demo, trader;
  qmx::common::Handle* hDemo = login(agent, "demo", demo);
  qmx::common::Handle* hTrader = login(agent, "trader", trader);
  ASSERT_TRUE(waitEvents(demo, 1));
  ASSERT_TRUE(waitEvents(trader, 1));
  ASSERT_EQ(demo.seen[0].state, State::LoggedIn) << demo.seen[0].text;
  ASSERT_EQ(trader.seen[0].state, State::LoggedIn) << trader.seen[0].text;
  int id = 0;
  ASSERT_EQ(agent->lookupServiceID("IDN", id), AuthorizationAgent::LookupSuccess);
  EXPECT_EQ(id, 100);
  struct Row {
    int line;
    qmx::common::Handle* who;
    std::string item;
    bool allowed;
    std::string text;  // part of a refusal's text
  };
  const Row rows[] = {
      {__LINE__, hDemo, "IBM.N", true, ""},
      {__LINE__, hDemo, "MSFT.O", true, ""},
      {__LINE__, hDemo, "EUR=", false, "Access Denied: User req to IDN for Prod - FX"},
      {__LINE__, hTrader, "EUR=", true, ""},
      // No items line matches: nobody may see it.
      {__LINE__, hTrader, "GBP=", false, "no subscription rules for item"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    AuthorizationCheckStatus st;
    EXPECT_EQ(check(agent, r.who, "IDN", r.item, &st) == AuthorizationAgent::AuthorizationAllowed,
              r.allowed)
        << st.getStatusText().c_str();
    if (!r.allowed)
      EXPECT_NE(std::string(st.getStatusText().c_str()).find(r.text), std::string::npos)
          << st.getStatusText().c_str();
  }
  // A service the file does not list is refused too.
  AuthorizationCheckStatus st;
  EXPECT_EQ(check(agent, hTrader, "NEWS", "X", &st), AuthorizationAgent::AuthorizationDenied);
}

}  // namespace

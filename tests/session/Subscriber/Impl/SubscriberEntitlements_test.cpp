// The subscriber's entitlement checks: which check the switches choose, the
// retry under the feed name, fail-closed results, and the snapshot
// connection refusal.
#include "session/Subscriber/Impl/SubscriberEntitlements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;

// An agent answering from a script: the result for each service name
// (allowed when absent), recording every call.
class ScriptedAgent : public SubscriptionCheckAgent {
 public:
  struct Call {
    std::string service;
    int lockLength;
    std::string lock;
    int usage;
  };

  int checkSubscription(int usage, const QMX_String& service, const QMX_String& item,
                        int lockLength, const unsigned char* lock, QMX_String& status) override {
    (void)item;
    calls.push_back(
        {service.c_str(), lockLength,
         lock ? std::string(reinterpret_cast<const char*>(lock), static_cast<size_t>(lockLength))
              : std::string(),
         usage});
    for (const auto& r : results)
      if (r.first == service.c_str()) {
        status = QMX_String("Access Denied: ") + service;
        return r.second;
      }
    return Allowed;
  }
  bool changeLock(const QMX_String& from, const QMX_String& to, common::Buffer& lock,
                  QMX_String&) override {
    changes.push_back(std::string(from.c_str()) + ">" + to.c_str());
    lock.setFrom(reinterpret_cast<const unsigned char*>(to.c_str()),
                 static_cast<int>(std::string(to.c_str()).size()));
    return true;
  }

  std::vector<std::pair<std::string, int>> results;
  std::vector<Call> calls;
  std::vector<std::string> changes;
};

struct Logged {
  std::vector<std::pair<int, std::string>> lines;
  SubscriberEntitlements::LogSink sink() {
    return [this](int sev, const QMX_String& t) { lines.emplace_back(sev, t.c_str()); };
  }
};

ServiceInfoExtended service(const char* name, const char* feed = "") {
  ServiceInfoExtended s;
  s.setName(name);
  s.setFeedName(feed);
  return s;
}

const unsigned char kLock[] = {'L', 'K'};

TEST(SubscriberEntitlements, TheSwitchesChooseTheCheck) {
  enum Expect { NoCall, ServiceCall, LockLessCall, ContentCall };
  struct Case {
    const char* what;
    SubscriberEntitlementSwitches sw;
    bool sbeCheck;
    int lockLength;
    bool lockFlag;
    Expect expect;
  };
  const Case cases[] = {
      {"all off", {false, true, true}, true, 2, true, NoCall},
      {"service check asked, SBE on", {true, true, true}, true, 2, false, ServiceCall},
      {"service check asked, only CBE, no lock", {true, false, true}, true, 0, false, NoCall},
      {"service check asked, only CBE, a lock", {true, false, true}, true, 2, false, ContentCall},
      {"service check asked, nothing on", {true, false, false}, true, 2, false, NoCall},
      {"content check, CBE on, no lock", {true, false, true}, false, 0, false, LockLessCall},
      {"content check, CBE on, a lock", {true, true, true}, false, 2, false, ContentCall},
      {"content check, lock flag only", {true, false, false}, false, 2, true, ContentCall},
      {"content check, only SBE", {true, true, false}, false, 2, false, ServiceCall},
      {"content check, nothing on", {true, false, false}, false, 2, false, NoCall},
  };
  for (const Case& c : cases) {
    ScriptedAgent agent;
    SubscriberEntitlements checks(c.sw, &agent);
    QMX_String text("untouched");
    ServiceInfoExtended s = service("SVC");
    EXPECT_TRUE(checks.checkEntitlements(s, "ITEM", text, c.sbeCheck, 1, kLock, c.lockLength,
                                         c.lockFlag, false))
        << c.what;
    if (c.expect == NoCall) {
      EXPECT_TRUE(agent.calls.empty()) << c.what;
      EXPECT_STREQ(text.c_str(), "untouched") << c.what;
      continue;
    }
    ASSERT_EQ(agent.calls.size(), 1u) << c.what;
    EXPECT_EQ(agent.calls[0].lockLength, c.expect == ContentCall ? 2 : 0) << c.what;
    EXPECT_EQ(agent.calls[0].usage, 1) << c.what;
    EXPECT_STREQ(text.c_str(), SubscriberEntitlements::kAllowedText) << c.what;
  }
}

TEST(SubscriberEntitlements, OnlyAnExplicitAllowAllows) {
  for (int result : {1, 2, -1, 7}) {
    ScriptedAgent agent;
    agent.results = {{"SVC", result}};
    Logged logged;
    SubscriberEntitlements checks({true, true, false}, &agent, logged.sink());
    QMX_String text;
    EXPECT_FALSE(
        checks.checkEntitlements(service("SVC"), "IBM", text, true, 0, nullptr, 0, false, false))
        << result;
    EXPECT_STREQ(text.c_str(),
                 "Subscribe Entitlements Failed for Service: SVC  Item: IBM  Status Text: "
                 "Access Denied: SVC");
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_EQ(logged.lines[0].first, 3);
    EXPECT_EQ(logged.lines[0].second, text.c_str());
  }
}

TEST(SubscriberEntitlements, ChecksWithoutAnAgentAreRefused) {
  Logged logged;
  SubscriberEntitlements checks({true, true, true}, nullptr, logged.sink());
  QMX_String text;
  EXPECT_FALSE(
      checks.checkEntitlements(service("SVC"), "IBM", text, true, 0, nullptr, 0, false, false));
  EXPECT_FALSE(
      checks.checkEntitlements(service("SVC"), "IBM", text, false, 0, kLock, 2, false, false));
  EXPECT_STREQ(text.c_str(), SubscriberEntitlements::kNoAgentText);
  EXPECT_EQ(logged.lines.size(), 2u);
  // Nothing switched on: no agent is needed.
  SubscriberEntitlements off({false, false, false}, nullptr);
  EXPECT_TRUE(
      off.checkEntitlements(service("SVC"), "IBM", text, true, 0, nullptr, 0, false, false));
}

TEST(SubscriberEntitlements, AContentDenialIsRetriedOnceUnderTheFeedName) {
  ScriptedAgent agent;
  agent.results = {{"X", 1}};
  SubscriberEntitlements checks({true, false, true}, &agent);
  QMX_String text;
  EXPECT_TRUE(
      checks.checkEntitlements(service("X", "Y"), "IBM", text, false, 0, kLock, 2, false, false));
  ASSERT_EQ(agent.calls.size(), 2u);
  EXPECT_EQ(agent.calls[0].lock, "LK");
  EXPECT_EQ(agent.calls[1].service, "Y");
  EXPECT_EQ(agent.calls[1].lock, "Y");  // the lock rewritten to the feed
  EXPECT_EQ(agent.changes, std::vector<std::string>{"X>Y"});

  // Denied under both names: the text names the feed; no third attempt.
  agent.results.push_back({"Y", 1});
  agent.calls.clear();
  EXPECT_FALSE(
      checks.checkEntitlements(service("X", "Y"), "IBM", text, false, 0, kLock, 2, false, false));
  EXPECT_EQ(agent.calls.size(), 2u);
  EXPECT_STREQ(text.c_str(),
               "Subscribe Entitlements Failed for Service: Y  Item: IBM  Status Text: "
               "Access Denied: Y");

  // Same feed name as the service, or none: one attempt only.
  for (const char* feed : {"X", ""}) {
    agent.calls.clear();
    EXPECT_FALSE(checks.checkEntitlements(service("X", feed), "IBM", text, false, 0, kLock, 2,
                                          false, false));
    EXPECT_EQ(agent.calls.size(), 1u) << feed;
  }
}

TEST(SubscriberEntitlements, ARefusedNewsUpdateIsSilent) {
  ScriptedAgent agent;
  agent.results = {{"N", 1}};
  Logged logged;
  SubscriberEntitlements checks({true, false, true}, &agent, logged.sink());
  QMX_String text("before");
  EXPECT_FALSE(
      checks.checkEntitlements(service("N"), "STORY", text, false, 0, kLock, 2, false, true));
  EXPECT_STREQ(text.c_str(), "before");
  EXPECT_TRUE(logged.lines.empty());
}

TEST(SubscriberEntitlements, SnapshotConnectionsAreRefusedUnderContentChecks) {
  Logged logged;
  SubscriberEntitlements cbe({true, false, true}, nullptr, logged.sink());
  EXPECT_FALSE(cbe.isValidConnectionType(Connection::SDOV));
  EXPECT_TRUE(cbe.isValidConnectionType(Connection::PEXED));
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_EQ(logged.lines[0].first, 2);
  SubscriberEntitlements noCbe({true, true, false}, nullptr);
  EXPECT_TRUE(noCbe.isValidConnectionType(Connection::SDOV));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

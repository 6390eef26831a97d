// Permission records turned into one lock (through the agent, or from the
// configured service ids without one), the configured service id itself,
// and the entitlement agent behind the subscriber's checks: only the
// entitlement client's explicit allow allows, and an access without a login
// refuses.
#include <memory>
#include <string>
#include <vector>

#include "entitlement/Authorization/AuthorizationLock.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"
#include "session/Subscriber/Impl/SubscriberEntitlements.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;
using test::SessionWorld;

// Makes the locks an entitlement agent would, for services it knows by id.
class LockingAgent : public SubscriptionCheckAgent {
 public:
  int checkSubscription(int, const QMX_String&, const QMX_String&, int, const unsigned char*,
                        QMX_String&) override {
    return Allowed;
  }
  bool changeLock(const QMX_String&, const QMX_String&, common::Buffer&, QMX_String&) override {
    return false;
  }
  std::unique_ptr<vosk::AuthorizationLock> createAuthorizationLock(
      const QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
      QMX_String& statusText) override {
    calls.push_back(service.c_str());
    for (const auto& k : known) {
      if (k.first == service.c_str()) {
        return std::unique_ptr<vosk::AuthorizationLock>(
            new vosk::AuthorizationLock(k.second, op, entities));
      }
    }
    statusText = "unknown service";
    return nullptr;
  }
  std::vector<std::pair<std::string, int>> known;
  std::vector<std::string> calls;
};

struct Logged {
  std::vector<std::pair<int, std::string>> lines;
  SubscriberEntitlements::LogSink sink() {
    return [this](int sev, const QMX_String& t) { lines.emplace_back(sev, t.c_str()); };
  }
};

PermissionDataInfo record(const char* service, char op, std::vector<unsigned long> pes) {
  PermissionDataInfo r;
  r.serviceName = service;
  r.permissionOperator = op;
  for (unsigned long pe : pes) r.peList.push_back(pe);
  return r;
}

// The encoded lock of one description, made the way the library does.
std::string encoded(int id, char op, std::vector<unsigned long> pes) {
  common::QMX_Vector<unsigned long> list;
  for (unsigned long pe : pes) list.push_back(pe);
  vosk::AuthorizationLock lock(id, op, list);
  vosk::AuthorizationLockData data;
  vosk::AuthorizationLockStatus status;
  EXPECT_EQ(lock.getLock(data, status), vosk::AuthorizationLockData::LockSuccess);
  return std::string(reinterpret_cast<const char*>(data.c_lockData()),
                     static_cast<size_t>(data.size()));
}

std::string bytes(const common::Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getSize()));
}

const char kServices[] =
    "Services\\IDN\\serviceId = 256\n"
    "Services\\TOP\\serviceId = 65535\n"
    "Services\\OVER\\serviceId = 65536\n"
    "Services\\ZERO\\serviceId = 0\n"
    "Services\\NEG\\serviceId = -1\n"
    "Services\\BARE\\feedName = \"IDN\"\n";

TEST(SubscriberLocks, ServiceIdComesFromTheServiceTree) {
  SessionWorld world(kServices);
  EXPECT_EQ(SubscriberEntitlements::readServiceIdFromConfiguration("IDN"), 256);
  EXPECT_EQ(SubscriberEntitlements::readServiceIdFromConfiguration("OVER"), 65536);
  EXPECT_EQ(SubscriberEntitlements::readServiceIdFromConfiguration("NONE"), 0);
}

// Without an agent each record's lock is made from its service's configured
// id, which must lie within 1..65535. No check needs the lock then: a service
// without an id gives none and says nothing (every image of a recovery would
// log an Error with no reason); an id written out of range, 0 included, is
// said once, as a Warning naming the setting.
TEST(SubscriberLocks, WithoutAnAgentTheConfiguredIdMakesTheLock) {
  SessionWorld world(kServices);
  struct Row {
    int line;
    const char* service;
    bool made;
    std::vector<std::pair<int, std::string>> logged;  // over two conversions
  };
  const Row rows[] = {
      {__LINE__, "IDN", true, {}},
      {__LINE__, "TOP", true, {}},  // the largest id
      {__LINE__,
       "OVER",
       false,  // one past it
       {{2,
         "Services\\OVER\\serviceId 65536 is not a service id (1 to 65535): items of the "
         "service carry no lock"}}},
      {__LINE__,
       "ZERO",
       false,  // written out as 0: no service id either
       {{2,
         "Services\\ZERO\\serviceId 0 is not a service id (1 to 65535): items of the service "
         "carry no lock"}}},
      {__LINE__,
       "NEG",
       false,
       {{2,
         "Services\\NEG\\serviceId -1 is not a service id (1 to 65535): items of the service "
         "carry no lock"}}},
      {__LINE__, "BARE", false, {}},  // a tree without the key: no id
      {__LINE__, "NONE", false, {}},  // no tree
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Logged log;
    SubscriberEntitlements ent({true, true, true}, nullptr, log.sink());
    PermissionDataInfo rec = record(r.service, '|', {7, 3});
    common::QMX_Vector<const PermissionDataInfo*> records;
    records.push_back(&rec);
    for (int round = 0; round < 2; ++round) {
      common::Buffer lock(reinterpret_cast<const unsigned char*>("old"), 3);
      EXPECT_EQ(ent.convertPermissionStructureToAccessLock(records, &lock), r.made);
      if (r.made) {
        const int id = SubscriberEntitlements::readServiceIdFromConfiguration(r.service);
        EXPECT_EQ(bytes(lock), encoded(id, '|', {3, 7}));
      } else {
        EXPECT_EQ(bytes(lock), "old");  // untouched
      }
    }
    EXPECT_EQ(log.lines, r.logged);
  }
}

TEST(SubscriberLocks, NoRecordsMakeNoLock) {
  SessionWorld world(kServices);
  LockingAgent agent;
  SubscriberEntitlements ent({true, true, true}, &agent);
  common::QMX_Vector<const PermissionDataInfo*> none;
  common::Buffer lock;
  EXPECT_FALSE(ent.convertPermissionStructureToAccessLock(none, &lock));
  EXPECT_EQ(lock.getSize(), 0);
  EXPECT_TRUE(agent.calls.empty());
}

TEST(SubscriberLocks, SeveralRecordsAreCombinedInTheirOrder) {
  SessionWorld world(kServices);
  LockingAgent agent;
  agent.known = {{"A", 10}, {"B", 11}, {"C", 12}};
  Logged log;
  SubscriberEntitlements ent({true, true, true}, &agent, log.sink());
  PermissionDataInfo a = record("A", '|', {1, 2});
  PermissionDataInfo b = record("B", '&', {5});
  PermissionDataInfo c = record("C", '|', {9, 8});
  common::QMX_Vector<const PermissionDataInfo*> records;
  records.push_back(&a);
  records.push_back(&b);
  records.push_back(&c);
  common::Buffer lock;
  ASSERT_TRUE(ent.convertPermissionStructureToAccessLock(records, &lock));
  EXPECT_EQ(agent.calls, (std::vector<std::string>{"A", "B", "C"}));

  common::QMX_Vector<vosk::AuthorizationLockData> parts;
  for (const std::string& e :
       {encoded(10, '|', {1, 2}), encoded(11, '&', {5}), encoded(12, '|', {8, 9})}) {
    std::string copy = e;
    parts.push_back(vosk::AuthorizationLockData(reinterpret_cast<unsigned char*>(&copy[0]),
                                                static_cast<int>(copy.size())));
  }
  vosk::AuthorizationLockData want;
  vosk::AuthorizationLockStatus status;
  ASSERT_EQ(want.combineLock(parts, status), vosk::AuthorizationLockData::LockSuccess);
  EXPECT_EQ(bytes(lock), std::string(reinterpret_cast<const char*>(want.c_lockData()),
                                     static_cast<size_t>(want.size())));
  EXPECT_TRUE(log.lines.empty());
}

// The failure line names the step that failed. A later record whose
// service has no id gives no lock at all, without a line (no step failed).
TEST(SubscriberLocks, TheFailureLineNamesTheStepReached) {
  SessionWorld world(kServices);
  {
    Logged log;
    SubscriberEntitlements ent({true, true, true}, nullptr, log.sink());
    PermissionDataInfo first = record("IDN", '|', {1});
    PermissionDataInfo second = record("NONE", '|', {2});
    common::QMX_Vector<const PermissionDataInfo*> records;
    records.push_back(&first);
    records.push_back(&second);
    common::Buffer lock(reinterpret_cast<const unsigned char*>("old"), 3);
    EXPECT_FALSE(ent.convertPermissionStructureToAccessLock(records, &lock));
    EXPECT_EQ(bytes(lock), "old");
    EXPECT_TRUE(log.lines.empty());
  }
  {
    LockingAgent agent;
    Logged log;
    SubscriberEntitlements ent({true, true, true}, &agent, log.sink());
    PermissionDataInfo unknown = record("X", '|', {1});
    common::QMX_Vector<const PermissionDataInfo*> records;
    records.push_back(&unknown);
    common::Buffer lock;
    EXPECT_FALSE(ent.convertPermissionStructureToAccessLock(records, &lock));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "Failure, createAuthorizationLock() - unknown service\n");
  }
}

// An access object that knows only the login (what every access must
// provide): every check it is asked refuses.
struct LoginOnlyAccess : EntitlementAgentAccess {
  void initAuthorizationUsageLogging(const QMX_String&, unsigned) override {}
  common::Handle* login(common::EventQueue&, const common::StandardPrincipalIdentity&,
                        common::Client&) override {
    return nullptr;
  }
  bool readAgentEvent(const common::Event&, AgentEventStatus&,
                      common::StandardPrincipalIdentity&) const override {
    return false;
  }
};

// An access that answers from a script and records the login handle asked.
struct ScriptedAccess : LoginOnlyAccess {
  int32_t checkSubscription(common::Handle* login, int usage, const QMX_String& service,
                            const QMX_String& item, int lockLength, const unsigned char*,
                            QMX_String& statusText) override {
    seen.push_back(login);
    lastUsage = usage;
    lastLockLength = lockLength;
    statusText = std::string("said " + std::to_string(answer)).c_str();
    (void)service;
    (void)item;
    return answer;
  }
  int32_t answer = 0;
  int lastUsage = -1;
  int lastLockLength = -1;
  std::vector<common::Handle*> seen;
};

TEST(SubscriberLocks, AgentChecksAllowOnlyOnAnExplicitAllow) {
  auto* login = reinterpret_cast<common::Handle*>(0x1234);
  ScriptedAccess access;
  EntitlementAgentCheck check(access, login);
  QMX_String text;
  for (int32_t answer : {0, 1, 2, -1}) {
    SCOPED_TRACE(answer);
    access.answer = answer;
    const int result = check.checkSubscription(2, "S", "I", 0, nullptr, text);
    EXPECT_EQ(result,
              answer == 0 ? SubscriptionCheckAgent::Allowed : SubscriptionCheckAgent::Denied);
  }
  EXPECT_EQ(access.seen, std::vector<common::Handle*>(4, login));
  EXPECT_EQ(access.lastUsage, 2);

  // With nothing behind it but a login, an access refuses every check.
  LoginOnlyAccess bare;
  EXPECT_EQ(bare.checkSubscription(login, 0, "S", "I", 0, nullptr, text), 1);
  EXPECT_FALSE(std::string(text.c_str()).empty());
  EXPECT_EQ(bare.checkPublication(login, 0, "S", "I", text), 1);
  common::QMX_Vector<unsigned long> pes;
  EXPECT_EQ(bare.createAuthorizationLock("S", '|', pes, text), nullptr);
  common::Buffer lock;
  EXPECT_FALSE(bare.changeLock("S", "T", lock, text));
}

// The entitlement client's own access before any login: no agent, so the
// checks refuse instead of reaching for one.
TEST(SubscriberLocks, TheClientsAccessWithoutALoginRefuses) {
  std::unique_ptr<EntitlementAgentAccess> access = EntitlementAgentAccess::create();
  ASSERT_NE(access, nullptr);
  QMX_String text;
  const unsigned char lock[] = {1, 2, 3};
  EXPECT_EQ(access->checkSubscription(nullptr, 0, "S", "I", 3, lock, text), 1);
  EXPECT_EQ(access->checkPublication(nullptr, 0, "S", "I", text), 1);
  common::QMX_Vector<unsigned long> pes;
  EXPECT_EQ(access->createAuthorizationLock("S", '|', pes, text), nullptr);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

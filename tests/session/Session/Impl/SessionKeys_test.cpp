// Every key of the session's tables (its own and Control\Entitlements),
// walked through the session's own reader as the session is made: its
// default, its bounds, a bad value.
#include <string>

#include "session_test_util.h"
#include "support/KeyTableWalk.h"

namespace qmx {
namespace sessionLayer {
namespace {

TEST(SessionKeysTest, EveryKeyGetsWhatItsRowSays) {
  test::KeyCaseRunner<SessionConfig> run = [](const std::string&, const test::KeyLines& keys,
                                              const auto& check) {
    std::string cfg = "Sessions\\S\\connectionList = \"\"\n";
    for (const auto& k : keys) cfg += "Sessions\\S\\" + k.first + " = " + k.second + "\n";
    test::SessionWorld world(cfg);
    SessionImpl* session = SessionTestAccess::createUnstarted("S");
    check(&session->getConfig(), "");
    SessionTestAccess::destroyUnstarted(session);
  };
  test::walkKeyTable(sessionKeys(), run);
}

TEST(SessionKeysTest, EveryEntitlementKeyGetsWhatItsRowSays) {
  test::KeyCaseRunner<EntitlementConfig> run = [](const std::string&, const test::KeyLines& keys,
                                                  const auto& check) {
    std::string cfg = "Sessions\\S\\connectionList = \"\"\n";
    for (const auto& k : keys) cfg += "Control\\Entitlements\\" + k.first + " = " + k.second + "\n";
    // In a folder of its own: a usage path written is made as a folder.
    test::TestWorld world(cfg);
    SessionImpl* session = SessionTestAccess::createUnstarted("S");
    check(&session->getEntitlementConfig(), "");
    SessionTestAccess::destroyUnstarted(session);
  };
  test::walkKeyTable(entitlementKeys(), run);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

// The create operations' check of the configured connection types: which
// types serve each market-data event source, which it only tolerates, and
// the texts it logs when it refuses.
#include <string>
#include <vector>

#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using Kind = SessionImpl::FactoryKind;
using test::SessionWorld;

// A session whose connection list holds `types` in order, as connections
// C0, C1, ... (a null type: a connection tree without "connectionType").
std::string configFor(const std::vector<const char*>& types) {
  std::string list;
  std::string trees;
  for (size_t i = 0; i < types.size(); ++i) {
    std::string name = "C" + std::to_string(i);
    list += (i ? "," : "") + name;
    trees += "Connections\\" + name + "\\reconnect = true\n";
    if (types[i] != nullptr) {
      trees += "Connections\\" + name + "\\connectionType = \"" + types[i] + "\"\n";
    }
  }
  return "Sessions\\S\\connectionList = \"" + list + "\"\n" + trees;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& needle) {
  for (const std::string& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

const char kSubNone[] =
    "To create MarketDataSubscriber requires at least one subcription connection : ZEW, LUME3, "
    "PEXED or SDOV";
const char kSubLynx[] = "Illegal attempt to create MarketDataSubscriber using LYNX connection type";

TEST(SessionFactories, ConnectionTypeChecks) {
  struct Row {
    int line;
    Kind kind;
    std::vector<const char*> types;
    bool ok;
    std::vector<std::string> logged;  // parts of the one line a refusal logs
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, Kind::Subscriber, {"PEXED"}, true, {}},
    {__LINE__, Kind::Subscriber, {"pexed"}, true, {}},                              // case ignored
    {__LINE__, Kind::Subscriber, {"PEXED_MP", "SDOV"}, true, {}},                   // serving after accepted
    {__LINE__, Kind::Subscriber, {}, false, {kSubNone}},                              // empty list
    {__LINE__, Kind::Subscriber, {"PEXED_MP", "QZ"}, false, {kSubNone}},              // accepted only
    {__LINE__, Kind::Subscriber, {"PEXED", "LYNX"}, false,                          // refused at LYNX though PEXED serves
        {kSubLynx, "Connection name: C1", "Connection type: LYNX"}},
    {__LINE__, Kind::Subscriber, {nullptr}, false,                                  // no type: empty after the label
        {kSubLynx, "Connection name: C0", "Connection type: "}},
    {__LINE__, Kind::ManagedPublisher, {"PEXED", "PEXED_MP"}, true, {}},
    {__LINE__, Kind::ManagedPublisher, {"PEXED"}, false,
        {"To create ManagedPublisher requires an PEXED_MP connection"}},
    {__LINE__, Kind::UnmanagedPublisher, {"lume3"}, true, {}},
    {__LINE__, Kind::UnmanagedPublisher, {"PEXED", "LYNX_PROV"}, false,
        {"Illegal attempt to create MarketDataUnmanagedPublisher using LYNX connection type"}},
    {__LINE__, Kind::UnmanagedPublisher, {"SDOV"}, false,
        {"To create MarketDataUnmanagedPublisher requires at least one LUME3 connection"}},
    {__LINE__, Kind::Contributor, {"SDOV", "PEXED"}, true, {}},
    {__LINE__, Kind::Contributor, {"QZ"}, false,
        {"To create MarketDataContributor requires at least one LUME3 or PEXED connection"}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SessionWorld world(configFor(r.types));
    SessionImpl* s = SessionTestAccess::createUnstarted("S");
    world.takeLog();
    EXPECT_EQ(s->checkConnectionTypes(r.kind), r.ok);
    std::vector<std::string> lines = world.takeLogTexts();
    if (r.ok) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      for (const std::string& part : r.logged) EXPECT_TRUE(anyLineHas(lines, part)) << lines[0];
    }
    SessionTestAccess::destroyUnstarted(s);
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

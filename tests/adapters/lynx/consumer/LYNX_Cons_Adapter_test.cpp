// The consumer adapter's rules: which adapter serves a session (singleton
// or one per session, throughput and latency mode), the pool keys in either
// spelling, and a pool node that is not a tree.
#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/conn_test_util.h"

namespace {

namespace sl = qmx::sessionLayer;
using Adapter = sl::LYNX_Cons_Adapter;
using qmx::common::EventSourceFactory;
using qmx::common::QMX_String;

// Makes a distinct, non-null address for each n from 1 up, such as 64 for 1 and 128 for 2. No
// object lives there, so the pointer may be compared but must never be dereferenced.
const EventSourceFactory* session(int n) {
  return reinterpret_cast<const EventSourceFactory*>(static_cast<uintptr_t>(n) * 64);
}

TEST(LynxConsAdapterRules, SingletonOrOnePerSessionAndLatencyConflicts) {
  const int New = sl::AdapterSkeleton::kNewAdapter;
  const int Refuse = sl::AdapterSkeleton::kRefuseAdapter;
  struct Case {
    const char* what;
    // Each entry pairs the session an adapter serves with whether it runs in latency mode.
    std::vector<Adapter::Listed> listed;
    bool singleton;
    int session;
    bool latency;
    // Either an index into listed or one of the two constants: with sessions 1 and 2 listed and
    // one adapter per session, session 2 gets index 1.
    int expected;
  } cases[] = {
      {"first adapter", {}, true, 1, false, New},
      {"first adapter, latency", {}, true, 1, true, New},
      {"throughput sessions share", {{session(1), false}}, true, 2, false, 0},
      {"the same session again", {{session(1), true}}, true, 1, true, 0},
      {"latency beside another session", {{session(1), false}}, true, 2, true, Refuse},
      {"throughput beside a latency one", {{session(1), true}}, true, 2, false, Refuse},
      {"one per session: none yet", {{session(1), false}}, false, 2, false, New},
      {"one per session: its own", {{session(1), false}, {session(2), true}}, false, 2, true, 1},
      {"one per session: latency beside others", {{session(1), false}}, false, 2, true, New},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Adapter::chooseAdapter(c.listed, c.singleton, session(c.session), c.latency),
              c.expected)
        << c.what;
  }
}

class PoolKeys : public ::testing::Test {
 protected:
  // The two spellings of increment hold different values, 300 and 700, so the result shows which
  // one was read. RespMsgPool has no increment at all, which leaves that field to its default.
  PoolKeys()
      : world_(
            "Control\\MessagePools\\VELItemEventPool\\InitialSize = 50\n"
            "Control\\MessagePools\\VELItemEventPool\\increment = 300\n"
            "Control\\MessagePools\\VELItemEventPool\\Increment = 700\n"
            "Control\\MessagePools\\VELItemEventPool\\resetEventCreationTime = true\n"
            "Control\\MessagePools\\RespMsgPool\\maximumSize = 5\n"
            "Control\\MessagePools\\RespMsgPool\\InitialSize = 8\n") {}
  // Gives null both for a missing node and for one that is not a tree, so the cast happens only
  // after the type check.
  const qmx::config::ConfigTree* node(const char* name) {
    // Where the adapter looks: the context's default namespace.
    std::string path = std::string(qmx::common::Context::getDefaultNamespace().c_str()) +
                       "\\Control\\MessagePools\\" + name;
    const qmx::config::ConfigNode* n =
        world_.database()->getConfigTree()->getNode(QMX_String(path.c_str()));
    return n != nullptr && n->getType() == qmx::config::treeNode
               ? static_cast<const qmx::config::ConfigTree*>(n)
               : nullptr;
  }
  qmx::test::ConnWorld world_;
};

TEST_F(PoolKeys, TheLowerCaseSpellingWinsAndTheCapitalOneStandsIn) {
  // Without this check a wrong path would give null for each row, and the failures would look like
  // a fault in reading the keys.
  ASSERT_NE(node("VELItemEventPool"), nullptr);
  struct Case {
    const char* node;
    // Also selects the defaults passed in: 10000 and 10000 for an event pool, 10 and 1 for the
    // others.
    bool eventPool;
    long initial, increment, maximum;
    bool reset;
  } cases[] = {
      // Only "InitialSize": it is read; "increment" wins over "Increment".
      {"VELItemEventPool", true, 50, 300, 0, true},
      {"RespMsgPool", false, 8, 1, 5, false},
      // No node: the defaults.
      {"GenericMsgPool", false, 10, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    // For RespMsgPool the defaults are 10 and 1: InitialSize replaces the 10 with 8, and the
    // increment stays 1. Its maximum of 5 is below that initial size, and both are expected back
    // as configured, with neither adjusted to the other.
    sl::LYNX_Cons_PoolSettings s = Adapter::readPoolSettings(node(c.node), c.eventPool ? 10000 : 10,
                                                             c.eventPool ? 10000 : 1, c.eventPool);
    EXPECT_EQ(s.initialSize, c.initial);
    EXPECT_EQ(s.increment, c.increment);
    EXPECT_EQ(s.maximumSize, c.maximum);
    EXPECT_EQ(s.reset, c.reset);
  }
}

}  // namespace

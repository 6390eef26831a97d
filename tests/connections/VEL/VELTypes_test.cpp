// Every concrete command and interest spec reports its own type number after
// construction, copy construction, assignment and clone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"

namespace qmx {
namespace sessionLayer {
namespace {

// The four types seen through one object: built, copied, assigned to, cloned.
struct Types {
  int64_t built, copied, assigned, cloned;
};

template <class C, class... Args>
Types cmdTypes(Args... args) {
  C a(args...);
  C b(a);
  C c(args...);
  c = a;
  std::unique_ptr<common::Cmd> d(a.clone());
  return {a.getCmdType(), b.getCmdType(), c.getCmdType(), d->getCmdType()};
}

template <class S, class... Args>
Types specTypes(Args... args) {
  S a(args...);
  S b(a);
  S c(args...);
  c = a;
  std::unique_ptr<common::InterestSpec> d(a.clone());
  return {a.getInterestSpecType(), b.getInterestSpecType(), c.getInterestSpecType(),
          d->getInterestSpecType()};
}

struct TypeCase {
  const char* name;
  std::function<Types()> run;
  int64_t expected;
};

TEST(VELTypesTest, EveryCommandAndInterestSpecKeepsItsTypeThroughCopies) {
  const TypeCase cases[] = {
      {"VELClientSessionCmd", [] { return cmdTypes<VELClientSessionCmd>(); }, 0},
      {"VELSolicitedItemCmd", [] { return cmdTypes<VELSolicitedItemCmd>(true); }, 1},
      {"VELItemCmd", [] { return cmdTypes<VELItemCmd>(false); }, 2},
      {"VELHandleItemCmd", [] { return cmdTypes<VELHandleItemCmd>(true); }, 3},
      {"VELItemIntSpec", [] { return specTypes<VELItemIntSpec>(true); }, 120},
      {"VELClientSessionIntSpec", [] { return specTypes<VELClientSessionIntSpec>(); }, 121},
      {"VELClientSessionListenerIntSpec",
       [] { return specTypes<VELClientSessionListenerIntSpec>(); }, 122},
      {"VELCmdErrorIntSpec", [] { return specTypes<VELCmdErrorIntSpec>(); }, 123},
      {"VELConnectionIntSpec", [] { return specTypes<VELConnectionIntSpec>(); }, 124},
      {"VELListenerConnectionIntSpec", [] { return specTypes<VELListenerConnectionIntSpec>(); },
       125},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Types t = c.run();
    EXPECT_EQ(t.built, c.expected);
    EXPECT_EQ(t.copied, c.expected);
    EXPECT_EQ(t.assigned, c.expected);
    EXPECT_EQ(t.cloned, c.expected);
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

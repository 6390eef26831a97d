#include "events/Component/Component.h"

#include <gtest/gtest.h>

#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace {

using common::ComponentName;
using common::QMX_String;

int g_deleted = 0;

class Passive : public common::PassiveComponent {
 public:
  using PassiveComponent::PassiveComponent;
  ~Passive() override { ++g_deleted; }
  bool init() override { return ready_ = true; }
  bool isInitialized() const override { return ready_; }

 private:
  bool ready_ = false;
};

class Active : public common::ActiveComponent {
 public:
  using ActiveComponent::ActiveComponent;
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override { ++shutdowns; }
  bool waitForInitialized(long) override { return true; }
  int shutdowns = 0;
};

TEST(Component, KeepsACopyOfTheNameAndTheBorrowedTree) {
  const auto* tree = reinterpret_cast<const config::ConfigTree*>(0x1000);
  common::Component* c;
  {
    ComponentName name(QMX_String("Sess::Primary"));
    c = new Active(name, tree);
  }  // the component holds its own copy
  EXPECT_STREQ(c->getComponentName().getFullName().c_str(), "Sess::Primary");
  EXPECT_STREQ(c->getComponentName().getName().c_str(), "Primary");
  EXPECT_EQ(c->getConfigTree(), tree);
  EXPECT_EQ(c->referenceCount(), 0);
  delete c;

  Passive p(ComponentName(QMX_String("Logger")), nullptr);
  EXPECT_STREQ(p.getComponentName().getFullName().c_str(), "Default::Logger");
  EXPECT_EQ(p.getConfigTree(), nullptr);
  EXPECT_FALSE(p.isInitialized());
  EXPECT_TRUE(p.init());
  EXPECT_TRUE(p.isInitialized());
}

TEST(Component, LastReleaseDisposesThroughTheVirtualDestructor) {
  g_deleted = 0;
  {
    support::SmartPtr<common::Component> a(new Passive(ComponentName(QMX_String("A")), nullptr));
    support::SmartPtr<common::Component> b(a);
    EXPECT_EQ(a->referenceCount(), 2);
    a = support::SmartPtr<common::Component>();
    EXPECT_EQ(g_deleted, 0);
  }
  EXPECT_EQ(g_deleted, 1);
}

}  // namespace
}  // namespace qmx

// The provider's interest specs as values: the handle is shared, the
// listener name is each spec's own.
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"

#include <gtest/gtest.h>

#include <memory>

namespace qmx {
namespace sessionLayer {
namespace {

TEST(VELClientSessionIntSpecTest, CopiesShareTheHandleAndSetItIndependently) {
  common::Handle h1, h2;
  VELClientSessionIntSpec spec;
  EXPECT_EQ(spec.getClientSessionHandle(), nullptr);
  spec.setClientSessionHandle(&h1);
  std::unique_ptr<common::InterestSpec> clone(spec.clone());
  auto* copy = static_cast<VELClientSessionIntSpec*>(clone.get());
  VELClientSessionIntSpec assigned;
  assigned = spec;
  EXPECT_EQ(copy->getClientSessionHandle(), &h1);
  EXPECT_EQ(assigned.getClientSessionHandle(), &h1);
  copy->setClientSessionHandle(&h2);
  EXPECT_EQ(spec.getClientSessionHandle(), &h1);
}

template <class S>
class VELListenerSpecTest : public ::testing::Test {};
using ListenerSpecs =
    ::testing::Types<VELClientSessionListenerIntSpec, VELListenerConnectionIntSpec>;
TYPED_TEST_SUITE(VELListenerSpecTest, ListenerSpecs);

TYPED_TEST(VELListenerSpecTest, NameIsOwnedByEachSpec) {
  TypeParam spec;
  EXPECT_EQ(spec.getListenerName().length(), 0u);
  {
    common::QMX_String name("Listener1, Listener2");
    spec.setListenerName(name);
  }  // the caller's string is gone
  std::unique_ptr<common::InterestSpec> clone(spec.clone());
  auto* cloned = static_cast<TypeParam*>(clone.get());
  TypeParam assigned;
  assigned = spec;
  spec.setListenerName("Other");
  EXPECT_STREQ(cloned->getListenerName().c_str(), "Listener1, Listener2");
  EXPECT_STREQ(assigned.getListenerName().c_str(), "Listener1, Listener2");
  EXPECT_NE(cloned->getListenerName().c_str(), spec.getListenerName().c_str());
  EXPECT_EQ(clone->getInterestSpecType(), spec.getInterestSpecType());
}

TYPED_TEST(VELListenerSpecTest, SelfAssignmentAndSelfSetKeepTheNameAndItsReference) {
  TypeParam spec;
  spec.setListenerName("Listener1");
  const common::QMX_String& name = spec.getListenerName();
  const char* text = name.c_str();
  spec.setListenerName(spec.getListenerName());
  TypeParam& self = spec;
  spec = self;
  EXPECT_EQ(&name, &spec.getListenerName());
  EXPECT_EQ(name.c_str(), text);
  EXPECT_STREQ(name.c_str(), "Listener1");
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

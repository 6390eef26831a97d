// The session layer's package: one per context, shared by reference count.
#include <memory>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidUsageException.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

TEST(SessionLayerPackage, CountsItsUsers) {
  test::SessionWorld world("Sessions\\S\\connectionList = \"\"\n");
  SessionLayerPackageClass* p = SessionLayerPackageClass::initialize();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->getName().c_str()), "SessionCore Package");
  EXPECT_EQ(std::string(p->getVersion().c_str()), "6.4");
  EXPECT_EQ(p->getShutdownOrder(), 1u);
  EXPECT_EQ(common::ContextInt::getPackage("SessionCore Package"), p);
  // A session and a handler on it take one reference each.
  SessionImpl* s = SessionTestAccess::createUnstarted("S");
  {
    test::RecordingHandler h(s);
    EXPECT_EQ(p->getRefCount(), 3);
  }
  EXPECT_EQ(p->getRefCount(), 2);
  SessionTestAccess::destroyUnstarted(s);
  EXPECT_EQ(p->getRefCount(), 1);
  // Identifiers of publishers and contributors start at 1.
  EXPECT_EQ(p->getIdGenerator().next(), 1);
  EXPECT_EQ(p->getIdGenerator().next(), 2);
  EXPECT_TRUE(p->uninitialize());
}

// The context destroys the package nobody uses when it shuts down; the next
// context's first user builds and registers a new one.
TEST(SessionLayerPackage, BuiltAgainAfterTheContextDestroyedIt) {
  {
    test::SessionWorld world("");
    SessionLayerPackageClass* p = SessionLayerPackageClass::initialize();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getIdGenerator().next(), 1);
    p->uninitialize();
  }
  EXPECT_EQ(common::ContextInt::_sessionLayerPackageClassPtr, nullptr);
  test::SessionWorld world("");
  SessionLayerPackageClass* p = SessionLayerPackageClass::initialize();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getRefCount(), 1);
  EXPECT_EQ(common::ContextInt::getPackage("SessionCore Package"), p);
  EXPECT_EQ(p->getIdGenerator().next(), 1);
  p->uninitialize();
}

TEST(SessionLayerPackage, NoContextNoPackage) {
  EXPECT_EQ(SessionLayerPackageClass::initialize(), nullptr);
  EXPECT_THROW(Session::acquire("S", nullptr), common::InvalidUsageException);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

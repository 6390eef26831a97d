// Item closures and their pool: renewal, the token that answers, token
// values that stop resolving once the closure goes back, one live manager.
#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"

#include <gtest/gtest.h>

#include "pexedmp_unit_util.h"

namespace sl = qmx::sessionLayer;
using sl::PEXED_MP_AdapterClosure;
using sl::PEXED_MP_AdapterClosureMgr;
using sl::RequestTokenTable;

namespace {

// The members are built in declaration order and destroyed in reverse, so the logger and the
// client exist before the manager that takes them and outlive it. Keep mgr_ last.
class ClosureMgrTest : public ::testing::Test {
 protected:
  // The manager needs the client at construction and the client needs the manager's address, so
  // the second half of the link is set in the body, once mgr_ exists.
  ClosureMgrTest() : mgr_(nullptr, logger_, client_) { client_.mgr = &mgr_; }
  mptest::RecordingLogger logger_;
  mptest::ClosureClient client_;
  PEXED_MP_AdapterClosureMgr mgr_;
};

TEST_F(ClosureMgrTest, ARenewedClosureIsFreshWhateverItsStateWhenItCameBack) {
  PEXED_MP_AdapterClosure* c = mgr_.allocatePEXED_MP_AdapterClosure();
  ASSERT_NE(c, nullptr);
  c->_itemName = "IBM.N";
  c->_serviceName = "SVC";
  c->createStreamItemRequestToken("FEED", 3, 11);
  c->createSnapshotItemRequestToken("FEED", 3, 12);
  c->_tag = 12;
  c->_imageTag = 11;
  c->_closed = c->_imagePublished = c->_imageNeeded = c->_streaming = c->_pendingDestroy = true;
  c->_currentTokenKind = 1;
  c->setClosureType(PEXED_MP_AdapterClosure::MarketDataManagedPubItemClosure);

  // The call is made directly rather than through the pool, so the same object can be inspected
  // afterwards and each field set above is known to have been changed by renew() itself.
  c->renew();
  EXPECT_EQ(c->_streamToken, nullptr);
  EXPECT_EQ(c->_snapshotToken, nullptr);
  EXPECT_EQ(c->_itemName.length(), 0u);
  EXPECT_EQ(c->_serviceName.length(), 0u);
  EXPECT_EQ(c->_tag, 0);
  EXPECT_EQ(c->_imageTag, 0);
  EXPECT_FALSE(c->_closed || c->_imagePublished || c->_imageNeeded || c->_streaming ||
               c->_pendingDestroy);
  EXPECT_EQ(c->_currentTokenKind, 0);
  mgr_.disposeRecyclableObject(c);
}

TEST_F(ClosureMgrTest, TheCurrentTokenFollowsTheKindAndMayBeMissing) {
  PEXED_MP_AdapterClosure* c = mgr_.allocatePEXED_MP_AdapterClosure();
  const sl::ItemRequestToken* stream = c->createStreamItemRequestToken("FEED", 4, 21);
  EXPECT_EQ(stream->_clientItemTag, 21);
  EXPECT_EQ(stream->_clientSessionID, 4);
  EXPECT_EQ(std::string(stream->_feedServiceName.c_str()), "FEED");
  EXPECT_EQ(c->getItemRequestToken(), stream);
  // Kind 0 selects the stream token and 1 the snapshot token. With kind 1 and no snapshot token
  // the getter gives null; it does not fall back to the stream token.
  c->_currentTokenKind = 1;
  EXPECT_EQ(c->getItemRequestToken(), nullptr);  // no snapshot token yet
  const sl::ItemRequestToken* snap = c->createSnapshotItemRequestToken("FEED", 4, 22);
  EXPECT_EQ(c->getItemRequestToken(), snap);
  mgr_.disposeRecyclableObject(c);
}

// The application holds token values; once the closure is back in the pool
// they resolve to nothing, so a late publication cannot reach the tokens.
TEST_F(ClosureMgrTest, GivingAClosureBackRetiresTheValuesOfItsTokens) {
  PEXED_MP_AdapterClosure* c = mgr_.allocatePEXED_MP_AdapterClosure();
  sl::RequestToken* stream = c->createStreamItemRequestToken("F", 1, 1)->getApplicationToken();
  sl::RequestToken* snap = c->createSnapshotItemRequestToken("F", 1, 2)->getApplicationToken();
  // Both values must resolve while the closure is in use; otherwise the nulls after the disposal
  // would prove nothing.
  ASSERT_NE(RequestTokenTable::find(stream), nullptr);
  ASSERT_NE(RequestTokenTable::find(snap), nullptr);
  mgr_.disposeRecyclableObject(c);
  EXPECT_EQ(RequestTokenTable::find(stream), nullptr);
  EXPECT_EQ(RequestTokenTable::find(snap), nullptr);
}

TEST_F(ClosureMgrTest, OnlyOneManagerLivesAtATime) {
  EXPECT_EQ(PEXED_MP_AdapterClosureMgr::instance(), &mgr_);
  // The statement runs in a child process, so the failing check ends only the child and mgr_ stays
  // the live manager here. The last argument is a regular expression matched against the child's
  // error output, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        mptest::ClosureClient other;
        PEXED_MP_AdapterClosureMgr second(nullptr, logger_, other);
      },
      "QMX_VERIFY\\( !_pInstance \\) failed");
}

TEST(ClosureMgrLifetime, ANewManagerCanFollowADestroyedOne) {
  mptest::RecordingLogger logger;
  mptest::ClosureClient client;
  {
    // The inner block ends the first manager's life, and its destructor has to clear the instance
    // pointer, or constructing the second would fail the single-instance check.
    PEXED_MP_AdapterClosureMgr first(nullptr, logger, client);
  }
  EXPECT_EQ(PEXED_MP_AdapterClosureMgr::instance(), nullptr);
  PEXED_MP_AdapterClosureMgr second(nullptr, logger, client);
  EXPECT_EQ(PEXED_MP_AdapterClosureMgr::instance(), &second);
}

}  // namespace

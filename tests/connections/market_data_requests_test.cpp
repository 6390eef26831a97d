// The item subscription and its exclusion rule, the open request and its
// confirmations, and the pause and resume requests.
#include <gtest/gtest.h>

#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "conn_test_util.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QMX_String;
using support::SmartPtr;

// The text of the misuse exception `f` raises, or "" when it raises none.
template <class F>
std::string refusal(F f) {
  // Only the misuse exception is caught; another type would leave f and fail the test. The status
  // checks are EXPECTs, so the text is still returned for the caller to compare when one of them
  // fails.
  try {
    f();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(e.getStatus().getState(), 2);
    EXPECT_EQ(e.getStatus().getStatusCode(), 1);
    return e.getStatus().getStatusText().c_str();
  }
  return "";
}

// Walks one subscription through both directions of the rule. A non-empty subject is refused while
// a service or item name is set, and a non-empty name is refused while a subject is set. Empty
// values are accepted either way, and setting them is how a field is cleared.
TEST(MarketDataItemSubTest, SubjectAndNamesExcludeEachOther) {
  MarketDataItemSub s;
  EXPECT_EQ(s.getInterestSpecType(), 101);
  EXPECT_FALSE(s.isSnapshotReq() || s.getPermissionDataInterest() || s.getPauseResumeInterest());
  EXPECT_EQ(s.getFieldNames().size(), 0u);
  s.setServiceName("FEED");
  s.setItemName("IBM.N");
  EXPECT_EQ(refusal([&] { s.setSubject(""); }), "");  // empty counts as not set
  EXPECT_EQ(refusal([&] { s.setSubject("FEED.REC.IBM.N"); }),
            "Subject [FEED.REC.IBM.N] cannot be set. Service name [FEED] or item name [IBM.N] has "
            "already been set in class [MarketDataItemSub] in method [setSubject(...)]");
  // A refused call must leave the field as it was, so the subject is still empty.
  EXPECT_STREQ(s.getSubject().c_str(), "");
  // Clearing one of the two names isn't enough: IBM.N is still set, so the next subject is refused
  // as well.
  s.setServiceName("");
  EXPECT_NE(refusal([&] { s.setSubject("X.Y.Z"); }), "");  // the item name still excludes it
  s.setItemName("");
  // Both names are empty now, so the subject goes in and the rule turns round for the calls below.
  s.setSubject("X.Y.Z");
  EXPECT_EQ(refusal([&] { s.setServiceName("F"); }),
            "Service name [F] cannot be set. Subject [X.Y.Z] has already been set in class "
            "[MarketDataItemSub] in method [setServiceName(...)]");
  EXPECT_EQ(refusal([&] { s.setItemName("I"); }),
            "Item name [I] cannot be set. Subject [X.Y.Z] has already been set in class "
            "[MarketDataItemSub] in method [setItemName(...)]");
  EXPECT_EQ(refusal([&] { s.setItemName(""); }), "");
  EXPECT_STREQ(s.getItemName().c_str(), "");

  // A very long refused value gives a text of exactly 255 characters.
  std::string longName(400, 'L');
  // The value alone is longer than the limit, so the text has to be cut. The test fixes the length
  // at 255 characters, not counting a terminator.
  EXPECT_EQ(refusal([&] { s.setItemName(longName.c_str()); }).size(), 255u);
  // Names end at their first NUL.
  MarketDataItemSub t;
  const char raw[] = {'A', 'B', '\0', 'C'};
  t.setItemName(QMX_String(raw, 4));
  EXPECT_STREQ(t.getItemName().c_str(), "AB");
  EXPECT_EQ(t.getItemName().length(), 2u);
}

// Copies are made from a subscription with names and flags set. The flag that was left alone must
// remain false in the copy, which shows that the flags aren't mixed up.
TEST(MarketDataItemSubTest, CopiesAndClonesCarryEverything) {
  MarketDataItemSub s;
  s.setServiceName("FEED");
  s.setItemName("VOD.L");
  s.setSnapshotReq(true);
  s.setPauseResumeInterest(true);
  std::unique_ptr<common::InterestSpec> c(s.clone());
  auto* copy = static_cast<MarketDataItemSub*>(c.get());
  EXPECT_EQ(copy->getInterestSpecType(), 101);
  EXPECT_STREQ(copy->getServiceName().c_str(), "FEED");
  EXPECT_STREQ(copy->getItemName().c_str(), "VOD.L");
  EXPECT_TRUE(copy->isSnapshotReq());
  EXPECT_TRUE(copy->getPauseResumeInterest());
  EXPECT_FALSE(copy->getPermissionDataInterest());
  copy->setItemName("OTHER");
  EXPECT_STREQ(s.getItemName().c_str(), "VOD.L");
  MarketDataItemSub assigned;
  // Gives the target a subject before it receives names. Through the setters that combination
  // would be refused; assignment replaces all the fields together, so the old subject disappears
  // and no exception is raised.
  assigned.setSubject("A.B.C");
  assigned = s;  // no exclusion check on a copy
  EXPECT_STREQ(assigned.getSubject().c_str(), "");
  EXPECT_STREQ(assigned.getServiceName().c_str(), "FEED");
  assigned = assigned;
  EXPECT_STREQ(assigned.getServiceName().c_str(), "FEED");
}

// Provides one handle from the table with a handler attached, so that the tests can see a message
// find its handler through the handle and can count the references it holds.
class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest() {
    table_ = common::HandleTable::acquire();
    // The handler is attached through the HandleSetInt pointer; the tests then keep the handle as
    // a plain HandleInt.
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    handle_ = h;
  }
  // The tests compare against a count taken at their start, because the fixture itself already
  // holds a reference and the absolute number is of no interest.
  int32_t refs() const { return handle_->referenceCount(); }
  // Declared before the table and the handle, and so destroyed after them: the handle holds a bare
  // pointer to this object.
  test::StubHandler handler_;
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> handle_;
};

// The clone copies names and pointers by value and shares only the handle, on which it holds a
// reference of its own.
TEST_F(RequestsTest, OpenRequestCloneIsIndependentAndSharesTheHandle) {
  test::StubConnection a("A"), b("B");
  test::RecordingClient session;
  SmartPtr<MarketDataSubOpenReqMsg> open(new MarketDataSubOpenReqMsg);
  open->setServiceName("FEED");
  open->setItemName("IBM.N");
  open->setSector("REC");
  open->setRequestedServiceNameLength(12);
  open->setConnectionPtr(&a);
  open->setConnectionClientPtr(&session);
  open->setHandleInt(handle_);
  // Taken after open has received the handle, so the clone alone accounts for the one extra
  // reference.
  const int32_t base = refs();
  SmartPtr<MarketDataSubOpenReqMsg> copy = open->cloneMarketData();
  EXPECT_EQ(refs(), base + 1);
  EXPECT_EQ(copy->getMsgType(), 132);
  EXPECT_EQ(copy->referenceCount(), 1);
  EXPECT_STREQ(copy->getSector().c_str(), "REC");
  EXPECT_EQ(copy->getRequestedServiceNameLength(), 12);
  EXPECT_EQ(copy->getConnectionPtr(), &a);
  EXPECT_EQ(copy->getConnectionClientPtr(), &session);
  // No handler was set on open or on the copy; the pointer is found through the shared handle.
  EXPECT_EQ(copy->getEventSourceHandlerPtr(), &handler_);
  copy->setServiceName("OTHER");
  copy->setConnectionPtr(&b);
  EXPECT_STREQ(open->getServiceName().c_str(), "FEED");
  EXPECT_EQ(open->getConnectionPtr(), &a);
  // Dropping the only reference to the clone destroys it, and its hold on the handle must go with
  // it.
  copy.release();
  EXPECT_EQ(refs(), base);
}

// A confirmation has no event source until it is given a handle, and then reports the handler of
// that handle. The base message also takes its type number as a constructor argument.
TEST_F(RequestsTest, ConfirmationsGoToTheirHandlesHandler) {
  SmartPtr<SubOpenConfReplyMsg> plain(new SubOpenConfReplyMsg);
  EXPECT_EQ(plain->getMsgType(), 112);
  EXPECT_EQ(SubOpenConfReplyMsg(113).getMsgType(), 113);
  SmartPtr<MarketDataSubOpenConfReplyMsg> conf(new MarketDataSubOpenConfReplyMsg);
  EXPECT_EQ(conf->getMsgType(), 113);
  // Without a handle nobody takes it.
  EXPECT_FALSE(conf->hasEventSource());
  EXPECT_EQ(conf->getEventSourceHandlerPtr(), nullptr);
  int closure = 0;
  conf->setClosure(&closure);
  conf->setHandleInt(handle_);
  conf->setServiceName("FEED");
  EXPECT_TRUE(conf->hasEventSource());
  EXPECT_EQ(conf->getEventSourceHandlerPtr(), &handler_);
  EXPECT_EQ(conf->getClosure(), &closure);
}

TEST_F(RequestsTest, PauseAndResumeRequests) {
  test::RecordingClient session;
  int closure = 0;
  struct Row {
    int line;
    int32_t single;
    int32_t all;
  };
  // Taken before a message holds the handle: pause then adds one reference and its copy a second
  // one.
  const int32_t base = refs();
  SmartPtr<MarketDataItemPauseReqMsg> pause(new MarketDataItemPauseReqMsg);
  SmartPtr<MarketDataItemResumeReqMsg> resume(new MarketDataItemResumeReqMsg);
  SmartPtr<MarketDataItemPauseAllReqMsg> pauseAll(new MarketDataItemPauseAllReqMsg);
  SmartPtr<MarketDataItemResumeAllReqMsg> resumeAll(new MarketDataItemResumeAllReqMsg);
  EXPECT_EQ(pause->getMsgType(), 137);
  EXPECT_EQ(pauseAll->getMsgType(), 138);
  EXPECT_EQ(resume->getMsgType(), 139);
  EXPECT_EQ(resumeAll->getMsgType(), 140);
  EXPECT_FALSE(pause->hasEventSource());
  pause->setHandleInt(handle_);
  pause->setClosure(&closure);
  pause->setConnectionClientPtr(&session);
  {
    SmartPtr<MarketDataItemPauseReqMsg> copy = pause->clone();
    EXPECT_EQ(refs(), base + 2);
    EXPECT_EQ(copy->getMsgType(), 137);
    EXPECT_EQ(copy->getClosure(), &closure);
    EXPECT_EQ(copy->getConnectionClientPtr(), &session);
    EXPECT_EQ(copy->getEventSourceHandlerPtr(), &handler_);
  }
  // The inner block has ended and destroyed the copy, so only the reference held by pause is left.
  EXPECT_EQ(refs(), base + 1);
  // This message gets its handler directly and never has a handle. The clone must carry that
  // pointer too, and it is enough for hasEventSource to be true.
  resumeAll->setEventSourceHandlerPtr(&handler_);
  SmartPtr<MarketDataItemResumeAllReqMsg> allCopy = resumeAll->clone();
  EXPECT_EQ(allCopy->getMsgType(), 140);
  EXPECT_EQ(allCopy->getEventSourceHandlerPtr(), &handler_);
  EXPECT_TRUE(allCopy->hasEventSource());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

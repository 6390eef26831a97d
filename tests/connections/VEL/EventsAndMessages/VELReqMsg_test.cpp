// Request messages: one clone per connection, each patched and detached on
// its own; the release request carries its handler and connection.
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"

#include <gtest/gtest.h>

#include <string>

#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using message::LynxEncodedMsg;
using support::SmartPtr;
using test::WireMsg;

// Members are destroyed in reverse order, so handle_ lets go of its reference before world_ and
// app_, which it was made from, go away. Requests live in the test bodies and are gone before any
// of them.
class VELReqMsgTest : public ::testing::Test {
 protected:
  VELReqMsgTest() { handle_ = world_.handle(app_); }
  // A request as the consumer builds it: handle, owned wire copy, service.
  SmartPtr<VELReqMsg> build() {
    SmartPtr<VELReqMsg> req(new VELReqMsg());
    req->setHandleIntPtr(SmartPtr<common::HandleInt>(handle_));
    // With false the wrapper only points at wire_.msg; the copying setEncodedMsg() below is what
    // gives the request a wire message of its own.
    LynxEncodedMsg* source = LynxEncodedMsg::create(&wire_.msg, false);
    source->serviceName() = "FEED";
    req->setEncodedMsg(source, true);
    // A copying set leaves source with the caller, so it is destroyed here.
    source->destroy();
    return req;
  }

  test::RecordingApp app_;
  test::HandleWorld world_;
  SmartPtr<common::HandleSetInt> handle_;
  WireMsg wire_{LYNX_MC_REQUEST, LYNX_REQUEST_STREAMING};
};

TEST_F(VELReqMsgTest, ClonesShareTheHandleAndOwnTheirWireRequests) {
  SmartPtr<VELReqMsg> req = build();
  EXPECT_EQ(req->getMsgType(), VELReqMsgEnum);
  EXPECT_EQ(req->getEventSourceHandlerPtr(), &world_.handler());
  // Counted after build(), so the request's own reference is already in refs and the two clones
  // account for exactly the 2 added below.
  const int32_t refs = handle_->referenceCount();
  {
    SmartPtr<VELReqMsg> a = req->clone();
    SmartPtr<VELReqMsg> b = req->clone();
    EXPECT_EQ(handle_->referenceCount(), refs + 2);
    EXPECT_EQ(a->getHandleIntPtr().get(), handle_.get());
    a->getLynxKey()->serviceId = 11;  // patched per connection
    b->getLynxKey()->serviceId = 22;
    EXPECT_EQ(req->getLynxKey()->serviceId, 7);
    EXPECT_EQ(a->getLynxKey()->serviceId, 11);
    EXPECT_STREQ(b->getEncodedMsg()->serviceName().c_str(), "FEED");
    EXPECT_EQ(b->getEncodedMsg()->getItemGroup().length, 0u);
    for (VELReqMsg* r : {a.get(), b.get()}) {
      // The caller owns the detached message and must release it. The request's key is still read
      // after the detach, so detaching has to leave it readable: both sides give 11 for a and 22
      // for b.
      XnlMsg* detached = r->getEncodedMsg()->detachLynxMsg();  // owns its copy
      ASSERT_NE(detached, nullptr);
      EXPECT_EQ(detached->requestMsg.requestKey.serviceId, r->getLynxKey()->serviceId);
      lynxReleaseCopiedMsg(detached);
    }
  }
  EXPECT_EQ(handle_->referenceCount(), refs);
  // Its own handle member changes no count.
  req->setHandleIntPtr(req->getHandleIntPtr());
  EXPECT_EQ(handle_->referenceCount(), refs);
}

TEST_F(VELReqMsgTest, SetEncodedMsgCopiesIntoOneWrapperOrTakesOneOver) {
  SmartPtr<VELReqMsg> req = build();
  // Remembered to show that a copying set refills the wrapper the request already has.
  LynxEncodedMsg* wrapper = req->getEncodedMsg();
  WireMsg other(LYNX_MC_REQUEST, 0, "MSFT.O");
  LynxEncodedMsg* source = LynxEncodedMsg::create(&other.msg, false);
  source->serviceName() = "OTHER";
  source->setItemGroup("GRP", 3);
  req->setEncodedMsg(source, true);
  EXPECT_EQ(req->getEncodedMsg(), wrapper);  // reused
  EXPECT_STREQ(wrapper->serviceName().c_str(), "OTHER");
  // The service name travels with a copy, the item group does not: "GRP" was set on source, yet
  // the length here is 0.
  EXPECT_EQ(wrapper->getItemGroup().length, 0u);
  EXPECT_EQ(std::string(req->getLynxKey()->name.data, req->getLynxKey()->name.length), "MSFT.O");
  EXPECT_NE(wrapper->getLynxMsg(), &other.msg);
  // copy false: the request takes `source` and destroys its old wrapper
  // (ASan reports a leak or double free otherwise).
  req->setEncodedMsg(source, false);
  // The request now owns source, so the test no longer destroys it, and wrapper must not be used
  // from here on.
  EXPECT_EQ(req->getEncodedMsg(), source);
  // Treating the held wrapper as the old one to destroy would leave the request with a dangling
  // pointer.
  req->setEncodedMsg(source, false);  // the same one again: kept
  EXPECT_EQ(req->getEncodedMsg(), source);
}

TEST_F(VELReqMsgTest, KeyOnlyForAHeldWireRequest) {
  SmartPtr<VELReqMsg> empty(new VELReqMsg());
  EXPECT_EQ(empty->getLynxKey(), nullptr);
  EXPECT_EQ(empty->clone()->getEncodedMsg(), nullptr);
  // This message does carry a key, so the null below comes from its class not being a request.
  WireMsg refresh(LYNX_MC_REFRESH, LYNX_REFRESH_HAS_KEY);
  LynxEncodedMsg* source = LynxEncodedMsg::create(&refresh.msg, true);
  empty->setEncodedMsg(source, false);
  EXPECT_EQ(empty->getLynxKey(), nullptr);
}

TEST(VELConnectionReleaseReqMsgTest, CarriesItsHandlerAndConnectionWithoutOwningThem) {
  test::StubHandler handler;
  test::RecordingConnection connection("C1", Connection::LYNX);
  connection.incrementReference();
  {
    SmartPtr<VELConnectionReleaseReqMsg> m(new VELConnectionReleaseReqMsg());
    m->_pEventSourceHandler = &handler;
    m->_pConnection = &connection;
    EXPECT_EQ(m->getMsgType(), VELConnectionReleaseReqMsgEnum);
    EXPECT_TRUE(m->hasEventSource());
    EXPECT_EQ(m->getEventSourceHandlerPtr(), &handler);
  }
  // The 1 is the test's own reference: a message that kept one would leave 2, and one that
  // released a reference it never took would leave 0.
  EXPECT_EQ(connection.referenceCount(), 1);
  connection.decrementReference();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

// The client-session events through a real event queue, and the retirement
// of an accepted session when its inactive event is released.
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// Sets up a listener handle, a client-session handle and a connection that records deletion
// requests. Tests fill events with these, pass them through the queue or release them directly,
// then look at connection_->deletions to see whether and when the session was retired.
class VELClientSessionEventTest : public ::testing::Test {
 protected:
  VELClientSessionEventTest() {
    listener_ = world_.handle(app_);
    clientSession_ = world_.handle(app_);
    connection_ = new test::RecordingConnection("Listener1");
    // The fixture plays the adapter and holds one counted reference, given back in the destructor,
    // so releasing an event cannot delete connection_ during a test.
    connection_->incrementReference();  // the adapter's
    // At the deletion request the handle is already inactive and still held.
    connection_->onDeletion = [this](common::Handle* h) {
      // The fixture's own pointer accounts for one reference, so a count above 1 means another
      // holder still keeps the handle during the request.
      EXPECT_EQ(h, clientSession_.get());
      EXPECT_FALSE(clientSession_->isActive());
      EXPECT_GT(clientSession_->referenceCount(), 1);
    };
  }
  ~VELClientSessionEventTest() override { connection_->release(); }

  // Builds a fully filled inactive event. The caller must hand it to the queue or a SmartPtr,
  // since releasing it is what triggers the retirement.
  VELInactiveClientSessionEventImplMsg* inactive() {
    auto* m = new VELInactiveClientSessionEventImplMsg();
    SmartPtr<common::HandleInt> h(clientSession_);
    m->setHandleInt(h);
    m->setEventSourceHandler(&world_.handler());
    m->setLastEventFromEventStream(false);
    m->setConnection(connection_);
    m->setClientHostName("host1");
    m->setClientIPAddress("10.0.0.1");
    return m;
  }

  // Members are destroyed in reverse order, so the handles below go before the world and the
  // application they were made from.
  test::RecordingApp app_;
  test::HandleWorld world_;
  test::StandInSession session_;
  SmartPtr<common::HandleSetInt> listener_;
  SmartPtr<common::HandleSetInt> clientSession_;
  test::RecordingConnection* connection_;
};

// The event is addressed to the listener's handle and carries the new session's handle as data, so
// the application hears of the session through its listener registration.
TEST_F(VELClientSessionEventTest, ActiveEventNamesTheSessionAndItsListener) {
  auto* m = new VELActiveClientSessionEventImplMsg();
  SmartPtr<common::HandleInt> h(listener_);
  m->setHandleInt(h);
  m->setClientSessionHandle(clientSession_);
  m->setConnection(connection_);
  m->setClientHostName("host1");
  m->setClientIPAddress("10.0.0.1");
  EXPECT_EQ(m->getMsgType(), VELActiveClientSessionEventImplMsgEnum);
  // No handler was set on this message, yet it already reports the one belonging to the world its
  // handle came from.
  EXPECT_EQ(m->getEventSourceHandlerPtr(), &world_.handler());
  common::Event* kept = nullptr;
  app_.onEvent = [&](const common::Event& e) {
    const auto& ev = static_cast<const VELActiveClientSessionEvent&>(e);
    EXPECT_EQ(ev.getClientSessionHandle(), clientSession_->getApplicationHandle());
    EXPECT_STREQ(ev.getClientHostName().c_str(), "host1");
    EXPECT_STREQ(ev.getClientIPAddress().c_str(), "10.0.0.1");
    // The message was given no listener name; this one is the name connection_ was constructed
    // with.
    EXPECT_STREQ(ev.getListenerName().c_str(), "Listener1");
    kept = e.clone();
  };
  session_.putResponse(m);
  EXPECT_EQ(world_.drain(), 1);
  ASSERT_EQ(app_.types, std::vector<int32_t>{VELActiveClientSessionEventEnum});
  // clone() on an event returns the same object with one more reference, so m stays usable after
  // the queue has let go of it. The checks below depend on that, hence the ASSERT.
  ASSERT_EQ(kept, static_cast<common::Event*>(m));
  // Its copy for another receiver is unfilled.
  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  // cloneEventMsg(), unlike clone(), makes a separate message. For the active event it keeps the
  // types but no handle, handler or names.
  const auto* c = static_cast<const VELActiveClientSessionEventImplMsg*>(copy.get());
  EXPECT_EQ(c->getMsgType(), VELActiveClientSessionEventImplMsgEnum);
  EXPECT_EQ(c->getEventType(), VELActiveClientSessionEventEnum);
  EXPECT_FALSE(c->hasEventSource());
  EXPECT_EQ(c->getEventSourceHandlerPtr(), nullptr);
  EXPECT_EQ(c->getClientSessionHandle(), nullptr);
  EXPECT_EQ(c->getClientHostName().length(), 0u);
  EXPECT_EQ(c->getListenerName().length(), 0u);
  kept->destroy();
  // Releasing an active event for the last time must not ask for the session's deletion; that
  // belongs to the inactive event.
  EXPECT_TRUE(connection_->deletions.empty());
}

// Retirement is tied to the event's last release, not to its dispatch, so an application that
// keeps the event can delay it.
TEST_F(VELClientSessionEventTest, InactiveEventRetiresTheSessionAtItsLastRelease) {
  common::Event* kept = nullptr;
  app_.onEvent = [&](const common::Event& e) {
    const auto& ev = static_cast<const VELInactiveClientSessionEvent&>(e);
    EXPECT_STREQ(ev.getListenerName().c_str(), "Listener1");
    EXPECT_STREQ(ev.getClientHostName().c_str(), "host1");
    kept = e.clone();
  };
  session_.putResponse(inactive());
  EXPECT_EQ(world_.drain(), 1);
  EXPECT_EQ(app_.types, std::vector<int32_t>{VELInactiveClientSessionEventEnum});
  // The kept event holds the channel session back.
  EXPECT_TRUE(connection_->deletions.empty());
  EXPECT_TRUE(clientSession_->isActive());
  // Drops the last reference: the handle is made inactive and the deletion requested before
  // destroy() returns.
  kept->destroy();
  EXPECT_EQ(connection_->deletions.size(), 1u);
  EXPECT_FALSE(clientSession_->isActive());
}

// With the registration already inactive the application callback is not run, but draining still
// releases the message, and that alone must request the deletion.
TEST_F(VELClientSessionEventTest, UndeliveredInactiveEventStillRetiresTheSession) {
  session_.putResponse(inactive());
  clientSession_->setInactive();  // the registration closed before dispatch
  world_.drain();
  EXPECT_TRUE(app_.types.empty());
  EXPECT_EQ(connection_->deletions.size(), 1u);
}

// A copy and its source retire the session once, with the last of them,
// whichever goes first.
TEST_F(VELClientSessionEventTest, CopiesShareOneRetirement) {
  for (bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source released first" : "copy released first");
    // The first round leaves its session inactive and its deletion recorded, so the second needs a
    // new handle and an empty list.
    clientSession_ = world_.handle(app_);
    connection_->deletions.clear();
    SmartPtr<common::EventMsg> source(inactive());
    SmartPtr<common::EventMsg> copy(source->cloneEventMsg());
    auto* c = static_cast<VELInactiveClientSessionEventImplMsg*>(copy.get());
    // Unlike a copied active event, this copy keeps the handle, handler and connection, which it
    // needs to perform the retirement if it goes last. The host name is still left empty.
    EXPECT_EQ(c->getHandleInt(), clientSession_.get());
    EXPECT_EQ(c->getEventSourceHandlerPtr(), &world_.handler());
    EXPECT_EQ(c->getConnection(), connection_);
    EXPECT_TRUE(c->hasEventSource());
    EXPECT_EQ(c->getClientHostName().length(), 0u);
    (sourceFirst ? source : copy).release();
    // release() here drops the pointer's reference, unlike std::unique_ptr::release(), so one of
    // the two messages is already gone and the other must still hold the session back.
    EXPECT_TRUE(connection_->deletions.empty());
    (sourceFirst ? copy : source).release();
    EXPECT_EQ(connection_->deletions.size(), 1u);
  }
}

// Retirement needs both the handle and the connection, so three events are destroyed with neither,
// with just the handle, and with just the connection. They were not queued or given to a SmartPtr,
// so they are deleted directly.
TEST_F(VELClientSessionEventTest, NothingIsRetiredWithoutHandleOrConnection) {
  delete new VELInactiveClientSessionEventImplMsg();
  auto* noConnection = new VELInactiveClientSessionEventImplMsg();
  SmartPtr<common::HandleInt> h(clientSession_);
  noConnection->setHandleInt(h);
  delete noConnection;
  auto* noHandle = new VELInactiveClientSessionEventImplMsg();
  noHandle->setConnection(connection_);
  EXPECT_FALSE(noHandle->hasEventSource());
  delete noHandle;
  EXPECT_TRUE(connection_->deletions.empty());
  EXPECT_TRUE(clientSession_->isActive());
}

// The adapter may let its connection go while the application still holds
// the event: the event's own reference keeps the connection for the request
// (ASan reports a use after free otherwise).
TEST_F(VELClientSessionEventTest, AKeptEventKeepsItsConnection) {
  // Reports its own destruction through a flag that lives outside it, so the test can check after
  // the object is gone.
  struct Watched : test::RecordingConnection {
    explicit Watched(bool& gone) : gone_(gone) {}
    ~Watched() override { gone_ = true; }
    bool& gone_;
  };
  bool gone = false;
  int requests = 0;
  auto* own = new Watched(gone);
  own->incrementReference();  // the adapter's
  own->onDeletion = [&](common::Handle*) { ++requests; };
  auto* m = new VELInactiveClientSessionEventImplMsg();
  SmartPtr<common::HandleInt> h(clientSession_);
  m->setHandleInt(h);
  m->setConnection(own);
  // A new message starts with no counted reference, so this clone is the sole one and
  // kept->destroy() deletes the message.
  common::Event* kept = m->clone();
  own->release();  // the adapter shuts the connection down
  EXPECT_FALSE(gone);
  kept->destroy();
  // The deletion request reaches the connection first; only then does the event drop its
  // reference, which is the last one and destroys it.
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

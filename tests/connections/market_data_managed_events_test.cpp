// The managed publisher's events and messages: defaults, reference sharing,
// the delivery handle, what copies keep (routing fields included), the
// client's identity, the connection checks, and delivery through a real
// event queue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "conn_test_util.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/MarketData/RequestTokens.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
#include "support/TempDir.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::Buffer;
using common::EventMsg;
using common::QMX_String;
using support::SmartPtr;

// Provides two handles: one with an event source handler, used for delivery, and one that stands
// for a client session, with channel ID 7 and no handler. The stubs are declared first, so they
// are destroyed after the handles.
class ManagedEventsTest : public ::testing::Test {
 protected:
  ManagedEventsTest() {
    table_ = common::HandleTable::acquire();
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    handle_ = h;
    SmartPtr<common::HandleSetInt> c = table_->acquireHandle();
    c->setClientChannelID(7);
    clientHandle_ = c;
  }
  int32_t refs() const { return handle_->referenceCount(); }

  test::StubHandler handler_;
  test::StubConnection connection_{"MP"};
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> handle_, clientHandle_;
};

struct EventRow {
  int line;
  // A factory, because the loop needs a newly built message of each type, with a reference count
  // of 0 and no owner yet.
  std::function<EventMsg*()> make;
  int32_t eventType;
  int32_t msgType;
  bool eventPartFirst;  // the public event is the first base
};

// clang-format off
const EventRow kEventRows[] = {
  {__LINE__, [] { return new MarketDataManagedActiveItemsPubEventImplMsg; }, 113, 141, true},
  {__LINE__, [] { return new MarketDataManagedInactiveItemsPubEventImplMsg; }, 114, 142, true},
  {__LINE__, [] { return new MarketDataManagedPubMirroringModeEventImplMsg; }, 115, 143, true},
  {__LINE__, [] { return new MarketDataManagedItemContReqPubEventImplMsg; }, 116, 144, true},
  {__LINE__, [] { return new MarketDataManagedActiveClientSessionPubEventImplMsg; }, 117, 145, false},
  {__LINE__, [] { return new MarketDataManagedInactiveClientSessionPubEventImplMsg; }, 118, 146, true},
};
// clang-format on

TEST_F(ManagedEventsTest, EveryEventMessageSharesCountsAndHandlesAlike) {
  for (const EventRow& r : kEventRows) {
    SCOPED_TRACE(r.line);
    // Nothing owns the message until the SmartPtr further down takes it. The checks in between are
    // EXPECT and not ASSERT, so none of them returns early and leaves it behind.
    EventMsg* msg = r.make();
    const common::Event* ev = msg->getAsEvent();
    // The event view is the object's own Event part, whatever the base order.
    EXPECT_EQ(ev, dynamic_cast<const common::Event*>(msg));
    // dynamic_cast to a void pointer gives the start of the whole object. For type 117 the Event
    // part does not lie there, so code must go through getAsEvent() and never reinterpret the
    // message's address.
    EXPECT_EQ(static_cast<const void*>(ev) == dynamic_cast<const void*>(msg), r.eventPartFirst);
    EXPECT_EQ(ev->getEventType(), r.eventType);
    EXPECT_EQ(msg->getMsgType(), r.msgType);
    EXPECT_TRUE(msg->isEventMsg());
    EXPECT_EQ(msg->referenceCount(), 0);
    EXPECT_FALSE(msg->hasEventSource());
    EXPECT_FALSE(ev->isLastEventFromEventStream());
    EXPECT_EQ(ev->getHandleInt(), nullptr);

    SmartPtr<EventMsg> held(msg);
    const int32_t base = refs();
    msg->setHandleInt(handle_);
    EXPECT_EQ(refs(), base + 1);
    EXPECT_TRUE(msg->hasEventSource());
    EXPECT_EQ(ev->getHandleInt(), handle_.get());
    SmartPtr<HandleInt> same(handle_);
    msg->setHandleInt(same);  // the handle already held: no count changes
    // The two references are the message's own and the one in same. If setting the same handle
    // again had taken another reference, this would read base + 3; after the release it is base +
    // 1.
    EXPECT_EQ(refs(), base + 2);
    same.release();
    EXPECT_EQ(refs(), base + 1);
    SmartPtr<HandleInt> none;
    // A null pointer is the way to clear the handle. It gives the reference back, and the message
    // has no event source again.
    msg->setHandleInt(none);
    EXPECT_EQ(refs(), base);
    EXPECT_FALSE(msg->hasEventSource());
    EXPECT_EQ(ev->getHandleInt(), nullptr);

    // clone() is the same object with one more reference.
    common::Event* c = const_cast<common::Event*>(ev)->clone();
    EXPECT_EQ(c, ev);
    EXPECT_EQ(msg->referenceCount(), 2);
    c->destroy();
    EXPECT_EQ(msg->referenceCount(), 1);
    // Set once more so that the message is destroyed while it holds a handle.
    msg->setHandleInt(handle_);
  }
  // Every message went with its holder and released its handle.
}

TEST_F(ManagedEventsTest, ItemEventCopiesShareTheTokenAndCopyTheRest) {
  // The tokens are declared before the events and therefore outlive them. The events carry only
  // the application token, not the token object.
  ItemRequestToken itemToken;
  ContributionRequestToken contToken;
  auto* active = new MarketDataManagedActiveItemsPubEventImplMsg;
  SmartPtr<EventMsg> a(active);
  active->setRequestToken(itemToken.getApplicationToken());
  active->setServiceName("SVC");
  active->setItemName("IBM.N");
  active->setCriteria("");
  active->setInteractionType(MarketDataManagedActiveItemsPubEvent::SnapshotInteraction);
  // Only one of the two interests is set, so a copy that mixed them up would fail the pair of
  // checks below.
  active->setPermissionedNamesInterest(true);
  common::QualityOfServiceRequest qos;
  qos.setBestRate(5);
  active->setRequestedQualityOfService(qos);
  active->setEventSourceHandlerPtr(&handler_);
  active->setConnectionPtr(&connection_);
  active->setHandleInt(handle_);
  active->setLastEventFromEventStream(true);
  // Includes the reference of the source. The copy makes it base + 1, the release of the source
  // brings it back to base, and the release of the copy leaves base - 1.
  const int32_t base = refs();
  SmartPtr<EventMsg> copyMsg(active->cloneEventMsg());
  EXPECT_EQ(copyMsg->referenceCount(), 1);  // ours; it started at 0
  EXPECT_EQ(refs(), base + 1);
  a.release();
  // From here the copy is read after its source was destroyed, so anything it merely borrowed from
  // the source would show.
  auto* copy = static_cast<MarketDataManagedActiveItemsPubEventImplMsg*>(copyMsg.get());
  EXPECT_EQ(copy->getRequestToken(), itemToken.getApplicationToken());
  EXPECT_STREQ(copy->getServiceName().c_str(), "SVC");
  EXPECT_STREQ(copy->getItemName().c_str(), "IBM.N");
  EXPECT_EQ(copy->getInteractionType(), 3);
  EXPECT_TRUE(copy->getPermissionedNamesInterest());
  EXPECT_FALSE(copy->getNonPermissionedNamesInterest());
  EXPECT_EQ(copy->getRequestedQualityOfService().getBestRate(), 5);
  EXPECT_EQ(copy->getEventSourceHandlerPtr(), &handler_);
  EXPECT_EQ(copy->getConnectionPtr(), &connection_);
  EXPECT_EQ(copy->getHandleInt(), handle_.get());
  EXPECT_TRUE(copy->isLastEventFromEventStream());
  copyMsg.release();
  EXPECT_EQ(refs(), base - 1);
  // Destroying events leaves the token alive and resolvable.
  EXPECT_EQ(RequestTokenTable::find(itemToken.getApplicationToken()), &itemToken);

  // A new event's interaction type is defined before anyone sets it.
  MarketDataManagedActiveItemsPubEventImplMsg fresh;
  EXPECT_EQ(fresh.getInteractionType(), MarketDataManagedActiveItemsPubEvent::UnsetInteraction);
  EXPECT_EQ(fresh.getEventSourceHandlerPtr(), nullptr);

  auto* inactive = new MarketDataManagedInactiveItemsPubEventImplMsg;
  SmartPtr<EventMsg> i(inactive);
  inactive->setRequestToken(itemToken.getApplicationToken());
  SmartPtr<EventMsg> iCopy(inactive->cloneEventMsg());
  EXPECT_EQ(
      static_cast<MarketDataManagedInactiveItemsPubEventImplMsg*>(iCopy.get())->getRequestToken(),
      itemToken.getApplicationToken());

  auto* cont = new MarketDataManagedItemContReqPubEventImplMsg;
  SmartPtr<EventMsg> c(cont);
  cont->setRequestToken(contToken.getApplicationToken());
  cont->setServiceName("SVC");
  cont->setItemName("X");
  const unsigned char data[] = {1, 2, 3};
  cont->setBuffer(Buffer(data, 3));
  SmartPtr<EventMsg> cCopyMsg(cont->cloneEventMsg());
  auto* cCopy = static_cast<MarketDataManagedItemContReqPubEventImplMsg*>(cCopyMsg.get());
  EXPECT_EQ(cCopy->getRequestToken(), contToken.getApplicationToken());
  EXPECT_STREQ(cCopy->getItemName().c_str(), "X");
  ASSERT_EQ(cCopy->getBuffer().getSize(), 3);
  // The bytes must lie at a different address: the copy has a buffer of its own, while the request
  // token is shared.
  EXPECT_NE(cCopy->getBuffer().getData(), cont->getBuffer().getData());
  EXPECT_EQ(cCopy->getStatus().getState(), MarketDataItemStatus::Ok);
}

TEST_F(ManagedEventsTest, MirroringModeFromOperatingModeAndItsCopy) {
  struct Row {
    int line;
    // The operating mode is not the enumerator's value: operating mode 1 gives StandbyMode, which
    // reads as 3 further down. The last three rows probe just outside the known range, with 0, 4
    // and -1, which must all give UnknownMode.
    int32_t operatingMode;
    int32_t mode;
  };
  const Row rows[] = {
      {__LINE__, 1, MarketDataManagedPubMirroringModeEvent::StandbyMode},
      {__LINE__, 2, MarketDataManagedPubMirroringModeEvent::ActiveMode},
      {__LINE__, 3, MarketDataManagedPubMirroringModeEvent::ActiveNoStandbyMode},
      {__LINE__, 0, MarketDataManagedPubMirroringModeEvent::UnknownMode},
      {__LINE__, 4, MarketDataManagedPubMirroringModeEvent::UnknownMode},
      {__LINE__, -1, MarketDataManagedPubMirroringModeEvent::UnknownMode},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(MarketDataManagedPubMirroringModeEvent::fromOperatingMode(r.operatingMode), r.mode);
  }
  auto* m = new MarketDataManagedPubMirroringModeEventImplMsg;
  SmartPtr<EventMsg> held(m);
  EXPECT_EQ(m->getMirroringModeType(), MarketDataManagedPubMirroringModeEvent::UnknownMode);
  // -1 stands for no client session, so 0 is not a mark for an unset ID.
  EXPECT_EQ(m->getClientSessionID(), -1);
  m->setClientSessionID(7);
  m->setServiceName("SVC");
  m->setMirroringModeType(MarketDataManagedPubMirroringModeEvent::StandbyMode);
  m->setConnectionPtr(&connection_);
  m->setHandleInt(handle_);
  SmartPtr<EventMsg> copyMsg(m->cloneEventMsg());
  auto* copy = static_cast<MarketDataManagedPubMirroringModeEventImplMsg*>(copyMsg.get());
  EXPECT_EQ(copy->getMirroringModeType(), 3);
  EXPECT_STREQ(copy->getServiceName().c_str(), "SVC");
  EXPECT_EQ(copy->getHandleInt(), handle_.get());
  EXPECT_EQ(copy->getConnectionPtr(), &connection_);
  // Kept, so the copy still reaches its client session.
  EXPECT_EQ(copy->getClientSessionID(), 7);
}

TEST_F(ManagedEventsTest, ClientSessionEventCopiesKeepTheirRoutingFields) {
  auto* active = new MarketDataManagedActiveClientSessionPubEventImplMsg;
  SmartPtr<EventMsg> a(active);
  EXPECT_EQ(active->getClientSessionID(), -1);
  EXPECT_EQ(active->getClientSessionHandle(), nullptr);
  EXPECT_STREQ(active->getClientHostName().c_str(), "");
  active->setClientSessionID(7);
  active->setClientHostName("host1");
  active->setClientInstanceID("inst1");
  active->setConnection(&connection_);
  active->setClientSessionHandle(clientHandle_);
  active->setHandleInt(handle_);
  EXPECT_EQ(active->getEventSourceHandlerPtr(), &handler_);  // the delivery handle's
  // The application sees the handle's value, never the handle object.
  EXPECT_EQ(active->getClientSessionHandle(), clientHandle_->getApplicationHandle());
  EXPECT_NE(static_cast<const void*>(active->getClientSessionHandle()),
            static_cast<const void*>(clientHandle_.get()));
  // The active event holds two handles: the one used for delivery and the one of the client
  // session. The copy must take a reference of its own to the second too, or it would not keep
  // that handle alive once the source is gone.
  const int32_t clientRefs = clientHandle_->referenceCount();
  SmartPtr<EventMsg> copyMsg(active->cloneEventMsg());
  auto* copy = static_cast<MarketDataManagedActiveClientSessionPubEventImplMsg*>(copyMsg.get());
  EXPECT_EQ(clientHandle_->referenceCount(), clientRefs + 1);
  a.release();
  EXPECT_EQ(copy->getClientSessionID(), 7);
  EXPECT_STREQ(copy->getClientHostName().c_str(), "host1");
  EXPECT_STREQ(copy->getClientInstanceID().c_str(), "inst1");
  EXPECT_EQ(copy->getConnection(), &connection_);
  EXPECT_EQ(copy->getClientSessionHandle(), clientHandle_->getApplicationHandle());
  EXPECT_EQ(copy->getHandleInt(), handle_.get());
  EXPECT_TRUE(copy->hasEventSource());

  auto* gone = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
  SmartPtr<EventMsg> g(gone);
  EXPECT_EQ(gone->getClientSessionID(), -1);
  // Here a missing connection can be read as null, whereas getConnection() of the active event
  // ends the process when none was set.
  EXPECT_EQ(gone->getConnectionPtr(), nullptr);
  EXPECT_EQ(gone->getEventSourceHandlerPtr(), nullptr);
  gone->setClientSessionID(7);
  gone->setClientHostName("host1");
  gone->setClientInstanceID("inst1");
  gone->setConnectionPtr(&connection_);
  gone->setLastEventFromEventStream(true);
  // This event is delivered on the client session's own handle, while the active event above is
  // delivered on another handle and carries the client's handle as data.
  gone->setHandleInt(clientHandle_);
  SmartPtr<EventMsg> goneCopyMsg(gone->cloneEventMsg());
  auto* goneCopy =
      static_cast<MarketDataManagedInactiveClientSessionPubEventImplMsg*>(goneCopyMsg.get());
  EXPECT_EQ(goneCopy->getClientSessionID(), 7);
  EXPECT_STREQ(goneCopy->getClientHostName().c_str(), "host1");
  EXPECT_STREQ(goneCopy->getClientInstanceID().c_str(), "inst1");
  EXPECT_EQ(goneCopy->getConnectionPtr(), &connection_);
  EXPECT_TRUE(goneCopy->isLastEventFromEventStream());
  EXPECT_EQ(goneCopy->getHandleInt(), clientHandle_.get());

  // The internal message, not an event: it names a session and a connection but has no event
  // source and no handler.
  MarketDataManagedActiveClientSessionMsg accepted;
  EXPECT_EQ(accepted.getMsgType(), 147);
  EXPECT_EQ(accepted.getClientSessionID(), -1);
  EXPECT_FALSE(accepted.hasEventSource());
  EXPECT_EQ(accepted.getEventSourceHandlerPtr(), nullptr);
  accepted.setConnection(&connection_);
  EXPECT_EQ(accepted.getConnection(), &connection_);
}

TEST_F(ManagedEventsTest, TheClientsIdentityIsCopiedWithoutItsPassword) {
  MarketDataManagedActiveClientSessionPubEventImplMsg m;
  common::StandardPrincipalIdentity claimed;
  claimed.setName("alice");
  claimed.setAppName("app");
  claimed.setPosition("desk/1");
  claimed.setPassword("secret");
  // Taken through the base class. Name, application name and position are copied, but the password
  // is left out, so neither the event nor its clones can hand it to the application.
  m.setPrincipalIdentity(claimed);
  const auto& id = static_cast<const common::StandardPrincipalIdentity&>(m.getPrincipalIdentity());
  EXPECT_STREQ(id.getName().c_str(), "alice");
  EXPECT_STREQ(id.getAppName().c_str(), "app");
  EXPECT_STREQ(id.getPosition().c_str(), "desk/1");
  EXPECT_EQ(id.getPassword().length(), 0u);
  SmartPtr<EventMsg> copyMsg(m.cloneEventMsg());
  const auto& copied = static_cast<const common::StandardPrincipalIdentity&>(
      static_cast<MarketDataManagedActiveClientSessionPubEventImplMsg*>(copyMsg.get())
          ->getPrincipalIdentity());
  EXPECT_STREQ(copied.getName().c_str(), "alice");
  EXPECT_EQ(copied.getPassword().length(), 0u);

  // Another kind of identity is not taken at all.
  MarketDataManagedActiveClientSessionPubEventImplMsg other;
  common::TokenizedPrincipalIdentity tokenized;
  other.setPrincipalIdentity(tokenized);
  // The stored identity is still a StandardPrincipalIdentity with an empty name, which is why the
  // cast holds even after another kind was passed in.
  EXPECT_EQ(static_cast<const common::StandardPrincipalIdentity&>(other.getPrincipalIdentity())
                .getName()
                .length(),
            0u);
}

TEST(ManagedEventsDeathTest, ConnectionIsRequired) {
  test::TempDir dir;
  // Sends the reports of the processes that die below to a directory of this test.
  test::EnvGuard temp("TEMP", dir.path().c_str());
  MarketDataManagedActiveClientSessionPubEventImplMsg event;
  MarketDataManagedActiveClientSessionMsg msg;
  // The pattern contains the text of the checked expression, so renaming the parameter or the
  // member breaks it. The setter is checked as well as the getter, so a null connection stops at
  // the call that brings it in.
  EXPECT_DEATH(
      event.setConnection(nullptr),
      "QMX Internal failure(.|\n)*QMX_VERIFY\\( !\\(\\(spConnection\\) == 0\\) \\) failed");
  EXPECT_DEATH(event.getConnection(), "QMX_VERIFY\\( !\\(\\(_spConnection\\) == 0\\) \\) failed");
  EXPECT_DEATH(msg.setConnection(nullptr),
               "QMX_VERIFY\\( !\\(\\(spConnection\\) == 0\\) \\) failed");
  EXPECT_DEATH(msg.getConnection(), "QMX_VERIFY\\( !\\(\\(_spConnection\\) == 0\\) \\) failed");
}

// What the queue delivers after the client-session handle went inactive:
// the inactive client-session event (its completion flag set) still
// arrives; an item event without the flag is dropped.
TEST_F(ManagedEventsTest, CompletionFlagCarriesTheEndOfAClientSessionPastItsHandle) {
  // Records the types of the events that arrive. It is declared before the queue and the session
  // handle, because the handle is given a reference to it.
  struct App : common::Client {
    void processEvent(const common::Event& e) override { types.push_back(e.getEventType()); }
    std::vector<int32_t> types;
  } app;
  // create() returns the public type; put() and dispatch() are called here through EventQueueInt.
  // The plain pointer is given up with destroy() at the end, after the inner block has released
  // the handle and the events.
  auto* queue = static_cast<common::EventQueueInt*>(common::EventQueue::create(QMX_String("MP")));
  {
    SmartPtr<common::HandleSetInt> session = table_->acquireHandle();
    session->setClient(app);
    session->setEventSourceHandler(&handler_);
    session->setEventQueueInt(SmartPtr<common::EventQueueInt>(queue));
    SmartPtr<HandleInt> h(session);

    auto* closed = new MarketDataManagedInactiveItemsPubEventImplMsg;
    SmartPtr<EventMsg> c(closed);
    closed->setHandleInt(h);
    queue->put(closed);
    auto* gone = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
    SmartPtr<EventMsg> g(gone);
    gone->setLastEventFromEventStream(true);
    gone->setHandleInt(h);
    queue->put(gone);
    // Both events are already waiting when the handle goes inactive, so the test covers what
    // happens to queued events and not whether put() would accept them.
    session->setInactive();
    // The loop body is empty because the client does the recording during dispatch. A negative
    // result ends the loop.
    while (queue->dispatch(0) >= 0) {
    }
  }
  // A list with the single element 118: the item event, type 114, was put first but must not
  // arrive.
  EXPECT_EQ(app.types, std::vector<int32_t>{118});
  queue->destroy();
}

TEST_F(ManagedEventsTest, SubmitMessagesAndTheirCopies) {
  MarketDataManagedItemPub pub;
  pub.setItemName("IBM.N");
  SmartPtr<PubEnv> env(new PubEnv(pub));
  // Read before any message holds the envelope. The message and its clone make it envRefs + 2, and
  // the end of the block must bring it back.
  const int32_t envRefs = env->referenceCount();
  test::RecordingClient session;

  // 133, unmanaged: names, and no publication of its own.
  const int idleBefore = PubSubmitMsg::getMsgPoolMsgCount();
  {
    SmartPtr<MarketDataPubSubmitMsg> m(new MarketDataPubSubmitMsg);
    EXPECT_EQ(m->getMsgType(), 133);
    EXPECT_TRUE(m->hasEventSource());
    EXPECT_FALSE(m->isPooled());
    EXPECT_EQ(m->getSubmitNumber(), 0);
    EXPECT_TRUE(m->getPubEnv().isNull());
    m->setPublication(pub);
    // setPublication() has no visible effect on this type. A caller that needs the publication
    // with the message has to go through the envelope set below.
    EXPECT_EQ(m->getPublication(), nullptr);
    m->setEventSourceHandlerPtr(&handler_);
    m->setSubmitNumber(9);
    m->setPubEnv(env);
    // Four bytes go in, and the name ends at its NUL, so the clone reads "SV".
    m->setServiceName(QMX_String("SV\0X", 4));
    m->setItemName("IBM.N");
    m->setSector("REC");
    m->setConnectionPtr(&connection_);
    m->setConnectionClientPtr(&session);
    SmartPtr<MarketDataPubSubmitMsg> c = m->clone();
    EXPECT_EQ(c->referenceCount(), 1);
    EXPECT_EQ(c->getMsgType(), 133);
    EXPECT_EQ(c->getEventSourceHandlerPtr(), &handler_);
    EXPECT_EQ(c->getSubmitNumber(), 9);
    EXPECT_EQ(c->getPubEnv().get(), env.get());
    EXPECT_EQ(env->referenceCount(), envRefs + 2);
    EXPECT_EQ(c->getPublication(), nullptr);
    EXPECT_STREQ(c->getServiceName().c_str(), "SV");
    EXPECT_STREQ(c->getSector().c_str(), "REC");
    EXPECT_EQ(c->getConnectionPtr(), &connection_);
    EXPECT_EQ(c->getConnectionClientPtr(), &session);
    c->setItemName("OTHER");
    EXPECT_STREQ(m->getItemName().c_str(), "IBM.N");
  }
  EXPECT_EQ(env->referenceCount(), envRefs);
  EXPECT_EQ(PubSubmitMsg::getMsgPoolMsgCount(), idleBefore);  // deleted, not pooled

  // 148: its own copy of the publication, in each clone too.
  MarketDataManagedSvcPub svc;
  svc.setServiceName("SVC");
  SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> s(
      new MarketDataManagedClientSessionPubSubmitMsg);
  EXPECT_EQ(s->getMsgType(), 148);
  EXPECT_EQ(s->getClientSessionID(), -1);
  EXPECT_EQ(s->getPublication(), nullptr);
  EXPECT_TRUE(s->hasEventSource());
  s->setPublication(svc);
  s->setClientSessionID(7);
  s->setSubmitNumber(3);
  s->setPubEnv(env);
  s->setEventSourceHandlerPtr(&handler_);
  s->setConnectionPtr(&connection_);
  ASSERT_NE(s->getPublication(), nullptr);
  // The clone shares the envelope but gets a second copy of the publication, as the differing
  // pointers below show, so neither message depends on the other's lifetime for it.
  SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> sc = s->clone();
  EXPECT_EQ(sc->getMsgType(), 148);
  EXPECT_EQ(sc->getClientSessionID(), 7);
  EXPECT_EQ(sc->getSubmitNumber(), 3);
  EXPECT_EQ(sc->getPubEnv().get(), env.get());
  EXPECT_EQ(sc->getEventSourceHandlerPtr(), &handler_);
  EXPECT_EQ(sc->getConnectionPtr(), &connection_);
  ASSERT_NE(sc->getPublication(), nullptr);
  EXPECT_NE(sc->getPublication(), s->getPublication());
  EXPECT_STREQ(
      static_cast<const MarketDataManagedSvcPub*>(sc->getPublication())->getServiceName().c_str(),
      "SVC");

  // 149 and 150.
  MPConnectionReqMsg open(MPConnectionReqMsg::MPConnectionOpen);
  MPConnectionReqMsg close(MPConnectionReqMsg::MPConnectionClose);
  EXPECT_EQ(open.getMsgType(), 149);
  EXPECT_EQ(open.getMPConnectionReq(), 0);
  EXPECT_EQ(close.getMPConnectionReq(), 1);
  EXPECT_TRUE(open.hasEventSource());
  open.setEventSourceHandlerPtr(&handler_);
  EXPECT_EQ(open.getEventSourceHandlerPtr(), &handler_);
  // The request can carry an event source handler, but the reply has none: hasEventSource() is
  // false and the handler pointer is null.
  MPConnectionReplyMsg reply;
  EXPECT_EQ(reply.getMsgType(), 150);
  EXPECT_FALSE(reply.hasEventSource());
  EXPECT_EQ(reply.getEventSourceHandlerPtr(), nullptr);
  EXPECT_EQ(reply.getConnectionPtr(), nullptr);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

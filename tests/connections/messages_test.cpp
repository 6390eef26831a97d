// Request, reply and event messages: type numbers and where each reply goes,
// handle references, clones, lazy item names, and the event deep copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/Event/TokenizedPrincipalIdentity.h"
#include "conn_test_util.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// Checks messages by building them with plain setters and reading them back, mostly around one
// real handle whose event source is a stub handler. A message finds its handler either through the
// handle it holds or through a pointer set on it, and the first test pins which kinds do which.
// The other tests follow ownership: who holds a reference to a handle, a message or a publication,
// and what remains when one holder lets go. For events, clone() shares the object while
// cloneEventMsg() makes a separate one, so the tests change or count one and then look at the
// other.
class MessagesTest : public ::testing::Test {
 protected:
  // The handler is set while the handle is still seen as a HandleSetInt; handle_ then keeps it
  // under the HandleInt type. The local h gives up its own reference when the constructor ends.
  MessagesTest() {
    table_ = common::HandleTable::acquire();
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    handle_ = h;
  }
  // Compare this with a count taken earlier in the same test, not with a fixed number, because the
  // fixture itself holds a reference.
  int32_t handleRefs() const { return handle_->referenceCount(); }

  // Declared first so that it is destroyed last: members go in reverse order, and the handle keeps
  // a raw pointer to this handler.
  test::StubHandler handler_;
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> handle_;
};

// Having an event source and having a handler are checked apart, because they can differ: the
// PubSubmitMsg row reports a source but a null handler. ConnectionStatusMsg stands twice, since
// its answer depends on whether a handle was set.
TEST_F(MessagesTest, TypeNumbersAndEventSources) {
  struct Row {
    int line;
    // A factory rather than a finished message, so that each message is created in the loop and
    // owned by a SmartPtr at once.
    std::function<common::Message*()> make;
    int32_t type;
    bool hasSource;
    bool sourceIsHandler;  // getEventSourceHandlerPtr() is the test handler
  };
  // Gives the message only a handle; the handler must then be found through that handle. The auto
  // parameter keeps the concrete type, so the setter need not exist in common::Message.
  auto withHandle = [this](auto* m) {
    m->setHandleInt(handle_);
    return m;
  };
  // Gives the message the handler directly, with no handle involved.
  auto withHandler = [this](auto* m) {
    m->setEventSourceHandlerPtr(&handler_);
    return m;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, [&] { return withHandle(new SubOpenReqMsg); },                     111, true,  true},
      {__LINE__, [&] { return withHandle(new SubCloseReqMsg); },                    114, true,  true},
      {__LINE__, [&] { return withHandler(new SubCloseAllReqMsg); },                115, true,  true},
      {__LINE__, [&] { return withHandle(new ShutdownReqMsg); },                    116, true,  true},
      {__LINE__, [&] { return withHandler(new ShutdownReplyMsg); },                 117, true,  true},
      {__LINE__, [&] { return withHandler(new ClientShutdownReqMsg); },             118, true,  true},
      {__LINE__, [&] { return withHandler(new ClientShutdownReplyMsg); },           119, true,  true},
      {__LINE__, [&] { return new ConnectionCapabilitiesOpenReqMsg; },              120, false, false},
      {__LINE__, [&] { return new ConnectionCapabilitiesCloseReqMsg; },             121, false, false},
      {__LINE__, [&] { return new ConnectionCapabilitiesCloseReplyMsg; },           122, false, false},
      {__LINE__, [&] { return new ConnectionStatusMsg; },                           130, false, false},  // no handle: the session's
      {__LINE__, [&] { return withHandle(new ConnectionStatusMsg); },               130, true,  true},
      {__LINE__, [&] { return new ServiceStatusMsg; },                              131, false, false},
      {__LINE__, [&] { return withHandle(new MarketDataSubOpenReqMsg); },           132, true,  true},
      {__LINE__, [&] { return new EntitlementsAuthenticationEventImplMsg; },        135, false, false},
      {__LINE__, [&] { return new ConnectionEventImplMsg; },                        136, false, false},
      {__LINE__, [&] { return new MarketDataSvcEventImplMsg; },                     103, false, false},
      {__LINE__, [&] { return withHandler(new PubErrorEventImplMsg); },             106, true,  true},
      {__LINE__, [&] { return withHandler(new MarketDataPubSubmitMsg); },           133, true,  true},
      {__LINE__, [&] { return withHandler(new MarketDataManagedClientSessionPubSubmitMsg); }, 148, true, true},
      {__LINE__, [&] { return withHandler(new ContSubmitMsg); },                    125, true,  true},
      {__LINE__, [&] { return withHandler(new MarketDataContSubmitMsg); },          134, true,  true},
      {__LINE__, [&] { return new PubSubmitMsg; },                                  124, true,  false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SmartPtr<common::Message> m(r.make());
    EXPECT_EQ(m->getMsgType(), r.type);
    EXPECT_EQ(m->hasEventSource(), r.hasSource);
    // Rows without a handler must answer null; some other pointer would not do.
    EXPECT_EQ(m->getEventSourceHandlerPtr(), r.sourceIsHandler ? &handler_ : nullptr);
  }
}

TEST_F(MessagesTest, EntitlementsEventReportsItsHandlesHandlerOnlyWithAHandle) {
  SmartPtr<EntitlementsAuthenticationEventImplMsg> m(new EntitlementsAuthenticationEventImplMsg);
  EXPECT_FALSE(m->hasEventSource());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), nullptr);
  SmartPtr<HandleInt> h(handle_);
  // Nothing but the handle is set here, so the handler reported below can come only from it.
  m->setHandleInt(h);
  EXPECT_TRUE(m->hasEventSource());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), &handler_);
}

// Counts are relative to base: one message adds one reference, setting the same handle again adds
// none, and destroying the message takes its one away.
TEST_F(MessagesTest, SetHandleCountsReferencesAndSelfAssignmentChangesNothing) {
  const int32_t base = handleRefs();
  SmartPtr<SubCloseReqMsg> m(new SubCloseReqMsg);
  m->setHandleInt(handle_);
  EXPECT_EQ(handleRefs(), base + 1);
  // The argument is the message's own handle. A setter that took the new reference without
  // dropping the old one would show base + 2 here.
  m->setHandleInt(m->getHandleInt());
  EXPECT_EQ(handleRefs(), base + 1);
  m.release();
  EXPECT_EQ(handleRefs(), base);
}

// Connection, client and closure must come through as the same plain pointers, while the handle is
// shared and counted. The copy starts with a count of its own, whatever the count of the source.
TEST_F(MessagesTest, ClonesShareTheHandleAndHaveTheirOwnCount) {
  test::StubConnection conn("C");
  test::RecordingClient client;
  int closure = 0;
  SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setConnectionPtr(&conn);
  close->setConnectionClientPtr(&client);
  close->setClosure(&closure);
  close->setHandleInt(handle_);
  // Taken after the first message has its reference, so the clone alone accounts for the one more
  // expected below.
  const int32_t refs = handleRefs();
  SmartPtr<SubCloseReqMsg> copy = close->clone();
  EXPECT_NE(copy.get(), close.get());
  EXPECT_EQ(copy->getMsgType(), 114);
  EXPECT_EQ(copy->getConnectionPtr(), &conn);
  EXPECT_EQ(copy->getConnectionClientPtr(), &client);
  EXPECT_EQ(copy->getClosure(), &closure);
  EXPECT_EQ(copy->getHandleInt().get(), handle_.get());
  EXPECT_EQ(copy->referenceCount(), 1);
  EXPECT_EQ(handleRefs(), refs + 1);

  SmartPtr<MarketDataSubOpenReqMsg> open(new MarketDataSubOpenReqMsg);
  open->setServiceName("FEED");
  open->setItemName("IBM.N");
  open->setOpaque(&closure);
  open->setHandleInt(handle_);
  // clone() on a market data request yields the plain request, type 111 and not 132. Code that
  // needs the item name has to call cloneMarketData().
  SmartPtr<SubOpenReqMsg> plain = open->clone();
  EXPECT_EQ(plain->getMsgType(), 111);
  EXPECT_EQ(plain->getOpaque(), &closure);
  SmartPtr<MarketDataSubOpenReqMsg> full = open->cloneMarketData();
  EXPECT_EQ(full->getMsgType(), 132);
  EXPECT_STREQ(full->getItemName().c_str(), "IBM.N");
  EXPECT_EQ(full->getHandleInt().get(), handle_.get());
}

TEST_F(MessagesTest, ConnectionEventCloneAndDeepCopy) {
  auto* m = new ConnectionEventImplMsg;
  // Holds the first reference, so the count is 1 here; m stays a plain pointer for calling the
  // setters of the derived class.
  SmartPtr<common::Message> hold(m);
  m->setConnectionName("Conn1");
  m->setConnectionType(ConnectionEvent::SDOV);
  ConnectionStatus st;
  st.setState(ConnectionStatus::Up);
  st.setStatusCode(ConnectionStatus::IntermittentProblems);
  st.setStatusText("flaky");
  m->setStatus(st);
  SmartPtr<HandleInt> h(handle_);
  m->setHandleInt(h);

  // No copy is made: clone() adds a reference and returns the same object seen as an Event. Each
  // such call needs its own destroy(), which brings the count from 2 back to 1.
  common::Event* same = m->clone();
  EXPECT_EQ(same, static_cast<common::Event*>(m));
  EXPECT_EQ(m->referenceCount(), 2);
  same->destroy();
  EXPECT_EQ(m->referenceCount(), 1);

  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  EXPECT_NE(copy.get(), static_cast<common::EventMsg*>(m));
  EXPECT_EQ(copy->getMsgType(), 136);
  const auto* ev = static_cast<const ConnectionEvent*>(copy->getAsEvent());
  EXPECT_EQ(ev->getEventType(), 112);
  EXPECT_STREQ(ev->getConnectionName().c_str(), "Conn1");
  EXPECT_EQ(ev->getConnectionType(), ConnectionEvent::SDOV);
  EXPECT_EQ(ev->getStatus().getState(), ConnectionStatus::Up);
  EXPECT_EQ(ev->getStatus().getStatusCode(), ConnectionStatus::IntermittentProblems);
  EXPECT_STREQ(ev->getStatus().getStatusText().c_str(), "flaky");
  // The event in the copy still reports the handle, yet the copied message has no event source. A
  // copy is therefore not routed by the handle it names.
  EXPECT_EQ(ev->getHandleInt(), handle_.get());
  EXPECT_FALSE(copy->hasEventSource());
}

// A message fresh from new starts at a count of zero, and a SmartPtr or clone() adds to it. Here
// two clones make 2, the first destroy() leaves 1 and the second reaches 0 and deletes.
TEST_F(MessagesTest, LastDestroyDeletesTheEventMessage) {
  // Static because a local class cannot use the automatic variables of the function around it.
  static int deleted = 0;
  struct Counted : MarketDataSvcEventImplMsg {
    ~Counted() override { ++deleted; }
  };
  deleted = 0;  // the test may run more than once in a process
  auto* m = new Counted;
  m->clone();
  m->clone();
  m->destroy();
  EXPECT_EQ(deleted, 0);
  m->destroy();
  EXPECT_EQ(deleted, 1);
}

TEST_F(MessagesTest, ServiceEventListsAppendAndDeepCopy) {
  SmartPtr<MarketDataSvcEventImplMsg> m(new MarketDataSvcEventImplMsg);
  QMX_Vector<DataDictInfo> one;
  DataDictInfo lume;
  lume.setDictType(DataDictInfo::Lume);
  one.push_back(lume);
  m->setDictInfo(one);
  // The second call appends to the list and does not replace it: one entry set twice gives two.
  m->setDictInfo(one);
  QMX_Vector<QualityOfServiceInfo> qos;
  qos.push_back(QualityOfServiceInfo(common::QualityOfService(), 3));
  m->setQualityOfServiceInfo(qos);
  m->setServiceName("FEED");
  MarketDataSvcStatus st;
  st.setState(MarketDataSvcStatus::Up);
  st.setStatusText("up");
  m->setStatus(st);
  EXPECT_EQ(m->getDictInfo().size(), 2u);

  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  const auto* ev = static_cast<const MarketDataSvcEvent*>(copy->getAsEvent());
  EXPECT_EQ(ev->getEventType(), 103);
  EXPECT_STREQ(ev->getServiceName().c_str(), "FEED");
  // ASSERT, not EXPECT, because the next line reads element 1 and must not run on a shorter list.
  ASSERT_EQ(ev->getDictInfo().size(), 2u);
  EXPECT_EQ(ev->getDictInfo()[1].getDictType(), DataDictInfo::Lume);
  ASSERT_EQ(ev->getQualityOfServiceInfo().size(), 1u);
  EXPECT_EQ(ev->getQualityOfServiceInfo()[0].getCount(), 3);
  EXPECT_EQ(ev->getStatus().getState(), MarketDataSvcStatus::Up);
  EXPECT_STREQ(ev->getStatus().getStatusText().c_str(), "up");
}

TEST_F(MessagesTest, EntitlementsIdentityFollowsItsKindAndDeepCopy) {
  SmartPtr<EntitlementsAuthenticationEventImplMsg> m(new EntitlementsAuthenticationEventImplMsg);
  common::TokenizedPrincipalIdentity token;
  m->setPrincipalIdentity(token);
  EXPECT_EQ(m->getPrincipalIdentity().getIdentityType(), 2);
  common::StandardPrincipalIdentity user;
  user.setName("alice");
  user.setPosition("pos1");
  // The second identity is of another kind, so the message must replace the object it holds, not
  // just fill in fields: the type goes from 2 to 1.
  m->setPrincipalIdentity(user);
  EXPECT_EQ(m->getPrincipalIdentity().getIdentityType(), 1);
  m->getStatusRef().setState(EntitlementsAuthenticationStatus::LoggedIn);
  m->getStatusRef().setStatusCode(EntitlementsAuthenticationStatus::EntitlementsChanged);
  m->getStatusRef().setStatusText("changed");
  SmartPtr<HandleInt> h(handle_);
  // Set so that the last check means something; without a handle the source message would have no
  // event source either.
  m->setHandleInt(h);

  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  const auto* ev = static_cast<const EntitlementsAuthenticationEvent*>(copy->getAsEvent());
  EXPECT_EQ(ev->getEventType(), 111);
  // The cast is valid because the identity set last was a standard one. Name and position survive
  // only if the copy keeps the whole derived object.
  const auto& who =
      static_cast<const common::StandardPrincipalIdentity&>(ev->getPrincipalIdentity());
  EXPECT_STREQ(who.getName().c_str(), "alice");
  EXPECT_STREQ(who.getPosition().c_str(), "pos1");
  EXPECT_EQ(ev->getStatus().getState(), EntitlementsAuthenticationStatus::LoggedIn);
  EXPECT_EQ(ev->getStatus().getStatusCode(), EntitlementsAuthenticationStatus::EntitlementsChanged);
  EXPECT_STREQ(ev->getStatus().getStatusText().c_str(), "changed");
  EXPECT_FALSE(copy->hasEventSource());  // the handle is not copied
}

TEST_F(MessagesTest, PubErrorEventKeepsThePublicationAlive) {
  auto pub = std::make_unique<MarketDataManagedItemPub>();
  pub->setItemName("X");
  SmartPtr<PubEnv> env(new PubEnv(*pub));
  pub.reset();  // the application's object may go at once
  SmartPtr<PubErrorEventImplMsg> m(new PubErrorEventImplMsg);
  m->setPubEnv(env);
  // Setting the envelope the message already holds must leave the count at 2, one for env and one
  // for the message.
  m->setPubEnv(m->getPubEnv());
  EXPECT_EQ(env->referenceCount(), 2);
  m->setPubID(42);
  // From here the message holds the last reference to the envelope, so the publication read below
  // lives through it alone.
  env.release();
  EXPECT_EQ(m->getPublication().getPublicationType(), Publication::ManagedItemPub);
  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  const auto* ev = static_cast<const PubErrorEvent*>(copy->getAsEvent());
  EXPECT_EQ(ev->getPubID(), 42);
  // The session ID was never set and reads as zero.
  EXPECT_EQ(ev->getClientSessionID(), 0);
  EXPECT_STREQ(
      static_cast<const MarketDataManagedItemPub&>(ev->getPublication()).getItemName().c_str(),
      "X");
}

// Compared with plain numbers, so renumbering the enumerators fails here even if their names stay.
TEST(ClientSessionStatusTest, Defaults) {
  ClientSessionStatus s;
  EXPECT_EQ(s.getState(), 2);
  EXPECT_EQ(s.getStatusCode(), 1);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

/*
 * Drives one handler step by step on the test's own thread, so that each state between a request
 * and its processing can be checked. In the fixture's tests a put only queues work and notifies
 * the factory; the work runs when the test calls factory.drain() or handler.dispatch(0). Streams
 * are opened with registerClientImpl, which gives a Handle*, and validate() turns that into the
 * HandleInt whose state is checked. Events then wait on a client's queue until drainQueue
 * dispatches them to a recording client. Counters named disposed, passed into requests and events,
 * show when these are let go.
 */
#include "events/Event/EventSourceHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "common/Exception/InvalidUsageException.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "support/TempDir.h"

namespace qmx {
namespace {

using common::EventQueueInt;
using common::EventSourceHandler;
using common::Handle;
using common::HandleInt;
using common::HandleSetInt;
using common::Message;
using support::SmartPtr;
using test::QueueHolder;
using test::RecordingClient;
using test::TestEvent;
using test::TestFactory;
using test::TestHandler;
using test::TestRequest;
using test::TestSpec;

using Log = std::vector<std::string>;

// The downcast is unchecked and holds only while the handler's table is a HandleTableImpl; it is
// needed to reach inUseCount().
common::HandleTableImpl& tableOf(EventSourceHandler& h) {
  return static_cast<common::HandleTableImpl&>(*h.getHandleTablePtr());
}

// Delivers every event waiting on `q` to its clients.
void drainQueue(EventQueueInt* q) {
  // A timeout of 0 keeps the loop from waiting on an empty queue, and the first negative result
  // ends it.
  while (q->dispatch(0) >= 0) {
  }
}

// A handler registered with a factory that the test drains by hand.
class HandlerTest : public ::testing::Test {
 protected:
  // The two calls make separate links: the pointer lets the handler notify the factory, and the
  // registration lets factory.drain() reach the handler. A test that only counts notifications
  // needs just the first.
  HandlerTest() {
    handler.setEventSourceFactoryPtr(&factory);
    factory.registerEventSourceHandler(&handler);
  }
  // The body runs before any member is destroyed, so the factory has dropped the handler by the
  // time the handler goes.
  ~HandlerTest() override { factory.unregisterEventSourceHandler(&handler); }

  // The result is empty once the registration has ended, so tests also use it to check that a
  // handle is dead. While held, it is a reference of its own to the HandleInt.
  SmartPtr<HandleInt> validate(Handle* h) { return handler.getHandleTablePtr()->validateHandle(h); }

  // Declared before the handler, and so destroyed after it, because the handler keeps a plain
  // pointer to the factory.
  TestFactory factory;
  TestHandler handler;
  QueueHolder q{"Client"};
  RecordingClient client;
};

// Checks both sides of the drain: registration alone makes an active handle, one notification and
// one pipe byte, while the handler's list grows and the current state is sent only once the open
// request is processed.
TEST_F(HandlerTest, RegistrationOpensTheStreamOnTheFactoryThread) {
  int closure = 0;
  TestSpec spec(107);
  Handle* app = handler.registerClientImpl(q.queue, spec, client, &closure);
  ASSERT_NE(app, nullptr);

  // The handle is ready and active at once, but not yet in the list.
  SmartPtr<HandleInt> h = validate(app);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->isActive());
  EXPECT_EQ(&h->getClient(), &client);
  EXPECT_EQ(h->getClosure(), &closure);
  EXPECT_EQ(h->getEventQueueInt(), q.queue);
  EXPECT_EQ(h->getEventSourceHandler(), &handler);
  // The cast converts the handler's address to that of its EventSource base, so both sides compare
  // as the same pointer type.
  EXPECT_EQ(&h->getEventSource(), static_cast<common::EventSource*>(&handler));
  EXPECT_EQ(h->getInterestSpecType(), 107);
  EXPECT_NE(&h->getInterestSpec(), &spec);  // a copy
  EXPECT_FALSE(h->wantsCompletionEvent());
  EXPECT_EQ(handler.getHandleCount(), 0u);
  EXPECT_EQ(factory.notifies(), std::vector<int>{1});
  EXPECT_EQ(factory.bytesWritten(), 1);

  factory.drain();
  // The open request shows up in the log as a bare "3" and a close as "4"; test requests appear as
  // type and sequence number, such as "1001:0".
  EXPECT_EQ(handler.processedLog(), Log{"3"});
  ASSERT_EQ(handler.getHandleCount(), 1u);
  EXPECT_EQ(handler.getHandle(0).get(), h.get());
  EXPECT_EQ(handler.currentStateSentTo, std::vector<HandleInt*>{h.get()});
  EXPECT_TRUE(h->isActive());
}

// Three puts give three notifications of 1 but a single byte, since the factory is already due to
// wake after the first. The drain makes it idle again, so the fourth put writes byte number two.
TEST_F(HandlerTest, EveryPutNotifiesAndOnlyTheStepFromIdleWritesThePipe) {
  for (int i = 0; i < 3; ++i) handler.put(new TestRequest(1001, i));
  EXPECT_EQ(factory.notifies(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(factory.bytesWritten(), 1);
  factory.drain();
  EXPECT_EQ(handler.processedLog(), (Log{"1001:0", "1001:1", "1001:2"}));
  handler.put(new TestRequest(1001, 3));
  EXPECT_EQ(factory.bytesWritten(), 2);
}

// The result is 1 when something was served and 0 when nothing waited, so two requests take two
// calls and the third returns 0.
TEST_F(HandlerTest, DispatchServesOneRequestPerCall) {
  handler.put(new TestRequest(1001, 1));
  handler.put(new TestRequest(1001, 2));
  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.processedLog(), Log{"1001:1"});
  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.dispatch(0), 0);
  EXPECT_EQ(handler.processedLog(), (Log{"1001:1", "1001:2"}));
}

TEST_F(HandlerTest, QueuedRequestsHoldTheirOwnReference) {
  std::atomic<int> disposed{0};
  {
    // The caller lets go of its reference right after the put.
    SmartPtr<Message> mine(new TestRequest(1001, 7, &disposed));
    // get() passes a plain pointer and no ownership. Without a reference taken by put, the end of
    // this block would free the message and the drain would read freed memory.
    handler.put(mine.get());
  }
  EXPECT_EQ(disposed.load(), 0);
  factory.drain();
  EXPECT_EQ(handler.processedLog(), Log{"1001:7"});
  EXPECT_EQ(disposed.load(), 1);
}

// The exception passes through dispatch to the caller, yet the request has already left the queue:
// it is disposed once, and the next dispatch returns 0 instead of trying it again.
TEST_F(HandlerTest, ARequestIsReleasedWhenProcessingThrows) {
  std::atomic<int> disposed{0};
  handler.onRequest = [](Message&) { throw std::runtime_error("source failure"); };
  handler.put(new TestRequest(1001, 1, &disposed));
  EXPECT_THROW(handler.dispatch(0), std::runtime_error);
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(handler.dispatch(0), 0);
}

TEST_F(HandlerTest, UnregisterBeforeTheOpenIsProcessedCompletesOnce) {
  handler.setGeneratesCompletionEvents(true);
  Handle* app = handler.registerClientImpl(q.queue, TestSpec(), client, nullptr);
  SmartPtr<HandleInt> h = validate(app);
  ASSERT_TRUE(h->wantsCompletionEvent());
  // The handle goes off here, while its open request is still queued ahead of the close. When the
  // open is processed it finds the handle inactive, so the stream never enters the list and gets
  // no current state.
  handler.unregisterClientImpl(*app);
  EXPECT_FALSE(h->isActive());

  factory.drain();
  EXPECT_EQ(handler.processedLog(), (Log{"3", "4"}));
  EXPECT_EQ(handler.getHandleCount(), 0u);
  EXPECT_TRUE(handler.currentStateSentTo.empty());
  // The open request sent the one completion event; the close found nothing
  // and sent none.
  EXPECT_EQ(q.queue->size(), 1);
  drainQueue(q.queue);
  EXPECT_EQ(client.types, std::vector<int32_t>{common::COMPL_EVENT_TYPE});
  EXPECT_EQ(client.handles, std::vector<HandleInt*>{h.get()});
}

TEST_F(HandlerTest, ClosingAnOpenStreamDiscardsItsEventsAndReleasesEverything) {
  handler.setGeneratesCompletionEvents(true);
  std::atomic<int> disposed{0};
  Handle* app = handler.registerClientImpl(q.queue, TestSpec(), client, nullptr);
  factory.drain();
  ASSERT_EQ(handler.getHandleCount(), 1u);
  // The result is the number of streams reached. The temporary event ends with this statement, so
  // what waits on the queue has to be a copy.
  EXPECT_EQ(handler.fanOutToClients(TestEvent(101, 101, &disposed)), 1);
  EXPECT_EQ(q.queue->size(), 1);

  handler.unregisterClientImpl(*app);
  factory.drain();
  EXPECT_EQ(handler.getHandleCount(), 0u);
  drainQueue(q.queue);
  // The event queued before the close is dropped; the completion event
  // arrives.
  EXPECT_EQ(client.types, std::vector<int32_t>{common::COMPL_EVENT_TYPE});
  EXPECT_EQ(disposed.load(), 1);  // the copy on the queue

  // Nothing keeps the handle or the stream: the queue is held by its creator
  // alone and the handle is back in the table's pool.
  EXPECT_EQ(q.queue->referenceCount(), 1);
  EXPECT_EQ(tableOf(handler).inUseCount(), 0);
  EXPECT_FALSE(validate(app));
}

TEST_F(HandlerTest, UnknownHandlesAreIgnoredOnUnregister) {
  // This handler has no factory and is never dispatched, so its open request stays queued; the
  // stream is active all the same, which the check after the loop relies on.
  TestHandler other("Test::Other");
  Handle* foreign = other.registerClientImpl(q.queue, TestSpec(), client, nullptr);
  Handle* ended = handler.registerClientImpl(q.queue, TestSpec(), client, nullptr);
  handler.unregisterClientImpl(*ended);
  factory.drain();
  ASSERT_FALSE(validate(ended));
  // Queuing a close would notify the factory, so an unchanged count shows that an unknown handle
  // was dropped at the call and not later.
  auto before = factory.notifies().size();

  struct Case {
    const char* what;
    Handle* value;
  } cases[] = {
      {"never handed out", reinterpret_cast<Handle*>(uintptr_t(0x12340))},
      {"forged generation", reinterpret_cast<Handle*>((uintptr_t(0x7fff) << 32) | (1u << 3))},
      {"another source's", foreign},
      {"registration ended", ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Some of these values point at no object, so the handler must look the address up in its
    // table before it reads anything through it.
    handler.unregisterClientImpl(*c.value);
    EXPECT_EQ(factory.notifies().size(), before);
  }
  // The other source's stream is untouched.
  EXPECT_TRUE(other.getHandleTablePtr()->validateHandle(foreign)->isActive());
  factory.drain();
}

// The source stays inactive from the call until the close-all request is processed. Requests keep
// their order, so the drain first closes the three old streams, walking the list from its end (2,
// 1, 0), and then opens the later one, which is therefore the only stream left.
TEST_F(HandlerTest, CloseAllSwitchesOffAtOnceAndCompletesNewestFirst) {
  handler.setGeneratesCompletionEvents(true);
  std::vector<SmartPtr<HandleInt>> handles;
  for (int i = 0; i < 3; ++i) {
    handles.push_back(validate(handler.registerClientImpl(q.queue, TestSpec(), client, nullptr)));
  }
  factory.drain();
  ASSERT_EQ(handler.getHandleCount(), 3u);
  // Leaves one event for each of the three streams on the queue. They were put while the streams
  // were active, so it is dispatch that has to discard them.
  handler.fanOutToClients(TestEvent());

  handler.unregisterAllClientsImpl();
  EXPECT_FALSE(handler.isEventSourceActive());
  for (auto& h : handles) EXPECT_FALSE(h->isActive());
  // A stream opened now, before the close-all runs, is opened after it.
  Handle* later = handler.registerClientImpl(q.queue, TestSpec(), client, nullptr);

  // Events put for the switched-off streams are refused or discarded.
  SmartPtr<HandleSetInt> first(static_cast<HandleSetInt*>(handles[0].get()));
  // Tests the other case: an event put after its stream was switched off.
  q.queue->put(test::makeEvent(first));
  drainQueue(q.queue);
  EXPECT_TRUE(client.types.empty());

  factory.drain();
  EXPECT_TRUE(handler.isEventSourceActive());
  ASSERT_EQ(handler.getHandleCount(), 1u);
  EXPECT_EQ(handler.getHandle(0).get(), validate(later).get());
  EXPECT_TRUE(handler.getHandle(0)->isActive());
  drainQueue(q.queue);
  EXPECT_EQ(client.handles,
            (std::vector<HandleInt*>{handles[2].get(), handles[1].get(), handles[0].get()}));
  EXPECT_EQ(client.types, std::vector<int32_t>(3, common::COMPL_EVENT_TYPE));
}

TEST_F(HandlerTest, FanOutReachesEveryActiveStreamOnce) {
  QueueHolder q2("Client2");
  RecordingClient direct, closed;
  SmartPtr<HandleInt> a =
      validate(handler.registerClientImpl(q.queue, TestSpec(), client, nullptr));
  SmartPtr<HandleInt> b =
      validate(handler.registerClientImpl(q2.queue, TestSpec(), client, nullptr));
  // No queue: delivered straight to the client on the factory's thread.
  SmartPtr<HandleInt> c =
      validate(handler.registerClientImpl(nullptr, TestSpec(), direct, nullptr));
  Handle* d = handler.registerClientImpl(q.queue, TestSpec(), closed, nullptr);
  factory.drain();
  handler.unregisterClientImpl(*d);  // switched off, close not yet processed
  // The closed stream still counts in the list until its close request is served, so fan-out must
  // check each handle: 4 entries, 3 deliveries.
  ASSERT_EQ(handler.getHandleCount(), 4u);

  std::atomic<int> disposed{0};
  {
    // The original ends with this block, yet the counter is expected to be 3 and not 4, so it
    // counts the copies alone.
    TestEvent original(101, 101, &disposed, 42);
    EXPECT_EQ(handler.fanOutToClients(original), 3);
  }
  EXPECT_EQ(direct.handles, std::vector<HandleInt*>{c.get()});
  drainQueue(q.queue);
  drainQueue(q2.queue);
  // One client serves both queues here, so the order a, b comes from draining q before q2.
  EXPECT_EQ(client.handles, (std::vector<HandleInt*>{a.get(), b.get()}));
  EXPECT_TRUE(closed.types.empty());
  EXPECT_EQ(disposed.load(), 3);  // the three copies
  factory.drain();
}

TEST_F(HandlerTest, DispatchOrderIsControlThenPriorityThenRequests) {
  QueueHolder control("ControlQueue");
  RecordingClient loginClient;
  SmartPtr<HandleInt> login =
      validate(handler.registerClientImpl(control.queue, TestSpec(), loginClient, nullptr));
  factory.drain();
  handler.setControlQueue(control.queue);

  // The three items are put in the reverse of the order in which they must be served, so serving
  // by arrival would fail the test.
  handler.put(new TestRequest(1001, 1));
  handler.putPriority(new TestRequest(1002, 2));
  control.queue->put(
      test::makeEvent(SmartPtr<HandleSetInt>(static_cast<HandleSetInt*>(login.get()))));

  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(loginClient.types.size(), 1u);
  EXPECT_EQ(handler.processedLog(), Log{"3"});  // only the earlier open
  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.dispatch(0), 0);
  EXPECT_EQ(handler.processedLog(), (Log{"3", "1002:2", "1001:1"}));
  // The fixture's handler outlives the local control queue, so its pointer is cleared before the
  // queue goes.
  handler.setControlQueue(nullptr);
}

// While the login is pending, a drained request of the parked type moves to the pending queue and
// is not logged. After the login the four parked requests are served first, ahead even of the
// priority request that was already waiting.
TEST_F(HandlerTest, ParkedRequestsReplayInOrderBeforeNewOnes) {
  handler.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_PENDING);
  handler.parkType = 1001;
  for (int i = 1; i <= 4; ++i) handler.put(new TestRequest(1001, i));
  factory.drain();
  EXPECT_TRUE(handler.processedLog().empty());
  EXPECT_EQ(handler.getPendingCount(), 4);

  handler.put(new TestRequest(1002, 9));
  handler.putPriority(new TestRequest(1003, 8));
  // The puts above have notified already; the count is taken here so that the state change alone
  // accounts for the next entry, a single notification carrying all 4 parked requests.
  auto before = factory.notifies().size();
  handler.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_LOGGED_IN);
  auto notifies = factory.notifies();
  ASSERT_EQ(notifies.size(), before + 1);
  EXPECT_EQ(notifies.back(), 4);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.processedLog(), (Log{"1001:1", "1001:2", "1001:3", "1001:4"}));
  EXPECT_EQ(handler.dispatch(0), 1);  // replay over: priority, then requests
  EXPECT_EQ(handler.dispatch(0), 1);
  EXPECT_EQ(handler.dispatch(0), 0);
  EXPECT_EQ(handler.processedLog(),
            (Log{"1001:1", "1001:2", "1001:3", "1001:4", "1003:8", "1002:9"}));
  EXPECT_EQ(handler.getPendingCount(), 0);
}

// Moving to In starts a replay from any of the three states, and so does Out when it ends a
// pending login. The four other rows leave the requests parked.
TEST_F(HandlerTest, StateChangesThatReleaseParkedRequests) {
  using S = EventSourceHandler::ControlState;
  const S P = EventSourceHandler::ENTITLEMENTS_PENDING;
  const S In = EventSourceHandler::ENTITLEMENTS_LOGGED_IN;
  const S Out = EventSourceHandler::ENTITLEMENTS_LOGGED_OUT;
  struct Case {
    S from, to;
    bool replays;
  } cases[] = {
      {P, In, true},    {P, Out, true},    {Out, In, true}, {In, In, true},
      {In, Out, false}, {Out, Out, false}, {Out, P, false}, {P, P, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    TestFactory f;
    TestHandler h;
    h.setEventSourceFactoryPtr(&f);
    // Nothing is parked yet, so this step must not notify, even when it moves to In; the expected
    // list has room only for the notification of the second change.
    h.setEntitlementsState(c.from);
    h.putPending(new TestRequest(1001, 1));
    h.putPending(new TestRequest(1001, 2));
    h.setEntitlementsState(c.to);
    EXPECT_EQ(h.getEntitlementsState(), c.to);
    EXPECT_EQ(f.notifies(), c.replays ? std::vector<int>{2} : std::vector<int>{});
    // With a replay, one dispatch serves one of the two requests and leaves 1 pending. Without
    // one, dispatch finds nothing, returns 0 and both stay.
    EXPECT_EQ(h.dispatch(0), c.replays ? 1 : 0);
    EXPECT_EQ(h.getPendingCount(), c.replays ? 1 : 2);
  }
}

// A factory whose thread wakes the instant it is told: it drains the handler
// inside the notification.
class EagerFactory : public TestFactory {
 public:
  // The drain runs inside the handler's own call to the factory, so the handler is entered again
  // before its state change has returned.
  void notifyFromEventSourceHandler(int count) override {
    TestFactory::notifyFromEventSourceHandler(count);
    drain();
  }
};

// If the handler notified before marking the replay as begun, the nested drain would find nothing
// to serve and the log would still be empty at the check, as no other drain follows.
TEST(EventSourceHandler, AReplayIsUnderWayBeforeTheFactoryHearsOfIt) {
  EagerFactory f;
  TestHandler h;
  h.setEventSourceFactoryPtr(&f);
  f.registerEventSourceHandler(&h);
  h.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_PENDING);
  h.putPending(new TestRequest(1001, 1));
  h.putPending(new TestRequest(1001, 2));
  h.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_LOGGED_IN);
  // The drain the notification caused found both parked requests.
  EXPECT_EQ(h.processedLog(), (Log{"1001:1", "1001:2"}));
  EXPECT_EQ(h.getPendingCount(), 0);
  f.unregisterEventSourceHandler(&h);
}

TEST_F(HandlerTest, ClearPendingQueueDropsParkedRequests) {
  std::atomic<int> disposed{0};
  handler.putPending(new TestRequest(1001, 1, &disposed));
  handler.putPending(new TestRequest(1001, 2, &disposed));
  EXPECT_TRUE(factory.notifies().empty());
  handler.clearPendingQueue();
  EXPECT_EQ(disposed.load(), 2);
  EXPECT_EQ(handler.getPendingCount(), 0);
  // The same change with requests parked would notify; with the queue cleared there is nothing to
  // replay, so the factory hears nothing.
  handler.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_LOGGED_IN);
  EXPECT_TRUE(factory.notifies().empty());
  EXPECT_EQ(handler.dispatch(0), 0);
}

// Shutdown takes the handler out of the factory itself. The fixture's destructor unregisters it
// once more afterwards, so the factory has to accept a handler it no longer lists.
TEST_F(HandlerTest, ShutdownLeavesTheFactoryAndClearsThePriorityQueue) {
  std::atomic<int> disposed{0};
  handler.putPriority(new TestRequest(1002, 1, &disposed));
  SmartPtr<Message> shutdown(new TestRequest(TestHandler::kShutdownType));
  EXPECT_TRUE(handler.processShutdownReqMsgEnum(shutdown));
  EXPECT_EQ(factory.getEventSourceHandlerCount(), 0u);
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(handler.dispatch(0), 0);
}

// Other tests lean on these defaults: a new handler waits for a login, so requests can be parked
// at once, and it sends no completion events until told to.
TEST(EventSourceHandler, ConstructionDefaults) {
  TestHandler h("Feed::Subscriber", false);
  EXPECT_EQ(h.getEntitlementsState(), EventSourceHandler::ENTITLEMENTS_PENDING);
  EXPECT_STREQ(h.getComponentName().getFullName().c_str(), "Feed::Subscriber");
  EXPECT_EQ(h.getConfigTree(), nullptr);
  EXPECT_TRUE(h.isEventSourceActive());
  EXPECT_TRUE(h.isSubscribed());
  EXPECT_FALSE(h.generatesCompletionEvents());
  EXPECT_EQ(h.getEventSourceFactoryPtr(), nullptr);
  EXPECT_TRUE(h.getHandleTablePtr());
  EXPECT_EQ(h.getHandleCount(), 0u);
  EXPECT_EQ(h.dispatch(0), 0);
  // Without a factory a request is queued all the same.
  h.put(new TestRequest(1001, 1));
  // With no factory there is nobody to notify or to drain the handler, so the test must dispatch
  // by itself.
  EXPECT_EQ(h.dispatch(0), 1);
  EXPECT_EQ(h.processedLog(), Log{"1001:1"});
}

// Both pairs of calls keep a count and return true only when it is back at zero. Two calls to
// setEventSourceInactive (0, 1, 2) therefore need two to setEventSourceActive: the first gives 1
// and false, the second 0 and true.
TEST(EventSourceHandler, CountersReportZeroAndSwitchStreams) {
  TestHandler h;
  RecordingClient client;
  SmartPtr<HandleSetInt> md = test::openStream(*h.getHandleTablePtr(), client, h);
  // The subscription count switches only handles marked this way; the plain one stays active
  // through it and goes off only with the whole source.
  md->setMDHandle();
  SmartPtr<HandleSetInt> plain = test::openStream(*h.getHandleTablePtr(), client, h);

  EXPECT_FALSE(h.setUnsubscribed());  // 0 -> 1
  EXPECT_FALSE(h.isSubscribed());
  EXPECT_FALSE(md->isActive());
  EXPECT_TRUE(plain->isActive());
  EXPECT_TRUE(h.setSubscribed());  // 1 -> 0
  EXPECT_TRUE(md->isActive());

  EXPECT_FALSE(h.setEventSourceInactive());
  EXPECT_FALSE(h.setEventSourceInactive());
  EXPECT_FALSE(plain->isActive());
  EXPECT_FALSE(h.setEventSourceActive());
  EXPECT_TRUE(h.setEventSourceActive());
  EXPECT_TRUE(plain->isActive());
}

TEST(EventSourceHandlerDeathTest, CountersNeverGoBelowZero) {
  test::TempDir reports;  // the failed check writes its problem report here
  // Declared after the directory, so TEMP is restored before the directory is removed.
  test::EnvGuard temp("TEMP", reports.path().c_str());
  // The block runs in a child process, so the abort does not end the test run. A new handler
  // counts 0, and one unmatched call would take it to -1; the text is matched against the child's
  // error output.
  EXPECT_DEATH(
      {
        TestHandler h;
        h.setEventSourceActive();
      },
      "theVal >= 0");
  EXPECT_DEATH(
      {
        TestHandler h;
        h.setSubscribed();
      },
      "theVal >= 0");
}

// An event queue that is not one of the toolkit's.
class ForeignQueue : public common::EventQueue {
 public:
  // Derives from EventQueue directly and not from EventQueueInt, the type the handler works with.
  // The overrides do nothing and only make the class concrete.
  ForeignQueue() : EventQueue(common::QMX_String("Foreign")) {}
  bool hasActiveEventStreams() const override { return false; }
  void destroy() override {}
  int32_t dispatch(int32_t) override { return common::DISPATCH_NO_EVENT; }
  void deactivate() override {}
  void registerNotificationClient(common::DispatchableNotificationClient&, void*) override {}
  void unregisterNotificationClient(common::DispatchableNotificationClient&) override {}
};

// The refusal has to come before any side effect: the checks after the catch show that no request
// was announced and no handle was taken from the table.
TEST(EventSourceHandler, AForeignQueueIsRefused) {
  TestFactory f;
  TestHandler h;
  h.setEventSourceFactoryPtr(&f);
  ForeignQueue foreign;
  RecordingClient client;
  try {
    h.registerClientImpl(&foreign, TestSpec(), client, nullptr);
    FAIL() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_NE(std::string(e.getStatus().getStatusText().c_str()).find("registerClientImpl"),
              std::string::npos);
  }
  EXPECT_TRUE(f.notifies().empty());
  EXPECT_EQ(tableOf(h).inUseCount(), 0);
}

TEST(EventSourceHandler, DestructionReleasesEverythingStillQueued) {
  std::atomic<int> disposed{0};
  QueueHolder q;
  RecordingClient client;
  // Declared outside the block so that the handles outlive their handler and can still be asked
  // for their state.
  SmartPtr<HandleInt> open, waiting;
  {
    TestHandler h;
    h.setGeneratesCompletionEvents(true);
    open = h.getHandleTablePtr()->validateHandle(
        h.registerClientImpl(q.queue, TestSpec(), client, nullptr));
    // Serves the first stream's open request. The second registration below is never dispatched,
    // so the handler is destroyed with one stream in its list and one still waiting to open.
    h.dispatch(0);
    ASSERT_EQ(h.getHandleCount(), 1u);
    h.fanOutToClients(TestEvent(101, 101, &disposed));  // a copy waits on the client's queue
    waiting = h.getHandleTablePtr()->validateHandle(
        h.registerClientImpl(q.queue, TestSpec(), client, nullptr));

    h.put(new TestRequest(1001, 1, &disposed));
    h.putPending(new TestRequest(1001, 2, &disposed));
    h.putPriority(new TestRequest(1002, 3, &disposed));
    EXPECT_EQ(disposed.load(), 0);
  }
  // One request from each of the handler's three queues: ordinary, pending and priority. The
  // fan-out copy belongs to the client's queue and is not released yet.
  EXPECT_EQ(disposed.load(), 3);
  // Streams of the destroyed handler are off; the event still queued for one
  // is discarded without reaching into the handler.
  EXPECT_FALSE(open->isActive());
  EXPECT_FALSE(waiting->isActive());
  drainQueue(q.queue);
  // Completion events are switched on, yet the client sees none: streams ended by the handler's
  // destruction are not completed.
  EXPECT_TRUE(client.types.empty());
  EXPECT_EQ(disposed.load(), 4);  // the copy that waited on the queue
  // Both references are dropped before the queue's are counted, so that these handles cannot still
  // be holding it.
  open.release();
  waiting.release();
  EXPECT_EQ(q.queue->referenceCount(), 1);
}

}  // namespace
}  // namespace qmx

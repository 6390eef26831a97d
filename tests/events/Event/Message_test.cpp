// Messages, events, completion events, interest-spec requests and commands.
#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "events/Event/Cmd.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "support/TestClock.h"

namespace qmx {
namespace test {
namespace {

using common::ComplEventMsgImpl;
using common::InterestSpecCloseAllReqMsg;
using common::InterestSpecCloseReqMsg;
using common::InterestSpecOpenReqMsg;
using common::Message;

// The smallest non-event message, with no source or handler. It must be created with new, because
// dispose() ends in `delete this`, and the counter it points at belongs to the test and outlives
// it.
class PlainRequest : public Message {
 public:
  PlainRequest(std::atomic<int>* disposed) : Message(150), disposed_(disposed) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  void dispose() override {
    // Counted before the delete, since disposed_ is itself a member and is gone afterwards.
    disposed_->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* disposed_;
};

TEST(MessageTest, CountsStartAtZeroAndTheLastReleaseDisposes) {
  std::atomic<int> disposed{0};
  auto* m = new PlainRequest(&disposed);
  EXPECT_EQ(m->referenceCount(), 0);
  EXPECT_FALSE(m->isEventMsg());
  EXPECT_EQ(m->getMsgType(), 150);
  {
    // A new message has count 0, so `a` takes it to 1 and `b` to 2. Leaving the scope drops it to
    // 0 and disposes it once; from then on `m` dangles and only the outside counter may be read.
    SmartPtr<Message> a(m);
    SmartPtr<Message> b(a);
    EXPECT_EQ(m->referenceCount(), 2);
  }
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(Message::getTotalMessageCount(), 0);
  EXPECT_EQ(Message::getTotalCreatedMessageCount(), 0);
}

TEST(MessageTest, EventAgeFollowsTheMonotonicClock) {
  ScopedTestClock clock;
  // Lives on the stack, so no SmartPtr may take it: the last release would delete it.
  TestEvent e;
  EXPECT_TRUE(e.isEventMsg());
  EXPECT_EQ(e.getEventAge(), 0);  // never stamped
  e.setCreationTime();
  // Ages are whole milliseconds, rounded down: 1,500,000 ns gives 1. The next step brings the
  // total to 999,999,999 ns, still 999, and one more nanosecond makes 1000.
  clock->advanceNs(1500000);
  EXPECT_EQ(e.getEventAge(), 1);
  clock->advanceNs(998499999);
  EXPECT_EQ(e.getEventAge(), 999);
  clock->advanceNs(1);
  EXPECT_EQ(e.getEventAge(), 1000);
}

// `handle` is declared last and so destroyed first, while the client, handler and closure it was
// given still exist.
class ComplEventTest : public ::testing::Test {
 protected:
  ComplEventTest() : table(HandleTable::acquire()) {
    handle = openStream(*table, client, handler, nullptr, true, &closure);
  }
  SmartPtr<HandleTable> table;
  TestHandler handler;
  RecordingClient client;
  int closure = 3;
  SmartPtr<HandleSetInt> handle;
};

TEST_F(ComplEventTest, CarriesTypesHandleAndClosure) {
  auto* m = new ComplEventMsgImpl();
  SmartPtr<EventMsg> held(m);
  EXPECT_EQ(m->getMsgType(), 2);
  EXPECT_EQ(m->getAsEvent()->getEventType(), 2);
  EXPECT_TRUE(m->getAsEvent()->isLastEventFromEventStream());
  EXPECT_TRUE(m->hasEventSource());
  // No handle is set yet, so the checks above may ask only for what the message knows by itself.
  EXPECT_TRUE(m->getHandleIntPtr().isNull());

  int32_t before = handle->referenceCount();
  SmartPtr<HandleInt> h(handle);
  m->setHandleInt(h);
  m->setHandleInt(h);                               // the same handle again: no extra reference
  EXPECT_EQ(handle->referenceCount(), before + 2);  // `h` and the message
  EXPECT_EQ(m->getAsEvent()->getHandleInt(), handle.get());
  EXPECT_EQ(m->getAsEvent()->getClosure(), &closure);
  // Only the handle was set on the message; 101 is the default type of the TestSpec that
  // openStream() gave that handle.
  EXPECT_EQ(m->getAsEvent()->getInterestSpec().getInterestSpecType(), 101);
  EXPECT_EQ(m->getEventSourceHandlerPtr(), &handler);
}

TEST_F(ComplEventTest, CloneIsTheSameObjectAndOutlivesTheQueue) {
  QueueHolder q;
  RecordingClient keeper;
  keeper.keepClones = true;
  SmartPtr<HandleSetInt> h = openStream(*table, keeper, handler, q.queue, true);
  // With a queue, deactivate() does not call the client; the event reaches `keeper` in
  // dispatch(0), which answers 0 for a delivery.
  h->deactivate();
  ASSERT_EQ(q.queue->dispatch(0), 0);
  ASSERT_EQ(keeper.kept.size(), 1u);
  Event* kept = keeper.kept[0];
  EXPECT_EQ(kept->getEventType(), 2);
  EXPECT_EQ(&kept->getEventQueue(), q.queue);
  EXPECT_EQ(kept->getHandleInt(), h.get());
  keeper.releaseKept();  // the last reference (ASan checks the delete)
}

TEST_F(ComplEventTest, CloneEventMsgIsASeparateMessageForTheSameHandle) {
  auto* m = new ComplEventMsgImpl();
  SmartPtr<EventMsg> held(m);
  SmartPtr<HandleInt> h(handle);
  m->setHandleInt(h);
  // Taken once the fixture, `h` and `m` all hold the handle, so the +1 below can only be the
  // copy's own reference.
  int32_t before = handle->referenceCount();
  EventMsg* copy = m->cloneEventMsg();
  EXPECT_NE(copy, m);
  // The count is not copied: `m` is held once, yet its copy starts at 0.
  EXPECT_EQ(copy->referenceCount(), 0);
  EXPECT_EQ(copy->getMsgType(), 2);
  EXPECT_EQ(copy->getAsEvent()->getHandleInt(), handle.get());
  EXPECT_EQ(handle->referenceCount(), before + 1);
  // Takes the copy from 0 to 1 so that release() brings it back to 0 and disposes it, giving up
  // its handle reference.
  SmartPtr<EventMsg> dropCopy(copy);
  dropCopy.release();
  EXPECT_EQ(handle->referenceCount(), before);
}

TEST(InterestSpecRequestTest, TypesAndHandlers) {
  InterestSpecOpenReqMsg open;
  InterestSpecCloseReqMsg close;
  InterestSpecCloseAllReqMsg all;
  struct Row {
    int line;
    const Message* msg;
    int32_t type;
  };
  const Row rows[] = {{__LINE__, &open, 3}, {__LINE__, &close, 4}, {__LINE__, &all, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.msg->getMsgType(), r.type);
    EXPECT_TRUE(r.msg->hasEventSource());
    EXPECT_FALSE(r.msg->isEventMsg());
  }
  EXPECT_TRUE(open.getHandleIntPtr().isNull());
  // A close-all request is handed its handler directly, whereas an open request answers with its
  // handle's handler.
  EXPECT_EQ(all.getEventSourceHandlerPtr(), nullptr);
  TestHandler handler;
  all.setEventSourceHandlerPtr(&handler);
  EXPECT_EQ(all.getEventSourceHandlerPtr(), &handler);

  // 121 differs from TestSpec's default 101, so a clone that lost the type would show.
  TestSpec spec(121);
  std::unique_ptr<common::InterestSpec> copy(spec.clone());
  EXPECT_EQ(copy->getInterestSpecType(), 121);
}

TEST(InterestSpecRequestTest, HoldsItsHandleUntilDestroyed) {
  SmartPtr<HandleTable> table = HandleTable::acquire();
  auto& impl = static_cast<common::HandleTableImpl&>(*table);
  TestHandler handler;
  RecordingClient client;
  SmartPtr<HandleSetInt> first = openStream(*table, client, handler);
  SmartPtr<HandleSetInt> second = openStream(*table, client, handler);
  common::Handle* firstValue = first->getApplicationHandle();

  auto* open = new InterestSpecOpenReqMsg();
  // `request` owns the message; `open` is a plain alias, valid until request.release().
  SmartPtr<Message> request(open);
  SmartPtr<HandleInt> h(first);
  open->setHandleIntPtr(h);
  open->setHandleIntPtr(open->getHandleIntPtr());  // its own: nothing changes
  // The three holders are `first`, `h` and the request. Dropping the first two leaves the
  // request's reference alone keeping the handle out of the pool.
  EXPECT_EQ(first->referenceCount(), 3);
  EXPECT_EQ(open->getEventSourceHandlerPtr(), &handler);
  h.release();
  first.release();  // the request holds the last reference now
  EXPECT_FALSE(table->validateHandle(firstValue).isNull());

  open->setHandleIntPtr(SmartPtr<HandleInt>(second));  // releases the first
  EXPECT_TRUE(table->validateHandle(firstValue).isNull());
  // The first handle went back to the pool when its last reference was replaced, so its old value
  // no longer validates.
  EXPECT_EQ(impl.retainedCount(), 1);
  request.release();  // and the second goes with the request
  EXPECT_EQ(second->referenceCount(), 1);
}

TEST(CmdTest, KeepsItsType) {
  struct TestCmd : common::Cmd {
    explicit TestCmd(uint32_t t) : Cmd(t) {}
    // The copy constructor carries the type held in the Cmd base; the caller owns the result.
    Cmd* clone() const override { return new TestCmd(*this); }
  };
  TestCmd c(3);
  std::unique_ptr<common::Cmd> copy(c.clone());
  EXPECT_EQ(c.getCmdType(), 3u);
  EXPECT_EQ(copy->getCmdType(), 3u);
}

}  // namespace
}  // namespace test
}  // namespace qmx

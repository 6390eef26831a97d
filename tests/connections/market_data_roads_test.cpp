// The consumer and contributor roads through the market-data messages, with
// the test standing in for the session and the adapter threads: an item
// subscription becomes an open request for two connections and comes back
// as confirmations; dictionary events reach two clients; a pause request is
// copied per connection; a contribution travels as a submit request and its
// reply is fanned out to two clients. Every count returns to its start.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Event/Buffer.h"
#include "conn_test_util.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/RequestTokens.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::Buffer;
using common::EventQueueInt;
using common::HandleSetInt;
using common::QMX_String;
using support::SmartPtr;

// What an application client saw, one line per event.
struct RecordingApp : common::Client {
  // Turns an event into text at once, so nothing of the event has to outlive the callback. The
  // type number decides the cast, and an event of another type leaves a line with just its number.
  void processEvent(const common::Event& e) override {
    std::string line = std::to_string(e.getEventType());
    if (e.getEventType() == MarketDataDictEvent::kEventType) {
      const auto& d = static_cast<const MarketDataDictEvent&>(e);
      // The length comes from the buffer, not from a terminator. An empty buffer adds nothing, so
      // the line then ends with "bytes " and its trailing space.
      line += " state " + std::to_string(d.getStatus().getState()) + " bytes " +
              std::string(reinterpret_cast<const char*>(d.getBuffer().getData()),
                          static_cast<size_t>(d.getBuffer().getSize()));
    } else if (e.getEventType() == MarketDataItemContReplyEvent::kEventType) {
      const auto& r = static_cast<const MarketDataItemContReplyEvent&>(e);
      // The contribution is reached through the reply, which proves that it travelled the whole
      // way. The cast relies on this test sending nothing but item contributions.
      const auto& c = static_cast<const MarketDataItemCont&>(r.getContribution());
      line += " id " + std::to_string(r.getContID()) + " state " +
              std::to_string(r.getStatus().getState()) + " subject " + c.getSubject().c_str();
    }
    seen.push_back(line);
  }
  std::vector<std::string> seen;
};

// Pairs one client with its own queue, so that what each client sees can be compared separately.
struct ClientQueue {
  ClientQueue()
      : queue(static_cast<EventQueueInt*>(common::EventQueue::create(QMX_String("Road")))) {}
  // The queue is ended through destroy() and not by delete. This body runs before the members are
  // destroyed, so app still exists at that moment.
  ~ClientQueue() { queue->destroy(); }
  // Dispatches on the calling thread until dispatch returns a negative number. The test decides by
  // this call when the events reach the app.
  void drain() {
    while (queue->dispatch(0) >= 0) {
    }
  }
  EventQueueInt* queue;
  RecordingApp app;
};

// Sets up two clients whose handles come from one table and name the same handler, much like one
// event source with two listeners. The tests act out each thread's part in turn on a single
// thread.
class RoadsTest : public ::testing::Test {
 protected:
  RoadsTest() {
    table_ = common::HandleTable::acquire();
    first_ = openHandle(clientA_);
    second_ = openHandle(clientB_);
  }
  // The handle is given all it needs for delivery: the client to call, the queue to wait in and
  // the handler to route to. It is returned as HandleInt, the form in which the messages take it.
  SmartPtr<HandleInt> openHandle(ClientQueue& cq) {
    SmartPtr<HandleSetInt> h = table_->acquireHandle();
    h->setClient(cq.app);
    h->setEventQueueInt(SmartPtr<EventQueueInt>(cq.queue));
    h->setEventSourceHandler(&handler_);
    return SmartPtr<HandleInt>(h);
  }

  // The session's routing of what the adapter handed back: to the handler
  // that the message names.
  void sessionRoutesEverything() {
    // Checks the routing for each message received so far, whether it finds the handler through a
    // handle or holds it directly. The ASSERT leaves only this function, so the test itself goes
    // on after a failure.
    for (auto& m : session_.received) {
      ASSERT_TRUE(m->hasEventSource()) << m->getMsgType();
      EXPECT_EQ(m->getEventSourceHandlerPtr(), &handler_) << m->getMsgType();
    }
  }
  // The event source's fan-out of one event message: the message itself to
  // the first client, a copy on its own handle to the second.
  void fanOut(common::EventMsg* msg) {
    // The handle decides which client the event reaches, so it is set before the message is
    // queued. The copy then gets the second handle; if it shared this field with the original,
    // both events would go to one client.
    msg->setHandleInt(first_);
    clientA_.queue->put(msg);
    // This pointer lets go of the copy when the function returns, long before the queue is
    // drained, so the queue has to keep a reference of its own.
    SmartPtr<common::EventMsg> copy(msg->cloneEventMsg());
    copy->setHandleInt(second_);
    clientB_.queue->put(copy.get());
  }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // handles go before the table, the queues, the connections and the handler that they or the
  // messages refer to.
  test::StubHandler handler_;
  test::RecordingClient session_;
  test::StubConnection connA_{"A"}, connB_{"B"};
  ClientQueue clientA_, clientB_;
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> first_, second_;
};

// Follows a subscription out to two connections and its answers back to two clients. Everything
// that might hold a handle lives in the inner block or in a queue, so after the block and both
// drains the reference counts must be what they were.
TEST_F(RoadsTest, ConsumerRoad) {
  // Taken before a message exists. The counts at the end are compared with these, so a message
  // that leaks or releases once too often is noticed.
  const int32_t firstRefs = first_->referenceCount(), secondRefs = second_->referenceCount();
  // Only the addresses of these two are used, to tell which connection a closure belongs to.
  int closureA = 0, closureB = 0;
  {
    // Application: the subscription.
    MarketDataItemSub sub;
    sub.setServiceName("FEED");
    sub.setItemName("IBM.N");
    sub.setPauseResumeInterest(true);

    // Session: one open request, a clone for the second connection.
    std::vector<SmartPtr<common::Message>> adapterInbox;
    // From here on the names come from the subscription, but the message has its own copies, as it
    // may be read on another thread later.
    SmartPtr<MarketDataSubOpenReqMsg> open(new MarketDataSubOpenReqMsg);
    open->setServiceName(sub.getServiceName());
    open->setItemName(sub.getItemName());
    open->setQualityOfServiceRequest(sub.getRequestedQualityOfService());
    open->setHandleInt(first_);
    open->setConnectionClientPtr(&session_);
    open->setConnectionPtr(&connA_);
    // The clone takes over the names, the handle and the session client; the connection is the one
    // field that has to be replaced.
    SmartPtr<MarketDataSubOpenReqMsg> second = open->cloneMarketData();
    second->setConnectionPtr(&connB_);
    adapterInbox.emplace_back(open);
    adapterInbox.emplace_back(second);
    // Gives up the local references, so the inbox alone keeps the two requests alive and clearing
    // it later really ends them.
    open.release();
    second.release();

    // Adapter: confirm each open with its own closure.
    for (auto& m : adapterInbox) {
      // Checked before the cast below, which relies on the number for the real class of the
      // message.
      ASSERT_EQ(m->getMsgType(), 132);
      auto* req = static_cast<MarketDataSubOpenReqMsg*>(m.get());
      EXPECT_STREQ(req->getItemName().c_str(), "IBM.N");
      auto* conf = new MarketDataSubOpenConfReplyMsg;
      conf->setConnectionPtr(req->getConnectionPtr());
      // Each connection answers with its own closure. Later requests for the item must send back
      // the one that belongs to the connection they go to.
      conf->setClosure(req->getConnectionPtr() == &connA_ ? &closureA : &closureB);
      conf->setHandleInt(req->getHandleInt());
      conf->setServiceName(req->getServiceName());
      conf->setItemName(req->getItemName());
      // The confirmation is passed on as a bare pointer and isn't deleted here; from now on the
      // session client keeps it in its received list.
      req->getConnectionClientPtr()->putResponse(conf);
    }
    // Ends both open requests. The confirmations must carry what they need themselves, including
    // the handle.
    adapterInbox.clear();

    // Adapter: the dictionary, then a failure on the other connection.
    const char bytes[] = "dictionary bytes";
    auto* dict = new MarketDataDictEventImplMsg;
    dict->dictInfo().setDictType(DataDictInfo::Tickerline);
    // The size leaves out the literal's terminating NUL, so 16 bytes are stored and the client's
    // line ends right after the word "bytes".
    dict->buffer().setFrom(reinterpret_cast<const unsigned char*>(bytes), sizeof bytes - 1);
    dict->setConnectionPtr(&connA_);
    SmartPtr<HandleInt> h(first_);
    dict->setHandleInt(h);
    session_.putResponse(dict);
    auto* failed = new MarketDataDictEventImplMsg;
    // No buffer is set on this one: a failure is reported by its status alone.
    failed->status().setState(MarketDataDictStatus::Failed);
    failed->status().setStatusCode(MarketDataDictStatus::NotObtained);
    failed->setHandleInt(h);
    session_.putResponse(failed);

    // The rest of the test addresses the messages by position, so their order is fixed here first:
    // two confirmations, then two dictionary events.
    ASSERT_EQ(session_.types(), (std::vector<int32_t>{113, 113, 102, 102}));
    sessionRoutesEverything();
    auto* confA = session_.at<MarketDataSubOpenConfReplyMsg>(0);
    auto* confB = session_.at<MarketDataSubOpenConfReplyMsg>(1);
    EXPECT_EQ(confA->getClosure(), &closureA);
    EXPECT_EQ(confB->getClosure(), &closureB);

    // Session: both dictionary events go to both clients.
    fanOut(session_.at<MarketDataDictEventImplMsg>(2));
    // After both calls each queue holds two events in the same order, the dictionary first and the
    // failure second.
    fanOut(session_.at<MarketDataDictEventImplMsg>(3));

    // Session: pause the item on both connections, each with its closure.
    SmartPtr<MarketDataItemPauseReqMsg> pause(new MarketDataItemPauseReqMsg);
    pause->setHandleInt(first_);
    pause->setClosure(confA->getClosure());
    pause->setConnectionPtr(confA->getConnectionPtr());
    pause->setConnectionClientPtr(&session_);
    // The clone starts with the closure and connection of the first request. Both must be
    // replaced, or the second connection would be handed a closure that isn't its own.
    SmartPtr<MarketDataItemPauseReqMsg> pauseB = pause->clone();
    pauseB->setClosure(confB->getClosure());
    pauseB->setConnectionPtr(confB->getConnectionPtr());
    EXPECT_EQ(pauseB->getMsgType(), 137);
    // Changing the clone must leave the first request alone, so it still names the first
    // connection's closure.
    EXPECT_EQ(pause->getClosure(), &closureA);
    EXPECT_EQ(pauseB->getClosure(), &closureB);
    EXPECT_EQ(pauseB->getEventSourceHandlerPtr(), &handler_);
    // confA and confB point into this list without owning anything, so they may not be used after
    // this line.
    session_.received.clear();
  }
  // The events are dispatched only now, after the session has dropped its messages; they live on
  // through the queues' references alone.
  clientA_.drain();
  clientB_.drain();
  // The first event never had its status set, so its 1 is the default state. The second shows 2
  // for Failed and has no bytes after the last space.
  const std::vector<std::string> want = {"102 state 1 bytes dictionary bytes",
                                         "102 state 2 bytes "};
  EXPECT_EQ(clientA_.app.seen, want);
  EXPECT_EQ(clientB_.app.seen, want);
  EXPECT_EQ(first_->referenceCount(), firstRefs);
  EXPECT_EQ(second_->referenceCount(), secondRefs);
}

// Follows one contribution out to a connection and its reply back to two clients. The
// application's object is destroyed early on, so all later reads must come from the copy in the
// envelope.
TEST_F(RoadsTest, ContributorRoad) {
  const int32_t firstRefs = first_->referenceCount(), secondRefs = second_->referenceCount();
  // Declared outside the block because the submit request has to outlive the application's part of
  // the test.
  std::vector<SmartPtr<common::Message>> adapterInbox;
  {
    // Application: a contribution named by a subject.
    auto cont = std::make_unique<MarketDataItemCont>();
    cont->setSubject("FEED.REC.IBM.N");
    // The zero at index 3 makes sure that the data is copied by length: the adapter must still see
    // all 5 bytes.
    const unsigned char data[] = {'B', 'I', 'D', 0, '1'};
    cont->setBuffer(Buffer(data, 5));

    // Contributor: the envelope keeps the session's copy; the submit names
    // the target by the subject's parts.
    SmartPtr<ContEnv> env(new ContEnv(*cont));
    SmartPtr<MarketDataContSubmitMsg> submit(new MarketDataContSubmitMsg);
    submit->setContEnv(env);
    submit->setContributionID(1);
    submit->setEventSourceHandlerPtr(&handler_);
    // Points into the contribution's own string, so the three lookups below have to be done before
    // cont is reset.
    const char* subject = cont->getSubject().c_str();
    // The subject is split into service FEED, sector REC and symbol IBM.N. The symbol is all that
    // follows the second dot, so its own dot stays in it.
    submit->setServiceName(DOVLume3Helper::getService(subject));
    submit->setItemName(DOVLume3Helper::getSymbol(subject));
    submit->setSector(DOVLume3Helper::getSector(subject));
    submit->setHandleInt(first_);
    cont.reset();  // the application's object may go at once

    // Session: into the connection.
    submit->setConnectionClientPtr(&session_);
    submit->setConnectionPtr(&connA_);
    // The inbox takes its own reference; the local pointers to the envelope and the request end
    // with this block.
    adapterInbox.emplace_back(submit);
  }
  // Adapter: accepted, with reply bytes.
  for (auto& m : adapterInbox) {
    ASSERT_EQ(m->getMsgType(), 134);
    auto* submit = static_cast<MarketDataContSubmitMsg*>(m.get());
    ASSERT_TRUE(submit->getHandleInt()->isActive());
    EXPECT_STREQ(submit->getServiceName().c_str(), "FEED");
    EXPECT_STREQ(submit->getSector().c_str(), "REC");
    EXPECT_STREQ(submit->getItemName().c_str(), "IBM.N");
    // The original is gone by now, so reading the buffer here shows that the envelope holds a full
    // copy.
    const auto& c = static_cast<const MarketDataItemCont&>(submit->getContEnv()->getContribution());
    EXPECT_EQ(c.getBuffer().getSize(), 5);
    auto* reply = new MarketDataItemContReplyEventImplMsg;
    reply->setContID(submit->getContributionID());
    // The reply shares the envelope with the request, so the contribution stays alive when the
    // request is dropped and the client can still read its subject.
    reply->setContEnv(submit->getContEnv());
    // The reply has no handle yet, so it needs the handler directly for the session to route it.
    // The handles are added later, one for each client.
    reply->setEventSourceHandlerPtr(submit->getEventSourceHandlerPtr());
    reply->setConnectionPtr(submit->getConnectionPtr());
    const unsigned char ack[] = {'o', 'k'};
    reply->setBuffer(Buffer(ack, 2));
    MarketDataItemContReplyStatus accepted;
    accepted.setState(MarketDataItemContReplyStatus::Accepted);
    reply->setStatus(accepted);
    submit->getConnectionClientPtr()->putResponse(reply);
  }
  // Drops the submit request together with its reference on the first handle, which would
  // otherwise still be counted at the end.
  adapterInbox.clear();

  // Session and contributor: route, then one message per client.
  ASSERT_EQ(session_.types(), (std::vector<int32_t>{107}));
  sessionRoutesEverything();
  // Here the reply gets its first handle, and its copy the second. Both events must still lead to
  // the same contribution.
  fanOut(session_.at<MarketDataItemContReplyEventImplMsg>(0));
  session_.received.clear();
  clientA_.drain();
  clientB_.drain();
  // The id is the one given to the submit request, state 1 is Accepted, and the subject is read
  // out of the envelope.
  const std::vector<std::string> want = {"107 id 1 state 1 subject FEED.REC.IBM.N"};
  EXPECT_EQ(clientA_.app.seen, want);
  EXPECT_EQ(clientB_.app.seen, want);
  EXPECT_EQ(first_->referenceCount(), firstRefs);
  EXPECT_EQ(second_->referenceCount(), secondRefs);
}

// The number every class of the consumer and contributor side carries, on
// the object, on a copy and on a clone. A wrong number misroutes a message.
TEST(MarketDataTypeNumbersTest, ObjectsCopiesAndClones) {
  // One row for each object and way of copying it. The numbers are written out and not taken from
  // constants of the classes, so changing one in a class makes its row fail.
  struct Row {
    int line;
    const char* what;
    int32_t got;
    int32_t want;
  };
  MarketDataItemSub sub;
  // Interest specs and contributions are cloned into objects owned by one pointer, while the
  // messages below are reference counted and held by SmartPtr.
  std::unique_ptr<common::InterestSpec> subClone(sub.clone());
  MarketDataItemCont cont;
  std::unique_ptr<Contribution> contClone(cont.clone());
  SmartPtr<MarketDataSubOpenReqMsg> open(new MarketDataSubOpenReqMsg);
  SmartPtr<MarketDataItemPauseReqMsg> pause(new MarketDataItemPauseReqMsg);
  SmartPtr<MarketDataItemPauseAllReqMsg> pauseAll(new MarketDataItemPauseAllReqMsg);
  SmartPtr<MarketDataItemResumeReqMsg> resume(new MarketDataItemResumeReqMsg);
  SmartPtr<MarketDataItemResumeAllReqMsg> resumeAll(new MarketDataItemResumeAllReqMsg);
  SmartPtr<ContSubmitMsg> cs(new ContSubmitMsg);
  SmartPtr<MarketDataContSubmitMsg> mcs(new MarketDataContSubmitMsg);
  SmartPtr<MarketDataDictEventImplMsg> dict(new MarketDataDictEventImplMsg);
  // Copied through the EventMsg interface, the way fanOut does it. The message number and the
  // event number are checked separately, because routing goes by the first and the client's casts
  // go by the second.
  SmartPtr<common::EventMsg> dictCopy(dict->cloneEventMsg());
  SmartPtr<MarketDataItemContReplyEventImplMsg> reply(new MarketDataItemContReplyEventImplMsg);
  SmartPtr<common::EventMsg> replyCopy(reply->cloneEventMsg());
  ItemRequestToken itemToken;
  CriteriaRequestToken criteriaToken;
  ContributionRequestToken contToken;
  // clang-format off
  const Row rows[] = {
    {__LINE__, "item sub", sub.getInterestSpecType(), 101},
    {__LINE__, "item sub copy", MarketDataItemSub(sub).getInterestSpecType(), 101},
    {__LINE__, "item sub clone", subClone->getInterestSpecType(), 101},
    {__LINE__, "item cont", cont.getContributionType(), 1},
    {__LINE__, "item cont copy", MarketDataItemCont(cont).getContributionType(), 1},
    {__LINE__, "item cont clone", contClone->getContributionType(), 1},
    {__LINE__, "open", open->getMsgType(), 132},
    {__LINE__, "open clone", open->cloneMarketData()->getMsgType(), 132},
    {__LINE__, "conf", SubOpenConfReplyMsg().getMsgType(), 112},
    {__LINE__, "md conf", MarketDataSubOpenConfReplyMsg().getMsgType(), 113},
    {__LINE__, "caps update", ConnectionCapabilitiesUpdateReplyMsg().getMsgType(), 123},
    {__LINE__, "pause", pause->getMsgType(), 137},
    {__LINE__, "pause clone", pause->clone()->getMsgType(), 137},
    {__LINE__, "pause all", pauseAll->getMsgType(), 138},
    {__LINE__, "pause all clone", pauseAll->clone()->getMsgType(), 138},
    {__LINE__, "resume", resume->getMsgType(), 139},
    {__LINE__, "resume clone", resume->clone()->getMsgType(), 139},
    {__LINE__, "resume all", resumeAll->getMsgType(), 140},
    {__LINE__, "resume all clone", resumeAll->clone()->getMsgType(), 140},
    {__LINE__, "cont submit", cs->getMsgType(), 125},
    {__LINE__, "cont submit clone", cs->clone()->getMsgType(), 125},
    {__LINE__, "md cont submit", mcs->getMsgType(), 134},
    {__LINE__, "md cont submit clone", mcs->clone()->getMsgType(), 134},
    {__LINE__, "dict msg", dict->getMsgType(), 102},
    {__LINE__, "dict event", dict->getEventType(), 102},
    {__LINE__, "dict copy msg", dictCopy->getMsgType(), 102},
    {__LINE__, "dict copy event", dictCopy->getAsEvent()->getEventType(), 102},
    {__LINE__, "reply msg", reply->getMsgType(), 107},
    {__LINE__, "reply event", reply->getEventType(), 107},
    {__LINE__, "reply copy msg", replyCopy->getMsgType(), 107},
    {__LINE__, "reply copy event", replyCopy->getAsEvent()->getEventType(), 107},
    {__LINE__, "item token", itemToken.getRequestTokenType(), 0},
    {__LINE__, "criteria token", criteriaToken.getRequestTokenType(), 1},
    {__LINE__, "contribution token", contToken.getRequestTokenType(), 2},
  };
  // clang-format on
  for (const Row& r : rows) {
    // Gives the line of the row, as the check itself is the same for all. EXPECT lets the loop go
    // on, so one run reports every wrong number.
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.got, r.want) << r.what;
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

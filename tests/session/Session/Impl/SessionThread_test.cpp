// The pipe protocol of a session, with the test thread in the place of the
// session thread: bytes in each pipe, request biases, response batching.
#include <algorithm>
#include <memory>
#include <vector>

#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::RecordingHandler;
using test::SessionWorld;
using test::TaggedMsg;

class PipeTest : public ::testing::Test {
 protected:
  explicit PipeTest(const char* extra = "")
      : world_(std::string("Sessions\\S\\connectionList = \"\"\n") + extra),
        session_(SessionTestAccess::createUnstarted("S")) {}
  ~PipeTest() override {
    for (auto& h : handlers_) session_->unregisterEventSourceHandler(h.get());
    handlers_.clear();
    SessionTestAccess::destroyUnstarted(session_);
  }
  RecordingHandler* addHandler() {
    handlers_.emplace_back(new RecordingHandler(session_));
    SessionTestAccess::addHandler(*session_, handlers_.back().get());
    return handlers_.back().get();
  }
  int requestBytes() { return SessionTestAccess::requestPipeBytes(*session_); }
  int responseBytes() { return SessionTestAccess::responsePipeBytes(*session_); }
  int timerBytes() { return SessionTestAccess::timerPipeBytes(*session_); }

  SessionWorld world_;
  SessionImpl* session_;
  std::vector<std::unique_ptr<RecordingHandler>> handlers_;
};

TEST_F(PipeTest, TenAnnouncementsWriteOneByte) {
  for (int i = 0; i < 10; ++i) session_->notifyFromEventSourceHandler(1);
  EXPECT_EQ(requestBytes(), 1);
  EXPECT_EQ(SessionTestAccess::pendingRequests(*session_), 10);
  // A pass with nothing to do and no new announcement reads it back.
  session_->dispatchRequestProcedure();
  EXPECT_EQ(requestBytes(), 0);
  EXPECT_EQ(SessionTestAccess::pendingRequests(*session_), 0);
  session_->notifyFromEventSourceHandler(1);
  EXPECT_EQ(requestBytes(), 1);
}

// With "RequestQueueBias" 1 a handler holding three requests needs three
// passes; the byte is read back only by the pass after which no handler used
// its whole allowance.
TEST_F(PipeTest, RequestBiasOneTakesAPassPerRequest) {
  RecordingHandler* h = addHandler();
  for (int i = 0; i < 3; ++i) h->put(new TaggedMsg(h, i));
  EXPECT_EQ(requestBytes(), 1);
  for (int pass = 1; pass <= 3; ++pass) {
    session_->dispatchRequestProcedure();
    EXPECT_EQ(h->requests.size(), static_cast<size_t>(pass));
    EXPECT_EQ(requestBytes(), 1) << "pass " << pass;
  }
  session_->dispatchRequestProcedure();
  EXPECT_EQ(requestBytes(), 0);
  std::vector<int> order;
  for (auto& m : h->requests) order.push_back(static_cast<TaggedMsg&>(*m).tag);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

class BiasFive : public PipeTest {
 protected:
  BiasFive() : PipeTest("Sessions\\S\\RequestQueueBias = 5\n") {}
};

// A handler that queues one more request while processing its first.
class Requeueing : public RecordingHandler {
 public:
  using RecordingHandler::RecordingHandler;
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override {
    if (static_cast<TaggedMsg&>(*msg).tag == 0) put(new TaggedMsg(this, 1));
    return RecordingHandler::processReqMsg(msg);
  }
};

// An announcement that arrives during a pass keeps the byte, so the loop
// comes back; the next quiet pass reads it back.
TEST_F(BiasFive, AnnouncementDuringAPassKeepsTheByte) {
  Requeueing h(session_);
  SessionTestAccess::addHandler(*session_, &h);
  h.put(new TaggedMsg(&h, 0));
  session_->dispatchRequestProcedure();
  EXPECT_EQ(h.requests.size(), 2u);  // both within the allowance of 5
  EXPECT_EQ(requestBytes(), 1);
  session_->dispatchRequestProcedure();
  EXPECT_EQ(requestBytes(), 0);
  session_->unregisterEventSourceHandler(&h);
}

// put_front goes ahead of every ordinary request, and keeps its own order.
TEST_F(PipeTest, PutFrontIsServedBeforeOrdinaryRequests) {
  RecordingHandler* h = addHandler();
  h->put(new TaggedMsg(h, 1));
  h->put(new TaggedMsg(h, 2));
  support::SmartPtr<common::Message> a(new TaggedMsg(h, 10));
  support::SmartPtr<common::Message> b(new TaggedMsg(h, 11));
  h->put_front(a);
  h->put_front(b);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h->dispatch(0), 1);
  EXPECT_EQ(h->dispatch(0), 0);
  std::vector<int> order;
  for (auto& m : h->requests) order.push_back(static_cast<TaggedMsg&>(*m).tag);
  EXPECT_EQ(order, (std::vector<int>{10, 11, 1, 2}));
  EXPECT_EQ(SessionTestAccess::pendingRequests(*session_), 4);
}

// Parked requests are released on 1 -> 2 and 1 -> 3, ahead of new requests,
// and announced to the session by their number; 2 -> 3 releases nothing.
TEST_F(PipeTest, ParkedRequestsAreReleasedOnTheLoginResult) {
  struct Row {
    int line;
    common::EventSourceHandler::ControlState from, to;
    bool released;
  };
  using CS = common::EventSourceHandler;
  const Row kRows[] = {
      {__LINE__, CS::ENTITLEMENTS_PENDING, CS::ENTITLEMENTS_LOGGED_IN, true},
      {__LINE__, CS::ENTITLEMENTS_PENDING, CS::ENTITLEMENTS_LOGGED_OUT, true},
      {__LINE__, CS::ENTITLEMENTS_LOGGED_IN, CS::ENTITLEMENTS_LOGGED_OUT, false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    RecordingHandler* h = addHandler();
    h->setEntitlementsState(r.from);
    h->putPending(new TaggedMsg(h, 1));
    h->putPending(new TaggedMsg(h, 2));
    h->put(new TaggedMsg(h, 3));
    int32_t before = SessionTestAccess::pendingRequests(*session_);
    h->setEntitlementsState(r.to);
    EXPECT_EQ(SessionTestAccess::pendingRequests(*session_) - before, r.released ? 2 : 0);
    while (h->dispatch(0) > 0) {
    }
    std::vector<int> order;
    for (auto& m : h->requests) order.push_back(static_cast<TaggedMsg&>(*m).tag);
    EXPECT_EQ(order, r.released ? std::vector<int>({1, 2, 3}) : std::vector<int>({3}));
    h->clearPendingQueue();
  }
}

// Responses: the first below the batch size wakes the thread through the
// timer pipe; the 1000th pending one writes the response pipe at once.
TEST_F(PipeTest, BatchingUsesTheTimerPipeBelowTheBatchSize) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::setBatching(*session_, true);
  session_->putResponse(new TaggedMsg(h, 0));
  EXPECT_EQ(timerBytes(), 1);
  EXPECT_EQ(responseBytes(), 0);
  for (int i = 1; i < 999; ++i) session_->putResponse(new TaggedMsg(h, i));
  EXPECT_EQ(timerBytes(), 1);
  EXPECT_EQ(responseBytes(), 0);
  session_->putResponse(new TaggedMsg(h, 999));
  EXPECT_EQ(responseBytes(), 1);
  EXPECT_EQ(timerBytes(), 1);
  // The timer-pipe step reads its byte and leaves the timer alone while the
  // response pipe already holds a wake-up.
  SessionTestAccess::deactivateResponseTimer(*session_);
  SessionTestAccess::setResponseTimer(*session_);
  EXPECT_EQ(timerBytes(), 0);
  EXPECT_FALSE(SessionTestAccess::responseTimerActive(*session_));
  while (SessionTestAccess::pendingResponses(*session_) > 0) session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 1000u);
  EXPECT_EQ(responseBytes(), 0);
}

// Responses handed over together wake the thread as the same responses one
// by one would, and are handled in their order.
TEST_F(PipeTest, ResponsesHandedOverTogetherWakeAsOneByOneInTheirOrder) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::setBatching(*session_, true);
  std::vector<qmx::common::Message*> batch;
  auto put = [&](int from, int to) {
    batch.clear();
    for (int i = from; i < to; ++i) batch.push_back(new TaggedMsg(h, i));
    session_->putResponses(batch.data(), batch.size());
  };
  put(0, 0);
  EXPECT_EQ(timerBytes(), 0);
  EXPECT_EQ(SessionTestAccess::pendingResponses(*session_), 0);
  put(0, 998);
  EXPECT_EQ(timerBytes(), 1);
  EXPECT_EQ(responseBytes(), 0);
  EXPECT_EQ(SessionTestAccess::pendingResponses(*session_), 998);
  put(998, 1000);
  EXPECT_EQ(responseBytes(), 1);
  EXPECT_EQ(timerBytes(), 1);
  while (SessionTestAccess::pendingResponses(*session_) > 0) session_->dispatchResponseProcedure();
  ASSERT_EQ(h->responseCount(), 1000u);
  for (size_t i = 0; i < h->responses.size(); ++i) {
    EXPECT_EQ(static_cast<TaggedMsg&>(*h->responses[i]).tag, static_cast<int>(i));
  }
}

// Between passes, a wait of the session's loop that can only find the
// response pipe ready is answered from the session's counts, as a poll would
// answer it, up to a bound of waits in a row; with the timer or request
// pipe's byte in, another descriptor watched, or nothing pending, it polls.
// The response byte is taken out behind the session's back while the
// answers are checked, so a poll finds nothing there and an answer shows.
TEST_F(PipeTest, AWaitThatCanOnlyFindResponsesIsAnsweredWithoutAPoll) {
  RecordingHandler* h = addHandler();
  short rev[4];
  auto wait = [&](int extra = -1) { return SessionTestAccess::waitOnPipes(*session_, extra, rev); };
  auto put = [&](int n) {
    std::vector<qmx::common::Message*> batch;
    for (int i = 0; i < n; ++i) batch.push_back(new TaggedMsg(h, i));
    session_->putResponses(batch.data(), batch.size());
  };
  EXPECT_EQ(wait(), 0) << "nothing pending: polled, nothing ready";
  SessionTestAccess::setBatching(*session_, true);
  put(1);
  ASSERT_EQ(timerBytes(), 1);
  EXPECT_EQ(wait(), 1) << "the timer pipe alone";
  EXPECT_EQ(rev[2], POLLIN);
  put(999);
  ASSERT_EQ(responseBytes(), 1);
  EXPECT_EQ(wait(), 2) << "the timer byte is in: polled";
  SessionTestAccess::setResponseTimer(*session_);
  ASSERT_EQ(timerBytes(), 0);

  ASSERT_EQ(SessionTestAccess::takeResponseByte(*session_), 1);
  const int inARow = SessionTestAccess::answeredInARow();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < inARow; ++i) {
      ASSERT_EQ(wait(), 1) << i;
      EXPECT_EQ(rev[0], 0);
      EXPECT_EQ(rev[1], POLLIN);
      EXPECT_EQ(rev[2], 0);
    }
    EXPECT_EQ(wait(), 0) << "one wait in " << inARow + 1 << " polls all the same";
  }
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  EXPECT_EQ(wait(other[0]), 0) << "another descriptor watched: polled";
  ::close(other[0]);
  ::close(other[1]);
  session_->notifyFromEventSourceHandler(1);
  EXPECT_EQ(wait(), 1) << "a request announced: polled";
  EXPECT_EQ(rev[0], POLLIN);
  EXPECT_EQ(rev[1], 0);
  SessionTestAccess::drainRequestCount(*session_);
  EXPECT_EQ(wait(), 1) << "answered again";
  EXPECT_EQ(rev[1], POLLIN);

  ASSERT_EQ(SessionTestAccess::putResponseByteBack(*session_), 1);
  while (SessionTestAccess::pendingResponses(*session_) > 0) session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 1000u);
  EXPECT_EQ(responseBytes(), 0);
  EXPECT_EQ(wait(), 0) << "nothing pending once the passes are done";
}

TEST_F(PipeTest, TimerPipeStepArmsTheBatchTimer) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::setBatching(*session_, true);
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->putResponse(new TaggedMsg(h, 0));
  SessionTestAccess::setResponseTimer(*session_);
  EXPECT_EQ(timerBytes(), 0);
  EXPECT_TRUE(SessionTestAccess::responseTimerActive(*session_));
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 1u);
}

// While the batch timer is armed, later responses write no timer byte (the
// thread would wake once per response only to find the timer armed): the
// timer's pass takes them. After that pass the next response writes the
// byte again, and one put during a pass that leaves the timer armed is
// still taken by the timer.
TEST_F(PipeTest, ArmedBatchTimerTakesLaterResponsesWithoutWakeUps) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::setBatching(*session_, true);
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->putResponse(new TaggedMsg(h, 0));
  EXPECT_EQ(timerBytes(), 1);
  SessionTestAccess::setResponseTimer(*session_);
  ASSERT_TRUE(SessionTestAccess::responseTimerActive(*session_));
  for (int i = 1; i < 10; ++i) session_->putResponse(new TaggedMsg(h, i));
  EXPECT_EQ(timerBytes(), 0);
  EXPECT_EQ(responseBytes(), 0);
  EXPECT_EQ(SessionTestAccess::pendingResponses(*session_), 10);
  // The timer falls due: the notifier unlinks it, then runs its pass.
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 10u);
  EXPECT_EQ(SessionTestAccess::pendingResponses(*session_), 0);
  session_->putResponse(new TaggedMsg(h, 10));
  EXPECT_EQ(timerBytes(), 1);
  SessionTestAccess::setResponseTimer(*session_);
  ASSERT_TRUE(SessionTestAccess::responseTimerActive(*session_));
  // A pass while the timer stays armed (as after a response-pipe wake-up).
  session_->dispatchResponseProcedure();
  session_->putResponse(new TaggedMsg(h, 11));
  EXPECT_EQ(timerBytes(), 0);
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 12u);
}

// A producer with nothing more for now (responsesIdle) has the responses
// that wait for the batch timer handed over at once through the response
// pipe, whether the timer is armed yet or not; with nothing pending, during
// start-up (batching off, the pipe already written) or twice in a row it
// writes nothing more.
TEST_F(PipeTest, IdleProducerHandsPendingResponsesOverAtOnce) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->responsesIdle();
  EXPECT_EQ(responseBytes(), 0) << "nothing pending";
  session_->putResponse(new TaggedMsg(h, 0));
  EXPECT_EQ(responseBytes(), 1) << "start-up: the first response writes the pipe";
  session_->responsesIdle();
  EXPECT_EQ(responseBytes(), 1);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(responseBytes(), 0);

  SessionTestAccess::setBatching(*session_, true);
  session_->putResponse(new TaggedMsg(h, 1));
  session_->putResponse(new TaggedMsg(h, 2));
  EXPECT_EQ(timerBytes(), 1);
  EXPECT_EQ(responseBytes(), 0);
  session_->responsesIdle();
  session_->responsesIdle();
  EXPECT_EQ(responseBytes(), 1);
  // The loop serves the timer pipe first: no timer is armed behind the
  // wake-up that is already there.
  SessionTestAccess::setResponseTimer(*session_);
  EXPECT_FALSE(SessionTestAccess::responseTimerActive(*session_));
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 3u);
  EXPECT_EQ(responseBytes(), 0);
  EXPECT_EQ(timerBytes(), 0);

  // With the timer armed: later responses write nothing until the producer
  // is idle, then they go at once.
  session_->putResponse(new TaggedMsg(h, 3));
  SessionTestAccess::setResponseTimer(*session_);
  ASSERT_TRUE(SessionTestAccess::responseTimerActive(*session_));
  session_->putResponse(new TaggedMsg(h, 4));
  EXPECT_EQ(responseBytes(), 0);
  session_->responsesIdle();
  EXPECT_EQ(responseBytes(), 1);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 5u);
  // The timer then falls due with nothing to do.
  SessionTestAccess::deactivateResponseTimer(*session_);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(h->responseCount(), 5u);
  EXPECT_EQ(responseBytes(), 0);
  std::vector<int> order;
  for (auto& m : h->responses) order.push_back(static_cast<TaggedMsg&>(*m).tag);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// "responseQueueBias" 50 with 120 pending: three passes of 50, 50 and 20;
// the response pipe byte stays until the last one.
TEST_F(PipeTest, ResponseBiasBatchesFiftyFiftyTwenty) {
  RecordingHandler* h = addHandler();
  SessionTestAccess::setBatching(*session_, true);
  for (int i = 0; i < 120; ++i) session_->putResponse(new TaggedMsg(h, i));
  std::vector<size_t> handled;
  size_t before = 0;
  for (int pass = 0; pass < 3; ++pass) {
    session_->dispatchResponseProcedure();
    handled.push_back(h->responseCount() - before);
    before = h->responseCount();
    EXPECT_EQ(responseBytes(), pass < 2 ? 1 : 0) << "pass " << pass;
  }
  EXPECT_EQ(handled, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(timerBytes(), 0);
  for (size_t i = 0; i < h->responses.size(); ++i) {
    EXPECT_EQ(static_cast<TaggedMsg&>(*h->responses[i]).tag, static_cast<int>(i));
  }
}

// During start-up (batching off) the first response writes the response
// pipe and later ones write nothing.
TEST_F(PipeTest, StartUpWritesTheResponsePipeOnce) {
  RecordingHandler* h = addHandler();
  for (int i = 0; i < 5; ++i) session_->putResponse(new TaggedMsg(h, i));
  EXPECT_EQ(responseBytes(), 1);
  EXPECT_EQ(timerBytes(), 0);
  session_->dispatchResponseProcedure();
  EXPECT_EQ(responseBytes(), 0);
  EXPECT_EQ(h->responseCount(), 5u);
}

// Replies the session does not know are logged and dropped.
TEST_F(PipeTest, UnknownReplyIsLogged) {
  support::SmartPtr<common::Message> msg(new TaggedMsg(nullptr, 0));
  EXPECT_TRUE(session_->processReplyMessage(msg));
  EXPECT_TRUE(world_.logged("Session received wrong type of message from the Adapter"));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

namespace qmx {
namespace sessionLayer {
namespace {

// A response still queued for a handler that has ended (its event source
// deleted itself meanwhile) is dropped, not handed to the freed object.
TEST_F(PipeTest, AResponseForAnEndedHandlerIsDropped) {
  RecordingHandler* kept = addHandler();
  auto* gone = new RecordingHandler(session_, "Gone");
  SessionTestAccess::addHandler(*session_, gone);
  session_->putResponse(new TaggedMsg(gone, 1));
  session_->putResponse(new TaggedMsg(kept, 2));
  session_->unregisterEventSourceHandler(gone);
  delete gone;
  session_->dispatchResponseProcedure();
  ASSERT_EQ(kept->responseCount(), 1u);
  EXPECT_EQ(static_cast<TaggedMsg&>(*kept->responses[0]).tag, 2);
}

// A handler that logs, in one log shared by all, each response it reads
// ahead and each it handles, and may leave the session's handler list
// while handling a given tag, as an event source that ends does.
class AheadHandler : public RecordingHandler {
 public:
  struct Entry {
    char what;  // '1', '2': read ahead in that step; 'h': handled
    int tag;
    bool operator==(const Entry& o) const { return what == o.what && tag == o.tag; }
  };
  AheadHandler(SessionImpl* session, const char* name, std::vector<Entry>* log, int leaveOn = -1)
      : RecordingHandler(session, name), session_(session), log_(log), leaveOn_(leaveOn) {}
  void prefetchResponses(const common::Message& next,
                         const common::Message* second) const override {
    if (second != nullptr) log_->push_back({'1', static_cast<const TaggedMsg*>(second)->tag});
    log_->push_back({'2', static_cast<const TaggedMsg&>(next).tag});
  }
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override {
    const int tag = static_cast<TaggedMsg&>(*msg).tag;
    log_->push_back({'h', tag});
    if (tag == leaveOn_) session_->unregisterEventSourceHandler(this);
    return RecordingHandler::processResponseMsg(msg);
  }

 private:
  SessionImpl* session_;
  std::vector<Entry>* log_;
  const int leaveOn_;
};

// A pass reads queued responses ahead through the handler of the one being
// handled, each in step 1 and then step 2 before it is handled, never one
// already handled, and hands over the same responses in the same order as
// without: a handler that leaves the list while handling one of its
// responses gets none of those still queued for it, and the other handler
// gets its own.
TEST_F(PipeTest, ReadingAheadChangesNeitherWhatIsHandledNorItsOrder) {
  std::vector<AheadHandler::Entry> log;
  auto a = std::make_unique<AheadHandler>(session_, "A", &log, 3);
  auto b = std::make_unique<AheadHandler>(session_, "B", &log);
  SessionTestAccess::addHandler(*session_, a.get());
  SessionTestAccess::addHandler(*session_, b.get());
  SessionTestAccess::setBatching(*session_, true);
  const std::pair<AheadHandler*, int> puts[] = {{a.get(), 1}, {a.get(), 2}, {a.get(), 3},
                                                {a.get(), 4}, {b.get(), 5}, {a.get(), 6},
                                                {b.get(), 7}, {b.get(), 8}};
  for (const auto& p : puts) session_->putResponse(new TaggedMsg(p.first, p.second));
  session_->dispatchResponseProcedure();

  std::vector<int> handled;
  for (const auto& e : log) {
    if (e.what == 'h') handled.push_back(e.tag);
  }
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 3, 5, 7, 8}));
  EXPECT_EQ(a->responseCount(), 3u);
  EXPECT_EQ(b->responseCount(), 3u);
  // Each response read ahead in step 1 before step 2, and both before it
  // was taken: nothing is read ahead once handled (or dropped in its turn).
  for (const auto& p : puts) {
    const int tag = p.second;
    auto at = [&](char what) {
      auto it = std::find(log.begin(), log.end(), AheadHandler::Entry{what, tag});
      return it == log.end() ? -1 : static_cast<int>(it - log.begin());
    };
    const int one = at('1'), two = at('2');
    SCOPED_TRACE(tag);
    EXPECT_EQ(std::count(log.begin(), log.end(), AheadHandler::Entry{'1', tag}), one < 0 ? 0 : 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), AheadHandler::Entry{'2', tag}), two < 0 ? 0 : 1);
    if (one >= 0 && two >= 0) EXPECT_LT(one, two);
    // The tag's turn: handled, or (A's after it left) the turn of the
    // response behind it.
    int turn = at('h');
    if (turn < 0) continue;
    if (one >= 0) EXPECT_LT(one, turn);
    if (two >= 0) EXPECT_LT(two, turn);
  }
  // Read ahead while a response is handled: each one behind a handled one
  // (the first is taken cold; a dropped response's turn reads nothing).
  for (int tag : {2, 3, 4, 6, 8}) {
    EXPECT_NE(std::find(log.begin(), log.end(), AheadHandler::Entry{'2', tag}), log.end()) << tag;
  }
  session_->unregisterEventSourceHandler(b.get());
}

// A handler that takes runs of one message type: what it was handed, and
// whether inside a run of its own.
class RunHandler : public RecordingHandler {
 public:
  RunHandler(const SessionInt* session, const char* name, int32_t runType)
      : RecordingHandler(session, name), runType_(runType) {}
  bool beginResponseRun(int32_t msgType) override {
    EXPECT_FALSE(inRun) << "a run began inside a run";
    if (msgType != runType_) return false;
    inRun = true;
    ++runs;
    return true;
  }
  void endResponseRun() override {
    EXPECT_TRUE(inRun) << "a run ended that had not begun";
    inRun = false;
  }
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override {
    seen.push_back({static_cast<TaggedMsg&>(*msg).tag, inRun});
    return RecordingHandler::processResponseMsg(msg);
  }
  struct Seen {
    int tag;
    bool inRun;
    bool operator==(const Seen& o) const { return tag == o.tag && inRun == o.inRun; }
  };
  std::vector<Seen> seen;
  bool inRun = false;
  int runs = 0;

 private:
  const int32_t runType_;
};

// Responses of one type for one handler in a row are handed over inside one
// run of that handler; a response of another type, for another handler,
// without a handler, or the end of the pass ends the run first.
TEST_F(PipeTest, ResponsesOfOneTypeForOneHandlerInARowFormARun) {
  auto a = std::make_unique<RunHandler>(session_, "A", 7);
  auto b = std::make_unique<RunHandler>(session_, "B", 7);
  SessionTestAccess::addHandler(*session_, a.get());
  SessionTestAccess::addHandler(*session_, b.get());
  SessionTestAccess::setBatching(*session_, true);
  struct Put {
    RunHandler* to;
    int tag;
    int32_t type;
  };
  const Put puts[] = {
      {a.get(), 1, 7}, {a.get(), 2, 7}, {a.get(), 3, 7},  // one run
      {b.get(), 4, 7},                                    // another handler: a's run ends
      {a.get(), 5, 7},                                    // a new run
      {a.get(), 6, 8},                                    // a type a takes no run for
      {a.get(), 7, 7}, {nullptr, 8, 7},                   // no handler: the run ends
      {a.get(), 9, 7},                                    // the pass ends inside the run
  };
  for (const Put& p : puts) session_->putResponse(new TaggedMsg(p.to, p.tag, p.type));
  session_->dispatchResponseProcedure();
  using Seen = RunHandler::Seen;
  EXPECT_EQ(a->seen,
            (std::vector<Seen>{
                {1, true}, {2, true}, {3, true}, {5, true}, {6, false}, {7, true}, {9, true}}));
  EXPECT_EQ(a->runs, 4);
  EXPECT_EQ(b->seen, (std::vector<Seen>{{4, true}}));
  EXPECT_FALSE(a->inRun) << "the pass ended with a run open";
  EXPECT_FALSE(b->inRun);
  session_->unregisterEventSourceHandler(a.get());
  session_->unregisterEventSourceHandler(b.get());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

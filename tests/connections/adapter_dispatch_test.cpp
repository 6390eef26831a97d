// The adapter's dispatcher and its closure manager: which handler each
// request type reaches, what is dropped while exiting, registration and
// unregistration through requests, and the life of closures (reuse after the
// quarantine, collection, forced clean-up) on a clock the test advances.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn_test_util.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::RecordingClient;

// Both counters sit at namespace scope because create() is a static function handed to the manager
// by address, with no fixture to report to. The fixture's constructor zeroes them, so each test
// sees only its own numbers.
int gClosuresMade = 0;
int gClosuresRenewed = 0;

class TestClosure : public AdapterClosure {
 public:
  void renew() override { ++gClosuresRenewed; }
  static support::RecyclableObject* create() {
    ++gClosuresMade;
    return new TestClosure;
  }
};

class TestConnection : public AdapterConnection {
 public:
  TestConnection(const char* name, logger::ComponentLogger& logger)
      : AdapterConnection(common::ComponentName(name), nullptr, logger, PEXED, nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
};

// Records which handler ran; ends closures unless told to keep them.
class TestDispatcher : public AdapterMsgHandler {
 public:
  // The manager gets *this as the handler it calls back: when it wants a closure ended it goes
  // through processClosureDestroy(), which may return the closure to that same manager.
  TestDispatcher(logger::ComponentLogger& logger, const config::ConfigTree* tree = nullptr)
      : AdapterMsgHandler(tree, logger), mgr_(&TestClosure::create, tree, logger, *this) {}
  AdapterClosureMgr& closureMgr() override { return mgr_; }
  const AdapterClosureMgr& closureMgr() const override { return mgr_; }

  // The pointer is recorded before the disposal. Disposal puts the closure on the free list
  // instead of deleting it, so a test may still read the recorded closures until the manager is
  // cleaned up. With keepClosures set nothing is given back and the closure stays in use.
  void processClosureDestroy(AdapterClosure* c) override {
    destroyed.push_back(c);
    if (!keepClosures) mgr_.disposeRecyclableObject(c);
  }
  // Each handler pushes a fixed number of its own, and the table in the first test expects exactly
  // that number, so a request routed to the wrong handler shows up as a different value.
  void processSubOpenReq(SmartPtr<SubOpenReqMsg>&) override { calls.push_back(111); }
  void processSubCloseReq(SmartPtr<SubCloseReqMsg>&) override { calls.push_back(114); }
  void processSubCloseAllReq(SmartPtr<SubCloseAllReqMsg>&) override { calls.push_back(115); }
  void processClientShutdownReqMsg(SmartPtr<ClientShutdownReqMsg>&) override {
    calls.push_back(118);
  }
  void processPublicationSubmitReq(SmartPtr<PubSubmitMsg>&) override { calls.push_back(124); }
  void processContributionSubmitReq(SmartPtr<ContSubmitMsg>&) override { calls.push_back(125); }
  void processMarketDataSubOpenReq(SmartPtr<MarketDataSubOpenReqMsg>& m) override {
    calls.push_back(132);
    // The count has to be read in here: once processMessage() has returned, the dispatcher's extra
    // reference is gone and the caller sees 1 again.
    lastRefs = m->referenceCount();
  }
  void processMarketDataPublicationSubmitReq(SmartPtr<PubSubmitMsg>&) override {
    calls.push_back(133);
  }
  void processMarketDataContributionSubmitReq(SmartPtr<MarketDataContSubmitMsg>&) override {
    calls.push_back(134);
  }
  // One handler serves both 137 and 140, so it records the message's own type to keep the two rows
  // apart.
  void processPauseResumeReq(SmartPtr<common::Message>& m) override {
    calls.push_back(m->getMsgType());
  }

  std::vector<int32_t> calls;
  // Borrowed pointers; the closures belong to mgr_.
  std::vector<AdapterClosure*> destroyed;
  bool keepClosures = false;
  int32_t lastRefs = 0;

 private:
  AdapterClosureMgr mgr_;
};

// A bare message that carries whatever type number it is given. It stands for the pause and resume
// requests and also for types that no handler serves.
class PauseMsg : public common::Message {
 public:
  explicit PauseMsg(int32_t type) : Message(type) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : world_("") {
    appLogger_ = logger::ApplicationLogger::acquire("QMX");
    logger_ = appLogger_->createComponentLogger("Adapter");
    connection_.reset(new TestConnection("Conn1", *logger_));
    dispatcher_.reset(new TestDispatcher(*logger_));
    // Zeroed last, after the dispatcher and its manager are built, so nothing done during
    // construction can count towards a test.
    gClosuresMade = gClosuresRenewed = 0;
  }
  // The order matters: closures may still point at the connection, so the dispatcher and its
  // manager go first, and both objects hold a reference to the logger, so the loggers go last.
  ~DispatchTest() override {
    dispatcher_.reset();
    connection_.reset();
    logger_->destroy();
    appLogger_->release();
  }

  // The handler takes a reference to a smart pointer, so a named one is needed. It is the only
  // owner here: when it goes out of scope the message is gone unless the receiver kept a reference
  // of its own.
  void dispatch(common::Message* m) {
    SmartPtr<common::Message> hold(m);
    dispatcher_->processMessage(hold);
  }
  // The result has no owner yet and must go straight to dispatch(). It carries plain pointers to
  // the connection and the client, both of which have to be alive when it is served.
  common::Message* openCapabilities(RecordingClient& client) {
    auto* m = new ConnectionCapabilitiesOpenReqMsg;
    m->setConnectionPtr(connection_.get());
    m->setConnectionClientPtr(&client);
    return m;
  }
  common::Message* closeCapabilities(RecordingClient& client) {
    auto* m = new ConnectionCapabilitiesCloseReqMsg;
    m->setConnectionPtr(connection_.get());
    m->setConnectionClientPtr(&client);
    return m;
  }

  // Declared first, so it is built before the loggers are acquired and destroyed only after the
  // destructor's body has released them.
  test::ConnWorld world_;
  logger::ApplicationLogger* appLogger_;
  logger::ComponentLogger* logger_;
  std::unique_ptr<TestConnection> connection_;
  std::unique_ptr<TestDispatcher> dispatcher_;
};

// Runs every row twice, first in normal operation and then while exiting. Only the two
// subscription close requests, 114 and 115, still reach their handler in the second pass.
TEST_F(DispatchTest, EachTypeReachesItsHandlerAndNewWorkIsDroppedWhileExiting) {
  struct Row {
    int line;
    // A factory and not a message, because each dispatch uses up its message and every row is
    // dispatched in both passes.
    std::function<common::Message*()> make;
    int32_t call;
    bool droppedWhileExiting;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, [] { return new SubOpenReqMsg; },              111, true},
      {__LINE__, [] { return new SubCloseReqMsg; },             114, false},
      {__LINE__, [] { return new SubCloseAllReqMsg; },          115, false},
      {__LINE__, [] { return new ClientShutdownReqMsg; },       118, true},
      {__LINE__, [] { return new PubSubmitMsg; },               124, true},
      {__LINE__, [] { return new ContSubmitMsg; },              125, true},
      {__LINE__, [] { return new MarketDataSubOpenReqMsg; },    132, true},
      {__LINE__, [] { return new MarketDataPubSubmitMsg; },     133, true},
      {__LINE__, [] { return new MarketDataContSubmitMsg; },    134, true},
      {__LINE__, [] { return new PauseMsg(137); },              137, true},
      {__LINE__, [] { return new PauseMsg(140); },              140, true},
  };
  // clang-format on
  for (bool exiting : {false, true}) {
    dispatcher_->setExiting(exiting);
    // The flag is set on the dispatcher but read from the manager, which shows that setExiting()
    // passes it on.
    EXPECT_EQ(dispatcher_->closureMgr().isExiting(), exiting);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.line);
      SCOPED_TRACE(exiting);
      dispatcher_->calls.clear();
      dispatch(r.make());
      std::vector<int32_t> want;
      // For example, 111 while exiting gives true && true, so nothing is expected; 114 gives true
      // && false, so its call is still expected.
      if (!(exiting && r.droppedWhileExiting)) want.push_back(r.call);
      EXPECT_EQ(dispatcher_->calls, want);
    }
  }
  // Covers both passes: a request dropped because of the exit is dropped silently, unlike a type
  // without a handler.
  EXPECT_TRUE(world_.takeLogIds().empty());
}

TEST_F(DispatchTest, HandlerSharesTheCallersMessage) {
  auto* m = new MarketDataSubOpenReqMsg;
  SmartPtr<common::Message> hold(m);
  dispatcher_->processMessage(hold);
  // One reference is the caller's hold and the other is the typed pointer passed to the handler,
  // so the message is shared and not copied.
  EXPECT_EQ(dispatcher_->lastRefs, 2);
  EXPECT_EQ(m->referenceCount(), 1);
}

TEST_F(DispatchTest, UnservedTypesAreLoggedAndDropped) {
  // 116 and types no row names: a warning each, and nothing else happens.
  for (int32_t type : {116, 117, 130, 999}) {
    SCOPED_TRACE(type);
    dispatcher_->calls.clear();
    dispatch(new PauseMsg(type));
    EXPECT_TRUE(dispatcher_->calls.empty());
    // Taking the log also empties it, so each round must find exactly the one line its own type
    // produced.
    std::vector<test::LogLine> log = world_.takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 0x4E2Au);
    EXPECT_NE(log[0].text.find(std::to_string(type)), std::string::npos) << log[0].text;
  }
}

TEST_F(DispatchTest, CapabilityRequestsRegisterAndUnregisterSessions) {
  RecordingClient session;
  dispatch(openCapabilities(session));
  EXPECT_TRUE(connection_->hasConnectionClient(&session));
  // The registration is answered at once: the client has received one message, of type 130, by the
  // time dispatch() returns.
  EXPECT_EQ(session.types(), std::vector<int32_t>{130});

  // While exiting a registration is ignored but an unregistration goes through.
  RecordingClient late;
  dispatcher_->setExiting(true);
  dispatch(openCapabilities(late));
  EXPECT_FALSE(connection_->hasConnectionClient(&late));
  dispatch(closeCapabilities(session));
  EXPECT_FALSE(connection_->hasConnectionClient(&session));
  // The unregistration is answered with type 122, even though the dispatcher is exiting.
  EXPECT_EQ(session.types().back(), 122);
}

// Here the session is the one that is exiting, not the dispatcher. The registration is refused
// without any reply, so the 122 at the end is the only message the session receives.
TEST_F(DispatchTest, ExitingSessionIsNotRegisteredButStillGetsItsCloseReply) {
  RecordingClient session;
  session.exiting = true;
  dispatch(openCapabilities(session));
  EXPECT_FALSE(connection_->hasConnectionClient(&session));
  EXPECT_TRUE(session.received.empty());
  // A session whose registration never happened must still get the close
  // reply it waits for before it shuts down.
  dispatch(closeCapabilities(session));
  EXPECT_EQ(session.types(), std::vector<int32_t>{122});
}

// Follows one closure through the clock: a is disposed at 0 s, at 49 s it is still held back and b
// is made, and at 51 s it has passed the 50 s limit and comes back as c.
TEST_F(DispatchTest, ClosureLifeWithTheQuarantine) {
  AdapterClosureMgr& mgr = dispatcher_->closureMgr();
  mgr.readConfiguration();
  EXPECT_EQ(mgr.numberOfConfigVars(), 4);
  // The manager counts as active while closures are in use, so it is idle before the first
  // allocation and again after the clean-up.
  EXPECT_FALSE(mgr.active());
  AdapterClosure* a = mgr.allocateClosure();
  EXPECT_EQ(a->getKey(), 1);
  EXPECT_EQ(a->getClosureType(), AdapterClosure::NoClosureType);
  a->setConnection(connection_.get());
  a->setClosureType(AdapterClosure::MarketDataItemSubClosure);
  EXPECT_TRUE(mgr.active());
  mgr.disposeRecyclableObject(a);
  mgr.disposeRecyclableObject(a);  // a second disposal finds it not in use
  // One and not two: the second disposal must not put the same closure on the free list twice, or
  // it could later be handed to two users.
  EXPECT_EQ(mgr.freeCount(), 1);
  EXPECT_EQ(a->getClosureType(), AdapterClosure::NoClosureType);  // cleaned

  // Within keep-alive minus the delta (50 s) a new closure is made...
  world_.clock().advanceSec(49);
  AdapterClosure* b = mgr.allocateClosure();
  EXPECT_NE(b, a);
  EXPECT_EQ(gClosuresMade, 2);
  // ...after it the disposed one is renewed and handed out again.
  world_.clock().advanceSec(2);
  AdapterClosure* c = mgr.allocateClosure();
  EXPECT_EQ(c, a);
  EXPECT_EQ(gClosuresRenewed, 1);
  // Keys number the allocations, not the objects: a had 1, b had 2, and the object that was a now
  // carries 3.
  EXPECT_EQ(c->getKey(), 3);
  mgr.disposeRecyclableObject(b);
  mgr.disposeRecyclableObject(c);
  // Collection never shrinks the free list below its size (500).
  world_.clock().advanceSec(120);
  // Both closures have been free for 120 s and are past their keep-alive time, but two is far
  // below 500, so neither is freed.
  mgr.mainLoopIteration();
  EXPECT_EQ(mgr.freeCount(), 2);
  mgr.cleanup();
  EXPECT_EQ(mgr.freeCount(), 0);
  EXPECT_FALSE(mgr.active());
}

TEST_F(DispatchTest, CollectionFreesExpiredClosuresBeyondTheFreeListSize) {
  AdapterClosureMgr& mgr = dispatcher_->closureMgr();
  std::vector<AdapterClosure*> cs;
  // All 505 are taken before any is given back, so none can be reused and the free list really
  // ends up with 505 separate closures.
  for (int i = 0; i < 505; ++i) cs.push_back(mgr.allocateClosure());
  for (AdapterClosure* c : cs) mgr.disposeRecyclableObject(c);
  EXPECT_EQ(mgr.freeCount(), 505);
  world_.clock().advanceSec(30);
  mgr.mainLoopIteration();
  EXPECT_EQ(mgr.freeCount(), 505);  // not expired yet
  // That makes 61 s since the disposal, past the 60 s keep-alive (the 50 s limit plus the 10 s
  // delta). Only the five above 500 are freed, although all of them have expired.
  world_.clock().advanceSec(31);
  mgr.mainLoopIteration();
  EXPECT_EQ(mgr.freeCount(), 500);
}

TEST_F(DispatchTest, DestroyClosuresAndListsByHandlerAndConnection) {
  test::StubHandler h1, h2;
  SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  AdapterClosureMgr& mgr = dispatcher_->closureMgr();
  std::vector<AdapterClosure*> mine;
  for (int i = 0; i < 4; ++i) {
    AdapterClosure* c = mgr.allocateClosure();
    SmartPtr<common::HandleSetInt> h = table->acquireHandle();
    // Closures 0 and 2 go to h1, 1 and 3 to h2, while all four share the connection. That is why
    // the lists below hold two and four.
    h->setEventSourceHandler(i % 2 == 0 ? &h1 : &h2);
    c->setHandleInt(h);
    c->setConnection(connection_.get());
    mine.push_back(c);
  }
  KVTDLinkList<AdapterClosure, KVTDLink4> ofH2;
  mgr.getEventSourceHandlerClosures(&h2, ofH2);
  EXPECT_EQ(ofH2.count(), 2);
  // Both lists thread the closures through the same link, KVTDLink4, so the first has to be
  // emptied before a closure can join the second, and the second before closures are destroyed.
  ofH2.removeAll();
  KVTDLinkList<AdapterClosure, KVTDLink4> ofConn;
  mgr.getConnectionClosures(connection_.get(), ofConn);
  EXPECT_EQ(ofConn.count(), 4);
  ofConn.removeAll();

  test::StubHandler nobody;
  mgr.destroyClosures(&nobody);
  EXPECT_TRUE(dispatcher_->destroyed.empty());
  mgr.destroyClosures(&h1);
  ASSERT_EQ(dispatcher_->destroyed.size(), 2u);
  // processClosureDestroy() gave h1's two closures back, so only h2's two remain in use.
  EXPECT_EQ(mgr.inUseCount(), 2);
  // The closures are on the free list by now and can still be read; being cleaned on disposal,
  // they no longer hold a handle.
  for (AdapterClosure* c : dispatcher_->destroyed) EXPECT_EQ(c->getHandleInt().get(), nullptr);
  mgr.cleanup();
  EXPECT_EQ(mgr.inUseCount(), 0);
}

TEST_F(DispatchTest, ForcedCollectionEndsWhenAClientKeepsItsClosures) {
  AdapterClosureMgr& mgr = dispatcher_->closureMgr();
  mgr.allocateClosure();
  mgr.allocateClosure();
  dispatcher_->keepClosures = true;
  // Drops whatever was logged so far, so the single line expected below can only come from the
  // clean-up.
  world_.takeLog();
  mgr.cleanup();  // must return although nothing is given back
  // Two entries mean that each closure was asked to end once; the clean-up gives up after that and
  // does not keep asking a client that holds on.
  EXPECT_EQ(dispatcher_->destroyed.size(), 2u);
  EXPECT_EQ(mgr.inUseCount(), 2);
  std::vector<test::LogLine> log = world_.takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, 0x4E29u);
  EXPECT_NE(log[0].text.find("2 adapter closures are still in use"), std::string::npos)
      << log[0].text;
}

// The four lines cover both sides of the limit: 0 and -5 are refused and leave 5000 and 10000 in
// place, while 1, the smallest value accepted, and 1234 are taken over.
TEST(ClosureMgrConfigTest, ValuesBelowOneKeepTheirDefault) {
  test::ConnWorld world(
      "Closures\\Mgr\\cleanUpInterval = 0\n"
      "Closures\\Mgr\\sizeOfFreeList = 1\n"
      "Closures\\Mgr\\timeToKeepAlive = 1234\n"
      "Closures\\Mgr\\availabilityDelta = -5\n");
  logger::ApplicationLogger* app = logger::ApplicationLogger::acquire("QMX");
  logger::ComponentLogger* log = app->createComponentLogger("Adapter");
  // The manager gets the subtree that holds its own keys, not the root of the database.
  const config::ConfigTree* tree = world.database()->getConfigTree()->getChildAsTree(
      QMX_String("\\Default\\Closures\\Mgr"), nullptr);
  ASSERT_NE(tree, nullptr);
  {
    // The inner block ends the dispatcher before the logger it refers to is destroyed.
    TestDispatcher d(*log, tree);
    EXPECT_TRUE(d.readConfiguration());
    EXPECT_EQ(d.numberOfConfigVars(), 4);
    QMX_String text;
    d.outputConfiguration(text);
    EXPECT_STREQ(text.c_str(),
                 "cleanUpInterval = 5000 , availabilityDelta = 10000 , timeToKeepAlive = 1234 , "
                 "watchListTableSize = 10007 , sizeOfFreeList = 1\n");
  }
  log->destroy();
  app->release();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

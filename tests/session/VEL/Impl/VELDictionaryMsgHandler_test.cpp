#include "session/VEL/Impl/VELDictionaryMsgHandler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "VEL/vel_test_util.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;

struct Connections : VELConnectionStatusProvider {
  bool isLoggedIn(const Connection* c) const override { return loggedIn.count(c) != 0; }
  void add(Connection* c, bool in) {
    _connections.push_back(c);
    if (in) loggedIn[c] = true;
  }
  std::map<const Connection*, bool> loggedIn;
  size_t clientCount() const { return _connectionStatusClients.size(); }
};

struct Login : VELLoginStatusProvider {};

struct StatusClient : common::Client {
  void processEvent(const common::Event& e) override {
    auto* item = dynamic_cast<const VELItemEventImplMsg*>(&e);
    ASSERT_NE(item, nullptr);
    const XnlState* s = item->getState();
    got.push_back(std::to_string(s ? s->streamState : 0) + "/" +
                  std::to_string(s ? s->dataState : 0) + "/" + std::to_string(s ? s->code : 0) +
                  " " + (s ? std::string(s->text.data, s->text.length) : std::string()));
  }
  std::vector<std::string> got;
};

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::makeRouter(*session_);
    consumer_ = VELConsumerImpl::createImpl("D", false, session_);
  }
  void TearDown() override {
    handler_.reset();
    consumer_->cleanup();
    SessionTestAccess::destroyUnstarted(session_);
  }
  // A dictionary request on a new queue-less handle of the consumer.
  SmartPtr<VELReqMsg> request() {
    SmartPtr<common::HandleSetInt> h = consumer_->getHandleTablePtr()->acquireHandle();
    h->setClient(client_);
    h->setEventSourceHandler(consumer_);
    h->setDomainType(5);
    XnlMsg wire{};
    wire.msgBase.mClass = LYNX_MC_REQUEST;
    wire.msgBase.mType = 5;
    SmartPtr<VELReqMsg> req(new VELReqMsg);
    req->setHandleIntPtr(SmartPtr<common::HandleInt>(h.get()));
    req->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true), false);
    SmartPtr<common::Message> m(req.get());
    handler_->processRequestMsg(m);
    return req;
  }
  void closedStatus(const SmartPtr<VELReqMsg>& req, const std::string& text) {
    XnlMsg wire{};
    wire.msgBase.mClass = LYNX_MC_STATUS;
    wire.msgBase.mType = 5;
    wire.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
    wire.statusMsg.state.streamState = LYNX_STREAM_CLOSED_RECOVER;
    wire.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
    wire.statusMsg.state.text =
        XnlBuffer{static_cast<uint32_t>(text.size()), const_cast<char*>(text.data())};
    SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
    e->setLynxMsg(&wire, true);
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    e->setHandleInt(h);
    e->setLastEventFromEventStream(true);
    SmartPtr<common::Message> m(e.get());
    handler_->processResponseMsg(m);
  }
  void make() { handler_.reset(new VELDictionaryMsgHandler(login_, connections_)); }

  test::SessionWorld world_{"Sessions\\S\\connectionList = \"\"\n"};
  SessionImpl* session_ = nullptr;
  VELConsumerImpl* consumer_ = nullptr;
  Login login_;
  Connections connections_;
  std::unique_ptr<VELDictionaryMsgHandler> handler_;
  StatusClient client_;
  StandInConnection a_{"a", Connection::LYNX}, b_{"b", Connection::LYNX},
      down_{"down", Connection::LYNX};
};

TEST_F(DictionaryTest, TriesConnectionsInTurnUntilAllWereTried) {
  connections_.add(&down_, false);  // not logged in: skipped
  connections_.add(&a_, true);
  connections_.add(&b_, true);
  make();
  SmartPtr<VELReqMsg> req = request();
  EXPECT_EQ(a_.count(VELReqMsgEnum), 1);
  EXPECT_EQ(b_.count(VELReqMsgEnum), 0);
  closedStatus(req, "a says no");
  EXPECT_EQ(b_.count(VELReqMsgEnum), 1);
  ASSERT_EQ(client_.got.size(), 1u);
  EXPECT_EQ(client_.got[0], "1/2/1 a says no");
  // b closes too; nothing untried is logged in: waits for a connection.
  closedStatus(req, "b says no");
  ASSERT_EQ(client_.got.size(), 2u);
  EXPECT_EQ(client_.got[1], "1/2/1 Connection unavailable... will recover when connection is up");
  EXPECT_EQ(handler_->watchlistSize(), 1u);
  // The connection that was down logs in: the request goes there; when it
  // closes too, all three were tried and the client gets that close.
  connections_.loggedIn[&down_] = true;
  handler_->processLoginSuccess(&down_, XnlBuffer{0, nullptr}, true, true);
  EXPECT_EQ(down_.count(VELReqMsgEnum), 1);
  closedStatus(req, "down says no");
  ASSERT_EQ(client_.got.size(), 3u);
  EXPECT_EQ(client_.got[2], "3/2/0 down says no");
  EXPECT_EQ(handler_->watchlistSize(), 0u);
}

TEST_F(DictionaryTest, WithoutConnectionsTheClientIsToldAtOnce) {
  make();
  request();
  ASSERT_EQ(client_.got.size(), 1u);
  EXPECT_EQ(client_.got[0], "1/2/1 Connection unavailable... will recover when connection is up");
}

TEST_F(DictionaryTest, FollowsConnectionStatusAgainAfterARelogin) {
  connections_.add(&a_, true);
  make();
  EXPECT_EQ(connections_.clientCount(), 1u);
  login_.notifyLogout();
  EXPECT_EQ(connections_.clientCount(), 0u);
  login_.notifyLoginSuccess(&a_, XnlBuffer{0, nullptr}, true, true);
  EXPECT_EQ(connections_.clientCount(), 1u);
  // A request open on a, then a goes down: closed-recover with the text.
  SmartPtr<VELReqMsg> req = request();
  XnlMsg refresh{};
  refresh.msgBase.mClass = LYNX_MC_REFRESH;
  refresh.msgBase.mType = 5;
  refresh.refreshMsg.state.streamState = 1;
  refresh.refreshMsg.state.dataState = 1;
  SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
  e->setLynxMsg(&refresh, true);
  SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
  e->setHandleInt(h);
  SmartPtr<common::Message> m(e.get());
  handler_->processResponseMsg(m);
  handler_->processLoginFailure(&a_, XnlBuffer{4, const_cast<char*>("gone")});
  ASSERT_EQ(client_.got.size(), 2u);
  EXPECT_EQ(client_.got[1], "3/2/1 Login failure: gone");
  EXPECT_EQ(handler_->watchlistSize(), 0u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

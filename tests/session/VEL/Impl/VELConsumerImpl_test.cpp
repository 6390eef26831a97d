#include "session/VEL/Impl/VELConsumerImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/GenericMsg.h"
#include "data/message/ReqMsg.h"
#include "session/VEL/Impl/VELCmdErrorMsgHandler.h"
#include "session/VEL/Impl/VELMsgRouter.h"
#include "session/VEL/Impl/VELUserConnectionMsgHandler.h"
#include "session/VEL/VELRequestMsgs.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;

const char* kConfig =
    "Sessions\\S\\connectionList = \"a,b,a\"\n"
    "Connections\\a\\connectionType = \"LYNX\"\n"
    "Connections\\b\\connectionType = \"lynx\"\n"
    "Connections\\c\\connectionType = \"LYNX_CPROV\"\n"
    "Sessions\\Bare\\connectionList = \"\"\n";

// What a client receives: the event type, and for item events the wire
// class, states and text.
struct Received {
  int32_t type = 0;
  uint8_t mClass = 0, stream = 0, data = 0;
  uint16_t flags = 0;
  std::string text;
  std::string attributes;  // element names, comma-separated
  uint32_t cmdId = 0;
  int32_t code = 0;
  void* closure = nullptr;
};

struct RecordingClient : common::Client {
  void processEvent(const common::Event& e) override {
    Received r;
    r.type = e.getEventType();
    if (auto* item = dynamic_cast<const VELItemEventImplMsg*>(&e)) {
      const XnlMsg* m = item->getEncodedMsg()->getLynxMsg();
      r.mClass = m->msgBase.mClass;
      r.flags = m->refreshMsg.refreshFlags;
      if (const XnlState* s = item->getState()) {
        r.stream = s->streamState;
        r.data = s->dataState;
        r.text.assign(s->text.data, s->text.length);
      }
      if (const XnlKey* k = item->getLynxKey(); k && (k->flags & LYNX_KEY_HAS_OPAQUE)) {
        for (const test::Elem& el : test::decodeElements(k->opaque.data, k->opaque.length)) {
          r.attributes += el.name + "=" + std::to_string(el.number) + ",";
        }
      }
    } else if (auto* err = dynamic_cast<const VELCmdErrorEvent*>(&e)) {
      r.cmdId = err->getCmdID();
      r.code = err->getStatus().getStatusCode();
      r.text = err->getStatus().getStatusText().c_str();
      r.closure = err->getSubmitClosure();
    }
    got.push_back(r);
  }
  std::vector<Received> got;
};

std::unique_ptr<message::ReqMsg> request(unsigned char domain, unsigned char interaction,
                                         const std::string& name = "alice",
                                         unsigned char hintsExtra = 0) {
  auto req = std::make_unique<message::ReqMsg>(true);
  req->setMsgModelType(domain);
  req->setInteractionType(interaction);
  message::AttribInfo info(true);
  info.setName(common::QMX_String(name.c_str()));
  req->setAttribInfo(info);
  (void)hintsExtra;
  return req;
}

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::makeRouter(*session_);
    queue_ = common::EventQueue::create("VELClientQueue");
    consumer_ = VELConsumerImpl::createImpl("C", false, session_);
  }
  void TearDown() override {
    if (consumer_ != nullptr) destroyConsumer();
    drain();
    queue_->destroy();
    SessionTestAccess::destroyUnstarted(session_);
  }
  // The test thread plays the session thread.
  void pump() {
    for (int i = 0; i < 1000 && consumer_ != nullptr; ++i) {
      const unsigned before = VELConsumerImpl::liveCount();
      if (consumer_->dispatch(0) <= 0) break;
      if (VELConsumerImpl::liveCount() < before) consumer_ = nullptr;
    }
  }
  void drain() {
    while (queue_->dispatch(0) > 0) {
    }
  }
  void destroyConsumer() {
    consumer_->destroy();
    pump();
    // Client shutdown replies from every connection still held.
    for (const char* n : {"a", "b"}) {
      StandInConnection* c = adapters_.find(n);
      if (consumer_ == nullptr || c == nullptr || c->count(ClientShutdownReqMsgEnum) == 0) continue;
      SmartPtr<common::Message> reply(new ClientShutdownReplyMsg);
      static_cast<ClientShutdownReplyMsg*>(reply.get())->setConnectionPtr(c);
      consumer_->processResponseMsg(reply);
      pump();
    }
    ASSERT_EQ(consumer_, nullptr);
  }
  common::Handle* login(const std::string& user = "alice") {
    auto req = request(1, 3, user);
    VELItemIntSpec spec(true);
    spec.setMsg(req.get());
    common::Handle* h = consumer_->registerClient(queue_, &spec, client_, nullptr);
    pump();
    return h;
  }
  void respond(StandInConnection* c, uint8_t mClass, uint8_t stream, uint8_t data,
               test::LoginKey& key, const std::string& text = "") {
    SmartPtr<VELItemEventImplMsg> m = test::loginResponse(c, mClass, stream, data, key, text);
    // The adapter answers on the login request's handle.
    auto* req = static_cast<VELReqMsg*>(adapters_.contexts.front());
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    m->setHandleInt(h);
    SmartPtr<common::Message> msg(m.get());
    consumer_->processResponseMsg(msg);
    pump();
    drain();
  }

  test::SessionWorld world_{kConfig};
  test::StandInAdapters adapters_;
  SessionImpl* session_ = nullptr;
  VELConsumerImpl* consumer_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  RecordingClient client_;
};

TEST_F(ConsumerTest, NamesAreNumberedAndReusedAfterTheTwoStageDestroy) {
  VELConsumerImpl* second = VELConsumerImpl::createImpl("C", false, session_);
  EXPECT_EQ(std::string(consumer_->getName().c_str()), "C1");
  EXPECT_EQ(std::string(second->getName().c_str()), "C2");
  EXPECT_EQ(consumer_->getEventSourceType(), 109);
  // Second destroy() does nothing more; the shutdown reply deletes it.
  std::swap(second, consumer_);
  consumer_->destroy();
  consumer_->destroy();
  pump();
  EXPECT_EQ(consumer_, nullptr);
  consumer_ = second;
  destroyConsumer();
  consumer_ = VELConsumerImpl::createImpl("C", false, session_);
  EXPECT_EQ(std::string(consumer_->getName().c_str()), "C1");
}

TEST_F(ConsumerTest, LoginOverDistinctConnectionsWithAggregateRefreshAndStatus) {
  common::Handle* h = login();
  ASSERT_NE(h, nullptr);
  StandInConnection* a = adapters_.find("a");
  StandInConnection* b = adapters_.find("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->acquisitions, 1);
  EXPECT_EQ(b->acquisitions, 1);
  EXPECT_EQ(adapters_.find("c"), nullptr);
  EXPECT_TRUE(test::eventuallyLogged(world_, "Ignoring redundant connection a"));
  EXPECT_TRUE(consumer_->isLoggedIn());

  test::LoginKey key{
      "alice", test::elementList({test::str("Version", "1"), test::u32("AllowSuspectData", 0)})};
  respond(a, LYNX_MC_REFRESH, 1, 1, key, "ok");
  ASSERT_EQ(client_.got.size(), 2u);
  const Received& refresh = client_.got[0];
  EXPECT_EQ(refresh.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(refresh.stream, 1);
  EXPECT_EQ(refresh.data, 1);
  EXPECT_TRUE(refresh.flags & LYNX_REFRESH_SOLICITED);
  // The request asked for nothing: both flags default to 1, no Version.
  EXPECT_EQ(refresh.attributes, "AllowSuspectData=1,SingleOpen=1,");
  const Received& status = client_.got[1];
  EXPECT_EQ(status.mClass, LYNX_MC_STATUS);
  EXPECT_EQ(status.text,
            std::string("User: alice on a StreamState: Open(Accepted) plus DataState: Ok  and on b "
                        "StreamState: Pending plus DataState: Pending") +
                std::string(1, '\0'));

  // b accepts another user: both connections are closed and released.
  test::LoginKey bob{"bob", key.attributes};
  respond(b, LYNX_MC_REFRESH, 1, 1, bob, "ok");
  ASSERT_EQ(client_.got.size(), 4u);
  EXPECT_EQ(client_.got[2].stream, 4);
  EXPECT_EQ(client_.got[2].data, 2);
  EXPECT_FALSE(client_.got[2].flags & LYNX_REFRESH_SOLICITED);
  EXPECT_NE(client_.got[3].text.find("NOT matching login attributes between: b and: a"),
            std::string::npos);
  EXPECT_EQ(a->count(VELCloseReqMsgEnum), 1);
  EXPECT_EQ(b->count(VELCloseReqMsgEnum), 1);
  EXPECT_EQ(a->refs, 0);
  EXPECT_EQ(b->refs, 0);
}

TEST_F(ConsumerTest, LogoutClosesEveryConnectionAndAllowsANewLogin) {
  common::Handle* h = login();
  StandInConnection* a = adapters_.find("a");
  StandInConnection* b = adapters_.find("b");
  consumer_->unregisterClient(h, nullptr);
  EXPECT_FALSE(consumer_->isLoggedIn());
  pump();
  EXPECT_EQ(a->count(VELCloseReqMsgEnum), 1);
  EXPECT_EQ(b->count(VELCloseReqMsgEnum), 1);
  EXPECT_EQ(a->refs, 0);
  EXPECT_EQ(b->refs, 0);
  EXPECT_THROW(consumer_->unregisterClient(h, nullptr), common::InvalidUsageException);
  login("carol");
  EXPECT_EQ(a->refs, 1);
}

TEST_F(ConsumerTest, ShutdownWaitsForEveryClientShutdownReplyAndDefersReleases) {
  login();
  StandInConnection* a = adapters_.find("a");
  consumer_->destroy();
  pump();
  ASSERT_NE(consumer_, nullptr);
  EXPECT_EQ(a->count(ClientShutdownReqMsgEnum), 1);
  // A release asked for while the replies are outstanding is not lost.
  consumer_->requestConnectionRelease(a);
  pump();
  EXPECT_EQ(a->refs, 1);
  destroyConsumer();
  EXPECT_EQ(a->refs, 0);
  EXPECT_EQ(adapters_.find("b")->refs, 0);
}

TEST_F(ConsumerTest, RegistrationChecksAndLoginOnceRule) {
  auto expectRefused = [&](message::ReqMsg* req, const std::string& text, int line) {
    VELItemIntSpec spec(true);
    spec.setMsg(req);
    try {
      consumer_->registerClient(queue_, &spec, client_, nullptr);
      ADD_FAILURE() << "line " << line << ": accepted";
    } catch (const common::InvalidUsageException& e) {
      EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()), text) << "line " << line;
      EXPECT_EQ(e.getStatus().getStatusCode(), 1) << "line " << line;
    }
  };
  struct Row {
    int line;
    unsigned char domain, interaction;
    const char* text;
  } rows[] = {
      {__LINE__, 6, 0, "VELConsumer::registerClient(...) received invalid InteractionType."},
      {__LINE__, 6, 2, "VELConsumer::registerClient(...) received invalid InteractionType."},
      {__LINE__, 6, 5, "VELConsumer::registerClient(...) received invalid InteractionType."},
      {__LINE__, 1, 1,
       "VELConsumer::registerClient(...) Invalid InteractionType on Login Request."},
      {__LINE__, 0, 3,
       "VELConsumer::registerClient(...) received message without MessageModelType Or invalid "
       "MessageModelType 0."},
      {__LINE__, 6, 3, "Clients MUST request Login before requesting items"},
  };
  for (const Row& r : rows) expectRefused(request(r.domain, r.interaction).get(), r.text, r.line);
  message::GenericMsg generic(true);
  generic.setMsgModelType(6);
  VELItemIntSpec wrong(true);
  wrong.setMsg(&generic);
  try {
    consumer_->registerClient(queue_, &wrong, client_, nullptr);
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
              "VELConsumer::registerClient(...) for VELItemIntSpec is called with wrong message "
              "type.");
  }
  EXPECT_THROW(consumer_->registerClient(nullptr, &wrong, client_, nullptr),
               common::InvalidUsageException);  // Throughput without a queue
  login();
  expectRefused(request(1, 3).get(),
                "This client IS already logged in.\nThe client MUST logoff before requesting new "
                "login.",
                __LINE__);
}

TEST_F(ConsumerTest, SubmitRejectionsReachOnlyCommandErrorClients) {
  RecordingClient errors, errors2, connections;
  VELCmdErrorIntSpec errSpec;
  VELConnectionIntSpec connSpec;
  consumer_->registerClient(queue_, &errSpec, errors, nullptr);
  consumer_->registerClient(queue_, &errSpec, errors2, nullptr);
  consumer_->registerClient(queue_, &connSpec, connections, nullptr);
  pump();
  // Before login: every submit is refused with its own text.
  VELHandleItemCmd noHandle(true);
  int closure = 0;
  unsigned id1 = consumer_->submit(&noHandle, &closure);
  common::Handle* h = login();
  VELHandleItemCmd noMsg(true);
  noMsg.setHandle(*h);
  unsigned id2 = consumer_->submit(&noMsg, nullptr);
  message::GenericMsg generic(true);
  generic.setMsgModelType(6);  // login handle is domain 1
  VELHandleItemCmd wrongDomain(true);
  wrongDomain.setHandle(*h);
  wrongDomain.setMsg(generic);
  unsigned id3 = consumer_->submit(&wrongDomain, nullptr);
  EXPECT_LT(id1, id2);
  EXPECT_LT(id2, id3);
  EXPECT_TRUE(errors.got.empty());  // delivered on the session thread
  pump();
  drain();
  ASSERT_EQ(errors.got.size(), 3u);
  ASSERT_EQ(errors2.got.size(), 3u);
  EXPECT_TRUE(connections.got.empty());
  struct Want {
    unsigned id;
    const char* text;
  } want[] = {
      {id1, "NULL handle passed into VELHandleItemCmd during VELConsumer::submit() call"},
      {id2,
       "NULL message Or An invalid Message passed into VELConsumer::submit(), should be a "
       "GenericMsg"},
      {id3,
       "Invalid Handle Or Message with invalid MessageModelType passed into "
       "VELConsumer::submit() "},
  };
  for (size_t i = 0; i < 3; ++i) {
    for (RecordingClient* c : {&errors, &errors2}) {
      EXPECT_EQ(c->got[i].type, VELCmdErrorEventEnum);
      EXPECT_EQ(c->got[i].cmdId, want[i].id);
      EXPECT_EQ(c->got[i].code, 3);
      EXPECT_EQ(c->got[i].text, want[i].text);
    }
  }
  EXPECT_EQ(errors.got[0].closure, &closure);
  EXPECT_EQ(errors2.got[0].closure, &closure);
  EXPECT_EQ(std::string(consumer_->getLastErrorText().c_str()), want[2].text);
  // A handle the table no longer knows: still reported.
  consumer_->unregisterClient(h, nullptr);
  pump();
  unsigned id4 = consumer_->submit(&noMsg, nullptr);
  pump();
  drain();
  ASSERT_EQ(errors.got.size(), 4u);
  EXPECT_EQ(errors.got[3].cmdId, id4);
}

// Records what the router gives it.
struct RecordingHandler : VELMsgHandler {
  explicit RecordingHandler(std::string n, std::vector<std::string>& log) : name(n), log(log) {}
  void processRequestMsg(SmartPtr<common::Message>& m) override {
    log.push_back(name + " req " + std::to_string(m->getMsgType()));
  }
  void processResponseMsg(SmartPtr<common::Message>& m) override {
    log.push_back(name + " resp " + std::to_string(m->getMsgType()));
  }
  void cleanup() override {}
  std::string name;
  std::vector<std::string>& log;
};

TEST_F(ConsumerTest, RouterRoutesByTypeAndDomain) {
  std::vector<std::string> log;
  auto before = VELMsgRouter::setDomainHandlerFactory(
      [&log](VELConsumerImpl&, VELLoginStatusProvider&, VELConnectionStatusProvider&,
             const common::QMX_String&) {
        VELMsgRouter::DomainHandlers h;
        h.sourceDirectory.reset(new RecordingHandler("dir", log));
        h.defaultItems.reset(new RecordingHandler("default", log));
        return h;
      });
  VELConsumerImpl* c = VELConsumerImpl::createImpl("R", false, session_);
  VELMsgRouter* router = c->getRouter();
  VELMsgRouter::setDomainHandlerFactory(before);
  auto reqOf = [](unsigned char domain) {
    XnlMsg wire{};
    wire.msgBase.mClass = LYNX_MC_REQUEST;
    wire.msgBase.mType = domain;
    SmartPtr<VELReqMsg> r(new VELReqMsg);
    r->setEncodedMsg(message::LynxEncodedMsg::create(&wire, true), false);
    return SmartPtr<common::Message>(r.get());
  };
  struct Row {
    unsigned char domain;
    VELMsgHandler* want;
  } rows[] = {{1, router->getUserConnectionMsgHandler()},
              {4, router->getSrcDirectoryMsgHandler()},
              {5, router->getDefaultMsgHandler()},
              {6, router->getDefaultMsgHandler()},
              {0, router->getDefaultMsgHandler()},
              {254, router->getDefaultMsgHandler()},
              {255, nullptr}};  // past the table: goes to every handler
  for (const Row& r : rows) {
    SmartPtr<common::Message> m = reqOf(r.domain);
    EXPECT_EQ(router->getRequestHandler(m), r.want) << int(r.domain);
  }
  SmartPtr<common::Message> release(new VELConnectionReleaseReqMsg);
  EXPECT_EQ(router->getRequestHandler(release), router->getUserConnectionMsgHandler());
  SmartPtr<common::Message> all(new VELCloseAllReqMsg);
  EXPECT_EQ(router->getRequestHandler(all), nullptr);
  router->sendRequestToAllHandlers(all);
  EXPECT_EQ(log, (std::vector<std::string>{"dir req 157", "default req 157"}));
  // Responses: item events by the wire domain (none: entry 0), status to
  // the login handler, command errors to their handler.
  auto eventOf = [](int domain) {
    SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
    if (domain >= 0) {
      XnlMsg wire{};
      wire.msgBase.mClass = LYNX_MC_UPDATE;
      wire.msgBase.mType = static_cast<uint8_t>(domain);
      e->setLynxMsg(&wire, true);
    }
    return SmartPtr<common::Message>(e.get());
  };
  struct RRow {
    int domain;
    VELMsgHandler* want;
  } rrows[] = {{-1, router->getDefaultMsgHandler()},
               {4, router->getSrcDirectoryMsgHandler()},
               {255, router->getDefaultMsgHandler()},
               {1, router->getUserConnectionMsgHandler()}};
  for (const RRow& r : rrows) {
    SmartPtr<common::Message> m = eventOf(r.domain);
    EXPECT_EQ(router->getResponseHandler(m), r.want) << r.domain;
  }
  SmartPtr<common::Message> status(new ConnectionStatusMsg);
  EXPECT_EQ(router->getResponseHandler(status), router->getUserConnectionMsgHandler());
  SmartPtr<common::Message> err(
      new VELCmdErrorEventImplMsg(VELCmdErrorEventImplMsg::VELConsumerCmdErrorEnum));
  EXPECT_EQ(router->getResponseHandler(err),
            static_cast<VELMsgHandler*>(router->getCmdErrorMsgHandler()));
  // Unknown request types are logged and answered false.
  SmartPtr<common::Message> item = eventOf(6);
  EXPECT_FALSE(c->processReqMsg(item));
  EXPECT_TRUE(test::eventuallyLogged(world_, "Unknown Subscription Request Message Type"));
  c->cleanup();
}

TEST_F(ConsumerTest, MissingConnectionListAnswersTheClient) {
  // A session whose "connectionList" names nothing.
  SessionImpl* bare = SessionTestAccess::createUnstarted("Bare");
  SessionTestAccess::makeRouter(*bare);
  VELConsumerImpl* c = VELConsumerImpl::createImpl("M", false, bare);
  auto req = request(1, 3);
  VELItemIntSpec spec(true);
  spec.setMsg(req.get());
  try {
    c->registerClient(queue_, &spec, client_, nullptr);
  } catch (const common::InvalidUsageException& e) {
    ADD_FAILURE() << e.getStatus().getStatusText().c_str();
  }
  while (c->dispatch(0) > 0) {
  }
  drain();
  ASSERT_EQ(client_.got.size(), 1u);
  EXPECT_EQ(client_.got[0].stream, LYNX_STREAM_CLOSED);
  EXPECT_NE(client_.got[0].text.find("\"connectionList\" parameter was NOT found"),
            std::string::npos);
  EXPECT_TRUE(test::eventuallyLogged(world_, "\"connectionList\" parameter was NOT found"));
  c->cleanup();
  SessionTestAccess::destroyUnstarted(bare);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

namespace qmx {
namespace sessionLayer {
namespace {

TEST_F(ConsumerTest, SessionFactoryNeedsALynxConnection) {
  VELConsumer* made = session_->createVELConsumer("F", false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(std::string(made->getName().c_str()), "F1");
  static_cast<VELConsumerImpl*>(made)->cleanup();
  SessionImpl* bare = SessionTestAccess::createUnstarted("Bare");
  EXPECT_EQ(bare->createVELConsumer("F", false), nullptr);
  EXPECT_TRUE(test::eventuallyLogged(world_, "VELConsumer requires at least one LYNX connection"));
  SessionTestAccess::destroyUnstarted(bare);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

// Re-issues on a VEL consumer: the interaction-type checks and what a login
// re-issue sends to the connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VEL/vel_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

struct Quiet : common::Client {
  void processEvent(const common::Event&) override {}
};

std::unique_ptr<message::ReqMsg> req(unsigned char domain, unsigned char interaction,
                                     const char* name = "alice", int nameType = -1,
                                     bool privateStream = false) {
  auto r = std::make_unique<message::ReqMsg>(true);
  r->setMsgModelType(domain);
  r->setInteractionType(interaction);
  message::AttribInfo info(true);
  info.setName(name);
  if (nameType >= 0) info.setNameType(static_cast<unsigned char>(nameType));
  r->setAttribInfo(info);
  if (privateStream) r->setIndicationMask(message::ReqMsg::PrivateStreamFlag);
  return r;
}

class ReissueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::makeRouter(*session_);
    queue_ = common::EventQueue::create("ReissueQueue");
    consumer_ = VELConsumerImpl::createImpl("R", false, session_);
    auto login = req(1, 3);
    VELItemIntSpec spec(true);
    spec.setMsg(login.get());
    handle_ = consumer_->registerClient(queue_, &spec, client_, nullptr);
    pump();
    a_ = adapters_.find("a");
  }
  void TearDown() override {
    consumer_->cleanup();
    while (queue_->dispatch(0) > 0) {
    }
    queue_->destroy();
    SessionTestAccess::destroyUnstarted(session_);
  }
  void pump() {
    while (consumer_->dispatch(0) > 0) {
    }
  }
  void reissue(message::ReqMsg* r) {
    VELItemIntSpec spec(true);
    spec.setMsg(r);
    consumer_->reissueClient(handle_, &spec);
    pump();
  }

  test::SessionWorld world_{
      "Sessions\\S\\connectionList = \"a\"\nConnections\\a\\connectionType = \"LYNX\"\n"};
  test::StandInAdapters adapters_;
  SessionImpl* session_ = nullptr;
  VELConsumerImpl* consumer_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  common::Handle* handle_ = nullptr;
  test::StandInConnection* a_ = nullptr;
  Quiet client_;
};

TEST_F(ReissueTest, InteractionTypesAndWhatALoginReissueSends) {
  ASSERT_NE(a_, nullptr);
  struct Row {
    unsigned char interaction;
    bool accepted;
    int reqs, alls;  // VELReqMsg and VELReissueAllReqMsg put on the connection
  } rows[] = {
      {4, true, 0, 1},                    // pause alone: streams re-issued, no new login
      {2, true, 0, 1},  {3, true, 1, 1},  // initial image: the login again, then every stream
      {1, false, 0, 0}, {5, false, 0, 0}, {0, false, 0, 0},
  };
  for (const Row& r : rows) {
    const int reqs = a_->count(VELReqMsgEnum);
    const int alls = a_->count(VELReissueAllReqMsgEnum);
    auto m = req(1, r.interaction);
    if (r.accepted) {
      reissue(m.get());
    } else {
      try {
        reissue(m.get());
        ADD_FAILURE() << int(r.interaction);
      } catch (const common::InvalidUsageException& e) {
        EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
                  "An invalid InteractionType passed into VELConsumer::reissueClient()");
      }
    }
    EXPECT_EQ(a_->count(VELReqMsgEnum) - reqs, r.reqs) << int(r.interaction);
    EXPECT_EQ(a_->count(VELReissueAllReqMsgEnum) - alls, r.alls) << int(r.interaction);
  }
  // A new user name (name type 3): only the login goes again.
  const int reqs = a_->count(VELReqMsgEnum);
  const int alls = a_->count(VELReissueAllReqMsgEnum);
  auto renamed = req(1, 3, "bob", 3);
  reissue(renamed.get());
  EXPECT_EQ(a_->count(VELReqMsgEnum) - reqs, 1);
  EXPECT_EQ(a_->count(VELReissueAllReqMsgEnum) - alls, 0);
  EXPECT_EQ(std::string(consumer_->getLoginUserName().c_str()), "bob");
  // A standard stream cannot become private.
  auto priv = req(1, 3, "bob", 3, true);
  EXPECT_THROW(reissue(priv.get()), common::InvalidUsageException);
  // Null arguments.
  EXPECT_THROW(consumer_->reissueClient(nullptr, nullptr), common::InvalidUsageException);
  EXPECT_THROW(consumer_->reissueClient(handle_, nullptr), common::InvalidUsageException);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

// The solicited item event on the provider road, without a network: the
// test plays the wire provider adapter, hands events through a stand-in
// session to a real event queue and answers as the application does.
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "data/message/ReqMsg.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::WireMsg;

class VELSolicitedItemEventTest : public ::testing::Test {
 protected:
  VELSolicitedItemEventTest() {
    req_.initMsgPool(4, 1, 0);
    generic_.initMsgPool(4, 1, 0);
    pool_.initMsgPool(100, 100, 0, false);
    session_ = world_.handle(app_);
    token_._streamId = 5;
    token_._spHandleInt = session_;
  }

  // The adapter's steps for one consumer message.
  VELSolicitedItemEventImplMsg* fill(const WireMsg& wire) {
    VELSolicitedItemEventImplMsg* m = pool_.getMessage(&req_, &generic_);
    m->setLynxMsg(&wire.msg, true);
    m->getEncodedMsg()->serviceName() = "FEED";
    m->setLastEventFromEventStream(wire.msg.msgBase.mClass == LYNX_MC_CLOSE);
    m->setRequestToken(&token_);
    m->setEventSourceHandler(&world_.handler());
    SmartPtr<HandleInt> h(session_);
    m->setHandleInt(h);
    m->setConnectionPtr(&connection_);
    return m;
  }

  message::ReqMsgIntPool req_;
  message::GenericMsgIntPool generic_;
  VELSolicitedItemEventImplMsgPool pool_;
  test::RecordingConnection connection_;
  test::HandleWorld world_;
  test::StandInSession sessionLayer_;
  test::RecordingApp app_;
  SmartPtr<common::HandleSetInt> session_;
  LYNXRequestToken token_;
};

TEST_F(VELSolicitedItemEventTest, RequestsClosesAndGenericsDecodeForTheAnswer) {
  struct Seen {
    unsigned char kind;
    bool closed;
    RequestToken* token;
  };
  std::vector<Seen> seen;
  app_.onEvent = [&](const common::Event& e) {
    const auto& ev = static_cast<const VELSolicitedItemEvent&>(e);
    EXPECT_EQ(&ev.getMsg(), &ev.getMsg());
    seen.push_back(
        {ev.getMsg().getMsgType(), ev.isLastEventFromEventStream(), &ev.getRequestToken()});
    // The application answers on the token it was given.
    VELSolicitedItemCmd answer(true);
    answer.setRequestToken(ev.getRequestToken());
    EXPECT_EQ(&answer.getRequestToken(), &token_);
  };
  const int32_t reqFree = req_.freeCount();
  const int32_t genericFree = generic_.freeCount();
  for (uint8_t msgClass : {LYNX_MC_REQUEST, LYNX_MC_CLOSE, LYNX_MC_GENERIC}) {
    WireMsg wire(msgClass, LYNX_REQUEST_STREAMING);
    sessionLayer_.putResponse(fill(wire));
  }
  EXPECT_EQ(world_.drain(), 3);
  ASSERT_EQ(app_.types, std::vector<int32_t>(3, VELSolicitedItemEventEnum));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, common::Msg::ReqMsgType);
  EXPECT_FALSE(seen[0].closed);
  EXPECT_EQ(seen[1].kind, common::Msg::ReqMsgType);
  EXPECT_TRUE(seen[1].closed);
  EXPECT_EQ(seen[2].kind, common::Msg::GenericMsgType);
  for (const Seen& s : seen) EXPECT_EQ(s.token, &token_);
  EXPECT_EQ(pool_.outCount(), 0);
  EXPECT_EQ(req_.freeCount(), reqFree);
  EXPECT_EQ(generic_.freeCount(), genericFree);
}

TEST_F(VELSolicitedItemEventTest, HasEventSourceOnlyWhileItCarriesAHandle) {
  VELSolicitedItemEventImplMsg* m = pool_.getMessage(&req_, &generic_);
  EXPECT_FALSE(m->hasEventSource());
  SmartPtr<HandleInt> h(session_);
  m->setHandleInt(h);
  EXPECT_TRUE(m->hasEventSource());
  const int32_t refs = session_->referenceCount();
  m->setHandleInt(const_cast<SmartPtr<HandleInt>&>(m->getHandleIntPtr()));
  EXPECT_EQ(session_->referenceCount(), refs);
  m->incrementReference();
  m->destroy();
  EXPECT_FALSE(m->hasEventSource());  // idle in its pool, still in memory
}

// A copy for a further receiver is independent of its source.
TEST_F(VELSolicitedItemEventTest, CloneEventMsgOutlivesItsSource) {
  WireMsg wire(LYNX_MC_CLOSE);
  VELSolicitedItemEventImplMsg* source = fill(wire);
  source->getEncodedMsg()->setItemGroup("GRP", 3);
  source->getMsg();
  SmartPtr<common::EventMsg> copy(source->cloneEventMsg());
  auto* c = static_cast<VELSolicitedItemEventImplMsg*>(copy.get());
  source->incrementReference();
  source->destroy();  // back in the pool: emptied
  EXPECT_FALSE(c->isPooled());
  EXPECT_EQ(c->getMsgType(), VELSolicitedItemEventImplMsgEnum);
  EXPECT_EQ(c->getHandleInt(), session_.get());
  EXPECT_TRUE(c->isLastEventFromEventStream());
  EXPECT_EQ(c->getEventSourceHandlerPtr(), &world_.handler());
  EXPECT_EQ(&c->getRequestToken(), &token_);
  EXPECT_EQ(c->getConnectionPtr(), &connection_);
  EXPECT_STREQ(c->getEncodedMsg()->serviceName().c_str(), "FEED");
  EXPECT_EQ(c->getEncodedMsg()->getItemGroup().length, 0u);
  EXPECT_EQ(c->getEncodedMsg()->getLynxMsg()->msgBase.mClass, LYNX_MC_CLOSE);
  EXPECT_EQ(c->getMsg().getMsgType(), common::Msg::ReqMsgType);  // its own decoding
  EXPECT_EQ(pool_.outCount(), 0);
}

// A consumer's request as the provider reads it: encoded on the wire and
// decoded over those bytes, with an item name of `nameLength` characters and
// `bodyLength` bytes of payload (as a view or batch carries).
struct ReadRequest {
  ReadRequest(size_t nameLength, size_t bodyLength)
      : name(nameLength, 'N'), body(bodyLength, 'b'), bytes(nameLength + bodyLength + 256) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REQUEST;
    m.msgBase.mType = XNL_MT_MARKET_PRICE;
    m.msgBase.streamId = 9;
    m.msgBase.xnlMajorVer = 14;
    m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    m.requestMsg.requestKey.serviceId = 7;
    m.requestMsg.requestKey.name = {static_cast<uint32_t>(name.size()), &name[0]};
    if (bodyLength != 0) {
      m.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
      m.msgBase.dataBody = {static_cast<uint32_t>(body.size()), body.data()};
    }
    XnlBuffer out{static_cast<uint32_t>(bytes.size()), bytes.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    EXPECT_EQ(lynxEncodeMsg(&out, &it, &m), 0);
    XnlBuffer in{static_cast<uint32_t>(it.curPos - bytes.data()), bytes.data()};
    msg = XnlMsg{};
    EXPECT_EQ(lynxDecodeMsg(&msg, &in), 0);
  }
  std::string name;
  std::vector<char> body;
  std::vector<char> bytes;
  XnlMsg msg;
};

// An event given back to its pool keeps the copy block of an ordinary
// request, so its next use allocates nothing, and frees one grown by a large
// request: idle events, handed out oldest first, would otherwise each keep
// the largest request they ever carried.
TEST_F(VELSolicitedItemEventTest, IdleEventsKeepOnlyAnOrdinaryCopyBlock) {
  struct Row {
    size_t nameLength;
    size_t bodyLength;
    bool kept;
  };
  for (const Row& r :
       {Row{5, 0, true}, Row{64, 40, true}, Row{5, 1200, false}, Row{200, 20000, false}}) {
    SCOPED_TRACE(testing::Message() << r.nameLength << " " << r.bodyLength);
    ReadRequest wire(r.nameLength, r.bodyLength);
    VELSolicitedItemEventImplMsg* m = pool_.getMessage(&req_, &generic_);
    m->setLynxMsg(&wire.msg, true);
    m->getEncodedMsg()->setItemGroup(wire.name.data(), static_cast<uint32_t>(wire.name.size()));
    ASSERT_NE(m->getEncodedMsg()->getLynxMsg(), nullptr);
    EXPECT_EQ(m->getEncodedMsg()->getLynxMsg()->msgBase.dataBody.length, r.bodyLength);
    const message::LynxEncodedMsg* encoded = m->getEncodedMsg();
    const unsigned char* block = encoded->copyBlock();
    m->incrementReference();
    m->destroy();  // idle in its pool, still in memory
    if (!r.kept) {
      EXPECT_EQ(m->getEncodedMsg(), nullptr);
      continue;
    }
    ASSERT_EQ(m->getEncodedMsg(), encoded);
    EXPECT_EQ(encoded->getLynxMsg(), nullptr);
    EXPECT_EQ(encoded->getItemGroup().length, 0u);
    // Used again for a request of the same size: the same block.
    m = pool_.getMessage(&req_, &generic_);
    for (int i = 0; i < 1000 && m->getEncodedMsg() != encoded; ++i) {
      m->incrementReference();
      m->destroy();
      m = pool_.getMessage(&req_, &generic_);
    }
    ASSERT_EQ(m->getEncodedMsg(), encoded);
    m->setLynxMsg(&wire.msg, true);
    EXPECT_EQ(m->getEncodedMsg()->copyBlock(), block);
    m->incrementReference();
    m->destroy();
  }
  EXPECT_EQ(pool_.outCount(), 0);
}

// What the adapter never delivers must still not break the process.
TEST(VELSolicitedItemEventEdgeTest, MissingTokenOrWireMessageGiveEmptyAnswers) {
  SmartPtr<VELSolicitedItemEventImplMsg> m(VELSolicitedItemEventImplMsg::create());
  EXPECT_EQ(m->getMsg().getMsgType(), common::Msg::ReqMsgType);
  auto& token = static_cast<LYNXRequestToken&>(m->getRequestToken());
  EXPECT_TRUE(token.getIsClosed());
  EXPECT_EQ(token.getHandle(), nullptr);
  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  EXPECT_EQ(static_cast<VELSolicitedItemEventImplMsg*>(copy.get())->getMsg().getMsgType(),
            common::Msg::ReqMsgType);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

#include "session/VEL/Impl/VELProviderImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/VELRequestMsgs.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::StandInConnection;

const char* kConfig =
    "Sessions\\P\\connectionList = \"p1,p2\"\n"
    "Connections\\p1\\connectionType = \"LYNX_CPROV\"\n"
    "Connections\\p2\\connectionType = \"lynx_cprov\"\n"
    "Sessions\\Mix\\connectionList = \"p1,l1\"\n"
    "Connections\\l1\\connectionType = \"LYNX_PROV\"\n"
    "Sessions\\Cons\\connectionList = \"c1\"\n"
    "Connections\\c1\\connectionType = \"LYNX\"\n";

struct Recorder : common::Client {
  void processEvent(const common::Event& e) override {
    std::string line = std::to_string(e.getEventType());
    if (auto* err = dynamic_cast<const VELCmdErrorEvent*>(&e)) {
      line += " " + std::to_string(err->getStatus().getStatusCode()) + " " +
              err->getStatus().getStatusText().c_str();
    }
    got.push_back(line);
  }
  std::vector<std::string> got;
};

std::unique_ptr<message::ReqMsg> loginRequest(unsigned char domain = 1,
                                              unsigned char interaction = 3) {
  auto req = std::make_unique<message::ReqMsg>(true);
  req->setMsgModelType(domain);
  req->setInteractionType(interaction);
  message::AttribInfo info(true);
  info.setName("publisher");
  req->setAttribInfo(info);
  return req;
}

using test::namedDirectory;

std::vector<uint32_t> keysOf(const XnlMsg& m) {
  std::vector<uint32_t> keys;
  XnlMap map{};
  XnlDecIterator it{};
  it.majorVersion = 14;
  XnlBuffer body = m.msgBase.dataBody;
  if (lynxDecodeMap(&map, &it, &body) < 0) return keys;
  EXPECT_EQ(map.keyDataType, LYNX_DT_UINT32);
  XnlMapEntry e{};
  while (lynxDecodeMapEntry(&e, &it) == 0) {
    uint32_t v = 0;
    lynxDecodeUInt32(&e.key, &v);
    keys.push_back(v);
  }
  return keys;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = SessionTestAccess::createUnstarted("P");
    SessionTestAccess::makeRouter(*session_);
    queue_ = common::EventQueue::create("VELProviderQueue");
    provider_ = VELProviderImpl::createImpl("V", false, nullptr, session_);
  }
  void TearDown() override {
    if (provider_ != nullptr) destroyProvider();
    while (queue_->dispatch(0) > 0) {
    }
    queue_->destroy();
    SessionTestAccess::destroyUnstarted(session_);
  }
  void pump() {
    for (int i = 0; i < 1000 && provider_ != nullptr; ++i) {
      const unsigned before = VELProviderImpl::liveCount();
      if (provider_->dispatch(0) <= 0) break;
      if (VELProviderImpl::liveCount() < before) provider_ = nullptr;
    }
  }
  void drain() {
    while (queue_->dispatch(0) > 0) {
    }
  }
  void destroyProvider() {
    provider_->destroy();
    pump();
    for (const char* n : {"p1", "p2"}) {
      StandInConnection* c = adapters_.find(n);
      if (provider_ == nullptr || c == nullptr || c->count(ClientShutdownReqMsgEnum) == 0) continue;
      SmartPtr<common::Message> reply(new ClientShutdownReplyMsg);
      static_cast<ClientShutdownReplyMsg*>(reply.get())->setConnectionPtr(c);
      provider_->processResponseMsg(reply);
      pump();
    }
    ASSERT_EQ(provider_, nullptr);
  }
  common::Handle* login() {
    auto req = loginRequest();
    VELItemIntSpec spec(true);
    spec.setMsg(req.get());
    return provider_->registerClient(queue_, &spec, client_, nullptr);
  }
  void loginState(uint8_t stream, uint8_t data) {
    auto* req = static_cast<VELReqMsg*>(adapters_.contexts.back());
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_STATUS;
    m.msgBase.mType = 1;
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
    m.statusMsg.state.streamState = stream;
    m.statusMsg.state.dataState = data;
    SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
    e->setLynxMsg(&m, true);
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    e->setHandleInt(h);
    SmartPtr<common::Message> msg(e.get());
    provider_->processResponseMsg(msg);
  }
  std::vector<uint32_t> publishDirectory(const std::vector<std::string>& services) {
    std::vector<char> body = namedDirectory(services);
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REFRESH;
    m.msgBase.mType = 4;
    m.msgBase.xnlMajorVer = 14;
    m.msgBase.dataFormat = LYNX_DF_FMT_MAP;
    m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
    std::vector<char> buffer;
    XnlMsg out{};
    provider_->handleServiceInfo(&m, buffer, &out);
    return keysOf(out);
  }
  void up(bool p1, bool p2) {
    adapters_.find("p1")->setConnectionUp(p1);
    adapters_.find("p2")->setConnectionUp(p2);
  }

  test::SessionWorld world_{kConfig};
  test::StandInAdapters adapters_;
  SessionImpl* session_ = nullptr;
  VELProviderImpl* provider_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  Recorder client_;
};

TEST_F(ProviderTest, LoginCarriesRoleAndReachesEveryPublishConnection) {
  ASSERT_NE(login(), nullptr);
  StandInConnection* p1 = adapters_.find("p1");
  StandInConnection* p2 = adapters_.find("p2");
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(provider_->publishConnectionCount(), 2u);
  auto* req = static_cast<VELReqMsg*>(adapters_.contexts.front());
  const XnlKey* key = req->getLynxKey();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->flags & LYNX_KEY_HAS_OPAQUE);
  std::vector<test::Elem> attrs = test::decodeElements(key->opaque.data, key->opaque.length);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].name, "Role");
  EXPECT_EQ(attrs[0].number, 1u);
  try {
    login();
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
              "VELProvider::registerClient(...) for VELItemIntSpec cannot be called twice for the "
              "same VELProvider.");
  }
}

TEST_F(ProviderTest, RoleIsReplacedOrAppended) {
  struct Row {
    std::vector<test::Elem> in;
    std::vector<std::string> names;
  } rows[] = {
      {{}, {"Role"}},
      {{test::u32("Role", 0), test::str("ApplicationId", "7")}, {"Role", "ApplicationId"}},
      {{test::str("ApplicationId", "7")}, {"ApplicationId", "Role"}},
  };
  for (const Row& r : rows) {
    std::vector<char> in = test::elementList(r.in);
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_REQUEST;
    m.msgBase.xnlMajorVer = 14;
    if (!r.in.empty()) {
      m.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
      m.requestMsg.requestKey.opaque = XnlBuffer{static_cast<uint32_t>(in.size()), in.data()};
    }
    std::vector<char> buffer;
    VELProviderImpl::updateLoginRequest(&m, buffer);
    std::vector<test::Elem> got = test::decodeElements(m.requestMsg.requestKey.opaque.data,
                                                       m.requestMsg.requestKey.opaque.length);
    ASSERT_EQ(got.size(), r.names.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, r.names[i]);
      if (got[i].name == "Role") EXPECT_EQ(got[i].number, 1u);
    }
  }
  // Attributes that do not decode are the caller's error, not a crash.
  char bad[] = {0x08, 0x00, 0x04};
  XnlMsg m{};
  m.msgBase.xnlMajorVer = 14;
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
  m.requestMsg.requestKey.opaque = XnlBuffer{3, bad};
  std::vector<char> buffer;
  EXPECT_THROW(VELProviderImpl::updateLoginRequest(&m, buffer), common::InvalidUsageException);
}

TEST_F(ProviderTest, LoginChecksAreJoined) {
  auto snapshot = loginRequest(1, 1);
  VELItemIntSpec spec(true);
  spec.setMsg(snapshot.get());
  try {
    provider_->registerClient(queue_, &spec, client_, nullptr);
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
              "VELProvider::registerClient(...) Snapshot Login requests are NOT supported.");
  }
  auto item = loginRequest(6, 4);
  spec.setMsg(item.get());
  try {
    provider_->registerClient(queue_, &spec, client_, nullptr);
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()),
              "VELProvider::registerClient(...) for VELItemIntSpec is called with wrong message "
              "domain.VELProvider::registerClient(...) received invalid InteractionType.");
  }
  EXPECT_EQ(adapters_.find("p1"), nullptr);  // nothing acquired
  std::vector<QMX_String> pieces;
  EXPECT_EQ(VELProviderImpl::tokenizeListenerName("a,b,", ",", pieces), 3);
  EXPECT_EQ(std::string(pieces[2].c_str()), "");
  EXPECT_EQ(VELProviderImpl::tokenizeListenerName("", ",", pieces), 3);
}

TEST_F(ProviderTest, TokensServicesAndTheLoginState) {
  login();
  EXPECT_THROW(provider_->generateItemToken(), common::InvalidUsageException);
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  EXPECT_TRUE(provider_->isLoginPermitted());
  auto& t1 = static_cast<LYNXItemToken&>(provider_->generateItemToken());
  auto& t2 = static_cast<LYNXItemToken&>(provider_->generateItemToken());
  EXPECT_EQ(t1._streamId, -1);
  EXPECT_EQ(t2._streamId, -2);
  EXPECT_EQ(publishDirectory({"A", "B", "C"}), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(publishDirectory({"B"}), (std::vector<uint32_t>{2}));
  // The login closes for recovery: tokens and service records go.
  loginState(LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT);
  EXPECT_FALSE(provider_->isLoginPermitted());
  EXPECT_EQ(provider_->itemTokenCount(), 0u);
  EXPECT_EQ(provider_->serviceCount(), 0u);
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  EXPECT_EQ(publishDirectory({"A"}), (std::vector<uint32_t>{4}));
  // A name that differs from the key is refused.
  std::vector<char> body = namedDirectory({"D"}, "E");
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REFRESH;
  m.msgBase.mType = 4;
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  std::vector<char> buffer;
  XnlMsg out{};
  EXPECT_THROW(provider_->handleServiceInfo(&m, buffer, &out), common::InvalidUsageException);
}

TEST_F(ProviderTest, ADirectoryLargerThanTheFirstBufferIsSentWhole) {
  login();
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("SERVICE_NUMBER_" + std::to_string(i));
  std::vector<uint32_t> keys = publishDirectory(many);
  ASSERT_EQ(keys.size(), 300u);
  EXPECT_EQ(keys.back(), 300u);
}

TEST_F(ProviderTest, SubmitFailuresAreReportedAsCommandErrors) {
  Recorder errors;
  VELCmdErrorIntSpec errSpec;
  provider_->registerClient(queue_, &errSpec, errors, nullptr);
  pump();
  message::RespMsg update(true);
  update.setRespType(message::RespMsg::UpdateEnum);
  update.setMsgModelType(6);
  message::AttribInfo info(true);
  info.setName("X");
  info.setServiceName("A");
  update.setAttribInfo(info);
  VELItemCmd cmd(true);
  cmd.setMsg(update);
  std::vector<unsigned> ids;
  ids.push_back(provider_->submit(&cmd, nullptr));  // no connection yet
  login();
  ids.push_back(provider_->submit(&cmd, nullptr));  // login not permitted
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  ids.push_back(provider_->submit(&cmd, nullptr));  // service A has no id
  publishDirectory({"A"});
  up(false, false);
  ids.push_back(provider_->submit(&cmd, nullptr));  // every connection down
  up(true, true);
  adapters_.find("p2")->putSyncResult = false;
  ids.push_back(provider_->submit(&cmd, nullptr));  // refused by p2
  adapters_.find("p2")->putSyncResult = true;
  ItemToken& token = provider_->generateItemToken();
  loginState(LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT);  // the token goes
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  VELItemCmd stale(true);
  stale.setMsg(update);
  stale.setItemToken(&token);
  ids.push_back(provider_->submit(&stale, nullptr));
  VELItemCmd empty(true);
  ids.push_back(provider_->submit(&empty, nullptr));
  VELHandleItemCmd foreign(true);
  ids.push_back(provider_->submit(&foreign, nullptr));
  pump();
  drain();
  const std::vector<std::string> want = {
      "123 3 Submit(...) called before VELProvider connection was initilized via "
      "registerClient(...) with listenerInterestSpec",
      "123 3 Submit(...) called before client login succeeds.",
      "123 3 Submit(...) call failed because service name is invalid for this publish",
      "123 3 Submit(...) call failed due to all connections down",
      "123 1 stand-in refused",
      "123 3 Submit(...) call failed due to unable to find item token for this publish",
      "123 3 Submit(...) call failed: the VELItemCmd carries no message",
      "123 3 Submit(...) received a VELCmd that a VELProvider does not take",
  };
  EXPECT_EQ(errors.got, want);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  // A publish that goes out is stamped with the service's id (records were
  // dropped with the login, so the directory goes out again first).
  publishDirectory({"A"});
  size_t before = adapters_.find("p1")->syncPuts.size();
  provider_->submit(&cmd, nullptr);
  ASSERT_EQ(adapters_.find("p1")->syncPuts.size(), before + 1);
}

TEST_F(ProviderTest, DestroyCompletesTheClientShutdownHandshake) {
  login();
  destroyProvider();
  EXPECT_EQ(adapters_.find("p1")->refs, 0);
  EXPECT_EQ(adapters_.find("p2")->refs, 0);
  EXPECT_EQ(adapters_.find("p1")->count(VELCloseReqMsgEnum), 1);
  provider_ = VELProviderImpl::createImpl("V", false, nullptr, session_);
  EXPECT_EQ(std::string(provider_->getName().c_str()), "V1");
}

TEST_F(ProviderTest, SessionFactoryRefusesMixedOrMissingPublishConnections) {
  VELProvider* made = session_->createVELProvider("F", false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(std::string(made->getName().c_str()), "F1");
  EXPECT_EQ(made->getEventSourceType(), 110);
  static_cast<VELProviderImpl*>(made)->cleanup();
  for (const char* name : {"Mix", "Cons"}) {
    SessionImpl* other = SessionTestAccess::createUnstarted(name);
    EXPECT_EQ(other->createVELProvider("F", false), nullptr) << name;
    SessionTestAccess::destroyUnstarted(other);
  }
  EXPECT_TRUE(
      test::eventuallyLogged(world_, "VELProvider requires at least one publish connection"));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

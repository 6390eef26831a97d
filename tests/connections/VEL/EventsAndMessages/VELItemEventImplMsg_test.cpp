// The item event and its message on the consumer road, without a network:
// the test plays the wire consumer adapter (taking messages from a real pool
// and filling them), hands them through a stand-in session to a real event
// queue and reads them as the application does.
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using message::GenericMsgIntPool;
using message::RespMsgIntPool;
using test::WireMsg;

class VELItemEventTest : public ::testing::Test {
 protected:
  VELItemEventTest() {
    resp_.initMsgPool(4, 1, 0);
    generic_.initMsgPool(4, 1, 0);
    pool_.initMsgPool(100, 100, 0, false);
    connection_.incrementReference();  // the test's own
  }
  ~VELItemEventTest() override { connection_.decrementReference(); }

  // The adapter's steps for one pooled delivery.
  VELItemEventImplMsg* fill(const WireMsg& wire, SmartPtr<HandleInt> handle, bool copy = true) {
    VELItemEventImplMsg* m = pool_.getMessage(&resp_, &generic_);
    m->setHandleInt(handle);
    m->setConnectionPtr(&connection_);
    m->setLynxMsg(&wire.msg, copy);
    return m;
  }

  RespMsgIntPool resp_;
  GenericMsgIntPool generic_;
  VELItemEventImplMsgPool pool_;
  test::RecordingConnection connection_;
  test::HandleWorld world_;
  test::StandInSession session_;
  test::RecordingApp app_;
};

TEST_F(VELItemEventTest, PooledEventsDecodeOnceAndReturnEverythingToTheirPools) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_);
  const int32_t handleRefs = handle->referenceCount();
  const int32_t respFree = resp_.freeCount();
  const int32_t genericFree = generic_.freeCount();
  std::vector<unsigned char> kinds;
  app_.onEvent = [&](const common::Event& e) {
    const auto& item = static_cast<const VELItemEvent&>(e);
    const common::Msg& first = item.getMsg();
    EXPECT_EQ(&item.getMsg(), &first);  // decoded once
    kinds.push_back(first.getMsgType());
  };
  struct Case {
    uint8_t msgClass;
    unsigned char kind;
  };
  const Case cases[] = {{LYNX_MC_REFRESH, common::Msg::RespMsgType},
                        {LYNX_MC_UPDATE, common::Msg::RespMsgType},
                        {LYNX_MC_STATUS, common::Msg::RespMsgType},
                        {LYNX_MC_GENERIC, common::Msg::GenericMsgType},
                        {LYNX_MC_ACK, common::Msg::RespMsgType}};
  for (const Case& c : cases) {
    WireMsg wire(c.msgClass, 0x08);
    session_.putResponse(fill(wire, handle));
    // The copy is the message's own: the adapter's record may change now.
    std::memset(wire.name, 'X', sizeof wire.name - 1);
  }
  EXPECT_EQ(pool_.outCount(), 5);
  EXPECT_EQ(world_.drain(), 5);
  ASSERT_EQ(app_.types, std::vector<int32_t>(5, VELItemEventEnum));
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], cases[i].kind) << i;
  // The last release returned the event messages and the decoded ones.
  EXPECT_EQ(pool_.outCount(), 0);
  EXPECT_EQ(pool_.idleCount(), pool_.createdCount());
  EXPECT_EQ(resp_.freeCount(), respFree);
  EXPECT_EQ(generic_.freeCount(), genericFree);
  EXPECT_EQ(handle->referenceCount(), handleRefs);
}

TEST_F(VELItemEventTest, ACloneKeepsTheEventUntilTheApplicationDestroysIt) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_);
  common::Event* kept = nullptr;
  app_.onEvent = [&](const common::Event& e) { kept = e.clone(); };
  WireMsg wire(LYNX_MC_REFRESH, LYNX_REFRESH_HAS_KEY);
  session_.putResponse(fill(wire, handle));
  world_.drain();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(pool_.outCount(), 1);
  const auto* item = static_cast<const VELItemEvent*>(kept);
  EXPECT_EQ(item->getMsg().getMsgType(), common::Msg::RespMsgType);
  common::Event* again = kept->clone();
  EXPECT_EQ(again, kept);
  again->destroy();
  EXPECT_EQ(pool_.outCount(), 1);
  kept->destroy();
  EXPECT_EQ(pool_.outCount(), 0);
}

// The connection's own message: filled without a copy, delivered within the
// call to a queue-less client, emptied and used again.
TEST_F(VELItemEventTest, ConnectionMessageIsFilledWithoutCopyAndCleanedForReuse) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_, false);
  SmartPtr<VELItemEventImplMsg> own(pool_.getMessage(&resp_, &generic_));
  std::vector<std::string> names;
  app_.onEvent = [&](const common::Event& e) {
    const auto& m = static_cast<const VELItemEventImplMsg&>(e);
    EXPECT_EQ(m.getMsg().getMsgType(), common::Msg::RespMsgType);
    names.emplace_back(m.getLynxKey()->name.data, m.getLynxKey()->name.length);
  };
  for (const char* name : {"IBM.N", "MSFT.O"}) {
    WireMsg wire(LYNX_MC_UPDATE, LYNX_UPDATE_HAS_KEY, name);
    SmartPtr<HandleInt> h(handle);
    own->setHandleInt(h);
    own->setConnectionPtr(&connection_);
    own->setLynxMsg(&wire.msg, false);
    EXPECT_EQ(own->getEncodedMsg()->getLynxMsg(), &wire.msg);  // not copied
    session_.putResponse(own.get());
    own->cleanup();
    EXPECT_EQ(own->getEncodedMsg()->getLynxMsg(), nullptr);
    EXPECT_EQ(own->getHandleInt(), nullptr);
    EXPECT_EQ(own->getConnectionPtr(), &connection_);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"IBM.N", "MSFT.O"}));
  // Kept past its delivery, the emptied message answers an empty message.
  EXPECT_EQ(own->getMsg().getMsgType(), common::Msg::RespMsgType);
  EXPECT_EQ(pool_.outCount(), 1);
  own.release();
  EXPECT_EQ(pool_.outCount(), 0);
}

// An update as the consumer reads it: encoded on the wire and decoded over
// those bytes, with an opaque payload of `size` bytes.
struct ReadUpdate {
  explicit ReadUpdate(size_t size) : payload(size, 'p'), bytes(size + 256) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_UPDATE;
    m.msgBase.mType = XNL_MT_MARKET_PRICE;
    m.msgBase.streamId = 5;
    m.msgBase.xnlMajorVer = 14;
    m.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
    m.msgBase.dataBody = {static_cast<uint32_t>(size), payload.data()};
    XnlBuffer out{static_cast<uint32_t>(bytes.size()), bytes.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    EXPECT_EQ(lynxEncodeMsg(&out, &it, &m), 0);
    XnlBuffer in{static_cast<uint32_t>(it.curPos - bytes.data()), bytes.data()};
    msg = XnlMsg{};
    EXPECT_EQ(lynxDecodeMsg(&msg, &in), 0);
  }
  std::vector<char> payload;
  std::vector<char> bytes;
  XnlMsg msg;
};

// An event given back to its pool keeps the copy block of an ordinary
// update, so the next one allocates nothing, and frees one grown by a large
// refresh: idle events, handed out oldest first, would otherwise each keep
// the largest message they ever carried.
TEST_F(VELItemEventTest, IdleEventsKeepOnlyAnOrdinaryCopyBlock) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_);
  struct Row {
    size_t payload;
    bool kept;
  };
  for (const Row& r : {Row{40, true}, Row{600, true}, Row{4000, false}, Row{20000, false}}) {
    SCOPED_TRACE(r.payload);
    ReadUpdate wire(r.payload);
    VELItemEventImplMsg* m = pool_.getMessage(&resp_, &generic_);
    SmartPtr<HandleInt> h(handle);
    m->setHandleInt(h);
    m->setLynxMsg(&wire.msg, true);
    ASSERT_NE(m->getEncodedMsg()->getLynxMsg(), nullptr);
    EXPECT_EQ(m->getEncodedMsg()->getLynxMsg()->msgBase.dataBody.length, r.payload);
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
    // Used again for an update of the same size: the same block.
    m = pool_.getMessage(&resp_, &generic_);
    for (int i = 0; i < 1000 && m->getEncodedMsg() != encoded; ++i) {
      m->incrementReference();
      m->destroy();
      m = pool_.getMessage(&resp_, &generic_);
    }
    ASSERT_EQ(m->getEncodedMsg(), encoded);
    m->setLynxMsg(&wire.msg, true);
    EXPECT_EQ(m->getEncodedMsg()->copyBlock(), block);
    m->incrementReference();
    m->destroy();
  }
  EXPECT_EQ(pool_.outCount(), 0);
}

TEST_F(VELItemEventTest, CreatedEventsDecodeIntoTheirOwnMessagesAndAreDeleted) {
  // Without pools every decoded message is new and goes with the event (ASan
  // reports a leak or a double free otherwise).
  for (uint8_t msgClass : {LYNX_MC_REFRESH, LYNX_MC_GENERIC}) {
    WireMsg wire(msgClass, LYNX_REFRESH_HAS_KEY);
    SmartPtr<VELItemEventImplMsg> m(VELItemEventImplMsg::create());
    EXPECT_FALSE(m->isPooled());
    m->setLynxMsg(&wire.msg, true);
    EXPECT_EQ(m->getMsg().getMsgType(),
              msgClass == LYNX_MC_GENERIC ? common::Msg::GenericMsgType : common::Msg::RespMsgType);
  }
  // An event that never had a wire message decodes to an empty message.
  SmartPtr<VELItemEventImplMsg> bare(VELItemEventImplMsg::create());
  EXPECT_EQ(bare->getMsg().getMsgType(), common::Msg::RespMsgType);
  EXPECT_EQ(bare->getLynxKey(), nullptr);
  EXPECT_EQ(bare->getGroupId(), nullptr);
}

// What cleanup (the owner's reuse) and dispose (the last release) empty.
TEST_F(VELItemEventTest, CleanupKeepsTheConnectionAndDisposeDropsIt) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_);
  const int32_t handleRefs = handle->referenceCount();
  for (bool viaDispose : {false, true}) {
    SCOPED_TRACE(viaDispose ? "dispose" : "cleanup");
    WireMsg wire(LYNX_MC_REFRESH, LYNX_REFRESH_HAS_KEY);
    VELItemEventImplMsg* m = fill(wire, handle);
    m->setLastEventFromEventStream(true);
    m->getEncodedMsg()->serviceName() = "FEED";
    m->getEncodedMsg()->setItemGroup("GRP", 3);
    m->getMsg();
    message::LynxEncodedMsg* wrapper = m->getEncodedMsg();
    const int32_t respFree = resp_.freeCount();
    if (viaDispose) {
      m->incrementReference();
      m->destroy();  // back in the pool, still readable here: nothing frees it
    } else {
      m->cleanup();
    }
    EXPECT_EQ(resp_.freeCount(), respFree + 1);
    EXPECT_EQ(handle->referenceCount(), handleRefs);
    EXPECT_EQ(m->getHandleInt(), nullptr);
    EXPECT_FALSE(m->isLastEventFromEventStream());
    EXPECT_EQ(m->getEncodedMsg(), wrapper);
    EXPECT_EQ(wrapper->getLynxMsg(), nullptr);
    EXPECT_EQ(wrapper->serviceName().length(), 0u);
    EXPECT_EQ(wrapper->getItemGroup().length, 0u);
    EXPECT_EQ(m->getConnectionPtr(), viaDispose ? nullptr : &connection_);
    if (!viaDispose) m->dispose();
  }
  EXPECT_EQ(pool_.outCount(), 0);
}

TEST_F(VELItemEventTest, SettingItsOwnHandleChangesNoCount) {
  SmartPtr<common::HandleSetInt> handle = world_.handle(app_);
  SmartPtr<VELItemEventImplMsg> m(VELItemEventImplMsg::create());
  SmartPtr<HandleInt> h(handle);
  m->setHandleInt(h);
  const int32_t refs = handle->referenceCount();
  SmartPtr<HandleInt>& own = const_cast<SmartPtr<HandleInt>&>(m->getHandleIntPtr());
  m->setHandleInt(own);
  EXPECT_EQ(handle->referenceCount(), refs);
  EXPECT_EQ(m->getHandleInt(), handle.get());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), &world_.handler());
}

// Key, state and group by class, flag bits and group override.
TEST(VELItemEventPartsTest, KeyStateAndGroupFollowClassAndFlags) {
  struct Case {
    uint8_t msgClass;
    uint16_t flags;
    bool override;
    bool key, state, group;
    bool fromOverride;
  };
  const Case cases[] = {
      {LYNX_MC_REFRESH, 0, false, false, true, true, false},
      {LYNX_MC_REFRESH, LYNX_REFRESH_HAS_KEY, true, true, true, true, true},
      {LYNX_MC_STATUS, 0, false, false, false, false, false},
      {LYNX_MC_STATUS, LYNX_STATUS_HAS_KEY | LYNX_STATUS_HAS_STATE, true, true, true, false, false},
      {LYNX_MC_STATUS, LYNX_STATUS_HAS_GROUP_ID, false, false, false, true, false},
      {LYNX_MC_STATUS, LYNX_STATUS_HAS_GROUP_ID, true, false, false, true, true},
      {LYNX_MC_UPDATE, 0, false, false, false, false, false},
      {LYNX_MC_UPDATE, LYNX_UPDATE_HAS_KEY, true, true, false, false, false},
      {LYNX_MC_GENERIC, 0x08, true, false, false, false, false},
      {LYNX_MC_REQUEST, 0x08, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << int(c.msgClass) << " flags " << c.flags
                                    << (c.override ? " override" : ""));
    WireMsg wire(c.msgClass, c.flags);
    SmartPtr<VELItemEventImplMsg> m(VELItemEventImplMsg::create());
    m->setLynxMsg(&wire.msg, true);
    if (c.override) m->getEncodedMsg()->setItemGroup("OVR", 3);
    EXPECT_EQ(m->getLynxKey() != nullptr, c.key);
    EXPECT_EQ(m->getState() != nullptr, c.state);
    EXPECT_EQ(m->hasGroupId(), c.group);
    const XnlBuffer* group = m->getGroupId();
    ASSERT_EQ(group != nullptr, c.group);
    if (group != nullptr) {
      EXPECT_EQ(std::string(group->data, group->length), c.fromOverride ? "OVR" : "G1");
    }
  }
}

TEST(VELItemEventPartsTest, APatchedKeyIsWhatTheEventDecodes) {
  WireMsg wire(LYNX_MC_REFRESH, LYNX_REFRESH_HAS_KEY);
  SmartPtr<VELItemEventImplMsg> m(VELItemEventImplMsg::create());
  m->setLynxMsg(&wire.msg, true);
  m->getLynxKey()->serviceId = 42;
  m->getState()->streamState = LYNX_STREAM_CLOSED;
  EXPECT_EQ(m->getEncodedMsg()->getLynxMsg()->refreshMsg.refreshKey.serviceId, 42);
  EXPECT_EQ(wire.msg.refreshMsg.refreshKey.serviceId, 7);  // the adapter's record is apart
}

std::vector<std::string> reportFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "QMX_", 4) == 0) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(VELItemEventDeathTest, CloneEventMsgIsAnInternalFailure) {
  test::TempDir dir;
  test::EnvGuard temp("TEMP", dir.path().c_str());
  SmartPtr<VELItemEventImplMsg> m(VELItemEventImplMsg::create());
  EXPECT_DEATH(m->cloneEventMsg(),
               "QMX Internal failure(.|\n)*VELItemEventImplMsg cannot be cloned");
  std::vector<std::string> files = reportFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::string report = test::TempDir::read(files[0]);
  EXPECT_NE(report.find("VELItemEventImplMsg cannot be cloned"), std::string::npos) << report;
  EXPECT_NE(report.find("EventsAndMessages/Impl/VELItemEventImplMsg"), std::string::npos) << report;
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx

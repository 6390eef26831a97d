// The wire message wrapper: attach against copy, a copy block that only
// grows, clones that outlive their source, detached copies, the message type
// by class and a wrapper that holds no message.
#include "data/message/LynxEncodedMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "support/TempDir.h"

using qmx::message::EncodedMsg;
using qmx::message::LynxEncodedMsg;

namespace {

// Records built over caller-owned strings are given to wrappers by attaching (false) or copying
// (true), and the tests then look at where the wrapper's record and its parts point. The strings
// are often overwritten or freed afterwards, so a part still pointing at them would be noticed.
// Wrappers from create() or clone() end with destroy(), those on the stack do not, and records
// from detachLynxMsg() go to lynxReleaseCopiedMsg().
XnlMsg base(uint8_t cls, uint8_t domain, int32_t stream) {
  XnlMsg m;
  // The class-specific views such as refreshMsg share their storage with msgBase, so the whole
  // record is zeroed; flags and lengths that a test leaves unset then read as 0 in whichever view
  // is used.
  std::memset(&m, 0, sizeof m);
  m.msgBase.mClass = cls;
  m.msgBase.mType = domain;
  m.msgBase.streamId = stream;
  m.msgBase.xnlMajorVer = 14;
  return m;
}

// Lends the string's bytes without copying. The result holds until the string is destroyed or
// moves its storage, for instance by growing.
XnlBuffer span(std::string& s) { return XnlBuffer{static_cast<uint32_t>(s.size()), &s[0]}; }
std::string text(const XnlBuffer& b) { return std::string(b.data, b.length); }

// A refresh with a key name, a group id, a state text and a payload, all in
// caller-owned strings the test can overwrite or free.
struct Refresh {
  // msg points into these members, so a copy of a Refresh would carry a record that still points
  // at the first object. The tests use each one in place.
  std::string name, group, stateText, payload;
  XnlMsg msg;
  // The group is given an explicit length of 2, because its first byte is zero and would otherwise
  // end the text at once.
  Refresh(const std::string& n, size_t payloadBytes)
      : name(n), group("\x00\x07", 2), stateText("ok"), payload(payloadBytes, '\x5A') {
    msg = base(LYNX_MC_REFRESH, 6, 11);
    XnlRefreshMsg& r = msg.refreshMsg;
    r.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_COMPLETE;
    r.state.streamState = LYNX_STREAM_OPEN;
    r.state.dataState = LYNX_DATA_OK;
    r.state.text = span(stateText);
    r.groupId = span(group);
    r.refreshKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    r.refreshKey.serviceId = 3;
    r.refreshKey.name = span(name);
    msg.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
    msg.msgBase.dataBody = span(payload);
  }
};

// A copy is one block with the record at its front, so the record's address is also the block's
// start. The end is compared with <= because the last part may finish exactly at the block's end,
// and an empty part passes whatever its pointer is.
bool inBlock(const LynxEncodedMsg& w, const XnlBuffer& b) {
  const char* start = reinterpret_cast<const char*>(w.getLynxMsg());
  return b.length == 0 || (b.data >= start && b.data + b.length <= start + w.getCopyBufferSize());
}

}  // namespace

TEST(LynxEncodedMsg, AttachPointsAtTheCallersMessageAndDestroyLeavesItAlone) {
  Refresh r("IBM.N", 4);
  XnlMsg before = r.msg;
  LynxEncodedMsg* w = LynxEncodedMsg::create(&r.msg, false);
  EXPECT_EQ(&r.msg, w->getLynxMsg());
  EXPECT_FALSE(w->isOwner());
  EXPECT_EQ(0, w->getCopyBufferSize());
  // An attached wrapper reads what the caller's record holds now.
  r.msg.msgBase.mType = 9;
  EXPECT_EQ(9, w->getMsgModelType());
  // Puts back the domain 6 that the constructor set, since the memcmp below expects the record
  // exactly as it was saved in before. That comparison covers the part pointers as well as the
  // plain fields.
  r.msg.msgBase.mType = 6;
  w->destroy();
  EXPECT_EQ(0, std::memcmp(&before, &r.msg, sizeof before));
  EXPECT_EQ("IBM.N", r.name);
}

TEST(LynxEncodedMsg, CopyOwnsEveryPartAndSurvivesTheSource) {
  LynxEncodedMsg* w;
  {
    Refresh r("VOD.L", 40);
    w = LynxEncodedMsg::create(&r.msg, true);
    EXPECT_TRUE(w->isOwner());
    EXPECT_EQ(lynxSizeOfMsg(&r.msg, LynxEncodedMsg::kCopyMask), w->getCopyBufferSize());
    // The new texts are as long as the old ones (5 and 40 bytes), so they overwrite the same
    // storage. A copy that still pointed there would show X or zero bytes even before the strings
    // are freed.
    r.name.assign("XXXXX");
    r.payload.assign(40, '\0');
  }
  const XnlRefreshMsg& c = w->getLynxMsg()->refreshMsg;
  EXPECT_EQ("VOD.L", text(c.refreshKey.name));
  EXPECT_EQ(std::string(40, '\x5A'), text(c.msgBase.dataBody));
  EXPECT_EQ("ok", text(c.state.text));
  EXPECT_TRUE(inBlock(*w, c.refreshKey.name));
  EXPECT_TRUE(inBlock(*w, c.msgBase.dataBody));
  EXPECT_TRUE(inBlock(*w, c.groupId));
  EXPECT_EQ(11, c.msgBase.streamId);
  EXPECT_TRUE(w->isValidLynxMsg());
  w->destroy();
}

TEST(LynxEncodedMsg, BlockIsReusedForSmallerCopiesAndReplacedExactlyForLarger) {
  Refresh big("A", 300), small("B", 10), bigger("C", 900);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&big.msg, true);
  // The record lies at the start of the block, so comparing this address later tells whether the
  // block was kept or replaced.
  const XnlMsg* block = w.getLynxMsg();
  int bigSize = w.getCopyBufferSize();
  EXPECT_EQ(lynxSizeOfMsg(&big.msg, LynxEncodedMsg::kCopyMask), bigSize);

  w.setLynxMsg(&small.msg, true);
  EXPECT_EQ(block, w.getLynxMsg());  // same block, not reallocated
  // The size reported is the capacity of the block, not the space the current message takes.
  EXPECT_EQ(bigSize, w.getCopyBufferSize());
  EXPECT_EQ("B", text(w.getLynxMsg()->refreshMsg.refreshKey.name));
  EXPECT_EQ(10u, w.getLynxMsg()->msgBase.dataBody.length);

  w.setLynxMsg(&bigger.msg, true);
  // The new block has just the size the codec asks for, without spare room, so a still larger
  // message will need another one.
  EXPECT_EQ(lynxSizeOfMsg(&bigger.msg, LynxEncodedMsg::kCopyMask), w.getCopyBufferSize());
  EXPECT_EQ("C", text(w.getLynxMsg()->refreshMsg.refreshKey.name));
  EXPECT_EQ(std::string(900, '\x5A'), text(w.getLynxMsg()->msgBase.dataBody));
}

TEST(LynxEncodedMsg, PresizedWrapperCopiesIntoItsBlock) {
  Refresh r("X", 8);
  LynxEncodedMsg* w = LynxEncodedMsg::create(4096);
  EXPECT_EQ(4096, w->getCopyBufferSize());
  // A block alone is no message: the record pointer stays null until setLynxMsg() is called, so
  // test that pointer and not the buffer size.
  EXPECT_EQ(nullptr, w->getLynxMsg());
  w->setLynxMsg(&r.msg, true);
  EXPECT_EQ(4096, w->getCopyBufferSize());
  EXPECT_EQ("X", text(w->getLynxMsg()->refreshMsg.refreshKey.name));
  w->destroy();
}

TEST(LynxEncodedMsg, AttachingAnOwnerKeepsItsBlockAndCopyingItsOwnMessageIsHarmless) {
  Refresh r("IBM", 16), other("MSFT", 4);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&r.msg, true);
  const XnlMsg* own = w.getLynxMsg();
  int size = w.getCopyBufferSize();

  // Source and target are the same block here. Clearing or overwriting it before reading would
  // destroy the message being copied, so this case has to be recognised.
  w.setLynxMsg(own, true);  // its own copy onto itself
  EXPECT_EQ(own, w.getLynxMsg());
  EXPECT_EQ("IBM", text(w.getLynxMsg()->refreshMsg.refreshKey.name));

  w.setLynxMsg(&other.msg, false);
  EXPECT_FALSE(w.isOwner());
  EXPECT_EQ(&other.msg, w.getLynxMsg());
  // While another record is attached, the wrapper's own block stays allocated but unused, and its
  // size is still reported although isOwner() is false.
  EXPECT_EQ(size, w.getCopyBufferSize());
  w.setLynxMsg(&other.msg, true);  // back to owning, in the kept block
  EXPECT_EQ(own, w.getLynxMsg());
  EXPECT_EQ("MSFT", text(w.getLynxMsg()->refreshMsg.refreshKey.name));
}

TEST(LynxEncodedMsg, CloneOfAnAttachedWrapperOwnsItsCopyAndTheServiceName) {
  // A null record is accepted and gives an empty wrapper that can be filled later.
  LynxEncodedMsg* w = LynxEncodedMsg::create(nullptr, false);
  EncodedMsg* clone;
  {
    Refresh r("EUR=", 12);
    w->setLynxMsg(&r.msg, false);
    w->serviceName() = "ELEKTRON";
    w->setItemGroup("\x01\x02", 2);
    // The clone is taken while r is still alive, because the wrapper is only attached and has no
    // bytes of its own to copy from afterwards.
    clone = w->clone();
    r.name.assign("????");
  }
  w->destroy();  // the source wrapper goes too
  auto* c = static_cast<LynxEncodedMsg*>(clone);
  EXPECT_TRUE(c->isOwner());
  EXPECT_EQ("EUR=", text(c->getLynxMsg()->refreshMsg.refreshKey.name));
  EXPECT_STREQ("ELEKTRON", c->serviceName().c_str());
  // The item group is not carried over: the source had 2 bytes, the clone reports 0. Code that
  // needs the group must set it on the clone again.
  EXPECT_EQ(0u, c->getItemGroup().length);
  EXPECT_EQ(1, c->getMsgType());
  clone->destroy();
}

TEST(LynxEncodedMsg, SetLynxMsgKeepsTheServiceName) {
  Refresh a("A", 1), b("B", 1);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&a.msg, true);
  w.serviceName() = "SVC";
  // Setting a record replaces the record alone. A wrapper reused for a message from another
  // service keeps the old name until the caller assigns a new one.
  w.setLynxMsg(&b.msg, true);
  EXPECT_STREQ("SVC", w.serviceName().c_str());
  w.setLynxMsg(&a.msg, false);
  EXPECT_STREQ("SVC", w.serviceName().c_str());
}

TEST(LynxEncodedMsg, MessageTypeByClassInBothModes) {
  struct Row {
    int line;
    uint8_t cls;
    unsigned char want;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, LYNX_MC_REQUEST, 2},
      {__LINE__, LYNX_MC_REFRESH, 1},
      {__LINE__, LYNX_MC_STATUS,  1},
      {__LINE__, LYNX_MC_UPDATE,  1},
      {__LINE__, LYNX_MC_CLOSE,   1},
      {__LINE__, LYNX_MC_ACK,     1},
      {__LINE__, LYNX_MC_GENERIC, 3},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Domain 200 does not fit a signed byte and would come back as -56 if it passed through one.
    XnlMsg m = base(r.cls, 200, 1);
    for (bool copy : {false, true}) {
      LynxEncodedMsg w(0);
      w.setLynxMsg(&m, copy);
      EXPECT_EQ(copy, w.isOwner());
      EXPECT_EQ(r.want, w.getMsgType());
      EXPECT_EQ(200, w.getMsgModelType());
    }
  }
}

TEST(LynxEncodedMsg, AMessageTheCodecCannotCopyLeavesTheWrapperEmpty) {
  Refresh good("OK", 4);
  for (uint8_t cls : {uint8_t{0}, uint8_t{8}, uint8_t{255}}) {
    SCOPED_TRACE(int(cls));
    XnlMsg bad = base(cls, 6, 1);
    LynxEncodedMsg w(0);
    w.setLynxMsg(&good.msg, true);
    // The wrapper already holds a good copy here, so a failed copy must also drop the old message;
    // otherwise a caller would go on reading the previous one as if it were new.
    w.setLynxMsg(&bad, true);  // the previous copy must not stay visible
    EXPECT_EQ(nullptr, w.getLynxMsg());
    EXPECT_FALSE(w.isOwner());
    EXPECT_EQ(0, w.getMsgType());
    EXPECT_EQ(0, w.getMsgModelType());
    // Without a message detaching returns null, although the wrapper is not an owner. It ends the
    // process only when a record is attached but not owned.
    EXPECT_EQ(nullptr, w.detachLynxMsg());
    EXPECT_FALSE(w.isValidLynxMsg());
    // An empty wrapper can be cloned too; the result is a real object of type 0 and still has to
    // be destroyed.
    EncodedMsg* c = w.clone();
    EXPECT_EQ(0, c->getMsgType());
    c->destroy();
  }
  LynxEncodedMsg none(0);
  none.setLynxMsg(nullptr, true);
  EXPECT_EQ(nullptr, none.getLynxMsg());
}

TEST(LynxEncodedMsg, DetachGivesAnIndependentCopy) {
  Refresh r("DE.X", 20);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&r.msg, true);
  XnlMsg* d = w.detachLynxMsg();
  ASSERT_NE(nullptr, d);
  EXPECT_NE(w.getLynxMsg(), d);
  EXPECT_EQ("DE.X", text(d->refreshMsg.refreshKey.name));
  EXPECT_FALSE(inBlock(w, d->refreshMsg.refreshKey.name));
  // The detached record belongs to the caller and is released first, so the checks that follow
  // show that the wrapper shared no bytes with it.
  lynxReleaseCopiedMsg(d);
  EXPECT_EQ(1, w.getMsgType());
  EXPECT_EQ("DE.X", text(w.getLynxMsg()->refreshMsg.refreshKey.name));
}

TEST(LynxEncodedMsg, ValidationRaisesInsteadOfStoppingTheProcess) {
  Refresh r("V", 3);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&r.msg, false);
  EXPECT_NO_THROW(w.validateLynxEncodedMsg());
  // A payload length without bytes, as a peer's message might claim.
  r.msg.msgBase.dataBody.data = nullptr;
  // Uses try and catch instead of EXPECT_THROW because the status text and state are examined too.
  try {
    w.validateLynxEncodedMsg();
    FAIL() << "no exception";
  } catch (const qmx::common::InvalidUsageException& e) {
    EXPECT_STREQ("Invalid LynxMsg", e.getStatus().getStatusText().c_str());
    EXPECT_EQ(2, e.getStatus().getState());
  }
  LynxEncodedMsg empty(0);
  EXPECT_THROW(empty.validateLynxEncodedMsg(), qmx::common::InvalidUsageException);
}

TEST(LynxEncodedMsg, ItemGroupGrowsItsBlock) {
  LynxEncodedMsg w(0);
  EXPECT_EQ(0u, w.getItemGroup().length);
  w.setItemGroup("\x00\x01\x02\x03", 4);
  EXPECT_EQ(std::string("\x00\x01\x02\x03", 4), text(w.getItemGroup()));
  std::string longGroup(20, '\x07');
  // Goes from 4 to 20 bytes. The new group replaces the old one and is not appended to it.
  w.setItemGroup(longGroup.data(), 20);
  EXPECT_EQ(longGroup, text(w.getItemGroup()));
}

TEST(LynxEncodedMsgDeathTest, DetachingAnAttachedWrapperIsAnInternalFailure) {
  // The directory is declared before the guard, so the guard is destroyed first and TEMP no longer
  // names the directory when it goes away.
  qmx::test::TempDir dir;
  qmx::test::EnvGuard temp("TEMP", dir.path().c_str());
  Refresh r("Z", 1);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&r.msg, false);
  // The statement runs in a child process, so its end does not stop the test run. The expected
  // text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(w.detachLynxMsg(),
               "Cannot detach messages not owned! \n\tQMX_VERIFY\\( _isOwner \\) failed");
}

TEST(LynxEncodedMsg, ARecordMadeFromTheOwnCopyIsCopiedSafely) {
  Refresh r("LONGER.NAME", 64);
  LynxEncodedMsg w(0);
  w.setLynxMsg(&r.msg, true);
  // A caller's record whose parts point into the wrapper's own block.
  XnlMsg derived = *w.getLynxMsg();
  // derived is a shallow copy: the record is the caller's, but its name and payload pointers still
  // lead into w's block. Comparing record addresses alone would therefore miss the overlap.
  derived.msgBase.streamId = 99;
  const XnlMsg* own = w.getLynxMsg();
  // The message would fit the present block, yet writing there could overwrite the name or payload
  // before they are read, so the old block must stay intact until the copy is done.
  w.setLynxMsg(&derived, true);
  EXPECT_NE(own, w.getLynxMsg());  // copied through a new block
  EXPECT_EQ(99, w.getLynxMsg()->msgBase.streamId);
  EXPECT_EQ("LONGER.NAME", text(w.getLynxMsg()->refreshMsg.refreshKey.name));
  EXPECT_EQ(std::string(64, '\x5A'), text(w.getLynxMsg()->msgBase.dataBody));
  EXPECT_TRUE(inBlock(w, w.getLynxMsg()->refreshMsg.refreshKey.name));
}

// A received message's parts point into its whole bytes. The wrapper's copy
// lays those bytes once and points the parts into its copy of them, so a
// block of a full copy's size has room to spare and is kept for the next
// message; clones and detached copies read the same bytes.
TEST(LynxEncodedMsg, ReceivedMessagePartsPointIntoTheCopiedWholeBytes) {
  // The string is 47 bytes long: 12 filler bytes, the name at offset 12 (5 bytes) and the payload
  // at offset 17 (30 bytes). The parts below use these offsets.
  std::string bytes = std::string(12, '\x01') + "IBM.N" + std::string(30, '\x5B');
  XnlMsg received = base(LYNX_MC_UPDATE, 6, 21);
  received.updateMsg.updateFlags = LYNX_UPDATE_HAS_KEY;
  received.updateMsg.updateKey.flags = LYNX_KEY_HAS_NAME;
  received.updateMsg.updateKey.name = XnlBuffer{5, &bytes[12]};
  received.msgBase.dataBody = XnlBuffer{30, &bytes[17]};
  received.msgBase.msgBuffer = span(bytes);

  LynxEncodedMsg w(0);
  w.setLynxMsg(&received, true);
  const int fullSize = lynxSizeOfMsg(&received, LynxEncodedMsg::kCopyMask);
  EXPECT_EQ(fullSize, w.getCopyBufferSize());
  const std::string sent = bytes;
  bytes.assign(bytes.size(), '\0');
  const XnlMsg* c = w.getLynxMsg();
  EXPECT_EQ(sent, text(c->msgBase.msgBuffer));
  // The parts keep their offsets 12 and 17 within the copied bytes, so each is moved by the same
  // distance and not stored a second time.
  EXPECT_EQ(c->msgBase.msgBuffer.data + 12, c->updateMsg.updateKey.name.data);
  EXPECT_EQ(c->msgBase.msgBuffer.data + 17, c->msgBase.dataBody.data);
  EXPECT_EQ("IBM.N", text(c->updateMsg.updateKey.name));
  EXPECT_EQ(std::string(30, '\x5B'), text(c->msgBase.dataBody));
  EXPECT_TRUE(inBlock(w, c->msgBase.msgBuffer));
  EXPECT_TRUE(w.isValidLynxMsg());

  // The next received message, as long, reuses the block.
  XnlMsg next = received;
  // next still points into bytes, so the content is restored at the same length of 47, without a
  // need for new storage.
  bytes = sent;
  next.msgBase.streamId = 22;
  w.setLynxMsg(&next, true);
  EXPECT_EQ(c, w.getLynxMsg());
  EXPECT_EQ(22, w.getLynxMsg()->msgBase.streamId);

  EncodedMsg* clone = w.clone();
  XnlMsg* detached = w.detachLynxMsg();
  ASSERT_NE(nullptr, detached);
  // The cast gives both list elements the same type, which a braced list in a range for requires.
  for (const XnlMsg* m : {asLynxEncodedMsg(clone)->getLynxMsg(), const_cast<const XnlMsg*>(detached)}) {
    EXPECT_EQ(sent, text(m->msgBase.msgBuffer));
    EXPECT_EQ("IBM.N", text(m->updateMsg.updateKey.name));
    EXPECT_EQ(std::string(30, '\x5B'), text(m->msgBase.dataBody));
  }
  lynxReleaseCopiedMsg(detached);
  clone->destroy();
}

// In-place changes of encoded headers: each setter changes exactly its bytes,
// keeps the field's size, and refuses what it cannot find inside the buffer.
#include <gtest/gtest.h>

#include "msgTestUtil.h"

using namespace msgtest;
using xnltest::Exact;

namespace {

Bytes wireOf(const XnlMsg& m) {
  Bytes b = encode(m);
  EXPECT_FALSE(b.empty());
  return b;
}

XnlMsg refresh(bool withSeq) {
  XnlMsg m = base(LYNX_MC_REFRESH, 6, 5);
  m.refreshMsg.refreshFlags = withSeq ? LYNX_REFRESH_HAS_SEQUENCE_NO : 0;
  m.refreshMsg.sequenceNo = 99;
  m.refreshMsg.state = XnlState{LYNX_STREAM_OPEN, LYNX_DATA_OK, 0, buf("tx")};
  m.refreshMsg.groupId = bufn("\x00\x07", 2);
  return m;
}

XnlMsg status(uint16_t flags) {
  XnlMsg m = base(LYNX_MC_STATUS, 6, 5);
  m.statusMsg.statusFlags = flags;
  m.statusMsg.state = XnlState{LYNX_STREAM_OPEN, LYNX_DATA_SUSPECT, 3, none()};
  m.statusMsg.groupId = bufn("\x00\x07", 2);
  return m;
}

XnlMsg decoded(Bytes& wire) {
  XnlBuffer b = over(wire);
  XnlMsg d;
  memset(&d, 0, sizeof d);
  EXPECT_EQ(0, lynxDecodeMsg(&d, &b));
  return d;
}

}  // namespace

TEST(MsgSetters, TypeAndStreamId) {
  Bytes w = goldenMessages()[0].wire;
  XnlBuffer b = over(w);
  EXPECT_EQ(0, lynxSetType(&b, 9));
  EXPECT_EQ(0, lynxSetStreamId(&b, -7));
  XnlMsg d = decoded(w);
  EXPECT_EQ(9, d.msgBase.mType);
  EXPECT_EQ(-7, d.msgBase.streamId);
  XnlBuffer three{3, b.data}, seven{7, b.data};
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, lynxSetType(&three, 1));
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, lynxSetStreamId(&seven, 1));
}

TEST(MsgSetters, StateBytesAreFoundWithAndWithoutSequenceNumber) {
  for (bool withSeq : {false, true}) {
    SCOPED_TRACE(withSeq);
    Bytes w = wireOf(refresh(withSeq));
    Bytes before = w;
    XnlBuffer b = over(w);
    ASSERT_EQ(0, lynxSetStreamState(&b, LYNX_STREAM_CLOSED));
    ASSERT_EQ(0, lynxSetDataState(&b, LYNX_DATA_SUSPECT));
    ASSERT_EQ(0, lynxSetStateCode(&b, LYNX_SC_TIMEOUT));
    XnlMsg d = decoded(w);
    EXPECT_EQ(LYNX_STREAM_CLOSED, d.refreshMsg.state.streamState);
    EXPECT_EQ(LYNX_DATA_SUSPECT, d.refreshMsg.state.dataState);
    EXPECT_EQ(LYNX_SC_TIMEOUT, d.refreshMsg.state.code);
    EXPECT_EQ(Bytes({'t', 'x'}), span(d.refreshMsg.state.text));
    // Exactly the two state bytes changed.
    int changed = 0;
    for (size_t i = 0; i < w.size(); ++i) changed += w[i] != before[i];
    EXPECT_EQ(2, changed);
  }
  // The stream state keeps the data state bits, and the other way round.
  Bytes w = wireOf(refresh(false));
  XnlBuffer b = over(w);
  lynxSetStreamState(&b, 31);
  EXPECT_EQ(LYNX_DATA_OK, decoded(w).refreshMsg.state.dataState);
}

TEST(MsgSetters, GroupIdKeepsItsLength) {
  Bytes w = wireOf(refresh(true));
  XnlBuffer b = over(w);
  EXPECT_EQ(0, lynxSetGroupId(&b, bufn("\x01\x02", 2)));
  EXPECT_EQ(Bytes({1, 2}), span(decoded(w).refreshMsg.groupId));
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, lynxSetGroupId(&b, bufn("\x01\x02\x03", 3)));
  EXPECT_EQ(Bytes({1, 2}), span(decoded(w).refreshMsg.groupId));

  Bytes s = wireOf(status(LYNX_STATUS_HAS_STATE | LYNX_STATUS_HAS_GROUP_ID));
  XnlBuffer sb = over(s);
  EXPECT_EQ(0, lynxSetGroupId(&sb, bufn("\x00\x09", 2)));
  EXPECT_EQ(Bytes({0, 9}), span(decoded(s).statusMsg.groupId));
  Bytes noState = wireOf(status(LYNX_STATUS_HAS_GROUP_ID));
  XnlBuffer nb = over(noState);
  EXPECT_EQ(-1, lynxSetGroupId(&nb, bufn("\x00\x09", 2)));
  EXPECT_EQ(-1, lynxSetStreamState(&nb, 1));  // a status without state
}

TEST(MsgSetters, FlagsKeepTheirSizeAndClassesAreChecked) {
  using Setter = int (*)(XnlBuffer*);
  struct Row {
    int line;
    Setter set, unset;
    uint16_t bit;
    unsigned classes;  // bit n: class n
  };
  const Row rows[] = {
      {__LINE__, lynxSetStreamingFlag, lynxUnsetStreamingFlag, LYNX_REQUEST_STREAMING, 1 << 1},
      {__LINE__, lynxSetUpdateKeyFlag, lynxUnsetUpdateKeyFlag, LYNX_REQUEST_UPDATE_KEY, 1 << 1},
      {__LINE__, lynxSetUpdateConflationFlag, lynxUnsetUpdateConflationFlag,
       LYNX_REQUEST_UPDATE_CONFLATION, 1 << 1},
      {__LINE__, lynxSetNoRefreshFlag, lynxUnsetNoRefreshFlag, LYNX_REQUEST_NO_REFRESH, 1 << 1},
      {__LINE__, lynxSetPublisherDrivenFlag, lynxUnsetPublisherDrivenFlag, 0x04,
       1 << 2 | 1 << 3 | 1 << 4},
      {__LINE__, lynxSetSolicitedFlag, lynxUnsetSolicitedFlag, LYNX_REFRESH_SOLICITED, 1 << 2},
      {__LINE__, lynxSetRefreshCompleteFlag, lynxUnsetRefreshCompleteFlag, LYNX_REFRESH_COMPLETE,
       1 << 2},
  };
  std::vector<Golden> gs = goldenMessages();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    for (const Golden& g : gs) {
      Bytes w = g.wire;
      XnlBuffer b = over(w);
      uint8_t cls = g.msg.msgBase.mClass;
      if (!(r.classes & (1u << cls))) {
        EXPECT_EQ(-1, r.set(&b)) << g.line;  // another class
        EXPECT_EQ(g.wire, w);
        continue;
      }
      bool twoBytes = w[8] & 0x80;
      uint16_t flags0 = *lynxExtractFlags(&const_cast<XnlMsg&>(g.msg));
      ASSERT_EQ(0, r.set(&b));
      ASSERT_EQ(0, r.set(&b));  // already set: no change
      EXPECT_EQ(twoBytes, (w[8] & 0x80) != 0);
      XnlMsg after = decoded(w);
      EXPECT_EQ(flags0 | r.bit, *lynxExtractFlags(&after));
      ASSERT_EQ(0, r.unset(&b));
      ASSERT_EQ(0, r.unset(&b));
      after = decoded(w);
      EXPECT_EQ(flags0 & ~r.bit, *lynxExtractFlags(&after));
    }
  }
  XnlBuffer generic = over(gs.back().wire);
  EXPECT_EQ(-1, lynxSetPublisherDrivenFlag(&generic));
}

// Minimum lengths, and positions from lengths inside a message cut short.
TEST(MsgSetters, ShortAndCutMessages) {
  Bytes req = goldenMessages()[2].wire;  // two flag bytes
  XnlBuffer b{8, reinterpret_cast<char*>(req.data())};
  EXPECT_EQ(-1, lynxSetStreamingFlag(&b));
  b.length = 9;  // the second flags byte is missing
  EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, lynxSetStreamingFlag(&b));

  // Refresh with a sequence number: state at 14-15, text 16-18, group id 19-21.
  Bytes ref = wireOf(refresh(true));
  ASSERT_EQ(22u, ref.size());
  for (uint32_t n = 0; n <= ref.size(); ++n) {
    SCOPED_TRACE(n);
    Exact cut(ref.data(), n);
    EXPECT_EQ(n < 10 ? -1 : n < 16 ? LYNX_RET_INCOMPLETE_DATA : 0, lynxSetStateCode(&cut.buf, 1));
    EXPECT_EQ(n < 10   ? LYNX_RET_INVALID_ARGUMENT
              : n < 22 ? LYNX_RET_INCOMPLETE_DATA
                       : 0,
              lynxSetGroupId(&cut.buf, bufn("\x00\x01", 2)));
  }
}

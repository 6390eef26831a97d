// Wire message encoding and decoding: golden bytes written by hand from the
// layout, flags of empty fields, room checks, encoding by parts, hostile
// input, getters and extractors.
#include <gtest/gtest.h>

#include "msgTestUtil.h"
#include "wire/trace/xmlDump.h"

using namespace msgtest;
using xnltest::Exact;
using xnltest::Out;

TEST(MsgCodec, GoldenMessagesEncodeToTheirBytesAndDecodeBack) {
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(testing::Message() << "line " << g.line << ": " << g.what);
    int rc;
    Bytes wire = encode(g.msg, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(hex(g.wire), hex(wire));

    Exact in(g.wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &in.buf));
    expectSameMsg(g.msg, d);
    EXPECT_EQ(in.buf.data, d.msgBase.msgBuffer.data);
    EXPECT_EQ(in.buf.length, d.msgBase.msgBuffer.length);
    // Spans point into the decoded bytes, never copies.
    if (d.msgBase.dataBody.length) {
      EXPECT_GE(d.msgBase.dataBody.data, in.buf.data);
      EXPECT_EQ(d.msgBase.dataBody.data + d.msgBase.dataBody.length, in.buf.data + in.buf.length);
    } else {
      EXPECT_EQ(nullptr, d.msgBase.dataBody.data);
    }
    EXPECT_EQ(2 + (g.wire[0] << 8 | g.wire[1]), lynxDecodeMsgHeader(&d, &in.buf));
  }
}

// Fields that are empty go out without their presence flags.
TEST(MsgCodec, EmptyFieldsClearTheirFlagsOnTheWire) {
  struct Row {
    int line;
    const char* what;
    XnlMsg msg;
    Bytes wire;
  };
  std::vector<Row> rows;
  {
    XnlMsg m = base(LYNX_MC_STATUS, 6, 1);
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_GROUP_ID | LYNX_STATUS_HAS_PERM_EXP;
    rows.push_back(
        {__LINE__, "status empty group id and perm", m, {0, 8, 3, 6, 0, 0, 0, 1, 0x00, 0x00}});
  }
  {
    XnlMsg m = base(LYNX_MC_UPDATE, 6, 1);
    m.updateMsg.updateFlags =
        LYNX_UPDATE_HAS_CONFLATION | LYNX_UPDATE_HAS_SEQUENCE_NO | LYNX_UPDATE_HAS_PERM_EXP;
    rows.push_back({__LINE__,
                    "update conflation 0/0, sequence 0, empty perm",
                    m,
                    {0, 9, 4, 6, 0, 0, 0, 1, 0x00, 0x00, 0x00}});
  }
  {
    XnlMsg m = base(LYNX_MC_REFRESH, 6, 1);
    m.refreshMsg.refreshFlags = LYNX_REFRESH_HAS_SEQUENCE_NO | LYNX_REFRESH_HAS_PERM_EXP;
    rows.push_back({__LINE__,
                    "refresh sequence 0, empty perm, empty group id as 02 00 00",
                    m,
                    {0, 14, 2, 6, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}});
  }
  {
    XnlMsg m = base(LYNX_MC_GENERIC, 6, 1);
    m.genericMsg.genericFlags =
        LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO | LYNX_GENERIC_HAS_SEQUENCE_NO;
    rows.push_back({__LINE__, "generic sequences 0", m, {0, 8, 7, 6, 0, 0, 0, 1, 0x00, 0x00}});
  }
  {
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
    m.requestMsg.requestKey.flags =
        LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_NAME_TYPE;
    m.requestMsg.requestKey.serviceId = 1;
    rows.push_back({__LINE__,
                    "key name with null data drops name and name type",
                    m,
                    {0, 12, 1, 6, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x01, 0x01}});
  }
  {
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_OPAQUE;
    m.requestMsg.requestKey.serviceId = 2;
    m.requestMsg.requestKey.opaqueDataFormat = 4;
    rows.push_back({__LINE__,
                    "key with empty attributes drops the flag",
                    m,
                    {0, 12, 1, 6, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x01, 0x02}});
  }
  {
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME_TYPE;
    m.requestMsg.requestKey.serviceId = 3;
    m.requestMsg.requestKey.nameType = 9;
    rows.push_back({__LINE__,
                    "name type without a name is not sent",
                    m,
                    {0, 12, 1, 6, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x01, 0x03}});
  }
  {
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
    m.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
    m.requestMsg.requestKey.opaqueDataFormat = 0;
    m.requestMsg.requestKey.opaque = buf("zz");
    rows.push_back({__LINE__,
                    "attributes of format 0 are the format byte alone",
                    m,
                    {0, 12, 1, 6, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x20, 0x00}});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.what);
    XnlMsg before = r.msg;
    EXPECT_EQ(hex(r.wire), hex(encode(r.msg)));
    EXPECT_EQ(0, memcmp(&before, &r.msg, sizeof before)) << "the encoder changed the record";
    // Decoded, the flags are the wire's; encoded again, the same bytes.
    Exact in(r.wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &in.buf));
    EXPECT_EQ(r.wire[8], *lynxExtractFlags(&d));
    // Attributes of format 0 decode empty, so they do not go out again.
    if (!strstr(r.what, "format 0")) {
      EXPECT_EQ(hex(r.wire), hex(encode(d)));
    }
  }
}

TEST(MsgCodec, DecoderReadsTheFormsAWriterDoesNotProduce) {
  // A one-byte key length, a service id escaped with 0xFF, class bits 7-5
  // set, and two unknown bytes behind the last header field.
  Bytes wire = {0x00, 0x0F, 0xE1, 0x06, 0,    0,    0,    1,    0x00, 0x00,
                0x05, 0x01, 0xFF, 0x01, 0x2C, 0x77, 0x77, 0xCA, 0xFE};
  Exact in(wire);
  XnlMsg d;
  memset(&d, 0, sizeof d);
  ASSERT_EQ(0, lynxDecodeMsg(&d, &in.buf));
  EXPECT_EQ(LYNX_MC_REQUEST, d.msgBase.mClass);
  EXPECT_EQ(0xE1, lynxGetMessageClass(&in.buf));
  EXPECT_EQ(300, d.requestMsg.requestKey.serviceId);
  EXPECT_EQ(1, d.requestMsg.priorityClass);  // no priority: 1/1
  EXPECT_EQ(1, d.requestMsg.priorityCount);
  // The payload starts at 2 + header length, past the unknown bytes.
  EXPECT_EQ(hex(Bytes{0xCA, 0xFE}), hex(span(d.msgBase.dataBody)));

  // A two-byte key length below 0x80 reads the same; a header ending exactly
  // at the buffer's end leaves an empty payload with null data.
  Bytes two = {0x00, 0x0C, 0x01, 0x06, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x01, 0x0A};
  Exact in2(two);
  memset(&d, 0, sizeof d);
  ASSERT_EQ(0, lynxDecodeMsg(&d, &in2.buf));
  EXPECT_EQ(10, d.requestMsg.requestKey.serviceId);
  EXPECT_EQ(0u, d.msgBase.dataBody.length);
  EXPECT_EQ(nullptr, d.msgBase.dataBody.data);
}

TEST(MsgCodec, BadClassesAreRefused) {
  for (uint8_t cls : {0, 8, 31}) {
    SCOPED_TRACE(static_cast<int>(cls));
    Bytes wire = {0x00, 0x08, cls, 0x06, 0, 0, 0, 5, 0x00, 0x00};
    Exact in(wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    EXPECT_EQ(-1, lynxDecodeMsg(&d, &in.buf));
    XnlMsg m = base(cls, 6, 5);
    int rc;
    encode(m, &rc);
    EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, rc);
    EXPECT_EQ(nullptr, lynxExtractFlags(&m));
    EXPECT_EQ(nullptr, lynxExtractKey(&m));
    EXPECT_EQ(0, lynxSizeOfMsg(&m, LYNX_COPY_ALL));
  }
}

// Lengths read from the bytes never take the decoder past the buffer.
TEST(MsgCodec, LengthsPastTheEndAreIncompleteData) {
  struct Row {
    int line;
    Bytes wire;
  };
  const Row rows[] = {
      {__LINE__, {0x00, 0x20, 0x05, 0x06, 0, 0, 0, 5, 0x00, 0x00}},  // header length past the end
      {__LINE__, {0x00, 0x04, 0x05, 0x06, 0, 0, 0, 5, 0x00, 0x00}},  // header ends in the stream id
      {__LINE__, {0x00, 0x09, 0x05, 0x06, 0, 0, 0, 5, 0x01, 0x00, 0x05}},        // ext header of 5
      {__LINE__, {0x00, 0x0A, 0x01, 0x06, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x10}},  // key of 16
      {__LINE__, {0x00, 0x0C, 0x01, 0x06, 0, 0, 0, 1, 0x00, 0x00, 0x80, 0x02, 0x02, 0x09}},  // name
      {__LINE__, {0x00, 0x0B, 0x06, 0x06, 0, 0, 0, 1, 0x02, 0x00, 0, 0, 0}},     // ack id cut
      {__LINE__, {0x00, 0x0C, 0x02, 0x06, 0, 0, 0, 1, 0x00, 0x00, 0x09, 0x00}},  // no group id
      {__LINE__, {0x00, 0x06, 0x01, 0x06, 0, 0, 0, 1}},                          // flags missing
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact in(r.wire);
    XnlMsg d;
    memset(&d, 0, sizeof d);
    EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, lynxDecodeMsg(&d, &in.buf));
  }
}

// An update sets its header fields, its flags and type, the optional fields
// it carries and clears those it does not; the conflation fields, the
// caller's version bytes and the bytes behind the update record stay as they
// were. Rows: no optional field (also with flags that carry none, a two-byte
// flags form and bytes behind the last field), a sequence number, and a
// header one byte short of the type.
TEST(MsgCodec, AnUpdateWritesOnlyWhatItCarries) {
  struct Row {
    int line;
    Bytes header;  // from the class byte to the header's end
    int result;    // bytes of the header, or the failure
    uint16_t flags;
    uint8_t type;
    uint32_t sequenceNo;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x00, 0x02, 0x01}, 11, 0x00, 1, 0},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x04, 0x02, 0x07}, 11, 0x04, 7, 0},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x40, 0x02, 0x02}, 11, 0x40, 2, 0},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x80, 0x04, 0x02, 0x03}, 12, 0x04, 3, 0},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x00, 0x02, 0x01, 0xEE, 0xEE}, 13, 0x00, 1, 0},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x10, 0x02, 0x01, 0, 0, 1, 2}, 15, 0x10, 1, 0x102},
      {__LINE__, {0x04, 0x06, 0, 0, 0, 9, 0x00, 0x02}, LYNX_RET_INCOMPLETE_DATA, 0, 0, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const Bytes payload = {0x0A, 0x0B};
    const Bytes length = {0, static_cast<uint8_t>(r.header.size())};
    Exact in(cat({length, r.header, payload}));
    XnlMsg d;
    memset(&d, 0xA5, sizeof d);
    const int got = lynxDecodeMsgHeader(&d, &in.buf);
    ASSERT_EQ(r.result, got);
    if (got < 0) continue;
    EXPECT_EQ(LYNX_MC_UPDATE, d.msgBase.mClass);
    EXPECT_EQ(6, d.msgBase.mType);
    EXPECT_EQ(9, d.msgBase.streamId);
    EXPECT_EQ(in.buf.data, d.msgBase.msgBuffer.data);
    EXPECT_EQ(in.buf.length, d.msgBase.msgBuffer.length);
    EXPECT_EQ(LYNX_DF_FMT_OPAQUE, d.msgBase.dataFormat);
    const XnlUpdateMsg& u = d.updateMsg;
    EXPECT_EQ(r.flags, u.updateFlags);
    EXPECT_EQ(r.type, u.updateType);
    EXPECT_EQ(r.sequenceNo, u.sequenceNo);
    EXPECT_EQ(Bytes(), span(u.permExp));
    EXPECT_EQ(nullptr, u.permExp.data);
    EXPECT_EQ(nullptr, u.extendedHeader.data);
    EXPECT_EQ(0u, u.extendedHeader.length);
    XnlKey noKey{};
    EXPECT_EQ(0, lynxCompareKeys(&noKey, &u.updateKey));
    EXPECT_EQ(0u, u.updateKey.name.length);
    EXPECT_EQ(nullptr, u.updateKey.opaque.data);
    // Left alone: the caller's version bytes, the conflation fields (absent)
    // and every byte of the record behind the update.
    EXPECT_EQ(0xA5, d.msgBase.xnlMajorVer);
    EXPECT_EQ(0xA5, d.msgBase.xnlMinorVer);
    EXPECT_EQ(0xA5A5, u.conflationCount);
    EXPECT_EQ(0xA5A5, u.conflationTime);
    const unsigned char* tail = reinterpret_cast<const unsigned char*>(&d) + sizeof(XnlUpdateMsg);
    EXPECT_EQ(Bytes(sizeof d - sizeof(XnlUpdateMsg), 0xA5),
              Bytes(tail, reinterpret_cast<const unsigned char*>(&d) + sizeof d));
  }
}

// Every prefix and many one-byte changes of every golden message through the
// decoder, the getters, setters, copies, the re-encoder and the trace: the
// sanitizer sees any access past the exact-size copy; a success points its
// payload inside the buffer.
TEST(MsgCodec, PrefixesAndMutationsStayInsideTheBuffer) {
  FILE* sink = fopen("/dev/null", "w");
  ASSERT_NE(nullptr, sink);
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(g.line);
    std::vector<Bytes> inputs;
    for (size_t n = 0; n < g.wire.size(); ++n)
      inputs.emplace_back(g.wire.begin(), g.wire.begin() + n);
    for (size_t i = 0; i < g.wire.size(); ++i)
      for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
        Bytes b = g.wire;
        b[i] = v;
        inputs.push_back(b);
      }
    for (const Bytes& b : inputs) {
      Exact in(b);
      XnlMsg d;
      memset(&d, 0, sizeof d);
      int rc = lynxDecodeMsg(&d, &in.buf);
      ASSERT_TRUE(rc == 0 || rc == -1 || rc == LYNX_RET_INCOMPLETE_DATA) << rc;
      if (rc == 0) {
        const XnlBuffer& body = d.msgBase.dataBody;
        if (body.length) {
          ASSERT_GE(body.data, in.buf.data);
          ASSERT_LE(body.data + body.length, in.buf.data + in.buf.length);
        }
        Bytes again = encode(d, &rc);  // what was decoded can be written again
        (void)again;
        Out re(b.size() + 64);
        XnlEncIterator it{};
        it.majorVersion = 14;
        lynxReEncodeMsg(&re.buf, &it, &d);
        ASSERT_TRUE(re.canaryIntact());
        xmlDumpSetIndents(0);
        decodeMsgToXML(sink, &d, nullptr);
        xmlDumpSetIndents(0);
        lynxValidateMsg(&d);
        XnlMsg* c = lynxCopyMsg(&d, LYNX_COPY_ALL, 0, nullptr);
        lynxReleaseCopiedMsg(c);
      }
      lynxGetMessageClass(&in.buf);
      lynxGetMessageType(&in.buf);
      lynxGetStreamId(&in.buf);
      lynxSetStreamState(&in.buf, 3);
      lynxSetStateCode(&in.buf, 3);
      lynxSetGroupId(&in.buf, bufn("\x00\x09", 2));
      lynxSetStreamingFlag(&in.buf);
      lynxUnsetRefreshCompleteFlag(&in.buf);
    }
  }
  fclose(sink);
}

// Any room short of the whole message is refused, the position goes back to
// the start and nothing is written past the room.
TEST(MsgCodec, TooLittleRoomIsRefusedWithoutWritingPastIt) {
  for (const Golden& g : goldenMessages()) {
    SCOPED_TRACE(g.line);
    for (size_t room = 0; room < g.wire.size(); ++room) {
      Out out(room);
      XnlEncIterator it{};
      EXPECT_EQ(LYNX_RET_BUFFER_TOO_SMALL, lynxEncodeMsg(&out.buf, &it, &g.msg)) << room;
      EXPECT_EQ(out.buf.data, it.curPos);
      EXPECT_EQ(LYNX_MSG_ES_SET_UP, it.state);
      EXPECT_TRUE(out.canaryIntact()) << room;
    }
    Out exact(g.wire.size());
    XnlEncIterator it{};
    EXPECT_EQ(0, lynxEncodeMsg(&exact.buf, &it, &g.msg));
    EXPECT_EQ(LYNX_MSG_ES_COMPLETE, it.state);
    EXPECT_TRUE(exact.canaryIntact());
  }
}

TEST(MsgCodec, FieldsLongerThanTheirLengthFormAreRefused) {
  static char big[70000];
  struct Row {
    int line;
    XnlMsg msg;
  };
  std::vector<Row> rows;
  XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
  m.requestMsg.requestKey.name = bufn(big, 256);
  rows.push_back({__LINE__, m});  // name of 256 bytes
  m = base(LYNX_MC_STATUS, 6, 1);
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_GROUP_ID;
  m.statusMsg.groupId = bufn(big, 300);
  rows.push_back({__LINE__, m});  // group id of 300 bytes
  m = base(LYNX_MC_CLOSE, 6, 1);
  m.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  m.closeMsg.extendedHeader = bufn(big, 256);
  rows.push_back({__LINE__, m});  // extended header of 256 bytes
  m = base(LYNX_MC_UPDATE, 6, 1);
  m.updateMsg.updateFlags = LYNX_UPDATE_HAS_PERM_EXP;
  m.updateMsg.permExp = bufn(big, 0x8000);
  rows.push_back({__LINE__, m});  // permission data above 0x7FFF
  m = base(LYNX_MC_ACK, 6, 1);
  m.ackMsg.ackFlags = LYNX_ACK_HAS_NAK;
  m.ackMsg.text = bufn(big, 0x10000);
  rows.push_back({__LINE__, m});  // ack text above 0xFFFF
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Out out(80000);
    XnlEncIterator it{};
    EXPECT_EQ(LYNX_RET_ENCODING_UNAVAILABLE, lynxEncodeMsg(&out.buf, &it, &r.msg));
    EXPECT_EQ(out.buf.data, it.curPos);
  }
  // 255 bytes are the most a one-byte length holds.
  m = base(LYNX_MC_CLOSE, 6, 1);
  m.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  m.closeMsg.extendedHeader = bufn(big, 255);
  int rc;
  Bytes w = encode(m, &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0xFF, w[10]);
}

TEST(MsgCodec, WholeEncoderRefusals) {
  XnlMsg m = base(LYNX_MC_UPDATE, 6, 1, LYNX_DF_FMT_NO_DATA);
  m.msgBase.dataBody = buf("x");
  int rc;
  encode(m, &rc);
  EXPECT_EQ(LYNX_RET_UNEXPECTED_ENCODER_CALL, rc);  // payload under format 0

  m.msgBase.dataFormat = 4;
  m.msgBase.dataBody = XnlBuffer{5, nullptr};
  encode(m, &rc);
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, rc);  // length without data

  m = base(LYNX_MC_REQUEST, 6, 1);  // key not given
  Out out(64);
  XnlEncIterator it{};
  EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, lynxEncodeMsg(&out.buf, &it, &m));
  EXPECT_EQ(out.buf.data, it.curPos);

  // A null output writes into the record's own msgBuffer.
  std::vector<char> mem(64);
  m = base(LYNX_MC_CLOSE, 6, 5);
  m.msgBase.msgBuffer = XnlBuffer{64, mem.data()};
  ASSERT_EQ(0, lynxEncodeMsg(nullptr, &it, &m));
  EXPECT_EQ(10, it.curPos - mem.data());
  EXPECT_EQ(hex(goldenMessages()[0].wire), hex(mem.data(), 10));
}

// Encoding by parts: the states a step leaves, and the bytes at the end equal
// the whole encoder's.
TEST(MsgCodec, EncodingByPartsStates) {
  XnlKey key{};
  key.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
  key.serviceId = 10;
  key.name = buf("abc");
  XnlKey attribKey = key;
  attribKey.flags |= LYNX_KEY_HAS_OPAQUE;
  attribKey.opaqueDataFormat = 5;
  attribKey.opaque = bufn("\x08\x00\x00", 3);

  struct Row {
    int line;
    bool withExt;  // extended header flag set, its bytes written by parts
    int keyWay;    // 0 lynxEncodeKey, 1 KeyInit(hint) + attribute bytes + Complete
    uint16_t hint;
    const XnlKey* key;
    uint8_t afterInit;  // states
    uint8_t afterKeyInit;
    uint8_t afterKey;
  };
  const Row rows[] = {
      {__LINE__, false, 0, 0, &key, 9, 0, 7},
      {__LINE__, true, 0, 0, &key, 11, 0, 10},
      {__LINE__, false, 1, 100, &attribKey, 9, 12, 7},
      {__LINE__, true, 1, 100, &attribKey, 11, 13, 10},
      {__LINE__, false, 1, 0, &key, 9, 9, 7},  // no attributes: the state stays
      {__LINE__, true, 1, 0, &key, 11, 10, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlMsg m = base(LYNX_MC_REQUEST, 6, 1, LYNX_DF_FMT_FIELD_LIST);
    m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
    if (r.withExt) m.requestMsg.requestFlags |= LYNX_REQUEST_HAS_EXTENDED_HEADER;
    Out out(256);
    XnlEncIterator it{};
    ASSERT_EQ(0, lynxEncodeMsgInit(&out.buf, &it, &m, 0));
    EXPECT_EQ(r.afterInit, it.state);
    if (r.keyWay == 0) {
      ASSERT_EQ(0, lynxEncodeKey(&it, r.key));
    } else {
      ASSERT_EQ(0, lynxEncodeKeyInit(&it, r.key, r.hint));
      EXPECT_EQ(r.afterKeyInit, it.state);
      if (r.key->flags & LYNX_KEY_HAS_OPAQUE) {
        memcpy(it.curPos, r.key->opaque.data, r.key->opaque.length);
        it.curPos += r.key->opaque.length;
      }
      ASSERT_EQ(0, lynxEncodeKeyComplete(&it, 1));
    }
    EXPECT_EQ(r.afterKey, it.state);
    if (r.withExt) {
      ASSERT_EQ(0, lynxEncodeExtendedHeaderInit(&it));
      *it.curPos++ = '\xAB';
      *it.curPos++ = '\xCD';
      ASSERT_EQ(0, lynxEncodeExtendedHeaderComplete(&it, 1));
      EXPECT_EQ(7, it.state);
    }
    memcpy(it.curPos, kFieldList, kFieldListLen);  // the payload, in place
    it.curPos += kFieldListLen;
    ASSERT_EQ(0, lynxEncodeMsgComplete(&it, 1));
    EXPECT_EQ(15, it.state);

    XnlMsg whole = m;
    whole.requestMsg.requestKey = *r.key;
    whole.requestMsg.extendedHeader = bufn("\xAB\xCD", 2);
    whole.msgBase.dataBody = bufn(kFieldList, kFieldListLen);
    EXPECT_EQ(hex(encode(whole)), hex(out.upTo(it.curPos)));
  }
}

TEST(MsgCodec, EncodingByPartsRefusals) {
  XnlMsg m = base(LYNX_MC_REQUEST, 6, 1);
  m.requestMsg.requestFlags = LYNX_REQUEST_HAS_EXTENDED_HEADER;
  m.requestMsg.extendedHeader = buf("e");
  Out out(256);
  XnlEncIterator it{};
  // An extended header with content cannot come before a key left to the caller.
  EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, lynxEncodeMsgInit(&out.buf, &it, &m, 0));
  EXPECT_EQ(14, it.state);
  EXPECT_EQ(out.buf.data, it.curPos);

  // Attributes outgrowing the one-byte length their hint reserved.
  m = base(LYNX_MC_REQUEST, 6, 1);
  ASSERT_EQ(0, lynxEncodeMsgInit(&out.buf, &it, &m, 0));
  XnlKey key{};
  key.flags = LYNX_KEY_HAS_OPAQUE;
  key.opaqueDataFormat = 4;
  ASSERT_EQ(0, lynxEncodeKeyInit(&it, &key, 100));
  EXPECT_EQ(12, it.state);
  char* keyStart = it.curPos - 4;  // length (2), flags, format, mark (1)
  keyStart -= 1;
  it.curPos += 200;
  EXPECT_EQ(LYNX_RET_BUFFER_TOO_SMALL, lynxEncodeKeyComplete(&it, 1));
  EXPECT_EQ(keyStart, it.curPos);
  EXPECT_EQ(12, it.state);
  // With hint 0 two length bytes are reserved and 200 bytes fit.
  ASSERT_EQ(0, lynxEncodeKeyInit(&it, &key, 0));
  char* attrStart = it.curPos;
  EXPECT_EQ(keyStart + 2 + 1 + 1 + 2, attrStart);
  it.curPos += 200;
  EXPECT_EQ(0, lynxEncodeKeyComplete(&it, 1));
  EXPECT_EQ(7, it.state);
  EXPECT_EQ('\x80', attrStart[-2]);
  EXPECT_EQ('\xC8', attrStart[-1]);

  // An extended header written in place beyond 255 bytes.
  m = base(LYNX_MC_CLOSE, 6, 1);
  m.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  Out big(600);
  ASSERT_EQ(0, lynxEncodeMsgInit(&big.buf, &it, &m, 0));
  EXPECT_EQ(10, it.state);
  ASSERT_EQ(0, lynxEncodeExtendedHeaderInit(&it));
  char* ext = it.curPos - 1;
  it.curPos += 256;
  EXPECT_EQ(LYNX_RET_ENCODING_UNAVAILABLE, lynxEncodeExtendedHeaderComplete(&it, 1));
  EXPECT_EQ(ext, it.curPos);
  EXPECT_EQ(14, it.state);

  // A failed message goes back to the start.
  lynxEncodeMsgComplete(&it, 0);
  EXPECT_EQ(big.buf.data, it.curPos);
}

TEST(MsgCodec, Getters) {
  Bytes wire = goldenMessages()[0].wire;  // close, type 6, stream 5
  for (size_t n = 0; n <= wire.size(); ++n) {
    SCOPED_TRACE(n);
    Exact in(wire.data(), n);
    EXPECT_EQ(n < 3 ? 238 : 5, lynxGetMessageClass(&in.buf));
    EXPECT_EQ(n < 4 ? 238 : 6, lynxGetMessageType(&in.buf));
    EXPECT_EQ(n < 8 ? -18 : 5, lynxGetStreamId(&in.buf));
    EXPECT_EQ(n < 10 ? -13 : -1, lynxGetGroupId(&in.buf));
  }
}

TEST(MsgCodec, Extractors) {
  std::vector<Golden> gs = goldenMessages();
  // Which classes give which part (refresh, status: the key whatever the flag).
  for (Golden& g : gs) {
    SCOPED_TRACE(g.line);
    XnlMsg& m = g.msg;
    uint8_t c = m.msgBase.mClass;
    EXPECT_NE(nullptr, lynxExtractFlags(&m));
    EXPECT_NE(nullptr, lynxExtractExtendedHeader(&m));
    EXPECT_EQ(c == 2 || c == 3, lynxExtractState(&m) != nullptr);
    EXPECT_EQ(c == 2 || c == 3 || c == 4 || c == 7, lynxExtractPermExp(&m) != nullptr);
    EXPECT_EQ(c == 2 || c == 3, lynxExtractGroupId(&m) != nullptr);
    EXPECT_EQ(c != 5 && c != 6, lynxExtractKey(&m) != nullptr);
    uint32_t seq = 77;
    EXPECT_EQ(c == 2 || c == 4 || c == 7 ? 0 : -1, lynxExtractSequenceNo(&seq, &m));
    if (c == 5 || c == 6 || c == 1 || c == 3) {
      EXPECT_EQ(77u, seq);
    }
  }
  XnlMsg u = base(LYNX_MC_UPDATE, 6, 1);
  EXPECT_EQ(nullptr, lynxExtractKey(&u));
  XnlMsg r = base(LYNX_MC_REFRESH, 6, 1);
  EXPECT_EQ(&r.refreshMsg.refreshKey, lynxExtractKey(&r));

  // Header and data section of a decoded message with a payload, and without.
  Golden& upd = gs[5];
  Exact in(upd.wire);
  XnlMsg d;
  memset(&d, 0, sizeof d);
  ASSERT_EQ(0, lynxDecodeMsg(&d, &in.buf));
  XnlBuffer h, body;
  lynxExtractHeader(&h, &d);
  lynxExtractDataSection(&body, &d);
  EXPECT_EQ(in.buf.data, h.data);
  EXPECT_EQ(upd.wire.size() - kFieldListLen, h.length);
  EXPECT_EQ(kFieldListLen, body.length);
  Exact in0(gs[0].wire);
  ASSERT_EQ(0, lynxDecodeMsg(&d, &in0.buf));
  lynxExtractHeader(&h, &d);
  lynxExtractDataSection(&body, &d);
  EXPECT_EQ(10u, h.length);
  EXPECT_EQ(nullptr, body.data);
}

// Primitive wire forms: entry and set forms through the type table's entry
// encoders, buffer forms, and the room each checked encoder asks for.
#include "xnlTestUtil.h"

using namespace xnltest;

namespace {

// One hand-written encoding. The type selects the encoder in the type table and, by way of its
// base type, the decoder that reads the bytes back.
struct Golden {
  int line;
  uint8_t type;
  Value value;
  // Entry forms begin with their length, set forms of fixed width do not. Signed integers drop
  // leading bytes only while the sign survives: 128 stays 00 80, since 80 alone would read as
  // -128. In the RB reals the top two bits of the first byte give the width. For REAL32_RB they
  // count one to four bytes, so 300 with hint 14 is 4E 01 2C. For REAL64_RB they mean two, four,
  // six or eight, so 40000 is 4E 00 00 9C 40.
  Bytes bytes;
};

// Written by hand from the wire layouts (not produced by the encoder).
// clang-format off
const Golden kEntryForms[] = {
    {__LINE__, LYNX_DT_INT32, I32(0), {0x01, 0x00}},
    {__LINE__, LYNX_DT_INT32, I32(127), {0x01, 0x7F}},
    {__LINE__, LYNX_DT_INT32, I32(128), {0x02, 0x00, 0x80}},
    {__LINE__, LYNX_DT_INT32, I32(-1), {0x01, 0xFF}},
    {__LINE__, LYNX_DT_INT32, I32(-128), {0x01, 0x80}},
    {__LINE__, LYNX_DT_INT32, I32(-129), {0x02, 0xFF, 0x7F}},
    {__LINE__, LYNX_DT_INT32, I32(32768), {0x03, 0x00, 0x80, 0x00}},
    {__LINE__, LYNX_DT_INT32, I32(-8388609), {0x04, 0xFF, 0x7F, 0xFF, 0xFF}},
    {__LINE__, LYNX_DT_INT32, I32(INT32_MIN), {0x04, 0x80, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_UINT32, U32(255), {0x01, 0xFF}},
    {__LINE__, LYNX_DT_UINT32, U32(256), {0x02, 0x01, 0x00}},
    {__LINE__, LYNX_DT_UINT32, U32(16777216), {0x04, 0x01, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_UINT32, U32(UINT32_MAX), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
    {__LINE__, LYNX_DT_INT64, I64(2147483648LL), {0x05, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_INT64, I64(549755813888LL), {0x06, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_INT64, I64(INT64_MIN), {0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    {__LINE__, LYNX_DT_INT64, I64(-1), {0x01, 0xFF}},
    {__LINE__, LYNX_DT_UINT64, U64(4294967296ULL), {0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_UINT64, U64(UINT64_MAX), {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {__LINE__, LYNX_DT_FLOAT, F(1.0f), {0x04, 0x3F, 0x80, 0x00, 0x00}},
    {__LINE__, LYNX_DT_DOUBLE, D(-2.0), {0x08, 0xC0, 0x00, 0, 0, 0, 0, 0, 0}},
    {__LINE__, LYNX_DT_REAL32, R32(12345, 12), {0x03, 0x0C, 0x30, 0x39}},
    {__LINE__, LYNX_DT_REAL32, R32(7, 31, 1), {0x00}},  // blank whatever its hint
    {__LINE__, LYNX_DT_REAL64, R64(-1, 14), {0x02, 0x0E, 0xFF}},
    {__LINE__, LYNX_DT_REAL64, R64(2147483648LL, 14), {0x06, 0x0E, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_REAL64, R64(0, 3, 1), {0x00}},
    {__LINE__, LYNX_DT_DATE, Dt(25, 12, 2008), {0x04, 0x19, 0x0C, 0x07, 0xD8}},
    {__LINE__, LYNX_DT_TIME, Tm(10, 30, 0, 0), {0x02, 0x0A, 0x1E}},
    {__LINE__, LYNX_DT_TIME, Tm(10, 30, 15, 0), {0x03, 0x0A, 0x1E, 0x0F}},
    {__LINE__, LYNX_DT_TIME, Tm(10, 30, 15, 250), {0x05, 0x0A, 0x1E, 0x0F, 0x00, 0xFA}},
    {__LINE__, LYNX_DT_TIME, Tm(10, 30, 0, 250), {0x05, 0x0A, 0x1E, 0x00, 0x00, 0xFA}},
    {__LINE__, LYNX_DT_TIME, Tm(255, 255, 255, 65535), {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {__LINE__, LYNX_DT_DATETIME, DtTm(25, 12, 2008, 10, 30, 0, 0), {0x06, 0x19, 0x0C, 0x07, 0xD8, 0x0A, 0x1E}},
    {__LINE__, LYNX_DT_DATETIME, DtTm(1, 2, 2010, 3, 4, 5, 0), {0x07, 0x01, 0x02, 0x07, 0xDA, 0x03, 0x04, 0x05}},
    {__LINE__, LYNX_DT_DATETIME, DtTm(1, 2, 2010, 3, 4, 5, 6), {0x09, 0x01, 0x02, 0x07, 0xDA, 0x03, 0x04, 0x05, 0x00, 0x06}},
    {__LINE__, LYNX_DT_QOS, Q(1, 1, 1, 0, 0), {0x01, 0x23}},
    {__LINE__, LYNX_DT_QOS, Q(3, 1, 0, 100, 0), {0x03, 0x62, 0x00, 0x64}},
    {__LINE__, LYNX_DT_QOS, Q(3, 4, 0, 100, 500), {0x05, 0x68, 0x00, 0x64, 0x01, 0xF4}},
    {__LINE__, LYNX_DT_QOS, Q(1, 3, 0, 0, 7), {0x03, 0x26, 0x00, 0x07}},
    {__LINE__, LYNX_DT_STATE, St(1, 1, 0, text("OK")), {0x05, 0x09, 0x00, 0x02, 0x4F, 0x4B}},
    {__LINE__, LYNX_DT_STATE, St(1, 1, 0, filled(128, 'x')), cat({{0x84, 0x09, 0x00, 0x80, 0x80}, filled(128, 'x')})},
    {__LINE__, LYNX_DT_STATE, St(1, 1, 0, filled(250, 'y')), cat({{0xFE, 0x00, 0xFE, 0x09, 0x00, 0x80, 0xFA}, filled(250, 'y')})},
    {__LINE__, LYNX_DT_ENUM, E(255), {0x01, 0xFF}},
    {__LINE__, LYNX_DT_ENUM, E(256), {0x02, 0x01, 0x00}},
    {__LINE__, LYNX_DT_BUFFER, Buf(text("abc")), {0x03, 0x61, 0x62, 0x63}},
    {__LINE__, LYNX_DT_ASCII_STRING, Buf({}), {0x00}},
    {__LINE__, LYNX_DT_UTF8_STRING, Buf(filled(254, 'z')), cat({{0xFE, 0x00, 0xFE}, filled(254, 'z')})},
    {__LINE__, LYNX_DT_NUVIS_STRING, Buf(filled(253, 'z')), cat({{0xFD}, filled(253, 'z')})},
    // Set forms.
    {__LINE__, LYNX_DT_INT32_1, I32(-1), {0xFF}},
    {__LINE__, LYNX_DT_UINT32_1, U32(0x1234), {0x34}},  // low bits kept
    {__LINE__, LYNX_DT_INT32_2, I32(-2), {0xFF, 0xFE}},
    {__LINE__, LYNX_DT_UINT32_2, U32(0x12345), {0x23, 0x45}},
    {__LINE__, LYNX_DT_INT32_4, I32(1), {0x00, 0x00, 0x00, 0x01}},
    {__LINE__, LYNX_DT_UINT32_4, U32(0xDEADBEEF), {0xDE, 0xAD, 0xBE, 0xEF}},
    {__LINE__, LYNX_DT_INT64_8, I64(-2), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    {__LINE__, LYNX_DT_UINT64_8, U64(0x0102030405060708ULL), {1, 2, 3, 4, 5, 6, 7, 8}},
    {__LINE__, LYNX_DT_FLOAT_4, F(1.0f), {0x3F, 0x80, 0x00, 0x00}},
    {__LINE__, LYNX_DT_DOUBLE_8, D(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {__LINE__, LYNX_DT_REAL32_RB, R32(300, 14), {0x4E, 0x01, 0x2C}},
    {__LINE__, LYNX_DT_REAL32_RB, R32(-5, 14), {0x0E, 0xFB}},
    {__LINE__, LYNX_DT_REAL32_RB, R32(100000, 2), {0x82, 0x01, 0x86, 0xA0}},
    {__LINE__, LYNX_DT_REAL32_RB, R32(INT32_MIN, 0), {0xC0, 0x80, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_REAL32_RB, R32(9, 31, 1), {0x20}},
    {__LINE__, LYNX_DT_REAL64_RB, R64(100, 14), {0x0E, 0x00, 0x64}},
    {__LINE__, LYNX_DT_REAL64_RB, R64(40000, 14), {0x4E, 0x00, 0x00, 0x9C, 0x40}},
    {__LINE__, LYNX_DT_REAL64_RB, R64(2147483648LL, 14), {0x8E, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
    {__LINE__, LYNX_DT_REAL64_RB, R64(INT64_MAX, 30), {0xDE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {__LINE__, LYNX_DT_REAL64_RB, R64(0, 0, 1), {0x20}},
    {__LINE__, LYNX_DT_DATE_4, Dt(25, 12, 2008), {0x19, 0x0C, 0x07, 0xD8}},
    {__LINE__, LYNX_DT_TIME_3, Tm(10, 30, 15, 0), {0x0A, 0x1E, 0x0F}},
    {__LINE__, LYNX_DT_TIME_5, Tm(10, 30, 15, 250), {0x0A, 0x1E, 0x0F, 0x00, 0xFA}},
    {__LINE__, LYNX_DT_DATETIME_7, DtTm(25, 12, 2008, 10, 30, 15, 0), {0x19, 0x0C, 0x07, 0xD8, 0x0A, 0x1E, 0x0F}},
    {__LINE__, LYNX_DT_DATETIME_9, DtTm(25, 12, 2008, 10, 30, 15, 250), {0x19, 0x0C, 0x07, 0xD8, 0x0A, 0x1E, 0x0F, 0x00, 0xFA}},
};
// clang-format on

// The fixed room each entry encoder compares before writing (its type's
// largest form); state, QoS and buffers need their whole form.
size_t roomNeeded(uint8_t type, const Value& v, size_t formSize) {
  // This is the rule the golden test relies on: with the returned size encoding must succeed, with
  // one byte less it must fail. A change to an encoder's room test has to be matched here.
  switch (type) {
    case LYNX_DT_QOS:
    case LYNX_DT_STATE:
      return formSize;
    case LYNX_DT_ARRAY:
    case LYNX_DT_BUFFER:
    case LYNX_DT_ASCII_STRING:
    case LYNX_DT_UTF8_STRING:
    case LYNX_DT_NUVIS_STRING:
      // Three bytes are asked for the length whatever the content, so "abc" needs 6 although its
      // form takes 4.
      return v.buf.length + 3;
    case LYNX_DT_TIME_3:
      // The entry encoder of the three-byte time asks for as much as the longest time form. The
      // seven-byte date-time below does the same with nine.
      return 5;
    case LYNX_DT_DATETIME_7:
      return 9;
    default:
      // The largest form of the type. For INT32 this cannot be below 5, because INT32_MIN is
      // written as 04 and four value bytes.
      return static_cast<size_t>(lynxDataTypeSize(type));
  }
}

// Each row is encoded at exactly the room it needs, refused with one byte less, and finally
// decoded and encoded again. At the end the table itself is checked for completeness.
TEST(XnlEntryForms, GoldenBytesAndRoom) {
  // Indexed by type code, and filled as the rows run, for the completeness check at the end.
  bool seen[LYNX_DT_TABLE_SIZE] = {};
  for (const Golden& g : kEntryForms) {
    SCOPED_TRACE(g.line);
    seen[g.type] = true;
    // The table is const, so the encoders get a pointer into a copy.
    Value v = g.value;
    size_t need = roomNeeded(g.type, v, g.bytes.size());
    // Guards the expectations themselves: a row longer than the computed room would make the
    // checks below meaningless.
    ASSERT_GE(need, g.bytes.size());
    {
      Out out(need);
      XnlEncIterator it = iterOn(&out.buf);
      ASSERT_EQ(lynxSetEncodeItem(&it, g.type, v.ptr(g.type)), 0);
      EXPECT_EQ(hex(out.upTo(it.curPos)), hex(g.bytes));
      // The buffer was given no spare byte, so the canary catches a write past its end.
      EXPECT_TRUE(out.canaryIntact());
    }
    {
      // One byte short: refused before anything is written.
      Out out(need - 1);
      XnlEncIterator it = iterOn(&out.buf);
      EXPECT_EQ(lynxSetEncodeItem(&it, g.type, v.ptr(g.type)), LYNX_RET_BUFFER_TOO_SMALL);
      // The refusal leaves the position where it was, so a caller can go on with the same
      // iterator, for example to write a smaller item.
      EXPECT_EQ(it.curPos, out.buf.data);
      EXPECT_TRUE(out.untouched());
    }
    // Decoded back through the type's entry and value decoders, the value
    // encodes to the same bytes again.
    Exact in(g.bytes);
    XnlDecIterator dit{};
    dit.curPos = in.buf.data;
    dit.endPos = in.buf.data + in.buf.length;
    XnlBuffer span;
    ASSERT_EQ(_lynxDataTypeInfo[g.type].entryDecoder(&dit, &span), 0);
    // The entry decoder must use up the row exactly. For entry forms this checks the length
    // prefix, for set forms the fixed width or the width bits.
    EXPECT_EQ(dit.curPos, dit.endPos);
    Value back;
    uint8_t base = Value::base(g.type);
    int rc = lynxDecodeData(&span, base, back.ptr(base));
    // Tested for not being negative, since a blank real such as the REAL32 row with the single
    // byte 00 has empty content, and blank is not an error.
    ASSERT_GE(rc, 0);
    // The slack of 64 bytes satisfies encoders that ask for more than they write, like the 5 bytes
    // wanted for a three-byte time.
    Out again(64 + g.bytes.size());
    XnlEncIterator it2 = iterOn(&again.buf);
    ASSERT_EQ(lynxSetEncodeItem(&it2, g.type, back.ptr(g.type)), 0);
    EXPECT_EQ(hex(again.upTo(it2.curPos)), hex(g.bytes));
  }
  // Every type with an entry encoder has a golden row.
  for (int t = 0; t < 128; ++t)
    if (_lynxDataTypeInfo[t].entryEncoder != nullptr && t != LYNX_DT_ARRAY) {
      // Giving another type an entry encoder without adding a row makes this fail and prints its
      // type code. The array type is the one exception.
      EXPECT_TRUE(seen[t]) << t;
    }
}

// Pins the order of two tests in the real encoders. The same bad value gives a different error
// depending on the room, so swapping the tests would change what callers see. A blank real is
// exempt from the hint limit, as the golden rows with hint 31 show.
TEST(XnlEntryForms, RealHintAbove30IsRefusedAfterTheRoomTest) {
  struct Row {
    int line;
    uint8_t type;
    Value v;
  };
  const Row rows[] = {
      {__LINE__, LYNX_DT_REAL32, R32(1, 31)},
      {__LINE__, LYNX_DT_REAL64, R64(1, 31)},
      {__LINE__, LYNX_DT_REAL32_RB, R32(1, 31)},
      {__LINE__, LYNX_DT_REAL64_RB, R64(1, 200)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Value v = r.v;
    // Enough room for the largest real, so the encoder gets as far as looking at the hint.
    Out big(16);
    XnlEncIterator it = iterOn(&big.buf);
    EXPECT_EQ(lynxSetEncodeItem(&it, r.type, v.ptr(r.type)), LYNX_RET_INVALID_DATA);
    EXPECT_TRUE(big.untouched());
    // Too little room for a real of either size, so the room error hides the bad hint.
    Out small(2);
    XnlEncIterator it2 = iterOn(&small.buf);
    EXPECT_EQ(lynxSetEncodeItem(&it2, r.type, v.ptr(r.type)), LYNX_RET_BUFFER_TOO_SMALL);
  }
}

TEST(XnlEntryForms, StateAndBufferLengthLimits) {
  // Texts of 32768 bytes or more, and contents too long for their length form,
  // are refused with -14 before anything is written.
  struct Row {
    int line;
    Value v;
    // The iterator state decides the length form: in LYNX_ES_ENTRIES a length can run to 16 bits
    // behind FE, as a map key it has 15 bits at most.
    uint8_t state;
    int want;
  };
  // A text this long adds four bytes to the content: one for the states, one for the code and two
  // for the text length. So 32762 makes 32766, which fits a map key, while 32764 makes 32768, one
  // more than 15 bits can hold.
  const Row rows[] = {
      {__LINE__, St(1, 1, 0, filled(32767, 't')), LYNX_ES_ENTRIES, 0},  // content 32771: u16 form
      {__LINE__, St(1, 1, 0, filled(32768, 't')), LYNX_ES_ENTRIES, LYNX_RET_ENCODING_UNAVAILABLE},
      {__LINE__, St(1, 1, 0, filled(32762, 't')), LYNX_ES_ENTRIES, 0},  // content 32766
      {__LINE__, St(1, 1, 0, filled(32762, 't')), LYNX_ES_MAP_KEY, 0},
      {__LINE__, St(1, 1, 0, filled(32764, 't')), LYNX_ES_MAP_KEY, LYNX_RET_ENCODING_UNAVAILABLE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Value v = r.v;
    // Larger than any of the forms, so a refusal can come only from a length limit and never from
    // the room.
    Out out(70000);
    XnlEncIterator it = iterOn(&out.buf, r.state);
    // The encoder is called directly, so that the iterator's state and the exact error code are
    // both under the test's control.
    EXPECT_EQ(_lynxEncState(&it, &v.state), r.want);
    if (r.want != 0) {
      EXPECT_TRUE(out.untouched());
    }
    if (r.want == 0) {
      // The length field matches the content that follows.
      Exact in(out.upTo(it.curPos));
      XnlDecIterator d{};
      d.curPos = in.buf.data;
      d.endPos = in.buf.data + in.buf.length;
      XnlBuffer span;
      if (r.state == LYNX_ES_MAP_KEY) {
        // Undoes the two-byte key length by hand: the mask removes the marker bit, so FF FE gives
        // 7F FE, which is 32766. The casts to unsigned keep a negative `char` from spreading its
        // sign into the result.
        uint16_t len = static_cast<uint16_t>((static_cast<uint8_t>(in.buf.data[0]) & 0x7F) << 8 |
                                             static_cast<uint8_t>(in.buf.data[1]));
        span = XnlBuffer{len, in.buf.data + 2};
        EXPECT_EQ(len + 2u, in.buf.length);
      } else {
        // Outside map keys the length prefix is read with the ordinary entry decoder, which must
        // end exactly at the end of the output.
        ASSERT_EQ(_lynxDecBuf16(&d, &span), 0);
        EXPECT_EQ(d.curPos, d.endPos);
      }
      XnlState back{};
      EXPECT_EQ(lynxDecodeState(&span, &back), 0);
      EXPECT_EQ(back.text.length, v.state.text.length);
    }
  }
  // A state as a map key takes the u15 form: 128-byte text, content 132.
  Value key = St(1, 1, 0, filled(128, 'x'));
  Out out(200);
  XnlEncIterator it = iterOn(&out.buf, LYNX_ES_MAP_KEY);
  ASSERT_EQ(_lynxEncState(&it, &key.state), 0);
  // The 132 content bytes are announced as 80 84. Then come the state byte 09, the code 00 and the
  // text length 128 as 80 80.
  EXPECT_EQ(hex(out.first(6)), "80 84 09 00 80 80");

  // Buffers: 65536 bytes give -14; as a map key 200 bytes take 80 C8 and 32768 give -14.
  Value big = Buf(filled(65536, 'b'));
  // There is room for the bytes, but 65536 is one more than a 16-bit length can state.
  Out o1(70000);
  XnlEncIterator i1 = iterOn(&o1.buf);
  EXPECT_EQ(_lynxEncBuffer(&i1, &big.buf), LYNX_RET_ENCODING_UNAVAILABLE);
  Value k200 = Buf(filled(200, 'k'));
  // As a map key the buffer needs exactly its two length bytes and the content, not the three
  // extra bytes asked for elsewhere. One byte less, below, is refused.
  Out o2(202);
  XnlEncIterator i2 = iterOn(&o2.buf, LYNX_ES_MAP_KEY);
  ASSERT_EQ(_lynxEncBuffer(&i2, &k200.buf), 0);
  EXPECT_EQ(hex(o2.first(2)), "80 C8");
  Out o2short(201);
  XnlEncIterator i2s = iterOn(&o2short.buf, LYNX_ES_MAP_KEY);
  EXPECT_EQ(_lynxEncBuffer(&i2s, &k200.buf), LYNX_RET_BUFFER_TOO_SMALL);
  Value k32768 = Buf(filled(32768, 'k'));
  // The content would fit, but 32768 is one more than the 15-bit key length can state.
  Out o3(40000);
  XnlEncIterator i3 = iterOn(&o3.buf, LYNX_ES_MAP_KEY);
  EXPECT_EQ(_lynxEncBuffer(&i3, &k32768.buf), LYNX_RET_ENCODING_UNAVAILABLE);
}

TEST(XnlEntryForms, RoomIsTheLargestFormNotTheValue) {
  Out out(4);
  XnlEncIterator it = iterOn(&out.buf);
  // The value 0 would take two bytes, yet four are not enough: the room test looks at the widest
  // INT32 form, not at the value.
  EXPECT_EQ(lynxSetEncodeInt32(&it, 0), LYNX_RET_BUFFER_TOO_SMALL);
  XnlDate d{25, 12, 2008};
  // Uses the same iterator right after the refusal, which moved nothing, and fills the four bytes
  // exactly.
  EXPECT_EQ(_lynxEncDate_4(&it, &d), 0);
  Out three(3);
  XnlEncIterator it3 = iterOn(&three.buf);
  XnlTime t{1, 2, 3, 0};
  EXPECT_EQ(_lynxEncTime_3(&it3, &t), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(lynxSetEncodeTime_3(&it3, &t), 0);  // the typed encoder asks for 3
}

// Here the bytes have no length prefix. The encoder reports the size through the length field of
// the buffer it was given.
struct BufRow {
  int line;
  uint8_t type;
  Value value;
  Bytes bytes;
};

// The type table's buffer encoders differ from the entry encoders in what they trim: INT32 5 keeps
// all four bytes. A set type may also take a wider form than its name says, as the three-byte time
// does when it has milliseconds.
TEST(XnlBufferForms, ThroughTheTypeTable) {
  // clang-format off
  const BufRow rows[] = {
      {__LINE__, LYNX_DT_INT32, I32(5), {0, 0, 0, 5}},        // fixed width, not trimmed
      {__LINE__, LYNX_DT_UINT32, U32(5), {0, 0, 0, 5}},
      {__LINE__, LYNX_DT_INT64, I64(-1), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {__LINE__, LYNX_DT_UINT64, U64(1), {0, 0, 0, 0, 0, 0, 0, 1}},
      {__LINE__, LYNX_DT_FLOAT, F(1.0f), {0x3F, 0x80, 0, 0}},
      {__LINE__, LYNX_DT_DOUBLE, D(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {__LINE__, LYNX_DT_REAL32, R32(0, 0, 1), {0x20}},
      {__LINE__, LYNX_DT_REAL32, R32(100000, 2), {0x02, 0x01, 0x86, 0xA0}},
      {__LINE__, LYNX_DT_REAL64, R64(100, 14), {0x0E, 0x00, 0x64}},
      {__LINE__, LYNX_DT_REAL64, R64(40000, 14), {0x0E, 0x00, 0x00, 0x9C, 0x40}},
      {__LINE__, LYNX_DT_DATE, Dt(25, 12, 2008), {0x19, 0x0C, 0x07, 0xD8}},
      {__LINE__, LYNX_DT_TIME, Tm(10, 30, 15, 0), {0x0A, 0x1E, 0x0F}},
      {__LINE__, LYNX_DT_DATETIME, DtTm(1, 2, 2010, 3, 4, 0, 0), {1, 2, 0x07, 0xDA, 3, 4}},
      {__LINE__, LYNX_DT_QOS, Q(3, 1, 0, 100, 0), {0x62, 0x00, 0x64}},
      {__LINE__, LYNX_DT_STATE, St(1, 1, 0, text("OK")), {0x09, 0x00, 0x02, 0x4F, 0x4B}},
      {__LINE__, LYNX_DT_ENUM, E(5), {0x00, 0x05}},
      {__LINE__, LYNX_DT_INT32_1, I32(-1), {0xFF}},
      {__LINE__, LYNX_DT_UINT32_2, U32(0x10203), {0x02, 0x03}},
      {__LINE__, LYNX_DT_TIME_3, Tm(10, 30, 15, 250), {0x0A, 0x1E, 0x0F, 0x00, 0xFA}},  // value-chosen
      {__LINE__, LYNX_DT_DATETIME_7, DtTm(1, 2, 2010, 3, 4, 5, 0), {1, 2, 0x07, 0xDA, 3, 4, 5}},
      {__LINE__, LYNX_DT_REAL64_RB, R64(2147483648LL, 14), {0x0E, 0, 0, 0x80, 0, 0, 0}},
  };
  // clang-format on
  for (const BufRow& r : rows) {
    SCOPED_TRACE(r.line);
    Value v = r.value;
    // The real buffer encoders ask for their largest form; the others for the
    // size they write.
    uint8_t base = Value::base(r.type);
    // One hint byte plus four or eight value bytes for the reals, even when the row is as short as
    // the single 0x20.
    size_t need = base == LYNX_DT_REAL32 ? 5 : base == LYNX_DT_REAL64 ? 9 : r.bytes.size();
    Out shortOut(need - 1);
    // `lynxEncodeItem` replaces the encoder's own error with the general failure code, so callers
    // cannot tell missing room from a bad value here.
    EXPECT_EQ(lynxEncodeItem(&shortOut.buf, r.type, v.ptr(r.type)), LYNX_RET_FAILURE);
    EXPECT_TRUE(shortOut.untouched());
    // On failure the length still states the caller's room, so the same buffer can be offered
    // again.
    EXPECT_EQ(shortOut.buf.length, need - 1);
    Out out(need);
    ASSERT_EQ(lynxEncodeItem(&out.buf, r.type, v.ptr(r.type)), 0);
    // After success the length no longer means room but bytes written, so it tells how much to
    // compare.
    EXPECT_EQ(hex(out.first(out.buf.length)), hex(r.bytes));
    EXPECT_TRUE(out.canaryIntact());
    // The value decoder of the base type reads the buffer form back.
    Value back;
    XnlBuffer enc{out.buf.length, out.buf.data};
    EXPECT_GE(lynxDecodeData(&enc, base, back.ptr(base)), 0);
    // A fresh buffer is needed because the length of the first one has shrunk to the size of its
    // content.
    Out again(need);
    ASSERT_EQ(lynxEncodeItem(&again.buf, r.type, back.ptr(r.type)), 0);
    EXPECT_EQ(hex(again.first(again.buf.length)), hex(r.bytes));
  }
  Value i = I32(1);
  Out three(3);
  EXPECT_EQ(lynxEncodeItem(&three.buf, LYNX_DT_INT32, &i.i32), LYNX_RET_FAILURE);  // the -12
  EXPECT_EQ(three.buf.length, 3u);
  EXPECT_TRUE(three.untouched());
  Out four(4);
  EXPECT_EQ(lynxEncodeItem(&four.buf, LYNX_DT_INT32, &i.i32), 0);
  EXPECT_EQ(four.buf.length, 4u);
  Value b = Buf(text("x"));
  Out any(16);
  // Plain buffers have no buffer form, since they are already bytes. Type codes outside the table,
  // such as 129, and type 0 are refused in the same way.
  EXPECT_EQ(lynxEncodeItem(&any.buf, LYNX_DT_BUFFER, &b.buf), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxEncodeItem(&any.buf, 129, &b.buf), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxEncodeItem(&any.buf, 0, &b.buf), LYNX_RET_FAILURE);
}

// The public real encoders trim more tightly than those in the type table: 100 with hint 14 is 0E
// 64 here but 0E 00 64 there, and 40000 takes three value bytes instead of four. Both are valid
// input for the decoder, but the two must not be compared byte for byte.
TEST(XnlBufferForms, PublicFunctions) {
  char mem[16];
  auto enc = [&](auto fn) {
    // Built anew for each call, because a successful encoder overwrites the length, and the next
    // call would then see too little room.
    XnlBuffer b{sizeof mem, mem};
    int rc = fn(&b);
    return std::make_pair(rc, rc == 0 ? hex(mem, b.length) : std::string());
  };
  XnlReal32 blank32{1, 0, 0};
  XnlReal r64{0, 14, 100};
  XnlReal r64b{0, 14, 40000};
  XnlReal32 r32{0, 2, 100000};
  XnlReal32 bad{0, 31, 1};
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeReal32(b, &blank32); }).second, "");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeReal64(b, &r64); }).second, "0E 64");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeReal64(b, &r64b); }).second, "0E 00 9C 40");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeReal32(b, &r32); }).second, "02 01 86 A0");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeReal32(b, &bad); }).first,
            LYNX_RET_INVALID_DATA);
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeEnum(b, 5); }).second, "00 05");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeInt32_2(b, -2); }).second, "FF FE");
  EXPECT_EQ(enc([&](XnlBuffer* b) { return lynxEncodeUInt64_8(b, 1); }).second,
            "00 00 00 00 00 00 00 01");
  // Rooms: each public buffer encoder refuses one byte short, changing nothing.
  XnlBuffer shortBuf{4, mem};
  // Five bytes are asked for although the value is blank: as with the entry forms, the room test
  // does not look at the value.
  EXPECT_EQ(lynxEncodeReal32(&shortBuf, &blank32), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortBuf.length, 4u);
  XnlBuffer one{1, mem};
  EXPECT_EQ(lynxEncodeInt32_2(&one, 1), LYNX_RET_BUFFER_TOO_SMALL);
  // Milliseconds other than 0 call for the five-byte form, so four bytes are too few.
  XnlTime t{1, 2, 3, 4};
  XnlBuffer four{4, mem};
  EXPECT_EQ(lynxEncodeTime(&four, &t), LYNX_RET_BUFFER_TOO_SMALL);
  // The text claims 40000 bytes behind a null pointer. It has to be refused for its length before
  // the text is read and before the room of 16 is tested, which the error code confirms.
  XnlState s{1, 1, 0, XnlBuffer{40000, nullptr}};
  XnlBuffer any{sizeof mem, mem};
  EXPECT_EQ(lynxEncodeState(&any, &s), LYNX_RET_ENCODING_UNAVAILABLE);
}

}  // namespace

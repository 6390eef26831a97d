// Typed and unchecked iterator encoders, pre-encoded values, moving an
// encoding to another buffer, group ids, and quality-of-service ranking.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

TEST(XnlTypedEncoders, ByTypeNumberAndBlank) {
  Out out(16);
  XnlEncIterator it = iterOn(&out.buf);
  int32_t v = 1;
  for (uint8_t t : {uint8_t{128}, uint8_t{20}, uint8_t{200}, uint8_t{0}}) {
    EXPECT_EQ(lynxSetEncodeItem(&it, t, &v), LYNX_RET_UNSUPPORTED_DATA_TYPE) << int(t);
  }
  EXPECT_TRUE(out.untouched());
  Out three(3);
  XnlEncIterator i3 = iterOn(&three.buf);
  XnlTime t{1, 2, 3, 0};
  EXPECT_EQ(lynxSetEncodeItem(&i3, LYNX_DT_TIME_3, &t), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(lynxSetEncodeTime_3(&i3, &t), 0);
  EXPECT_EQ(hex(three.first(3)), "01 02 03");
  Out one(1);
  XnlEncIterator i1 = iterOn(&one.buf);
  EXPECT_EQ(lynxSetEncodeBlank(&i1), 0);
  EXPECT_EQ(lynxSetEncodeBlank(&i1), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(hex(one.first(1)), "00");
  XnlDateTime dt{{1, 2, 2010}, {3, 4, 0, 0}};
  Out o(16);
  XnlEncIterator io = iterOn(&o.buf);
  ASSERT_EQ(lynxSetEncodeDateTime(&io, &dt), 0);
  EXPECT_EQ(hex(o.upTo(io.curPos)), "06 01 02 07 DA 03 04");
  dt.time.second = 5;
  io = iterOn(&o.buf);
  ASSERT_EQ(lynxSetEncodeDateTime(&io, &dt), 0);
  EXPECT_EQ(hex(o.upTo(io.curPos)), "07 01 02 07 DA 03 04 05");
}

TEST(XnlTypedEncoders, BuffersTakeTheU16FormUpTo0x7FFF) {
  Bytes b300(300, 'b');
  XnlBuffer v{300, reinterpret_cast<char*>(b300.data())};
  Out o302(302);
  XnlEncIterator i = iterOn(&o302.buf);
  EXPECT_EQ(lynxSetEncodeBuffer(&i, &v), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_TRUE(o302.untouched());
  Out o303(303);
  XnlEncIterator j = iterOn(&o303.buf);
  ASSERT_EQ(lynxSetEncodeString(&j, &v), 0);
  EXPECT_EQ(hex(o303.first(3)), "FE 01 2C");
  EXPECT_EQ(j.curPos, o303.buf.data + 303);
  Bytes big(32768, 'x');
  XnlBuffer bv{32768, reinterpret_cast<char*>(big.data())};
  Out huge(40000);
  XnlEncIterator k = iterOn(&huge.buf);
  EXPECT_EQ(lynxSetEncodeBuffer(&k, &bv), LYNX_RET_ENCODING_UNAVAILABLE);
  // In map-key state the typed encoder keeps the u16 form; the entry encoder does not.
  Bytes b200(200, 'k');
  XnlBuffer k200{200, reinterpret_cast<char*>(b200.data())};
  Out a(210), c(210);
  XnlEncIterator ia = iterOn(&a.buf, LYNX_ES_MAP_KEY), ic = iterOn(&c.buf, LYNX_ES_MAP_KEY);
  ASSERT_EQ(lynxSetEncodeBuffer(&ia, &k200), 0);
  ASSERT_EQ(_lynxEncBuffer(&ic, &k200), 0);
  EXPECT_EQ(hex(a.first(1)), "C8");
  EXPECT_EQ(hex(c.first(2)), "80 C8");
}

TEST(XnlTypedEncoders, UncheckedTwinsWriteTheSameBytes) {
  XnlReal32 r32{0, 12, 12345};
  XnlReal r64{0, 14, -1};
  XnlReal32 rb32{1, 0, 0};
  XnlReal rb64{0, 14, 40000};
  XnlDate d{25, 12, 2008};
  XnlTime t{10, 30, 15, 250};
  XnlDateTime dt{d, t};
  XnlQos q{};
  q.timeliness = 3;
  q.rate = 4;
  q.timeInfo = 1;
  q.rateInfo = 2;
  Bytes txt = text("hello");
  XnlState s{2, 3, 4, XnlBuffer{5, reinterpret_cast<char*>(txt.data())}};
  XnlBuffer b{5, reinterpret_cast<char*>(txt.data())};
  Out nc(300), ck(300);
  XnlEncIterator a = iterOn(&nc.buf), c = iterOn(&ck.buf);
  auto ok = [](int rc) { ASSERT_EQ(rc, 0); };
  lynxSetEncodeInt32_nc(&a, -129), ok(lynxSetEncodeInt32(&c, -129));
  lynxSetEncodeUInt32_nc(&a, 256), ok(lynxSetEncodeUInt32(&c, 256));
  lynxSetEncodeInt64_nc(&a, INT64_MIN), ok(lynxSetEncodeInt64(&c, INT64_MIN));
  lynxSetEncodeUInt64_nc(&a, 1), ok(lynxSetEncodeUInt64(&c, 1));
  lynxSetEncodeFloat_nc(&a, 2.5f), ok(lynxSetEncodeFloat(&c, 2.5f));
  lynxSetEncodeDouble_nc(&a, 2.5), ok(lynxSetEncodeDouble(&c, 2.5));
  lynxSetEncodeReal32_nc(&a, &r32), ok(lynxSetEncodeReal32(&c, &r32));
  lynxSetEncodeReal64_nc(&a, &r64), ok(lynxSetEncodeReal64(&c, &r64));
  lynxSetEncodeDate_nc(&a, &d), ok(lynxSetEncodeDate(&c, &d));
  lynxSetEncodeTime_nc(&a, &t), ok(lynxSetEncodeTime(&c, &t));
  lynxSetEncodeDateTime_nc(&a, &dt), ok(lynxSetEncodeDateTime(&c, &dt));
  lynxSetEncodeQos_nc(&a, &q), ok(lynxSetEncodeQos(&c, &q));
  lynxSetEncodeState_nc(&a, &s), ok(lynxSetEncodeState(&c, &s));
  lynxSetEncodeEnum_nc(&a, 256), ok(lynxSetEncodeEnum(&c, 256));
  lynxSetEncodeBuffer_nc(&a, &b), ok(lynxSetEncodeBuffer(&c, &b));
  lynxSetEncodeString_nc(&a, &b), ok(lynxSetEncodeString(&c, &b));
  lynxSetEncodeBlank_nc(&a), ok(lynxSetEncodeBlank(&c));
  lynxSetEncodeInt32_1_nc(&a, -1), ok(lynxSetEncodeInt32_1(&c, -1));
  lynxSetEncodeUInt32_1_nc(&a, 7), ok(lynxSetEncodeUInt32_1(&c, 7));
  lynxSetEncodeInt32_2_nc(&a, -2), ok(lynxSetEncodeInt32_2(&c, -2));
  lynxSetEncodeUInt32_2_nc(&a, 9), ok(lynxSetEncodeUInt32_2(&c, 9));
  lynxSetEncodeInt32_4_nc(&a, -3), ok(lynxSetEncodeInt32_4(&c, -3));
  lynxSetEncodeUInt32_4_nc(&a, 3), ok(lynxSetEncodeUInt32_4(&c, 3));
  lynxSetEncodeFloat_4_nc(&a, 1.5f), ok(lynxSetEncodeFloat_4(&c, 1.5f));
  lynxSetEncodeInt64_8_nc(&a, -4), ok(lynxSetEncodeInt64_8(&c, -4));
  lynxSetEncodeUInt64_8_nc(&a, 4), ok(lynxSetEncodeUInt64_8(&c, 4));
  lynxSetEncodeDouble_8_nc(&a, 1.5), ok(lynxSetEncodeDouble_8(&c, 1.5));
  lynxSetEncodeReal32_rb_nc(&a, &rb32), ok(lynxSetEncodeReal32_rb(&c, &rb32));
  lynxSetEncodeReal64_rb_nc(&a, &rb64), ok(lynxSetEncodeReal64_rb(&c, &rb64));
  lynxSetEncodeDate_4_nc(&a, &d), ok(lynxSetEncodeDate_4(&c, &d));
  lynxSetEncodeTime_3_nc(&a, &t), ok(lynxSetEncodeTime_3(&c, &t));
  lynxSetEncodeTime_5_nc(&a, &t), ok(lynxSetEncodeTime_5(&c, &t));
  lynxSetEncodeDateTime_7_nc(&a, &dt), ok(lynxSetEncodeDateTime_7(&c, &dt));
  lynxSetEncodeDateTime_9_nc(&a, &dt), ok(lynxSetEncodeDateTime_9(&c, &dt));
  lynxEncChar_nc(&a, 'A'), ok(lynxSetEncodeItem(&c, LYNX_DT_ASCII_STRING, &b) == 0 ? 0 : -1);
  EXPECT_EQ(hex(nc.upTo(a.curPos - 2)), hex(ck.upTo(c.curPos - 6)));
  EXPECT_EQ(hex(nc.upTo(a.curPos)).substr(hex(nc.upTo(a.curPos)).size() - 5), "01 41");
  // The plain buffer twin takes the u15 form in map-key state.
  Out k(8);
  XnlEncIterator ik = iterOn(&k.buf, LYNX_ES_MAP_KEY);
  lynxEncBuffer_nc(&ik, &b);
  EXPECT_EQ(hex(k.first(2)), "05 68");
}

TEST(XnlTypedEncoders, PreEncodedValues) {
  struct Row {
    int line;
    uint8_t type;
    Bytes value;
    Bytes want;
  };
  const Row rows[] = {
      {__LINE__, LYNX_DT_BUFFER, text("abc"), {0x03, 'a', 'b', 'c'}},
      {__LINE__, LYNX_DT_INT32_4, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {__LINE__, LYNX_DF_NO_DATA, {9, 9}, {9, 9}},
      {__LINE__, LYNX_DF_NOT_PROVIDED, {9, 9}, {0x02, 9, 9}},
      {__LINE__, LYNX_DT_INT32, {}, {0x00}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlBuffer v{static_cast<uint32_t>(r.value.size()),
                reinterpret_cast<char*>(const_cast<uint8_t*>(r.value.data()))};
    Out out(r.want.size());
    XnlEncIterator it = iterOn(&out.buf);
    ASSERT_EQ(lynxSetEncodeItemPreEncoded(&it, r.type, &v), 0);
    EXPECT_EQ(hex(out.upTo(it.curPos)), hex(r.want));
    Out shortOut(r.want.size() - 1);
    XnlEncIterator is = iterOn(&shortOut.buf);
    EXPECT_EQ(lynxSetEncodeItemPreEncoded(&is, r.type, &v), LYNX_RET_BUFFER_TOO_SMALL);
    EXPECT_TRUE(shortOut.untouched());
  }
  Bytes v300(300, 'q');
  XnlBuffer b300{300, reinterpret_cast<char*>(v300.data())};
  Out o302(302), o303(303);
  XnlEncIterator i302 = iterOn(&o302.buf), i303 = iterOn(&o303.buf);
  EXPECT_EQ(lynxSetEncodeItemPreEncoded(&i302, LYNX_DT_BUFFER, &b300), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(lynxSetEncodeItemPreEncoded(&i303, LYNX_DT_BUFFER, &b300), 0);
  // Above 0xFFFF a length field cannot hold the size: refused, not cut.
  Bytes big(65536, 'z');
  XnlBuffer bb{65536, reinterpret_cast<char*>(big.data())};
  Out o(70000);
  XnlEncIterator io = iterOn(&o.buf);
  EXPECT_EQ(lynxSetEncodeItemPreEncoded(&io, LYNX_DT_BUFFER, &bb), LYNX_RET_ENCODING_UNAVAILABLE);
  EXPECT_TRUE(o.untouched());
  EXPECT_EQ(lynxSetEncodeItemPreEncoded(&io, LYNX_DT_INT32_4, &bb), 0);  // no length field
}

TEST(XnlTypedEncoders, RealignMovesAHalfWrittenEncoding) {
  Out small(13);
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFieldListInit(&small.buf, &l, &it, 0), 0);
  XnlFieldEntry e{};
  e.fieldId = 1;
  int32_t v = 300;
  ASSERT_EQ(lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32, &v), 0);  // 8 bytes so far
  ASSERT_EQ(lynxEncodeFieldListFieldInit(&it, &e, 0), 0);              // the buffer is full
  EXPECT_EQ(it.curPos, small.buf.data + 13);
  Bytes before = small.first(8);
  // Onto a shorter buffer: refused, nothing changes.
  Out tiny(10);
  EXPECT_EQ(lynxRealignBufferIter(&small.buf, &it, &tiny.buf), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_TRUE(tiny.untouched());
  EXPECT_EQ(it.buffer, &small.buf);
  // With the wrong old buffer: -17, nothing changes.
  Out other(100), big(100);
  EXPECT_EQ(lynxRealignBufferIter(&other.buf, &it, &big.buf), LYNX_RET_UNEXPECTED_ENCODER_CALL);
  EXPECT_TRUE(big.untouched());
  ASSERT_EQ(lynxRealignBufferIter(&small.buf, &it, &big.buf), 0);
  EXPECT_EQ(it.curPos, big.buf.data + 13);
  EXPECT_EQ(it.endPos, big.buf.data + 100);
  EXPECT_EQ(it.countPos, big.buf.data + 1);
  EXPECT_EQ(it.entryStart, big.buf.data + 8);
  EXPECT_EQ(it.containerMark.pos, big.buf.data + 10);
  EXPECT_EQ(hex(big.first(8)), hex(before));
  ASSERT_EQ(lynxSetEncodeInt32(&it, 7), 0);
  ASSERT_EQ(lynxEncodeFieldListFieldComplete(&it, 1), 0);
  lynxEncodeFieldListComplete(&it, 1);
  EXPECT_EQ(hex(big.upTo(it.curPos)), "08 00 02 00 01 02 01 2C 00 01 FE 00 02 01 07");
}

TEST(XnlTypedEncoders, GroupIds) {
  char mem[6] = {};
  XnlBuffer g{0, mem};
  EXPECT_EQ(lynxAddGroupId(&g, 1, 4), 0);
  EXPECT_EQ(lynxAddGroupId(&g, 4660, 4), 0);
  EXPECT_EQ(g.length, 4u);
  EXPECT_EQ(hex(mem, 4), "00 01 12 34");
  EXPECT_EQ(lynxAddGroupId(&g, 9, 4), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(lynxAddGroupId(&g, 9, 5), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(g.length, 4u);
  EXPECT_EQ(mem[4], 0);
  XnlBuffer odd{7, mem};
  EXPECT_EQ(lynxAddGroupId(&odd, 9, 6), LYNX_RET_BUFFER_TOO_SMALL);
}

XnlQos qos(uint8_t t, uint8_t r, uint16_t ti = 0, uint16_t ri = 0) {
  XnlQos q{};
  q.timeliness = t;
  q.rate = r;
  q.timeInfo = ti;
  q.rateInfo = ri;
  return q;
}

TEST(XnlQosRanking, Better) {
  struct Row {
    int line;
    XnlQos a, b;
    int want;
  };
  const Row rows[] = {
      {__LINE__, qos(1, 1), qos(1, 1), 0},
      {__LINE__, qos(1, 2), qos(3, 1, 1), 1},  // timeliness decides first
      {__LINE__, qos(1, 2), qos(3, 1, 0), 0},  // tie at 0: the rate decides
      {__LINE__, qos(1, 3, 0, 500), qos(1, 4, 0, 500), 1},
      {__LINE__, qos(1, 4, 0, 500), qos(1, 3, 0, 501), 1},
      {__LINE__, qos(1, 3, 0, 501), qos(1, 4, 0, 500), 0},
      {__LINE__, qos(1, 2), qos(1, 4, 0, 65534), 0},
      {__LINE__, qos(1, 2), qos(1, 3, 0, 65535), 1},
      {__LINE__, qos(1, 4, 0, 65535), qos(1, 3, 0, 65535), 0},
      {__LINE__, qos(2, 1), qos(3, 1, 65535), 0},
      {__LINE__, qos(3, 1, 65535), qos(2, 1), 1},
      {__LINE__, qos(2, 1), qos(4, 1), 1},  // timeliness 4 takes the default
      {__LINE__, qos(1, 1), qos(0, 0), 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(lynxIsBetterQos(&r.a, &r.b), r.want);
  }
  XnlQos r3 = qos(1, 3, 0, 500);
  EXPECT_EQ(_lynxAdjustRateQos(&r3, 0), 999);
  XnlQos r2 = qos(1, 2);
  EXPECT_EQ(_lynxAdjustRateQos(&r2, 0), 131070);
  XnlQos t5 = qos(5, 1);
  EXPECT_EQ(_lynxAdjustTimeQos(&t5, -1), -1);
}

TEST(XnlQosRanking, InRange) {
  struct Row {
    int line;
    XnlQos best, worst, q;
    int want;
  };
  const Row rows[] = {
      {__LINE__, qos(0, 0), qos(0, 0), qos(0, 0), 1},
      {__LINE__, qos(0, 0), qos(0, 0), qos(5, 9), 1},
      {__LINE__, qos(1, 1), qos(1, 1), qos(1, 1), 1},
      {__LINE__, qos(1, 1), qos(1, 1), qos(1, 2), 0},
      {__LINE__, qos(1, 1), qos(2, 2), qos(1, 0), 0},
      {__LINE__, qos(1, 1), qos(2, 2), qos(0, 1), 0},
      {__LINE__, qos(1, 1), qos(2, 2), qos(3, 3, 5000, 1000), 1},
      {__LINE__, qos(1, 1), qos(2, 2), qos(5, 1), 0},  // timeliness 5 takes -1
      {__LINE__, qos(3, 3, 10, 10), qos(3, 3, 20, 20), qos(3, 3, 15, 15), 1},
      {__LINE__, qos(3, 3, 10, 10), qos(3, 3, 20, 20), qos(3, 3, 25, 15), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(lynxIsQosInRange(&r.best, &r.worst, &r.q), r.want);
  }
}

}  // namespace

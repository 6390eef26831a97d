// Value decoders: accepted lengths, blank rules, short spans, and round trips
// of random and exhaustive values through every entry and set form.
#include <random>

#include "xnlTestUtil.h"

using namespace xnltest;

namespace {

// The returned buffer points into `e`, so the Exact object must outlive it.
XnlBuffer spanOf(Exact& e) { return e.buf; }

// Goes through the type table to the value decoders, which get bare content without a length
// prefix. Signed types extend the top bit of whatever width arrives: FF 85 is -123 as INT32 but
// 65413 as UINT32.
TEST(XnlDecode, IntegersAndEnums) {
  struct Row {
    int line;
    uint8_t type;
    Bytes in;
    int want;
    int64_t value;  // as the decoded type
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, LYNX_DT_INT32, {0xFF, 0x85}, 0, -123},
      {__LINE__, LYNX_DT_UINT32, {0xFF, 0x85}, 0, 65413},
      {__LINE__, LYNX_DT_INT32, {0x80, 0, 0, 0}, 0, INT32_MIN},
      {__LINE__, LYNX_DT_INT32, {1, 2, 3, 4, 5}, LYNX_RET_INCOMPLETE_DATA, 0},
      {__LINE__, LYNX_DT_INT32, {}, LYNX_RET_BLANK_DATA, 0},
      {__LINE__, LYNX_DT_INT64, {0x80, 0, 0, 0, 0}, 0, -549755813888LL},
      {__LINE__, LYNX_DT_INT64, {1, 2, 3, 4, 5, 6, 7, 8, 9}, LYNX_RET_INCOMPLETE_DATA, 0},
      {__LINE__, LYNX_DT_UINT64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFFFFFFLL},
      {__LINE__, LYNX_DT_ENUM, {0x07}, 0, 7},
      {__LINE__, LYNX_DT_ENUM, {0x01, 0x00}, 0, 256},
      {__LINE__, LYNX_DT_ENUM, {1, 2, 3}, LYNX_RET_INCOMPLETE_DATA, 0},
      {__LINE__, LYNX_DT_ENUM, {}, LYNX_RET_BLANK_DATA, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact in(r.in);
    Value v;
    // A marker in each member that a row may decode into. If the decoder refuses the input or
    // reports blank, the marker must still be there afterwards.
    v.i32 = 77;
    v.u32 = 77;
    v.i64 = 77;
    v.u64 = 77;
    v.e = 77;
    XnlBuffer span = spanOf(in);
    EXPECT_EQ(_lynxDataTypeInfo[r.type].valueDecoder(&span, v.ptr(r.type)), r.want);
    int64_t got = r.type == LYNX_DT_INT32    ? v.i32
                  : r.type == LYNX_DT_UINT32 ? v.u32
                  : r.type == LYNX_DT_INT64  ? v.i64
                  : r.type == LYNX_DT_UINT64 ? static_cast<int64_t>(v.u64)
                                             : v.e;
    EXPECT_EQ(got, r.want == 0 ? r.value : 77);  // failures and blanks leave the value
  }
}

// Blank has several spellings here. For reals it is an empty span or bit 0x20 in the first byte,
// for times an hour of 255. An empty span resets the output, whereas a bad length is an error.
TEST(XnlDecode, RealsDatesAndTimes) {
  XnlReal r64{};
  XnlReal32 r32{};
  // A lone 0x20 marks the value blank yet returns 0. The blank return code is kept for the empty
  // span below.
  Exact one({0x20});
  EXPECT_EQ(lynxDecodeReal64(&one.buf, &r64), 0);
  EXPECT_EQ(r64.isBlank, 1);
  Exact zero(Bytes{});
  // Filled with leftovers so that the checks show the empty span clearing hint and value, not just
  // setting the blank mark.
  r64 = XnlReal{0, 9, 9};
  EXPECT_EQ(lynxDecodeReal64(&zero.buf, &r64), LYNX_RET_BLANK_DATA);
  EXPECT_EQ(r64.isBlank, 1);
  EXPECT_EQ(r64.hint, 0);
  EXPECT_EQ(r64.value, 0);
  // A 64-bit real has one hint byte and at most eight value bytes, so ten is one too many. By the
  // same rule six is one too many for the 32-bit real.
  Exact ten(Bytes(10, 1));
  EXPECT_EQ(lynxDecodeReal64(&ten.buf, &r64), LYNX_RET_INVALID_DATA);
  Exact six(Bytes(6, 1));
  EXPECT_EQ(lynxDecodeReal32(&six.buf, &r32), LYNX_RET_INVALID_DATA);
  Exact a({0x0E, 0x01, 0x00});
  ASSERT_EQ(lynxDecodeReal32(&a.buf, &r32), 0);
  EXPECT_EQ(r32.isBlank, 0);
  EXPECT_EQ(r32.hint, 14);
  EXPECT_EQ(r32.value, 256);
  // 0x2E is the blank bit 0x20 on top of hint 14. The two value bytes behind it are still decoded,
  // so a blank real can carry a value.
  Exact b({0x2E, 0x01, 0x00});
  ASSERT_EQ(lynxDecodeReal32(&b.buf, &r32), 0);
  EXPECT_EQ(r32.isBlank, 1);
  EXPECT_EQ(r32.hint, 14);
  EXPECT_EQ(r32.value, 256);
  Exact rb({0xCE, 0xFF, 0xFF, 0xFF, 0xFB});  // RB width bits are ignored
  ASSERT_EQ(lynxDecodeReal32(&rb.buf, &r32), 0);
  EXPECT_EQ(r32.hint, 14);
  EXPECT_EQ(r32.value, -5);

  XnlTime t{};
  // With only hour and minute present, the blank hour 255 makes the missing second and millisecond
  // blank as well. With hour 12, as in the next case, they come back as 0.
  Exact t1({0xFF, 0x1E});
  ASSERT_EQ(lynxDecodeTime(&t1.buf, &t), 0);
  EXPECT_EQ(t.hour, 255);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 255);
  EXPECT_EQ(t.millisecond, 65535);
  Exact t2({0x0C, 0x1E});
  ASSERT_EQ(lynxDecodeTime(&t2.buf, &t), 0);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.millisecond, 0);
  Exact t3({0xFF, 0xFF, 0xFF});
  ASSERT_EQ(lynxDecodeTime(&t3.buf, &t), 0);
  EXPECT_EQ(t.millisecond, 65535);
  // Times come in two, three or five bytes. Four would cut the milliseconds in half, so it is
  // refused and the old value stays.
  Exact t4({1, 2, 3, 4});
  t = XnlTime{1, 1, 1, 1};
  EXPECT_EQ(lynxDecodeTime(&t4.buf, &t), LYNX_RET_INCOMPLETE_DATA);
  EXPECT_EQ(t.hour, 1);
  // In contrast to the refused length above, an empty span does overwrite the value, here with the
  // blank hour.
  EXPECT_EQ(lynxDecodeTime(&zero.buf, &t), LYNX_RET_BLANK_DATA);
  EXPECT_EQ(t.hour, 255);
  XnlDate d{1, 1, 1};
  EXPECT_EQ(lynxDecodeDate(&zero.buf, &d), LYNX_RET_BLANK_DATA);
  EXPECT_EQ(d.year, 0);
  Exact d3({1, 2, 3});
  EXPECT_EQ(lynxDecodeDate(&d3.buf, &d), LYNX_RET_INCOMPLETE_DATA);
  XnlDateTime dt{};
  // Four date bytes leave four for the time, which is not a valid time length.
  Exact dt8(Bytes(8, 1));
  EXPECT_EQ(lynxDecodeDateTime(&dt8.buf, &dt), LYNX_RET_INCOMPLETE_DATA);
  float f;
  Exact f3({1, 2, 3});
  EXPECT_EQ(lynxDecodeFloat(&f3.buf, &f), LYNX_RET_INCOMPLETE_DATA);
}

TEST(XnlDecode, QosAndStateNeverReadPastTheirSpan) {
  XnlQos q{};
  // The first byte packs timeliness in the top three bits, rate in the next four and the dynamic
  // flag in the last: 0x62 is 011 0001 0. Timeliness 3 announces two bytes of time info, here 01
  // F4 for 500.
  Exact q1({0x62, 0x01, 0xF4});
  ASSERT_EQ(lynxDecodeQos(&q1.buf, &q), 0);
  EXPECT_EQ(q.timeliness, 3);
  EXPECT_EQ(q.rate, 1);
  EXPECT_EQ(q.dynamic, 0);
  EXPECT_EQ(q.timeInfo, 500);
  EXPECT_EQ(q.rateInfo, 0);
  // Shorter than the first byte announces: -18, value untouched.
  struct Row {
    int line;
    Bytes in;
  };
  const Row shortQos[] = {
      {__LINE__, {0x62}},              // time info announced
      {__LINE__, {0x62, 0x01}},        // half of it
      {__LINE__, {0x68, 0x00, 0x64}},  // time info present, rate info missing
      {__LINE__, {0x06}},              // rate info announced
  };
  for (const Row& r : shortQos) {
    SCOPED_TRACE(r.line);
    Exact in(r.in);
    XnlQos keep{};
    // None of the rows would decode to 7, so a partial write before the length test would show up.
    keep.timeliness = 7;
    EXPECT_EQ(lynxDecodeQos(&in.buf, &keep), LYNX_RET_INCOMPLETE_DATA);
    EXPECT_EQ(keep.timeliness, 7);
  }
  XnlState s{};
  // 0x09 splits into stream state 1 in the top five bits and data state 1 in the low three. The
  // code and a text length of 0 follow.
  Exact s1({0x09, 0x00, 0x00});
  ASSERT_EQ(lynxDecodeState(&s1.buf, &s), 0);
  EXPECT_EQ(s.streamState, 1);
  EXPECT_EQ(s.dataState, 1);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.text.length, 0u);
  // An empty text gets a null pointer, not one past the end of the input.
  EXPECT_EQ(s.text.data, nullptr);
  const Row shortState[] = {
      {__LINE__, {0x09}},
      {__LINE__, {0x09, 0x00}},
      {__LINE__, {0x09, 0x00, 0x03, 0x41, 0x42}},  // text of 3, two present
      {__LINE__, {0x09, 0x00, 0x80}},              // two-byte text length cut
      {__LINE__, {0x09, 0x00, 0x80, 0x01}},        // text of 1 missing
  };
  for (const Row& r : shortState) {
    SCOPED_TRACE(r.line);
    Exact in(r.in);
    XnlState keep{};
    // The rows that reach the code byte hold 0 there, so 9 survives only if nothing is stored
    // before the whole length is known.
    keep.code = 9;
    EXPECT_EQ(lynxDecodeState(&in.buf, &keep), LYNX_RET_INCOMPLETE_DATA);
    EXPECT_EQ(keep.code, 9);
  }
  EXPECT_EQ(lynxDecodeData(&s1.buf, LYNX_DT_STATE, &s), 0);
  Exact bad({0x09});
  // The dispatcher turns the decoder's own error into the general failure code: the same short
  // input gives LYNX_RET_INCOMPLETE_DATA when the state decoder is called directly.
  EXPECT_EQ(lynxDecodeData(&bad.buf, LYNX_DT_STATE, &s), LYNX_RET_FAILURE);
}

// The dispatcher takes base types. A fixed-width set type such as LYNX_DT_INT32_1, an array, type
// 0 or type 30 is refused, so callers holding a set type must map it to its base first.
TEST(XnlDecode, DataDispatcher) {
  Exact in({0x01});
  Value v;
  EXPECT_EQ(lynxDecodeData(&in.buf, LYNX_DT_INT32_1, &v.i32), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxDecodeData(&in.buf, LYNX_DT_ARRAY, &v.buf), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxDecodeData(&in.buf, 0, &v.buf), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxDecodeData(&in.buf, 30, &v.buf), LYNX_RET_FAILURE);
  ASSERT_EQ(lynxDecodeData(&in.buf, LYNX_DT_ASCII_STRING, &v.buf), 0);
  EXPECT_EQ(v.buf.data, in.buf.data);  // a span, not a copy
  Exact empty(Bytes{});
  // An empty buffer is a valid value and returns 0, whereas an empty span for an integer decoder
  // means blank.
  EXPECT_EQ(lynxDecodeData(&empty.buf, LYNX_DT_BUFFER, &v.buf), 0);
  EXPECT_EQ(v.buf.length, 0u);
}

// Encodes `v` with the entry encoder of `type`, decodes it back with the
// type's entry and value decoders, and re-encodes: the bytes must agree.
void roundTrip(uint8_t type, Value v) {
  // The room is generous because encoders may ask for more than they write. The assertions return
  // from this helper only, so the calling test goes on with its next value.
  Out out(400);
  XnlEncIterator it = iterOn(&out.buf);
  ASSERT_EQ(lynxSetEncodeItem(&it, type, v.ptr(type)), 0);
  Bytes first = out.upTo(it.curPos);
  Exact in(first);
  XnlDecIterator d{};
  // The iterator is set up by hand, since a single value is decoded here without a container
  // around it.
  d.curPos = in.buf.data;
  d.endPos = in.buf.data + in.buf.length;
  XnlBuffer span;
  ASSERT_EQ(_lynxDataTypeInfo[type].entryDecoder(&d, &span), 0);
  // The length read must cover the content exactly, with nothing left over.
  ASSERT_EQ(d.curPos, d.endPos);
  Value back;
  // A set form is read by the decoder of its base type but encoded again as the original type.
  // Strings and state texts in `back` point into `in`, which has to stay alive until the second
  // encoding is done.
  uint8_t base = Value::base(type);
  ASSERT_GE(lynxDecodeData(&span, base, back.ptr(base)), 0);
  Out again(400);
  XnlEncIterator it2 = iterOn(&again.buf);
  ASSERT_EQ(lynxSetEncodeItem(&it2, type, back.ptr(type)), 0);
  ASSERT_EQ(hex(again.upTo(it2.curPos)), hex(first)) << "type " << int(type);
}

TEST(XnlDecode, RandomValuesRoundTripInEveryForm) {
  // The seed is fixed, so the traced index `i` leads back to a failing value on the next run.
  std::mt19937_64 rng(20261214);
  // Plain 64-bit draws would nearly always need the full width. Drawing a width first and masking
  // to it spreads the values: a width of 9 gives 0 to 511, which takes one or two bytes unsigned.
  // Width 64 skips the mask because a shift by 64 is undefined.
  auto anyBits = [&](int bits) -> uint64_t {
    uint64_t v = rng();
    int width = static_cast<int>(rng() % bits) + 1;  // spread over every trimmed width
    return width >= 64 ? v : v & ((uint64_t{1} << width) - 1);
  };
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    int64_t s64 = static_cast<int64_t>(anyBits(64));
    if (rng() & 1) s64 = -s64;
    int32_t s32 = static_cast<int32_t>(s64);
    // Stays within 0 to 30, because the encoders refuse higher hints for non-blank reals.
    uint8_t hint = static_cast<uint8_t>(rng() % 31);
    roundTrip(LYNX_DT_INT32, I32(s32));
    roundTrip(LYNX_DT_UINT32, U32(static_cast<uint32_t>(anyBits(32))));
    roundTrip(LYNX_DT_INT64, I64(s64));
    roundTrip(LYNX_DT_UINT64, U64(anyBits(64)));
    roundTrip(LYNX_DT_REAL32, R32(s32, hint));
    roundTrip(LYNX_DT_REAL64, R64(s64, hint));
    roundTrip(LYNX_DT_REAL32_RB, R32(s32, hint));
    roundTrip(LYNX_DT_REAL64_RB, R64(s64, hint));
    roundTrip(LYNX_DT_INT64_8, I64(s64));
    roundTrip(LYNX_DT_UINT32_4, U32(static_cast<uint32_t>(s64)));
    double d;
    uint64_t bits = rng();
    memcpy(&d, &bits, 8);
    if (d == d) {  // NaN payloads aside, every pattern survives
      roundTrip(LYNX_DT_DOUBLE, D(d));
      roundTrip(LYNX_DT_DOUBLE_8, D(d));
    }
    float f;
    uint32_t fb = static_cast<uint32_t>(rng());
    memcpy(&f, &fb, 4);
    if (f == f) roundTrip(LYNX_DT_FLOAT, F(f));
    // Used in about half of the date-times below and replaced by 0 in the others. Together with
    // seconds drawn from 0 to 2, this brings up the six-, seven- and nine-byte forms.
    uint16_t ms = static_cast<uint16_t>(rng() % 1000);
    roundTrip(LYNX_DT_DATETIME, DtTm(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                     static_cast<uint16_t>(rng()), static_cast<uint8_t>(rng() % 24),
                                     static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng() % 3),
                                     (rng() & 1) ? ms : 0));
    // Lengths of 0 to 299 cross the points where the text length grows to two bytes, at 128, and
    // where the length around the whole state does, at 254.
    Bytes txt(rng() % 300, static_cast<uint8_t>(rng()));
    roundTrip(LYNX_DT_STATE, St(static_cast<uint8_t>(rng() % 32), static_cast<uint8_t>(rng() % 8),
                                static_cast<uint8_t>(rng()), txt));
    // Since encoded bytes are compared and not structs, it does not matter that some of these info
    // values are not announced by the first byte.
    roundTrip(LYNX_DT_QOS, Q(static_cast<uint8_t>(rng() % 8), static_cast<uint8_t>(rng() % 16),
                             static_cast<uint8_t>(rng() & 1), static_cast<uint16_t>(rng()),
                             static_cast<uint16_t>(rng())));
  }
}

TEST(XnlDecode, SmallDomainsExhaustively) {
  // The counter is wider than 16 bits so that the loop can end after 0xFFFF. Shifted down by
  // 32768, the same count also runs through every INT32 that trims to one or two bytes.
  for (uint32_t e = 0; e <= 0xFFFF; ++e) {
    roundTrip(LYNX_DT_ENUM, E(static_cast<uint16_t>(e)));
    roundTrip(LYNX_DT_INT32, I32(static_cast<int32_t>(e) - 32768));
  }
  // Every trimmed width boundary of the integers.
  for (int n = 1; n <= 63; ++n) {
    // For n = 7 the four values are 127, 128, -128 and -129, on both sides of the step from one
    // byte to two. The arithmetic is unsigned, so that n = 63 wraps instead of overflowing a
    // signed type.
    uint64_t edge = uint64_t{1} << n;
    for (uint64_t u : {edge - 1, edge, 0 - edge, 0 - edge - 1}) {
      int64_t v = static_cast<int64_t>(u);
      roundTrip(LYNX_DT_INT64, I64(v));
      roundTrip(LYNX_DT_REAL64, R64(v, 14));
      roundTrip(LYNX_DT_REAL64_RB, R64(v, 14));
      roundTrip(LYNX_DT_UINT64, U64(static_cast<uint64_t>(v)));
    }
  }
  // Every QoS byte with its info fields.
  for (int t = 0; t < 8; ++t)
    for (int r = 0; r < 16; ++r)
      for (int dyn = 0; dyn < 2; ++dyn)
        roundTrip(LYNX_DT_QOS, Q(static_cast<uint8_t>(t), static_cast<uint8_t>(r),
                                 static_cast<uint8_t>(dyn), 1234, 4321));
  // Every state byte, and every time form.
  for (int s = 0; s < 256; ++s)
    roundTrip(LYNX_DT_STATE, St(static_cast<uint8_t>(s >> 3), static_cast<uint8_t>(s & 7), 3, {}));
  // Zero seconds and zero milliseconds are both included, so LYNX_DT_TIME goes through its two-,
  // three- and five-byte forms, while LYNX_DT_TIME_5 keeps its one width.
  for (int h = 0; h < 24; ++h)
    for (int sec = 0; sec < 60; sec += 7)
      for (int ms : {0, 1, 999}) {
        roundTrip(LYNX_DT_TIME, Tm(static_cast<uint8_t>(h), 59, static_cast<uint8_t>(sec),
                                   static_cast<uint16_t>(ms)));
        roundTrip(LYNX_DT_TIME_5, Tm(static_cast<uint8_t>(h), 0, static_cast<uint8_t>(sec),
                                     static_cast<uint16_t>(ms)));
      }
}

}  // namespace

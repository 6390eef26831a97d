// Filter lists, series and vectors: golden encodings, decoding back, payload
// rules, roll-back and count limits.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

// Wraps the bytes without copying them, so the vector must outlive every use of the result. The
// const_cast satisfies the non-const data field. An empty vector becomes length 0 with a null
// pointer.
XnlBuffer bufOf(const Bytes& b) {
  return XnlBuffer{static_cast<uint32_t>(b.size()),
                   b.empty() ? nullptr : reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()))};
}

const Bytes kPayload = {0x08, 0x00, 0x00};  // an empty field list

// One golden case: the encoder to run, the exact bytes it must produce and the line to name on
// failure. room is set where an Init call demands more space than the finished encoding takes,
// such as 4 bytes for a 3-byte empty filter list.
struct Row {
  int line;
  EncodeFn fn;
  Bytes bytes;
  size_t room = 0;
};

TEST(XnlFilterList, GoldenEncodings) {
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFilterList l{};
         l.dataFormat = 7;
         int rc = lynxEncodeFilterListInit(b, &l, it);
         lynxEncodeFilterListComplete(it, rc == 0);
         return rc;
       }, {0x00, 0x07, 0x00}, 4},  // Init asks for 4
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFilterList l{};
         // Makes the header 03 04 03 03: flags, format 4, hint 3 and item count 3.
         l.flags = LYNX_FTF_HAS_TOTAL_COUNT_HINT | LYNX_FTF_HAS_PER_ENTRY_PERM_DATA;
         l.dataFormat = 4;
         l.countHint = 3;
         int rc = lynxEncodeFilterListInit(b, &l, it);
         // Encoded as 02 02 03 08 00 00: action, id, a one-byte length and the payload. No format
         // byte is written because the item does not flag one, and the decoder hands down the
         // list's 4.
         XnlFilterItem set{};
         set.action = LYNX_FILTER_A_SET_ITEM;
         set.id = 2;
         set.dataFormat = 4;
         set.payload = bufOf(kPayload);
         if (!rc) rc = lynxEncodeFilterItem(it, &set);
         // A clear item ends after its id, as 03 05, without a length byte.
         XnlFilterItem clear{};
         clear.action = LYNX_FILTER_A_CLEAR_ITEM;
         clear.id = 5;
         if (!rc) rc = lynxEncodeFilterItem(it, &clear);
         // Its own format, encoded in place, with permission data.
         XnlFilterItem own{};
         // The item flags share a byte with the action: flags 3 in the upper half and action 2 in
         // the lower give 0x32. Then come the id, the format, and the permission length with its
         // data.
         own.flags = LYNX_FTEF_HAS_CONTAINER_TYPE | LYNX_FTEF_HAS_PERM_DATA;
         own.action = LYNX_FILTER_A_SET_ITEM;
         own.id = 9;
         own.dataFormat = 5;
         static const Bytes perm = {0xAB};
         own.permissionData = bufOf(perm);
         if (!rc) rc = lynxEncodeFilterItemInit(it, &own, 10);
         if (!rc) {
           // The nested list gets its own iterator over the room the outer one has left, starting
           // exactly where the payload belongs, so nothing is copied afterwards.
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlElementList el{};
           el.flags = LYNX_ELF_HAS_STANDARD_DATA;
           rc = lynxEncodeElementListInit(&inner, &el, &in, 0);
           lynxEncodeElementListComplete(&in, rc == 0);
           // The outer iterator does not see what the inner one wrote until its position is moved
           // on. Without this the item would be closed over an empty payload instead of 3 bytes.
           it->curPos = in.curPos;
           // The item is closed even if the nested list failed, and the first error wins: c counts
           // only while rc is still 0.
           int c = lynxEncodeFilterItemComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeFilterListComplete(it, rc == 0);
         return rc;
       }, {0x03, 0x04, 0x03, 0x03,
           0x02, 0x02, 0x03, 0x08, 0x00, 0x00,
           0x03, 0x05,
           0x32, 0x09, 0x05, 0x01, 0xAB, 0x03, 0x08, 0x00, 0x00}, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(7), r.bytes);
  }
  Exact in(rows[1].bytes);
  XnlFilterList l{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeFilterList(&l, &it, &in.buf), 0);
  EXPECT_EQ(l.countHint, 3);
  EXPECT_EQ(l.count, 3);
  // Nothing is preset, so each field checked below has to come from the decoder. Reusing the
  // variable also shows the clear item bringing the payload length back from 3 to 0.
  XnlFilterItem i;
  ASSERT_EQ(lynxDecodeFilterItem(&i, &it), 0);
  EXPECT_EQ(i.id, 2);
  EXPECT_EQ(i.dataFormat, 4);
  EXPECT_EQ(hex(spanBytes(i.payload)), "08 00 00");
  ASSERT_EQ(lynxDecodeFilterItem(&i, &it), 0);
  EXPECT_EQ(i.action, LYNX_FILTER_A_CLEAR_ITEM);
  EXPECT_EQ(i.payload.length, 0u);
  ASSERT_EQ(lynxDecodeFilterItem(&i, &it), 0);
  EXPECT_EQ(i.dataFormat, 5);
  EXPECT_EQ(hex(spanBytes(i.permissionData)), "AB");
  EXPECT_EQ(lynxDecodeFilterItem(&i, &it), LYNX_RET_END_OF_CONTAINER);
  // Flag 02 announces a count hint, so the one byte left is taken as the hint and the item count
  // is missing.
  Exact cut(Bytes{0x02, 0x04, 0x01});
  EXPECT_EQ(lynxDecodeFilterList(&l, &it, &cut.buf), LYNX_RET_INCOMPLETE_DATA);
}

TEST(XnlFilterList, At255ItemsTheListIsFull) {
  // The header takes 3 bytes and a clear item 2, so 255 items end at byte 513 of 516. One more
  // would fit, hence the refusal comes from the one-byte count and not from lack of room.
  std::vector<char> mem(4 + 256 * 2);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlFilterList l{};
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFilterListInit(&b, &l, &it), 0);
  XnlFilterItem clear{};
  clear.action = LYNX_FILTER_A_CLEAR_ITEM;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(lynxEncodeFilterItem(&it, &clear), 0);
  char* end = it.curPos;
  EXPECT_EQ(lynxEncodeFilterItem(&it, &clear), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeFilterItemInit(&it, &clear, 0), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(it.curPos, end);
  lynxEncodeFilterListComplete(&it, 1);
  // The count sits after flags and format. Without the cast, 255 in a signed char would compare as
  // -1.
  EXPECT_EQ(static_cast<uint8_t>(mem[2]), 255);
  // A payload written for a clear item is refused.
  XnlEncIterator i2{};
  ASSERT_EQ(lynxEncodeFilterListInit(&b, &l, &i2), 0);
  ASSERT_EQ(lynxEncodeFilterItemInit(&i2, &clear, 0), 0);
  *i2.curPos++ = 0;
  EXPECT_EQ(lynxEncodeFilterItemComplete(&i2, 1), LYNX_RET_INVALID_DATA);
}

TEST(XnlSeries, GoldenEncodings) {
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlSeries s{};
         s.dataFormat = 4;
         int rc = lynxEncodeSeriesInit(b, &s, it, 0, 0);
         lynxEncodeSeriesComplete(it, rc == 0);
         return rc;
       }, {0x00, 0x04, 0x00, 0x00}, 8},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         // Rows of format 0 have no bytes, not even a length, so three rows show up only in the
         // count. Two are added whole and one through Init and Complete, and both ways must count
         // alike.
         XnlSeries s{};
         int rc = lynxEncodeSeriesInit(b, &s, it, 0, 0);
         XnlSeriesEntry e{};
         for (int i = 0; i < 2 && !rc; ++i) rc = lynxEncodeSeriesItem(it, &e);
         if (!rc) rc = lynxEncodeSeriesItemInit(it, &e, 0);
         if (!rc) rc = lynxEncodeSeriesItemComplete(it, 1);
         lynxEncodeSeriesComplete(it, rc == 0);
         return rc;
       }, {0x00, 0x00, 0x00, 0x03}, 8},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlSeries s{};
         // The header order is flags, format, summary with its length, hint, row count. The hint
         // 100 is written as 80 64, in two bytes although it is below 128.
         s.flags = LYNX_SRF_HAS_TOTAL_COUNT_HINT | LYNX_SRF_HAS_SUMMARY_DATA;
         s.dataFormat = 4;
         s.countHint = 100;
         s.summaryData = bufOf(kPayload);
         int rc = lynxEncodeSeriesInit(b, &s, it, 0, 0);
         XnlSeriesEntry e{bufOf(kPayload)};
         if (!rc) rc = lynxEncodeSeriesItem(it, &e);
         // With a size hint of 0 the length takes the three-byte form and keeps it: the one-byte
         // field list comes out as FE 00 01 00, while the row given whole has the plain length 03.
         if (!rc) rc = lynxEncodeSeriesItemInit(it, &e, 0);
         if (!rc) {
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlFieldList l{};
           rc = lynxEncodeFieldListInit(&inner, &l, &in, 0);
           lynxEncodeFieldListComplete(&in, rc == 0);
           it->curPos = in.curPos;
           int c = lynxEncodeSeriesItemComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeSeriesComplete(it, rc == 0);
         return rc;
       }, {0x06, 0x04, 0x03, 0x08, 0x00, 0x00, 0x80, 0x64, 0x00, 0x02,
           0x03, 0x08, 0x00, 0x00, 0xFE, 0x00, 0x01, 0x00}, 0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(10), r.bytes);
  }
  Exact in(rows[1].bytes);
  XnlSeries s{};
  // A leftover value: if the decoder skipped the absent hint without clearing the field, 77 would
  // survive.
  s.countHint = 77;
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeSeries(&s, &it, &in.buf), 0);
  EXPECT_EQ(s.countHint, 0u);  // no hint on the wire
  XnlSeriesEntry e;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(lynxDecodeSeriesRow(&e, &it), 0);
    EXPECT_EQ(e.payload.length, 0u);
  }
  EXPECT_EQ(lynxDecodeSeriesRow(&e, &it), LYNX_RET_END_OF_CONTAINER);
  // A row of a format-0 series given a byte is refused.
  Out out(16);
  XnlEncIterator w{};
  XnlSeries s0{};
  ASSERT_EQ(lynxEncodeSeriesInit(&out.buf, &s0, &w, 0, 0), 0);
  ASSERT_EQ(lynxEncodeSeriesItemInit(&w, &e, 0), 0);
  *w.curPos++ = 1;
  EXPECT_EQ(lynxEncodeSeriesItemComplete(&w, 1), LYNX_RET_INVALID_DATA);
  // A summary that outgrows its reserved byte leaves state 14 for a series.
  Out o2(400);
  XnlSeries ss{};
  ss.flags = LYNX_SRF_HAS_SUMMARY_DATA;
  ss.dataFormat = 4;
  XnlEncIterator w2{};
  ASSERT_EQ(lynxEncodeSeriesInit(&o2.buf, &ss, &w2, 10, 0), 0);
  // Moving the position is enough, as only the size matters. 200 bytes fit in the room of 400, so
  // the failure is about the length byte and not the buffer's end.
  w2.curPos += 200;
  EXPECT_EQ(lynxEncodeSeriesSummaryComplete(&w2, 1), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(w2.state, LYNX_ES_COMPLETE_ONLY);
}

TEST(XnlVector, GoldenEncodings) {
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlVector v{};
         v.flags = LYNX_VTF_HAS_PER_ENTRY_PERM_DATA | LYNX_VTF_HAS_TOTAL_COUNT_HINT;
         v.dataFormat = 4;
         // Four entries follow although the hint says 3; the encoder does not compare the two.
         v.countHint = 3;
         int rc = lynxEncodeVectorInit(b, &v, it, 0, 0);
         XnlVectorEntry set{};
         set.action = LYNX_VECTOR_A_SET_POSITION;
         set.index = 5;
         set.payload = bufOf(kPayload);
         if (!rc) rc = lynxEncodeVectorEntry(it, &set);
         XnlVectorEntry del{};
         del.action = LYNX_VECTOR_A_DELETE_POSITION;
         // 300 is 0x12C and is written in two bytes with the top bit set, 81 2C. A delete has no
         // payload, so the entry ends there.
         del.index = 300;
         if (!rc) rc = lynxEncodeVectorEntry(it, &del);
         XnlVectorEntry upd{};
         upd.action = LYNX_VECTOR_A_UPDATE_POSITION;
         // Flagged permission data that is empty still takes a length byte: 11 00 00 is flag and
         // action, index 0, permission length 0.
         upd.flags = LYNX_ENTRY_HAS_PERM_DATA;
         upd.index = 0;
         upd.payload = bufOf(kPayload);
         if (!rc) rc = lynxEncodeVectorEntry(it, &upd);
         XnlVectorEntry far{};
         far.action = LYNX_VECTOR_A_INSERT_POSITION;
         // This index needs the four-byte form with its top two bits set, C0 40 00 00. The size
         // hint of 5 keeps the payload length to one byte, unlike the series row opened with 0.
         far.index = 1u << 22;
         if (!rc) rc = lynxEncodeVectorEntryInit(it, &far, 5);
         if (!rc) {
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlFieldList l{};
           rc = lynxEncodeFieldListInit(&inner, &l, &in, 0);
           lynxEncodeFieldListComplete(&in, rc == 0);
           it->curPos = in.curPos;
           int c = lynxEncodeVectorEntryComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeVectorComplete(it, rc == 0);
         return rc;
       }, {0x0C, 0x04, 0x03, 0x00, 0x04,
           0x02, 0x05, 0x03, 0x08, 0x00, 0x00,
           0x05, 0x81, 0x2C,
           0x11, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00,
           0x04, 0xC0, 0x40, 0x00, 0x00, 0x01, 0x00}, 29},  // an opened payload asks for 3
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(8), r.bytes);
  }
  Exact in(rows[0].bytes);
  XnlVector v{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeVector(&v, &it, &in.buf), 0);
  EXPECT_EQ(v.countHint, 3u);
  const uint32_t indexes[] = {5, 300, 0, 1u << 22};
  for (uint32_t want : indexes) {
    XnlVectorEntry e;
    ASSERT_EQ(lynxDecodeVectorEntry(&e, &it), 0);
    EXPECT_EQ(e.index, want);
  }
  XnlVectorEntry e;
  EXPECT_EQ(lynxDecodeVectorEntry(&e, &it), LYNX_RET_END_OF_CONTAINER);

  Out out(32);
  XnlVector v4{};
  XnlEncIterator w{};
  ASSERT_EQ(lynxEncodeVectorInit(&out.buf, &v4, &w, 0, 0), 0);
  // Patches the format byte that Init has already written, from 0 to 4. Payloads are now allowed
  // in general, so the refusal further down is due to the clear action.
  lynxVectorChangeDataFormat(&w, 4);
  EXPECT_EQ(static_cast<uint8_t>(out.mem[1]), 4);
  XnlVectorEntry clear{};
  clear.action = LYNX_VECTOR_A_CLEAR_POSITION;
  ASSERT_EQ(lynxEncodeVectorEntryInit(&w, &clear, 0), 0);
  *w.curPos++ = 0;
  EXPECT_EQ(lynxEncodeVectorEntryComplete(&w, 1), LYNX_RET_INVALID_DATA);
  XnlVectorEntry huge{};
  huge.action = LYNX_VECTOR_A_CLEAR_POSITION;
  // Two bits of the four-byte form mark its size and leave 30 for the number, so 2^30 is the first
  // index that cannot be written. The failed entry must leave no bytes behind.
  huge.index = 1u << 30;
  XnlEncIterator w2{};
  ASSERT_EQ(lynxEncodeVectorInit(&out.buf, &v4, &w2, 0, 0), 0);
  char* before = w2.curPos;
  EXPECT_EQ(lynxEncodeVectorEntry(&w2, &huge), LYNX_RET_ENCODING_UNAVAILABLE);
  EXPECT_EQ(w2.curPos, before);
}

TEST(XnlSeriesAndVector, CountsCannotWrap) {
  // Both counts are two bytes wide, so item 65536 would turn them into 0. The buffer has room for
  // 65536 two-byte vector entries, and rows of a format-0 series take none, which rules out lack
  // of space as the cause.
  std::vector<char> mem(8 + 65536 * 2);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlSeries s{};
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeSeriesInit(&b, &s, &it, 0, 0), 0);
  XnlSeriesEntry row{};
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeSeriesItem(&it, &row), 0);
  EXPECT_EQ(lynxEncodeSeriesItem(&it, &row), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeSeriesItemInit(&it, &row, 0), LYNX_RET_TOO_MANY_ITEMS);
  XnlVector v{};
  XnlEncIterator vi{};
  ASSERT_EQ(lynxEncodeVectorInit(&b, &v, &vi, 0, 0), 0);
  XnlVectorEntry e{};
  e.action = LYNX_VECTOR_A_CLEAR_POSITION;
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeVectorEntry(&vi, &e), 0);
  EXPECT_EQ(lynxEncodeVectorEntry(&vi, &e), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeVectorEntryInit(&vi, &e, 0), LYNX_RET_TOO_MANY_ITEMS);
}

}  // namespace

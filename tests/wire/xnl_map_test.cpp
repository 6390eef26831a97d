// Maps: golden headers and entries (keys pre-encoded and from values,
// permission data, deletes, count hints), header parts in place, payloads
// encoded in place, roll-back, limits, and decoding back.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

// Wraps the vector's bytes without copying them, so `b` must outlive the returned buffer. The
// constness is cast away to fit the `char*` field. An empty vector gives a null data pointer and
// length 0, which the entry encoders take as no pre-encoded key at all.
XnlBuffer bufOf(const Bytes& b) {
  return XnlBuffer{static_cast<uint32_t>(b.size()),
                   b.empty() ? nullptr : reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()))};
}

// Value-initialises the entry, so a null `key` or `payload` argument leaves that buffer at length
// 0 with null data. Permission data is never filled in, so an entry flagged
// LYNX_ENTRY_HAS_PERM_DATA carries an empty one.
XnlMapEntry me(uint8_t action, const Bytes* key, const Bytes* payload, uint8_t flags = 0) {
  XnlMapEntry e{};
  e.action = action;
  e.flags = flags;
  if (key) e.key = bufOf(*key);
  if (payload) e.payload = bufOf(*payload);
  return e;
}

// Each row's lambda runs a whole encoding and returns its first error. The bytes it should leave
// are given by hand and are also put through the decoder, so both directions are held to the same
// layout.
TEST(XnlMap, GoldenEncodings) {
  static const Bytes K = text("KEY");
  static const Bytes fl = {0x08, 0x00, 0x00};  // an empty field list payload
  static const Bytes setDefs = {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x44};
  struct Row {
    int line;
    EncodeFn fn;
    Bytes bytes;
    // Set where the encoder asks for more room than it writes. The last row writes 21 bytes but
    // needs 22: 16 come before the count hint, and the header finish asks for 6, enough for a
    // four-byte hint and the two-byte count.
    size_t room = 0;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlMap m{};
         m.keyDataType = LYNX_DT_ASCII_STRING;
         m.dataFormat = 4;
         int rc = lynxEncodeMapInit(b, &m, it, 0, 0);
         // Runs on failure too: a zero second argument rolls the whole map back, so the iterator
         // is closed on either path.
         lynxEncodeMapComplete(it, rc == 0);
         return rc;
       }, {0x00, 0x11, 0x04, 0x00, 0x00}, 9},  // the header finish asks for 6 after 3
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlMap m{};
         // The flags add up to 0x1C. After the key type 0x11 and format 0x04 come the key field id
         // -2 as FF FE, the hint 64 as 80 40 and the entry count 00 02, in that order.
         m.flags = LYNX_MPF_HAS_PER_ENTRY_PERM_DATA | LYNX_MPF_HAS_TOTAL_COUNT_HINT |
                   LYNX_MPF_HAS_KEY_FIELD_ID;
         m.keyDataType = LYNX_DT_ASCII_STRING;
         m.dataFormat = 4;
         m.keyFieldId = -2;
         m.countHint = 64;
         int rc = lynxEncodeMapInit(b, &m, it, 0, 0);
         // A delete carries its action byte and its key, with no payload length. Its own flags are
         // 0, so no permission length is written either, although the map announces per-entry
         // permission data.
         XnlMapEntry del = me(LYNX_MAP_A_DELETE_ENTRY, &K, nullptr);
         if (!rc) rc = lynxEncodeMapEntry(it, &del);
         // The first byte 0x12 holds the entry flags in its high half and the action 2 in its low
         // half. The empty permission data follows as length 00, ahead of the key, and then the
         // payload with its length 03.
         XnlMapEntry add = me(LYNX_MAP_A_ADD_ENTRY, &K, &fl, LYNX_ENTRY_HAS_PERM_DATA);
         if (!rc) rc = lynxEncodeMapEntry(it, &add);
         lynxEncodeMapComplete(it, rc == 0);
         return rc;
       }, {0x1C, 0x11, 0x04, 0xFF, 0xFE, 0x80, 0x40, 0x00, 0x02,
           0x03, 0x03, 'K', 'E', 'Y',
           0x12, 0x00, 0x03, 'K', 'E', 'Y', 0x03, 0x08, 0x00, 0x00}, 0},
      // Set definitions and summary data copied, a key encoded from a value, a payload in place.
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlMap m{};
         m.flags = LYNX_MPF_HAS_SET_DEFS | LYNX_MPF_HAS_SUMMARY_DATA;
         m.keyDataType = LYNX_DT_UINT32;
         m.dataFormat = 4;
         // Because both header parts are given pre-encoded, the init copies them with their
         // lengths 07 and 03 and goes straight on to entries, with no separate completion calls.
         m.setDefinitions = bufOf(setDefs);
         m.summaryData = bufOf(fl);
         int rc = lynxEncodeMapInit(b, &m, it, 0, 0);
         XnlMapEntry e = me(LYNX_MAP_A_UPDATE_ENTRY, nullptr, nullptr);
         uint32_t key = 300;
         // The entry has no pre-encoded key, so the value behind `&key` is encoded: 300 becomes 02
         // 01 2C. The size hint 0 reserves three bytes for the payload length, which is why 8
         // appears as FE 00 08.
         if (!rc) rc = lynxEncodeMapEntryInit(it, &e, &key, 0);
         if (!rc) {
           // The nested list writes straight into the free rest of the map's buffer, through an
           // iterator of its own.
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlFieldList l{};
           l.flags = LYNX_FLF_HAS_SET_DATA | LYNX_FLF_HAS_STANDARD_DATA;
           // The size hint 2 reserves a single length byte for the set data, which is later filled
           // with 04 for the four bytes of the value 7.
           rc = lynxEncodeFieldListInit(&inner, &l, &in, 2);
           if (!rc) rc = lynxSetEncodeInt32_4(&in, 7);
           // Completion must run even after an error, so its result goes into `c` and replaces
           // `rc` only while that is still 0. The first failure is the one reported.
           int c = lynxEncodeFieldListSetDataComplete(&in, rc == 0);
           if (!rc) rc = c;
           lynxEncodeFieldListComplete(&in, rc == 0);
           // The map's iterator knows nothing of the nested writes until this position is handed
           // over. It has to happen before the entry is completed, which takes the payload length
           // from the position.
           it->curPos = in.curPos;
           c = lynxEncodeMapEntryComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeMapComplete(it, rc == 0);
         return rc;
       }, {0x03, 0x02, 0x04, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x44, 0x03, 0x08, 0x00, 0x00,
           0x00, 0x01,
           0x01, 0x02, 0x01, 0x2C, 0xFE, 0x00, 0x08, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}, 0},
      // Header parts in place: set definitions with hint 0, summary with hint 10.
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         // The same two header parts are announced, but their buffers stay null, so the init stops
         // and waits for them to be encoded in place: set definitions first, then the summary.
         XnlMap m{};
         m.flags = LYNX_MPF_HAS_SET_DEFS | LYNX_MPF_HAS_SUMMARY_DATA | LYNX_MPF_HAS_TOTAL_COUNT_HINT;
         m.keyDataType = LYNX_DT_INT32;
         m.dataFormat = 4;
         m.countHint = 16384;
         int rc = lynxEncodeMapInit(b, &m, it, 0, 0);
         if (!rc) {
           EXPECT_EQ(it->state, LYNX_ES_SET_DEFS);
           XnlBuffer blk{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator bi{};
           XnlFieldSetDefEntry e[1] = {{1, LYNX_DT_INT32_4}};
           XnlFieldSetDef d{0, 1, e, XnlBuffer{0, nullptr}};
           rc = lynxEncodeFieldListSetDefInit(&blk, &bi);
           if (!rc) rc = lynxEncodeFieldListSetDef(&d, &bi);
           lynxEncodeFieldListSetDefComplete(&bi, rc == 0);
           it->curPos = bi.curPos;
           // Closes the set definitions, whose two reserved length bytes become 80 07. The 10 is a
           // size hint for the summary that comes next and reserves one length byte for it.
           int c = lynxEncodeMapListSetComplete(it, 10, rc == 0);
           if (!rc) rc = c;
         }
         if (!rc) {
           EXPECT_EQ(it->state, LYNX_ES_SUMMARY);
           XnlBuffer sb{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator si{};
           XnlFieldList l{};
           l.flags = LYNX_FLF_HAS_STANDARD_DATA;
           rc = lynxEncodeFieldListInit(&sb, &l, &si, 0);
           lynxEncodeFieldListComplete(&si, rc == 0);
           it->curPos = si.curPos;
           int c = lynxEncodeMapSummaryComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         if (!rc) {
           EXPECT_EQ(it->state, LYNX_ES_ENTRIES);
         }
         lynxEncodeMapComplete(it, rc == 0);
         return rc;
       }, {0x0B, 0x01, 0x04, 0x80, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x44,
           0x03, 0x08, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00}, 22},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(9), r.bytes);
  }
  // The row with the key field id, hint and permission data is checked field by field as well. It
  // is picked by position, so a row inserted before it would shift the index.
  Exact in(rows[1].bytes);
  XnlMap m{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeMap(&m, &it, &in.buf), 0);
  EXPECT_EQ(m.keyFieldId, -2);
  EXPECT_EQ(m.countHint, 64u);
  EXPECT_EQ(m.count, 2);
  XnlMapEntry e;
  ASSERT_EQ(lynxDecodeMapEntry(&e, &it), 0);
  EXPECT_EQ(e.action, LYNX_MAP_A_DELETE_ENTRY);
  EXPECT_EQ(hex(spanBytes(e.key)), "4B 45 59");
  EXPECT_EQ(e.payload.length, 0u);
  ASSERT_EQ(lynxDecodeMapEntry(&e, &it), 0);
  EXPECT_EQ(e.action, LYNX_MAP_A_ADD_ENTRY);
  EXPECT_EQ(e.flags, LYNX_ENTRY_HAS_PERM_DATA);
  // The flag is reported although the permission data is empty: its length byte 00 was present on
  // the wire.
  EXPECT_EQ(e.permissionData.length, 0u);
  EXPECT_EQ(hex(spanBytes(e.payload)), "08 00 00");
  // The header announced two entries, so a third read reports the end instead of touching the
  // buffer.
  EXPECT_EQ(lynxDecodeMapEntry(&e, &it), LYNX_RET_END_OF_CONTAINER);
}

// The two top bits of the first byte choose the width: 00 one byte, 10 two, 01 three and 11 four,
// leaving 6, 14, 22 or 30 bits for the value. The rows sit on both sides of each change, such as
// 63 as 3F and 64 as 80 40.
TEST(XnlMap, CountHintForms) {
  struct Row {
    int line;
    uint32_t hint;
    Bytes bytes;
  };
  const Row rows[] = {
      {__LINE__, 0, {0x00}},
      {__LINE__, 63, {0x3F}},
      {__LINE__, 64, {0x80, 0x40}},
      {__LINE__, 16383, {0xBF, 0xFF}},
      {__LINE__, 16384, {0x40, 0x40, 0x00}},
      {__LINE__, 4194303, {0x7F, 0xFF, 0xFF}},
      {__LINE__, 4194304, {0xC0, 0x40, 0x00, 0x00}},
      {__LINE__, (1u << 30) - 1, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlMap m{};
    m.flags = LYNX_MPF_HAS_TOTAL_COUNT_HINT;
    m.countHint = r.hint;
    Out out(16);
    XnlEncIterator it{};
    ASSERT_EQ(lynxEncodeMapInit(&out.buf, &m, &it, 0, 0), 0);
    lynxEncodeMapComplete(&it, 1);
    // Flag 0x08 with key type and format 0, then the hint, then an entry count of 0.
    Bytes want = cat({{0x08, 0x00, 0x00}, r.bytes, {0x00, 0x00}});
    EXPECT_EQ(hex(out.upTo(it.curPos)), hex(want));
    Exact in(want);
    XnlMap back{};
    XnlDecIterator d{};
    ASSERT_EQ(lynxDecodeMap(&back, &d, &in.buf), 0);
    EXPECT_EQ(back.countHint, r.hint);
  }
  XnlMap m{};
  m.flags = LYNX_MPF_HAS_TOTAL_COUNT_HINT;
  // One above the largest hint: it needs 31 bits, and the widest form has 30.
  m.countHint = 1u << 30;
  Out out(16);
  XnlEncIterator it{};
  EXPECT_EQ(lynxEncodeMapInit(&out.buf, &m, &it, 0, 0), LYNX_RET_ENCODING_UNAVAILABLE);
  // Five bytes with flag 0x08 leave no room for the hint and the count.
  Exact five(Bytes{0x08, 0x11, 0x04, 0x00, 0x00});
  XnlDecIterator d{};
  EXPECT_EQ(lynxDecodeMap(&m, &d, &five.buf), LYNX_RET_INCOMPLETE_DATA);
}

// Walks through refusals on several iterators and checks after them that the position, and where
// it matters the state, still lets the caller carry on or roll back.
TEST(XnlMap, EntryFailuresAndRollBack) {
  static const Bytes K = text("K");
  Out out(300);
  XnlMap m{};
  m.flags = LYNX_MPF_HAS_SUMMARY_DATA;
  m.keyDataType = LYNX_DT_ASCII_STRING;
  m.dataFormat = 4;
  XnlEncIterator it{};
  // The fourth argument is the summary's size hint, and it decides how many length bytes are
  // reserved before the summary is written.
  ASSERT_EQ(lynxEncodeMapInit(&out.buf, &m, &it, 10, 0), 0);
  EXPECT_EQ(it.state, LYNX_ES_SUMMARY);
  EXPECT_EQ(it.curPos, out.buf.data + 4);  // one length byte reserved for hint 10
  it.curPos += 200;                        // a summary too long for it
  EXPECT_EQ(lynxEncodeMapSummaryComplete(&it, 1), LYNX_RET_BUFFER_TOO_SMALL);
  // Completing with 0 moves the position back to the start of the buffer, dropping the header
  // along with the summary.
  lynxEncodeMapComplete(&it, 0);
  EXPECT_EQ(it.curPos, out.buf.data);

  Out o2(300);
  XnlEncIterator i2{};
  ASSERT_EQ(lynxEncodeMapInit(&o2.buf, &m, &i2, 0, 0), 0);
  EXPECT_EQ(i2.curPos, o2.buf.data + 5);  // two bytes reserved for hint 0
  // Moving the position stands in for writing a summary. The 200 fits now, since two reserved
  // bytes can hold it as 80 C8.
  i2.curPos += 200;
  ASSERT_EQ(lynxEncodeMapSummaryComplete(&i2, 1), 0);
  EXPECT_EQ(hex(o2.first(5)), "02 11 04 80 C8");
  EXPECT_EQ(i2.state, LYNX_ES_ENTRIES);
  // A key neither pre-encoded nor given as a value: -1, nothing left behind.
  char* before = i2.curPos;
  XnlMapEntry noKey = me(LYNX_MAP_A_ADD_ENTRY, nullptr, nullptr);
  EXPECT_EQ(lynxEncodeMapEntry(&i2, &noKey), LYNX_RET_FAILURE);
  EXPECT_EQ(i2.curPos, before);
  // Unlike the one-call form, a failed init leaves the iterator in a state that accepts only
  // completion. The completion with 0 below returns it to taking entries, as the next successful
  // init shows.
  EXPECT_EQ(lynxEncodeMapEntryInit(&i2, &noKey, nullptr, 0), LYNX_RET_FAILURE);
  EXPECT_EQ(i2.state, LYNX_ES_COMPLETE_ONLY);
  lynxEncodeMapEntryComplete(&i2, 0);
  EXPECT_EQ(i2.curPos, before);
  // A delete entry given payload bytes: -28, state 14.
  XnlMapEntry del = me(LYNX_MAP_A_DELETE_ENTRY, &K, nullptr);
  ASSERT_EQ(lynxEncodeMapEntryInit(&i2, &del, nullptr, 0), 0);
  *i2.curPos++ = 1;
  EXPECT_EQ(lynxEncodeMapEntryComplete(&i2, 1), LYNX_RET_INVALID_DATA);
  EXPECT_EQ(i2.state, LYNX_ES_COMPLETE_ONLY);
  // Key types without an entry encoder.
  XnlMap bad = m;
  bad.flags = 0;
  bad.keyDataType = LYNX_DT_INT32_4;
  Out o3(64);
  XnlEncIterator i3{};
  // The map itself opens with this key type. The refusal comes at the first entry whose key has to
  // be encoded from a value.
  ASSERT_EQ(lynxEncodeMapInit(&o3.buf, &bad, &i3, 0, 0), 0);
  int32_t k = 1;
  EXPECT_EQ(lynxEncodeMapEntryInit(&i3, &noKey, &k, 0), LYNX_RET_UNSUPPORTED_DATA_TYPE);
  // A buffer key from a value takes the u15 form.
  XnlMap sk = m;
  sk.flags = 0;
  Out o4(400);
  XnlEncIterator i4{};
  ASSERT_EQ(lynxEncodeMapInit(&o4.buf, &sk, &i4, 0, 0), 0);
  Bytes key200(200, 'k');
  XnlBuffer kv = bufOf(key200);
  ASSERT_EQ(lynxEncodeMapEntryInit(&i4, &noKey, &kv, 0), 0);
  EXPECT_EQ(i4.state, LYNX_ES_ENTRY_OPEN);
  ASSERT_EQ(lynxEncodeMapEntryComplete(&i4, 1), 0);
  // Offset 5 skips the three header bytes and the two-byte entry count. Then come the action byte
  // 02 and the key length 200 as 80 C8.
  EXPECT_EQ(hex(o4.mem.data() + 5, 3), "02 80 C8");
  // Changes the format byte already written at offset 2 and also the caller's own struct. The
  // iterator therefore keeps a pointer to `sk`, which must live as long as the iterator is used.
  lynxMapChangeDataFormat(&i4, 5);
  EXPECT_EQ(static_cast<uint8_t>(o4.mem[2]), 5);
  EXPECT_EQ(sk.dataFormat, 5);
  // Oversized parts are refused.
  Bytes bigPayload(65536, 1);
  XnlMapEntry bp = me(LYNX_MAP_A_ADD_ENTRY, &K, &bigPayload);
  char* here = i4.curPos;
  EXPECT_EQ(lynxEncodeMapEntry(&i4, &bp), LYNX_RET_ENCODING_UNAVAILABLE);
  EXPECT_EQ(i4.curPos, here);
}

TEST(XnlMap, TheEntryCountCannotWrap) {
  static const Bytes K = text("");
  XnlMap m{};
  m.keyDataType = LYNX_DT_BUFFER;
  m.dataFormat = 0;  // entries carry no payload: two bytes each
  // Five header bytes and room for 65536 entries, so the last one is refused for the count and not
  // for lack of space.
  std::vector<char> mem(5 + 65536 * 2);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeMapInit(&b, &m, &it, 0, 0), 0);
  XnlMapEntry e = me(LYNX_MAP_A_ADD_ENTRY, &K, nullptr);
  // `me` left the data pointer null, which would mean that no key was given. Any non-null address
  // with length 0 makes it a present but empty key.
  e.key.data = mem.data();  // an empty, pre-encoded key
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeMapEntry(&it, &e), 0);
  EXPECT_EQ(lynxEncodeMapEntry(&it, &e), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeMapEntryInit(&it, &e, nullptr, 0), LYNX_RET_TOO_MANY_ITEMS);
  // The refused entries have not spoiled the map: it still completes, and the header holds the
  // full 16-bit count of 65535.
  lynxEncodeMapComplete(&it, 1);
  XnlBuffer enc{static_cast<uint32_t>(it.curPos - mem.data()), mem.data()};
  XnlDecIterator d{};
  XnlMap back{};
  ASSERT_EQ(lynxDecodeMap(&back, &d, &enc), 0);
  EXPECT_EQ(back.count, 65535);
}

}  // namespace

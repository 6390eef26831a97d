// Field lists: golden encodings (standard entries, info block, set data copied
// and in place), decoding back, set-definition blocks and databases, roll-back
// of failed entries, the entry count limit and the unchecked field encoders.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

// Wraps `value` without copying it, so the bytes must outlive the entry and every encode call that
// reads it. With no value the zeroed entry keeps length 0 and null data, which suits calls that
// take the value separately or write a blank.
XnlFieldEntry fe(int16_t id, const Bytes* value = nullptr) {
  XnlFieldEntry e{};
  e.fieldId = id;
  if (value)
    e.value = XnlBuffer{static_cast<uint32_t>(value->size()),
                        reinterpret_cast<char*>(const_cast<uint8_t*>(value->data()))};
  return e;
}

// Definition 0: (22, INT32_2), (25, REAL64_RB).
struct SetDefs {
  // Entry order is the order of the values in the set data, because the wire carries no field ids
  // there. `def` points into this same object, so a copy of a SetDefs would still refer to the
  // original's arrays.
  XnlFieldSetDefEntry entries[2] = {{22, LYNX_DT_INT32_2}, {25, LYNX_DT_REAL64_RB}};
  XnlFieldSetDef def{0, 2, entries, XnlBuffer{0, nullptr}};
  XnlLocalFieldListSetDb db{};
  // The slot index has to equal the definition's set id, here 0, since a lookup goes by slot.
  SetDefs() { db.definitions[0] = &def; }
};

// Each row runs a whole encode and returns its code. The bytes it should give are then also used
// as decoder input, so one row pins both directions.
TEST(XnlFieldList, GoldenEncodings) {
  struct Row {
    int line;
    EncodeFn fn;
    Bytes bytes;
    // Buffer size for encoders that ask for more space up front than they end up using.
    size_t room = 0;  // 0: exactly the bytes
  };
  // 300 is past what a one-byte length can hold, so its length is written as FE 01 2C.
  Bytes v300(300, 'v');
  // 254 is the smallest length that needs the long form: as a single byte it would be FE, which is
  // the marker for a 16-bit length. It goes out as FE 00 FE.
  Bytes v254(254, 'w');
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_STANDARD_DATA;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         // A failed init is still closed, with 0 for failure, and the init code is returned so
         // that the result of Complete cannot hide it.
         if (rc) { lynxEncodeFieldListComplete(it, 0); return rc; }
         return lynxEncodeFieldListComplete(it, 1);
       }, {0x08, 0x00, 0x00}},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         EXPECT_EQ(it->state, LYNX_ES_COMPLETE_ONLY);  // no entries can follow
         if (rc) { lynxEncodeFieldListComplete(it, 0); return rc; }
         return lynxEncodeFieldListComplete(it, 1);
       }, {0x00}},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         // The flags combine to 09. The info block follows as its length 03, the dictionary id 01
         // and the list number 00 05, and after that comes the entry count 00 02.
         l.flags = LYNX_FLF_HAS_FIELD_LIST_INFO | LYNX_FLF_HAS_STANDARD_DATA;
         l.dictionaryId = 1;
         l.fieldListNumber = 5;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         XnlFieldEntry e = fe(22);
         // 300 is written in the fewest bytes that hold it, 01 2C, so the entry length is 02 and
         // not 04.
         int32_t v = 300;
         if (!rc) rc = lynxEncodeFieldListField(it, &e, LYNX_DT_INT32, &v);
         // A blank entry is just its id and a zero length, FF FF 00, yet it counts as an entry.
         XnlFieldEntry blank = fe(-1);
         if (!rc) rc = lynxEncodeFieldListFieldAsBlank(it, &blank);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, {0x09, 0x03, 0x01, 0x00, 0x05, 0x00, 0x02, 0x00, 0x16, 0x02, 0x01, 0x2C, 0xFF, 0xFF, 0x00}},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_FIELD_LIST_INFO;
         // 100 needs two bytes although it is below 128: the one-byte form is signed over 7 bits,
         // where hex 64 would read as -28. The high bit marks the two-byte form, giving 80 64.
         l.dictionaryId = 100;
         l.fieldListNumber = -2;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, {0x01, 0x04, 0x80, 0x64, 0xFF, 0xFE}},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_FIELD_LIST_INFO;
         // In the two-byte form -100 is a signed 15-bit number, 7F9C, with the high bit set as the
         // marker: FF 9C.
         l.dictionaryId = -100;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, {0x01, 0x04, 0xFF, 0x9C, 0x00, 0x00}},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_FIELD_LIST_INFO;
         // -1 fits the one-byte form as 7F, so the info length drops to 3.
         l.dictionaryId = -1;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, {0x01, 0x03, 0x7F, 0x00, 0x00}, 6},  // the info block asks for 5 after the flags
      {__LINE__, [&v300](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_STANDARD_DATA;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         // The pre-encoded call takes the value from the entry itself and copies it as it stands,
         // behind a length it works out from the span.
         XnlFieldEntry e = fe(22, &v300);
         if (!rc) rc = lynxEncodeFieldListFieldPreEncoded(it, &e);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, cat({{0x08, 0x00, 0x01, 0x00, 0x16, 0xFE, 0x01, 0x2C}, Bytes(300, 'v')})},
      {__LINE__, [&v254](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_STANDARD_DATA;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         XnlFieldEntry e = fe(1);
         // For a buffer type the value pointer must lead to an XnlBuffer, not to the characters.
         XnlBuffer v{254, reinterpret_cast<char*>(v254.data())};
         if (!rc) rc = lynxEncodeFieldListField(it, &e, LYNX_DT_BUFFER, &v);
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, cat({{0x08, 0x00, 0x01, 0x00, 0x01, 0xFE, 0x00, 0xFE}, Bytes(254, 'w')})},
      // An in-place value: a nested field list inside an entry.
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlFieldList l{};
         l.flags = LYNX_FLF_HAS_STANDARD_DATA;
         int rc = lynxEncodeFieldListInit(b, &l, it, 0);
         XnlFieldEntry e = fe(7);
         // A size hint of 0 means the length is not known yet, so the three-byte form is reserved.
         // It stays that wide after completion: FE 00 07, though 7 would fit in one byte.
         if (!rc) rc = lynxEncodeFieldListFieldInit(it, &e, 0);
         if (!rc) {
           // The inner list gets what is left of the outer buffer, starting at the outer cursor,
           // so it is built in its final place and cannot pass the outer end.
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlFieldList il{};
           il.flags = LYNX_FLF_HAS_STANDARD_DATA;
           rc = lynxEncodeFieldListInit(&inner, &il, &in, 0);
           XnlFieldEntry ie = fe(2);
           // 13 bytes stand before this value's length byte. The encoder asks for 3 more, which
           // makes 16, but 3 takes a length and one value byte, so 15 are written.
           uint16_t en = 3;
           if (!rc) rc = lynxEncodeFieldListField(&in, &ie, LYNX_DT_ENUM, &en);
           lynxEncodeFieldListComplete(&in, rc == 0);
           // The outer iterator knows nothing of the inner one. Its cursor must be moved past the
           // nested list before the entry is completed, because the entry length, here 7, is
           // measured up to it.
           it->curPos = in.curPos;
           // Called on failure too, so the entry is closed either way. Its own code is kept only
           // when nothing failed earlier.
           int c = lynxEncodeFieldListFieldComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeFieldListComplete(it, rc == 0);
         return rc;
       }, {0x08, 0x00, 0x01, 0x00, 0x07, 0xFE, 0x00, 0x07, 0x08, 0x00, 0x01, 0x00, 0x02, 0x01, 0x03}, 16},  // an enum asks for 3
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The trace carries the row's source line, so a failure names the row.
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(4), r.bytes);
  }
}

TEST(XnlFieldList, DecodesInfoAndEntries) {
  // Info length 04 covers FF 9C for -100 and 00 05. After the count come an entry with the short
  // length 02 and one with the long length FF 00 01.
  Exact in(Bytes{0x09, 0x04, 0xFF, 0x9C, 0x00, 0x05, 0x00, 0x02, 0x00, 0x16, 0x02, 0x01, 0x2C, 0xFF,
                 0xFF, 0xFF, 0x00, 0x01, 0x41});
  XnlFieldList l{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, nullptr, nullptr, &in.buf), 0);
  EXPECT_EQ(l.dictionaryId, -100);
  EXPECT_EQ(l.fieldListNumber, 5);
  EXPECT_EQ(l.count, 2);
  EXPECT_EQ(it.entryCount, 2);
  XnlFieldEntry e;
  ASSERT_EQ(lynxDecodeField(&e, &it), 0);
  EXPECT_EQ(e.fieldId, 22);
  EXPECT_EQ(hex(spanBytes(e.value)), "01 2C");
  ASSERT_EQ(lynxDecodeField(&e, &it), 0);  // 0xFF takes the three-byte length form
  EXPECT_EQ(e.fieldId, -1);
  EXPECT_EQ(hex(spanBytes(e.value)), "41");
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_END_OF_CONTAINER);
  // Asking again after the end gives the same answer, so a caller's loop may safely call once too
  // often.
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_END_OF_CONTAINER);
  // A longer info block is skipped; a shorter one is refused.
  Exact longer(Bytes{0x01, 0x05, 0x01, 0x00, 0x05, 0xAA, 0xBB});
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, nullptr, nullptr, &longer.buf), 0);
  // With neither standard nor set data flagged there is nothing to iterate, which the decoder
  // shows by a null cursor. The info length 5 covers the extra AA BB.
  EXPECT_EQ(it.curPos, nullptr);
  // Length 2 leaves one byte after the dictionary id, but the list number needs two.
  Exact shorter(Bytes{0x01, 0x02, 0x01, 0x00});
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, nullptr, nullptr, &shorter.buf), LYNX_RET_INCOMPLETE_DATA);
  Exact empty(Bytes{});
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, nullptr, nullptr, &empty.buf), LYNX_RET_INCOMPLETE_DATA);
}

// Set data of definition 0 followed by two standard entries.
const Bytes kSetDataList = {0x0A, 0x05, 0x00, 0x05, 0x0E, 0x00, 0x64, 0x00,
                            0x02, 0x00, 0x01, 0x01, 0x07, 0x00, 0x02, 0x00};

// Builds the same list in two ways: by handing over finished set data, or by writing each set
// value straight into the buffer. Set id 0 is implied, as the set id flag is not raised.
int encodeSetData(XnlBuffer* b, XnlEncIterator* it, bool inPlace) {
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_SET_DATA | LYNX_FLF_HAS_STANDARD_DATA;
  // 00 05 is the two-byte integer 5. 0E 00 64 is the real: hint 14, then the value 100 in two
  // bytes.
  static const uint8_t pre[] = {0x00, 0x05, 0x0E, 0x00, 0x64};
  // Leaving `setData` empty is what selects the in-place path: init then stops in the set data
  // state and waits for the values.
  if (!inPlace) l.setData = XnlBuffer{5, reinterpret_cast<char*>(const_cast<uint8_t*>(pre))};
  // The final 5 is the size hint for the set data, whose length then takes the single byte 05.
  int rc = lynxEncodeFieldListInit(b, &l, it, 5);
  if (!rc && inPlace) {
    EXPECT_EQ(it->state, LYNX_ES_SET_DATA);
    XnlReal r{0, 14, 100};
    // These encoders take no field id. The values must follow the order of definition 0, or a
    // reader would assign them to the wrong fields.
    rc = lynxSetEncodeInt32_2(it, 5);
    if (!rc) rc = lynxSetEncodeReal64_rb(it, &r);
    // Must come before the first standard entry: it fills in the length of the set data and moves
    // the iterator on to entries.
    int c = lynxEncodeFieldListSetDataComplete(it, rc == 0);
    if (!rc) rc = c;
  }
  XnlFieldEntry a = fe(1), z = fe(2);
  uint32_t seven = 7;
  if (!rc) rc = lynxEncodeFieldListField(it, &a, LYNX_DT_UINT32, &seven);
  if (!rc) rc = lynxEncodeFieldListFieldAsBlank(it, &z);
  lynxEncodeFieldListComplete(it, rc == 0);
  return rc;
}

TEST(XnlFieldList, SetDataInPlaceAndCopied) {
  expectGolden([](XnlBuffer* b, XnlEncIterator* it) { return encodeSetData(b, it, true); },
               kSetDataList);
  expectGolden([](XnlBuffer* b, XnlEncIterator* it) { return encodeSetData(b, it, false); },
               kSetDataList);
  SetDefs defs;
  Exact in(kSetDataList);
  XnlFieldList l{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, nullptr, &defs.db, &in.buf), 0);
  // Two set entries plus two standard ones. The list's own count on the wire covers only the
  // latter.
  EXPECT_EQ(it.entryCount, 4);
  EXPECT_EQ(it.setEntryCount, 2);
  // The decoded list refers to the caller's definition and not to a copy, so the database has to
  // stay alive as long as the list is used.
  EXPECT_EQ(l.setDef, &defs.def);
  struct Want {
    int16_t id;
    const char* value;
  };
  // Set entries come out first and take their ids, 22 and 25, from the definition. The standard
  // entries follow with ids read from the wire.
  const Want want[] = {{22, "00 05"}, {25, "0E 00 64"}, {1, "07"}, {2, ""}};
  for (const Want& w : want) {
    XnlFieldEntry e;
    ASSERT_EQ(lynxDecodeField(&e, &it), 0);
    EXPECT_EQ(e.fieldId, w.id);
    EXPECT_EQ(hex(spanBytes(e.value)), w.value);
  }
  XnlFieldEntry e;
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_END_OF_CONTAINER);
  // The walk needs the definition database to split the set data, hence a lambda here.
  expectDecodesAndRefusesPrefixes(
      [&defs](const XnlBuffer* b) {
        xnlwalk::Result r;
        xnlwalk::walkFieldList(b, &defs.db, 0, &r);
        return r.first;
      },
      kSetDataList);
}

TEST(XnlFieldList, SetDefinitionLookups) {
  SetDefs defs;
  XnlFieldList l{};
  XnlDecIterator it{};
  // Set id 3 with set data only: no such local definition.
  Exact three(Bytes{0x06, 0x03, 0x00, 0x01});
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, nullptr, &defs.db, &three.buf),
            LYNX_RET_FIELD_SET_DEF_MISSING);
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, nullptr, nullptr, &three.buf),
            LYNX_RET_FIELD_SET_DEF_MISSING);
  // Flags 06 mean set data with an explicit set id, here hex 14 for 20. With no standard data
  // flagged, the set data has no length field and runs to the end of the buffer.
  Exact twenty(Bytes{0x06, 0x14, 0x00, 0x01});
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, nullptr, &defs.db, &twenty.buf),
            LYNX_RET_FIELD_SET_DEF_MISSING);
  XnlFieldSetDefEntry ge[1] = {{9, LYNX_DT_INT32_2}};
  XnlFieldSetDef gdef{20, 1, ge, XnlBuffer{0, nullptr}};
  // `maxSetId` is inclusive, so a table reaching id 20 needs 21 slots. The unused ones stay null.
  XnlFieldSetDef* table[21] = {};
  table[20] = &gdef;
  XnlGlobalFieldListSetDb global{20, table};
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, &global, nullptr, &twenty.buf), 0);
  XnlFieldEntry e;
  ASSERT_EQ(lynxDecodeField(&e, &it), 0);
  EXPECT_EQ(e.fieldId, 9);
  EXPECT_EQ(hex(spanBytes(e.value)), "00 01");
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_END_OF_CONTAINER);
  // Slot 20 is still filled, but the limit now excludes it, so the limit decides before the table
  // is read.
  global.maxSetId = 19;
  EXPECT_EQ(lynxDecodeFieldList(&l, &it, &global, nullptr, &twenty.buf),
            LYNX_RET_FIELD_SET_DEF_MISSING);
  // Set data shorter than its definition: the entry is refused, not read on.
  Exact shortSet(Bytes{0x0A, 0x01, 0x00, 0x00, 0x00});
  // Decoding the list succeeds because set values are first read entry by entry. INT32_2 takes two
  // bytes and the set data length is 1.
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, nullptr, &defs.db, &shortSet.buf), 0);
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_INCOMPLETE_DATA);
  // A set-defined type without an entry decoder.
  XnlFieldSetDefEntry bad[1] = {{1, 30}};
  XnlFieldSetDef badDef{0, 1, bad, XnlBuffer{0, nullptr}};
  XnlLocalFieldListSetDb db{};
  db.definitions[0] = &badDef;
  Exact one(Bytes{0x02, 0x05});
  // Type 30 likewise passes the list decode and is refused when the entry is read.
  ASSERT_EQ(lynxDecodeFieldList(&l, &it, nullptr, &db, &one.buf), 0);
  EXPECT_EQ(lynxDecodeField(&e, &it), LYNX_RET_UNSUPPORTED_DATA_TYPE);
}

TEST(XnlFieldList, SetDefinitionBlocks) {
  // Caller-filled database with slots 2 and 7, encoded in slot order.
  XnlFieldSetDefEntry e2[2] = {{22, LYNX_DT_INT32_2}, {25, LYNX_DT_REAL64_RB}};
  XnlFieldSetDefEntry e7[1] = {{-1, LYNX_DT_INT32}};
  XnlFieldSetDef d2{2, 2, e2, XnlBuffer{0, nullptr}};
  XnlFieldSetDef d7{7, 1, e7, XnlBuffer{0, nullptr}};
  XnlLocalFieldListSetDb db{};
  // Filled as 7 then 2 to show that slot order, not filling order, decides the output.
  // `definitionCount` stays 0 here, yet the block says 02, so the encoder goes by the slots.
  db.definitions[7] = &d7;
  db.definitions[2] = &d2;
  // After the leading 00 and the count 02, each definition is its id, its entry count, and three
  // bytes per entry: field id and type. 00 16 42 is field 22 with INT32_2.
  const Bytes block = {0x00, 0x02, 0x02, 0x02, 0x00, 0x16, 0x42, 0x00,
                       0x19, 0x4B, 0x07, 0x01, 0xFF, 0xFF, 0x01};
  expectGolden(
      [&db](XnlBuffer* b, XnlEncIterator* it) {
        int rc = lynxEncodeFieldListSetDefinitionsDb(b, &db, it);
        // This call has no Complete step to roll back with, so the lambda returns the cursor to
        // the start itself.
        if (rc) it->curPos = b->data;
        return rc;
      },
      block);
  expectGolden(
      [&](XnlBuffer* b, XnlEncIterator* it) {
        // The stepwise calls write definitions in the order given, so `d2` has to come before `d7`
        // to match the database encoder.
        int rc = lynxEncodeFieldListSetDefInit(b, it);
        if (!rc) rc = lynxEncodeFieldListSetDef(&d2, it);
        if (!rc) rc = lynxEncodeFieldListSetDef(&d7, it);
        lynxEncodeFieldListSetDefComplete(it, rc == 0);
        if (rc) it->curPos = b->data;
        return rc;
      },
      block);
  Exact in(block);
  // The count can be read without a database and without decoding the definitions.
  uint8_t count = 0;
  ASSERT_EQ(lynxDecodeFieldListSetDefinitionCount(&in.buf, &count), 0);
  EXPECT_EQ(count, 2);
  XnlLocalFieldListSetDb back{};
  ASSERT_EQ(lynxDecodeFieldListSetDefinitionsDb(&back, &in.buf), 0);
  EXPECT_EQ(back.definitionCount, 2);
  ASSERT_NE(back.definitions[2], nullptr);
  EXPECT_EQ(back.definitions[2]->entries[1].fieldId, 25);
  EXPECT_EQ(back.definitions[2]->entries[1].dataType, LYNX_DT_REAL64_RB);
  EXPECT_EQ(back.definitions[7]->entries[0].fieldId, -1);
  // The decoded database re-encodes from its wire spans to the same bytes.
  Out out(block.size());
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFieldListSetDefinitionsDb(&out.buf, &back, &it), 0);
  EXPECT_EQ(hex(out.upTo(it.curPos)), hex(block));
  // Every prefix of the block is refused.
  for (size_t n = 0; n < block.size(); ++n) {
    Exact p(block.data(), n);
    // A new database per prefix, because a failed decode keeps the definitions it had finished.
    XnlLocalFieldListSetDb d{};
    EXPECT_LT(lynxDecodeFieldListSetDefinitionsDb(&d, &p.buf), 0) << n;
  }
  struct Row {
    int line;
    Bytes in;
    int want;
  };
  // A count of 0 is an error, as are 16 definitions and set id 16. Set 1 given twice is a
  // duplicate even though it has no entries. The last row announces two entries but holds the
  // bytes of one.
  const Row rows[] = {
      {__LINE__, {}, LYNX_RET_INCOMPLETE_DATA},
      {__LINE__, {0x00, 0x00}, LYNX_RET_FIELD_SET_DEF_MISSING},
      {__LINE__, {0x00, 0x10}, LYNX_RET_TOO_MANY_SET_DEFS},
      {__LINE__, {0x00, 0x02, 0x01, 0x00, 0x01, 0x00}, LYNX_RET_DUPLICATE_SET_DEF},
      {__LINE__, {0x00, 0x01, 0x10, 0x00}, LYNX_RET_SET_ID_TOO_LARGE},
      {__LINE__, {0x00, 0x01, 0x01, 0x02, 0x00, 0x01, 0x01}, LYNX_RET_INCOMPLETE_DATA},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact p(r.in);
    XnlLocalFieldListSetDb d{};
    EXPECT_EQ(lynxDecodeFieldListSetDefinitionsDb(&d, &p.buf), r.want);
  }
  Exact zero(Bytes{});
  // The count call reports an empty buffer as no definitions, while the full decode calls it
  // incomplete.
  EXPECT_EQ(lynxDecodeFieldListSetDefinitionCount(&zero.buf, &count),
            LYNX_RET_FIELD_SET_DEF_MISSING);
  Exact one(Bytes{0});
  EXPECT_EQ(lynxDecodeFieldListSetDefinitionCount(&one.buf, &count), LYNX_RET_INCOMPLETE_DATA);
  // A failure keeps the definitions decoded before it, and no half-made one.
  Exact partial(Bytes{0x00, 0x02, 0x01, 0x01, 0x00, 0x05, 0x01, 0x03, 0x05, 0x00, 0x00});
  // Set 1 is whole, with one entry, 00 05 01. Set 3 announces five entries and has two bytes of
  // the first.
  XnlLocalFieldListSetDb d{};
  EXPECT_EQ(lynxDecodeFieldListSetDefinitionsDb(&d, &partial.buf), LYNX_RET_INCOMPLETE_DATA);
  EXPECT_NE(d.definitions[1], nullptr);
  EXPECT_EQ(d.definitions[3], nullptr);
  EXPECT_EQ(d.definitionCount, 1);
}

TEST(XnlFieldList, PoolFillsBeforeItsEnd) {
  // 15 definitions of 255 entries each cannot fit the 1024-byte pool.
  Bytes block{0x00, 0x0F};
  // A decoded entry holds a 16-bit id and a type, at least 3 bytes, so two definitions already
  // need 1530. The block itself is complete, so the refusal comes from the pool and not from short
  // input.
  for (int id = 0; id < 15; ++id) {
    block.push_back(static_cast<uint8_t>(id));
    block.push_back(0xFF);
    for (int k = 0; k < 255; ++k) block.insert(block.end(), {0x00, 0x01, LYNX_DT_INT32_1});
  }
  Exact in(block);
  XnlLocalFieldListSetDb d{};
  EXPECT_EQ(lynxDecodeFieldListSetDefinitionsDb(&d, &in.buf), LYNX_RET_SET_DEF_DB_FULL);
  EXPECT_LE(d.poolNext - d.pool, LYNX_SET_DEF_POOL);
}

TEST(XnlFieldList, FailedEntriesRollBack) {
  Out out(64);
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFieldListInit(&out.buf, &l, &it, 0), 0);
  XnlFieldEntry e = fe(5);
  ASSERT_EQ(lynxEncodeFieldListFieldInit(&it, &e, 10), 0);
  lynxSetEncodeInt32(&it, 99);
  // Saved before completion as the place to return to: the start of the entry's id, not of its
  // value.
  char* before = it.entryStart;
  ASSERT_EQ(lynxEncodeFieldListFieldComplete(&it, 0), 0);
  EXPECT_EQ(it.curPos, before);
  EXPECT_EQ(it.entryCount, 0);
  // Dropping one entry leaves the list open for more, and the completing call reports success.
  EXPECT_EQ(it.state, LYNX_ES_ENTRIES);
  // A type without an entry encoder and a set type are refused with -16.
  int32_t v = 1;
  EXPECT_EQ(lynxEncodeFieldListField(&it, &e, 30, &v), LYNX_RET_UNSUPPORTED_DATA_TYPE);
  EXPECT_EQ(lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32_4, &v), LYNX_RET_UNSUPPORTED_DATA_TYPE);
  // Neither refusal leaves an id behind, so the list can go on from here.
  EXPECT_EQ(it.curPos, before);
  // A value that outgrows its one-byte reserved length: -12, state 14.
  Out big(400);
  XnlEncIterator it2{};
  ASSERT_EQ(lynxEncodeFieldListInit(&big.buf, &l, &it2, 0), 0);
  ASSERT_EQ(lynxEncodeFieldListFieldInit(&it2, &e, 1), 0);
  // Moves the cursor as if 254 bytes had been written; their content does not matter. 254 cannot
  // go into one byte, since FE is the long-form marker.
  it2.curPos += 254;
  EXPECT_EQ(lynxEncodeFieldListFieldComplete(&it2, 1), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(it2.state, LYNX_ES_COMPLETE_ONLY);
  lynxEncodeFieldListComplete(&it2, 0);
  // Failing the whole list goes back past the flags and count to the start of the buffer.
  EXPECT_EQ(it2.curPos, big.buf.data);
  // Set data abandoned: back at its length field, state 14, then the whole list.
  Out sd(64);
  XnlFieldList sl{};
  sl.flags = LYNX_FLF_HAS_SET_DATA | LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it3{};
  ASSERT_EQ(lynxEncodeFieldListInit(&sd.buf, &sl, &it3, 0), 0);
  // Taken while the set data is open, when the mark still holds the position of its length field.
  char* lengthField = it3.containerMark.pos;
  lynxSetEncodeInt32_4(&it3, 1);
  ASSERT_EQ(lynxEncodeFieldListSetDataComplete(&it3, 0), 0);
  EXPECT_EQ(it3.curPos, lengthField);
  // Unlike a dropped entry, dropped set data ends the list: completing it is all that is left.
  EXPECT_EQ(it3.state, LYNX_ES_COMPLETE_ONLY);
  lynxEncodeFieldListComplete(&it3, 0);
  EXPECT_EQ(it3.curPos, sd.buf.data);
}

TEST(XnlFieldList, TheEntryCountCannotWrap) {
  // 65535 entries fill the 16-bit count; the next is refused with nothing written.
  std::vector<char> mem(3 + 65536 * 3);
  // The memory holds 3 header bytes and 65536 blank entries of 3 bytes, one more than the count
  // allows, so the next blank is not refused for lack of space.
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFieldListInit(&b, &l, &it, 0), 0);
  XnlFieldEntry e = fe(1);
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeFieldListFieldAsBlank(&it, &e), 0);
  char* end = it.curPos;
  int32_t v = 1;
  EXPECT_EQ(lynxEncodeFieldListFieldAsBlank(&it, &e), LYNX_RET_TOO_MANY_ITEMS);
  // Just 3 bytes are left and this entry needs at least 4, so the count is checked before the
  // space.
  EXPECT_EQ(lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32, &v), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeFieldListFieldPreEncoded(&it, &e), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeFieldListFieldInit(&it, &e, 0), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(it.curPos, end);
  lynxEncodeFieldListComplete(&it, 1);
  XnlBuffer enc{static_cast<uint32_t>(it.curPos - mem.data()), mem.data()};
  XnlDecIterator d{};
  ASSERT_EQ(lynxDecodeFieldList(&l, &d, nullptr, nullptr, &enc), 0);
  EXPECT_EQ(l.count, 65535);
  // An int rather than a 16-bit counter, so one entry too many would show instead of wrapping to
  // 0.
  int n = 0;
  XnlFieldEntry out;
  while (lynxDecodeField(&out, &d) == 0) ++n;
  EXPECT_EQ(n, 65535);
}

TEST(XnlFieldList, LengthLimitsAreRefused) {
  // Large enough for the 65536 bytes and their headers, so the length limit alone causes the
  // refusal. The largest 16-bit length is 65535.
  Out out(70000);
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeFieldListInit(&out.buf, &l, &it, 0), 0);
  Bytes big(65536, 'b');
  XnlFieldEntry e = fe(1, &big);
  EXPECT_EQ(lynxEncodeFieldListFieldPreEncoded(&it, &e), LYNX_RET_ENCODING_UNAVAILABLE);
  // Just the flags byte and the two count bytes remain; no part of the entry does.
  EXPECT_EQ(it.curPos, out.buf.data + 3);
  XnlFieldList bad{};
  bad.flags = LYNX_FLF_HAS_FIELD_LIST_INFO;
  // One above 16383, the largest value of the signed 15-bit form.
  bad.dictionaryId = 16384;
  XnlEncIterator it2{};
  EXPECT_EQ(lynxEncodeFieldListInit(&out.buf, &bad, &it2, 0), LYNX_RET_ENCODING_UNAVAILABLE);
  EXPECT_EQ(it2.state, LYNX_ES_COMPLETE_ONLY);
}

TEST(XnlFieldList, UncheckedEncodersWriteTheCheckedBytes) {
  XnlReal32 r32{0, 12, 12345};
  XnlReal r64{1, 0, 0};
  XnlDate d{25, 12, 2008};
  XnlTime t{10, 30, 15, 250};
  XnlDateTime dt{d, t};
  XnlQos q{};
  q.timeliness = 3;
  q.rate = 1;
  q.timeInfo = 100;
  Bytes txt = text("OK");
  XnlState s{1, 1, 0, XnlBuffer{2, reinterpret_cast<char*>(txt.data())}};
  XnlBuffer b{2, reinterpret_cast<char*>(txt.data())};
  Out nc(200), ck(200);
  // Neither iterator goes through a list init here, so it is the entries that get compared.
  XnlEncIterator a = iterOn(&nc.buf), c = iterOn(&ck.buf);
  // Values sit just past a width limit where they can: -129 and 256 need two bytes, and 4294967296
  // needs five. The ids and their order must match the checked calls below.
  lynxEncodeFieldListAsBlank_nc(&a, 1);
  lynxEncodeFieldListInt32_nc(&a, 2, -129);
  lynxEncodeFieldListUInt32_nc(&a, 3, 256);
  lynxEncodeFieldListInt64_nc(&a, 4, INT64_MIN);
  lynxEncodeFieldListUInt64_nc(&a, 5, 4294967296ULL);
  lynxEncodeFieldListFloat_nc(&a, 6, 1.0f);
  lynxEncodeFieldListDouble_nc(&a, 7, 1.0);
  lynxEncodeFieldListReal32_nc(&a, 8, &r32);
  lynxEncodeFieldListReal64_nc(&a, 9, &r64);
  lynxEncodeFieldListDate_nc(&a, 10, &d);
  lynxEncodeFieldListTime_nc(&a, 11, &t);
  lynxEncodeFieldListDateTime_nc(&a, 12, &dt);
  lynxEncodeFieldListQos_nc(&a, 13, &q);
  lynxEncodeFieldListState_nc(&a, 14, &s);
  lynxEncodeFieldListEnum_nc(&a, 15, 256);
  lynxEncodeFieldListBuffer_nc(&a, 16, &b);
  lynxEncodeFieldListChar_nc(&a, 17, 'A');
  // The unchecked encoders keep the entry count up to date too.
  EXPECT_EQ(a.entryCount, 17);
  // An ASSERT in a lambda leaves the lambda and not the test, so the later calls still run.
  auto put = [&](int16_t id, uint8_t type, const void* v) {
    XnlFieldEntry e = fe(id);
    ASSERT_EQ(lynxEncodeFieldListField(&c, &e, type, v), 0);
  };
  XnlFieldEntry blank = fe(1);
  lynxEncodeFieldListFieldAsBlank(&c, &blank);
  // Values are passed as untyped pointers, so each variable must have the type that its type code
  // reads.
  int32_t i32 = -129;
  uint32_t u32 = 256;
  int64_t i64 = INT64_MIN;
  uint64_t u64 = 4294967296ULL;
  float f = 1.0f;
  double dd = 1.0;
  uint16_t en = 256;
  // The checked side writes the character as a string of length 1, which gives the same bytes.
  XnlBuffer ch{1, const_cast<char*>("A")};
  put(2, LYNX_DT_INT32, &i32);
  put(3, LYNX_DT_UINT32, &u32);
  put(4, LYNX_DT_INT64, &i64);
  put(5, LYNX_DT_UINT64, &u64);
  put(6, LYNX_DT_FLOAT, &f);
  put(7, LYNX_DT_DOUBLE, &dd);
  put(8, LYNX_DT_REAL32, &r32);
  put(9, LYNX_DT_REAL64, &r64);
  put(10, LYNX_DT_DATE, &d);
  put(11, LYNX_DT_TIME, &t);
  put(12, LYNX_DT_DATETIME, &dt);
  put(13, LYNX_DT_QOS, &q);
  put(14, LYNX_DT_STATE, &s);
  put(15, LYNX_DT_ENUM, &en);
  put(16, LYNX_DT_BUFFER, &b);
  put(17, LYNX_DT_ASCII_STRING, &ch);
  EXPECT_EQ(hex(nc.upTo(a.curPos)), hex(ck.upTo(c.curPos)));
}

}  // namespace

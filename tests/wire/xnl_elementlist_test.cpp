// Element lists: golden encodings, named entries of every kind, set data and
// set-definition blocks, roll-back and limits.
#include "xnlContainerUtil.h"

using namespace xnltest;

namespace {

XnlElementEntry el(const char* name, uint8_t type, const Bytes* value = nullptr) {
  XnlElementEntry e{};
  size_t n = strlen(name);
  e.name = XnlBuffer{static_cast<uint32_t>(n), n ? const_cast<char*>(name) : nullptr};
  e.dataType = type;
  if (value)
    e.value = XnlBuffer{static_cast<uint32_t>(value->size()),
                        reinterpret_cast<char*>(const_cast<uint8_t*>(value->data()))};
  return e;
}

TEST(XnlElementList, GoldenEncodings) {
  struct Row {
    int line;
    EncodeFn fn;
    Bytes bytes;
    size_t room = 0;
  };
  static const Bytes abc = text("abc");
  static const std::string name200(200, 'n');
  // clang-format off
  const Row rows[] = {
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlElementList l{};
         l.flags = LYNX_ELF_HAS_ELEMENT_LIST_INFO | LYNX_ELF_HAS_STANDARD_DATA;
         l.elementListNumber = 7;
         int rc = lynxEncodeElementListInit(b, &l, it, 0);
         XnlElementEntry e = el("Name", LYNX_DT_ASCII_STRING);
         XnlBuffer v{3, const_cast<char*>("xyz")};
         if (!rc) rc = lynxEncodeElementListElement(it, &e, &v);
         XnlElementEntry none = el("Done", LYNX_DF_NO_DATA);
         if (!rc) rc = lynxEncodeElementListElement(it, &none, nullptr);
         XnlElementEntry blank = el("B", LYNX_DT_ASCII_STRING);
         if (!rc) rc = lynxEncodeElementListElementAsBlank(it, &blank);
         XnlElementEntry noneBlank = el("N", LYNX_DF_NO_DATA);
         if (!rc) rc = lynxEncodeElementListElementAsBlank(it, &noneBlank);
         XnlElementEntry pre = el("P", LYNX_DT_BUFFER, &abc);
         if (!rc) rc = lynxEncodeElementListElementPreEncoded(it, &pre);
         lynxEncodeElementListComplete(it, rc == 0);
         return rc;
       }, {0x09, 0x02, 0x00, 0x07, 0x00, 0x05,
           0x04, 'N', 'a', 'm', 'e', 0x11, 0x03, 'x', 'y', 'z',
           0x04, 'D', 'o', 'n', 'e', 0x80,
           0x01, 'B', 0x11, 0x00,
           0x01, 'N', 0x80,
           0x01, 'P', 0x10, 0x03, 'a', 'b', 'c'}, 0},
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlElementList l{};
         l.flags = LYNX_ELF_HAS_STANDARD_DATA;
         int rc = lynxEncodeElementListInit(b, &l, it, 0);
         XnlElementEntry e = el(name200.c_str(), LYNX_DT_UINT32);
         uint32_t v = 300;
         if (!rc) rc = lynxEncodeElementListElement(it, &e, &v);
         lynxEncodeElementListComplete(it, rc == 0);
         return rc;
       }, cat({{0x08, 0x00, 0x01, 0x80, 0xC8}, Bytes(200, 'n'), {0x02, 0x02, 0x01, 0x2C}}), 3 + 2 + 200 + 1 + 5},
      // A nested element list as the value of an element, encoded in place.
      {__LINE__, [](XnlBuffer* b, XnlEncIterator* it) {
         XnlElementList l{};
         l.flags = LYNX_ELF_HAS_STANDARD_DATA;
         int rc = lynxEncodeElementListInit(b, &l, it, 0);
         XnlElementEntry e = el("In", LYNX_DF_ELEMENT_LIST);
         if (!rc) rc = lynxEncodeElementListElementInit(it, &e, 20);
         if (!rc) {
           XnlBuffer inner{static_cast<uint32_t>(it->endPos - it->curPos), it->curPos};
           XnlEncIterator in{};
           XnlElementList il{};
           il.flags = LYNX_ELF_HAS_STANDARD_DATA;
           rc = lynxEncodeElementListInit(&inner, &il, &in, 0);
           XnlElementEntry x = el("x", LYNX_DT_INT32);
           int32_t v = -1;
           if (!rc) rc = lynxEncodeElementListElement(&in, &x, &v);
           lynxEncodeElementListComplete(&in, rc == 0);
           it->curPos = in.curPos;
           int c = lynxEncodeElementListElementComplete(it, rc == 0);
           if (!rc) rc = c;
         }
         lynxEncodeElementListComplete(it, rc == 0);
         return rc;
       }, {0x08, 0x00, 0x01, 0x02, 'I', 'n', 0x85, 0x08, 0x08, 0x00, 0x01, 0x01, 'x', 0x01, 0x01, 0xFF}, 19},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    expectGolden(r.fn, r.bytes, r.room);
    expectDecodesAndRefusesPrefixes(walkAs(5), r.bytes);
  }
  // Decoding the first row gives the entries back.
  Exact in(rows[0].bytes);
  XnlElementList l{};
  XnlDecIterator it{};
  ASSERT_EQ(lynxDecodeElementList(&l, &it, nullptr, nullptr, &in.buf), 0);
  EXPECT_EQ(l.elementListNumber, 7);
  struct Want {
    const char* name;
    uint8_t type;
    const char* value;
  };
  const Want want[] = {{"Name", 17, "78 79 7A"},
                       {"Done", 128, ""},
                       {"B", 17, ""},
                       {"N", 128, ""},
                       {"P", 16, "61 62 63"}};
  for (const Want& w : want) {
    XnlElementEntry e;
    ASSERT_EQ(lynxDecodeElement(&e, &it), 0);
    EXPECT_EQ(std::string(e.name.data, e.name.length), w.name);
    EXPECT_EQ(e.dataType, w.type);
    EXPECT_EQ(hex(spanBytes(e.value)), w.value);
    if (w.type == 128) {
      EXPECT_EQ(e.value.data, nullptr);
    }
  }
  XnlElementEntry e;
  EXPECT_EQ(lynxDecodeElement(&e, &it), LYNX_RET_END_OF_CONTAINER);
}

TEST(XnlElementList, SetDataAndDefinitionBlocks) {
  // Definition 0: ("Bid", REAL64_RB), ("Size", UINT32_4); set data then one element.
  const Bytes block = {0x00, 0x01, 0x00, 0x02, 0x03, 'B', 'i', 'd',
                       0x4B, 0x04, 'S',  'i',  'z',  'e', 0x45};
  XnlElementSetDefEntry entries[2] = {{XnlBuffer{3, const_cast<char*>("Bid")}, LYNX_DT_REAL64_RB},
                                      {XnlBuffer{4, const_cast<char*>("Size")}, LYNX_DT_UINT32_4}};
  XnlElementSetDef def{0, 2, entries, XnlBuffer{0, nullptr}};
  XnlLocalElementListSetDb db{};
  db.definitions[0] = &def;
  expectGolden(
      [&db](XnlBuffer* b, XnlEncIterator* it) {
        int rc = lynxEncodeElementListSetDefinitionsDb(b, &db, it);
        if (rc) it->curPos = b->data;
        return rc;
      },
      block);
  Exact blockIn(block);
  XnlLocalElementListSetDb back{};
  ASSERT_EQ(lynxDecodeElementListSetDefinitionsDb(&back, &blockIn.buf), 0);
  ASSERT_NE(back.definitions[0], nullptr);
  EXPECT_EQ(std::string(back.definitions[0]->entries[1].name.data, 4), "Size");
  Out again(block.size());
  XnlEncIterator ai{};
  ASSERT_EQ(lynxEncodeElementListSetDefinitionsDb(&again.buf, &back, &ai), 0);
  EXPECT_EQ(hex(again.upTo(ai.curPos)), hex(block));

  const Bytes list = {0x0A, 0x09, 0x4E, 0x00, 0x00, 0x9C, 0x40, 0x00, 0x00,
                      0x00, 0x05, 0x00, 0x01, 0x01, 'q',  0x04, 0x01, 0x09};
  expectGolden(
      [](XnlBuffer* b, XnlEncIterator* it) {
        XnlElementList l{};
        l.flags = LYNX_ELF_HAS_SET_DATA | LYNX_ELF_HAS_STANDARD_DATA;
        int rc = lynxEncodeElementListInit(b, &l, it, 100);
        XnlReal bid{0, 14, 40000};
        if (!rc) rc = lynxSetEncodeReal64_rb(it, &bid);
        if (!rc) rc = lynxEncodeElementListSetElementInit(it, 0);  // a value in place...
        if (!rc) {
          lynxSetEncodeUInt32_4(it, 5);
          rc = lynxEncodeElementListSetElementComplete(it, 0);  // ...abandoned
        }
        if (!rc) rc = lynxSetEncodeUInt32_4(it, 5);
        int c = lynxEncodeElementListSetDataComplete(it, rc == 0);
        if (!rc) rc = c;
        XnlElementEntry q = el("q", LYNX_DT_UINT64);
        uint64_t nine = 9;
        if (!rc) rc = lynxEncodeElementListElement(it, &q, &nine);
        lynxEncodeElementListComplete(it, rc == 0);
        return rc;
      },
      list, list.size() + 7);  // the RB real asks for 9, the UINT64 for 9
  Exact in(list);
  XnlElementList l{};
  XnlDecIterator it{};
  EXPECT_EQ(lynxDecodeElementList(&l, &it, nullptr, nullptr, &in.buf),
            LYNX_RET_ELEMENT_SET_DEF_MISSING);
  ASSERT_EQ(lynxDecodeElementList(&l, &it, nullptr, &back, &in.buf), 0);
  XnlElementEntry e;
  ASSERT_EQ(lynxDecodeElement(&e, &it), 0);
  EXPECT_EQ(std::string(e.name.data, e.name.length), "Bid");
  EXPECT_EQ(hex(spanBytes(e.value)), "4E 00 00 9C 40");
  ASSERT_EQ(lynxDecodeElement(&e, &it), 0);
  EXPECT_EQ(e.dataType, LYNX_DT_UINT32_4);
  EXPECT_EQ(hex(spanBytes(e.value)), "00 00 00 05");
  ASSERT_EQ(lynxDecodeElement(&e, &it), 0);
  EXPECT_EQ(hex(spanBytes(e.value)), "09");
  EXPECT_EQ(lynxDecodeElement(&e, &it), LYNX_RET_END_OF_CONTAINER);
  expectDecodesAndRefusesPrefixes(
      [&back](const XnlBuffer* b) {
        xnlwalk::Result r;
        xnlwalk::walkElementList(b, &back, 0, &r);
        return r.first;
      },
      list);

  struct Row {
    int line;
    Bytes in;
    int want;
  };
  const Row rows[] = {
      {__LINE__, {0x00, 0x00}, LYNX_RET_ELEMENT_SET_DEF_MISSING},
      {__LINE__, {0x00, 0x10}, LYNX_RET_TOO_MANY_SET_DEFS},
      {__LINE__, {0x00, 0x01, 0x11, 0x00}, LYNX_RET_SET_ID_TOO_LARGE},
      {__LINE__, {0x00, 0x01, 0x00, 0x01, 0x05, 'a', 'b', 0x01}, LYNX_RET_INCOMPLETE_DATA},
      {__LINE__, {0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, LYNX_RET_DUPLICATE_SET_DEF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact p(r.in);
    XnlLocalElementListSetDb d{};
    EXPECT_EQ(lynxDecodeElementListSetDefinitionsDb(&d, &p.buf), r.want);
  }
  uint8_t count;
  Exact empty(Bytes{});
  EXPECT_EQ(lynxDecodeElementListSetDefinitionCount(&empty.buf, &count),
            LYNX_RET_ELEMENT_SET_DEF_MISSING);
  Exact three(Bytes{0x00, 0x03});
  ASSERT_EQ(lynxDecodeElementListSetDefinitionCount(&three.buf, &count), 0);
  EXPECT_EQ(count, 3);
  // Names running past the block: -18, earlier definitions kept.
  Exact partial(Bytes{0x00, 0x02, 0x01, 0x01, 0x01, 'a', 0x01, 0x02, 0x01, 0x09, 'a', 'b', 0x01});
  XnlLocalElementListSetDb d{};
  EXPECT_EQ(lynxDecodeElementListSetDefinitionsDb(&d, &partial.buf), LYNX_RET_INCOMPLETE_DATA);
  EXPECT_NE(d.definitions[1], nullptr);
  EXPECT_EQ(d.definitions[2], nullptr);
}

TEST(XnlElementList, FailuresRollBackAndLimits) {
  Out out(12);
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  XnlEncIterator it{};
  ASSERT_EQ(lynxEncodeElementListInit(&out.buf, &l, &it, 0), 0);
  XnlElementEntry e = el("abcd", LYNX_DT_DOUBLE);
  double d = 1;
  // The name fits, the double's 9 bytes do not: the element is dropped whole.
  EXPECT_EQ(lynxEncodeElementListElement(&it, &e, &d), LYNX_RET_BUFFER_TOO_SMALL);
  EXPECT_EQ(it.curPos, out.buf.data + 3);
  EXPECT_EQ(it.state, LYNX_ES_ENTRIES);
  XnlElementEntry bad = el("x", 30);
  EXPECT_EQ(lynxEncodeElementListElement(&it, &bad, &d), LYNX_RET_UNSUPPORTED_DATA_TYPE);
  EXPECT_EQ(it.curPos, out.buf.data + 3);
  // A no-data element given bytes in place: -28, state 14.
  XnlElementEntry none = el("n", LYNX_DF_NO_DATA);
  ASSERT_EQ(lynxEncodeElementListElementInit(&it, &none, 0), 0);
  *it.curPos++ = 1;
  EXPECT_EQ(lynxEncodeElementListElementComplete(&it, 1), LYNX_RET_INVALID_DATA);
  EXPECT_EQ(it.state, LYNX_ES_COMPLETE_ONLY);
  // Names and values too long for their length forms.
  Out big(70000);
  XnlEncIterator it2{};
  ASSERT_EQ(lynxEncodeElementListInit(&big.buf, &l, &it2, 0), 0);
  std::string longName(32768, 'n');
  XnlElementEntry ln = el(longName.c_str(), LYNX_DT_INT32);
  int32_t v = 1;
  EXPECT_EQ(lynxEncodeElementListElement(&it2, &ln, &v), LYNX_RET_ENCODING_UNAVAILABLE);
  Bytes bigValue(65536, 1);
  XnlElementEntry bv = el("v", LYNX_DT_BUFFER, &bigValue);
  EXPECT_EQ(lynxEncodeElementListElementPreEncoded(&it2, &bv), LYNX_RET_ENCODING_UNAVAILABLE);
  EXPECT_EQ(it2.curPos, big.buf.data + 3);
  // The 65536th element is refused.
  std::vector<char> mem(3 + 65536 * 3);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlEncIterator it3{};
  ASSERT_EQ(lynxEncodeElementListInit(&b, &l, &it3, 0), 0);
  XnlElementEntry x = el("", LYNX_DT_INT32);
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(lynxEncodeElementListElementAsBlank(&it3, &x), 0);
  EXPECT_EQ(lynxEncodeElementListElementAsBlank(&it3, &x), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeElementListElementInit(&it3, &x, 0), LYNX_RET_TOO_MANY_ITEMS);
  EXPECT_EQ(lynxEncodeElementListElement(&it3, &x, &v), LYNX_RET_TOO_MANY_ITEMS);
}

}  // namespace

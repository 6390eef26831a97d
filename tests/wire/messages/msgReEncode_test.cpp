// Re-encoding of container payloads and whole messages for another wire
// version. The data codec writes the same forms at every version it knows, so
// a re-encoding at the message's own version must give back the source bytes:
// any frame, length or entry the walk loses or alters shows.
#include <gtest/gtest.h>

#include <functional>

#include "msgTestUtil.h"

using namespace msgtest;
using xnltest::Exact;
using xnltest::Out;

namespace {

using Build = std::function<int(XnlBuffer*, XnlEncIterator*)>;

Bytes build(const Build& f, size_t room = 8192) {
  std::vector<char> mem(room);
  XnlBuffer b{static_cast<uint32_t>(mem.size()), mem.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  EXPECT_EQ(0, f(&b, &it));
  return Bytes(mem.data(), it.curPos);
}

XnlBuffer view(const Bytes& b) {
  return XnlBuffer{static_cast<uint32_t>(b.size()),
                   const_cast<char*>(reinterpret_cast<const char*>(b.data()))};
}

// A field list of standard fields (id, value bytes), with optional set data.
Bytes fieldList(std::vector<std::pair<int16_t, Bytes>> fields, const Bytes* setData = nullptr) {
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlFieldList fl{};
    fl.flags = LYNX_FLF_HAS_STANDARD_DATA | LYNX_FLF_HAS_FIELD_LIST_INFO;
    fl.dictionaryId = 1;
    fl.fieldListNumber = 7;
    if (setData) {
      fl.flags |= LYNX_FLF_HAS_SET_DATA;
      fl.setData = view(*setData);
    }
    int r = lynxEncodeFieldListInit(b, &fl, it, 0);
    for (auto& f : fields) {
      XnlFieldEntry e{f.first, view(f.second)};
      if (r == 0) r = lynxEncodeFieldListFieldPreEncoded(it, &e);
    }
    return r ? r : lynxEncodeFieldListComplete(it, 1);
  });
}

struct Element {
  const char* name;
  uint8_t type;
  Bytes value;
};

Bytes elementList(const std::vector<Element>& elements, size_t room = 8192) {
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlElementList el{};
    el.flags = LYNX_ELF_HAS_STANDARD_DATA;
    int r = lynxEncodeElementListInit(b, &el, it, 0);
    for (const Element& e : elements) {
      XnlElementEntry entry{buf(e.name), e.type, view(e.value)};
      if (r == 0) r = lynxEncodeElementListElementPreEncoded(it, &entry);
    }
    return r ? r : lynxEncodeElementListComplete(it, 1);
  }, room);
}

// Set definitions block: set 0 holds field 10 as a one-byte integer.
const Bytes kSetDefs = {0x00, 0x01, 0x00, 0x01, 0x00, 0x0A, LYNX_DT_INT32_1};
const Bytes kSetData = {0x07};

// A map of field lists keyed by buffers, with set definitions and summary.
Bytes mapOfFieldLists() {
  Bytes summary = fieldList({{1, {0x11}}});
  Bytes entry1 = fieldList({{22, {0x12, 0x34}}}, &kSetData);
  Bytes entry2 = fieldList({{25, {0x56}}, {30, {}}}, &kSetData);
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlMap m{};
    m.flags = LYNX_MPF_HAS_SET_DEFS | LYNX_MPF_HAS_SUMMARY_DATA | LYNX_MPF_HAS_TOTAL_COUNT_HINT |
              LYNX_MPF_HAS_PER_ENTRY_PERM_DATA;
    m.keyDataType = LYNX_DT_BUFFER;
    m.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    m.setDefinitions = view(kSetDefs);
    m.summaryData = view(summary);
    m.countHint = 3;
    int r = lynxEncodeMapInit(b, &m, it, 0, 0);
    XnlMapEntry a{LYNX_ENTRY_HAS_PERM_DATA, LYNX_MAP_A_ADD_ENTRY, buf("pp"), buf("AB"), view(entry1)};
    XnlMapEntry u{0, LYNX_MAP_A_UPDATE_ENTRY, none(), buf("CD"), view(entry2)};
    XnlMapEntry d{0, LYNX_MAP_A_DELETE_ENTRY, none(), buf("EF"), none()};
    for (XnlMapEntry* e : {&a, &u, &d})
      if (r == 0) r = lynxEncodeMapEntry(it, e);
    return r ? r : lynxEncodeMapComplete(it, 1);
  });
}

Bytes filterList() {
  Bytes fl = fieldList({{5, {0x01}}});
  Bytes el = elementList({{"n", LYNX_DT_INT32, {0x2A}}});
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlFilterList l{};
    l.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    int r = lynxEncodeFilterListInit(b, &l, it);
    // The first item takes the list's container type, the second has its own.
    XnlFilterItem i1{0, LYNX_FILTER_A_SET_ITEM, 1, LYNX_DF_FMT_FIELD_LIST, none(), view(fl)};
    XnlFilterItem i2{LYNX_FTEF_HAS_CONTAINER_TYPE, LYNX_FILTER_A_UPDATE_ITEM, 2,
                     LYNX_DF_FMT_ELEMENT_LIST, none(), view(el)};
    XnlFilterItem i3{0, LYNX_FILTER_A_CLEAR_ITEM, 3, LYNX_DF_FMT_FIELD_LIST, none(), none()};
    for (XnlFilterItem* i : {&i1, &i2, &i3})
      if (r == 0) r = lynxEncodeFilterItem(it, i);
    return r ? r : lynxEncodeFilterListComplete(it, 1);
  });
}

Bytes vectorOfFieldLists() {
  Bytes e1 = fieldList({{22, {0x01, 0x02}}}, &kSetData);
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlVector v{};
    v.flags = LYNX_VTF_HAS_SET_DEFS;
    v.dataFormat = LYNX_DF_FMT_FIELD_LIST;
    v.setDefinitions = view(kSetDefs);
    int r = lynxEncodeVectorInit(b, &v, it, 0, 0);
    XnlVectorEntry a{0, LYNX_VECTOR_A_SET_POSITION, 3, none(), view(e1)};
    XnlVectorEntry d{0, LYNX_VECTOR_A_DELETE_POSITION, 4, none(), none()};
    for (XnlVectorEntry* e : {&a, &d})
      if (r == 0) r = lynxEncodeVectorEntry(it, e);
    return r ? r : lynxEncodeVectorComplete(it, 1);
  });
}

Bytes seriesOfElementLists() {
  Bytes row = elementList({{"a", LYNX_DT_ASCII_STRING, {'x', 'y'}}});
  Bytes summary = elementList({{"s", LYNX_DT_UINT32, {0x01}}});
  return build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlSeries s{};
    s.flags = LYNX_SRF_HAS_SUMMARY_DATA;
    s.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    s.summaryData = view(summary);
    int r = lynxEncodeSeriesInit(b, &s, it, 0, 0);
    XnlSeriesEntry e{view(row)};
    for (int i = 0; i < 2; ++i)
      if (r == 0) r = lynxEncodeSeriesItem(it, &e);
    return r ? r : lynxEncodeSeriesComplete(it, 1);
  });
}

// Element list -> map -> field lists with set definitions, beside a filter
// list, a vector, a series, a primitive and an ANSI page copied as they are.
Bytes nested() {
  return elementList({{"num", LYNX_DT_INT32, {0x05}},
                      {"map", LYNX_DF_MAP, mapOfFieldLists()},
                      {"filters", LYNX_DF_FILTER_LIST, filterList()},
                      {"vector", LYNX_DF_VECTOR, vectorOfFieldLists()},
                      {"series", LYNX_DF_SERIES, seriesOfElementLists()},
                      {"empty", LYNX_DF_ELEMENT_LIST, {}},
                      {"page", LYNX_DF_ANSI_PAGE, {'x', 'y', 'z'}}});
}

// Re-encodes `src` behind 3 bytes already written; the result, or the code.
int reEncode(const Bytes& src, uint8_t format, Bytes* out, size_t room = 8192,
             const XnlBuffer* setDefs = nullptr) {
  Out o(room + 3);
  XnlEncIterator it{};
  it.buffer = &o.buf;
  it.curPos = o.buf.data + 3;
  it.endPos = o.buf.data + o.buf.length;
  it.majorVersion = 14;
  Exact in(src);
  int r = lynxReEncodeDataFormat(&it, &in.buf, format, 14, 0, setDefs);
  if (r < 0) {
    EXPECT_EQ(o.buf.data + 3, it.curPos) << "the position moved on failure";
    EXPECT_TRUE(o.canaryIntact());
    return r;
  }
  EXPECT_TRUE(o.canaryIntact());
  *out = Bytes(o.buf.data + 3, it.curPos);
  return r;
}

}  // namespace

TEST(MsgReEncode, EqualVersionsGiveTheSourceBack) {
  struct Row {
    int line;
    const char* what;
    uint8_t format;
    Bytes src;
  };
  const Row rows[] = {
      {__LINE__, "field list", LYNX_DF_FMT_FIELD_LIST, fieldList({{22, {1, 2}}, {25, {3}}})},
      {__LINE__, "map, set definitions, summary", LYNX_DF_FMT_MAP, mapOfFieldLists()},
      {__LINE__, "filter list", LYNX_DF_FMT_FILTER_LIST, filterList()},
      {__LINE__, "vector", LYNX_DF_FMT_VECTOR, vectorOfFieldLists()},
      {__LINE__, "series", LYNX_DF_FMT_SERIES, seriesOfElementLists()},
      {__LINE__, "element list of everything", LYNX_DF_FMT_ELEMENT_LIST, nested()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "line " << r.line << ": " << r.what);
    Bytes out;
    ASSERT_EQ(0, reEncode(r.src, r.format, &out));
    EXPECT_EQ(hex(r.src), hex(out));
  }
  // A field list with set data re-encodes with the definitions handed down.
  Bytes withSet = fieldList({{22, {1}}}, &kSetData);
  XnlBuffer defs = view(kSetDefs);
  Bytes out;
  ASSERT_EQ(0, reEncode(withSet, LYNX_DF_FMT_FIELD_LIST, &out, 8192, &defs));
  EXPECT_EQ(hex(withSet), hex(out));
}

TEST(MsgReEncode, FormatsThatAreNotWalked) {
  Bytes out{9};
  EXPECT_EQ(0, reEncode({1, 2, 3}, LYNX_DF_FMT_NO_DATA, &out));
  EXPECT_TRUE(out.empty());
  for (uint8_t f : {1, 2, 3, 6, 11, 12, 13, 132}) {
    SCOPED_TRACE(static_cast<int>(f));
    EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, reEncode(fieldList({{1, {1}}}), f, &out));
  }
  // A nested filter item of a refused format fails the whole walk.
  Bytes bad = build([&](XnlBuffer* b, XnlEncIterator* it) {
    XnlFilterList l{};
    l.dataFormat = LYNX_DF_FMT_OPAQUE;
    int r = lynxEncodeFilterListInit(b, &l, it);
    XnlFilterItem i{0, LYNX_FILTER_A_SET_ITEM, 1, LYNX_DF_FMT_OPAQUE, none(), buf("raw")};
    if (r == 0) r = lynxEncodeFilterItem(it, &i);
    return r ? r : lynxEncodeFilterListComplete(it, 1);
  });
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, reEncode(bad, LYNX_DF_FMT_FILTER_LIST, &out));
}

TEST(MsgReEncode, TruncatedSourcesAndShortRoomLeaveThePosition) {
  Bytes src = nested();
  Bytes out;
  for (size_t n = 0; n < src.size(); ++n) {
    Bytes cut(src.begin(), src.begin() + n);
    int r = reEncode(cut, LYNX_DF_FMT_ELEMENT_LIST, &out);
    EXPECT_LT(r, 0) << n;
  }
  for (size_t room = 0; room < src.size(); ++room) {
    EXPECT_EQ(LYNX_RET_BUFFER_TOO_SMALL, reEncode(src, LYNX_DF_FMT_ELEMENT_LIST, &out, room))
        << room;
  }
  EXPECT_EQ(0, reEncode(src, LYNX_DF_FMT_ELEMENT_LIST, &out, src.size()));
}

TEST(MsgReEncode, NestingDepthIsBounded) {
  auto nest = [](int levels) {
    Bytes inner = elementList({{"leaf", LYNX_DT_INT32, {1}}});
    for (int i = 1; i < levels; ++i)
      inner = elementList({{"e", LYNX_DF_ELEMENT_LIST, inner}}, inner.size() + 64);
    return inner;
  };
  Bytes out;
  Bytes ok = nest(LYNX_REENCODE_MAX_DEPTH + 1);
  EXPECT_EQ(0, reEncode(ok, LYNX_DF_FMT_ELEMENT_LIST, &out));
  EXPECT_EQ(hex(ok), hex(out));
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT,
            reEncode(nest(LYNX_REENCODE_MAX_DEPTH + 2), LYNX_DF_FMT_ELEMENT_LIST, &out));
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, reEncode(nest(300), LYNX_DF_FMT_ELEMENT_LIST, &out, 20000));
}

TEST(MsgReEncode, MessagesMatchTheOrdinaryWriterAtEqualVersions) {
  Bytes payload = nested();
  Bytes attrs = elementList({{"ApplicationId", LYNX_DT_ASCII_STRING, {'2', '5', '6'}}});
  std::vector<XnlMsg> msgs;
  for (const Golden& g : goldenMessages()) {
    XnlMsg m = g.msg;
    if (m.msgBase.dataFormat != LYNX_DF_FMT_FIELD_LIST) {
      m.msgBase.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      m.msgBase.dataBody = view(payload);
    }
    if (XnlKey* k = lynxExtractKey(&m)) {
      k->flags |= LYNX_KEY_HAS_OPAQUE;
      k->opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      k->opaque = view(attrs);
    }
    msgs.push_back(m);
  }
  for (const XnlMsg& m : msgs) {
    SCOPED_TRACE(static_cast<int>(m.msgBase.mClass));
    Bytes want = encode(m);
    ASSERT_FALSE(want.empty());
    Out out(4096);
    XnlEncIterator it{};
    it.majorVersion = 14;
    ASSERT_EQ(0, lynxReEncodeMsg(&out.buf, &it, &m));
    EXPECT_EQ(LYNX_MSG_ES_COMPLETE, it.state);
    EXPECT_EQ(want.size(), out.buf.length);
    EXPECT_EQ(hex(want), hex(out.first(out.buf.length)));
    // Every room short of it is refused and leaves the buffer's length.
    for (size_t room = 0; room < want.size(); room += 7) {
      Out small(room);
      XnlEncIterator it2{};
      EXPECT_LT(lynxReEncodeMsg(&small.buf, &it2, &m), 0);
      EXPECT_EQ(room, small.buf.length);
      EXPECT_EQ(small.buf.data, it2.curPos);
      EXPECT_TRUE(small.canaryIntact());
    }
  }
}

TEST(MsgReEncode, MessageEdgeCases) {
  auto run = [](const XnlMsg& m, Bytes* out) {
    Out o(512);
    XnlEncIterator it{};
    int r = lynxReEncodeMsg(&o.buf, &it, &m);
    if (r == 0) *out = o.first(o.buf.length);
    if (r < 0) {
      EXPECT_EQ(o.buf.data, it.curPos);
    }
    return r;
  };
  Bytes out;
  XnlMsg m = base(LYNX_MC_CLOSE, 6, 5);
  m.msgBase.dataBody = buf("ignored");  // format 0: a header alone
  ASSERT_EQ(0, run(m, &out));
  EXPECT_EQ(hex(goldenMessages()[0].wire), hex(out));

  m.msgBase.dataFormat = LYNX_DF_FMT_FIELD_LIST;
  m.msgBase.dataBody = none();
  EXPECT_EQ(LYNX_RET_UNEXPECTED_ENCODER_CALL, run(m, &out));

  m.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
  m.msgBase.dataBody = buf("raw");
  EXPECT_EQ(LYNX_RET_INVALID_ARGUMENT, run(m, &out));

  XnlMsg q = base(LYNX_MC_REQUEST, 6, 1);
  EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, run(q, &out));  // key pending
  XnlMsg c = base(LYNX_MC_CLOSE, 6, 1);
  c.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  EXPECT_EQ(LYNX_RET_INCOMPLETE_DATA, run(c, &out));  // extended header pending

  // Attributes below 108 bytes get a one-byte length, from 108 two bytes.
  for (size_t fields : {33u, 34u}) {
    std::vector<std::pair<int16_t, Bytes>> fs;
    for (size_t i = 0; i < fields; ++i) fs.push_back({static_cast<int16_t>(i), {}});
    Bytes attrs = fieldList(fs);  // 106 and 109 bytes
    XnlMsg r = base(LYNX_MC_REQUEST, 6, 1);
    r.requestMsg.requestKey.flags = LYNX_KEY_HAS_OPAQUE;
    r.requestMsg.requestKey.opaqueDataFormat = LYNX_DF_FMT_FIELD_LIST;
    r.requestMsg.requestKey.opaque = view(attrs);
    ASSERT_EQ(0, run(r, &out));
    size_t lenAt = 2 + 8 + 2 + 1 + 1;  // header length, fixed part, key length, flags, format
    if (attrs.size() < 108) {
      EXPECT_EQ(attrs.size(), out[lenAt]);
      EXPECT_EQ(hex(encode(r)), hex(out));
    } else {
      EXPECT_EQ(0x80, out[lenAt]);
      EXPECT_EQ(attrs.size(), out[lenAt + 1]);
    }
    XnlMsg d;
    memset(&d, 0, sizeof d);
    XnlBuffer ob = over(out);
    ASSERT_EQ(0, lynxDecodeMsg(&d, &ob));
    EXPECT_EQ(attrs, span(d.requestMsg.requestKey.opaque));
  }
}

// Re-encoding of container payloads and whole messages for another wire
// version. The data codec writes the same forms at every version it knows, so
// a re-encoding at the message's own version must give back the source bytes:
// any frame, length or entry the walk loses or alters shows.
#include <gtest/gtest.h>

#include <functional>

#include "payloadBuilders.h"

using namespace msgtest;
using xnltest::Exact;
using xnltest::Out;

namespace {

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

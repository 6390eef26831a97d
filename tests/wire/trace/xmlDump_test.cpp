// XML trace: the writers' exact text, the container and message walks, the
// refresh example line by line, escaping of peer text, failed walks and the
// depth bound.
#include "wire/trace/xmlDump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "messages/payloadBuilders.h"

using namespace msgtest;
using xnltest::Exact;

namespace {

// Captures what the trace writes; every test starts at level 0 and leaves
// the level as it found it, so tests do not depend on their order.
class Capture {
 public:
  Capture() : file_(open_memstream(&data_, &size_)) { xmlDumpSetIndents(0); }
  ~Capture() {
    fclose(file_);
    free(data_);
    xmlDumpSetIndents(0);
  }
  FILE* f() { return file_; }
  std::string text() {
    fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

template <typename Fn>
std::string traced(Fn fn, int level = 0) {
  Capture c;
  xmlDumpSetIndents(level);
  fn(c.f());
  return c.text();
}

XnlMsg decodedCopy(Bytes& wire) {
  XnlBuffer b = over(wire);
  XnlMsg d;
  memset(&d, 0, sizeof d);
  EXPECT_EQ(0, lynxDecodeMsg(&d, &b));
  d.msgBase.xnlMajorVer = 14;
  return d;
}

}  // namespace

TEST(XmlTrace, RefreshExampleLineByLine) {
  XnlMsg m = base(LYNX_MC_REFRESH, 6, 5, LYNX_DF_FMT_FIELD_LIST);
  XnlRefreshMsg& r = m.refreshMsg;
  r.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE;
  r.groupId = bufn("\x00\x00", 2);
  r.state.streamState = LYNX_STREAM_OPEN;
  r.state.dataState = LYNX_DATA_OK;
  r.refreshKey.flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
  r.refreshKey.serviceId = 1;
  r.refreshKey.name = buf("abc");
  Bytes payload = {0x08, 0x00, 0x02, 0x00, 0x16, 0x02, 0x01, 0x02, 0x00, 0x19, 0x02, 0xAB, 0xCD};
  m.msgBase.dataBody = over(payload);
  Bytes wire = encode(m);
  XnlMsg d = decodedCopy(wire);
  std::string out;
  int rc = 99;
  out = traced([&](FILE* f) { rc = decodeMsgToXML(f, &d, nullptr); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(
      "<refreshMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
      "streamId=\"5\" dataFormat=\"LYNX_DF_FIELD_LIST\" refreshFlags=\"0x68\" groupId =\"0\" "
      "dataState=\"LYNX_DATA_OK\" streamState=\"LYNX_STREAM_OPEN\" code=\"LYNX_SC_NONE\" "
      "text=\"\"  dataSize=\"13\">\n"
      "    <key  flags=\"0x3\" serviceId=\"1\" name=\"abc\"/>\n"
      "    <dataBody>\n"
      "        <fieldList flags=\"8\">\n"
      "            <fieldListField fieldId=\"22\" data=\"0102\"/>\n"
      "            <fieldListField fieldId=\"25\" data=\"ABCD\"/>\n"
      "        </fieldList>\n"
      "    </dataBody>\n"
      "</refreshMsg>\n"
      "\n",
      out);
  EXPECT_EQ(0, xmlDumpIndents());
}

TEST(XmlTrace, ValueWriters) {
  struct Row {
    int line;
    std::function<void(FILE*)> write;
    int level;
    std::string want;
  };
  Bytes b33;
  for (int i = 0; i < 33; ++i) b33.push_back(static_cast<uint8_t>(i));
  XnlBuffer hex33 = over(b33);
  // clang-format off
  const Row rows[] = {
    {__LINE__, [](FILE* f) { encodeindents(f); }, 0, ""},
    {__LINE__, [](FILE* f) { encodeindents(f); }, 3, "            "},
    {__LINE__, [](FILE* f) { xmlDumpString(f, 3, "A<\x01"); }, 0, "A&lt;(0x01)\""},
    {__LINE__, [](FILE* f) { xmlDumpString(f, 0, "x"); }, 0, "\""},
    {__LINE__, [](FILE* f) { xmlDumpString(f, 1, ""); }, 0, "\""},
    {__LINE__, [](FILE* f) { xmlDumpString(f, 6, "\n>&\"'\xE9"); }, 0, "(0x0a)&gt;&amp;&quot;&apos;(0xe9)\""},
    {__LINE__, [](FILE* f) { XnlBuffer b{0, nullptr}; xmlDumpHexBuffer(f, &b); }, 0, ""},
    {__LINE__, [](FILE* f) { XnlBuffer b = bufn("\x01\x02\x03", 3); xmlDumpHexBuffer(f, &b); }, 0, "0102 03"},
    {__LINE__, [&](FILE* f) { xmlDumpHexBuffer(f, &hex33); }, 1,
     "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F 1011 1213 1415 1617 1819 1A1B 1C1D 1E1F\n    20"},
    {__LINE__, [](FILE* f) { XnlBuffer b = bufn("ab\0cd", 5); xmlDumpBuffer(f, &b); }, 0, "ab"},
    {__LINE__, [](FILE* f) { XnlBuffer b = bufn("\x00\x01\x00\x2A", 4); xmlDumpGroupId(f, &b); }, 0, "1.42"},
    {__LINE__, [](FILE* f) { XnlBuffer b = bufn("\x00\x01\x07", 3); xmlDumpGroupId(f, &b); }, 0, "1.7"},
    {__LINE__, [](FILE* f) { xmlDumpUInt32(f, 4294967295u); }, 0, "4294967295\""},
    {__LINE__, [](FILE* f) { xmlDumpInt32(f, -5); }, 0, "-5\""},
    {__LINE__, [](FILE* f) { xmlDumpUInt64(f, 18446744073709551615ull); }, 0, "18446744073709551615\""},
    {__LINE__, [](FILE* f) { xmlDumpInt64(f, -9000000000ll); }, 0, "-9000000000\""},
    {__LINE__, [](FILE* f) { xmlDumpDouble(f, 1.5); }, 0, "1.500000\""},
    {__LINE__, [](FILE* f) { XnlDate d{5, 0, 2024}; xmlDumpDate(f, &d); }, 0, ""},
    {__LINE__, [](FILE* f) { XnlDate d{5, 12, 2024}; xmlDumpDate(f, &d); }, 0, "12/5/2024"},
    {__LINE__, [](FILE* f) { XnlTime t{255, 0, 0, 65535}; xmlDumpTime(f, &t); }, 0, ""},
    {__LINE__, [](FILE* f) { XnlTime t{255, 0, 0, 0}; xmlDumpTime(f, &t); }, 0, " 255:00:00:000"},
    {__LINE__, [](FILE* f) { XnlDateTime t{{1, 2, 2003}, {4, 5, 6, 7}}; xmlDumpDateTime(f, &t); }, 0, "2/1/2003 4:05:06:007"},
    {__LINE__, [](FILE* f) { XnlReal32 r{0, 12, 1234}; xmlDumpReal32(f, &r); }, 0, "12.34"},
    {__LINE__, [](FILE* f) { XnlQos q{2, 3, 0, 0, 9}; xmlDumpQos(f, &q); }, 0,
     " qosDynamic=\"0\" qosRate=\"3\" qosTimeliness=\"2\" qosRateInfo=\"9\""},
    {__LINE__, [](FILE* f) { XnlQos q{3, 1, 1, 8, 0}; xmlDumpWorstQos(f, &q); }, 0,
     " worstQosDynamic=\"1\" worstQosRate=\"1\" worstQosTimeliness=\"3\" worstQosTimeInfo=\"8\""},
    {__LINE__, [](FILE* f) { XnlState s{9, 7, 17, buf("t")}; xmlDumpState(f, &s); }, 0,
     " dataState=\"Unknown Data State\" streamState=\"Unknown Stream State\" code=\"\" text=\"t\" "},
    {__LINE__, [](FILE* f) { xmlDumpDataFormat(f, 11); xmlDumpDataFormat(f, 13); }, 0, "LYNX_DF_TICKERLINEUnknown: 13"},
    {__LINE__, [](FILE* f) { xmlDumpDataType(f, 1); xmlDumpDataType(f, 30); }, 0, "LYNX_DT_INT32Unknown: 30"},
    {__LINE__, [](FILE* f) { xmlDumpComment(f, "a -- b"); }, 2, "<!-- a -- b -->\n"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want, traced(r.write, r.level));
  }
}

TEST(XmlTrace, TagWriters) {
  XnlSeries s{};
  s.dataFormat = LYNX_DF_FMT_FIELD_LIST;
  EXPECT_EQ("<series  flags=\"0\" countHint=\"0\" dataFormat=\"LYNX_DF_FIELD_LIST\" >\n",
            traced([&](FILE* f) { xmlDumpSeriesBegin(f, &s); }));
  XnlVector v{};
  v.flags = LYNX_VTF_HAS_SET_DEFS;
  v.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  v.countHint = 3;
  v.setDefinitions = bufn("\x00\x01\x02", 3);
  EXPECT_EQ(
      "    <vector flags=\"1\" countHint=\"3\" dataFormat=\"LYNX_DF_ELEMENT_LIST\" \n"
      "        setDefinition=\"0001 02\">\n",
      traced([&](FILE* f) { xmlDumpVectorBegin(f, &v); }, 1));
  XnlVectorEntry e{};
  e.action = 6;
  e.index = 7;
  EXPECT_EQ("<vectorEntry index=\"7\" action=\"Unknown\" flags=\"0\" >\n",
            traced([&](FILE* f) { xmlDumpVectorEntryBegin(f, &e); }));
  XnlTime stamp{};
  (void)stamp;
  std::string ts = traced([](FILE* f) { xmlDumpTimestamp(f); });
  ASSERT_EQ(0u, ts.find("<!-- Time: "));
  EXPECT_EQ(" -->\n", ts.substr(ts.size() - 5));
  // Milliseconds in four digits.
  size_t colon = ts.rfind(':');
  EXPECT_EQ(4u, ts.size() - 5 - colon - 1);
  EXPECT_EQ("    <extendedHeader>\n        ABCD    </extendedHeader>\n",
            traced(
                [](FILE* f) {
                  XnlBuffer h = bufn("\xAB\xCD", 2);
                  xmlDumpExtendedHeader(f, &h);
                },
                1));
}

TEST(XmlTrace, MessageAttributesByClass) {
  struct Row {
    int line;
    XnlMsg msg;
    std::string want;  // the whole trace
  };
  std::vector<Row> rows;
  XnlMsg q = base(LYNX_MC_REQUEST, 200, -3);
  q.requestMsg.requestFlags = LYNX_REQUEST_HAS_WORST_QOS;
  q.requestMsg.worstQos = XnlQos{1, 1, 0, 0, 0};
  rows.push_back({__LINE__, q,
                  "<requestMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"Unknown: 200\" "
                  "streamId=\"-3\" dataFormat=\"LYNX_DF_NO_DATA\" requestFlags=\"0x80\" "
                  "worstQosDynamic=\"0\" worstQosRate=\"1\" worstQosTimeliness=\"1\" "
                  "dataSize=\"0\">\n"
                  "    <key  flags=\"0x0\"/>\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</requestMsg>\n\n"});
  XnlMsg s = base(LYNX_MC_STATUS, 6, 1);
  s.statusMsg.statusFlags = LYNX_STATUS_HAS_GROUP_ID;
  s.statusMsg.groupId = bufn("\x00\x01\x00\x02", 4);
  rows.push_back({__LINE__, s,
                  "<statusMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
                  "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" statusFlags=\"0x10\" "
                  "groupId=\"1.2\" dataSize=\"0\">\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</statusMsg>\n\n"});
  XnlMsg a = base(LYNX_MC_ACK, 6, 1);
  a.ackMsg.ackFlags = LYNX_ACK_HAS_NAK;
  a.ackMsg.ackId = 3000000000u;
  a.ackMsg.nakCode = 4;
  a.ackMsg.text = buf("b\"x");
  rows.push_back({__LINE__, a,
                  "<ackMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
                  "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" ackFlags=\"0x2\" "
                  "ackId=\"-1294967296\" nakCode=\"4\" text=\"b&quot;x\" dataSize=\"0\">\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</ackMsg>\n\n"});
  XnlMsg c = base(LYNX_MC_CLOSE, 6, 1);
  c.closeMsg.closeFlags = LYNX_CLOSE_HAS_EXTENDED_HEADER;
  c.closeMsg.extendedHeader = bufn("\xAB\xCD", 2);
  rows.push_back({__LINE__, c,
                  "<closeMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
                  "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" closeFlags=\"0x1\" "
                  "dataSize=\"0\">\n"
                  "    <extendedHeader>\n"
                  "ABCD    </extendedHeader>\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</closeMsg>\n\n"});
  XnlMsg u = base(LYNX_MC_UPDATE, 6, 1);
  u.updateMsg.updateFlags = LYNX_UPDATE_HAS_CONFLATION | LYNX_UPDATE_HAS_PERM_EXP |
                            LYNX_UPDATE_HAS_SEQUENCE_NO | LYNX_UPDATE_HAS_KEY;
  u.updateMsg.updateType = 3;
  u.updateMsg.sequenceNo = 7;
  u.updateMsg.conflationCount = 2;
  u.updateMsg.conflationTime = 100;
  u.updateMsg.permExp = bufn("\x01\x02", 2);
  u.updateMsg.updateKey.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_OPAQUE;
  u.updateMsg.updateKey.name = buf("<evil\n\"/>");
  u.updateMsg.updateKey.opaqueDataFormat = LYNX_DF_FMT_ANSI_PAGE;
  u.updateMsg.updateKey.opaque = buf("page");
  rows.push_back({__LINE__, u,
                  "<updateMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
                  "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" updateFlags=\"0x3A\" "
                  "updateType=\"3\" sequenceNo=\"7\" permExp=\"0102\" conflationCount=\"2\" "
                  "conflationTime=\"100\" dataSize=\"0\">\n"
                  "    <key>\n"
                  "      flags=\"0x22\" name=\"&lt;evil(0x0a)&quot;/&gt;\" "
                  "opaqueDataFormat=\"LYNX_DF_ANSI_PAGE\"\n"
                  "        <opaque>\n"
                  "            No data\n"
                  "        </opaque>\n"
                  "    </key>\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</updateMsg>\n\n"});
  XnlMsg r = base(LYNX_MC_REFRESH, 6, 1);
  r.refreshMsg.state.text = buf("line\n<x>");
  rows.push_back(
      {__LINE__, r,
       "<refreshMsg xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
       "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" refreshFlags=\"0x0\" groupId =\"\" "
       "dataState=\"LYNX_DATA_UNSPECIFIED\" streamState=\"LYNX_STREAM_UNSPECIFIED\" "
       "code=\"LYNX_SC_NONE\" text=\"line(0x0a)&lt;x&gt;\"  dataSize=\"0\">\n"
       "    <dataBody>\n"
       "    </dataBody>\n"
       "</refreshMsg>\n\n"});
  XnlMsg bad = base(9, 6, 1);
  rows.push_back({__LINE__, bad,
                  "< xnlMajorVer=\"14\" xnlMinorVer=\"0\" mType=\"XNL_MT_MARKET_PRICE\" "
                  "streamId=\"1\" dataFormat=\"LYNX_DF_NO_DATA\" dataSize=\"0\">\n"
                  "    <dataBody>\n"
                  "    </dataBody>\n"
                  "</>\n\n"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want,
              traced([&](FILE* f) { EXPECT_EQ(0, decodeMsgToXML(f, &row.msg, nullptr)); }));
  }
}

TEST(XmlTrace, ContainerWalks) {
  // A map of field lists with set definitions, inside an element list with a
  // group id, a blank integer, an unsigned maximum and a buffer.
  Bytes list = elementList({{"Group", LYNX_DT_BUFFER, {0x00, 0x01, 0x00, 0x02}},
                            {"Group", LYNX_DT_ASCII_STRING, {'A', 'B'}},
                            {"blank", LYNX_DT_INT32, {}},
                            {"max", LYNX_DT_UINT32, {0xFF, 0xFF, 0xFF, 0xFF}},
                            {"map", LYNX_DF_MAP, mapOfFieldLists()}});
  XnlBuffer b = over(list);
  std::string out;
  int rc = 99;
  out = traced([&](FILE* f) { rc = decodeElementListToXML(f, &b, 14, 0, nullptr, nullptr); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(
      "<elementList flags=\"8\">\n"
      "    <element name=\"Group\" dataType=\"LYNX_DT_BUFFER\" data=\"1.2\"/>\n"
      "    <element name=\"Group\" dataType=\"LYNX_DT_ASCII_STRING\" data=\"AB(0x00)\"/>\n"
      "    <element name=\"blank\" dataType=\"LYNX_DT_INT32\" data=\"\"/>\n"
      "    <element name=\"max\" dataType=\"LYNX_DT_UINT32\" data=\"-1\"/>\n"
      "    <element name=\"map\" dataType=\"LYNX_DF_MAP\">\n"
      "        <map flags=\"15\" countHint=\"3\" keyDataType=\"LYNX_DT_BUFFER\" "
      "dataFormat=\"LYNX_DF_FIELD_LIST\" \n"
      "            setDefinition=\"0001 0001 000A 40\">\n"
      "            <summaryData>\n"
      "                <fieldList flags=\"9\" fieldListNumber=\"7\" dictionaryId=\"1\">\n"
      "                    <fieldListField fieldId=\"1\" data=\"11\"/>\n"
      "                </fieldList>\n"
      "            </summaryData>\n"
      "            <mapEntry flags=\"1\" action=\"LYNX_MAP_A_ADD_ENTRY\" key=\"AB\" "
      "permExp=\"7070\">\n"
      "                <fieldList flags=\"11\" fieldListNumber=\"7\" dictionaryId=\"1\">\n"
      "                    <fieldListField fieldId=\"10\" data=\"07\"/>\n"
      "                    <fieldListField fieldId=\"22\" data=\"1234\"/>\n"
      "                </fieldList>\n"
      "            </mapEntry>\n"
      "            <mapEntry flags=\"0\" action=\"LYNX_MAP_A_UPDATE_ENTRY\" key=\"CD\" >\n"
      "                <fieldList flags=\"11\" fieldListNumber=\"7\" dictionaryId=\"1\">\n"
      "                    <fieldListField fieldId=\"10\" data=\"07\"/>\n"
      "                    <fieldListField fieldId=\"25\" data=\"56\"/>\n"
      "                    <fieldListField fieldId=\"30\" data=\"\"/>\n"
      "                </fieldList>\n"
      "            </mapEntry>\n"
      "            <mapEntry flags=\"0\" action=\"LYNX_MAP_A_DELETE_ENTRY\" key=\"EF\" >\n"
      "            </mapEntry>\n"
      "        </map>\n"
      "    </element>\n"
      "</elementList>\n",
      out);
  EXPECT_EQ(0, xmlDumpIndents());

  // Every container of the nest walks to the end and closes what it opened.
  Bytes all = nested();
  XnlBuffer nb = over(all);
  out = traced([&](FILE* f) { rc = decodeElementListToXML(f, &nb, 14, 0, nullptr, nullptr); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, xmlDumpIndents());
  for (const char* tag : {"<filterList", "<filterItem id=\"2\"", "<vector ", "<vectorEntry",
                          "<series  ", "<seriesRow>", "<ansiPage data=\"xyz\"/>", "</series>"})
    EXPECT_NE(std::string::npos, out.find(tag)) << tag;
}

TEST(XmlTrace, FailedWalksLeaveTheirElementsOpen) {
  // An element of type no-data is written open and stops the walk.
  Bytes list = elementList({{"ok", LYNX_DT_INT32, {0x01}}, {"none", LYNX_DF_NO_DATA, {}}});
  XnlBuffer b = over(list);
  int rc = 0;
  std::string out = traced([&](FILE* f) {
    rc = decodeElementListToXML(f, &b, 14, 0, nullptr, nullptr);
    EXPECT_EQ(2, xmlDumpIndents());  // the list and the element stay open
  });
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(
      "<elementList flags=\"8\">\n"
      "    <element name=\"ok\" dataType=\"LYNX_DT_INT32\" data=\"1\"/>\n"
      "    <element name=\"none\" dataType=\"LYNX_DF_NO_DATA\">\n",
      out);

  // A message whose payload fails returns -1 and leaves the message, its
  // dataBody and the field list open, so the next message on this thread is
  // indented three levels deeper.
  XnlMsg m = base(LYNX_MC_UPDATE, 6, 1, LYNX_DF_FMT_FIELD_LIST);
  m.msgBase.dataBody = bufn("\x08\x00\x05", 3);  // five fields announced, none there
  XnlMsg c = base(LYNX_MC_CLOSE, 6, 1);
  out = traced([&](FILE* f) {
    EXPECT_EQ(-1, decodeMsgToXML(f, &m, nullptr));
    EXPECT_EQ(0, decodeMsgToXML(f, &c, nullptr));
  });
  EXPECT_NE(std::string::npos, out.find("\n            <closeMsg ")) << out;
}

TEST(XmlTrace, DictionaryTypesAndArrays) {
  // With a dictionary, field 1 is an unsigned integer and field 2 a map.
  XnlDataDictionary dict{nullptr, [](const void*, int16_t id) -> uint8_t {
                           return id == 1 ? LYNX_DT_UINT32 : id == 2 ? LYNX_DF_FILTER_LIST : 0;
                         }};
  Bytes fl = fieldList({{1, {0x05}}, {2, filterList()}, {3, {0xAA}}});
  XnlBuffer b = over(fl);
  int rc = 0;
  std::string out =
      traced([&](FILE* f) { rc = decodeFieldListToXML(f, &b, 14, 0, &dict, nullptr); });
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos,
            out.find("<fieldListField fieldId=\"1\" dataType=\"LYNX_DT_UINT32\" data=\"5\"/>"));
  EXPECT_NE(std::string::npos,
            out.find("<fieldListField fieldId=\"2\" dataType=\"LYNX_DF_FILTER_LIST\">\n"));
  EXPECT_NE(std::string::npos, out.find("<fieldListField fieldId=\"3\" data=\"AA\"/>"));

  XnlBuffer empty{0, nullptr};
  EXPECT_EQ("<array itemLength=\"0\" dataType=\"Unknown\">\n</array>\n",
            traced([&](FILE* f) { EXPECT_EQ(0, decodeArrayToXML(f, &empty, 14, 0, nullptr)); }));
}

TEST(XmlTrace, PayloadDispatch) {
  XnlBuffer raw = buf("a<b");
  struct Row {
    int line;
    uint8_t format;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, 0, "    No data\n"},
      {__LINE__, 1, "    No data\n"},
      {__LINE__, 2, ""},
      {__LINE__, 3, "LYNX_DF_XML\na&lt;b\n"},
      {__LINE__, 6, "    <ansiPage data=\"a&lt;b\"/>\n"},
      {__LINE__, 11, "    <tickerline data=\"a&lt;b\"/>\n"},
      {__LINE__, 12, "    <noxMsg data=\"613C 62\"/>\n"},
      {__LINE__, 13, "    No data\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want,
              traced(
                  [&](FILE* f) {
                    EXPECT_EQ(0, decodeDataFormatToXML(f, r.format, &raw, 14, 0, nullptr, nullptr));
                  },
                  1));
  }
}

TEST(XmlTrace, NestingDepthIsBounded) {
  Bytes inner = elementList({{"leaf", LYNX_DT_INT32, {1}}});
  for (int i = 0; i < 200; ++i)
    inner = elementList({{"e", LYNX_DF_ELEMENT_LIST, inner}}, inner.size() + 64);
  XnlBuffer b = over(inner);
  EXPECT_EQ(-1, [&] {
    int rc = 0;
    traced([&](FILE* f) { rc = decodeElementListToXML(f, &b, 14, 0, nullptr, nullptr); });
    return rc;
  }());
}

TEST(XmlTrace, NameLookups) {
  EXPECT_STREQ("LYNX_SC_NOT_FOUND", getStateCodeAsString(1));
  EXPECT_STREQ("", getStateCodeAsString(17));
  EXPECT_STREQ("Unknown stream state", getStreamStateAsString(6));
  EXPECT_STREQ("LYNX_STREAM_REDIRECTED", getStreamStateAsString(5));
  EXPECT_STREQ("Unknown Data State", getDataStateAsString(3));
  EXPECT_STREQ("", getUserIdTypeAsString(0));
  EXPECT_STREQ("XNL_USER_TOKEN", getUserIdTypeAsString(3));
  EXPECT_STREQ("", getInstrumentSymbolTypeAsString(2));
  EXPECT_STREQ("XNL_INSTRUMENT_TQS", getInstrumentSymbolTypeAsString(1));
  XnlMsg m = base(LYNX_MC_GENERIC, 6, 1);
  EXPECT_STREQ("genericMsg", getMsgName(&m));
  EXPECT_EQ("LYNX_MC_ACK9Unknown: 2XNL_MT_LOGIN", traced([](FILE* f) {
              xmlDumpMessageClass(f, 6);
              xmlDumpMessageClass(f, 9);
              xmlDumpMessageType(f, 2);
              xmlDumpMessageType(f, 1);
            }));
}

// A vector whose set definitions do not decode: its field lists find no
// definitions (and the walk reads nothing it did not decode).
TEST(XmlTrace, SetDefinitionsThatDoNotDecodeAreNotUsed) {
  Bytes vec = {0x01, 0x04, 0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x02, 0x02, 0x03, 0x0E, 0x0B, 0x03, 0x01,
               0x00, 0x07, 0x01, 0x07, 0x00, 0x01, 0x00, 0x16, 0x02, 0x01, 0x02, 0x05, 0x04};
  Exact in(vec);
  int rc = 0;
  traced([&](FILE* f) { rc = decodeDataFormatToXML(f, 8, &in.buf, 14, 0, nullptr, nullptr); });
  EXPECT_EQ(-1, rc);
}

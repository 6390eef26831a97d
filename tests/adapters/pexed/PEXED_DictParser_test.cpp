// The downloaded-dictionary parsers: the message layout they build, their
// refusals of short, cut, oversized and wrongly versioned input, and the
// runtime's dictionary loader taking what they build.
#include "adapters/pexed/PEXED_DictParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DictBytes.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"

namespace {

using pexedtest::appendix;
using pexedtest::DictBytes;
using pexedtest::enums;
using pexedtest::Field;
using pexedtest::RecordingLogger;
using pexedtest::Table;
using qmx::common::QMX_String;
using qmx::nox::NoxField;
using qmx::nox::NoxMsg;
using qmx::sessionLayer::PEXED_DictParser;

// One entry of a nested message: its name and its array elements.
struct Entry {
  std::string name;
  std::vector<uint32_t> el;
};

std::vector<Entry> nested(NoxMsg& msg, const char* name) {
  std::vector<Entry> out;
  NoxField top;
  if (!msg.Get(name, top).ok() || top.value.val.msg == nullptr) return out;
  NoxField f;
  for (auto r = f.First(top.value.val.msg); r.ok(); r = f.Next()) {
    Entry e;
    e.name = f.name != nullptr ? f.name : "";
    for (uint32_t i = 0; i < f.NumEntries(); ++i) {
      if (f.EntrySize() == 2)
        e.el.push_back(static_cast<const uint16_t*>(static_cast<const void*>(f.value.val.ptr))[i]);
      else
        e.el.push_back(static_cast<const uint32_t*>(static_cast<const void*>(f.value.val.ptr))[i]);
    }
    out.push_back(e);
  }
  return out;
}

uint32_t u32(NoxMsg& msg, const char* name) {
  uint32_t v = 0xFFFFFFFF;
  EXPECT_TRUE(msg.Get(name, v).ok()) << name;
  return v;
}

std::vector<uint8_t> packed(NoxMsg& msg) {
  std::vector<uint8_t> out(msg.PackSize(nullptr));
  msg.Pack(nullptr, reinterpret_cast<char*>(out.data()));
  return out;
}

class DictParserTest : public ::testing::Test {
 protected:
  RecordingLogger log_;
  PEXED_DictParser parser_{&log_};
  NoxMsg msg_;

  int parseA(const DictBytes& d) {
    QMX_String s = d.text();
    return parser_.parseAppendixA(&s, &msg_);
  }
  int parseE(const DictBytes& d) {
    QMX_String s = d.text();
    return parser_.parseEnumFile(&s, &msg_);
  }
};

// A small dictionary in each version: slots, ripples, kinds, name bytes.
TEST_F(DictParserTest, FieldDictionaryBuildsOneEntryPerRecordInRecordOrder) {
  const std::vector<Field> fields = {
      {22, "BID", 4, 17, 0, "NULL"},
      {100, "ASK", 4, 17, 0, "BID"},     // ripples to BID
      {-3, "X_RDN", 5, 8, 0, "NOSUCH"},  // negative FID; ripple target nobody has
      {6, "TRDPRC_1", 1, 9, 0, "ASK"},
  };
  for (int version : {10, 11, 12}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(parseA(appendix(version, fields)), 1);
    EXPECT_EQ(parser_._receivedAppendixVersion, version);
    EXPECT_EQ(u32(msg_, "FNAME_BYTES"), 4u + 4u + 6u + 9u);
    uint16_t numFids = 0, posFids = 0;
    ASSERT_TRUE(msg_.Get("NUM_FIDS", numFids).ok());
    ASSERT_TRUE(msg_.Get("POS_FIDS", posFids).ok());
    EXPECT_EQ(numFids, 104);  // 0..100 and -1..-3
    EXPECT_EQ(posFids, 100);
    std::vector<Entry> fids = nested(msg_, "FIDS");
    ASSERT_EQ(fids.size(), 4u);
    const bool ripples = version >= 11;
    // slot, ripple, table, length stored, format, value type, name bytes
    EXPECT_EQ(fids[0].name, "BID");
    EXPECT_EQ(fids[0].el, (std::vector<uint32_t>{22, 0, 0, 8, 0, 7, 4}));
    EXPECT_EQ(fids[1].name, "ASK");
    EXPECT_EQ(fids[1].el, (std::vector<uint32_t>{100, ripples ? 22u : 0u, 0, 8, 0, 7, 4}));
    EXPECT_EQ(fids[2].name, "X_RDN");
    EXPECT_EQ(fids[2].el, (std::vector<uint32_t>{103, 0, 0, 8, 0, 2, 6}));
    EXPECT_EQ(fids[3].el, (std::vector<uint32_t>{6, ripples ? 100u : 0u, 0, 4, 0, 5, 9}));
    EXPECT_FALSE(msg_.Find("EFIDS") != nullptr);
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(DictParserTest, FieldKindsFollowTheTextReader) {
  struct Row {
    int line, type, length, valueType, stored, format;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 0, 8,  2, 8,  260},  // TIME_SECONDS
      {__LINE__, 1, 9,  5, 4,  0},    // INTEGER of up to 9 digits
      {__LINE__, 1, 10, 7, 8,  0},    // wider INTEGER: REAL
      {__LINE__, 3, 11, 2, 11, 258},  // DATE
      {__LINE__, 4, 17, 7, 8,  0},    // PRICE
      {__LINE__, 5, 30, 2, 30, 0},    // ALPHANUMERIC
      {__LINE__, 6, 3,  2, 3,  261},  // ENUMERATED
      {__LINE__, 7, 5,  2, 5,  259},  // TIME
      {__LINE__, 8, 40, 3, 40, 0},    // BINARY
      {__LINE__, 2, 12, 2, 12, 0},    // unknown code: text of its length, logged
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    log_.lines.clear();
    // A lone record needs a byte after its acronym: the form is told by it.
    ASSERT_EQ(parseA(appendix(10, {{15, "F", r.type, r.length}}).u8(0)), 1);
    std::vector<Entry> fids = nested(msg_, "FIDS");
    ASSERT_EQ(fids.size(), 1u);
    EXPECT_EQ(fids[0].el[3], static_cast<uint32_t>(r.stored));
    EXPECT_EQ(fids[0].el[4], static_cast<uint32_t>(r.format));
    EXPECT_EQ(fids[0].el[5], static_cast<uint32_t>(r.valueType));
    EXPECT_EQ(log_.saw("Unknown type (2) of fid (15) in appendix_a file\n"), r.type == 2);
  }
}

TEST_F(DictParserTest, ExtendedFormAddsDisplayNames) {
  parser_._downloadFullDataDict = true;
  parser_._appendixVersion = 11;
  const std::vector<Field> fields = {
      {1, "PROD_PERM", 1, 5, 0, "NULL", "Permission"},
      {4, "RDN_EXCHID", 6, 3, 12, "NULL", "Exchange Id"},
  };
  ASSERT_EQ(parseA(appendix(12, fields, true)), 1);
  EXPECT_TRUE(parser_._extendedDataDict);
  EXPECT_EQ(u32(msg_, "LONG_BYTES"), 11u + 12u);
  std::vector<Entry> efids = nested(msg_, "EFIDS");
  ASSERT_EQ(efids.size(), 2u);
  EXPECT_EQ(efids[0].name, "Permission");
  EXPECT_EQ(efids[0].el, (std::vector<uint32_t>{1, 5, 5}));  // enum length 0: the field length
  EXPECT_EQ(efids[1].name, "Exchange Id");
  EXPECT_EQ(efids[1].el, (std::vector<uint32_t>{4, 3, 12}));
  EXPECT_EQ(nested(msg_, "FIDS").size(), 2u);

  // The same records without display names: the byte after the first
  // acronym is the next FID's high byte, 0, so the short form is read.
  PEXED_DictParser plain;
  plain._downloadFullDataDict = true;
  QMX_String s = appendix(12, fields, false).text();
  ASSERT_EQ(plain.parseAppendixA(&s, &msg_), 1);
  EXPECT_FALSE(plain._extendedDataDict);
  EXPECT_EQ(msg_.Find("EFIDS"), nullptr);
}

TEST_F(DictParserTest, FieldDictionaryRefusals) {
  const DictBytes good = appendix(11, {{1, "A", 5, 3}, {2, "B", 5, 3}});
  DictBytes v13 = good;
  v13.b[0] = 13;
  DictBytes onlyRecordEndsAtAcronym;
  onlyRecordEndsAtAcronym.u8(10).u16(1).u16(7).u8(3).u8(0).u8(5).name("ACR");
  DictBytes countOverstated = good;
  countOverstated.b[2] = 3;
  struct Row {
    int line;
    DictBytes in;
    int want;
    std::string logged;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {__LINE__, DictBytes(),                       -1, ""},
      {__LINE__, v13,                               -1, "Incorrect version (13) for appendix_a compression\n"},
      {__LINE__, DictBytes().u8(10).u8(0),          -1, ""},   // no room for a count
      {__LINE__, DictBytes().u8(10).u16(0),          1, ""},   // no records
      {__LINE__, DictBytes().u8(12).u16(0x8001),     1, ""},   // negative count: no records
      {__LINE__, onlyRecordEndsAtAcronym,           -1, ""},   // nothing after the acronym
      {__LINE__, countOverstated,                   -1, ""},   // a third record never comes
      {__LINE__, appendix(10, {{32767, "HI", 5, 1}, {-32768, "LO", 5, 1}}).u8(0), -1,
       "Field ids of appendix_a span too wide a range (-32768 to 32767)\n"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    log_.lines.clear();
    EXPECT_EQ(parseA(r.in), r.want);
    if (r.logged.empty()) {
      EXPECT_TRUE(log_.lines.empty());
    } else {
      ASSERT_EQ(log_.lines.size(), 1u);
      EXPECT_EQ(log_.lines[0].id, 0x400011C7u);
      EXPECT_EQ(log_.lines[0].severity, 3);
      EXPECT_EQ(log_.lines[0].text, r.logged);
    }
  }
  // Every prefix of a good dictionary is cut somewhere: refused.
  for (size_t n = 1; n < good.b.size(); ++n) {
    DictBytes cut;
    cut.b.assign(good.b.begin(), good.b.begin() + static_cast<long>(n));
    EXPECT_EQ(parseA(cut), -1) << n << " bytes";
  }
  EXPECT_EQ(parseA(good), 1);
}

TEST_F(DictParserTest, ShortVersionElevenWhileFullWantedAsksOnceMore) {
  parser_._downloadFullDataDict = true;
  const DictBytes d = appendix(11, {{1, "A", 5, 3}, {2, "B", 5, 3}});
  EXPECT_EQ(parseA(d), -1);
  EXPECT_TRUE(parser_._reRequestDictionary);
  EXPECT_EQ(parser_._receivedAppendixVersion, 11);
  // The channel now remembers version 11: the next answer is taken.
  parser_._appendixVersion = parser_._receivedAppendixVersion;
  EXPECT_EQ(parseA(d), 1);
  EXPECT_FALSE(parser_._reRequestDictionary);
  // Other versions are taken at once.
  parser_._appendixVersion = 0;
  EXPECT_EQ(parseA(appendix(12, {{1, "A", 5, 3}, {2, "B", 5, 3}})), 1);
  EXPECT_FALSE(parser_._reRequestDictionary);
}

TEST_F(DictParserTest, EnumerationTablesTextsAndValuePositions) {
  ASSERT_EQ(parseA(appendix(11, {{4, "RDN_EXCHID", 6, 3},
                                 {15, "CURRENCY", 6, 3},
                                 {4, "RDN_EXCHID2", 6, 3},
                                 {-2, "NEG", 6, 3}})),
            1);
  ASSERT_EQ(parseE(enums({
                {{4, 15}, 3, {{5, "NYS"}, {9, "ASE"}}},  // two fields share a table
                {{15}, 8, {{1, "#414243#"}}},            // hexadecimal text; takes 15 over
                {{-2, 777}, 2, {{0, "A"}, {1, ""}}},     // a negative FID; 777 has no field
            })),
            1);
  uint16_t numEnums = 0;
  ASSERT_TRUE(msg_.Get("NUM_ENUMS", numEnums).ok());
  EXPECT_EQ(numEnums, 4);
  EXPECT_EQ(u32(msg_, "NUM_ENUM_VALS"), 5u + 1u + 2u);
  // NYS, ASE (3 + 1 each), ABC (3 + 1), A and "" (width 2 + 1 each)
  EXPECT_EQ(u32(msg_, "NUM_ENUM_TEXT"), 4u + 4u + 4u + 3u + 3u);

  NoxField text;
  ASSERT_TRUE(msg_.Get("ENUMS_TEXT", text).ok());
  ASSERT_EQ(text.value.size, 18u);
  EXPECT_EQ(std::string(text.value.data, 18), std::string("NYS\0ASE\0ABC\0A\0\0\0\0\0", 18));

  std::vector<Entry> tables = nested(msg_, "ENUMS");
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].el, (std::vector<uint32_t>{0, 5, 5}));  // values 5..9
  EXPECT_EQ(tables[1].el, (std::vector<uint32_t>{5, 1, 1}));
  EXPECT_EQ(tables[2].el, (std::vector<uint32_t>{6, 0, 2}));

  NoxField vals;
  ASSERT_TRUE(msg_.Get("ENUMS_VALS", vals).ok());
  ASSERT_EQ(vals.NumEntries(), 8u);
  const int32_t* v = static_cast<const int32_t*>(static_cast<const void*>(vals.value.val.ptr));
  EXPECT_EQ(std::vector<int32_t>(v, v + 8), (std::vector<int32_t>{0, -1, -1, -1, 4, 8, 12, 15}));

  // Table numbers: the first entry of each listed slot; a later table
  // listing the same FID takes it over; a second entry of slot 4 keeps 0.
  std::vector<Entry> fids = nested(msg_, "FIDS");
  ASSERT_EQ(fids.size(), 4u);
  EXPECT_EQ(fids[0].el[2], 1u);
  EXPECT_EQ(fids[1].el[2], 2u);
  EXPECT_EQ(fids[2].el[2], 0u);
  EXPECT_EQ(fids[3].el[2], 3u);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(DictParserTest, EnumerationRefusalsLeaveTheMessageAsItWas) {
  const DictBytes good = enums({{{4}, 3, {{1, "ONE"}, {2, "TWO"}}}});
  DictBytes v11 = good;
  v11.b[0] = 11;
  DictBytes wide = enums({{{4}, 1001, {{1, "X"}}}});
  // Values 0 and 65535 span 65536 positions each: 17 such tables pass the bound.
  std::vector<Table> spans(17, Table{{4}, 0, {{0, ""}, {65535, ""}}});
  struct Row {
    int line;
    DictBytes in;
    int want;
    std::string logged;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {__LINE__, DictBytes(),                  -1, ""},
      {__LINE__, v11,                          -1, "Incorrect version (11) for enumtype.def compression\n"},
      {__LINE__, DictBytes().u8(10).u8(1),     -1, ""},
      {__LINE__, DictBytes().u8(10).u16(0),     1, ""},  // no tables
      {__LINE__, wide,                         -1, ""},  // display width above 1000
      {__LINE__, enums(spans),                 -1, ""},  // value positions past the bound
  };
  // clang-format on
  ASSERT_EQ(parseA(appendix(10, {{4, "RDN_EXCHID", 6, 3}, {5, "OTHER", 6, 3}})), 1);
  const std::vector<uint8_t> before = packed(msg_);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    log_.lines.clear();
    EXPECT_EQ(parseE(r.in), r.want);
    EXPECT_EQ(packed(msg_), before);
    EXPECT_EQ(log_.lines.size(), r.logged.empty() ? 0u : 1u);
    if (!r.logged.empty()) {
      EXPECT_EQ(log_.lines[0].text, r.logged);
    }
  }
  for (size_t n = 1; n < good.b.size(); ++n) {
    DictBytes cut;
    cut.b.assign(good.b.begin(), good.b.begin() + static_cast<long>(n));
    EXPECT_EQ(parseE(cut), -1) << n << " bytes";
    EXPECT_EQ(packed(msg_), before) << n << " bytes";
  }
}

TEST(ConvertEnumHexTest, DigitPairsBecomeBytes) {
  struct Row {
    int line;
    std::string in;
    std::string out;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "414243", "ABC"},
      {__LINE__, "6a6B",   "jk"},                    // either case
      {__LINE__, "41424",  "AB"},                    // odd last digit dropped
      {__LINE__, "zz41",   std::string("\0A", 2)},   // a non-digit counts as 0
      {__LINE__, "",       ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<char> buf(r.in.begin(), r.in.end());
    buf.push_back('x');  // room for the NUL
    PEXED_DictParser::ConvertEnumHex(buf.data(), r.in.size());
    EXPECT_EQ(std::string(buf.data(), r.out.size()), r.out);
    EXPECT_EQ(buf[r.out.size()], '\0');
  }
}

// What the parsers build loads as the runtime's dictionary, short and
// extended, with its enumeration texts.
TEST_F(DictParserTest, RuntimeLoadsTheBuiltDictionary) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    PEXED_DictParser parser;
    parser._downloadFullDataDict = extended;
    NoxMsg msg;
    QMX_String a = appendix(12,
                            {{22, "BID", 4, 17, 0, "NULL", "Bid"},
                             {-3, "X_RDN", 5, 8, 0, "NULL", "Rdn"},
                             {4, "RDN_EXCHID", 6, 3, 0, "NULL", "Exchange"},
                             {25, "ASK", 4, 17, 0, "BID", "Ask"}},
                            extended)
                       .text();
    QMX_String e = enums({{{4}, 8, {{5, "#4E5953#"}, {9, "ASE"}}}}).text();
    ASSERT_EQ(parser.parseAppendixA(&a, &msg), 1);
    ASSERT_EQ(parser.parseEnumFile(&e, &msg), 1);

    qmx::nox::NoxTlineDict dict;
    ASSERT_EQ(extended ? dict.UnPackTlineDictionary2(&msg) : dict.UnPackTlineDictionary(&msg),
              qmx::nox::NoxMsg_OK);
    const qmx::nox::NoxMsg_tline* rdn = dict.Fid2Tline(-3);
    ASSERT_NE(rdn, nullptr);
    EXPECT_STREQ(rdn->name, "X_RDN");
    const qmx::nox::NoxMsg_tline* ask = dict.Fid2Tline(25);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->ripple, 22);
    const qmx::nox::NoxMsg_tline* exch = dict.Fid2Tline(4);
    ASSERT_NE(exch, nullptr);
    EXPECT_STREQ(dict.EnumIndex2Value(exch, 5), "NYS");
    EXPECT_STREQ(dict.EnumIndex2Value(exch, 9), "ASE");
    EXPECT_EQ(dict.EnumIndex2Value(exch, 7), nullptr);
    if (extended) {
      ASSERT_NE(dict.Fid2Textra(22), nullptr);
      EXPECT_STREQ(dict.Fid2Textra(22)->long_name, "Bid");
    }
  }
}

// Deterministic damage to good dictionaries: whatever the parsers make of
// it, nothing reads outside the bytes (the sanitizer watches) and what they
// accept loads or is refused by the runtime cleanly.
TEST(DictParserDamageTest, FlippedBytesNeverCrash) {
  const DictBytes a = appendix(11, {{22, "BID", 4, 17, 0, "NULL"},
                                    {-3, "X_RDN", 6, 8, 0, "BID"},
                                    {4, "RDN_EXCHID", 6, 3, 0, "NULL"}});
  const DictBytes e = enums({{{4, -3}, 4, {{5, "#41#"}, {9, "ASE"}}}, {{22}, 2, {{1, "X"}}}});
  for (int which = 0; which < 2; ++which) {
    const DictBytes& base = which == 0 ? a : e;
    for (size_t pos = 0; pos < base.b.size(); ++pos) {
      for (int mask : {0x01, 0x80, 0xFF}) {
        DictBytes da = a, de = e;
        DictBytes& hit = which == 0 ? da : de;
        hit.b[pos] = static_cast<uint8_t>(hit.b[pos] ^ mask);
        PEXED_DictParser parser;
        NoxMsg msg;
        QMX_String sa = da.text(), se = de.text();
        if (parser.parseAppendixA(&sa, &msg) != 1) continue;
        if (parser.parseEnumFile(&se, &msg) != 1) continue;
        qmx::nox::NoxTlineDict dict;
        dict.UnPackTlineDictionary(&msg);
      }
    }
  }
}

}  // namespace

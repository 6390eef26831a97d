// The Tline-to-VOdad converter: Tline items kept as LUME records, the
// VOdad buffer (golden bytes written from the buffer layout), per-field
// conversions, ripples, the buffer limit and the configuration rules.
#include "bus/cache/NoxNCG.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache_test_util.h"

using namespace qmx::nox;
using cache_test::tlineRecord;
using cache_test::unpack;

namespace {

const char* const kLume =
    "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
    "REC_STATUS { CLASS_ID 4005; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "SYMBOL { CLASS_ID 10; DATA_TYPE 2; DATA_SIZE 12; }\n"
    "SMAP_GROUP { CLASS_ID 11; DATA_TYPE 2; DATA_SIZE 8; }\n"
    "TEXT_ENCODING { CLASS_ID 12; DATA_TYPE 11; DATA_SIZE 2; }\n"
    "DSPLY_NAME { CLASS_ID 3; DATA_TYPE 2; DATA_SIZE 16; }\n"
    "EXCH { CLASS_ID 4; DATA_TYPE 2; DATA_SIZE 3; }\n"
    "LAST { CLASS_ID 6; DATA_TYPE 15; DATA_SIZE 8; }\n"
    "PREV_LAST { CLASS_ID 7; DATA_TYPE 15; DATA_SIZE 8; }\n"
    "TRD_DATE { CLASS_ID 16; DATA_TYPE 16; DATA_SIZE 8; }\n"
    "TRD_TIME { CLASS_ID 18; DATA_TYPE 17; DATA_SIZE 9; }\n"
    "BID { CLASS_ID 22; DATA_TYPE 8; DATA_SIZE 8; }\n"
    "VOLUME { CLASS_ID 32; DATA_TYPE 1; DATA_SIZE 4; }\n"
    "SMALL { CLASS_ID 40; DATA_TYPE 19; DATA_SIZE 1; }\n"
    "TINY { CLASS_ID 41; DATA_TYPE 7; DATA_SIZE 1; }\n"
    "NEWS { CLASS_ID 70; DATA_TYPE 2; DATA_SIZE 10; IS_PARTIAL T; }\n"
    "ODD { CLASS_ID 71; DATA_TYPE 8; DATA_SIZE 8; }\n"
    "COUNT { CLASS_ID 33; DATA_TYPE 1; DATA_SIZE 4; }\n"
    "SHORTN { CLASS_ID 34; DATA_TYPE 7; DATA_SIZE 2; }\n"
    "UCOUNT { CLASS_ID 35; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "RATIO { CLASS_ID 36; DATA_TYPE 10; DATA_SIZE 4; }\n"
    "AVG { CLASS_ID 37; DATA_TYPE 15; DATA_SIZE 8; }\n"
    "CODE { CLASS_ID 38; DATA_TYPE 11; DATA_SIZE 6; }\n";

const char* const kTline =
    "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16\n"
    "EXCH \"E\" 4 NULL ENUMERATED 3 ( 3 )\n"
    "LAST \"L\" 6 PREV_LAST PRICE 17\n"
    "PREV_LAST \"P\" 7 NULL PRICE 17\n"
    "TRD_DATE \"TD\" 16 NULL DATE 11\n"
    "TRD_TIME \"TT\" 18 NULL TIME 5\n"
    "BID \"B\" 22 NULL PRICE 17\n"
    "VOLUME \"V\" 32 NULL INTEGER 15\n"
    "SMALL \"S\" 40 NULL ALPHANUMERIC 5\n"
    "TINY \"T\" 41 NULL ALPHANUMERIC 5\n"
    "NEWS \"N\" 70 NULL ALPHANUMERIC 10\n"
    "UNMAPPED \"U\" 80 NULL ALPHANUMERIC 4\n"
    "ODD \"O\" 71 NULL DATE 11\n"
    "SEQ_NO \"SQ\" 90 NULL INTEGER 10\n"
    "MSG_TYPE \"MT\" 91 NULL INTEGER 5\n"
    "COUNT \"C\" 33 NULL INTEGER 5\n"
    "SHORTN \"SN\" 34 NULL INTEGER 5\n"
    "UCOUNT \"UC\" 35 NULL INTEGER 5\n"
    "RATIO \"R\" 36 NULL PRICE 17\n"
    "AVG \"A\" 37 NULL INTEGER 5\n"
    "CODE \"CD\" 38 NULL ALPHANUMERIC 8\n";

const char* const kEnums =
    "EXCH 4\n"
    "  1 \"NYS\"\n"
    "  3 \"NAS\"\n";

const char* const kRecords =
    "QUOTE { CLASS_ID 1; FIELDS {\n"
    "  { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }\n"
    "  { FIELD_CLASS_NAME SEQ_NO; } { FIELD_CLASS_NAME REC_STATUS; }\n"
    "  { FIELD_CLASS_NAME SYMBOL; } { FIELD_CLASS_NAME SMAP_GROUP; }\n"
    "  { FIELD_CLASS_NAME TEXT_ENCODING; } { FIELD_CLASS_NAME DSPLY_NAME; }\n"
    "  { FIELD_CLASS_NAME EXCH; } { FIELD_CLASS_NAME LAST; } { FIELD_CLASS_NAME PREV_LAST; }\n"
    "  { FIELD_CLASS_NAME TRD_DATE; } { FIELD_CLASS_NAME TRD_TIME; } { FIELD_CLASS_NAME BID; }\n"
    "  { FIELD_CLASS_NAME VOLUME; } { FIELD_CLASS_NAME SMALL; } { FIELD_CLASS_NAME TINY; }\n"
    "  { FIELD_CLASS_NAME NEWS; } { FIELD_CLASS_NAME ODD; } } }\n"
    // Every kind of conversion, in a record of its own.
    "PLANREC { CLASS_ID 2; FIELDS {\n"
    "  { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }\n"
    "  { FIELD_CLASS_NAME SEQ_NO; } { FIELD_CLASS_NAME REC_STATUS; }\n"
    "  { FIELD_CLASS_NAME SYMBOL; } { FIELD_CLASS_NAME SMAP_GROUP; }\n"
    "  { FIELD_CLASS_NAME TEXT_ENCODING; } { FIELD_CLASS_NAME DSPLY_NAME; }\n"
    "  { FIELD_CLASS_NAME EXCH; } { FIELD_CLASS_NAME LAST; } { FIELD_CLASS_NAME PREV_LAST; }\n"
    "  { FIELD_CLASS_NAME TRD_DATE; } { FIELD_CLASS_NAME TRD_TIME; } { FIELD_CLASS_NAME BID; }\n"
    "  { FIELD_CLASS_NAME VOLUME; } { FIELD_CLASS_NAME SMALL; } { FIELD_CLASS_NAME TINY; }\n"
    "  { FIELD_CLASS_NAME NEWS; } { FIELD_CLASS_NAME ODD; } { FIELD_CLASS_NAME COUNT; }\n"
    "  { FIELD_CLASS_NAME SHORTN; } { FIELD_CLASS_NAME UCOUNT; } { FIELD_CLASS_NAME RATIO; }\n"
    "  { FIELD_CLASS_NAME AVG; } { FIELD_CLASS_NAME CODE; } } }\n";

const char* const kFlists =
    "Q { FLIST 100; RECORD QUOTE; SECTOR EQ; GROUP LISTED; }\n"
    "P { FLIST 101; RECORD PLANREC; SECTOR EQ; GROUP LISTED; }\n";

class NcgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.SetLogFname(tmp.file("ncg.log").c_str());
    log.SetUseLeader(0);
    log.SetCheckTraces(1);
    log.TraceEnable("REPORT_NCG_ERROR");
    log.TraceEnable("REPORT_BAD_PUBLISH_DATA");
    log.TraceEnable("BAD_MSG_DATA");
    ASSERT_EQ(lume.ReadDataDictionary(tmp.write("lume.cf", kLume).c_str()), NoxMsg_OK);
    ASSERT_EQ(tline.ReadTlineDictionary(tmp.write("tline", kTline).c_str(),
                                        tmp.write("enums", kEnums).c_str()),
              NoxMsg_OK);
    ASSERT_TRUE(records.ReadFile(tmp.write("records.cf", kRecords).c_str(), nullptr));
    flists = tmp.write("flist.cf", kFlists);
  }

  // A cache with a converter, configured by `setup` before activation.
  NoxCache* make(void (*setup)(NoxCache*, NoxNCG*) = nullptr) {
    cache.reset(new NoxCache(0, &log, nullptr, nullptr));
    cache->SetDataDictionary(&lume);
    cache->SetTlineDictionary(&tline);
    cache->SetKeepDeltaFids(1);
    cache->SetOstrFlistFile(flists.c_str());
    cache->SetOstrFieldFile("");
    ncg = new NoxNCG(cache.get());
    if (setup != nullptr) setup(cache.get(), ncg);
    EXPECT_EQ(cache->Activate(0, &records).errCode, 0) << logText();
    ncg->SyncTraces();
    return cache.get();
  }

  std::string logText() {
    std::fflush(log.stream());
    std::string t = qmx::test::TempDir::read(tmp.file("ncg.log"));
    for (size_t at = t.find("\n "); at != std::string::npos; at = t.find("\n ", at + 1))
      t.erase(at + 1, 1);
    return t;
  }

  // The stored bytes of a LUME field of an item (after its mark byte).
  std::string slot(NoxCacheMsg& item, uint16_t lumeFid, uint32_t n) {
    NoxCacheFid* f = cache->LumeFid(lumeFid);
    EXPECT_NE(f, nullptr);
    NoxCacheRid* r = item.record;
    const uint32_t fl = r->update_map[cache->FidIndex(f)];
    EXPECT_NE(fl, 0u);
    return std::string(item.data_start + cache->flist_array[fl].offset + 1, n);
  }
  uint8_t mark(NoxCacheMsg& item, uint16_t lumeFid) {
    NoxCacheFid* f = cache->LumeFid(lumeFid);
    const uint32_t fl = item.record->update_map[cache->FidIndex(f)];
    return static_cast<uint8_t>(item.data_start[cache->flist_array[fl].offset]);
  }

  NoxErr insert(const char* subject, std::string bytes, NoxCacheMsg& item) {
    NoxMsg m;
    m.AttachTlineDictionary(&tline);
    unpack(m, bytes);
    return cache->Insert(subject, &m, &item);
  }

  qmx::test::TempDir tmp;
  NoxLog log;
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  std::string flists;
  std::unique_ptr<NoxCache> cache;
  NoxNCG* ncg = nullptr;  // owned by the cache
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST_F(NcgTest, ImageWithoutItemWritesTheVOdadBufferByteForByte) {
  make();
  char out[256];
  std::memset(out, 0x55, sizeof out);
  ncg->SetOutputArea(out, sizeof out);
  std::string rec = tlineRecord(340, "A.B.IBM", 100, {{3, "IBM"}, {22, "12 1/2"}, {32, "1500"}});
  NoxMsg m;
  m.AttachTlineDictionary(&tline);
  unpack(m, rec);
  ASSERT_EQ(ncg->ConvertWithTline("A.B.IBM", &m, nullptr, nullptr).errCode, 0) << logText();
  // clang-format off
  const std::string want =
      bytes({0x11, 0x11, 0x11, 0x12, 0, 0, 0, 72,
             0xCF, 0xA1, 0x00, 0x00,    // MSG_TYPE: image
             0xCF, 0xA2, 0x80, 0x01,    // REC_TYPE: class 1
             0xCF, 0xA3, 0x00, 0x00,    // SEQ_NO: the header's 0
             0xCF, 0xA5, 0x00, 0x00,    // REC_STATUS
             0xC0, 0x0A, 'I', 'B', 'M', 0,                       // SYMBOL
             0xC0, 0x0B, 'L', 'I', 'S', 'T', 'E', 'D', 0, 0,     // SMAP_GROUP
             0xC0, 0x0C, 0x00, 0x02,                             // TEXT_ENCODING
             0xC0, 0x03, 'I', 'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // DSPLY_NAME
             0xC0, 0x16, 0x40, 0x29, 0, 0, 0, 0, 0, 0,           // BID 12.5 as a double
             0xC0, 0x20, 0x00, 0x00, 0x05, 0xDC,                 // VOLUME 1500
             0x00, 0x00});
  // clang-format on
  ASSERT_EQ(ncg->UsedBytes(), want.size());
  EXPECT_EQ(std::string(out, want.size()), want);
  EXPECT_EQ(static_cast<unsigned char>(out[want.size()]), 0x55);  // nothing past the record
}

TEST_F(NcgTest, CachedTlineItemIsStoredAsItsLumeRecordAndRipples) {
  make();
  NoxCacheMsg item;
  ASSERT_EQ(insert("A.B.IBM", tlineRecord(340, "A.B.IBM", 100, {{6, "12 3/4"}, {3, "IBM"}}), item)
                .errCode,
            0)
      << logText();
  EXPECT_EQ(item.Kind(), NOXCACHE_KIND_FIELDS);
  ASSERT_NE(item.record, nullptr);
  EXPECT_EQ(item.record->id, 1);
  // Grocery: the double and the price hint.
  EXPECT_EQ(slot(item, 6, 9), bytes({0x40, 0x29, 0x80, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(slot(item, 3, 4), std::string("IBM\0", 4));
  EXPECT_EQ(slot(item, 10, 4), std::string("IBM\0", 4));  // SYMBOL from the subject
  EXPECT_EQ(slot(item, 4001, 2), bytes({0, 0}));
  EXPECT_EQ(slot(item, 4002, 2), bytes({0x80, 0x01}));

  // An update ripples the cached LAST into PREV_LAST before storing the new one.
  cache->SetSetDeltaFids(1);
  NoxMsg changes;
  std::string upd = tlineRecord(316, "A.B.IBM", 0, {{6, "13"}});
  NoxMsg u;
  u.AttachTlineDictionary(&tline);
  unpack(u, upd);
  ASSERT_EQ(cache->Find("A.B.IBM", &item).errCode, 0);
  ASSERT_EQ(item.Update(&u, &changes).errCode, 0) << logText();
  EXPECT_EQ(slot(item, 7, 9), bytes({0x40, 0x29, 0x80, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(slot(item, 6, 9), bytes({0x40, 0x2A, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mark(item, 6), 0x80);
  EXPECT_EQ(mark(item, 7), 0x80);
  EXPECT_EQ(slot(item, 4001, 2), bytes({0, 1}));  // MSG_TYPE: update
  uint8_t flag = 0;
  EXPECT_TRUE(changes.Get("LAST", flag).ok());
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(changes.Get("PREV_LAST", flag).ok());
  EXPECT_EQ(flag, 1);
}

TEST_F(NcgTest, FieldConversionsTable) {
  make([](NoxCache*, NoxNCG* n) { n->EnableDateConversion(); });
  struct Row {
    int line;
    int fid;
    const char* text;
    uint16_t lumeFid;
    std::string want;
    const char* trace;  // expected log text, or null
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 16, "05 MAR 2004", 16, "03/05/04", nullptr},                  // date converted
      {__LINE__, 16, "32 MAR 2004", 16, "32 MAR 2",                            // not a date: kept, cut
       "Could not convert TickerLine date\ninto VOdad for field TRD_DATE."},
      {__LINE__, 16, "05 Mar 2004", 16, "05 Mar 2", "Could not convert TickerLine date"},
      {__LINE__, 18, "10:30", 18, "10:30:00", nullptr},                        // completed to 8
      {__LINE__, 18, "10:3x", 18, std::string("10:3x\0", 6),                   // rejected, still written
       "can't be converted to LUME VOdad field"},
      {__LINE__, 4, "3", 4, "NAS", nullptr},                                   // enumeration expanded
      {__LINE__, 4, "ABC", 4, "ABC", "Invalid index or enumerate data already expanded"},
      {__LINE__, 4, "2", 4, std::string("2\0", 2), "Could not expand enumerated index(2)"},
      {__LINE__, 40, "300", 40, bytes({0x2C}), "Loss of data precision during conversion\nfield=SMALL"},
      {__LINE__, 41, "-1", 41, bytes({0xFF}), nullptr},                        // signed byte, no loss
      {__LINE__, 32, "-7", 32, bytes({0xFF, 0xFF, 0xFF, 0xF9}), nullptr},
      {__LINE__, 22, "12.345", 22, bytes({0x40, 0x28, 0xB0, 0xA3, 0xD7, 0x0A, 0x3D, 0x71}), nullptr},
      // "3/4" reads the digits before the slash as the integer part: 3, hint 2.
      {__LINE__, 6, "3/4", 6, bytes({0x40, 0x08, 0, 0, 0, 0, 0, 0, 2}), nullptr},
      {__LINE__, 3, "A VERY LONG DISPLAY NAME", 3, "A VERY LONG DISP", nullptr},
  };
  // clang-format on
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string subject = "A.B.S" + std::to_string(n++);
    NoxCacheMsg item;
    ASSERT_EQ(
        insert(subject.c_str(), tlineRecord(340, subject, 100, {{r.fid, r.text}}), item).errCode,
        0);
    EXPECT_EQ(slot(item, r.lumeFid, static_cast<uint32_t>(r.want.size())), r.want);
    if (r.trace != nullptr) EXPECT_NE(logText().find(r.trace), std::string::npos) << logText();
  }
}

TEST_F(NcgTest, PartialUpdateIsCutToTheField) {
  make();
  NoxCacheMsg item;
  ASSERT_EQ(insert("A.B.P", tlineRecord(340, "A.B.P", 100, {{70, "0123456789"}}), item).errCode, 0);
  std::string upd = tlineRecord(316, "A.B.P", 0, {{70, "\x1b[8`ABCDE"}});
  NoxMsg u;
  u.AttachTlineDictionary(&tline);
  unpack(u, upd);
  char out[128];
  ncg->SetOutputArea(out, sizeof out);
  ASSERT_EQ(cache->Find("A.B.P", &item).errCode, 0);
  ASSERT_EQ(item.Update(&u, nullptr).errCode, 0) << logText();
  EXPECT_EQ(slot(item, 70, 10), "01234567AB");
  // Partial-capable field in the buffer: fid, offset 8, length 2, the piece.
  const std::string fieldBytes = std::string(out + 24, 8);
  EXPECT_EQ(fieldBytes, bytes({0xC0, 0x46, 0, 8, 0, 2, 'A', 'B'}));
}

TEST_F(NcgTest, BufferLimitStopsTheConversionWithoutClosingFid) {
  make();
  struct Row {
    int line;
    uint32_t limit;
    int code;
  };
  const Row rows[] = {
      {__LINE__, 23, 18},  // no room for the header
      {__LINE__, 24, 18},  // header only: the first supplementary field does not fit
      {__LINE__, 200, 0},  // room for everything
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<char> out(r.limit + 8, 0x55);
    ncg->SetOutputArea(out.data(), r.limit);
    std::string rec = tlineRecord(340, "A.B.IBM", 100, {{3, "IBM"}});
    NoxMsg m;
    m.AttachTlineDictionary(&tline);
    unpack(m, rec);
    EXPECT_EQ(ncg->ConvertWithTline("A.B.IBM", &m, nullptr, nullptr).errCode, r.code);
    EXPECT_LE(ncg->UsedBytes(), r.limit);
    for (uint32_t i = r.limit; i < out.size(); ++i) ASSERT_EQ(out[i], 0x55) << i;
    // Too small for the header: nothing written; else the header stays
    // without its length (no closing FID).
    if (r.limit < 24) EXPECT_EQ(std::string(out.data(), 4), "UUUU");
    if (r.limit == 24) EXPECT_EQ(std::string(out.data() + 4, 4), bytes({0, 0, 0, 0}));
  }
  EXPECT_NE(logText().find("since the data would exceed buffer limit (24)"), std::string::npos);
}

TEST_F(NcgTest, FieldPlaceOverTheLimitIsGivenBack) {
  make();
  // Header 24 + supplementary 6 + 10 + 4 = 44; DSPLY_NAME needs 18 more.
  char out[80];
  ncg->SetOutputArea(out, 50);
  std::string rec = tlineRecord(340, "A.B.IBM", 100, {{3, "IBM"}});
  NoxMsg m;
  m.AttachTlineDictionary(&tline);
  unpack(m, rec);
  EXPECT_EQ(ncg->ConvertWithTline("A.B.IBM", &m, nullptr, nullptr).errCode, 18);
  EXPECT_EQ(ncg->UsedBytes(), 44u);
  EXPECT_NE(logText().find("Could not add the converted field into NCG buffer"), std::string::npos);
}

TEST_F(NcgTest, TemplateFromDefaultFlistAndMissingTemplates) {
  make([](NoxCache*, NoxNCG* n) { n->SetDefaultFlistNo(100); });
  NoxCacheMsg item;
  // A 316 record has no field-list number: the default names the record.
  EXPECT_EQ(insert("A.B.D", tlineRecord(316, "A.B.D", 0, {{3, "X"}}), item).errCode, 0);
  EXPECT_EQ(item.record->id, 1);
  ncg->SetDefaultFlistNo(0);
  EXPECT_EQ(insert("A.B.E", tlineRecord(316, "A.B.E", 0, {{3, "X"}}), item).errCode, 1);
  EXPECT_EQ(insert("A.B.F", tlineRecord(340, "A.B.F", 7, {{3, "X"}}), item).errCode, 1);
  EXPECT_NE(logText().find("NCG could not find LUME record for\nTickerline FIELD_LIST_NO 7."),
            std::string::npos);
}

TEST_F(NcgTest, UnmappedAndUnknownFieldsAreTracedAndSkipped) {
  make();
  NoxCacheMsg item;
  EXPECT_EQ(insert("A.B.U", tlineRecord(340, "A.B.U", 100, {{80, "ZZ"}, {3, "OK"}}), item).errCode,
            0);
  EXPECT_EQ(slot(item, 3, 3), std::string("OK\0", 3));
  EXPECT_NE(logText().find("Could not map TickerLine fid 80 to LUME"), std::string::npos);
}

TEST_F(NcgTest, ConfigurationRules) {
  NoxCache* c = make();
  EXPECT_EQ(ncg->EnableNCG().errCode, 11);
  EXPECT_EQ(ncg->DisableExpandEnum().errCode, 11);
  EXPECT_EQ(ncg->expand_enum, 1);
  EXPECT_EQ(ncg->EnableSeqNoFromData().errCode, 0);
  EXPECT_EQ(ncg->SetDefaultFlistNo(32768).errCode, 1);
  EXPECT_EQ(ncg->SetDefaultFlistNo(-32767).errCode, 0);
  EXPECT_EQ(ncg->default_flist_no, -32767);

  NoxCfile cf;
  ASSERT_TRUE(cf.ReadFile(tmp.write("ncg.cf",
                                    "NCG { DEFAULT_FLIST_NUMBER 40000; "
                                    "USE_SEQ_NO_FROM_RTL F; CLASSIC_DOV_EMULATION F; }")
                              .c_str(),
                          nullptr));
  EXPECT_EQ(ncg->ReadCfile(&cf, "NCG").errCode, 0);
  EXPECT_EQ(ncg->default_flist_no, 0);
  EXPECT_EQ(ncg->seq_from_rtl, 0);
  EXPECT_EQ(ncg->enabled, 1);  // frozen while the cache is active
  EXPECT_NE(logText().find("40000 is not in the range of [-32767,32767]"), std::string::npos);
  EXPECT_EQ(ncg->ReadCfile(nullptr, nullptr).errCode, 1);
  (void)c;
}

TEST_F(NcgTest, ActivationNeedsTheFieldListFile) {
  cache.reset(new NoxCache(0, &log, nullptr, nullptr));
  cache->SetDataDictionary(&lume);
  cache->SetTlineDictionary(&tline);
  new NoxNCG(cache.get());
  EXPECT_EQ(cache->Activate(0, &records).errCode, 1);
  EXPECT_NE(logText().find("OSTR_FLIST_FILE parameter is not specified."), std::string::npos);
}

}  // namespace

namespace {

TEST_F(NcgTest, ControlFieldsAndTheSequenceNumberFromData) {
  struct Row {
    int line;
    bool fromData;
    std::string seqSlot;  // the cached SEQ_NO
    std::string header;   // the buffer's SEQ_NO value
  };
  const Row rows[] = {
      // The header's sequence number (0 here) fills both; the field is skipped.
      {__LINE__, false, bytes({0, 0, 0, 0}), bytes({0, 0})},
      // Converted like a data field, into the header's value too.
      {__LINE__, true, bytes({0, 0, 0, 77}), bytes({0, 77})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    make();
    if (r.fromData) ncg->EnableSeqNoFromData();
    char out[256];
    ncg->SetOutputArea(out, sizeof out);
    NoxCacheMsg item;
    ASSERT_EQ(
        insert("A.B.C", tlineRecord(340, "A.B.C", 100, {{91, "5"}, {90, "77"}, {3, "X"}}), item)
            .errCode,
        0)
        << logText();
    EXPECT_EQ(slot(item, 4001, 2), bytes({0, 0}));  // MSG_TYPE stays the converter's
    EXPECT_EQ(slot(item, 4003, 4), r.seqSlot);
    EXPECT_EQ(std::string(out + 18, 2), r.header);
  }
}

TEST_F(NcgTest, UnsupportedFieldGivesItsBufferPlaceBack) {
  make();
  char out[256];
  ncg->SetOutputArea(out, sizeof out);
  std::string alone = tlineRecord(340, "A.B.X", 100, {{3, "X"}});
  NoxMsg a;
  a.AttachTlineDictionary(&tline);
  unpack(a, alone);
  ASSERT_EQ(ncg->ConvertWithTline("A.B.X", &a, nullptr, nullptr).errCode, 0);
  const std::string want(out, ncg->UsedBytes());
  // A DATE Tline field cannot go into a REAL VOdad field.
  std::string with = tlineRecord(340, "A.B.X", 100, {{71, "05 MAR 2004"}, {3, "X"}});
  NoxMsg b;
  b.AttachTlineDictionary(&tline);
  unpack(b, with);
  ASSERT_EQ(ncg->ConvertWithTline("A.B.X", &b, nullptr, nullptr).errCode, 0);
  EXPECT_EQ(std::string(out, ncg->UsedBytes()), want);
  EXPECT_NE(logText().find("Field ODD (STRING/11)\ncan't be converted to LUME VOdad field."),
            std::string::npos)
      << logText();
}

}  // namespace

namespace {

TEST_F(NcgTest, GroceryPlaceHoldsItsHintByte) {
  make();
  char out[256];
  std::memset(out, 0x55, sizeof out);
  ncg->SetOutputArea(out, sizeof out);
  std::string rec = tlineRecord(316, "A.B.G", 0, {{6, "12 1/2"}, {3, "G"}});
  NoxMsg m;
  m.AttachTlineDictionary(&tline);
  unpack(m, rec);
  m.tline_list_no = 100;
  ASSERT_EQ(ncg->ConvertWithTline("A.B.G", &m, nullptr, nullptr).errCode, 0) << logText();
  // LAST: fid, the double 12.5, hint 1, one byte of padding; DSPLY_NAME after it.
  EXPECT_EQ(std::string(out + 24, 12), bytes({0xC0, 0x06, 0x40, 0x29, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(std::string(out + 36, 3), bytes({0xC0, 0x03, 'G'}));
}

}  // namespace

namespace {

// What one conversion leaves behind, for comparing the plan with the
// per-field conversion.
struct Outcome {
  int code = 0;
  std::string buffer;   // the VOdad buffer written
  std::string image;    // the cached record image (with an item)
  std::string changes;  // the changes message, packed
  std::string log;      // what the conversion reported
  int encode = 0;       // the message's text encoding after the walk
  bool operator==(const Outcome& o) const {
    return code == o.code && buffer == o.buffer && image == o.image && changes == o.changes &&
           log == o.log && encode == o.encode;
  }
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "code " << o.code << ", " << o.buffer.size() << " buffer bytes, " << o.image.size()
      << " image bytes, encode " << o.encode << ", log:\n"
      << o.log;
}

class NcgPlanTest : public NcgTest {
 protected:
  std::string packed(NoxMsg& m) {
    char* p = m.Packed();
    return p != nullptr ? std::string(p, m.PackSize(nullptr)) : std::string();
  }

  // A cache whose converter takes the plan or the per-field conversion.
  void start(bool plans) {
    make([](NoxCache* c, NoxNCG*) {
      c->SetDeltaProcessing(1);
      c->SetSetDeltaFids(1);
    });
    ncg->UsePlans(plans);
  }

  // ConvertWithTline of one record into a buffer of `limit` bytes.
  Outcome convert(bool plans, std::string rec, uint32_t limit = 400) {
    start(plans);
    Outcome o;
    std::vector<char> out(limit + 8, 0x55);
    ncg->SetOutputArea(out.data(), limit);
    NoxMsg m, changes;
    m.AttachTlineDictionary(&tline);
    unpack(m, rec);
    const size_t logAt = logText().size();
    o.code = ncg->ConvertWithTline("A.B.X", &m, nullptr, &changes).errCode;
    o.buffer.assign(out.data(), ncg->UsedBytes());
    for (uint32_t i = limit; i < out.size(); ++i) EXPECT_EQ(out[i], 0x55) << i;
    o.changes = packed(changes);
    o.log = logText().substr(logAt);
    o.encode = m.tline_encode;
    return o;
  }

  // An item inserted from `image`, then updated with `update` into a buffer.
  Outcome update(bool plans, std::string image, std::string upd, uint32_t limit = 400) {
    start(plans);
    Outcome o;
    std::vector<char> out(limit + 8, 0x55);
    NoxCacheMsg item;
    const size_t logAt = logText().size();
    o.code = insert("A.B.X", image, item).errCode;
    if (o.code != 0) return o;
    ncg->SetOutputArea(out.data(), limit);
    NoxMsg u, changes;
    u.AttachTlineDictionary(&tline);
    unpack(u, upd);
    EXPECT_EQ(cache->Find("A.B.X", &item).errCode, 0);
    o.code = item.Update(&u, &changes).errCode;
    o.buffer.assign(out.data(), ncg->UsedBytes());
    o.image.assign(item.data_start, item.data_size);
    o.changes = packed(changes);
    o.log = logText().substr(logAt);
    o.encode = u.tline_encode;
    return o;
  }
};

using Fields = std::vector<std::pair<int, std::string>>;

// Every kind of field, every way a value can need a report, repeated and
// unknown fields, a field the walk cannot read and the buffer limit: the
// plan gives the per-field conversion's bytes, image, changes and reports.
TEST_F(NcgPlanTest, PlanGivesThePerFieldConversionsResultForEveryFieldType) {
  struct Row {
    int line;
    Fields fields;
    uint32_t limit;
  };
  // clang-format off
  const Row rows[] = {
      // Direct: text, prices (8-byte, grocery, 4-byte), price into an integer,
      // integers into an integer and into a grocery real.
      {__LINE__, {{3, "IBM"}, {22, "12.345"}, {6, "12 3/4"}, {36, "1.5"}, {32, "1500"},
                  {33, "-42"}, {37, "7"}, {37, ""}, {7, "-0.25"}}, 400},
      // Per field: date, time, enumeration, text into integers, a partial-
      // capable text, an unsupported pair, an unmapped and an unknown FID,
      // the converter's control fields and the sequence number.
      {__LINE__, {{16, "05 MAR 2004"}, {18, "10:30"}, {4, "3"}, {40, "12"}, {41, "-1"},
                  {70, "NEWS"}, {71, "05 MAR 2004"}, {80, "ZZ"}, {999, "Q"}, {91, "5"},
                  {90, "77"}, {3, "X"}}, 400},
      // Values that need a report: text trimmed, integers out of range.
      {__LINE__, {{3, "A VERY LONG DISPLAY NAME"}, {38, "ABCDEFGH"}, {34, "40000"},
                  {35, "-1"}, {34, "-300"}, {35, "65535"}}, 400},
      // Repeated fields write into their first place; a partial-capable one
      // takes a new place each time.
      {__LINE__, {{3, "A"}, {22, "1"}, {3, "BB"}, {22, "2"}, {70, "X"}, {70, "YY"}}, 400},
      // Empty values, a text with a NUL, an encoding mark, signs and junk.
      {__LINE__, {{3, ""}, {22, ""}, {33, ""}, {3, std::string("A\0B", 3)},
                  {38, "\x10[%1AB"}, {33, "+12x"}, {22, "abc"}, {32, "-"}}, 400},
      // The encoding mark on the last field stays in the message.
      {__LINE__, {{3, "A"}, {38, "\x10[%1AB"}}, 400},
      // A field the walk cannot read (no US) ends the conversion.
      {__LINE__, {{3, "X\x1e" "77"}, {22, "1"}}, 400},
      // A value holding GS and US: prices stop at the first separator.
      {__LINE__, {{22, "1.5\x1d" "9"}, {3, "A\x1f" "B"}}, 400},
      // The buffer limit met by a direct field and by a per-field one.
      {__LINE__, {{3, "IBM"}, {22, "1"}, {33, "2"}}, 56},
      {__LINE__, {{3, "IBM"}, {16, "05 MAR 2004"}}, 56},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string rec = tlineRecord(340, "A.B.X", 101, r.fields);
    const Outcome general = convert(false, rec, r.limit);
    EXPECT_EQ(ncg->PlansBuilt(), 0u);
    const Outcome plan = convert(true, rec, r.limit);
    EXPECT_EQ(ncg->PlansBuilt(), 1u);
    EXPECT_EQ(plan, general);
    EXPECT_FALSE(plan.buffer.empty());

    // The same fields as an update of a cached item (ripples included).
    const std::string img = tlineRecord(340, "A.B.X", 101, {{6, "10"}, {3, "OLD"}, {33, "1"}});
    const std::string upd = tlineRecord(316, "A.B.X", 0, r.fields);
    const Outcome generalItem = update(false, img, upd, r.limit);
    const Outcome planItem = update(true, img, upd, r.limit);
    EXPECT_EQ(planItem, generalItem);
    EXPECT_FALSE(planItem.image.empty());
  }
}

// Golden bytes of the direct conversions through the plan.
TEST_F(NcgPlanTest, DirectConversionsWriteTheirVOdadEntries) {
  const Outcome o =
      convert(true, tlineRecord(340, "A.B.X", 101,
                                {{36, "1.5"}, {33, "-42"}, {37, "7"}, {32, "1500"}, {38, "AB"}}));
  ASSERT_EQ(o.code, 0) << o.log;
  ASSERT_EQ(ncg->PlansBuilt(), 1u);
  // Header 24, SYMBOL "X" 2 + 2, SMAP_GROUP 2 + 8, TEXT_ENCODING 2 + 2: 42.
  // clang-format off
  const std::string want = bytes({
      0xC0, 0x24, 0x3F, 0xC0, 0x00, 0x00,                          // RATIO 1.5 as a float
      0xC0, 0x21, 0xFF, 0xFF, 0xFF, 0xD6,                          // COUNT -42
      0xC0, 0x25, 0x40, 0x1C, 0, 0, 0, 0, 0, 0, 0x00, 0x00,        // AVG 7.0, hint 0, pad
      0xC0, 0x20, 0x00, 0x00, 0x05, 0xDC,                          // VOLUME 1500
      0xC0, 0x26, 'A', 'B', 0, 0, 0, 0,                            // CODE: opaque 6
      0x00, 0x00});
  // clang-format on
  ASSERT_EQ(o.buffer.size(), 42 + want.size());
  EXPECT_EQ(o.buffer.substr(42), want);
}

// A dictionary change makes the plan stale: the next record rebuilds it and
// converts by the new dictionary, as the per-field conversion does; a
// message read with another dictionary takes the per-field road.
TEST_F(NcgPlanTest, DictionaryChangeRebuildsThePlan) {
  const std::string rec = tlineRecord(340, "A.B.X", 101, {{33, "12"}, {3, "IBM"}});
  start(true);
  char out[400];
  ncg->SetOutputArea(out, sizeof out);
  auto run = [&](NoxTlineDict* dict) {
    std::string bytes = rec;
    NoxMsg m;
    m.AttachTlineDictionary(dict);
    unpack(m, bytes);
    EXPECT_EQ(ncg->ConvertWithTline("A.B.X", &m, nullptr, nullptr).errCode, 0) << logText();
    return std::string(out, ncg->UsedBytes());
  };
  const std::string before = run(&tline);
  EXPECT_EQ(run(&tline), before);
  EXPECT_EQ(ncg->PlansBuilt(), 1u);  // kept
  EXPECT_NE(before.find(bytes({0xC0, 0x03, 'I', 'B', 'M', 0})), std::string::npos);

  // Another dictionary with the same text is not the cache's.
  NoxTlineDict other;
  ASSERT_EQ(other.ReadTlineDictionary(tmp.write("tline2", kTline).c_str(), nullptr), NoxMsg_OK);
  EXPECT_EQ(run(&other), before);
  EXPECT_EQ(ncg->PlansBuilt(), 1u);

  // DSPLY_NAME shrinks to 2 characters in the cache's dictionary (shared
  // with `tline`), as a dictionary received from a peer replaces it.
  std::string changed = kTline;
  const std::string line = "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16";
  changed.replace(changed.find(line), line.size(), "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 2");
  NoxTlineDict next;
  ASSERT_EQ(next.ReadTlineDictionary(tmp.write("tline3", changed).c_str(), nullptr), NoxMsg_OK);
  NoxMsg_tline* table = nullptr;
  uint16_t count = 0, positive = 0;
  ASSERT_EQ(next.GetTlineDictionary(table, count, positive), NoxMsg_OK);
  ASSERT_EQ(tline.SetTlineDictionary(table, count, positive), NoxMsg_OK);
  const std::string after = run(&tline);
  EXPECT_EQ(ncg->PlansBuilt(), 2u);  // rebuilt
  EXPECT_NE(after.find(bytes({0xC0, 0x03, 'I', 'B', 0, 0})), std::string::npos);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(run(&tline), after);
  EXPECT_EQ(ncg->PlansBuilt(), 2u);
  ncg->UsePlans(false);
  EXPECT_EQ(run(&tline), after);
}

}  // namespace

// The converter to Tline records: configuration, the record header per
// message type, VOdad records and named messages converted into Tline
// record text (golden texts written from the record layout) and into the
// cached Tline image, the buffer limit, partial escapes, ripples and
// self-describing messages.
#include "bus/cache/NoxOCG.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache_test_util.h"

using namespace qmx::nox;

namespace {

// Control characters that frame the expected texts. A record is FS, code, US, "XX", GS, symbol and
// a trailer. Each field then adds RS, field number, US, value, and one more FS closes the record.
const std::string FS = "\x1c", GS = "\x1d", RS = "\x1e", US = "\x1f";

// The field names tie this dictionary to kTline, not the numbers: REC_TYPE is 4002 here and 95
// there. MSG_TYPE, SEQ_NO, REC_STATUS and HUGE have no Tline entry. NEWS alone is marked
// IS_PARTIAL, which the escape test relies on.
const char* const kLume =
    "MSG_TYPE { CLASS_ID 4001; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "REC_TYPE { CLASS_ID 4002; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "SEQ_NO { CLASS_ID 4003; DATA_TYPE 20; DATA_SIZE 4; }\n"
    "REC_STATUS { CLASS_ID 4005; DATA_TYPE 19; DATA_SIZE 2; }\n"
    "DSPLY_NAME { CLASS_ID 3; DATA_TYPE 2; DATA_SIZE 16; }\n"
    "EXCH { CLASS_ID 4; DATA_TYPE 2; DATA_SIZE 3; }\n"
    "LAST { CLASS_ID 6; DATA_TYPE 8; DATA_SIZE 8; }\n"
    "PREV_LAST { CLASS_ID 7; DATA_TYPE 8; DATA_SIZE 8; }\n"
    "TRD_DATE { CLASS_ID 16; DATA_TYPE 16; DATA_SIZE 11; }\n"
    "TRD_TIME { CLASS_ID 18; DATA_TYPE 17; DATA_SIZE 8; }\n"
    "BID { CLASS_ID 22; DATA_TYPE 8; DATA_SIZE 8; }\n"
    "VOLUME { CLASS_ID 32; DATA_TYPE 1; DATA_SIZE 4; }\n"
    "BLOB { CLASS_ID 42; DATA_TYPE 11; DATA_SIZE 8; }\n"
    "NEWS { CLASS_ID 70; DATA_TYPE 2; DATA_SIZE 10; IS_PARTIAL T; }\n"
    "LONGTXT { CLASS_ID 90; DATA_TYPE 2; DATA_SIZE 240; }\n"
    "HUGE { CLASS_ID 91; DATA_TYPE 2; DATA_SIZE 2000; }\n";

// The widths and the ripple column matter to the tests. LAST names PREV_LAST as its ripple field,
// TRD_TIME has room for "10:15" only, and BLOB holds at most 8 encoded characters.
const char* const kTline =
    "DSPLY_NAME \"D\" 3 NULL ALPHANUMERIC 16\n"
    "EXCH \"E\" 4 NULL ENUMERATED 3 ( 3 )\n"
    "LAST \"L\" 6 PREV_LAST PRICE 17\n"
    "PREV_LAST \"P\" 7 NULL PRICE 17\n"
    "TRD_DATE \"TD\" 16 NULL DATE 11\n"
    "TRD_TIME \"TT\" 18 NULL TIME 5\n"
    "BID \"B\" 22 NULL PRICE 17\n"
    "VOLUME \"V\" 32 NULL INTEGER 15\n"
    "BLOB \"BL\" 42 NULL BINARY 8\n"
    "NEWS \"N\" 70 NULL ALPHANUMERIC 10\n"
    "LONGTXT \"LT\" 90 NULL ALPHANUMERIC 240\n"
    "REC_TYPE \"RT\" 95 NULL INTEGER 5\n";

const char* const kEnums = "EXCH 4\n  1 \"NYS\"\n  3 \"NAS\"\n";

// The field order of QUOTE fixes the order of the empty entries at the end of a full image, so
// moving a field here changes the golden text.
const char* const kRecords =
    "QUOTE { CLASS_ID 1; FIELDS {\n"
    "  { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }\n"
    "  { FIELD_CLASS_NAME DSPLY_NAME; } { FIELD_CLASS_NAME EXCH; } { FIELD_CLASS_NAME LAST; }\n"
    "  { FIELD_CLASS_NAME PREV_LAST; } { FIELD_CLASS_NAME TRD_DATE; }\n"
    "  { FIELD_CLASS_NAME TRD_TIME; } { FIELD_CLASS_NAME BID; } { FIELD_CLASS_NAME VOLUME; }\n"
    "  { FIELD_CLASS_NAME BLOB; } { FIELD_CLASS_NAME NEWS; } { FIELD_CLASS_NAME LONGTXT; } } }\n"
    "LOOSE { CLASS_ID 2; FIELDS { { FIELD_CLASS_NAME MSG_TYPE; } { FIELD_CLASS_NAME REC_TYPE; }\n"
    "  { FIELD_CLASS_NAME DSPLY_NAME; } { FIELD_CLASS_NAME VOLUME; } } }\n";

// Only QUOTE gets a field list. LOOSE is left out on purpose: its messages have no template and
// take the field-by-field path.
const char* const kFlists = "Q { FLIST 100; RECORD QUOTE; SECTOR EQ; GROUP LISTED; }\n";

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
// Copies the bits through memcpy and emits the high byte first, whatever the byte order of the
// host. 12.5 has the bits 0x4029000000000000 and so starts with the bytes 40 29.
std::string beDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(bits >> (8 * i));
  return s;
}
// Needs n to be at least the text length, because the subtraction is unsigned. "IBM" with 16 gets
// 13 zero bytes.
std::string padded(const std::string& text, size_t n) {
  return text + std::string(n - text.size(), '\0');
}

// VOdad bytes: (fid word, value) entries padded to even, a closing FID.
std::string vodad(const std::vector<std::pair<uint16_t, std::string>>& entries) {
  std::string body;
  for (const auto& e : entries) {
    put16(body, e.first);
    body += e.second;
    // Keeps the next field number on an even offset: a 2-byte number with a 3-byte value takes 5
    // bytes and gets one zero byte.
    if (body.size() & 1) body += '\0';
  }
  put16(body, 0);
  std::string s = "\x11\x11\x11\x12";
  // The length covers the entries and the closing field number but not the 8 bytes in front. Two
  // entries with 2-byte values give 4 + 4 + 2 = 10.
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 3; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  return s + body;
}

// Holds everything a conversion needs. The order of the members matters: the cache is given
// pointers to the log and both dictionaries, and since it is declared after them it is destroyed
// before them.
class OcgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log.SetLogFname(tmp.file("ocg.log").c_str());
    log.SetUseLeader(0);
    // The tests look for reports in the log file, so the traces that produce them are switched on
    // here.
    log.SetCheckTraces(1);
    log.TraceEnable("REPORT_TL_ERROR");
    log.TraceEnable("REPORT_BAD_PUBLISH_DATA");
    log.TraceEnable("BAD_MSG_DATA");
    log.TraceEnable("BAD_FIELD_DATA");
    // A fatal failure in SetUp keeps the test body from running, so no test works with a
    // half-loaded dictionary.
    ASSERT_EQ(lume.ReadDataDictionary(tmp.write("lume.cf", kLume).c_str()), NoxMsg_OK);
    ASSERT_EQ(tline.ReadTlineDictionary(tmp.write("tline", kTline).c_str(),
                                        tmp.write("enums", kEnums).c_str()),
              NoxMsg_OK);
    ASSERT_TRUE(records.ReadFile(tmp.write("records.cf", kRecords).c_str(), nullptr));
    flists = tmp.write("flist.cf", kFlists);
  }

  // Builds a fresh cache with its converter and replaces those of an earlier call. The setup
  // callback runs before Activate because some options are refused afterwards; SetToEnumIndex, for
  // one, then returns 11.
  NoxCache* make(uint8_t asString = 1, void (*setup)(NoxOCG*) = nullptr) {
    cache.reset(new NoxCache(0, &log, nullptr, nullptr));
    cache->SetDataDictionary(&lume);
    cache->SetTlineDictionary(&tline);
    cache->SetKeepDeltaFids(1);
    cache->SetTlineAsString(asString);
    cache->SetOstrFlistFile(flists.c_str());
    cache->SetOstrFieldFile("");
    ocg = new NoxOCG(cache.get());
    if (setup != nullptr) setup(ocg);
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and this method
    // returns a pointer.
    EXPECT_EQ(cache->Activate(0, &records).errCode, 0) << logText();
    // The converter is told of 4000 of the 4096 bytes. The fill value makes a write past the
    // stated size visible.
    out.assign(4096, '\x55');
    // The last argument is the message type: 1 gives an update with header 316, 8 a full image
    // with header 340. Tests that need an image call this again with 8.
    ocg->SetOutputBuffer(out.data(), 4000, 1);
    return cache.get();
  }

  // Uses the length up to the cursor and not a terminator. It holds only while the output buffer
  // starts at out.data().
  std::string text() const { return std::string(out.data(), ocg->OutputCursor() - out.data()); }

  // Flushes first, as the file is read back by name while the log is still open. Then one leading
  // space is dropped from each continuation line, so expected reports can be written with a plain
  // "\n".
  std::string logText() {
    std::fflush(log.stream());
    std::string t = qmx::test::TempDir::read(tmp.file("ocg.log"));
    for (size_t at = t.find("\n "); at != std::string::npos; at = t.find("\n ", at + 1))
      t.erase(at + 1, 1);
    return t;
  }
  bool logHas(const std::string& s) { return logText().find(s) != std::string::npos; }

  NoxCacheRid* quote() { return cache->Rid(cache->lume_rid_map[1]); }

  // The cached Tline slot of a field of an item with a Tline record.
  std::string slot(NoxCacheMsg& item, int16_t tlineFid, uint32_t n) {
    NoxCacheFid* f = cache->TlineFid(tlineFid);
    EXPECT_NE(f, nullptr);
    // update_map turns the field's index into its position in the field list, where 0 means that
    // the list lacks the field. The value starts one byte after the slot's offset.
    const uint32_t fl = item.record->update_map[cache->FidIndex(f)];
    EXPECT_NE(fl, 0u);
    return std::string(item.data_start + cache->flist_array[fl].offset + 1, n);
  }

  qmx::test::TempDir tmp;
  NoxLog log;
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxCfile records;
  std::string flists;
  std::unique_ptr<NoxCache> cache;
  NoxOCG* ocg = nullptr;  // owned by the cache
  std::vector<char> out;
};

// Unpacks raw bytes and keeps them next to the message. bytes is declared first, so it is ready
// before UnPack reads it and outlives msg. The dictionary and given_length must be set before
// UnPack, which receives only a pointer.
struct Msg {
  explicit Msg(NoxDataDict* dict, std::string b) : bytes(std::move(b)) {
    msg.AttachDataDictionary(dict);
    msg.given_length = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(msg.UnPack(nullptr, nullptr, &bytes[0]).errCode, 0);
  }
  std::string bytes;
  NoxMsg msg;
};

TEST_F(OcgTest, HeaderCodePerMessageType) {
  make();
  // clang-format off
  struct Row { int type; std::string header; };
  // Codes 318 and 340 carry the field list number and a further 0, code 308 has no trailer, and
  // the others have just the 0. Type 8 thus ends in 100 and 0, type 1 in 0.
  const std::string list = US + "100" + US + "0";
  const Row rows[] = {
      {0, "318"},  {1, "316"},  {2, "317"},  {3, "312"},  {4, "308"},  {5, "316"},
      {6, "318"},  {7, "316"},  {8, "340"},  {9, "316"},  {10, "318"}, {11, "308"},
      {12, "316"}, {13, "340"}, {14, "316"}, {15, "316"}, {16, "316"}, {17, "316"},
      {18, "316"}, {19, "316"}, {20, "316"}, {21, "316"}, {22, "316"}, {23, "316"},
      {24, "340"}, {25, "316"}, {30, "316"}, {-1, "316"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    const int code = ocg->InitializeTlineBuffer("A.B.IBM", r.type, 100, 0);
    EXPECT_EQ(code, std::stoi(r.header));
    std::string trailer = code == 318 || code == 340 ? list : code == 308 ? "" : US + "0";
    EXPECT_EQ(text(), FS + r.header + US + "XX" + GS + "IBM" + trailer);
  }
  // The symbol: the part after the second dot, without a last part "NaE".
  ocg->InitializeTlineBuffer("A.B.C.NaE", 1, 0, 0);
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "C" + US + "0");
  // Without an output buffer nothing is written.
  ocg->SetOutputBuffer(nullptr, 0, 1);
  EXPECT_EQ(ocg->InitializeTlineBuffer("A.B.IBM", 8, 100, 0), 0);
}

TEST_F(OcgTest, VOdadImageConvertsToTlineRecordText) {
  make();
  ocg->SetOutputBuffer(out.data(), 4000, 8);
  // The strings with zero bytes need an explicit length, or they would end at the first zero. The
  // bytes 05 DC of VOLUME are 1500, and REC_TYPE 1 selects QUOTE and with it list 100.
  Msg m(&lume, vodad({{4001, std::string("\0\x08", 2)},
                      {4002, std::string("\0\x01", 2)},
                      {3, padded("IBM", 16)},
                      {22, beDouble(12.5)},
                      {32, std::string("\0\0\x05\xDC", 4)}}));
  ASSERT_EQ(ocg->ConvertWithVOdad("A.B.IBM", &m.msg, nullptr, nullptr).errCode, 0) << logText();
  // Control fields are left out; the untouched fields of the record follow
  // as empty entries in record order.
  const std::string want = FS + "340" + US + "XX" + GS + "IBM" + US + "100" + US + "0" + RS + "3" +
                           US + "IBM" + RS + "22" + US + "12.5" + RS + "32" + US + "1500" + RS +
                           "4" + US + RS + "6" + US + RS + "7" + US + RS + "16" + US + RS + "18" +
                           US + RS + "42" + US + RS + "70" + US + RS + "90" + US + FS;
  EXPECT_EQ(text(), want);
  // The written-field list is emptied for the next conversion.
  EXPECT_EQ(ocg->written, nullptr);
  EXPECT_EQ(cache->TlineFid(3)->out_place, nullptr);
}

TEST_F(OcgTest, NamedFieldConversionsTable) {
  make(1, [](NoxOCG* o) { o->time_conversion = 1; });
  // One conversion per row: want is the text after the field number, report a log text or null.
  // Year 07 becomes 2007 and 85 becomes 1985, while month 13 is no date and passes through
  // unchanged. Hint 256 goes with the date rows, 257 with the time row.
  struct Row {
    int line;
    const char* name;
    NoxMsg_type type;
    std::string value;
    uint16_t hint;  // 0: none
    std::string want;
    const char* report;
  };
  // Makes the terminator part of the value, so its size counts it. The rows without str pass
  // unterminated text that is bounded by its size alone.
  auto str = [](const char* s) { return std::string(s) + '\0'; };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "TRD_DATE", NOXMSG_STRING, str("12/25/07"), 256, "25 DEC 2007", nullptr},
      {__LINE__, "TRD_DATE", NOXMSG_STRING, str("12/25/1999"), 256, "25 DEC 1999", nullptr},
      {__LINE__, "TRD_DATE", NOXMSG_STRING, str("12/25/85"), 256, "25 DEC 1985", nullptr},
      {__LINE__, "TRD_DATE", NOXMSG_STRING, str("13/25/07"), 256, "13/25/07", nullptr},
      {__LINE__, "TRD_TIME", NOXMSG_STRING, "10:15:30", 257, "10:15", nullptr},
      {__LINE__, "BID", NOXMSG_REAL, beDouble(3.25), 0, "3.25", nullptr},
      {__LINE__, "BID", NOXMSG_REAL, beDouble(2.0), 0, "2", nullptr},
      {__LINE__, "EXCH", NOXMSG_STRING, "NAS", 0, "3", nullptr},
      {__LINE__, "EXCH", NOXMSG_STRING, "XYZ", 0, "XYZ", "Invalid enumerated value (XYZ)\nfor field EXCH.  Use it as is."},
      {__LINE__, "BLOB", NOXMSG_OPAQUE, "abc", 0, "cIVX", nullptr},   // Base64 of a BINARY field
      {__LINE__, "DSPLY_NAME", NOXMSG_STRING, str("IBM"), 0, "IBM", nullptr},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxMsg m;
    if (r.type == NOXMSG_REAL) {
      double d;
      uint64_t bits = 0;
      // Rebuilds the double from its high-byte-first form, so that the row goes through the Append
      // overload for doubles.
      for (char c : r.value) bits = bits << 8 | static_cast<uint8_t>(c);
      std::memcpy(&d, &bits, 8);
      m.Append(r.name, d);
    } else if (r.hint != 0) {
      m.Append(r.name, r.type, static_cast<uint32_t>(r.value.size()), r.value.data(), NOXMSG_UINT,
               2, &r.hint);
    } else {
      m.Append(r.name, r.type, static_cast<uint32_t>(r.value.size()), r.value.data());
    }
    // The message has no REC_TYPE, so the record is passed in explicitly.
    ASSERT_EQ(ocg->ConvertWithNoxMsg("A.B.X", &m, quote(), nullptr).errCode, 0);
    const std::string head = FS + "316" + US + "XX" + GS + "X" + US + "0";
    // The value must stand between US and the closing FS, which proves that it is complete and
    // that nothing follows it.
    EXPECT_NE(text().find(US + r.want + FS), std::string::npos) << text();
    EXPECT_EQ(text().substr(0, head.size()), head);
    if (r.report != nullptr) EXPECT_TRUE(logHas(r.report)) << logText();
  }
  // A Base64 text longer than the field is refused, not cut.
  NoxMsg big;
  // 7 bytes are 56 bits, which takes 10 characters of 6 bits, more than the 8 of BLOB. The call
  // still returns 0; the field is dropped and reported.
  big.Append("BLOB", NOXMSG_OPAQUE, 7, "abcdefg");
  ASSERT_EQ(ocg->ConvertWithNoxMsg("A.B.X", &big, quote(), nullptr).errCode, 0);
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "X" + US + "0" + FS);
  EXPECT_TRUE(logHas("the field size (8) is less than the encoded size (10)"));
}

TEST_F(OcgTest, EntryLongerThanTheMarginIsNeverWrittenPastTheBuffer) {
  make();
  // The entry needs 1 + 2 + 1 + 239 = 243 bytes, more than the whole buffer, so a check made only
  // after writing would already have overrun it.
  const int size = 230;
  ocg->SetOutputBuffer(out.data(), size, 1);
  NoxMsg m;
  // 239 characters plus the terminator fill the 240 bytes of LONGTXT exactly.
  const std::string text240(239, 'x');
  m.Append("LONGTXT", text240.c_str());
  ASSERT_EQ(ocg->ConvertWithNoxMsg("A.B.X", &m, quote(), nullptr).errCode, 0);
  // The entry did not fit: only the header and the end mark.
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "X" + US + "0" + FS);
  for (int i = size; i < 4096; ++i) ASSERT_EQ(out[i], '\x55') << i;
  EXPECT_TRUE(
      logHas("OCG reaches the buffer limit (11 bytes)\nno more TL conversion will be "
             "done.\nSubject=A.B.X"));
}

TEST_F(OcgTest, BufferLimitStopsTheRecordText) {
  make();
  // Conversion stops at 100, which leaves 200 of the 300 bytes as margin. After the first two
  // entries 31 bytes are used, and 84 more would make 115.
  ocg->SetOutputBuffer(out.data(), 300, 1);
  NoxMsg m;
  m.Append("DSPLY_NAME", "IBM");
  m.Append("NEWS", NOXMSG_STRING, 10, "0123456789");
  m.Append("LONGTXT", std::string(80, 'y').c_str());
  // This entry would take only 4 bytes and would fit, yet it is missing from the text: once the
  // limit is hit, the later fields are dropped as well.
  m.Append("EXCH", "NYS");
  ASSERT_EQ(ocg->ConvertWithNoxMsg("A.B.X", &m, quote(), nullptr).errCode, 0);
  // 11 header bytes, then 6 and 14: the 84-byte entry would pass 100.
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "X" + US + "0" + RS + "3" + US + "IBM" + RS +
                        "70" + US + "0123456789" + FS);
}

TEST_F(OcgTest, PartialUpdateEscapeAndCachedImage) {
  make();
  NoxMsg first;
  first.Append("REC_TYPE", static_cast<uint16_t>(1));
  first.Append("DSPLY_NAME", "IBM");
  first.Append("NEWS", NOXMSG_STRING, 10, "0123456789");
  NoxCacheMsg item;
  ASSERT_EQ(cache->Insert("A.B.P", &first, &item).errCode, 0) << logText();
  EXPECT_EQ(item.Kind(), NOXCACHE_KIND_TLINE);
  ASSERT_NE(item.record, nullptr);
  EXPECT_EQ(item.record->id, 100);
  EXPECT_EQ(slot(item, 3, 4), std::string("IBM\0", 4));

  NoxMsg up;
  up.Append("REC_TYPE", static_cast<uint16_t>(1));
  // Arguments are text, length and offset. "abc" at 5 turns 0123456789 into 01234abc89, and "Z" at
  // 0 then gives Z1234abc89.
  up.Append("NEWS", "abc", 3, 5);
  up.Append("NEWS", "Z", 1, 0);
  // Insert writes record text too, so the buffer is handed over again before the update whose text
  // is checked.
  ocg->SetOutputBuffer(out.data(), 4000, 1);
  ASSERT_EQ(cache->Find("A.B.P", &item).errCode, 0);
  ASSERT_EQ(item.Update(&up, nullptr).errCode, 0) << logText();
  EXPECT_EQ(slot(item, 70, 10), "Z1234abc89");
  const std::string esc = "\x1b[";
  // Both pieces share one entry for field 70. Each is ESC, "[", the offset, a backquote and the
  // new characters, in the order of the message and not of the offsets.
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "P" + US + "0" + RS + "70" + US + esc + "5`abc" +
                        esc + "0`Z" + FS);
}

TEST_F(OcgTest, RippleChainIsTakenBackOutOfTheRecordText) {
  // With 0 the ripple fields stay in use, so a new LAST moves the old one to PREV_LAST.
  make(1, [](NoxOCG* o) { o->SetNoRippleFields(0); });
  NoxMsg first;
  first.Append("REC_TYPE", static_cast<uint16_t>(1));
  first.Append("LAST", 10.0);
  NoxCacheMsg item;
  ASSERT_EQ(cache->Insert("A.B.R", &first, &item).errCode, 0) << logText();
  NoxMsg up;
  up.Append("REC_TYPE", static_cast<uint16_t>(1));
  up.Append("LAST", 11.0);
  // Equals the old LAST, so it says no more than the ripple does. The text carries field 6 alone,
  // while the cached slot of field 7 still ends up as 10.
  up.Append("PREV_LAST", 10.0);
  ocg->SetOutputBuffer(out.data(), 4000, 1);
  ASSERT_EQ(cache->Find("A.B.R", &item).errCode, 0);
  ASSERT_EQ(item.Update(&up, nullptr).errCode, 0) << logText();
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "R" + US + "0" + RS + "6" + US + "11" + FS);
  EXPECT_EQ(slot(item, 6, 3), std::string("11\0", 3));
  EXPECT_EQ(slot(item, 7, 3), std::string("10\0", 3));
}

TEST_F(OcgTest, RepeatedFieldInAnImageIsRefused) {
  make();
  ocg->SetOutputBuffer(out.data(), 4000, 8);
  NoxMsg m;
  m.Append("DSPLY_NAME", "ONE");
  // In a full image a field may occur once. The first value stays, the second is reported and left
  // out, and the conversion still returns 0.
  m.Append("DSPLY_NAME", "TWO");
  ASSERT_EQ(ocg->ConvertWithNoxMsg("A.B.X", &m, quote(), nullptr).errCode, 0);
  EXPECT_NE(text().find(RS + "3" + US + "ONE" + RS), std::string::npos);
  EXPECT_EQ(text().find("TWO"), std::string::npos);
  EXPECT_TRUE(logHas("detecting multiple occurrences for full image."));
}

TEST_F(OcgTest, BinaryImageFillsUntouchedFieldsAsBlanks) {
  // With 0 the slots are not kept as text. Untouched numeric fields then come out as "+0.0" or
  // "+0", not as the empty entries of the string form.
  make(0);
  ocg->SetOutputBuffer(out.data(), 4000, 8);
  NoxMsg first;
  first.Append("REC_TYPE", static_cast<uint16_t>(1));
  first.Append("DSPLY_NAME", "IBM");
  NoxCacheMsg item;
  ASSERT_EQ(cache->Insert("A.B.B", &first, &item).errCode, 0) << logText();
  const std::string t = text();
  EXPECT_NE(t.find(RS + "3" + US + "IBM" + RS), std::string::npos) << t;
  EXPECT_NE(t.find(RS + "22" + US + "+0.0"), std::string::npos) << t;  // REAL, hint 127
  EXPECT_NE(t.find(RS + "32" + US + "+0"), std::string::npos) << t;    // INT, hint 127
  EXPECT_EQ(t.back(), FS[0]);
}

TEST_F(OcgTest, SelfDescribingMessages) {
  make();
  NoxMsg m;
  m.Append("DSPLY_NAME", "IBM");
  m.Append("VOLUME", static_cast<int32_t>(7));
  m.Append("NOT_A_FIELD", "x");
  // No record is involved: the fields are looked up by name in the Tline dictionary. An unknown
  // name is skipped with a report and does not fail the call.
  ASSERT_EQ(ocg->ConvertWithAnyNoxMsg("A.B.S", &m, nullptr).errCode, 0);
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "S" + US + "0" + RS + "3" + US + "IBM" + RS +
                        "32" + US + "7" + FS);
  EXPECT_TRUE(logHas("Skipping convert NOT_A_FIELD (STRING/2)\nsince not in TickerLine"));

  // Stored as a self-describing Tline item, then extended by an update.
  NoxMsg first;
  first.Append("DSPLY_NAME", "IBM");
  NoxCacheMsg item;
  ASSERT_EQ(cache->Insert("A.B.S", &first, &item).errCode, 0) << logText();
  EXPECT_EQ(item.Kind(), NOXCACHE_KIND_TLINE);
  EXPECT_EQ(item.record, nullptr);
  NoxMsg up;
  up.Append("DSPLY_NAME", "IBM2");
  up.Append("VOLUME", static_cast<int32_t>(9));
  NoxMsg changes;
  ASSERT_EQ(cache->Find("A.B.S", &item).errCode, 0);
  // The stored item had no VOLUME. An update that brings in a new field returns 17 here, not 0,
  // though the text is written and the change recorded.
  EXPECT_EQ(item.Update(&up, &changes).errCode, 17) << logText();
  EXPECT_NE(text().find(RS + "32" + US + "9"), std::string::npos) << text();
  uint8_t flag = 0;
  EXPECT_TRUE(changes.Get("VOLUME", flag).ok());
  EXPECT_EQ(flag, 1);
}

// Covers what the configuration accepts before activation and which setters still work after it.
TEST_F(OcgTest, ConfigurationRules) {
  NoxCache c(0, &log, nullptr, nullptr);
  auto* o = new NoxOCG(&c);
  struct Row {
    const char* text;
    uint32_t size;
  };
  // 1000000 is the largest size accepted. With 0 or 1000001 ReadCfile still returns 0 and the size
  // is the default 16000, so a bad value does not show in the result code.
  const Row rows[] = {{"OCG { TL_BUFSIZE 0; }", 16000},
                      {"OCG { TL_BUFSIZE 1000001; }", 16000},
                      {"OCG { TL_BUFSIZE 1000000; }", 1000000}};
  for (const Row& r : rows) {
    NoxCfile cf;
    ASSERT_TRUE(cf.ReadFile(tmp.write("ocg.cf", r.text).c_str(), nullptr));
    EXPECT_EQ(o->ReadCfile(&cf, "OCG").errCode, 0);
    EXPECT_EQ(o->workspace_size, r.size) << r.text;
  }
  NoxCfile both;
  ASSERT_TRUE(both.ReadFile(
      tmp.write("both.cf", "OCG { CONVERT_TO_TLINE F; ENABLE_OCG T; }").c_str(), nullptr));
  o->ReadCfile(&both, "OCG");
  EXPECT_EQ(o->convert, 1);
  // Unlike the configuration file, the setter does report a size of 0 as an error.
  EXPECT_EQ(o->SetTLBufferSize(0).errCode, 1);
  EXPECT_EQ(o->ReadCfile(&both, "NOPE").errCode, 1);

  make();
  // The cache is active now, so switching the converter off is refused and convert stays 1,
  // whereas the full row option may still change.
  EXPECT_EQ(ocg->DisableOCG().errCode, 11);
  EXPECT_EQ(ocg->convert, 1);
  EXPECT_EQ(ocg->SetFullRowUpdate(1).errCode, 0);
  EXPECT_EQ(ocg->full_row_update, 1);
  EXPECT_EQ(ocg->SetToEnumIndex(0).errCode, 11);
  char buf[8];
  // The return value points at the terminator of the copy, so "aBc-1" gives buf + 5 and an empty
  // text gives buf itself. Characters that are not letters stay as they are.
  EXPECT_EQ(nox_to_upper("aBc-1", buf), buf + 5);
  EXPECT_STREQ(buf, "ABC-1");
  EXPECT_EQ(nox_to_lower("", buf), buf);
}

}  // namespace

namespace {

TEST_F(OcgTest, RecTypeCarriesTheFieldListNumber) {
  // Control fields are normally removed. Kept here, REC_TYPE goes out as field 95 with list number
  // 100 in place of the record's own number 1. MSG_TYPE still has no entry, as kTline does not
  // know it.
  make(1, [](NoxOCG* o) { o->SetRemoveControlFields(0); });
  ocg->SetOutputBuffer(out.data(), 4000, 1);
  Msg m(&lume, vodad({{4001, std::string("\0\x01", 2)}, {4002, std::string("\0\x01", 2)}}));
  ASSERT_EQ(ocg->ConvertWithVOdad("A.B.IBM", &m.msg, nullptr, nullptr).errCode, 0) << logText();
  EXPECT_EQ(text(), FS + "316" + US + "XX" + GS + "IBM" + US + "0" + RS + "95" + US + "100" + FS);
}

}  // namespace

namespace {

TEST_F(OcgTest, RecordWithoutTemplateIsStoredFieldByField) {
  make();
  ocg->SetOutputBuffer(out.data(), 4000, 8);
  // REC_TYPE 2 is LOOSE, which has no field list. The header therefore shows 0 as the list number,
  // and no empty entries follow the two fields.
  Msg m(&lume, vodad({{4001, std::string("\0\x08", 2)},
                      {4002, std::string("\0\x02", 2)},
                      {3, padded("ACME", 16)},
                      {32, std::string("\0\0\0\x09", 4)}}));
  NoxCacheMsg item;
  ASSERT_EQ(cache->Insert("A.B.L", &m.msg, &item).errCode, 0) << logText();
  EXPECT_EQ(item.Kind(), NOXCACHE_KIND_TLINE);
  EXPECT_EQ(item.record, nullptr);
  EXPECT_EQ(text(), FS + "340" + US + "XX" + GS + "L" + US + "0" + US + "0" + RS + "3" + US +
                        "ACME" + RS + "32" + US + "9" + FS);
  // Refused when records without template are not allowed.
  ocg->SetAllowNoTemplate(0);
  // Uses a new subject because the rule applies to inserting a new item; A.B.L is already stored.
  EXPECT_EQ(cache->Insert("A.B.M", &m.msg, &item).errCode, 1);
  EXPECT_TRUE(logHas("Unable to insert new message since\nLUME record LOOSE is not allowed."));
}

TEST_F(OcgTest, ConvertToLumeRefusesTextsOf2000BytesOrMore) {
  make();
  // The value 1 would need a single digit. The refusal rests on the declared size of HUGE, 2000
  // bytes, not on the length of the value.
  NoxField f("HUGE", NOXMSG_INT, 4, "\0\0\0\x01");
  unsigned long i = 0;
  double d = 0;
  char text[NOXCACHE_WORK_SIZE], hint[4];
  NoxField converted;
  const NoxErr r = ocg->ConvertToLume(&f, cache->LumeFid(91), i, d, text, hint, converted);
  EXPECT_EQ(r.errClass, 3);
  EXPECT_EQ(r.errCode, 6);
}

}  // namespace

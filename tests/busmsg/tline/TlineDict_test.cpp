// The Tline dictionary: loading the field-definition and enumeration files,
// lookups by FID, name and enumeration text, printing, and the shared handle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "busmsg/runtime/NoxLocks.h"
#include "busmsg/tline/TlineDict.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "tline_test_util.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using qmx::test::TempDir;

namespace {

class TlineDictTest : public ::testing::Test {
 protected:
  // Loads field-definition (and optional enumeration) text written to files.
  NoxMsg_error load(const std::string& fields, const std::string& enums = "") {
    std::string f = tmp_.write("appendix_a", fields);
    std::string e = enums.empty() ? "" : tmp_.write("enumtype.def", enums);
    return dict_.ReadTlineDictionary(f.c_str(), e.c_str());
  }
  TempDir tmp_;
  NoxTlineDict dict_;
};

TEST_F(TlineDictTest, FixtureLoadsFieldsEnumerationsRipplesAndExtraColumn) {
  SinkCapture sink;
  ASSERT_EQ(
      dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), tline_test::enumFile().c_str()),
      NoxMsg_OK)
      << sink.err();
  TlineDictImpl* d = dict_.Impl();
  // FIDs 1..50 and -5: slots 0..50 positive, -5 in slot 55, one empty slot more.
  EXPECT_EQ(d->pos_fids, 50);
  EXPECT_EQ(d->num_fids, 56);

  struct Row {
    int line;
    int32_t fid;
    const char* name;
    uint8_t type;
    uint16_t size;
    uint16_t hint;
    const char* longName;
    uint16_t stringSize;
    uint16_t expanded;
    int32_t isInteger;
  };
  const Row rows[] = {
      {__LINE__, 1, "QUOTE_ID", 5, 4, 0, "QUOTE ID", 5, 5, 2},
      {__LINE__, 3, "ISSUER", 2, 16, 0, "ISSUER NAME", 16, 16, 1},
      {__LINE__, 4, "VENUE", 2, 3, 261, "VENUE CODE", 3, 3, 1},
      {__LINE__, 6, "LAST", 7, 8, 0, "LAST PRICE", 17, 17, 1},
      {__LINE__, 15, "QUOTE_CCY", 2, 5, 261, "QUOTE CURRENCY", 5, 3, 1},
      {__LINE__, 16, "TRADE_DAY", 2, 11, 258, "TRADE DAY", 11, 11, 1},
      {__LINE__, 18, "TRADE_TIME", 2, 5, 259, "TRADE TIME", 5, 5, 1},
      {__LINE__, 22, "TRADE_TIMES", 2, 8, 260, "TRADE SECONDS", 8, 8, 1},
      // Length 15: an 8-byte integer read as REAL while read_int64 is off.
      {__LINE__, 32, "VOLUME", 7, 8, 0, "TOTAL VOLUME", 15, 15, 2},
      // A line indented with a tab is read like any other.
      {__LINE__, 40, "BLOB", 3, 8, 0, "RAW BYTES", 8, 8, 1},
      {__LINE__, -5, "ADJ_PRICE", 7, 8, 0, "ADJUSTED PRICE", 17, 17, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxMsg_tline* e = dict_.Fid2Tline(r.fid);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, r.name);
    EXPECT_EQ(e->type, r.type);
    EXPECT_EQ(e->size, r.size);
    EXPECT_EQ(e->hint, r.hint);
    EXPECT_EQ(e->name_size, strlen(r.name) + 1);
    EXPECT_EQ(dict_.Tline2Fid(e), r.fid);
    EXPECT_EQ(dict_.Fname2Tline(r.name), e);
    NoxMsg_textra* x = dict_.Fid2Textra(r.fid);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->long_name, r.longName);
    EXPECT_EQ(x->string_size, r.stringSize);
    EXPECT_EQ(x->expanded_size, r.expanded);
    EXPECT_EQ(x->is_integer, r.isInteger);
  }
  EXPECT_EQ(d->SlotOf(-5), 55);
  // Ripples: LAST to LAST_PREV; "last" matches LAST without regard to case.
  EXPECT_EQ(dict_.Fid2Tline(6)->ripple, 7);
  EXPECT_EQ(dict_.Fid2Tline(-5)->ripple, 6);
  EXPECT_EQ(dict_.Fid2Tline(7)->ripple, 0);
  // NONE lines, gaps and FIDs past either end are no entries.
  for (int32_t fid : {0, 2, 60, 51, -1, -6, -7, 1000, -1000, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(fid);
    EXPECT_EQ(dict_.Fid2Tline(fid), nullptr);
    EXPECT_EQ(dict_.Fid2Textra(fid), nullptr);
  }
  EXPECT_EQ(dict_.Fname2Tline("UNUSED_ONE"), nullptr);
  EXPECT_EQ(dict_.Fname2Tline("last"), nullptr);  // case matters here
  EXPECT_EQ(dict_.Fname2Tline(nullptr), nullptr);
  EXPECT_EQ(dict_.Tline2Fid(nullptr), 0);
  NoxMsg_tline outside{};
  EXPECT_EQ(dict_.Tline2Fid(&outside), 0);
  // "Unkown" FID types, NONE and bad FIDs are reported, not errors.
  EXPECT_EQ(sink.err(), "");
}

TEST_F(TlineDictTest, EnumerationTablesFromTheFixture) {
  SinkCapture sink;
  ASSERT_EQ(
      dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), tline_test::enumFile().c_str()),
      NoxMsg_OK)
      << sink.err();
  NoxMsg_tline* venue = dict_.Fid2Tline(4);
  NoxMsg_tline* ccy = dict_.Fid2Tline(15);
  EXPECT_EQ(dict_.Impl()->num_enums, 3u);
  EXPECT_EQ(venue->enum_table, 1);
  EXPECT_EQ(ccy->enum_table, 2);

  struct Row {
    int line;
    NoxMsg_tline* entry;
    int32_t value;
    const char* text;  // null: no text
  };
  const Row rows[] = {
      {__LINE__, venue, 0, "   "},
      {__LINE__, venue, 1, "NYA"},
      {__LINE__, venue, 2, "ZXB"},
      {__LINE__, venue, 3, nullptr},
      {__LINE__, venue, 5, "ABC"},  // #414243# decoded
      {__LINE__, venue, 6, nullptr},
      {__LINE__, venue, -1, nullptr},
      // Values 2 and 5 and 7: zero_value 2, values 3, 4 and 6 without text.
      {__LINE__, ccy, 1, nullptr},
      {__LINE__, ccy, 2, "USD"},
      {__LINE__, ccy, 3, nullptr},
      {__LINE__, ccy, 5, "EUR"},
      {__LINE__, ccy, 7, "USD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const char* got = dict_.EnumIndex2Value(r.entry, r.value);
    if (r.text == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, r.text);
  }
  const TlineEnumTable& t2 = dict_.Impl()->enum_tables[2];
  EXPECT_EQ(t2.zero_value, 2u);
  EXPECT_EQ(t2.value_count, 6u);
  EXPECT_EQ(t2.sorted_count, 2u);  // "EUR", "USD" once

  // Texts back to values: equal texts give the lower value; a length cuts
  // the text; a longer table text is no match.
  EXPECT_EQ(dict_.EnumValue2Index(ccy, "USD"), 2);
  EXPECT_EQ(dict_.EnumValue2Index(ccy, "EUR"), 5);
  EXPECT_EQ(dict_.EnumValue2Index(ccy, "EURO", 3), 5);
  EXPECT_EQ(dict_.EnumValue2Index(ccy, "EU"), -1);
  EXPECT_EQ(dict_.EnumValue2Index(ccy, "GBP"), -1);
  EXPECT_EQ(dict_.EnumValue2Index(venue, "ABC"), 5);
  EXPECT_EQ(dict_.EnumValue2Index(venue, "   "), 0);
  EXPECT_EQ(dict_.EnumValue2Index(dict_.Fid2Tline(6), "USD"), -1);  // no table
  EXPECT_EQ(dict_.EnumValue2Index(nullptr, "USD"), -1);
  EXPECT_EQ(dict_.EnumValue2Index(ccy, nullptr), -1);
  EXPECT_EQ(dict_.EnumIndex2Value(nullptr, 2), nullptr);
}

TEST_F(TlineDictTest, TypeKeywordsAndIntegerWidths) {
  struct Row {
    int line;
    const char* typeAndLength;
    uint8_t readInt64;
    uint8_t type;
    uint16_t size;
    uint16_t hint;
  };
  const Row rows[] = {
      {__LINE__, "INTEGER 9", 0, 5, 4, 0},
      {__LINE__, "integer 10", 0, 7, 8, 0},  // any case; wide integers are REAL
      {__LINE__, "INTEGER 10", 1, 5, 8, 0},  // unless read_int64 is on
      {__LINE__, "INTEGER -1", 0, 7, 8, 0},  // a negative length counts as wide
      {__LINE__, "Price 17", 0, 7, 8, 0},
      {__LINE__, "ALPHANUMERIC 40", 0, 2, 40, 0},
      {__LINE__, "ENUMERATED 3", 0, 2, 3, 261},
      {__LINE__, "DATE 11", 0, 2, 11, 258},
      {__LINE__, "TIME 5", 0, 2, 5, 259},
      {__LINE__, "time_seconds 8", 0, 2, 8, 260},
      {__LINE__, "BINARY 64", 0, 3, 64, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxTlineDict d;
    d.SetReadInt64TlineDictionary(r.readInt64);
    std::string f =
        tmp_.write("types", std::string("F \"LONG F\" 9 NULL ") + r.typeAndLength + "\n");
    ASSERT_EQ(d.ReadTlineDictionary(f.c_str(), nullptr), NoxMsg_OK);
    NoxMsg_tline* e = d.Fid2Tline(9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, r.type);
    EXPECT_EQ(e->size, r.size);
    EXPECT_EQ(e->hint, r.hint);
    EXPECT_EQ(d.GetReadInt64TlineDictionary(), r.readInt64);
  }
}

TEST_F(TlineDictTest, OnlyFidsOneAndMinusOne) {
  ASSERT_EQ(load("A \"A\" 1 NULL PRICE 17\nB \"B\" -1 NULL PRICE 17\n"), NoxMsg_OK);
  EXPECT_EQ(dict_.Impl()->num_fids, 3);
  EXPECT_EQ(dict_.Impl()->pos_fids, 1);
  EXPECT_EQ(dict_.Impl()->SlotOf(-1), 2);
  EXPECT_STREQ(dict_.Fid2Tline(-1)->name, "B");
  EXPECT_EQ(dict_.Impl()->SlotOf(-2), 3);  // the always-empty slot
  EXPECT_EQ(dict_.Fid2Tline(-2), nullptr);
  EXPECT_EQ(dict_.Impl()->SlotOf(-3), -1);
  // Negative FIDs only: pos_fids 0 and -1 in slot 1.
  NoxTlineDict neg;
  std::string f = tmp_.write("neg", "A \"A\" -1 NULL PRICE 17\nC \"C\" -3 NULL PRICE 17\n");
  ASSERT_EQ(neg.ReadTlineDictionary(f.c_str(), nullptr), NoxMsg_OK);
  EXPECT_EQ(neg.Impl()->num_fids, 4);
  EXPECT_EQ(neg.Impl()->pos_fids, 0);
  EXPECT_STREQ(neg.Fid2Tline(-3)->name, "C");
  EXPECT_EQ(neg.Tline2Fid(neg.Fid2Tline(-3)), -3);
  EXPECT_EQ(neg.Fid2Tline(1), nullptr);
}

TEST_F(TlineDictTest, SkippedLinesAndTheirMessages) {
  SinkCapture sink;
  ASSERT_EQ(load("! comment\n"
                 " indented by a space\n"
                 "\n"
                 "A \"A\" 1 NULL NONE 0\n"
                 "B \"B\" 2 NULL FLOAT 4\n"
                 "C \"C\" 40000 NULL PRICE 17\n"
                 "D \"D\" 12x NULL PRICE 17\n"
                 "E \"E\" 0 NULL PRICE 17\n"
                 "F \"F\" 6 NOWHERE PRICE 17\n"
                 "\"G H\" \"LONG G\" 7 NULL PRICE 17\n"),
            NoxMsg_OK);
  EXPECT_EQ(sink.err(),
            "Unkown FID type=FLOAT. Ignored:\n  Filename=" + tmp_.file("appendix_a") +
                ", Line=5\n"
                "Invalid FID, 40000 not in the range of [-32767,32767]. Ignored:\n  Filename=" +
                tmp_.file("appendix_a") +
                ", Line=6\n"
                "Invalid FID, 12x not in the range of [-32767,32767]. Ignored:\n  Filename=" +
                tmp_.file("appendix_a") +
                ", Line=7\n"
                "Invalid FID, FID 0 is never used. Ignored:\n  Filename=" +
                tmp_.file("appendix_a") +
                ", Line=8\n"
                "Ripple NOWHERE not found. Ignored:\n  Filename=" +
                tmp_.file("appendix_a") + ", Line=9\n");
  EXPECT_EQ(dict_.Impl()->pos_fids, 7);
  EXPECT_STREQ(dict_.Fid2Tline(7)->name, "G H");  // quoted token with a space
  EXPECT_EQ(dict_.Fid2Tline(1), nullptr);
  EXPECT_EQ(dict_.Fid2Tline(2), nullptr);
}

TEST_F(TlineDictTest, FieldFileErrorsLeaveTheDictionaryEmpty) {
  struct Row {
    int line;
    std::string text;
    std::string message;  // first line of the message
  };
  const std::string longName(255, 'N');
  const Row rows[] = {
      {__LINE__, "A \"A\" 1 NULL PRICE\n", "Errors parsing appendix_a file:"},
      {__LINE__, "A \"A\"\n", "Errors parsing appendix_a file:"},
      // A name whose size no longer fits 8 bits.
      {__LINE__, longName + " \"L\" 1 NULL PRICE 17\n", "Field name longer than 254 characters:"},
      // A line longer than the 2000-byte line buffer.
      {__LINE__, "A \"" + std::string(2100, 'x') + "\" 1 NULL PRICE 17\n",
       "Errors parsing appendix_a file:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SinkCapture sink;
    NoxTlineDict d;
    std::string f = tmp_.write("bad", "OK \"OK\" 2 NULL PRICE 17\n" + r.text);
    EXPECT_EQ(d.ReadTlineDictionary(f.c_str(), nullptr), NoxMsg_FileUnreadable);
    EXPECT_EQ(sink.err(), r.message + "\n  Filename=" + f + ", Line=2\n");
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.Fid2Tline(2), nullptr);
    NoxMsg_tline* t;
    uint16_t n, p;
    EXPECT_EQ(d.GetTlineDictionary(t, n, p), NoxMsg_NotFound);
  }
  // A name of exactly 254 characters is fine.
  NoxTlineDict d;
  std::string f = tmp_.write("ok", std::string(254, 'N') + " \"L\" 1 NULL PRICE 17\n");
  ASSERT_EQ(d.ReadTlineDictionary(f.c_str(), nullptr), NoxMsg_OK);
  EXPECT_EQ(d.Fid2Tline(1)->name_size, 255);
}

TEST_F(TlineDictTest, ArgumentsMissingFilesAndReloads) {
  SinkCapture sink;
  EXPECT_EQ(dict_.ReadTlineDictionary(nullptr, nullptr), NoxMsg_BadArgument);
  EXPECT_EQ(dict_.ReadTlineDictionary("", nullptr), NoxMsg_BadArgument);
  std::string missing = tmp_.file("missing");
  EXPECT_EQ(dict_.ReadTlineDictionary(missing.c_str(), nullptr), NoxMsg_FileUnreadable);
  EXPECT_EQ(sink.err(), "Unable to open file \"" + missing + "\" for read\n");

  // A missing enumeration file fails the whole load: the dictionary stays
  // empty and a corrected call loads.
  EXPECT_EQ(dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), missing.c_str()),
            NoxMsg_FileUnreadable);
  EXPECT_TRUE(dict_.IsEmpty());
  EXPECT_EQ(dict_.Fid2Tline(6), nullptr);
  EXPECT_EQ(dict_.Impl()->num_enums, 0u);
  ASSERT_EQ(dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), nullptr), NoxMsg_OK);
  EXPECT_NE(dict_.Fid2Tline(6), nullptr);
  // A filled dictionary refuses another load.
  EXPECT_EQ(dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), nullptr), NoxMsg_DictLoaded);
  ASSERT_NE(dict_.Fname2Tline("LAST"), nullptr);  // builds the name index

  // Emptied by adopting a null table, it loads again, and the name index
  // follows the new entries.
  EXPECT_EQ(dict_.SetTlineDictionary(nullptr, 0, 0), NoxMsg_OK);
  EXPECT_TRUE(dict_.IsEmpty());
  EXPECT_EQ(dict_.Fname2Tline("LAST"), nullptr);
  EXPECT_EQ(load("NEW_NAME \"N\" 3 NULL PRICE 17\n"), NoxMsg_OK);
  EXPECT_EQ(dict_.Fname2Tline("LAST"), nullptr);
  ASSERT_NE(dict_.Fname2Tline("NEW_NAME"), nullptr);
  EXPECT_EQ(dict_.Tline2Fid(dict_.Fname2Tline("NEW_NAME")), 3);
}

TEST_F(TlineDictTest, EnumerationFileErrorsLeaveTheDictionaryEmpty) {
  struct Row {
    int line;
    std::string enums;
    std::string message;  // the message up to the file name
  };
  const std::string hex310 = "#" + std::string(308, '4') + "#";
  std::string bigGroup;
  for (int i = 1; i <= 2001; ++i)
    bigGroup += "F" + std::to_string(i) + " " + std::to_string(i) + "\n";
  const Row rows[] = {
      {__LINE__, "  1 \"X\"\n", "No FID(s) specified for enum data\n"},
      {__LINE__, "F1 1\n  1\n", "Errors parsing enumtype_def file:\n"},
      {__LINE__, "E1\n", "Errors parsing enumtype_def file:\n"},
      {__LINE__, "F1 1\n  -2 \"X\"\n", "Enum index(-2) not positive integer:\n"},
      {__LINE__, "E9 9999\n", "No FID=9999/E9 defined for enums\n"},
      {__LINE__, "OTHER 1\n", "FID=1/OTHER does not match name F1\n"},
      // A hexadecimal text past the 308-byte decoding buffer.
      {__LINE__, "F1 1\n  1 " + hex310 + "\n", "Hexadecimal enum text longer than 308 bytes:\n"},
      // A value so large the tables would be huge.
      {__LINE__, "F1 1\n  0 \"A\"\n  2000000000 \"B\"\n",
       "Enum index(2000000000) makes more than 4194304 enumeration values:\n"},
      // One table shared by more than 2000 FIDs.
      {__LINE__, bigGroup, "More than 2000 FIDs share one enumeration table:\n"},
  };
  std::string fields;
  for (int i = 1; i <= 2001; ++i)
    fields += "F" + std::to_string(i) + " \"L\" " + std::to_string(i) + " NULL ENUMERATED 3\n";
  std::string f = tmp_.write("fields", fields);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SinkCapture sink;
    NoxTlineDict d;
    std::string e = tmp_.write("enums", r.enums);
    EXPECT_EQ(d.ReadTlineDictionary(f.c_str(), e.c_str()), NoxMsg_FileUnreadable);
    EXPECT_EQ(sink.err().substr(0, r.message.size()), r.message);
    EXPECT_NE(sink.err().find("Filename=" + e), std::string::npos);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.Fid2Tline(1), nullptr);
    EXPECT_EQ(d.Impl()->num_enums, 0u);
    // The same dictionary loads a corrected pair of files.
    std::string good = tmp_.write("good_enums", "F1 1\n  1 \"ONE\"\n");
    ASSERT_EQ(d.ReadTlineDictionary(f.c_str(), good.c_str()), NoxMsg_OK);
    ASSERT_NE(d.Fid2Tline(1), nullptr);
    EXPECT_NE(d.EnumIndex2Value(d.Fid2Tline(1), 1), nullptr);
  }
}

// A directory, a FIFO or a device is refused at once instead of loading as
// empty, blocking or reading without end.
TEST_F(TlineDictTest, FilesThatAreNotRegularAreRefused) {
  qmx::test::Watchdog dog(std::chrono::seconds(30), "dictionary files that are not regular");
  std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {tmp_.path(), fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    SinkCapture sink;
    NoxTlineDict d;
    EXPECT_EQ(d.ReadTlineDictionary(path.c_str(), nullptr), NoxMsg_FileUnreadable);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(d.ReadTlineDictionary(tline_test::fieldFile().c_str(), path.c_str()),
              NoxMsg_FileUnreadable);
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(sink.err(), "Unable to open file \"" + path + "\" for read\n" +
                              "Unable to open file \"" + path + "\" for read\n");
  }
}

TEST_F(TlineDictTest, EnumerationTextsAndGroups) {
  ASSERT_EQ(load("A \"A\" 1 NULL ENUMERATED 3\n"
                 "B \"B\" 2 NULL ENUMERATED 3\n"
                 "C \"C\" 3 NULL ENUMERATED 3\n",
                 "! two FIDs share the first table\n"
                 "a 1\n"
                 "B 2\n"
                 "\t4 #414243#\n"
                 "  5 #414#\n"
                 "  6 ##\n"
                 "  7 #6A00#\n"
                 "  8 first\n"
                 "  8 second\n"
                 "C 3\n"
                 "  0 \"\"\n"),
            NoxMsg_OK);
  NoxMsg_tline* a = dict_.Fid2Tline(1);
  NoxMsg_tline* b = dict_.Fid2Tline(2);
  NoxMsg_tline* c = dict_.Fid2Tline(3);
  EXPECT_EQ(a->enum_table, 1);
  EXPECT_EQ(b->enum_table, 1);
  EXPECT_EQ(c->enum_table, 2);
  EXPECT_STREQ(dict_.EnumIndex2Value(b, 4), "ABC");
  EXPECT_STREQ(dict_.EnumIndex2Value(b, 5), "#414#");  // odd length: as written
  EXPECT_STREQ(dict_.EnumIndex2Value(b, 6), "##");
  EXPECT_STREQ(dict_.EnumIndex2Value(b, 7), "j");       // a decoded NUL ends the text
  EXPECT_STREQ(dict_.EnumIndex2Value(a, 8), "second");  // the later text wins
  EXPECT_STREQ(dict_.EnumIndex2Value(c, 0), "");
  EXPECT_EQ(dict_.EnumValue2Index(c, ""), 0);  // the empty text of value 0
  EXPECT_EQ(dict_.EnumValue2Index(a, "second"), 8);
  EXPECT_EQ(dict_.EnumValue2Index(a, "first"), -1);
  const TlineDictImpl* d = dict_.Impl();
  EXPECT_EQ(d->num_enums, 3u);
  EXPECT_EQ(d->enum_tables[1].zero_value, 4u);
  EXPECT_EQ(d->enum_tables[1].value_count, 5u);
  EXPECT_EQ(d->enum_tables[2].values_start, 5u);
  EXPECT_EQ(d->num_enum_vals, 6u);
}

TEST_F(TlineDictTest, EnumerationFileWithoutTables) {
  ASSERT_EQ(load("A \"A\" 1 NULL ENUMERATED 3\n", "! nothing but comments\n"), NoxMsg_OK);
  EXPECT_EQ(dict_.Impl()->num_enums, 1u);
  EXPECT_EQ(dict_.Impl()->enum_tables, nullptr);
  EXPECT_EQ(dict_.EnumIndex2Value(dict_.Fid2Tline(1), 0), nullptr);
}

TEST_F(TlineDictTest, FullSizeSyntheticDictionary) {
  const int kFields = 6000;
  ASSERT_EQ(load(tline_test::syntheticFieldFile(kFields)), NoxMsg_OK);
  const int negatives = kFields / 10;
  EXPECT_EQ(dict_.Impl()->pos_fids, kFields - negatives);
  EXPECT_EQ(dict_.Impl()->num_fids, kFields + 1);
  for (int i = 1; i <= kFields; i += 37) {
    SCOPED_TRACE(i);
    int fid = i <= kFields - negatives ? i : -(i - (kFields - negatives));
    std::string name = "FIELD_" + std::to_string(i);
    NoxMsg_tline* e = dict_.Fname2Tline(name.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, dict_.Fid2Tline(fid));
    EXPECT_EQ(dict_.Tline2Fid(e), fid);
    EXPECT_EQ(e->ripple, i > 1 && i % 7 == 0 ? 1 : 0);
  }
}

TEST_F(TlineDictTest, AdoptedTable) {
  char name1[] = "ONE";
  char name3[] = "THREE";
  NoxMsg_tline table[5] = {};
  table[1] = {name1, 0, 0, 8, 0, 7, 4};
  table[3] = {name3, 1, 0, 10, 0, 2, 6};
  dict_.SetPackInt64TlineDictionary(1);
  ASSERT_EQ(dict_.SetTlineDictionary(table, 4, 3), NoxMsg_OK);
  EXPECT_EQ(dict_.Fid2Tline(3), &table[3]);
  EXPECT_EQ(dict_.Fname2Tline("ONE"), &table[1]);
  EXPECT_EQ(dict_.Fid2Textra(3), nullptr);
  EXPECT_EQ(dict_.GetPackInt64TlineDictionary(), 1);
  NoxMsg_textra* x;
  uint16_t n, p;
  EXPECT_EQ(dict_.GetTlineExtra(x, n, p), NoxMsg_NotFound);
  NoxMsg_tline* t;
  EXPECT_EQ(dict_.GetTlineDictionary(t, n, p), NoxMsg_OK);
  EXPECT_EQ(t, table);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(p, 3);
  // The caller's table is not freed when the dictionary lets go of it.
  EXPECT_EQ(dict_.SetTlineDictionary(nullptr, 0, 0), NoxMsg_OK);
  EXPECT_STREQ(table[3].name, "THREE");
}

TEST_F(TlineDictTest, PrintShowsGapsEntriesAndEnumerations) {
  ASSERT_EQ(load("A \"LA\" 1 NULL ENUMERATED 3\n"
                 "B \"LB\" 3 NULL PRICE 17\n"
                 "C \"LC\" 6 NULL INTEGER 5\n"
                 "D \"LD\" 12 NULL BINARY 4\n",
                 "A 1\n  2 \"two\"\n  4 \"four\"\n"),
            NoxMsg_OK);
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  ASSERT_EQ(dict_.PrintTlineDictionary(fp), NoxMsg_OK);
  fclose(fp);
  std::string got(buf, len);
  free(buf);
  EXPECT_EQ(got,
            "  [     1] = s=   3, t= 2, h=261, r=   0, e=   1, n=A\n"
            "             str=   3, exp=   3, isInt=   1, long=LA\n"
            "  [     2] = <empty>\n"
            "  [     3] = s=   8, t= 7, h=  0, r=   0, e=   0, n=B\n"
            "             str=  17, exp=  17, isInt=   1, long=LB\n"
            "  [     4] = <empty>\n"
            "  [     5] = <empty>\n"
            "  [     6] = s=   4, t= 5, h=  0, r=   0, e=   0, n=C\n"
            "             str=   5, exp=   5, isInt=   2, long=LC\n"
            "  [     7] = <empty>\n"
            "    ...\n"
            "  [    11] = <empty>\n"
            "  [    12] = s=   4, t= 3, h=  0, r=   0, e=   0, n=D\n"
            "             str=   4, exp=   4, isInt=   1, long=LD\n"
            "\n\nEnumeration mappings = 1\n"
            "  [     1] [vals=0,zero=2,num=3]\n"
            "      1 A\n"
            "          2 \"two\"\n"
            "          4 \"four\"\n");
  NoxTlineDict empty;
  EXPECT_EQ(empty.PrintTlineDictionary(stdout), NoxMsg_NoMemory);
  EXPECT_EQ(dict_.PrintTlineDictionary(nullptr), NoxMsg_BadArgument);
}

TEST_F(TlineDictTest, HandlesShareOneImplementation) {
  ASSERT_EQ(dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), nullptr), NoxMsg_OK);
  NoxTlineDict copy(dict_);
  EXPECT_EQ(copy.Impl(), dict_.Impl());
  EXPECT_EQ(copy.Impl()->refCount, 2u);
  {
    NoxTlineDict other;
    other = dict_;
    EXPECT_EQ(dict_.Impl()->refCount, 3u);
  }
  EXPECT_EQ(dict_.Impl()->refCount, 2u);
  // Assigning a handle to itself keeps the shared tables alive (under ASan
  // a freed implementation would be reported here).
  NoxTlineDict& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.Impl()->refCount, 2u);
  ASSERT_NE(copy.Fid2Tline(6), nullptr);
  EXPECT_STREQ(copy.Fid2Tline(6)->name, "LAST");
  // The only handle assigned to itself.
  NoxTlineDict lone;
  NoxTlineDict& loneAlias = lone;
  lone = loneAlias;
  EXPECT_EQ(lone.Impl()->refCount, 1u);
  EXPECT_TRUE(lone.IsEmpty());
}

TEST(TlineGlobalDict, CreatedOnceAndKept) {
  NoxTlineDict* g = NoxTlineGlobalDictionary();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(NoxTlineGlobalDictionary(), g);
}

}  // namespace

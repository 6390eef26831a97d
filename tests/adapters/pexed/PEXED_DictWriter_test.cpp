// Dictionaries read from the runtime's text files, written in the
// downloaded forms and parsed back: every field and enumeration text comes
// back as the text files gave it, in each version and form.
#include "adapters/pexed/PEXED_DictWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/pexed/PEXED_DictParser.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "support/TempDir.h"

namespace {

using qmx::common::QMX_String;
using qmx::nox::NoxMsg;
using qmx::nox::NoxMsg_textra;
using qmx::nox::NoxMsg_tline;
using qmx::nox::NoxTlineDict;
using qmx::sessionLayer::PEXED_DictParser;
using qmx::sessionLayer::PEXED_DictWriter;

// Thirteen fields, eleven with positive ids and two with negative ones. The ids leave gaps, two
// fields name another in the fourth column (LAST names LAST_PREV, ADJ_PRICE names LAST), and VENUE
// alone gives a second length in parentheses. Adding or removing a row changes the count expected
// at the end of the round trip.
const char kFields[] =
    "! test fields\n"
    "QUOTE_ID   \"QUOTE ID\"        1  NULL      INTEGER        5\n"
    "VENUE      \"VENUE CODE\"      4  NULL      ENUMERATED     3 ( 5 )\n"
    "LAST       \"LAST PRICE\"      6  LAST_PREV PRICE         17\n"
    "LAST_PREV  \"PREVIOUS LAST\"   7  NULL      PRICE         17\n"
    "CCY        \"CURRENCY\"       15  NULL      ENUMERATED     3\n"
    "TRADE_DAY  \"TRADE DAY\"      16  NULL      DATE          11\n"
    "TRADE_TIME \"TRADE TIME\"     18  NULL      TIME           5\n"
    "TIMES      \"TRADE SECONDS\"  22  NULL      TIME_SECONDS   8\n"
    "VOLUME     \"TOTAL VOLUME\"   32  NULL      INTEGER       15\n"
    "BLOB       \"RAW BYTES\"      40  NULL      BINARY         8\n"
    "HEADLINE   \"HEADLINE TEXT\"  50  NULL      ALPHANUMERIC  20\n"
    "ADJ_PRICE  \"ADJUSTED PRICE\" -5  LAST      PRICE         17\n"
    "ADJ_CCY    \"ADJUSTED CCY\"   -6  NULL      ENUMERATED     3\n";
// VENUE mixes a blank text, a quoted one and one in hex: #414243# is the bytes of "ABC". The CCY
// and ADJ_CCY headers stand together over one list of values, so a positive and a negative field
// share it.
const char kEnums[] =
    "VENUE 4\n"
    "  0 \"   \"\n"
    "  1 \"NYA\"\n"
    "  5 #414243#\n"
    "CCY 15\n"
    "ADJ_CCY -6\n"
    "  2 \"USD\"\n"
    "  7 \"EUR\"\n";

// Turns the writer's bytes into the string the parser takes, embedded NULs included. Without the
// extra NUL, data that itself ends in 0 would lose its last byte: 10, 0, 0 would arrive as 10, 0.
// Empty input gives an untouched string.
QMX_String bytes(const std::vector<uint8_t>& b) {
  QMX_String s;
  std::string t(b.begin(), b.end());
  t.push_back('\0');  // set() drops one trailing NUL of the length given
  if (!b.empty()) s.set(t.data(), static_cast<unsigned>(t.size()), true);
  return s;
}

TEST(DictWriterTest, TextDictionaryRoundTripsThroughTheDownloadedForms) {
  qmx::test::TempDir dir;
  NoxTlineDict source;
  ASSERT_EQ(source.ReadTlineDictionary(dir.write("appendix_a", kFields).c_str(),
                                       dir.write("enumtype.def", kEnums).c_str()),
            qmx::nox::NoxMsg_OK);
  const qmx::nox::TlineDictImpl* a = source.Impl();
  for (int version : {10, 11, 12}) {
    for (bool extended : {false, true}) {
      // A failure shows version and form as one number: 111 is version 11, extended.
      SCOPED_TRACE(version * 10 + extended);
      const std::vector<uint8_t> fields = PEXED_DictWriter::appendixA(source, version, extended);
      const std::vector<uint8_t> enums = PEXED_DictWriter::enumFile(source);
      ASSERT_FALSE(fields.empty());
      PEXED_DictParser parser;
      parser._downloadFullDataDict = extended;
      parser._appendixVersion = 11;
      NoxMsg msg;
      const QMX_String f = bytes(fields), e = bytes(enums);
      // Both parses add to the same message, which is unpacked only once fields and enumerations
      // are in it.
      ASSERT_EQ(parser.parseAppendixA(&f, &msg), 1);
      ASSERT_EQ(parser.parseEnumFile(&e, &msg), 1);
      NoxTlineDict back;
      // The unpacking call has to match the form the parser was set to.
      ASSERT_EQ(extended ? back.UnPackTlineDictionary2(&msg) : back.UnPackTlineDictionary(&msg),
                qmx::nox::NoxMsg_OK);
      const qmx::nox::TlineDictImpl* b = back.Impl();
      EXPECT_EQ(b->pos_fids, a->pos_fids);
      int fieldsSeen = 0;
      // The upper bound is inclusive. Slots reach the negative ids too, and a slot whose id has no
      // field must have none on either side.
      for (uint32_t slot = 0; slot <= a->num_fids; ++slot) {
        const int32_t fid = a->FidOfSlot(slot);
        const NoxMsg_tline* x = source.Fid2Tline(fid);
        const NoxMsg_tline* y = back.Fid2Tline(fid);
        if (x == nullptr) {
          EXPECT_EQ(y, nullptr) << fid;
          continue;
        }
        ++fieldsSeen;
        SCOPED_TRACE(x->name);
        ASSERT_NE(y, nullptr);
        EXPECT_STREQ(y->name, x->name);
        EXPECT_EQ(y->type, x->type);
        EXPECT_EQ(y->size, x->size);
        EXPECT_EQ(y->hint, x->hint);
        // Version 10 is expected to bring back no ripple, so LAST loses its link to LAST_PREV
        // there.
        EXPECT_EQ(y->ripple, version >= 11 ? x->ripple : 0);
        // Only the presence of a table is compared here; its texts are compared value by value
        // below.
        EXPECT_EQ(y->enum_table != 0, x->enum_table != 0);
        // 0 to 8 takes in each value defined above (0, 1, 2, 5, 7), the gaps between them and one
        // past the highest.
        for (int32_t v = 0; v < 9; ++v) {
          const char* tx = source.EnumIndex2Value(x, v);
          const char* ty = back.EnumIndex2Value(y, v);
          EXPECT_EQ(std::string(tx != nullptr ? tx : "<none>"),
                    std::string(ty != nullptr ? ty : "<none>"))
              << "value " << v;
        }
        if (extended) {
          const NoxMsg_textra* ex = source.Fid2Textra(fid);
          const NoxMsg_textra* ey = back.Fid2Textra(fid);
          ASSERT_NE(ey, nullptr);
          EXPECT_STREQ(ey->long_name, ex->long_name);
          EXPECT_EQ(ey->string_size, ex->string_size);
          EXPECT_EQ(ey->expanded_size, ex->expanded_size);
        }
      }
      // Shows that the loop really compared fields, negative ids included, and did not pass by
      // skipping slots.
      EXPECT_EQ(fieldsSeen, 13);
    }
  }
}

TEST(DictWriterTest, WhatDoesNotFitItsFormIsNotWritten) {
  qmx::test::TempDir dir;
  NoxTlineDict wide;
  // The length 300 is more than one byte can hold (255), which separates version 11 from 12. The
  // null second argument loads fields without enumerations.
  ASSERT_EQ(
      wide.ReadTlineDictionary(
          dir.write("appendix_a", "LONG_TEXT \"LONG\" 9 NULL ALPHANUMERIC 300\n").c_str(), nullptr),
      qmx::nox::NoxMsg_OK);
  EXPECT_TRUE(PEXED_DictWriter::appendixA(wide, 11, false).empty());  // length in one byte
  EXPECT_FALSE(PEXED_DictWriter::appendixA(wide, 12, false).empty());
  // Version 12 has just taken this same dictionary, so the empty result comes from the version
  // number alone.
  EXPECT_TRUE(PEXED_DictWriter::appendixA(wide, 13, false).empty());
  NoxTlineDict empty;
  EXPECT_TRUE(PEXED_DictWriter::appendixA(empty, 12, false).empty());
  // No tables: the form without any.
  EXPECT_EQ(PEXED_DictWriter::enumFile(wide), (std::vector<uint8_t>{10, 0, 0}));
}

}  // namespace

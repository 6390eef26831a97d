// Walking Tline records: header forms, typed field values from the
// dictionary, prices, blanks, enumeration expansion, partial updates and the
// name comparison used by lookups.
#include "busmsg/tline/TlineWalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlinePrice.h"
#include "busrt_test_util.h"
#include "tline_test_util.h"

using namespace qmx::nox;

namespace {

using tline_test::rec;

using busrt_test::SinkCapture;

// One decoded field, copied out of the cursor.
struct Got {
  int32_t fid;
  std::string name;
  NoxMsg_type type;
  uint32_t size;
  std::string text;  // STRING/OPAQUE/PARTIAL value bytes (size of them)
  double real = 0;
  int64_t integer = 0;
  NoxMsg_type hintType;
  uint32_t hintSize;
  // Stays 0 unless the hint is unsigned with one or two bytes, so read a 0 together with hintType
  // and hintSize.
  uint32_t hintValue = 0;
};

// The dictionary is attached once for each test, while a test may open many records on the same
// message. Decoding therefore has to reset what the previous record left in msg_.
class TlineWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SinkCapture quiet;
    ASSERT_EQ(
        dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), tline_test::enumFile().c_str()),
        NoxMsg_OK);
    // Reached only after the dictionary has loaded, since a failed ASSERT leaves the function
    // before this line.
    msg_.AttachTlineDictionary(&dict_);
  }

  // The message points into buf_ and does not copy it, so positions taken from one record are void
  // once open() runs again. The length is set for each call because decoding puts given_length
  // back to 0. The result is 0, or 2 when the bytes are not taken for a Tline record.
  int open(const std::string& record) {
    buf_ = rec(record);
    msg_.given_length = static_cast<uint32_t>(buf_.size());
    unsigned char* end = nullptr;
    return NoxMsgP::DecodeTlineMsg(&msg_, reinterpret_cast<unsigned char*>(&buf_[0]), end);
  }

  // Walks every field; `rc` receives the code that ended the walk (0 when
  // the walk reached the end).
  std::vector<Got> walk(int* rc = nullptr, bool namesOnly = false) {
    // A partial value can add several entries with the same FID, one for each slice, so the number
    // of entries may exceed the number of fields in the record.
    std::vector<Got> out;
    NoxField f;
    f.names_only = namesOnly ? 1 : 0;
    auto* end = reinterpret_cast<unsigned char*>(msg_.end);
    unsigned char* pos =
        NoxMsgP::FirstTlineField(&msg_, reinterpret_cast<unsigned char*>(msg_.start));
    int code = 0;
    // A null position and one at the end both mean that no field is left, and the code stays 0.
    while (pos != nullptr && pos < end) {
      f.msg = &msg_;
      unsigned char* next = nullptr;
      code = NoxMsgP::TlineFieldDecode(&msg_, &f, pos, next);
      // Leaves before the copy, so the result holds the fields decoded so far and none for the
      // failed step.
      if (code != 0) break;
      Got g{f.tline_fid, f.name ? f.name : "", f.value.type, f.value.size, "", 0,
            0,           f.hint.type,          f.hint.size};
      if (f.value.type == NOXMSG_STRING || f.value.type == NOXMSG_OPAQUE ||
          f.value.type == NOXMSG_PARTIAL) {
        // Copies by size and not up to a NUL. That keeps a NUL that belongs to the value and copes
        // with texts that have none at their end.
        if (f.value.val.ptr != nullptr) g.text.assign(f.value.val.ptr, f.value.size);
      } else if (f.value.type == NOXMSG_REAL) {
        g.real = f.value.val.f64;
      } else if (f.value.type == NOXMSG_INT) {
        // The size selects the member that was filled: i64 for 8 bytes, otherwise i32.
        g.integer = f.value.size == 8 ? f.value.val.i64 : f.value.val.i32;
      }
      if (f.hint.type == NOXMSG_UINT)
        g.hintValue = f.hint.size == 1 ? f.hint.val.u8 : f.hint.size == 2 ? f.hint.val.u16 : 0;
      out.push_back(g);
      // The decoder decides how far to go: the new position can be another slice of the same value
      // as well as the next field.
      pos = next;
    }
    if (rc != nullptr) *rc = code;
    return out;
  }

  // Members are destroyed in reverse order, so msg_ is gone before the dictionary it was attached
  // to.
  NoxTlineDict dict_;
  NoxMsg msg_;
  std::string buf_;
};

TEST_F(TlineWalkTest, HeaderForms) {
  struct Row {
    int line;
    std::string record;
    int16_t kind;
    int32_t list;
    int16_t rtl;
    size_t fields;
  };
  // The rows share msg_, so the expected zeros also show that decoding resets it: "{316}NAME{"
  // follows a record with list number 42 and wants 0. The same holds for the RTL, which the short
  // forms leave out.
  const Row rows[] = {
      {__LINE__, "{316}NAME|6~1{", 1, 0, 0, 1},
      {__LINE__, "{316~T}NAME~17|6~1|7~2{", 1, 0, 17, 2},
      {__LINE__, "{312}NAME~-4|6~1{", 3, 0, -4, 1},
      {__LINE__, "{517}NAME|6~1{", 2, 0, 0, 1},
      {__LINE__, "{340}ITEM~5~12|6~1{", 8, 5, 12, 1},
      {__LINE__, "{340~T|}ITEM~+5~12|6~1{", 8, 5, 12, 1},
      {__LINE__, "{218}ITEM~9~3|6~1{", 0, 9, 3, 1},
      {__LINE__, "{400~SUB|42|6~1{", 1, 42, 0, 1},
      {__LINE__, "{316}NAME{", 1, 0, 0, 0},
      // Headers the walker cannot read leave a record without fields.
      {__LINE__, "{316NAME|6~1{", 1, 0, 0, 0},
      {__LINE__, "{999}NAME|6~1{", 1, 0, 0, 0},
      {__LINE__, "{340}ITEM|6~1{", 1, 0, 0, 0},
      {__LINE__, "{", 1, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Decoding succeeds even for the headers that cannot be read. They show only in the default
    // values and in a walk that finds no field.
    ASSERT_EQ(open(r.record), 0);
    EXPECT_EQ(msg_.format, NOXMSG_FMT_TLINE);
    EXPECT_EQ(msg_.memory, NOXMSG_STATIC);
    // The length is used up by decoding, so a caller has to set it again before the next record.
    EXPECT_EQ(msg_.given_length, 0u);
    EXPECT_EQ(msg_.end, &buf_[0] + buf_.size());
    EXPECT_EQ(msg_.tline_kind, r.kind);
    EXPECT_EQ(msg_.tline_list_no, r.list);
    EXPECT_EQ(msg_.tline_rtl, r.rtl);
    // Starts at -1 so that the 0 expected below must have been written by walk().
    int rc = -1;
    EXPECT_EQ(walk(&rc).size(), r.fields);
    EXPECT_EQ(rc, 0);
  }
  // Not a Tline record: no length, or a last byte other than FS.
  buf_ = rec("{316}N|6~1{");
  // The bytes are a good record, so the 2 comes from the missing length alone.
  msg_.given_length = 0;
  unsigned char* end = nullptr;
  EXPECT_EQ(NoxMsgP::DecodeTlineMsg(&msg_, reinterpret_cast<unsigned char*>(&buf_[0]), end), 2);
  EXPECT_EQ(open("{316}N|6~1"), 2);
}

TEST_F(TlineWalkTest, TypedValuesPricesAndBlanks) {
  ASSERT_EQ(open("{316}NAME|6~12.5|-5~3 1/4|7~0|7~|7~-0|1~123|1~0|1~-0|3~ACME|16~29 FEB 2024"
                 "|40~xyz|18~12:30{"),
            0);
  std::vector<Got> got = walk();
  // An ASSERT, because the loop below uses the same index for want, which has 12 rows.
  ASSERT_EQ(got.size(), 12u);
  struct Want {
    int32_t fid;
    const char* name;
    NoxMsg_type type;
    uint32_t size;
    double real;
    int64_t integer;
    const char* text;
    NoxMsg_type hintType;
    uint32_t hintSize;
    uint32_t hintValue;
  };
  // A blank and a real zero have the same value, 0, and differ only in the hint: 127 marks the
  // blank, while "-0" gives 0. Prices come as REAL with 8 bytes whatever their notation, so "3
  // 1/4" is 3.25 and its hint, 2, keeps the way it was written. The text column stays empty for
  // numbers because walk() copies bytes only for text, opaque and partial values.
  const Want want[] = {
      {6, "LAST", NOXMSG_REAL, 8, 12.5, 0, "", NOXMSG_UINT, 1, 17},
      {-5, "ADJ_PRICE", NOXMSG_REAL, 8, 3.25, 0, "", NOXMSG_UINT, 1, 2},
      {7, "LAST_PREV", NOXMSG_REAL, 8, 0, 0, "", NOXMSG_UINT, 1, 127},  // "0" is blank
      {7, "LAST_PREV", NOXMSG_REAL, 8, 0, 0, "", NOXMSG_UINT, 1, 127},  // empty is blank
      {7, "LAST_PREV", NOXMSG_REAL, 8, 0, 0, "", NOXMSG_UINT, 1, 0},    // "-0" is not
      {1, "QUOTE_ID", NOXMSG_INT, 4, 0, 123, "", NOXMSG_UINT, 1, 0},
      {1, "QUOTE_ID", NOXMSG_INT, 4, 0, 0, "", NOXMSG_UINT, 1, 127},
      {1, "QUOTE_ID", NOXMSG_INT, 4, 0, 0, "", NOXMSG_UINT, 1, 0},
      {3, "ISSUER", NOXMSG_STRING, 4, 0, 0, "ACME", NOXMSG_NODATA, 0, 0},
      {16, "TRADE_DAY", NOXMSG_STRING, 11, 0, 0, "29 FEB 2024", NOXMSG_UINT, 2, 258},
      {40, "BLOB", NOXMSG_OPAQUE, 3, 0, 0, "xyz", NOXMSG_NODATA, 0, 0},
      {18, "TRADE_TIME", NOXMSG_STRING, 5, 0, 0, "12:30", NOXMSG_UINT, 2, 259},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Want& w = want[i];
    EXPECT_EQ(got[i].fid, w.fid);
    EXPECT_EQ(got[i].name, w.name);
    EXPECT_EQ(got[i].type, w.type);
    EXPECT_EQ(got[i].size, w.size);
    EXPECT_DOUBLE_EQ(got[i].real, w.real);
    EXPECT_EQ(got[i].integer, w.integer);
    EXPECT_EQ(got[i].text, w.text);
    EXPECT_EQ(got[i].hintType, w.hintType);
    EXPECT_EQ(got[i].hintSize, w.hintSize);
    EXPECT_EQ(got[i].hintValue, w.hintValue);
  }
  // The display text of the two prices.
  unsigned char out[NOX_TLINE_PRICE_TEXT_MAX];
  // The hint selects the notation, so value and hint have to travel together: 3.25 with hint 2
  // prints as "3 1/4", 12.5 with hint 17 as "12.5". The cast goes back to the one byte that walk()
  // had widened.
  NoxMsg::FormatTlinePrice(got[0].real, static_cast<unsigned char>(got[0].hintValue), out);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "12.5");
  NoxMsg::FormatTlinePrice(got[1].real, static_cast<unsigned char>(got[1].hintValue), out);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "3 1/4");
}

TEST_F(TlineWalkTest, TextsAreNulTerminatedOnlyWhenShorterThanTheField) {
  // ISSUER holds 16 bytes: a shorter text is copied and terminated; a text
  // of 16 or more bytes is handed out in place with the field's size.
  ASSERT_EQ(open("{316}N|3~ABCDEFGHIJKLMNOPQRS|3~AB{"), 0);
  NoxField f;
  f.msg = &msg_;
  unsigned char* next = nullptr;
  auto* first = reinterpret_cast<unsigned char*>(msg_.start);
  ASSERT_EQ(NoxMsgP::TlineFieldDecode(&msg_, &f, first, next), 0);
  EXPECT_EQ(f.value.size, 16u);
  // RS, the digit 3 and US take three bytes, so the pointer leads straight into the record. The
  // byte after the 16th is the letter Q and not a NUL, so the size has to be used to read this
  // text.
  EXPECT_EQ(f.value.val.ptr, reinterpret_cast<const char*>(first) + 3);
  EXPECT_EQ(f.value.data, f.value.val.ptr);
  // next is both the start and the output here, so the decoder has to take its start before it
  // writes the new position.
  ASSERT_EQ(NoxMsgP::TlineFieldDecode(&msg_, &f, next, next), 0);
  EXPECT_EQ(f.value.size, 2u);
  // In the record "AB" is followed by FS, so the NUL that this comparison needs can only come from
  // the copy.
  EXPECT_STREQ(f.value.val.ptr, "AB");
  EXPECT_EQ(next, reinterpret_cast<unsigned char*>(msg_.end));
}

TEST_F(TlineWalkTest, UnknownFidsAreSkippedAndMalformedFieldsEndTheWalk) {
  ASSERT_EQ(open("{316}N|6~1|999~x|7~2{"), 0);
  // FID 999 leaves no entry and no error: asked to decode it, the walker moves on and returns FID
  // 7 in the same step.
  std::vector<Got> got = walk();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fid, 6);
  EXPECT_EQ(got[1].fid, 7);

  struct Row {
    int line;
    std::string record;
    size_t fields;
    int rc;
    std::string notice;
  };
  // Code 11 alone does not tell an unknown last field from a malformed one; only the malformed one
  // prints a notice. In "6x9~1" the FID is 6, because reading stops at the x and the 9 is not
  // added.
  const Row rows[] = {
      // An unknown FID as the last field ends the walk quietly.
      {__LINE__, "{316}N|6~1|999~x{", 1, 11, ""},
      {__LINE__, "{316}N|6~1|7{", 1, 11, "TickerLine \"<RS>fid\" not delimited with <US>\n"},
      {__LINE__, "{316}N|6x9~1|7~2{", 2, 0, ""},  // characters after the digits are skipped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SinkCapture sink;
    ASSERT_EQ(open(r.record), 0);
    int rc = 0;
    EXPECT_EQ(walk(&rc).size(), r.fields);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(sink.out(), r.notice);
  }
  // A field that does not start with RS, and a value running off the end
  // of a message whose end is not an FS.
  SinkCapture sink;
  ASSERT_EQ(open("{316}N|6~1{"), 0);
  NoxField f;
  unsigned char* next = nullptr;
  auto* p = reinterpret_cast<unsigned char*>(msg_.start);
  // p + 1 is the digit 6, so the step fails at once. The walker does not search for the next RS.
  EXPECT_EQ(NoxMsgP::TlineFieldDecode(&msg_, &f, p + 1, next), 11);
  // The end now lies right after the US. An FS still stands one byte beyond the value, at p + 4,
  // so the error expected below shows that the scan is bounded by msg_.end and not by the
  // separators.
  msg_.end = reinterpret_cast<char*>(p + 3);
  EXPECT_EQ(NoxMsgP::TlineFieldDecode(&msg_, &f, p, next), 11);
  // A failed step hands back no position, so a caller cannot go on from it by mistake.
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sink.out(),
            "TickerLine field does not start with <RS>\n"
            "TickerLine \"<US>data\" not delimited with <RS> or <FS>\n");
}

TEST_F(TlineWalkTest, EnumerationExpansionAndEncodings) {
  ASSERT_EQ(open("{316}N|4~5|4~3|15~2{"), 0);
  std::vector<Got> plain = walk();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].text, "5");
  EXPECT_EQ(plain[0].hintValue, 261u);

  // Returns the previous setting: 0 here, and 1 when it is switched off again further down.
  EXPECT_EQ(msg_.SetInstanceEnumExpansion(1), 0);
  // The same record is walked again without being opened anew. The setting takes effect while
  // fields are decoded, not when the record is opened.
  std::vector<Got> expanded = walk();
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(expanded[0].text, std::string("ABC", 4));  // the NUL counts
  EXPECT_EQ(expanded[1].text, "3");                    // no text for 3: left as is
  EXPECT_EQ(expanded[2].text, std::string("USD", 4));
  // The instance setting wins over the process-wide one.
  EXPECT_EQ(NoxMsg::SetEnumExpansion(0), NoxMsg_OK);
  // Expansion still takes place after the process-wide setting was switched off, so the value set
  // on the message counts.
  EXPECT_EQ(walk()[0].text, std::string("ABC", 4));
  EXPECT_EQ(msg_.SetInstanceEnumExpansion(0), 1);
  EXPECT_EQ(walk()[0].text, "5");

  // The walker records how a text value was encoded.
  ASSERT_EQ(open("{316}N|3~@%0AB|3~\x10[%1C|3~AB{"), 0);
  NoxField f;
  f.msg = &msg_;
  unsigned char* pos = reinterpret_cast<unsigned char*>(msg_.start);
  // The plain text is the third field and gives 1, although two encoded texts came before it
  // through the same cursor, so the format is determined anew for each field.
  const NoxMsg_tline_encode expect[] = {2, 3, 1};
  for (NoxMsg_tline_encode e : expect) {
    unsigned char* next = nullptr;
    ASSERT_EQ(NoxMsgP::TlineFieldDecode(&msg_, &f, pos, next), 0);
    EXPECT_EQ(f.GetTlineEncodeFormat(), e);
    pos = next;
  }
  // A field that was never decoded reports 0, which differs from the 1 of a plain text.
  NoxField loose;
  EXPECT_EQ(loose.GetTlineEncodeFormat(), 0);
}

TEST_F(TlineWalkTest, PartialUpdates) {
  struct Slice {
    uint32_t offset;
    std::string text;
  };
  struct Row {
    int line;
    std::string value;  // of FID 3 (ISSUER, 16 bytes)
    std::vector<Slice> slices;
    std::string notice;
  };
  // "@[5`AB@[2b" puts A at 5 and B at 6 and repeats the B twice: "ABBB". The finals v and w repeat
  // what follows them: "3vQ" adds QQQ, "2wAB" gives "ABAB", and a pair such as \x10\x41 counts as
  // one character. Text is cut at 16 bytes, so from offset 14 only "AB" of "ABCDEF" remains and a
  // repeat count of 4294967295 yields 16 letters. A malformed value prints a notice and gives one
  // empty slice, dropping the text decoded before the fault.
  const Row rows[] = {
      {__LINE__, "@[5`AB@[2b", {{5, "ABBB"}}, ""},
      {__LINE__, "@[5`AB@[9`CD", {{5, "AB"}, {9, "CD"}}, ""},
      {__LINE__, "@[5xAB@[9xCD@[12`E", {{5, "AB"}, {9, "CD"}, {12, "E"}}, ""},
      {__LINE__, "@[2`@[7`XY", {{7, "XY"}}, ""},  // a second offset at the start wins
      {__LINE__, "@[0`X@[3vQ", {{0, "XQQQ"}}, ""},
      {__LINE__, "@[0`@[2wAB", {{0, "ABAB"}}, ""},
      {__LINE__, "@[0`@[2v\x10\x5c", {{0, "\x10\x5c\x10\x5c"}}, ""},
      {__LINE__, "@[14`ABCDEF", {{14, "AB"}}, ""},  // cut at the field's size
      {__LINE__, "@[20`AB", {{20, ""}}, ""},        // nothing of it fits
      {__LINE__, "@[0`A@[4294967295b", {{0, "AAAAAAAAAAAAAAAA"}}, ""},
      {__LINE__, "@[3`AB@[9", {{3, "AB"}}, ""},      // a sequence without final is dropped
      {__LINE__, "@[0`A@QB", {{0, "A\x1bQB"}}, ""},  // ESC without "[" is text
      {__LINE__, "@[0`@[2w\x10\x41Z", {{0, "\x10\x41Z\x10\x41Z"}}, ""},
      {__LINE__, "@[0`AB@[x", {{0, "AB"}, {0, ""}}, ""},  // a final alone starts a slice
      {__LINE__, "@[0`@[2`@[4`Z", {{4, "Z"}}, ""},        // offsets at the start, the last wins
      {__LINE__, "@[1a`", {{0, ""}}, "TickerLine: partial offset is not digit\n"},
      {__LINE__,
       "@[5bAB",
       {{0, ""}},
       "TickerLine: partial offset is delimited with unsupported final term\n"},
      {__LINE__, "@[0`@[2b", {{0, ""}}, "TickerLine: no character for repetition <OREP>\n"},
      {__LINE__,  // a repeat right after a repeat has nothing to repeat
       "@[0`A@[2b@[1bC",
       {{0, ""}},
       "TickerLine: no character for repetition <OREP>\n"},
      {__LINE__,
       "@[0`A@[2qb",
       {{0, ""}},
       "TickerLine: partial offset or repeat length is not digit \n"},
      {__LINE__, "@[0`X@[3v", {{0, ""}}, "TickerLine: no character for repetition <OOR>\n"},
      {__LINE__, "@[0`X@[3v\x05", {{0, ""}}, "TickerLine: invalid OOR octet \n"},
      {__LINE__, "@[0`X@[3v\x10\x20", {{0, ""}}, "TickerLine: incomplete OCSU-expanded octet \n"},
      {__LINE__,
       "@[0`X@[3wA",
       {{0, ""}},
       "TickerLine: invalid number of character for repetition <OOR2>\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SinkCapture sink;
    // The field behind the value is there to show that even a malformed partial does not end the
    // walk.
    ASSERT_EQ(open("{316}N|3~" + r.value + "|6~1{"), 0);
    int rc = -1;
    std::vector<Got> got = walk(&rc);
    EXPECT_EQ(rc, 0);
    // One more than the slices, for the FID 6 field that follows.
    ASSERT_EQ(got.size(), r.slices.size() + 1);
    for (size_t i = 0; i < r.slices.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].fid, 3);
      EXPECT_EQ(got[i].type, NOXMSG_PARTIAL);
      EXPECT_EQ(got[i].hintType, NOXMSG_UINT);
      if (r.notice.empty()) {
        // For a partial, the hint's size carries the offset of the slice and not a byte count.
        // Rows with a notice are left out, as the 0 in them is only a filler.
        EXPECT_EQ(got[i].hintSize, r.slices[i].offset);
      }
      EXPECT_EQ(got[i].text, r.slices[i].text);
    }
    // The walk goes on with the field after the value.
    EXPECT_EQ(got.back().fid, 6);
    EXPECT_EQ(sink.out(), r.notice);
  }
}

TEST_F(TlineWalkTest, NamesOnlyAndNextWithoutCursor) {
  ASSERT_EQ(open("{316}N|6~12.5|3~@[5`AB@[9`CD|999~z|1~7{"), 0);
  std::vector<Got> got = walk(nullptr, true);
  // LAST, two slices of ISSUER and QUOTE_ID make four. FID 999 is skipped, and slices are told
  // apart even when only names are wanted.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, NOXMSG_REAL);
  // "12.5" has four characters; a converted price would have size 8, although the type is REAL in
  // both cases.
  EXPECT_EQ(got[0].size, 4u);  // the text's length, nothing converted
  EXPECT_EQ(got[3].fid, 1);
  // The cursorless step visits the same positions.
  std::vector<unsigned char*> positions;
  auto* end = reinterpret_cast<unsigned char*>(msg_.end);
  for (unsigned char* p =
           NoxMsgP::FirstTlineField(&msg_, reinterpret_cast<unsigned char*>(msg_.start));
       p != nullptr && p < end; p = NoxMsgP::NextTlineField(&msg_, p))
    positions.push_back(p);
  // Four again, so the step without a cursor also stops at the second slice of the partial and
  // passes over the unknown FID.
  EXPECT_EQ(positions.size(), 4u);
}

TEST_F(TlineWalkTest, NameComparison) {
  ASSERT_EQ(open("{316}N|999~x|6~1|-5~2{"), 0);
  auto* first = reinterpret_cast<unsigned char*>(msg_.start);
  // The unknown FID is skipped: the first known field is LAST.
  EXPECT_EQ(NoxMsgP::TlineNameCmp(first, "LAST", 5, &dict_), 0);
  // The length includes the final NUL, so "LAST" needs 5, and a length of 4 does not match.
  EXPECT_NE(NoxMsgP::TlineNameCmp(first, "LAST", 4, &dict_), 0);
  EXPECT_NE(NoxMsgP::TlineNameCmp(first, "LASX", 5, &dict_), 0);
  EXPECT_NE(NoxMsgP::TlineNameCmp(first + 1, "LAST", 5, &dict_), 0);  // not at RS
  // The search includes the RS (\x1e), because the comparison has to start at the separator and
  // not at the FID.
  unsigned char* adj = reinterpret_cast<unsigned char*>(&buf_[0] + buf_.find("\x1e-5"));
  EXPECT_EQ(NoxMsgP::TlineNameCmp(adj, "ADJ_PRICE", 10, &dict_), 0);
  // The same comparison through the message, which supplies the attached dictionary.
  EXPECT_EQ(NoxMsgP::TlineWalkNameCmp(&msg_, reinterpret_cast<char*>(adj), "ADJ_PRICE", 10), 0);
  // A FID text past 199 characters matches nothing.
  std::string longFid = rec("|" + std::string(200, '0') + "6~1{");
  // 200 zeros and a 6 make 201 characters. As a number this would be FID 6, which is LAST, so only
  // the limit on the text's length prevents a match.
  EXPECT_NE(NoxMsgP::TlineNameCmp(reinterpret_cast<unsigned char*>(&longFid[0]), "LAST", 5, &dict_),
            0);
  // Only unknown FIDs up to the FS.
  std::string none = rec("|999~1|998~2{");
  EXPECT_NE(NoxMsgP::TlineNameCmp(reinterpret_cast<unsigned char*>(&none[0]), "LAST", 5, &dict_),
            0);
}

TEST_F(TlineWalkTest, FieldFactsFromTheExtraColumn) {
  ASSERT_EQ(open("{316}N|15~2|6~1.5{"), 0);
  NoxField f;
  f.msg = &msg_;
  unsigned char* next = nullptr;
  ASSERT_EQ(
      NoxMsgP::TlineFieldDecode(&msg_, &f, reinterpret_cast<unsigned char*>(msg_.start), next), 0);
  EXPECT_STREQ(f.LongName(), "QUOTE CURRENCY");
  EXPECT_EQ(f.StringSize(), 5u);
  EXPECT_EQ(f.ExpandedSize(), 3u);
  EXPECT_EQ(f.IsInteger(), 1);
  NoxField plain("P", NOXMSG_STRING, 0, "abc");
  // This field has no dictionary entry behind it, so the long name falls back to the field's name
  // and the string size is taken from the value: "abc" and its NUL make 4.
  EXPECT_STREQ(plain.LongName(), "P");
  EXPECT_EQ(plain.StringSize(), 4u);
  EXPECT_EQ(plain.IsInteger(), 0);
}

TEST_F(TlineWalkTest, AttachedDictionaryIsAPrivateHandle) {
  EXPECT_EQ(msg_.owns_tline_dict, 1);
  // The handles are separate objects, so sharing shows only in the common Impl().
  EXPECT_EQ(msg_.tline_dict->Impl(), dict_.Impl());
  EXPECT_EQ(msg_.AttachTlineDictionary(&dict_), NoxMsg_OK);  // assigned again, still shared
  EXPECT_EQ(msg_.tline_dict->Impl(), dict_.Impl());
  EXPECT_EQ(msg_.AttachTlineDictionary(nullptr), NoxMsg_OK);
  // Detaching falls back to the global dictionary, which the message uses but does not own; the
  // flag has to change together with the pointer.
  EXPECT_EQ(msg_.owns_tline_dict, 0);
  EXPECT_EQ(msg_.tline_dict, NoxMsgP::GetGlobalTlineDictionary());
}

}  // namespace

namespace {

TEST_F(TlineWalkTest, ReceivedRecordWalksThroughTheMessageCursor) {
  std::string b = rec("{316}NAME|6~12.5|999~x|3~@[5`AB@[9`CD|1~42{");
  NoxMsg m;
  m.AttachTlineDictionary(&dict_);
  // Has to be set before UnPack, which recognizes a Tline record only when it knows the length.
  m.given_length = static_cast<uint32_t>(b.size());
  ASSERT_TRUE(m.UnPack(nullptr, nullptr, &b[0]).ok());
  EXPECT_EQ(m.format, NOXMSG_FMT_TLINE);
  EXPECT_EQ(m.wire_image, 1);
  NoxField f;
  std::vector<std::string> names;
  std::vector<uint32_t> offsets;
  // First and Next take the same steps as the walker: FID 999 is passed over without ending the
  // loop, and the partial is visited once for each slice.
  for (NoxErr rc = f.First(&m); rc.ok(); rc = f.Next()) {
    names.push_back(f.name);
    offsets.push_back(f.Offset());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"LAST", "ISSUER", "ISSUER", "QUOTE_ID"}));
  // The 0 of QUOTE_ID matters: it follows the slice at 9, so the offset must not stay in the
  // cursor when a field that is no partial is decoded.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 5, 9, 0}));
  // Without a length the buffer is not taken for a Tline record.
  NoxMsg blind;
  EXPECT_FALSE(blind.UnPack(nullptr, nullptr, &b[0]).ok());
}

}  // namespace

// Checking Tline records: frame and header structure at every level, FIDs
// and values against the dictionary at levels 2 and 3, value content at
// level 3, with the exact texts and offsets of every finding.
#include "busmsg/tline/TlineValidate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busmsg/tline/TlineDict.h"
#include "busrt_test_util.h"
#include "tline_test_util.h"

using namespace qmx::nox;

namespace {

using tline_test::rec;

// Records every finding; answers warnings with `answer`.
class Recorder : public ValidateReporter {
 public:
  // Two findings are equal only when kind, full text and offset agree, so a table row pins the
  // exact wording and position of a report. A finding without detail keeps -1 and cannot pass for
  // one at offset 0.
  struct Finding {
    char kind;  // 'E', 'W' or 'I'
    std::string text;
    int64_t offset;  // -1: no detail
    bool operator==(const Finding& o) const {
      return kind == o.kind && text == o.text && offset == o.offset;
    }
  };
  // Recorded too, although no table expects an 'I': an unforeseen note would make the comparison
  // of the lists fail.
  void Info(const char* text, const ValidateDetail* d) override { add('I', text, d); }
  // The return value steers the outcome: 0 lets the validator go on, a non-zero answer makes it
  // add an error and stop. Info and Error return nothing, so a test can influence the run only
  // here.
  uint8_t Warning(const char* text, const ValidateDetail* d) override {
    add('W', text, d);
    return answer;
  }
  void Error(const char* text, const ValidateDetail* d) override { add('E', text, d); }

  std::vector<Finding> findings;
  uint8_t answer = 0;
  uint32_t lastBufferSize = 0;
  // Starts at 99 so that a test expecting 0 proves that a detail was really delivered.
  uint32_t lastMsgSize = 99;

 private:
  void add(char kind, const char* text, const ValidateDetail* d) {
    // The text is copied into a string, so a finding does not depend on the validator's own
    // storage after the call. The cast puts real offsets and the -1 marker into one type.
    findings.push_back({kind, text, d != nullptr ? static_cast<int64_t>(d->offset) : -1});
    // The two sizes change only with a finding that has a detail. After one without, they still
    // hold older values, so look at the offset of the last finding before using them.
    if (d != nullptr) {
      lastBufferSize = d->bufferSize;
      lastMsgSize = d->msgSize;
    }
  }
};

// Lets GoogleTest print a finding when a comparison fails. It has to stay in the namespace of
// Recorder, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Recorder::Finding& f) {
  return os << f.kind << " \"" << f.text << "\" @" << f.offset;
}

class TlineValidateTest : public ::testing::Test {
 protected:
  // The capture ends with this function, so it covers the dictionary load only and a test can
  // install its own capture later. A failed ASSERT here keeps the test body from running without a
  // dictionary.
  void SetUp() override {
    busrt_test::SinkCapture quiet;
    ASSERT_EQ(
        dict_.ReadTlineDictionary(tline_test::fieldFile().c_str(), tline_test::enumFile().c_str()),
        NoxMsg_OK);
  }
  // The record is copied into buf_ because the validator takes a mutable pointer. buf_ remains
  // after the call, so a test can compare the reported buffer size with it.
  NoxErr check(const std::string& record, int level, Recorder& r) {
    buf_ = record;
    return ValidateTlineBuffer(&buf_[0], static_cast<uint32_t>(buf_.size()), level, &r, nullptr,
                               &dict_);
  }
  NoxTlineDict dict_;
  std::string buf_;
};

using F = Recorder::Finding;
// The stop text tells which stage gave up: this one follows warnings about header items and
// unknown FIDs, kStopValue those from the value checks. A bad digit in a FID has a third wording,
// which is spelled out in its row.
const char* const kStopWalk = "Tline: Result of warning is not zero, stop validation.";
const char* const kStopValue = "Tline: Result of warning is not zero, stop validate.";

TEST_F(TlineValidateTest, RecordsByLevel) {
  // The code follows from the gravest finding: 0 without findings, 16 when there are only
  // warnings, each answered with 0, and 15 once an error is reported.
  struct Row {
    int line;
    // In this notation { is FS, } is GS, | is RS, ~ is US and @ is ESC, so "{316}N|6~1{" reads FS
    // 316 GS N RS 6 US 1 FS.
    std::string record;  // in rec() notation
    int level;
    int code;
    std::vector<F> findings;
  };
  // Offsets count from the first FS. In "{316}N|6~1x{" GS is at 4, N at 5, RS at 6, the FID at 7,
  // US at 8 and the value at 9, so the bad x is reported at 10. A finding about a whole item
  // points at its start instead: the RTL 70000 begins at 7. One bad character can cause several
  // warnings: "1a" as an enumeration index gives the digit warning at 10, then the failed
  // conversion and the failed lookup, both at 9.
  const Row rows[] = {
      // A good 316 record with a price.
      {__LINE__, "{316}NAME|6~1.5{", 3, 0, {}},
      {__LINE__, "{316~T1}NAME~12|6~1 3/8|1~-42|16~29 FEB 2024{", 3, 0, {}},
      // A good 340 record: tag, list number, RTL; an x18 ends right after its RTL.
      {__LINE__, "{340~T1}ITEM~5~12|6~1.5{", 3, 0, {}},
      {__LINE__, "{340~T1|}ITEM~5~12|6~1.5{", 3, 0, {}},
      {__LINE__, "{218}ITEM~5~12{", 3, 0, {}},
      {__LINE__, "{400~SUB|5|6~1{", 3, 0, {}},
      {__LINE__, "{4||~SUB|5{", 1, 0, {}},
      // Frame and header faults, at every level.
      {__LINE__,
       "{316}NAME|6~1.5",
       1,
       15,
       {{'E', "Tline: Tline buffer does not end with <FS>.", 14}}},
      {__LINE__, "{316|6~1{", 1, 15, {{'E', "Tline: Unable to locate <GS> for header name.", 4}}},
      {__LINE__,
       "{316~TG|6~1{",
       1,
       15,
       {{'E', "Tline: Unable to locate <GS> for header name.", 7}}},
      {__LINE__, "{316}N~12~6{", 1, 15, {{'E', "Tline: Unable to locate <RS> for field.", 9}}},
      {__LINE__,
       "{340}ITEM{",
       1,
       15,
       {{'E', "Tline: Unable to locate <US> for field list no.", 9}}},
      {__LINE__, "{340}ITEM~5|6~1{", 1, 15, {{'E', "Tline: Unable to locate <US> for rtl.", 11}}},
      {__LINE__, "{340}ITEM~5~12{", 1, 15, {{'E', "Tline: Unable to locate <RS> for field.", 14}}},
      {__LINE__, "{400|X{", 1, 15, {{'E', "Tline: Unable to locate <US> for sub type.", 6}}},
      {__LINE__, "{400~SUB{", 1, 15, {{'E', "Tline: Unable to locate <RS> for field list no.", 8}}},
      {__LINE__, "{400~SUB|5}{", 1, 15, {{'E', "Tline: Unable to locate <RS> for field.", 10}}},
      {__LINE__,
       "{999}X{",
       1,
       15,
       {{'E',
         "Tline: Unknown Tline message type (999). The correct type must be 4, 312, 316, 317, "
         "318 or 340.",
         -1}}},
      {__LINE__, "{316}N|6|1{", 1, 15, {{'E', "Tline: Tline fid does not end with <US>.", 8}}},
      {__LINE__,
       "{316}N|6~1~2{",
       1,
       15,
       {{'E', "Tline: Tline field does not start with <RS>.", 10}}},
      // Header items: tag, RTL and list number.
      {__LINE__,
       "{316~ABC}N|6~1{",
       1,
       16,
       {{'W', "Tline: Tline TAG length (3) exceed limitation (2)", 5}}},
      {__LINE__,
       "{316~\x01}N{",
       1,
       16,
       {{'W', "Tline: Tline TAG value (1) is not between 0x20 and 0x7F.", 5}}},
      {__LINE__, "{316}N~1x|6~1{", 1, 16, {{'W', "Tline: Tline RTL value (x) is not digit.", 8}}},
      {__LINE__,
       "{316}N~70000|6~1{",
       1,
       16,
       {{'W', "Tline: Tline RTL (70000) is not between 0 and 65535.", 7}}},
      {__LINE__,
       "{316}N~-3|6~1{",
       1,
       16,
       {{'W', "Tline: Tline RTL (-3) is not between 0 and 65535.", 7}}},
      {__LINE__,
       "{340}N~+5q~1|6~1{",
       1,
       16,
       {{'W', "Tline: Tline field list no. value (q) is not digit.", 9}}},
      // FIDs: a letter passes at level 1; at level 2 it is reported and the
      // digits alone make the FID.
      {__LINE__, "{316}N|6x~1.5{", 1, 0, {}},
      {__LINE__, "{316}N|6x~1.5{", 2, 16, {{'W', "Tline: Tline fid value (x) is not digit.", 8}}},
      {__LINE__, "{316}N|+6~1.5|-5~2{", 3, 0, {}},
      {__LINE__, "{316}N|999~1{", 1, 0, {}},
      {__LINE__,
       "{316}N|999~1{",
       2,
       16,
       {{'W', "Tline: Tline fid (999) does not exist in dictionary.", -1}}},
      // Level 2 checks lengths; level 3 adds content.
      {__LINE__,
       "{316}N|3~12345678901234567{",
       2,
       16,
       {{'W', "Tline: Data length (17) exceeded dictionary size (16).", 9}}},
      {__LINE__,
       "{316}N|6~123456789012345678{",
       2,
       16,
       {{'W', "Tline: Data length (18) exceeded dictionary size (17).", 9}}},
      {__LINE__, "{316}N|6~1x{", 2, 0, {}},
      {__LINE__, "{316}N|6~1x{", 3, 16, {{'W', "Tline: Tline PRICE value (x) is not digit.", 10}}},
      {__LINE__,
       "{316}N|1~+12a{",
       3,
       16,
       {{'W', "Tline: Tline INTEGER value (a) is not digit.", 12}}},
      {__LINE__,
       "{316}N|40~AZ1{",
       3,
       16,
       {{'W', "Tline: Tline OPAQUE value (31) is not between 0x40 and 0x7F.", 12}}},
      {__LINE__, "{316}N|4~1{", 3, 0, {}},
      {__LINE__,
       "{316}N|4~3{",
       3,
       16,
       {{'W', "Tline: Tline ENUMERATED index (3) not found in dictionary.", 9}}},
      {__LINE__,
       "{316}N|4~1a{",
       3,
       16,
       {{'W', "Tline: Tline ENUMERATED index value (a) is not digit.", 10},
        {'W', "Tline: Unable to convert enum index string (1a) to enum index value.", 9},
        {'W', "Tline: Tline ENUMERATED index (1) not found in dictionary.", 9}}},
      {__LINE__,
       "{316}N|18~24:00{",
       3,
       16,
       {{'W', "Tline: Tline TIME hours value (24) is not between 00 and 23.", 10}}},
      {__LINE__,
       "{316}N|22~12:60:00{",
       3,
       16,
       {{'W', "Tline: Tline TIME_SECONDS minutes value (60) is not between 00 and 59.", 13}}},
      // Partial updates of a text field (ISSUER holds 16 bytes).
      {__LINE__, "{316}N|3~@[2`AB@[3b{", 3, 0, {}},
      {__LINE__,
       "{316}N|3~@[16`AB{",
       3,
       16,
       {{'W', "Tline: Partial offset (16) exceeded dictionary size (16).", 13}}},
      {__LINE__,
       "{316}N|3~@[3`@[2b{",
       3,
       15,
       {{'E', "Tline: Partial has no character to repeat.", 13}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh recorder for each row keeps findings and sizes of one record out of the next.
    Recorder r;
    NoxErr got = check(rec(row.record), row.level, r);
    // The class is the same with and without findings, so it does not tell a good record from a
    // faulty one; the code does.
    EXPECT_EQ(got.errClass, NOX_ERR_CLASS_MSG);
    EXPECT_EQ(got.errCode, row.code);
    EXPECT_EQ(r.findings, row.findings);
    // An unknown FID or message type is reported without detail, and then there are no sizes to
    // compare. The comparison with buf_ works because check() has left the record there.
    if (!r.findings.empty() && r.findings.back().offset >= 0) {
      EXPECT_EQ(r.lastBufferSize, buf_.size());
      EXPECT_EQ(r.lastMsgSize, 0u);
    }
  }
}

// A warning answered with 1 is followed by one error without offset, and the result becomes the
// protocol error code instead of the data code.
TEST_F(TlineValidateTest, WarningAnsweredNonZeroStopsWithItsStopText) {
  struct Row {
    int line;
    std::string record;
    std::vector<F> findings;
  };
  // In "|6~1x|6~2y" the second bad price is not reported, which shows that validation ends at the
  // first warning. In the DATE row the FID has two digits, so US is at 9 and the value, where the
  // finding points, starts at 10.
  const Row rows[] = {
      {__LINE__,
       "{316}N|999~1|6~1.5{",
       {{'W', "Tline: Tline fid (999) does not exist in dictionary.", -1}, {'E', kStopWalk, -1}}},
      {__LINE__,
       "{316~ABC}N{",
       {{'W', "Tline: Tline TAG length (3) exceed limitation (2)", 5}, {'E', kStopWalk, -1}}},
      {__LINE__,
       "{316}N|6x~1{",
       {{'W', "Tline: Tline fid value (x) is not digit.", 8},
        {'E', "Tline: Result warning is not zero, stop validate.", -1}}},
      {__LINE__,
       "{316}N|6~1x|6~2y{",
       {{'W', "Tline: Tline PRICE value (x) is not digit.", 10}, {'E', kStopValue, -1}}},
      {__LINE__,
       "{316}N|16~31 APR 2024{",
       {{'W', "Tline: Tline DATE value (31) of month (30 days) is not between 1 and 30", 10},
        {'E', kStopValue, -1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Recorder r;
    // Has to be set before the check, since a new Recorder answers 0.
    r.answer = 1;
    EXPECT_EQ(check(rec(row.record), 3, r).errCode, NoxMsg_BufferProtocol);
    EXPECT_EQ(r.findings, row.findings);
  }
  // Answered with 0, every warning of the record is reported and the code is 16.
  Recorder r;
  // The three warnings are the unknown FID 999, the x in the price and the unknown FID 998. An
  // unknown FID thus does not keep the fields after it from being checked.
  EXPECT_EQ(check(rec("{316}N|999~1|6~1x|998~2{"), 3, r).errCode, NoxMsg_BufferData);
  EXPECT_EQ(r.findings.size(), 3u);
}

TEST_F(TlineValidateTest, BufferSizeErrors) {
  Recorder r;
  // A real byte stands behind the size 0 below, so that rejection rests on the size and not on the
  // pointer.
  char one = '\x1c';
  EXPECT_EQ(ValidateTlineBuffer(&one, 0, 1, &r, nullptr, &dict_).errCode, NoxMsg_BufferProtocol);
  EXPECT_EQ(r.findings, (std::vector<F>{{'E', "Tline: Invalid buffer size (0).", -1}}));
  // A lone FS: no type.
  r.findings.clear();
  // With size 1 the same FS is both the first and the last byte. The frame therefore holds, and
  // the absent message type is what gets reported.
  EXPECT_EQ(ValidateTlineBuffer(&one, 1, 1, &r, nullptr, &dict_).errCode, NoxMsg_BufferProtocol);
  ASSERT_EQ(r.findings.size(), 1u);
  // 35 characters reach up to and including the opening parenthesis. What is printed for a type
  // that is not there is left open.
  EXPECT_EQ(r.findings[0].text.substr(0, 35), "Tline: Unknown Tline message type (");
  // An end that would pass the top of the address space.
  r.findings.clear();
  // Only 10 bytes remain above this address, so adding 100 would wrap around. No buffer stands
  // behind the pointer, so the size has to be checked before the first read.
  char* high = reinterpret_cast<char*>(UINTPTR_MAX - 10);
  EXPECT_EQ(ValidateTlineBuffer(high, 100, 1, &r, nullptr, &dict_).errCode, NoxMsg_BufferProtocol);
  EXPECT_EQ(r.findings, (std::vector<F>{{'E',
                                         "Tline: Unable to locate Tline tail. Tline size (100) "
                                         "too large.",
                                         -1}}));
}

TEST_F(TlineValidateTest, NullReporterPrintsThroughTheOutputSink) {
  // The capture has to be in place before the call, since the validator writes to the output sink
  // when it is given no reporter.
  busrt_test::SinkCapture sink;
  std::string b = rec("{316~ABC}N{");
  // A null reporter works like the answer 0: the result is the data code, and no stop text follows
  // the warning in the output.
  EXPECT_EQ(ValidateTlineBuffer(&b[0], static_cast<uint32_t>(b.size()), 1, nullptr, nullptr, &dict_)
                .errCode,
            NoxMsg_BufferData);
  // The buffer size 11 counts the whole record with both FS. Offset 5 is the A, the first
  // character after the US at 4.
  EXPECT_EQ(sink.out(),
            "Warning: Tline: Tline TAG length (3) exceed limitation (2)\n"
            "  Detail: offset      [5]\n"
            "        : msg size    [0]\n"
            "        : buffer size [11]\n"
            "\n");
}

TEST(TlineValidateContent, DatesTimesAndPrices) {
  using Check = NoxErr (*)(unsigned char*, unsigned char*, uint32_t, uint32_t, ValidateReporter*,
                           ValidateDetail*);
  struct Row {
    int line;
    // The four content checks share one signature, so a row can name the function it runs.
    Check check;
    std::string value;
    std::vector<F> findings;  // offsets from the value's start
  };
  // February has 29 days in 2024 and 28 in 2023. "2O24" contains the letter O, which the message
  // prints as its code, 79. "12:5:" has five characters with a colon at 2, so it passes the format
  // test, and the digit test then meets the second colon at 4. A price may be empty, but digits
  // have to follow a point, a space or a slash: "12 /8" is reported at 3, where the numerator
  // should begin, and "12." at 2, its last character.
  const Row rows[] = {
      {__LINE__, ValidateTlineDate, "29 FEB 2024", {}},
      {__LINE__, ValidateTlineDate, "01 JAN 1999", {}},
      {__LINE__,
       ValidateTlineDate,
       "29 FEB 2023",
       {{'W', "Tline: Tline DATE value (29) of FEB (28 days) is not between 1 and 28", 0}}},
      {__LINE__,
       ValidateTlineDate,
       "30 FEB 2024",
       {{'W', "Tline: Tline DATE value (30) of FEB (29 days) is not between 1 and 29", 0}}},
      {__LINE__,
       ValidateTlineDate,
       "31 APR 2024",
       {{'W', "Tline: Tline DATE value (31) of month (30 days) is not between 1 and 30", 0}}},
      {__LINE__,
       ValidateTlineDate,
       "00 MAR 2024",
       {{'W', "Tline: Tline DATE value (0) of month (31 days) is not between 1 and 31", 0}}},
      {__LINE__,
       ValidateTlineDate,
       "12 Feb 2024",
       {{'W', "Tline: Tline DATE month value (Feb) is not between JAN and DEC", 3}}},
      {__LINE__,
       ValidateTlineDate,
       "1 FEB 2024",
       {{'W', "Tline: Incorrect Tline DATE format. The correct format must be DD MMM YYYY.", 0}}},
      {__LINE__,
       ValidateTlineDate,
       "12 FEB 2O24",
       {{'W', "Tline: Tline DATE value (79) is not digit.", 8}}},
      {__LINE__, ValidateTlineTime, "23:59", {}},
      {__LINE__,
       ValidateTlineTime,
       "24:00",
       {{'W', "Tline: Tline TIME hours value (24) is not between 00 and 23.", 0}}},
      {__LINE__,
       ValidateTlineTime,
       "12:60",
       {{'W', "Tline: Tline TIME minutes value (60) is not between 00 and 59.", 3}}},
      {__LINE__,
       ValidateTlineTime,
       "12:5:",
       {{'W', "Tline: Tline TIME value (:) is not digit.", 4}}},
      {__LINE__,
       ValidateTlineTime,
       "1200",
       {{'W', "Tline: Incorrect Tline TIME format. The correct format must be HH:MM.", 0}}},
      {__LINE__, ValidateTlineTimeSeconds, "23:59:59", {}},
      {__LINE__,
       ValidateTlineTimeSeconds,
       "12:60:00",
       {{'W', "Tline: Tline TIME_SECONDS minutes value (60) is not between 00 and 59.", 3}}},
      {__LINE__,
       ValidateTlineTimeSeconds,
       "12:00:61",
       {{'W', "Tline: Tline TIME_SECONDS seconds value (61) is not between 00 and 59.", 6}}},
      {__LINE__,
       ValidateTlineTimeSeconds,
       "25:00:00",
       {{'W', "Tline: Tline TIME_SECONDS hours value (25) is not between 00 and 23.", 0}}},
      {__LINE__,
       ValidateTlineTimeSeconds,
       "12:00",
       {{'W', "Tline: Incorrect Tline TIME_SECONDS format. The correct format must be HH:MM:SS.",
         0}}},
      {__LINE__,
       ValidateTlineTimeSeconds,
       "1x:00:00",
       {{'W', "Tline: Tline TIME_SECONDS value (x) is not digit.", 1}}},
      {__LINE__, ValidateTlinePrice, "1 3/8", {}},
      {__LINE__, ValidateTlinePrice, "-12.25", {}},
      {__LINE__, ValidateTlinePrice, "", {}},
      {__LINE__,
       ValidateTlinePrice,
       "12 /8",
       {{'W', "Tline: Tline PRICE does not contain numerator.", 3}}},
      {__LINE__,
       ValidateTlinePrice,
       "12.",
       {{'W', "Tline: Tline PRICE does not contain numerator.", 2}}},
      {__LINE__,
       ValidateTlinePrice,
       "1 3/",
       {{'W', "Tline: Tline PRICE does not contain numerator.", 3}}},
      {__LINE__,
       ValidateTlinePrice,
       "x1",
       {{'W', "Tline: Tline PRICE value (x) is not digit.", 0}}},
      {__LINE__,
       ValidateTlinePrice,
       "1.2.3",
       {{'W', "Tline: Tline PRICE value (.) is not digit.", 3}}},
      {__LINE__,
       ValidateTlinePrice,
       "1 3x/8",
       {{'W', "Tline: Tline PRICE numerator value (x) is not digit.", 3}}},
      {__LINE__,
       ValidateTlinePrice,
       "1 3/8z",
       {{'W', "Tline: Tline PRICE denominator value (z) is not digit.", 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The value sits at offset 4 of a buffer that ends with FS.
    std::string buf = "abcd" + row.value + "\x1c";
    auto* b = reinterpret_cast<unsigned char*>(&buf[0]);
    Recorder r;
    // The check gets the buffer start and the value start separately and reports offsets from the
    // buffer start: the month in "12 Feb 2024" is at 3 in the value and at 7 here. The value's
    // length leaves out the FS, the buffer's size includes it.
    NoxErr got = row.check(b, b + 4, static_cast<uint32_t>(row.value.size()),
                           static_cast<uint32_t>(buf.size()), &r, nullptr);
    // The table expects warnings only, so one code serves the rows that have findings.
    EXPECT_EQ(got.errCode, row.findings.empty() ? 0 : NoxMsg_BufferData);
    std::vector<F> want = row.findings;
    // The shift fits because each finding in this table has an offset; a -1 would turn into 3.
    for (F& f : want) f.offset += 4;
    EXPECT_EQ(r.findings, want);
  }
}

TEST(TlineValidateContent, PartialUpdatesOfATextValue) {
  // The entry is zeroed and filled by hand, so no dictionary is needed. Its size of 16 is the
  // limit for partial offset plus text in the rows below.
  NoxMsg_tline entry{};
  entry.type = 2;
  entry.size = 16;
  struct Row {
    int line;
    std::string value;  // rec() notation; the value ends at RS
    int code;
    std::vector<F> findings;
  };
  // "@[15`ABC" would end at 15 + 3 = 18 and is reported at 8, the end of the value, while
  // "@[10`ABCDEF" ends exactly at 16 and passes. A new offset starts a new count, so with a
  // seventh letter the excess is reported at 12, where the next sequence begins. ESC without "["
  // counts as a character: A, ESC, Q and B from 13 on make 17. Inside a partial, a repeat needs
  // text right before it, so a repeat after another repeat is an error.
  const Row rows[] = {
      {__LINE__, "@[2`AB@[3b", 0, {}},
      {__LINE__, "@[0`0123456789ABCDEF", 0, {}},
      {__LINE__, "@[2`@%0AB", 0, {}},  // the UTF-8 escape opens the partial's text
      {__LINE__,
       "@[2`A@%0",
       15,
       {{'E', "Tline: UTF8 escape sequence found in wrong position.", 5}}},
      {__LINE__,
       "@[15`ABC",
       16,
       {{'W', "Tline: Partial data (18) exceeded dictionary size (16).", 8}}},
      {__LINE__,
       "@[16`",
       16,
       {{'W', "Tline: Partial offset (16) exceeded dictionary size (16).", 4}}},
      {__LINE__, "@[10`ABCDEF@[0`XYZ", 0, {}},
      {__LINE__,
       "@[10`ABCDEFG@[0`XYZ",
       16,
       {{'W', "Tline: Partial data (17) exceeded dictionary size (16).", 12}}},
      {__LINE__, "@[3`@[2b", 15, {{'E', "Tline: Partial has no character to repeat.", 4}}},
      {__LINE__, "@[2`A@QB", 0, {}},  // ESC without "[" is text
      {__LINE__,
       "@[13`A@QB",
       16,
       {{'W', "Tline: Partial data (17) exceeded dictionary size (16).", 9}}},
      {__LINE__, "@[2`AB@[1b@[3b", 15, {{'E', "Tline: Partial has no character to repeat.", 4}}},
      {__LINE__, "AB@[2b", 0, {}},  // a repeat outside a partial
      {__LINE__,
       "@[3x",
       16,
       {{'W', "Tline: Partial offset or repeat length value (x) is not digit", 3}}},
      {__LINE__,
       "@[3",
       16,
       {{'W', "Tline: Partial offset or repeat length value (\x1e) is not digit", 3}}},
      // 0x9B introduces a sequence until a UTF-8 escape turns it into text.
      {__LINE__,
       "\x9b"
       "2`AB",
       0,
       {}},
      {__LINE__,
       "@[2`@%0A\x9b"
       "99b",
       0,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The RS is needed: in "@[3" the scan for digits runs on to it, and the warning shows \x1e as
    // the bad character at 3.
    std::string buf = rec(row.value) + "\x1e";
    auto* b = reinterpret_cast<unsigned char*>(&buf[0]);
    Recorder r;
    // Buffer and value start at the same byte, so offsets count from the value. The end pointer
    // names the RS itself, and the size includes it.
    NoxErr got = ValidateTlineAlphanumeric(b, b, b + buf.size() - 1,
                                           static_cast<uint32_t>(buf.size()), &r, nullptr, &entry);
    EXPECT_EQ(got.errCode, row.code);
    EXPECT_EQ(r.findings, row.findings);
  }
}

TEST(TlineValidateContent, ScannersAndFidChecks) {
  std::string s = rec("ab~cd|e{");
  // The scanner returns the first US, RS or FS it meets: starting at a it stops at 2, at c it
  // stops at 5 and at e it stops at 7.
  EXPECT_EQ(Tline_Sequence(s.c_str()), s.c_str() + 2);
  EXPECT_EQ(Tline_Sequence(s.c_str() + 3), s.c_str() + 5);
  EXPECT_EQ(Tline_Sequence(s.c_str() + 6), s.c_str() + 7);
  unsigned char csi[] = {0x9b, 0};
  unsigned char esc[] = {0x1b, '[', 0};
  unsigned char plain[] = {0x1b, 'x', 0};
  // A sequence can be introduced by the single byte 0x9B or by the pair ESC "[". An ESC before
  // another character does not count, in line with the partial rows that take it as text.
  EXPECT_EQ(NoxMsg_TlineControl(csi), 1);
  EXPECT_EQ(NoxMsg_TlineControl(esc), 1);
  EXPECT_EQ(NoxMsg_TlineControl(plain), 0);

  // RS is at 0 and US at 4, so b and b + 4 frame the text "-12". Both pointers have to name the
  // separators, not the first and last character of the FID.
  std::string f = rec("|-12~x{");
  auto* b = reinterpret_cast<unsigned char*>(&f[0]);
  Recorder r;
  int32_t fid = 0;
  EXPECT_EQ(
      ValidateTlineFid(b, b, b + 4, static_cast<uint32_t>(f.size()), &r, nullptr, fid).errCode, 0);
  EXPECT_EQ(fid, -12);
  // Here the frame pointers are wrong: b + 1 is the minus sign, and b + 3 in the next call is the
  // digit 2. Findings about the frame carry no offset.
  EXPECT_EQ(ValidateTlineFid(b, b + 1, b + 4, 7, &r, nullptr, fid).errCode, NoxMsg_BufferProtocol);
  EXPECT_EQ(ValidateTlineFid(b, b, b + 3, 7, &r, nullptr, fid).errCode, NoxMsg_BufferProtocol);
  EXPECT_EQ(r.findings, (std::vector<F>{{'E', "Tline: Tline fid does not start with <RS>.", -1},
                                        {'E', "Tline: Tline fid does not end with <US>.", -1}}));
  // An FS inside the FID text.
  std::string g = rec("|1{2~");
  // Both ends are right this time, RS at 0 and US at 4. The fault shows only when the text between
  // them is scanned, and the finding then has the offset of the FS, 2.
  auto* c = reinterpret_cast<unsigned char*>(&g[0]);
  r.findings.clear();
  EXPECT_EQ(ValidateTlineFid(c, c, c + 4, 5, &r, nullptr, fid).errCode, NoxMsg_BufferProtocol);
  EXPECT_EQ(r.findings, (std::vector<F>{{'E', "Tline: Tline fid does not end with <US>.", 2}}));
}

TEST(TlineValidateContent, ValueFramingAndTableWithoutExtraColumn) {
  NoxMsg_tline entry{};
  entry.type = 7;
  entry.size = 8;
  std::string v = rec("~123456789012345678901234|");
  auto* b = reinterpret_cast<unsigned char*>(&v[0]);
  // 26 bytes: US, 24 digits and RS. The value is far longer than the entry's size of 8, so a
  // length check would have to report it.
  uint32_t n = static_cast<uint32_t>(v.size());
  Recorder r;
  // No extra column: the length of a price is not checked.
  EXPECT_EQ(ValidateTlineData(b, b, b + n - 1, n, 3, &r, nullptr, &entry, nullptr, nullptr).errCode,
            0);
  // Each of the next two calls moves one frame pointer inwards by a byte: b + 1 is the first
  // digit, reported at 1, and b + n - 2 the last digit, reported at 24.
  EXPECT_EQ(
      ValidateTlineData(b, b + 1, b + n - 1, n, 3, &r, nullptr, &entry, nullptr, nullptr).errCode,
      NoxMsg_BufferProtocol);
  EXPECT_EQ(ValidateTlineData(b, b, b + n - 2, n, 3, &r, nullptr, &entry, nullptr, nullptr).errCode,
            NoxMsg_BufferProtocol);
  EXPECT_EQ(r.findings, (std::vector<F>{{'E', "Tline: Tline data does not start with <US>.", 1},
                                        {'E', "Tline: Tline data does not end with <RS>.", 24}}));
  // A type the format does not carry.
  entry.type = 6;
  // The frame is right again, so the type is the only finding. It is a warning, hence the data
  // code, and points at 1, the first byte after the US.
  r.findings.clear();
  EXPECT_EQ(ValidateTlineData(b, b, b + n - 1, n, 3, &r, nullptr, &entry, nullptr, nullptr).errCode,
            NoxMsg_BufferData);
  EXPECT_EQ(r.findings,
            (std::vector<F>{{'W', "Tline: Tline type (6) mismatched with dictionary", 1}}));
}

}  // namespace

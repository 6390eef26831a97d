// Text forms: dates, times and numbers parsed from texts that are not
// zero-terminated (exact heap copies, so ASan sees any read past them), the
// display and numeric forms, and the formatters' room tests.
#include <string>

#include "xnlTestUtil.h"

using namespace xnltest;

namespace {

// The characters of `s` without a zero byte, in an allocation of their size.
struct Txt {
  Exact e;
  explicit Txt(const std::string& s) : e(s.data(), s.size()) {}
  // Lets a test pass &t where the library takes a buffer pointer. In exchange, & no longer yields
  // the address of the Txt itself.
  const XnlBuffer* operator&() const { return &e.buf; }
  const char* begin() const { return e.buf.data; }
  const char* end() const { return e.buf.data + e.buf.length; }
};

TEST(XnlDateText, Validity) {
  struct Row {
    int line;
    XnlDate d;
    int want;
  };
  // Dates are day, month, year. 1900 is no leap year since it divides by 100 but not by 400, while
  // 2000 is one. Zero stands for a blank part and passes: with month 0 no month length applies, so
  // day 31 is accepted.
  const Row rows[] = {
      {__LINE__, {29, 2, 1900}, 0}, {__LINE__, {29, 2, 2000}, 1},  {__LINE__, {29, 2, 2004}, 1},
      {__LINE__, {28, 2, 2001}, 1}, {__LINE__, {30, 2, 2000}, 0},  {__LINE__, {31, 4, 2010}, 0},
      {__LINE__, {30, 4, 2010}, 1}, {__LINE__, {31, 12, 2010}, 1}, {__LINE__, {32, 1, 2010}, 0},
      {__LINE__, {0, 0, 2010}, 1},  {__LINE__, {31, 0, 2010}, 1},  {__LINE__, {1, 13, 2010}, 0},
      {__LINE__, {0, 0, 0}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(lynxIsValidDate(&r.d), r.want);
  }
  // A time passes if its fields are in range, so hour 24 and millisecond 1000 fail, or if all four
  // hold the blank values 255, 255, 255 and 65535.
  XnlTime ok{23, 59, 59, 999}, bad{24, 0, 0, 0}, blank{255, 255, 255, 65535}, ms{1, 1, 1, 1000};
  EXPECT_EQ(lynxIsValidTime(&ok), 1);
  EXPECT_EQ(lynxIsValidTime(&bad), 0);
  EXPECT_EQ(lynxIsValidTime(&blank), 1);
  EXPECT_EQ(lynxIsValidTime(&ms), 0);
  // The date is a true leap day, but hour 24 is enough to fail the whole. Blanking makes the same
  // object valid again.
  XnlDateTime dt{{29, 2, 2000}, {24, 0, 0, 0}};
  EXPECT_EQ(lynxIsValidDateTime(&dt), 0);
  lynxBlankDateTime(&dt);
  EXPECT_EQ(lynxIsValidDateTime(&dt), 1);
  lynxInactiveDateTime(&dt);
  EXPECT_EQ(dt.date.day, 255);
  EXPECT_EQ(dt.time.millisecond, 10000);
}

TEST(XnlDateText, Parsers) {
  struct Row {
    int line;
    const char* in;
    int want;
    XnlDate d;
  };
  // Three numbers are read as month, day, year unless the year comes first; a number before a
  // month name is the day. A two-digit year is added to 1900, so 10 gives 1910. Empty and
  // all-space texts succeed and store zeros.
  const Row dates[] = {
      {__LINE__, "2010/3/4", 0, {4, 3, 2010}},   {__LINE__, "3/4/2010", 0, {4, 3, 2010}},
      {__LINE__, "4 MAR 2010", 0, {4, 3, 2010}}, {__LINE__, "3/4/10", 0, {4, 3, 1910}},
      {__LINE__, "3 4 2010", 0, {4, 3, 2010}},   {__LINE__, "", 0, {0, 0, 0}},
      {__LINE__, "   ", 0, {0, 0, 0}},           {__LINE__, "25 DEC 2008", 0, {25, 12, 2008}},
  };
  for (const Row& r : dates) {
    SCOPED_TRACE(r.line);
    Txt t(r.in);
    // Preset to 9, so the zeros expected for a blank text must have been written by the parser.
    XnlDate d{9, 9, 9};
    EXPECT_EQ(lynxDateStringToDate(&d, &t), r.want);
    EXPECT_EQ(d.day, r.d.day);
    EXPECT_EQ(d.month, r.d.month);
    EXPECT_EQ(d.year, r.d.year);
  }
  XnlDate d{};
  Txt lower("4 Mar 2010");
  EXPECT_EQ(lynxDateStringToDate(&d, &lower), LYNX_RET_INVALID_DATA);
  EXPECT_EQ(d.day, 4);  // stored before the month failed
  Txt cut("4 MA");      // the month name reaches past the text
  EXPECT_EQ(lynxDateStringToDate(&d, &cut), LYNX_RET_INVALID_DATA);
  // A day and a month without a year are enough for success.
  Txt monthOnly("4 MAR");
  EXPECT_EQ(lynxDateStringToDate(&d, &monthOnly), 0);
  EXPECT_EQ(d.month, 3);
  // A text longer than any date is still read only within its length.
  Txt longText("7 JUN 2001" + std::string(400, ' '));
  EXPECT_EQ(lynxDateStringToDate(&d, &longText), 0);
  EXPECT_EQ(d.month, 6);

  XnlTime tm{};
  Txt t1("10:20");
  ASSERT_EQ(lynxTimeStringToTime(&tm, &t1), 0);
  EXPECT_EQ(tm.hour, 10);
  EXPECT_EQ(tm.minute, 20);
  EXPECT_EQ(tm.second, 0);
  EXPECT_EQ(tm.millisecond, 0);
  // The last part is a plain count of milliseconds and not a decimal fraction, so 4 stays 4 and
  // does not become 400.
  Txt t2("1:2:3:4");
  ASSERT_EQ(lynxTimeStringToTime(&tm, &t2), 0);
  EXPECT_EQ(tm.millisecond, 4);
  // An empty time succeeds and stores the blank values, whereas the lone hour after it is refused.
  Txt t3("");
  ASSERT_EQ(lynxTimeStringToTime(&tm, &t3), 0);
  EXPECT_EQ(tm.hour, 255);
  EXPECT_EQ(tm.millisecond, 65535);
  Txt t4("10");
  EXPECT_EQ(lynxTimeStringToTime(&tm, &t4), LYNX_RET_INVALID_DATA);
  Txt t5(" 9:");
  // Second and millisecond start at 7 and 8 to tell kept fields from written ones. The text ends
  // after its first colon, which gives minute 0 and leaves the second at 7.
  tm = XnlTime{1, 1, 7, 8};
  EXPECT_EQ(lynxTimeStringToTime(&tm, &t5), 0);  // hour and minute, the rest kept
  EXPECT_EQ(tm.hour, 9);
  EXPECT_EQ(tm.minute, 0);
  EXPECT_EQ(tm.second, 7);

  XnlDateTime dt{};
  Txt dt1("3/4/2010 10:20:30:400");
  ASSERT_EQ(lynxDateTimeStringToDateTime(&dt, &dt1), 0);
  EXPECT_EQ(dt.date.day, 4);
  EXPECT_EQ(dt.date.month, 3);
  EXPECT_EQ(dt.date.year, 2010);
  EXPECT_EQ(dt.time.hour, 10);
  EXPECT_EQ(dt.time.second, 30);
  EXPECT_EQ(dt.time.millisecond, 400);
  // The previous parse left minute 20 and 400 milliseconds, so the zeros checked here come from
  // this text, whose colons have no digits after them.
  Txt dt2("3/4/2010 10::");
  ASSERT_EQ(lynxDateTimeStringToDateTime(&dt, &dt2), 0);
  EXPECT_EQ(dt.date.day, 4);
  EXPECT_EQ(dt.time.hour, 10);
  EXPECT_EQ(dt.time.minute, 0);
  EXPECT_EQ(dt.time.millisecond, 0);
  Txt dt3("garbage");
  EXPECT_EQ(lynxDateTimeStringToDateTime(&dt, &dt3), LYNX_RET_INVALID_DATA);
  // Marks the value as untouched. The separate date and time parsers store blanks for an empty
  // text, but the combined one returns 0 and stores nothing.
  dt.date.day = 17;
  Txt dt4("");
  EXPECT_EQ(lynxDateTimeStringToDateTime(&dt, &dt4), 0);
  EXPECT_EQ(dt.date.day, 17);  // an empty text leaves the value

  ASSERT_EQ(xnl_stodatetime(&dt, "  12/25/2010 23:59:58"), 0);
  EXPECT_EQ(dt.date.day, 25);
  EXPECT_EQ(dt.date.month, 12);
  EXPECT_EQ(dt.date.year, 2010);
  EXPECT_EQ(dt.time.hour, 23);
  EXPECT_EQ(dt.time.second, 58);
  EXPECT_EQ(dt.time.millisecond, 0);
  EXPECT_EQ(xnl_stodatetime(&dt, "12-25-2010"), LYNX_RET_INVALID_DATA);
  EXPECT_EQ(xnl_stodatetime(&dt, "1234/1/1 1:1:1"), LYNX_RET_INVALID_DATA);  // 123 > 12 stops
  // Reading stops after the last number, so the trailing letters are ignored rather than refused.
  ASSERT_EQ(xnl_stodatetime(&dt, "1/2/3 4:5:6:7xyz"), 0);
  EXPECT_EQ(dt.time.millisecond, 7);
  Txt bounded("1/2/2003 4:5:6:789");
  // The parse before this one left 7 in the millisecond, so the 0 below shows the absent part
  // being written, not skipped.
  ASSERT_EQ(xnl_stodatetime_size(&dt, bounded.begin(), bounded.end() - 4), 0);
  EXPECT_EQ(dt.time.second, 6);
  EXPECT_EQ(dt.time.millisecond, 0);  // the end comes before ":789"
}

TEST(XnlDateText, DisplayAndNumericForms) {
  // The day is padded to two places with a space, and blank parts of a partly blank date become
  // spaces: day 4 with no month or year still gives 11 characters.
  struct Row {
    int line;
    uint8_t type;
    XnlDateTime dt;
    const char* want;
  };
  // A time is blank only when all four fields hold these values together; with 65534 milliseconds
  // it prints as ordinary numbers. In the date-time form the space between the halves stays if
  // just one is blank, as in " 12:00:00:000", but two blanks give an empty text.
  const XnlTime kBlankTime{255, 255, 255, 65535};
  // clang-format off
  const Row rows[] = {
      {__LINE__, LYNX_DT_DATETIME, {{5, 1, 2010}, {9, 5, 3, 7}}, " 5 JAN 2010 09:05:03:007"},
      {__LINE__, LYNX_DT_DATETIME, {{0, 0, 0}, {12, 0, 0, 0}}, " 12:00:00:000"},
      {__LINE__, LYNX_DT_DATETIME, {{31, 2, 2010}, kBlankTime}, "Invalid date "},
      {__LINE__, LYNX_DT_DATETIME, {{0, 0, 0}, kBlankTime}, ""},
      {__LINE__, LYNX_DT_DATE, {{25, 12, 2008}, {1, 2, 3, 4}}, "25 DEC 2008"},
      {__LINE__, LYNX_DT_DATE, {{0, 3, 2008}, {}}, "   MAR 2008"},
      {__LINE__, LYNX_DT_DATE, {{4, 0, 0}, {}}, " 4 " "    " "    "},
      {__LINE__, LYNX_DT_DATE, {{0, 0, 0}, {}}, ""},
      {__LINE__, LYNX_DT_TIME, {{}, {23, 59, 59, 999}}, "23:59:59:999"},
      {__LINE__, LYNX_DT_TIME, {{}, kBlankTime}, ""},
      {__LINE__, LYNX_DT_TIME, {{}, {255, 255, 255, 65534}}, "255:255:255:65534"},
      {__LINE__, LYNX_DT_DATETIME, {{31, 12, 65535}, {255, 255, 255, 65534}}, "31 DEC 65535 255:255:255:65534"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    size_t n = strlen(r.want);
    std::vector<char> mem(n + 1 + kCanaryBytes, static_cast<char>(kCanary));
    XnlBuffer t{static_cast<uint32_t>(n + 1), mem.data()};
    // The return value is the text length without its zero byte. The buffer's length is replaced
    // by the same number, so the object no longer tells how much room there was.
    EXPECT_EQ(lynxDateTimeToString(&t, r.type, &r.dt), static_cast<int>(n));
    EXPECT_STREQ(mem.data(), r.want);
    EXPECT_EQ(t.length, n);
    // One byte less: -12 and nothing written at all.
    std::vector<char> tight(n + kCanaryBytes, static_cast<char>(kCanary));
    // Room for the characters but not for the zero byte; for an empty text that is no room at all.
    // The size must be settled before the first byte is stored, because the loop wants the canary
    // untouched even inside the room.
    XnlBuffer s{static_cast<uint32_t>(n), tight.data()};
    EXPECT_EQ(lynxDateTimeToString(&s, r.type, &r.dt), LYNX_RET_BUFFER_TOO_SMALL);
    for (char c : tight) EXPECT_EQ(static_cast<uint8_t>(c), kCanary);
  }
  char mem[40];
  XnlBuffer t{sizeof mem, mem};
  XnlDateTime dt{};
  EXPECT_EQ(lynxDateTimeToString(&t, LYNX_DT_REAL64, &dt), LYNX_RET_UNSUPPORTED_DATA_TYPE);

  XnlDateTime n1{{2, 1, 2010}, {3, 4, 5, 6}};
  char buf[32];
  // The text is built at the back of the buffer, so it starts at the returned pointer and not at
  // buf. Its 21 characters and zero byte in 32 bytes begin at buf + 10.
  char* s = xnlDateTimetos(buf, sizeof buf, &n1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "1/2/2010 03:04:05:006");
  EXPECT_EQ(s + strlen(s), buf + sizeof buf - 1);  // written at the end
  // The largest fields give 13 characters of date, a space and 17 of time, 31 in all, so 32 bytes
  // are enough for any value. Blank and out-of-range fields are printed as plain numbers here.
  XnlDateTime widest{{255, 255, 65535}, {255, 255, 255, 65535}};
  char exact[32];
  s = xnlDateTimetos(exact, 32, &widest);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(strlen(s), 31u);
  EXPECT_EQ(xnlDateTimetos(exact, 31, &widest), nullptr);
}

// Trailing zeros of a whole number move into the hint: 1200 becomes 12 with hint 16. At most seven
// can move, since hint 21 is the last power of ten, so 100000000 is left with 10. A space after
// the digits prevents it, and 1200 then stays whole with hint 14.
TEST(XnlNumericText, TextToReal) {
  struct Row {
    int line;
    const char* in;
    int want;
    uint8_t blank;
    // Up to 21 the hint is a power of ten, with 14 for whole numbers, 12 for two decimals and 16
    // for hundreds. From 22 to 30 it is a denominator of 2^(hint - 22), so 3 1/4 is 13 with hint
    // 24.
    uint8_t hint;
    // The 32-bit limit applies after zeros have moved: 21474836470 fits as 2147483647 with hint
    // 15, but nine zeros behind 2147483647 leave two that cannot move. Decimals beyond the 14 that
    // hint 0 can carry are divided away, so very small fractions end as 0.
    int64_t value;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "12.34", 0, 0, 12, 1234},
      {__LINE__, "1200", 0, 0, 16, 12},
      {__LINE__, "1200 ", 0, 0, 14, 1200},
      {__LINE__, "0", 0, 0, 15, 0},
      {__LINE__, "007", 0, 0, 14, 7},
      {__LINE__, "-5", 0, 0, 14, -5},
      {__LINE__, "+5", 0, 0, 14, 5},
      {__LINE__, "3 1/4", 0, 0, 24, 13},
      {__LINE__, "-3 1/4", 0, 0, 24, -13},
      {__LINE__, "1/256", 0, 0, 30, 1},
      {__LINE__, "5/1", 0, 0, 22, 5},
      {__LINE__, "1/3", LYNX_RET_INVALID_DATA, 0, 0, 0},
      {__LINE__, "1e5", LYNX_RET_INVALID_DATA, 0, 0, 0},
      {__LINE__, "1.5x", 0, 0, 13, 15},
      {__LINE__, "3 1", LYNX_RET_INVALID_DATA, 0, 0, 0},   // ends inside the numerator
      {__LINE__, "3 x", LYNX_RET_INVALID_DATA, 0, 0, 0},
      {__LINE__, "-", 0, 1, 0, 0},
      {__LINE__, "", 0, 1, 0, 0},
      {__LINE__, "    ", 0, 1, 0, 0},
      {__LINE__, "+0", 0, 1, 0, 0},
      {__LINE__, "x", LYNX_RET_INVALID_DATA, 0, 0, 0},
      {__LINE__, "100000000", 0, 0, 21, 10},
      {__LINE__, "." "00000" "00000" "00000" "1234", 0, 0, 0, 0},  // 19 decimals
      {__LINE__, "2147483648", LYNX_RET_INVALID_DATA, 0, 0, 0},
      {__LINE__, "21474836470", 0, 0, 15, 2147483647},
      {__LINE__, "2147483647000000000", LYNX_RET_INVALID_DATA, 0, 0, 0},  // the scale-up passes the limit
      {__LINE__, "." "00000" "00000" "00000" "00000" "000" "1", 0, 0, 0, 0},  // 24 decimals
      {__LINE__, "0.12345678901234567", 0, 0, 4, 1234567890},  // stops at the limit
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Txt t(r.in);
    XnlReal32 v{9, 9, 9};
    int rc = lynxNumericStringToReal32(&v, &t);
    EXPECT_EQ(rc, r.want);
    if (rc == 0) {
      EXPECT_EQ(v.isBlank, r.blank);
      EXPECT_EQ(v.hint, r.hint);
      EXPECT_EQ(v.value, r.value);
    }
    // The zero-terminated entry point must return the same code. The temporary string lives until
    // the call has returned.
    EXPECT_EQ(xnl_storeal32(&v, std::string(r.in).c_str()), rc);
  }
  // The 64-bit reader takes the wider integers and divides every long fraction.
  XnlReal v{};
  Txt big("9223372036854775807");
  ASSERT_EQ(lynxNumericStringToReal64(&v, &big), 0);
  EXPECT_EQ(v.value, INT64_MAX);
  EXPECT_EQ(v.hint, 14);
  Txt frac(".0000000000000000000000001234");  // 28 decimals: 1234 / 10^14
  ASSERT_EQ(lynxNumericStringToReal64(&v, &frac), 0);
  EXPECT_EQ(v.value, 0);
  // These are 20 decimals more than hint 0 can carry, and 10^20 is above the unsigned 64-bit limit
  // of about 1.8 * 10^19.
  Txt many("0." + std::string(30, '0') + "1111");  // 34 decimals: the divisor passes 64 bits
  ASSERT_EQ(lynxNumericStringToReal64(&v, &many), 0);
  EXPECT_EQ(v.value, 0);
  EXPECT_EQ(v.hint, 0);
  // Nineteen nines come to nearly 10^19, while the signed limit is about 9.2 * 10^18.
  Txt wrapped("99999999999.99999999");  // the digits read pass the i64 mantissa
  EXPECT_EQ(lynxNumericStringToReal64(&v, &wrapped), LYNX_RET_INVALID_DATA);
  Txt hugeFrac("999999999999999999 1/256");  // whole * 256 passes the mantissa
  EXPECT_EQ(lynxNumericStringToReal64(&v, &hugeFrac), LYNX_RET_INVALID_DATA);

  // Starts at 1, so the 0 for an empty text is seen to be stored. A plain float has no blank form.
  float f = 1;
  Txt empty("");
  EXPECT_EQ(lynxNumericStringToFloat(&f, &empty), 0);
  EXPECT_EQ(f, 0.0f);
  Txt q("3 1/4");
  ASSERT_EQ(lynxNumericStringToFloat(&f, &q), 0);
  EXPECT_EQ(f, 3.25f);
  double d = 0;
  Txt dd("-12.5");
  ASSERT_EQ(lynxNumericStringToDouble(&d, &dd), 0);
  EXPECT_EQ(d, -12.5);
  // The bounded parser stops at its end even without a zero byte.
  Txt cut("12345");
  XnlReal32 r32{};
  ASSERT_EQ(xnl_storeal32_size(&r32, cut.begin(), cut.begin() + 2), 0);
  EXPECT_EQ(r32.value, 12);
}

// Fractions are split into a whole part and a remainder: 13 quarters give 3 1/4, and 512 with hint
// 30 divides evenly into 2. Zero keeps its decimals, as 0.00, but gets no extra zeros from hint
// 16. A blank gives an empty text whatever value it carries. INT64_MIN has no positive
// counterpart, so its sign cannot be dropped by plain negation.
TEST(XnlNumericText, RealToText) {
  struct Row {
    int line;
    uint8_t blank;
    uint8_t hint;
    int64_t value;
    uint32_t showPlus;
    const char* want;  // null: no text form
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 0, 12, 12345, 0, "123.45"},
      {__LINE__, 0, 12, 5, 0, "0.05"},
      {__LINE__, 0, 12, -5, 0, "-0.05"},
      {__LINE__, 0, 12, 0, 0, "0.00"},
      {__LINE__, 0, 0, INT64_MIN, 0, "-92233.72036854775808"},
      {__LINE__, 0, 16, 5, 0, "500"},
      {__LINE__, 0, 16, 0, 0, "0"},
      {__LINE__, 0, 21, -1, 0, "-10000000"},
      {__LINE__, 0, 24, 13, 0, "3 1/4"},
      {__LINE__, 0, 23, -1, 0, "-1/2"},
      {__LINE__, 0, 24, 0, 0, "0"},
      {__LINE__, 0, 22, 7, 0, "7"},
      {__LINE__, 0, 30, 512, 0, "2"},
      {__LINE__, 0, 30, 257, 0, "1 1/256"},
      {__LINE__, 1, 12, 99, 0, ""},
      {__LINE__, 0, 14, 7, 1, "+7"},
      {__LINE__, 0, 31, 7, 0, nullptr},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlTextOptions o{r.showPlus, 0};
    XnlReal v{r.blank, r.hint, r.value};
    char buf[40];
    char* s = xnlReal64tosOpts(buf, sizeof buf, &v, &o);
    if (r.want == nullptr) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, r.want);
    }
    // Rows whose value fits 32 bits also go through the narrower formatter, which must give the
    // same text.
    if (r.value >= INT32_MIN && r.value <= INT32_MAX) {
      XnlReal32 v32{r.blank, r.hint, static_cast<int32_t>(r.value)};
      char* s32 = xnlReal32tosOpts(buf, sizeof buf, &v32, &o);
      if (r.want != nullptr) {
        EXPECT_STREQ(s32, r.want);
      }
    }
    // lynxReal64ToString takes no options, so it cannot be asked for a plus sign. On success it
    // returns 0 and not the length, unlike the date formatter; the length is found in the buffer.
    if (r.showPlus == 0) {
      char mem[40];
      XnlBuffer t{sizeof mem, mem};
      EXPECT_EQ(lynxReal64ToString(&t, &v), r.want ? 0 : LYNX_RET_INVALID_DATA);
      if (r.want) {
        EXPECT_STREQ(mem, r.want);
        EXPECT_EQ(t.length, strlen(r.want));
        XnlBuffer tight{static_cast<uint32_t>(strlen(r.want)), mem};
        EXPECT_EQ(lynxReal64ToString(&tight, &v), LYNX_RET_BUFFER_TOO_SMALL);
      }
    }
  }
  char e[8];
  EXPECT_EQ(xnlUI32tofractions(e + 8, 9, 3), 0);  // no table beyond 1/256
  // Writes backwards from the given end pointer, adds no zero byte and returns the number of
  // characters. The second argument is the denominator's power of two, so 13 quarters fill the
  // five bytes from e + 3.
  EXPECT_EQ(xnlUI32tofractions(e + 8, 2, 13), 5);
  EXPECT_EQ(std::string(e + 3, 5), "3 1/4");
  // Zero yields no characters, so a caller that wants it shown has to write the digit itself.
  EXPECT_EQ(UI64tos(0, e + 8), 0);
}

TEST(XnlNumericText, FloatingConversions) {
  XnlReal r{};
  double d = 1.239;
  // Scaling 1.239 to two decimals gives 123.9, and the rest is cut off, not rounded.
  ASSERT_EQ(lynxDoubleToReal(&r, &d, 12), 0);
  EXPECT_EQ(r.value, 123);
  EXPECT_EQ(r.isBlank, 0);
  EXPECT_EQ(lynxDoubleToReal(&r, &d, 31), LYNX_RET_FAILURE);
  // A null source gives a blank that still carries the requested hint.
  ASSERT_EQ(lynxDoubleToReal(&r, nullptr, 5), 0);
  EXPECT_EQ(r.isBlank, 1);
  EXPECT_EQ(r.hint, 5);
  double huge = 1e300;
  ASSERT_EQ(lynxDoubleToReal(&r, &huge, 14), 0);  // clamped, not undefined
  EXPECT_EQ(r.value, INT64_MAX);
  double out = 0;
  EXPECT_EQ(lynxRealToDouble(&out, XnlReal{0, 24, 13}), 0);
  EXPECT_EQ(out, 3.25);
  // A blank has no number to give and hint 31 has no scale. Both calls fail without storing, so
  // out still holds the earlier 3.25.
  EXPECT_EQ(lynxRealToDouble(&out, XnlReal{1, 14, 13}), LYNX_RET_FAILURE);
  EXPECT_EQ(lynxRealToDouble(&out, XnlReal{0, 31, 13}), LYNX_RET_FAILURE);
  EXPECT_EQ(out, 3.25);
  float f = 2.5f;
  XnlReal32 r32{};
  ASSERT_EQ(lynxFloatToReal(&r32, &f, 13), 0);
  EXPECT_EQ(r32.value, 25);
  float back = 0;
  ASSERT_EQ(lynxRealToFloat(&back, r32), 0);
  EXPECT_FLOAT_EQ(back, 2.5f);
  // Denominators 1, 2, 4 and so on to 256 map to hints 22 to 30. A number that is no power of two,
  // or a larger one, gives 0.
  for (uint32_t k = 0; k <= 8; ++k)
    EXPECT_EQ(_xnl_SetFractionHint(1u << k), 22 + static_cast<int>(k));
  EXPECT_EQ(_xnl_SetFractionHint(3), 0);
  EXPECT_EQ(_xnl_SetFractionHint(512), 0);
}

TEST(XnlNumericText, IntegersWithOptions) {
  struct Row {
    int line;
    int64_t v;
    uint32_t plus, width;
    const char* want;
  };
  // The width counts the sign, so 42 with a plus at width 5 is +0042. It is a minimum and does not
  // cut 12345 at width 3. Zero ignores both options and stays 0.
  const Row rows[] = {
      {__LINE__, 42, 0, 5, "00042"}, {__LINE__, -42, 0, 5, "-0042"},
      {__LINE__, 42, 1, 5, "+0042"}, {__LINE__, 12345, 0, 3, "12345"},
      {__LINE__, 0, 1, 5, "0"},      {__LINE__, INT64_MIN, 0, 0, "-9223372036854775808"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    XnlTextOptions o{r.plus, r.width};
    size_t n = strlen(r.want);
    std::vector<char> buf(n + 1);
    char* s = xnlI64tosOpts(buf.data(), static_cast<int>(buf.size()), r.v, &o);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, r.want);
    EXPECT_EQ(xnlI64tosOpts(buf.data(), static_cast<int>(n), r.v, &o), nullptr);  // one short
  }
  // Padding can go beyond the digits of any 64-bit number, so the room test has to include the
  // width: 30 characters and the zero byte need 31.
  XnlTextOptions w30{0, 30};
  char b31[31];
  EXPECT_EQ(std::string(xnlItosOpts(b31, sizeof b31, 7, &w30)), std::string(29, '0') + "7");
  EXPECT_EQ(xnlItosOpts(b31, 30, 7, &w30), nullptr);
  char b[12];
  EXPECT_STREQ(xnlItos(b, sizeof b, INT32_MIN), "-2147483648");
  EXPECT_STREQ(xnlUItos(b, sizeof b, UINT32_MAX), "4294967295");
  char b21[21];
  EXPECT_STREQ(xnlUI64tos(b21, sizeof b21, UINT64_MAX), "18446744073709551615");
  EXPECT_STREQ(xnlUItosOpts(b, sizeof b, 5, nullptr), "5");
}

TEST(XnlTextForms, DataToString) {
  struct Row {
    int line;
    uint8_t type;
    // Wire bytes are big-endian and may be shortened: FF 85 is sign-extended to -123 as a signed
    // integer and read as 65413 when unsigned. A real has its hint first, so 0C 30 39 is 12345
    // with two decimals. In a date, 07 D8 is the year 2008.
    Bytes in;
    // Date and time kinds return the text length, such as 11 for 25 DEC 2008, and the other
    // successes return 0. Blank integers and enums return a code of their own but still leave 0 as
    // text.
    int want;
    const char* text;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, LYNX_DT_INT32, {}, LYNX_RET_BLANK_DATA, "0"},
      {__LINE__, LYNX_DT_INT32, {0xFF, 0x85}, 0, "-123"},
      {__LINE__, LYNX_DT_INT32, {1, 2, 3, 4, 5}, LYNX_RET_FAILURE, nullptr},
      {__LINE__, LYNX_DT_UINT32, {0xFF, 0x85}, 0, "65413"},
      {__LINE__, LYNX_DT_INT64, {0x80, 0, 0, 0, 0, 0, 0, 0}, 0, "-9223372036854775808"},
      {__LINE__, LYNX_DT_UINT64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "18446744073709551615"},
      {__LINE__, LYNX_DT_ENUM, {0x01, 0x00}, 0, "256"},
      {__LINE__, LYNX_DT_ENUM, {}, LYNX_RET_BLANK_DATA, "0"},
      {__LINE__, LYNX_DT_REAL64, {0x0C, 0x30, 0x39}, 0, "123.45"},
      {__LINE__, LYNX_DT_REAL64, {}, 0, ""},
      {__LINE__, LYNX_DT_REAL32, {0x1F, 0x01}, LYNX_RET_FAILURE, nullptr},  // hint 31: no text
      {__LINE__, LYNX_DT_DATE, {0x19, 0x0C, 0x07, 0xD8}, 11, "25 DEC 2008"},
      {__LINE__, LYNX_DT_DATE, {}, 0, ""},
      {__LINE__, LYNX_DT_TIME, {0x0A, 0x1E}, 12, "10:30:00:000"},
      {__LINE__, LYNX_DT_TIME, {0x0A}, LYNX_RET_FAILURE, nullptr},
      {__LINE__, LYNX_DT_DATETIME, {0x19, 0x0C, 0x07, 0xD8, 0x0A, 0x1E}, 24, "25 DEC 2008 10:30:00:000"},
      {__LINE__, LYNX_DT_ASCII_STRING, {0x61, 0x62, 0x63}, 0, "abc"},
      {__LINE__, LYNX_DT_BUFFER, {}, 0, ""},
      {__LINE__, LYNX_DT_QOS, {0x22}, LYNX_RET_FAILURE, nullptr},
      {__LINE__, LYNX_DT_STATE, {0x09, 0, 0}, LYNX_RET_FAILURE, nullptr},
      {__LINE__, LYNX_DT_ARRAY, {0x01}, LYNX_RET_FAILURE, nullptr},
      {__LINE__, LYNX_DT_INT32_4, {0, 0, 0, 1}, LYNX_RET_FAILURE, nullptr},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Exact in(r.in);
    char mem[64];
    XnlBuffer t{sizeof mem, mem};
    EXPECT_EQ(lynxDataToString(&t, r.type, &in.buf), r.want);
    if (r.text == nullptr) continue;
    EXPECT_STREQ(mem, r.text);
    // For these kinds the reported length includes the zero byte, so abc gives 4, while the date
    // 25 DEC 2008 gives 11.
    bool bufferKind = r.type >= LYNX_DT_BUFFER && r.type <= LYNX_DT_NUVIS_STRING;
    EXPECT_EQ(t.length, strlen(r.text) + (bufferKind ? 1 : 0));
    // Exactly the text and its zero byte fit; one byte less gives -12 and
    // writes nothing past the room.
    size_t need = strlen(r.text) + 1;
    std::vector<char> exact(need + kCanaryBytes, static_cast<char>(kCanary));
    XnlBuffer e{static_cast<uint32_t>(need), exact.data()};
    EXPECT_EQ(lynxDataToString(&e, r.type, &in.buf), r.want);
    std::vector<char> tight(need - 1 + kCanaryBytes, static_cast<char>(kCanary));
    XnlBuffer s{static_cast<uint32_t>(need - 1), tight.data()};
    EXPECT_EQ(lynxDataToString(&s, r.type, &in.buf), LYNX_RET_BUFFER_TOO_SMALL);
    // The check starts behind the room, since bytes inside it may have been written before the
    // call failed. The date formatter's own test is stricter.
    for (size_t i = need - 1; i < tight.size(); ++i)
      EXPECT_EQ(static_cast<uint8_t>(tight[i]), kCanary);
  }
  // A peer-given buffer longer than the text room is refused, not copied.
  Exact big(Bytes(300, 'p'));
  char small[64];
  XnlBuffer t{sizeof small, small};
  EXPECT_EQ(lynxDataToString(&t, LYNX_DT_BUFFER, &big.buf), LYNX_RET_BUFFER_TOO_SMALL);
}

TEST(XnlTextForms, FloatsUseTheRoomForPrecision) {
  Exact f({0x3F, 0xA0, 0x00, 0x00});  // 1.25f
  // Ten bytes hold "0.", seven digits and the zero byte, so a third prints as 0.3333333. 1.25
  // needs fewer digits and gets no trailing zeros.
  char mem[10];
  XnlBuffer t{sizeof mem, mem};
  EXPECT_EQ(lynxDataToString(&t, LYNX_DT_FLOAT, &f.buf), 0);  // precision 7
  EXPECT_STREQ(mem, "1.25");
  Exact third({0x3F, 0xD5, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});  // 1/3
  XnlBuffer t2{sizeof mem, mem};
  EXPECT_EQ(lynxDataToString(&t2, LYNX_DT_DOUBLE, &third.buf), 0);
  EXPECT_STREQ(mem, "0.3333333");
  Exact blank(Bytes{});
  XnlBuffer t3{sizeof mem, mem};
  EXPECT_EQ(lynxDataToString(&t3, LYNX_DT_DOUBLE, &blank.buf), LYNX_RET_BLANK_DATA);
  EXPECT_STREQ(mem, "0");
  // A room of 1 can hold the zero byte but no digit.
  XnlBuffer t4{1, mem};
  EXPECT_EQ(lynxDataToString(&t4, LYNX_DT_DOUBLE, &third.buf), LYNX_RET_BUFFER_TOO_SMALL);
  Exact wrong({1, 2, 3});
  XnlBuffer t5{sizeof mem, mem};
  EXPECT_EQ(lynxDataToString(&t5, LYNX_DT_FLOAT, &wrong.buf), LYNX_RET_FAILURE);
}

}  // namespace

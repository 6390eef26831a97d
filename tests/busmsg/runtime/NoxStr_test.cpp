/*
 * Checks the string helpers with tables of inputs and expected results: blank stripping, "$NAME"
 * expansion, reverse character search, length-limited number parsing, time parsing and the host
 * id. Each row carries its source line, which SCOPED_TRACE prints when a row fails. Output buffers
 * and struct fields are filled with marker values before a call, so that bytes or fields left
 * untouched can be told from those written. The number tests read three results together: the
 * value, the end pointer and errno.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "busmsg/runtime/NoxStr.h"
#include "support/TempDir.h"

using namespace qmx::nox;

namespace {

using qmx::test::EnvGuard;

// Blanks inside the text stay; only the ends are trimmed. Vertical tab and form feed count as
// blanks here, though nox_strntol does not skip a vertical tab.
TEST(NoxStrTest, StripBlanks) {
  struct Row {
    int line;
    const char* in;
    const char* want;
  } rows[] = {
      {__LINE__, "  ab c \t", "ab c"},
      {__LINE__, "   ", ""},
      {__LINE__, "", ""},
      {__LINE__, "x", "x"},
      {__LINE__, "\n\r\v\fx\f", "x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char out[32];
    // With no zero bytes left in the buffer, a missing terminator would make the comparison fail.
    memset(out, '#', sizeof out);
    EXPECT_EQ(nox_strip_blanks(r.in, out), 0);
    EXPECT_STREQ(out, r.want);
  }
}

TEST(NoxStrTest, StrenvExpandsVariables) {
  EnvGuard home("HOME", "/h");
  EnvGuard unset("BUSRT_SURELY_UNSET", nullptr);
  EnvGuard under("BUSRT_A_1", "v");
  struct Row {
    int line;
    const char* in;
    const char* want;
  } rows[] = {
      {__LINE__, "$HOME/x", "/h/x"},
      {__LINE__, "$$HOME", "$HOME"},
      {__LINE__, "$BUSRT_SURELY_UNSET/x", "/x"},
      {__LINE__, "end$", "end"},
      {__LINE__, "$/x", "/x"},              // no name character: the "$" is dropped
      {__LINE__, "a$BUSRT_A_1.b", "av.b"},  // underscores and digits belong to the name
      {__LINE__, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char out[64];
    EXPECT_EQ(nox_strenv(out, sizeof out, r.in), out);
    EXPECT_STREQ(out, r.want);
  }
  char out[8];
  // A null source gives an empty string, while a null destination gives a null result.
  EXPECT_STREQ(nox_strenv(out, sizeof out, nullptr), "");
  EXPECT_EQ(nox_strenv(nullptr, 8, "x"), nullptr);
}

TEST(NoxStrTest, StrenvIsBoundedByTheDestination) {
  std::string big(5000, 'y');
  EnvGuard env("BUSRT_BIG", big.c_str());
  char out[16];
  memset(out, '#', sizeof out);
  bool truncated = false;
  // The size passed is 10 although the buffer has 16 bytes, which leaves six marker bytes to
  // reveal an overrun. "ab" and seven of the y's fill the nine usable places.
  nox_strenv(out, 10, "ab$BUSRT_BIG", &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_STREQ(out, "abyyyyyyy");  // 9 characters and the terminator
  EXPECT_EQ(out[10], '#');         // nothing written past the given size

  // The flag is still true from the call above, so this shows that a fitting result clears it.
  nox_strenv(out, sizeof out, "short", &truncated);
  EXPECT_FALSE(truncated);

  // A name longer than 1023 characters expands to nothing.
  std::string longName = "$" + std::string(1024, 'N') + "z";
  // The name is the 1024 N's and the z together; the z must vanish with it and not reappear as
  // plain text.
  nox_strenv(out, sizeof out, longName.c_str());
  EXPECT_STREQ(out, "");
}

TEST(NoxStrTest, Strrpbrk) {
  const char* s = "a/b:c/d";
  EXPECT_EQ(nox_strrpbrk(s, "/:"), s + 5);
  EXPECT_EQ(nox_strrpbrk(s, "xyz"), nullptr);
  EXPECT_EQ(nox_strrpbrk("", "/"), nullptr);
  EXPECT_EQ(nox_strrpbrk(s, ""), nullptr);
}

TEST(NoxStrTest, SignedParsers) {
  char* end = nullptr;
  const char* t = "  -42xyz";
  // The length limits the parse, not just the text: with 8 the number ends at the x, with 4 only "
  // -4" is visible.
  EXPECT_EQ(nox_strntol(t, 8, &end), -42);
  EXPECT_EQ(end, t + 5);
  EXPECT_EQ(nox_strntol(t, 4, &end), -4);
  EXPECT_EQ(end, t + 4);

  const char* s = "\t\n\r +7";
  EXPECT_EQ(nox_strntol(s, strlen(s), &end), 7);
  const char* vt = "\v5";  // 0x0B is not skipped
  // Without a sign or digit nothing is consumed, and end comes back as the start of the text.
  EXPECT_EQ(nox_strntol(vt, 2, &end), 0);
  EXPECT_EQ(end, vt);

  const char* sign = "-x";  // end is past the sign even without digits
  EXPECT_EQ(nox_strntol(sign, 2, &end), 0);
  EXPECT_EQ(end, sign + 1);

  const char* nul =
      "12\0"
      "34";
  // A zero byte ends the number even though the given length reaches past it to "34".
  EXPECT_EQ(nox_strntol(nul, 5, &end), 12);

  // The magnitude 2147483648 is one more than INT32_MAX, yet with the minus sign it fits and must
  // not set ERANGE.
  const char* minv = "-2147483648";
  errno = 0;
  EXPECT_EQ(nox_strntol(minv, strlen(minv), &end), INT32_MIN);
  EXPECT_EQ(errno, 0);
}

// Overflow saturates at the type's limit, sets ERANGE and still consumes the remaining digits. For
// the unsigned parser a minus sign negates modulo 2^32: "-1" gives 4294967295 without an error,
// while "-4294967296" first saturates to 4294967295 and then negates to 1.
TEST(NoxStrTest, ParsersOverflow) {
  struct Row {
    int line;
    const char* text;
    int which;  // 0 strntol 1 strntoul 2 strntoux 3 strntoll 4 strntoull
    uint64_t want;
    bool overflow;
  } rows[] = {
      {__LINE__, "2147483648", 0, static_cast<uint64_t>(INT32_MAX), true},
      {__LINE__, "10000000000", 0, static_cast<uint64_t>(INT32_MAX), true},
      {__LINE__, "-2147483649", 0, static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), true},
      {__LINE__, "4294967295", 1, 4294967295u, false},
      {__LINE__, "4294967296", 1, UINT32_MAX, true},
      {__LINE__, "4294967300", 1, UINT32_MAX, true},
      {__LINE__, "-1", 1, 4294967295u, false},
      {__LINE__, "-4294967296", 1, 1, true},
      {__LINE__, "0x1aFz", 2, 0x1AF, false},
      {__LINE__, "ffffffff", 2, 0xFFFFFFFFu, false},
      {__LINE__, "123456789", 2, UINT32_MAX, true},  // nine hex digits
      {__LINE__, "9223372036854775808", 3, static_cast<uint64_t>(INT64_MAX), true},
      {__LINE__, "-9223372036854775808", 3, static_cast<uint64_t>(INT64_MIN), false},
      {__LINE__, "18446744073709551615", 4, UINT64_MAX, false},
      {__LINE__, "18446744073709551616", 4, UINT64_MAX, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char* end = nullptr;
    // Cleared for every row, or an ERANGE from an earlier row would be taken for this one's.
    errno = 0;
    size_t len = strlen(r.text);
    uint64_t got = 0;
    switch (r.which) {
      case 0:
        // Widened through int64_t so that negative results are sign-extended like the wanted
        // values in the table: INT32_MIN becomes 0xFFFFFFFF80000000.
        got = static_cast<uint64_t>(static_cast<int64_t>(nox_strntol(r.text, len, &end)));
        break;
      case 1:
        got = nox_strntoul(r.text, len, &end);
        break;
      case 2:
        got = nox_strntoux(r.text, len, &end);
        break;
      case 3:
        got = static_cast<uint64_t>(nox_strntoll(r.text, len, &end));
        break;
      case 4:
        got = nox_strntoull(r.text, len, &end);
        break;
    }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(errno == ERANGE, r.overflow);
    if (r.overflow) {
      EXPECT_EQ(end, r.text + len);  // past all the digits
    }
  }
  char* end = nullptr;
  const char* hex = "0x1aFz";
  // The length includes the z, so it is the character, not the limit, that stops the parse.
  nox_strntoux(hex, 6, &end);
  EXPECT_EQ(*end, 'z');
}

// One parse and its expected struct tm, in that struct's own units: months count from 0 and years
// from 1900, so "Mar 7 2001" gives mon 2 and year 101.
struct TmRow {
  int line;
  const char* text;
  const char* format;
  int mon, mday, year, hour, min, sec, wday, yday;
  size_t consumed;
};

TEST(NoxStrTest, TimeParser) {
  const int K = -7;  // "kept": the preset value of every field
  // Hours end up on the 24-hour clock: 03 PM is 15 and 12 am is 0. When the text ends or stops
  // matching, the fields already parsed keep their new values and the others stay at K.
  const TmRow rows[] = {
      {__LINE__, "10/05/99 03:04:05 PM", "%D %r", 9, 5, 99, 15, 4, 5, K, K, 20},
      {__LINE__, "12:30:00 am", "%r", K, K, K, 0, 30, 0, K, K, 11},
      {__LINE__, "Tuesday", "%a", K, K, K, K, K, K, 2, K, 3},
      {__LINE__, "Tue", "%a", K, K, K, K, K, K, K, K, 3},  // "tues" longer than the word
      {__LINE__, "SAT", "%A", K, K, K, K, K, K, 6, K, 3},
      {__LINE__, "032", "%j", K, K, K, K, K, K, K, 32, 3},
      {__LINE__, "Mar 7 2001", "%b %d %Y", 2, 7, 101, K, K, K, K, K, 10},
      {__LINE__, "13-45", "%R", K, K, K, 13, 45, K, K, K, 5},
      {__LINE__, "01.02.03", "%T", K, K, K, 1, 2, 3, K, K, 8},
      {__LINE__, "7", "%T", K, K, K, 7, K, K, K, K, 1},  // text ends after a number
      {__LINE__, "d=5", "d=%d", K, 5, K, K, K, K, K, K, 3},
      {__LINE__, "x=5", "d=%d", K, K, K, K, K, K, K, K, 0},  // ordinary mismatch stops
      {__LINE__, "%5", "%%%m", 4, K, K, K, K, K, K, K, 2},
      {__LINE__, "1/2/3 4:05:06", "%c", 0, 2, 3, 4, 5, 6, K, K, 13},
  };
  for (const TmRow& r : rows) {
    SCOPED_TRACE(r.line);
    struct tm tm;
    // -7 is outside the range of the fields tested, so a parsed 0 cannot be confused with a field
    // left alone.
    tm.tm_mon = tm.tm_mday = tm.tm_year = tm.tm_hour = tm.tm_min = tm.tm_sec = tm.tm_wday =
        tm.tm_yday = K;
    // The result points at where parsing stopped, even after a mismatch; for "x=5" against "d=%d"
    // that is the start of the text.
    const char* end = nox_strptime(r.text, r.format, &tm);
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.consumed);
    EXPECT_EQ(tm.tm_mon, r.mon);
    EXPECT_EQ(tm.tm_mday, r.mday);
    EXPECT_EQ(tm.tm_year, r.year);
    EXPECT_EQ(tm.tm_hour, r.hour);
    EXPECT_EQ(tm.tm_min, r.min);
    EXPECT_EQ(tm.tm_sec, r.sec);
    EXPECT_EQ(tm.tm_wday, r.wday);
    EXPECT_EQ(tm.tm_yday, r.yday);
  }
}

TEST(NoxStrTest, TimeParserLeavesTheTextAlone) {
  const char text[] = "SAT 05:00:00 PM";
  char copy[sizeof text];
  // A writable copy lets a parser that changes letter case in place be caught by the comparison
  // below.
  memcpy(copy, text, sizeof text);
  struct tm tm {};
  nox_strptime(copy, "%a %r", &tm);
  EXPECT_STREQ(copy, text);
  EXPECT_EQ(tm.tm_wday, 6);
  EXPECT_EQ(tm.tm_hour, 17);
}

TEST(NoxStrTest, HostIdIsStable) {
  EXPECT_EQ(nox_get_hostid(), nox_get_hostid());
  // gethostid returns a long, so only the low 32 bits are compared and a difference in sign
  // extension does not matter.
  EXPECT_EQ(static_cast<uint32_t>(nox_get_hostid()), static_cast<uint32_t>(gethostid()));
}

}  // namespace

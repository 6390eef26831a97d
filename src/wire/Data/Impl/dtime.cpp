// Dates and times: blank and inactive values, validity, the current time,
// parsing from text and the display and numeric text forms.
//
// Texts arrive as XnlBuffers that need not be zero-terminated: the scanf-style
// readings work on a bounded zero-terminated copy, and the hand-written readers
// stop at the buffer's length.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wire/Data/xnlText.h"

namespace {

// Ordered so that month m is at index m - 1. Parsing compares exact bytes, so only upper-case
// names match.
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Limits for numericField, which takes one more digit while the value is at or below the limit.
// The largest results are therefore 129 and 32769, which fit the uint8_t and uint16_t fields they
// are cast to.
constexpr int MAX_INT8DIV10 = 12;
constexpr int MAX_INT16DIV10 = 3276;

// Longest text the scanf readings take; a date or time text is far shorter.
constexpr size_t kScanMax = 256;

// Copies the text with a zero byte; false when it is longer than kScanMax.
bool zeroTerminated(const XnlBuffer* text, char (&out)[kScanMax + 1]) {
  if (text->length > kScanMax) return false;
  // The size test skips the copy for an empty text, whose data pointer may be null.
  if (text->length) memcpy(out, text->data, text->length);
  out[text->length] = 0;
  return true;
}

// A cursor over [p, end) that reads 0 at the end.
struct Cursor {
  const char* p;
  const char* end;
  // A zero byte also ends the text, so a buffer with trailing zeros reads like one without them.
  bool atEnd() const { return p >= end || *p == 0; }
  char peek() const { return atEnd() ? 0 : *p; }
  bool isDigit() const { return !atEnd() && *p >= '0' && *p <= '9'; }
  bool isSpace() const {
    char c = peek();
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  void skipSpace() {
    while (isSpace()) ++p;
  }
  // Returns 0 when no digit is there. Once the value passes 100000000 further digits are skipped
  // but no longer added, which keeps the result within an int.
  int digits() {
    int v = 0;
    while (isDigit()) {
      if (v <= 100000000) v = v * 10 + (*p - '0');
      ++p;
    }
    return v;
  }
};

// The size of the first number decides the order. From 1900 up it is year, month, day; otherwise
// it is month, day, year, and a year below 1900 counts from 1900, so 7 4 99 becomes 4 July 1999.
void dateFromNumbers(XnlDate* d, int a, int b, int c) {
  if (a >= 1900) {
    d->year = static_cast<uint16_t>(a);
    d->month = static_cast<uint8_t>(b);
    d->day = static_cast<uint8_t>(c);
  } else {
    d->month = static_cast<uint8_t>(a);
    d->day = static_cast<uint8_t>(b);
    d->year = static_cast<uint16_t>(c < 1900 ? c + 1900 : c);
  }
}

bool isBlankDate(const XnlDate* d) { return d->day == 0 && d->month == 0 && d->year == 0; }
// All zeros would be midnight, a real time, so a blank time uses the highest value of each field
// instead.
bool isBlankTime(const XnlTime* t) {
  return t->hour == 255 && t->minute == 255 && t->second == 255 && t->millisecond == 65535;
}

}  // namespace

int lynxBlankDateTime(XnlDateTime* dt) {
  dt->date.day = dt->date.month = 0;
  dt->date.year = 0;
  dt->time.hour = dt->time.minute = dt->time.second = 255;
  dt->time.millisecond = 65535;
  return 0;
}

// Differs from a blank time only in the milliseconds, 10000 against 65535. The validity checks
// accept a blank value but refuse this one, as month 255 and hour 255 are out of range.
int lynxInactiveDateTime(XnlDateTime* dt) {
  dt->date.day = dt->date.month = 255;
  dt->date.year = 255;
  dt->time.hour = dt->time.minute = dt->time.second = 255;
  dt->time.millisecond = 10000;
  return 0;
}

int _lynxIsLeapYear(uint16_t year) {
  return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 1 : 0;
}

// A blank date is valid, and so is a date with its day or month missing (0), which
// lynxDateTimeToString prints as spaces. 29 February with year 0 passes as well, because 0 counts
// as a leap year.
int lynxIsValidDate(const XnlDate* d) {
  if (isBlankDate(d)) return 1;
  if (d->month > 12) return 0;
  switch (d->month) {
    case 2:
      return d->day <= 28 || (d->day == 29 && _lynxIsLeapYear(d->year)) ? 1 : 0;
    case 4:
    case 6:
    case 9:
    case 11:
      return d->day <= 30 ? 1 : 0;
    default:
      return d->day <= 31 ? 1 : 0;
  }
}

int lynxIsValidTime(const XnlTime* t) {
  if (isBlankTime(t)) return 1;
  return t->hour <= 23 && t->minute <= 59 && t->second <= 59 && t->millisecond <= 999 ? 1 : 0;
}

int lynxIsValidDateTime(const XnlDateTime* dt) {
  return lynxIsValidDate(&dt->date) && lynxIsValidTime(&dt->time) ? 1 : 0;
}

// Tries numbers with slashes, then numbers with spaces, then the display form. An empty text fails
// both scans and gives a blank date.
int lynxDateStringToDate(XnlDate* date, const XnlBuffer* text) {
  char s[kScanMax + 1];
  if (zeroTerminated(text, s)) {
    int a = 0, b = 0, c = 0;
    if (sscanf(s, "%d/%d/%d", &a, &b, &c) == 3 || sscanf(s, "%d%d%d", &a, &b, &c) == 3) {
      dateFromNumbers(date, a, b, c);
      return LYNX_RET_SUCCESS;
    }
  }
  if (text->length == 0) {
    date->day = date->month = 0;
    date->year = 0;
    return LYNX_RET_SUCCESS;
  }
  // Display form: day, month name, year.
  Cursor c{text->data, text->data + text->length};
  date->day = static_cast<uint8_t>(c.digits());
  c.skipSpace();
  // A text with nothing after its leading number, or with only spaces, gives a blank date; a lone
  // 15 is not kept as a day.
  if (c.atEnd()) {
    date->day = date->month = 0;
    date->year = 0;
    return LYNX_RET_SUCCESS;
  }
  // The comparison below reads three bytes, so that many must remain before the end.
  if (c.end - c.p < 3) return LYNX_RET_INVALID_DATA;
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (memcmp(c.p, kMonths[m], 3) == 0) month = m + 1;
  if (month == 0) return LYNX_RET_INVALID_DATA;
  date->month = static_cast<uint8_t>(month);
  c.p += 3;
  if (!c.atEnd()) ++c.p;  // the separator after the month name
  date->year = static_cast<uint16_t>(c.digits());
  return LYNX_RET_SUCCESS;
}

int lynxTimeStringToTime(XnlTime* time, const XnlBuffer* text) {
  char s[kScanMax + 1];
  if (zeroTerminated(text, s)) {
    int n[4] = {0, 0, 0, 0};
    int got = sscanf(s, "%d:%d:%d:%d", &n[0], &n[1], &n[2], &n[3]);
    if (got < 2) {
      // The first scan may have stored an hour before it stopped at a missing colon, so the
      // numbers are cleared before the second form is tried.
      n[0] = n[1] = n[2] = n[3] = 0;
      got = sscanf(s, "%d%d%d%d", &n[0], &n[1], &n[2], &n[3]);
    }
    // Hour and minute are required; missing seconds and milliseconds become 0. A text such as 1230
    // is one number to both scans, reaches the reader below and fails there for want of a colon.
    if (got >= 2) {
      time->hour = static_cast<uint8_t>(n[0]);
      time->minute = static_cast<uint8_t>(n[1]);
      time->second = static_cast<uint8_t>(got >= 3 ? n[2] : 0);
      time->millisecond = static_cast<uint16_t>(got >= 4 ? n[3] : 0);
      return LYNX_RET_SUCCESS;
    }
  }
  if (text->length == 0) {
    time->hour = time->minute = time->second = 255;
    time->millisecond = 65535;
    return LYNX_RET_SUCCESS;
  }
  Cursor c{text->data, text->data + text->length};
  c.skipSpace();
  time->hour = static_cast<uint8_t>(c.digits());
  if (c.peek() != ':') return LYNX_RET_INVALID_DATA;
  ++c.p;
  time->minute = static_cast<uint8_t>(c.digits());
  c.skipSpace();
  if (c.peek() != ':') return LYNX_RET_SUCCESS;
  ++c.p;
  time->second = static_cast<uint8_t>(c.digits());
  c.skipSpace();
  if (c.peek() == ':') {
    ++c.p;
    time->millisecond = static_cast<uint16_t>(c.digits());
  }
  return LYNX_RET_SUCCESS;
}

int lynxDateTimeStringToDateTime(XnlDateTime* dt, const XnlBuffer* text) {
  // The forms are tried in this order until one yields at least five numbers, that is a date, hour
  // and minute. For 1/15/2024 12 30 5 the first form stops after four numbers and the second after
  // one, and the third reads six.
  static const char* const kForms[] = {"%d/%d/%d %d:%d:%d:%d", "%d %d %d %d %d %d %d",
                                       "%d/%d/%d %d %d %d %d", "%d %d %d %d:%d:%d:%d"};
  char s[kScanMax + 1];
  if (zeroTerminated(text, s)) {
    for (const char* form : kForms) {
      int n[7] = {0, 0, 0, 0, 0, 0, 0};
      int got = sscanf(s, form, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6]);
      if (got >= 5) {
        dateFromNumbers(&dt->date, n[0], n[1], n[2]);
        dt->time.hour = static_cast<uint8_t>(n[3]);
        dt->time.minute = static_cast<uint8_t>(n[4]);
        dt->time.second = static_cast<uint8_t>(got >= 6 ? n[5] : 0);
        dt->time.millisecond = static_cast<uint16_t>(got >= 7 ? n[6] : 0);
        return LYNX_RET_SUCCESS;
      }
    }
  }
  if (text->length == 0) return LYNX_RET_SUCCESS;
  return xnl_stodatetime_size(dt, text->data, text->data + text->length) < 0 ? LYNX_RET_INVALID_DATA
                                                                             : LYNX_RET_SUCCESS;
}

// struct tm counts months from 0 and years from 1900, so January 2024 arrives as 0 and 124. time()
// gives whole seconds, so there are no milliseconds to take over.
static void fromTm(XnlDateTime* dt, const struct tm* t) {
  dt->date.day = static_cast<uint8_t>(t->tm_mday);
  dt->date.month = static_cast<uint8_t>(t->tm_mon + 1);
  dt->date.year = static_cast<uint16_t>(t->tm_year + 1900);
  dt->time.hour = static_cast<uint8_t>(t->tm_hour);
  dt->time.minute = static_cast<uint8_t>(t->tm_min);
  dt->time.second = static_cast<uint8_t>(t->tm_sec);
  dt->time.millisecond = 0;
}

int lynxDateTimeGmtTime(XnlDateTime* dt) {
  time_t now = time(nullptr);
  struct tm t;
  // The _r form fills the local struct rather than storage shared between threads.
  gmtime_r(&now, &t);
  fromTm(dt, &t);
  return 0;
}

int lynxDateTimeLocalTime(XnlDateTime* dt) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  fromTm(dt, &t);
  return 0;
}

// On entry text->length is the room available; on success it becomes the length without the
// closing zero, which is also returned. A buffer that is used again needs its length reset first.
// 15 JAN 2024 12:30:05:000 has 24 characters and needs 25 bytes. Blank values give an empty text.
int lynxDateTimeToString(XnlBuffer* text, uint8_t type, const XnlDateTime* dt) {
  if (type != LYNX_DT_DATE && type != LYNX_DT_TIME && type != LYNX_DT_DATETIME)
    return LYNX_RET_UNSUPPORTED_DATA_TYPE;
  // Longest text: 12 date + 1 + 17 time characters.
  char s[64];
  int n = 0;
  bool timePart = type != LYNX_DT_DATE;
  if (type != LYNX_DT_TIME) {
    if (isBlankDate(&dt->date)) {
      // A date and time that are both blank print nothing, whereas a blank date before a real time
      // leaves one space in its place.
      if (type == LYNX_DT_DATE || isBlankTime(&dt->time)) {
        timePart = false;
      } else {
        s[n++] = ' ';
      }
    } else {
      if (!lynxIsValidDate(&dt->date)) {
        n += snprintf(s + n, sizeof s - n, "Invalid date");
      } else {
        const XnlDate& d = dt->date;
        // Missing parts are replaced by spaces of the same width, so the columns stay aligned:
        // three characters for the day, four for the month and four for the year.
        n += d.day ? snprintf(s + n, sizeof s - n, "%2d ", d.day)
                   : snprintf(s + n, sizeof s - n, "   ");
        n += d.month ? snprintf(s + n, sizeof s - n, "%s ", kMonths[(d.month - 1) % 12])
                     : snprintf(s + n, sizeof s - n, "    ");
        n += d.year ? snprintf(s + n, sizeof s - n, "%4d", d.year)
                    : snprintf(s + n, sizeof s - n, "    ");
      }
      if (type == LYNX_DT_DATETIME) s[n++] = ' ';
    }
  }
  if (timePart && !isBlankTime(&dt->time)) {
    const XnlTime& t = dt->time;
    n += snprintf(s + n, sizeof s - n, "%02d:%02d:%02d:%03d", t.hour, t.minute, t.second,
                  t.millisecond);
  }
  s[n] = 0;
  if (static_cast<uint32_t>(n) + 1 > text->length) return LYNX_RET_BUFFER_TOO_SMALL;
  memcpy(text->data, s, static_cast<size_t>(n) + 1);
  text->length = static_cast<uint32_t>(n);
  return n;
}

// Places the text at the end of the buffer, so the caller must use the returned pointer rather
// than the start of the buffer. A text of 22 characters in a buffer of 32 starts at offset 9.
// Returns null when text and closing zero do not fit.
char* xnlDateTimetos(char* buffer, int size, const XnlDateTime* dt) {
  char s[48];
  int n = snprintf(s, sizeof s, "%u/%u/%u %02u:%02u:%02u:%03u", dt->date.month, dt->date.day,
                   dt->date.year, dt->time.hour, dt->time.minute, dt->time.second,
                   dt->time.millisecond);
  if (size < n + 1) return nullptr;
  char* start = buffer + size - (n + 1);
  memcpy(start, s, static_cast<size_t>(n) + 1);
  return start;
}

// Numbers of the numeric form: a digit run read from zero, ending early when
// the value so far exceeds `limit` (the digit then stands where a separator is
// expected).
static int numericField(Cursor* c, int limit) {
  int v = 0;
  // With limit 12 the digits 1234 are read as 123; the 4 stays and the caller, which expects a
  // separator there, rejects the text.
  while (c->isDigit() && v <= limit) {
    v = v * 10 + (*c->p - '0');
    ++c->p;
  }
  return v;
}

// Reads month/day/year, exactly one space, then hour:minute:second and optional milliseconds. The
// fields are cleared first, so after a failure those not reached are 0. A number missing between
// two separators also reads as 0.
int xnl_stodatetime_size(XnlDateTime* dt, const char* string, const char* end) {
  dt->date.day = dt->date.month = 0;
  dt->date.year = 0;
  dt->time.hour = dt->time.minute = dt->time.second = 0;
  dt->time.millisecond = 0;
  Cursor c{string, end};
  while (c.peek() == ' ') ++c.p;
  dt->date.month = static_cast<uint8_t>(numericField(&c, MAX_INT8DIV10));
  if (c.peek() != '/') return LYNX_RET_INVALID_DATA;
  ++c.p;
  dt->date.day = static_cast<uint8_t>(numericField(&c, MAX_INT8DIV10));
  if (c.peek() != '/') return LYNX_RET_INVALID_DATA;
  ++c.p;
  dt->date.year = static_cast<uint16_t>(numericField(&c, MAX_INT16DIV10));
  if (c.peek() != ' ') return LYNX_RET_INVALID_DATA;
  ++c.p;
  dt->time.hour = static_cast<uint8_t>(numericField(&c, MAX_INT8DIV10));
  if (c.peek() != ':') return LYNX_RET_INVALID_DATA;
  ++c.p;
  dt->time.minute = static_cast<uint8_t>(numericField(&c, MAX_INT8DIV10));
  if (c.peek() != ':') return LYNX_RET_INVALID_DATA;
  ++c.p;
  dt->time.second = static_cast<uint8_t>(numericField(&c, MAX_INT8DIV10));
  if (c.peek() == ':') {
    ++c.p;
    dt->time.millisecond = static_cast<uint16_t>(numericField(&c, MAX_INT16DIV10));
  }
  return LYNX_RET_SUCCESS;
}

// The string must be zero-terminated, since its end is found with strlen.
int xnl_stodatetime(XnlDateTime* dt, const char* string) {
  return xnl_stodatetime_size(dt, string, string + strlen(string));
}

/*
 * Checks the bytes of one Tline record in place and reports what it finds, without changing the
 * record. ValidateTlineBuffer() tests the closing FS, lets TlineHeaderCheck find the delimiter
 * before the first field, then walks the fields through ValidateTlineFid() and
 * ValidateTlineData(), which chooses a value check by dictionary type and hint. A checker gathers
 * its outcome in a Findings object and answers OK, BufferData after warnings, or BufferProtocol
 * when the check ended; its caller folds that answer into its own. The delimiter scans have no
 * length limit and rely on the closing FS, so that test has to come first.
 */
#include "busmsg/tline/TlineValidate.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineRecord.h"

namespace qmx {
namespace nox {

namespace {

// The text tells which kind of check was stopped: kStopWalk belongs to the record walk and the
// header items, kStopValue to field values and kStopFid to FIDs.
constexpr const char* kStopWalk = "Tline: Result of warning is not zero, stop validation.";
constexpr const char* kStopValue = "Tline: Result of warning is not zero, stop validate.";
constexpr const char* kStopFid = "Tline: Result warning is not zero, stop validate.";

NoxErr code(int c) { return NoxErr(NOX_ERR_CLASS_MSG, c); }
const NoxErr kOk = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
const NoxErr kProtocol = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// The four delimiters FS, GS, RS and US are consecutive, 0x1C to 0x1F, so a range test covers
// them. ESC, at 0x1B, lies just below and is not one of them.
bool isSeparator(unsigned char c) { return c >= TLINE_FS && c <= TLINE_US; }

// Reports the findings of one checker. Errors end the check with code 15;
// a warning answered with non-zero reports the checker's stop text and
// ends it with code 15 too.
class Findings {
 public:
  // A null reporter or detail is replaced by the object's own member, so the checkers need no null
  // tests. The pointers may therefore point into this object, which must not be copied. `buffer`
  // serves as the base for offsets and is not read here.
  Findings(const unsigned char* buffer, uint32_t size, ValidateReporter* reporter,
           ValidateDetail* detail, const char* stopText)
      : buffer_(buffer),
        size_(size),
        reporter_(reporter != nullptr ? reporter : &fallback_),
        detail_(detail != nullptr ? detail : &localDetail_),
        stop_(stopText) {}

  // `at` null: no detail.
  NoxErr error(const unsigned char* at, const char* format, ...)
      __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    // A longer message is cut to fit text_, with its NUL, so long input cannot run past the array.
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    reporter_->Error(text_, place(at));
    return kProtocol;
  }

  // False when the reporter asked to stop (the stop text has been reported).
  bool warn(const unsigned char* at, const char* format, ...)
      __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    // Set before the reporter is asked, so a warning the reporter accepts still turns the final
    // result into BufferData.
    warned_ = true;
    if (reporter_->Warning(text_, place(at)) == 0) return true;
    reporter_->Error(stop_, nullptr);
    return false;
  }

  // Folds a sub-check's result in: false when it ended the check.
  bool fold(const NoxErr& r) {
    // The sub-check has already reported its findings, and its stop text if there was one, so only
    // the outcome is carried over and nothing is reported twice.
    if (r.errCode == NoxMsg_BufferData) warned_ = true;
    return r.errCode != NoxMsg_BufferProtocol;
  }

  NoxErr result() const { return code(warned_ ? NoxMsg_BufferData : NoxMsg_OK); }
  // These hand out the resolved pointers, never null, so sub-checks write to the same reporter and
  // detail as their caller.
  ValidateReporter* reporter() { return reporter_; }
  ValidateDetail* detail() { return detail_; }

 private:
  const ValidateDetail* place(const unsigned char* at) {
    if (at == nullptr) return nullptr;
    // One detail object serves all findings and is overwritten by the next one, so a reporter has
    // to read it during the call. The position is the byte offset from the start of the record.
    detail_->SetValue(static_cast<uint32_t>(at - buffer_), 0, size_);
    return detail_;
  }

  const unsigned char* buffer_;
  uint32_t size_;
  ValidateReporter fallback_;
  ValidateReporter* reporter_;
  ValidateDetail localDetail_;
  ValidateDetail* detail_;
  const char* stop_;
  // Never cleared, so one warning marks the whole check.
  bool warned_ = false;
  char text_[512];
};

// Adds a digit to a number that saturates instead of overflowing.
int64_t addDigit(int64_t n, unsigned char c) {
  // `n` comes in at no more than INT32_MAX, so the product fits easily in 64 bits. "99999999999"
  // stops at 2147483647, and its negative also fits an int32_t, which the callers' casts need.
  n = n * 10 + (c - '0');
  return n > INT32_MAX ? INT32_MAX : n;
}

}  // namespace

// Returns the first delimiter at or after `p`, which is `p` itself when it already stands on one;
// callers pass the byte after a delimiter to move on. There is no length limit, so a delimiter
// must follow in readable memory. In a record the closing FS fills that role.
const char* Tline_Sequence(const char* p) {
  for (;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == TLINE_GS || c == TLINE_RS || c == TLINE_US || c == TLINE_FS) return p;
  }
}

// p[1] is read only after an ESC. As ESC is not a delimiter, a value that is followed by its
// delimiter still has a readable byte there, and an empty value is decided by p[0] alone.
int NoxMsg_TlineControl(unsigned char* p) {
  return (p[0] == TLINE_CSI || (p[0] == TLINE_ESC && p[1] == '[')) ? 1 : 0;
}

// --- header items -----------------------------------------------------------

NoxErr ValidateTlineTAG(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(buffer, size, reporter, detail, kStopWalk);
  auto* s = reinterpret_cast<unsigned char*>(start);
  auto* e = reinterpret_cast<unsigned char*>(end);
  for (unsigned char* p = s; p < e; ++p) {
    // Reaching a third byte means the TAG is too long. "ABCD" gives one warning with length 4, and
    // the break leaves the bytes from the third on unchecked. An empty TAG passes.
    if (p - s == 2) {
      if (!f.warn(s, "Tline: Tline TAG length (%u) exceed limitation (2)",
                  static_cast<unsigned>(e - s)))
        return kProtocol;
      break;
    }
    if ((*p < 0x20 || *p > 0x7F) &&
        !f.warn(p, "Tline: Tline TAG value (%x) is not between 0x20 and 0x7F.", *p))
      return kProtocol;
  }
  return f.result();
}

// Accepts an optional sign and digits. Each other byte gets its own warning, and an empty RTL
// passes as 0.
NoxErr ValidateTlineRTL(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(buffer, size, reporter, detail, kStopWalk);
  auto* s = reinterpret_cast<unsigned char*>(start);
  auto* e = reinterpret_cast<unsigned char*>(end);
  unsigned char* p = s;
  bool negative = false;
  // The comparison sees the sign and the increment steps past it, for '+' as well as '-'.
  if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
  bool digits = true;
  int64_t n = 0;
  for (; p < e; ++p) {
    if (isDigit(*p)) {
      n = addDigit(n, *p);
    } else {
      digits = false;
      if (!f.warn(p, "Tline: Tline RTL value (%c) is not digit.", *p)) return kProtocol;
    }
  }
  if (negative) n = -n;
  // The range is tested only when all bytes were digits, so "7x" gets one warning and not a second
  // about a meaningless number. "70000" and "-5" are warned about here.
  if (digits && (n < 0 || n > 65535) &&
      !f.warn(s, "Tline: Tline RTL (%d) is not between 0 and 65535.", static_cast<int>(n)))
    return kProtocol;
  return f.result();
}

// Like the RTL check, with an optional sign and then digits, but no number is built and no range
// applies.
NoxErr ValidateTlineRID(unsigned char* buffer, char* start, char* end, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(buffer, size, reporter, detail, kStopWalk);
  auto* p = reinterpret_cast<unsigned char*>(start);
  auto* e = reinterpret_cast<unsigned char*>(end);
  if (p < e && (*p == '+' || *p == '-')) ++p;
  for (; p < e; ++p)
    if (!isDigit(*p) && !f.warn(p, "Tline: Tline field list no. value (%c) is not digit.", *p))
      return kProtocol;
  return f.result();
}

// --- FIDs and values ------------------------------------------------------

NoxErr ValidateTlineFid(unsigned char* buffer, unsigned char* rs, unsigned char* us, uint32_t size,
                        ValidateReporter* reporter, ValidateDetail* detail, int32_t& fid) {
  Findings f(buffer, size, reporter, detail, kStopFid);
  // Set before the first return, so the caller has a defined FID whichever way the check ends.
  fid = 0;
  if (*rs != TLINE_RS) return f.error(nullptr, "Tline: Tline fid does not start with <RS>.");
  if (*us != TLINE_US) return f.error(nullptr, "Tline: Tline fid does not end with <US>.");
  unsigned char* p = rs + 1;
  bool negative = false;
  if (p < us && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t n = 0;
  for (; p < us; ++p) {
    // An FS before `us` would mean the record ended inside the FID, so this is an error and not a
    // warning. ValidateTlineBuffer() passes the first delimiter after the RS as `us`, so its calls
    // do not get here.
    if (*p == TLINE_FS) return f.error(p, "Tline: Tline fid does not end with <US>.");
    // When the reporter lets the check go on, a bad byte is left out of the number: "1x2" is
    // warned about once and gives FID 12.
    if (isDigit(*p))
      n = addDigit(n, *p);
    else if (!f.warn(p, "Tline: Tline fid value (%c) is not digit.", *p))
      return kProtocol;
  }
  fid = static_cast<int32_t>(negative ? -n : n);
  return f.result();
}

// Stops at its first finding, as later tests rely on the earlier ones: the positions need the
// right shape and the day limit needs a valid month.
NoxErr ValidateTlineDate(unsigned char* buffer, unsigned char* value, uint32_t length,
                         uint32_t size, ValidateReporter* reporter, ValidateDetail* detail) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  Findings f(buffer, size, reporter, detail, kStopValue);
  // The length is compared first, because value[2] and value[6] are sure to exist only when there
  // are 11 bytes.
  if (length != 11 || value[2] != ' ' || value[6] != ' ') {
    if (!f.warn(value,
                "Tline: Incorrect Tline DATE format. The correct format must be DD MMM YYYY."))
      return kProtocol;
    return f.result();
  }
  // Day and year are accumulated in 8 bits, as the format's readers do.
  uint8_t day = 0;
  // The year wraps, but only its remainder by 4 is used, and that survives because 256 is a
  // multiple of 4. For 2024 the steps are 2, 20, 202 and 2024 - 1792 = 232, and both 2024 and 232
  // divide by 4.
  uint8_t year = 0;
  // The positions of the day and year digits in "DD MMM YYYY"; 2 and 6 are the spaces and 3 to 5
  // the month name.
  for (int i : {0, 1, 7, 8, 9, 10}) {
    if (!isDigit(value[i])) {
      if (!f.warn(value + i, "Tline: Tline DATE value (%u) is not digit.", value[i]))
        return kProtocol;
      return f.result();
    }
    uint8_t& n = i < 2 ? day : year;
    n = static_cast<uint8_t>(n * 10 + (value[i] - '0'));
  }
  int month = -1;
  // The name must match in upper case, so "Jan" leaves `month` at -1 and is warned about below.
  for (int m = 0; m < 12; ++m)
    if (memcmp(value + 3, kMonths[m], 3) == 0) month = m;
  if (month < 0) {
    char name[4] = {static_cast<char>(value[3]), static_cast<char>(value[4]),
                    static_cast<char>(value[5]), 0};
    if (!f.warn(value + 3, "Tline: Tline DATE month value (%s) is not between JAN and DEC", name))
      return kProtocol;
    return f.result();
  }
  // Months count from 0 here: 1 is FEB, and 3, 5, 8 and 10 are APR, JUN, SEP and NOV. The
  // remaining months have 31 days.
  bool ok = true;
  if (month == 1) {
    if (year % 4 == 0) {
      if (day < 1 || day > 29)
        ok = f.warn(value, "Tline: Tline DATE value (%u) of FEB (29 days) is not between 1 and 29",
                    day);
    } else if (day < 1 || day > 28) {
      ok = f.warn(value, "Tline: Tline DATE value (%u) of FEB (28 days) is not between 1 and 28",
                  day);
    }
  } else if (month == 3 || month == 5 || month == 8 || month == 10) {
    if (day < 1 || day > 30)
      ok = f.warn(value, "Tline: Tline DATE value (%u) of month (30 days) is not between 1 and 30",
                  day);
  } else if (day < 1 || day > 31) {
    ok = f.warn(value, "Tline: Tline DATE value (%u) of month (31 days) is not between 1 and 31",
                day);
  }
  // `ok` is false only when the reporter asked to stop. The stop text is out by then, so the bare
  // code is returned.
  return ok ? f.result() : kProtocol;
}

namespace {

// Reads "HH:MM" or "HH:MM:SS" (parts colon-separated numbers); reports the
// first finding. `parts` is 2 or 3.
NoxErr checkClock(unsigned char* buffer, unsigned char* value, uint32_t length, uint32_t size,
                  ValidateReporter* reporter, ValidateDetail* detail, int parts) {
  Findings f(buffer, size, reporter, detail, kStopValue);
  const bool seconds = parts == 3;
  const char* label = seconds ? "TIME_SECONDS" : "TIME";
  // The length test stands first in both forms, so the colon positions are read only when they lie
  // inside the value.
  bool shaped = seconds ? (length == 8 && value[2] == ':' && value[5] == ':')
                        : (length == 5 && value[2] == ':');
  if (!shaped) {
    bool ok = seconds ? f.warn(value,
                               "Tline: Incorrect Tline TIME_SECONDS format. The correct format "
                               "must be HH:MM:SS.")
                      : f.warn(value,
                               "Tline: Incorrect Tline TIME format. The correct format must be "
                               "HH:MM.");
    return ok ? f.result() : kProtocol;
  }
  unsigned n[3] = {0, 0, 0};
  int part = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Only the colons at their places separate; any other byte, another
    // colon included, must be a digit.
    if ((i == 2 || (seconds && i == 5)) && value[i] == ':') {
      ++part;
      continue;
    }
    if (!isDigit(value[i])) {
      if (!f.warn(value + i, "Tline: Tline %s value (%c) is not digit.", label, value[i]))
        return kProtocol;
      return f.result();
    }
    n[part] = n[part] * 10 + (value[i] - '0');
  }
  // One finding at most, with hours before minutes before seconds: "24:60" is warned about for its
  // hours alone. The offsets 0, 3 and 6 point at the part in question.
  bool ok = true;
  if (n[0] > 23)
    ok = f.warn(value, "Tline: Tline %s hours value (%u) is not between 00 and 23.", label, n[0]);
  else if (n[1] > 59)
    ok = f.warn(value + 3, "Tline: Tline %s minutes value (%u) is not between 00 and 59.", label,
                n[1]);
  else if (seconds && n[2] > 59)
    ok = f.warn(value + 6, "Tline: Tline %s seconds value (%u) is not between 00 and 59.", label,
                n[2]);
  return ok ? f.result() : kProtocol;
}

}  // namespace

NoxErr ValidateTlineTime(unsigned char* buffer, unsigned char* value, uint32_t length,
                         uint32_t size, ValidateReporter* reporter, ValidateDetail* detail) {
  return checkClock(buffer, value, length, size, reporter, detail, 2);
}

NoxErr ValidateTlineTimeSeconds(unsigned char* buffer, unsigned char* value, uint32_t length,
                                uint32_t size, ValidateReporter* reporter, ValidateDetail* detail) {
  return checkClock(buffer, value, length, size, reporter, detail, 3);
}

// Walks the text as a small state machine: a sign or digit, then whole digits, then either '.' and
// decimals or a space, a numerator, '/' and a denominator. A '/' counts only after a space, so "0
// 1/4" passes and "1/4" is a finding. An empty price passes.
NoxErr ValidateTlinePrice(unsigned char* buffer, unsigned char* value, uint32_t length,
                          uint32_t size, ValidateReporter* reporter, ValidateDetail* detail) {
  Findings f(buffer, size, reporter, detail, kStopValue);
  enum { kFirst, kWhole, kDecimals, kNumerator, kDenominator } state = kFirst;
  unsigned char* space = nullptr;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char* p = value + i;
    unsigned char c = *p;
    bool ok = true;
    bool finding = false;
    switch (state) {
      case kFirst:
        if (c == '+' || c == '-' || isDigit(c)) {
          state = kWhole;
        } else {
          finding = true;
          ok = f.warn(p, "Tline: Tline PRICE value (%c) is not digit.", c);
        }
        break;
      case kWhole:
        if (c == '.') {
          state = kDecimals;
        } else if (c == ' ') {
          state = kNumerator;
          // Kept so that a '/' directly after the space, as in "3 /4", can be seen as a missing
          // numerator.
          space = p;
        } else if (!isDigit(c)) {
          finding = true;
          ok = f.warn(p, "Tline: Tline PRICE value (%c) is not digit.", c);
        }
        break;
      case kDecimals:
        if (!isDigit(c)) {
          finding = true;
          ok = f.warn(p, "Tline: Tline PRICE value (%c) is not digit.", c);
        }
        break;
      case kNumerator:
        if (c == '/') {
          if (p == space + 1) {
            finding = true;
            ok = f.warn(p, "Tline: Tline PRICE does not contain numerator.");
          }
          state = kDenominator;
        } else if (!isDigit(c)) {
          finding = true;
          ok = f.warn(p, "Tline: Tline PRICE numerator value (%c) is not digit.", c);
        }
        break;
      case kDenominator:
        if (!isDigit(c)) {
          finding = true;
          ok = f.warn(p, "Tline: Tline PRICE denominator value (%c) is not digit.", c);
        }
        break;
    }
    // A refused warning ends with BufferProtocol. An accepted one also ends the scan, since the
    // state after a bad byte says little about the bytes that follow.
    if (!ok) return kProtocol;
    if (finding) return f.result();
  }
  // Text that stops right after its '/' or '.', such as "3 1/" or "12.", passes the loop because
  // no bad byte occurs, so the last byte is looked at separately.
  if (length > 0 && (value[length - 1] == '/' || value[length - 1] == '.') &&
      !f.warn(value + length - 1, "Tline: Tline PRICE does not contain numerator."))
    return kProtocol;
  return f.result();
}

namespace {

// The partial updates of one text value: each ESC "[" (or 0x9B, until a
// UTF-8 escape makes it text) starts a sequence whose digits end in "`" (a
// new partial at that offset) or "b" (the last character repeated). The
// bytes each partial writes must fit the field's dictionary size.
class AlphanumericCheck {
 public:
  // `limit` is the field's dictionary size in bytes. The text pointer starts at the value, so a
  // repeat that comes before the first partial is reported there.
  AlphanumericCheck(Findings& f, unsigned char* value, uint32_t limit)
      : f_(f), limit_(limit), partialText_(value) {}

  // `end` is the delimiter after the value and must be readable, as control() may look at it. The
  // last partial has no sequence after it to close it, so it is measured after the loop.
  NoxErr run(unsigned char* p, unsigned char* end) {
    while (p < end && !isSeparator(*p)) {
      if (!step(p, end)) return ended_;
    }
    if (closePartial(p) == kStopped) return kProtocol;
    return f_.result();
  }

 private:
  // kGoOn means nothing was found, kEnded that a warning was accepted and the check is over with
  // BufferData, kStopped that the reporter asked to stop.
  enum Close { kGoOn, kEnded, kStopped };

  // Ends the check with `result`; false, for the caller to return.
  bool stop(const NoxErr& result) {
    ended_ = result;
    return false;
  }

  // One character or sequence at `p`, moving past it; false when the check
  // has ended (with `ended_`).
  bool step(unsigned char*& p, unsigned char* end) {
    if (*p == TLINE_ESC) {
      // 0 stands for an ESC that is the last byte of the value, so the byte at `end` is not taken
      // for part of the text.
      const unsigned char n = p + 1 < end ? p[1] : 0;
      if (n == '[') {
        // The open partial is measured before the new sequence is read, because control() resets
        // the offset and the count when another partial starts.
        const int closed = closePartial(p);
        if (closed != kGoOn) return stop(closed == kStopped ? kProtocol : f_.result());
        p += 2;
        return control(p, end);
      }
      if (n == '%' && p + 2 < end && p[2] == '0') return utf8Escape(p);
      // ESC and the byte after it are text, without a last character.
      const int bytes = (n != 0 && !isSeparator(n)) ? 2 : 1;
      // A delimiter after the ESC is not consumed, so run() still meets it and stops there.
      written_ += bytes;
      haveLast_ = false;
      p += bytes;
      return true;
    }
    // Once utf8Escape() has cleared the flag, 0x9B is counted as a text byte, because it can be a
    // continuation byte of a UTF-8 character.
    if (*p == TLINE_CSI && csiIntroduces_) {
      ++p;
      return control(p, end);
    }
    // Counts bytes and not characters, so a two-byte UTF-8 character takes two of the field's
    // size.
    ++written_;
    haveLast_ = true;
    ++p;
    return true;
  }

  // ESC "%0": UTF-8 text follows; only as the first bytes of a partial.
  bool utf8Escape(unsigned char*& p) {
    // An open partial with nothing written is the state control() leaves right after a "`", so
    // that is the one place where the escape is accepted. Anywhere else it is an error, which the
    // reporter cannot wave through.
    if (!partialOpen_ || written_ != 0)
      return stop(f_.error(p, "Tline: UTF8 escape sequence found in wrong position."));
    csiIntroduces_ = false;
    // The three bytes of the escape count towards the partial's size like text.
    written_ += 3;
    haveLast_ = false;
    p += 3;
    return true;
  }

  // Control sequence after its introducer: digits, then the final byte.
  bool control(unsigned char*& p, unsigned char* end) {
    // A sequence without digits counts as number 0, so a bare "`" starts a partial at offset 0.
    uint64_t number = 0;
    while (p < end && isDigit(*p)) {
      number = number * 10 + (*p - '0');
      // Held at UINT32_MAX after each digit, so the next multiplication by 10 cannot overflow 64
      // bits however many digits follow.
      if (number > UINT32_MAX) number = UINT32_MAX;
      ++p;
    }
    // A sequence that runs to the value's end meets its RS or FS there.
    const unsigned char final = *p;
    if (final == '`') {
      // Offsets count from 0, so with a size of 20 the last valid one is 19 and 20 is already
      // outside.
      if (number >= limit_) {
        if (!f_.warn(p, "Tline: Partial offset (%u) exceeded dictionary size (%u).",
                     static_cast<unsigned>(number), limit_))
          return stop(kProtocol);
        return stop(f_.result());
      }
      partialOpen_ = true;
      offset_ = number;
      written_ = 0;
      haveLast_ = false;
      // An error about a repeat without a character points here, at the first byte of the
      // partial's text.
      partialText_ = p + 1;
    } else if (final == 'b') {
      // A repeat needs an ordinary text byte as the last thing counted. There is none at the start
      // of a partial, after ESC text, after the UTF-8 escape or after another repeat.
      if (!haveLast_)
        return stop(f_.error(partialText_, "Tline: Partial has no character to repeat."));
      // The character itself is already counted, so "A" followed by 0x9B "4b" makes 1 + 4 = 5
      // bytes.
      written_ += number;
      haveLast_ = false;
    } else {
      if (!f_.warn(p, "Tline: Partial offset or repeat length value (%c) is not digit", final))
        return stop(kProtocol);
      return stop(f_.result());
    }
    ++p;
    return true;
  }

  // Closes an open partial: kGoOn, or how a warning ended the check.
  int closePartial(unsigned char* at) {
    // Text before the first partial belongs to none, so there is nothing to measure.
    if (!partialOpen_) return kGoOn;
    partialOpen_ = false;
    const bool warnedBefore = f_.result().errCode == NoxMsg_BufferData;
    int outcome = kGoOn;
    if (offset_ >= limit_) {
      outcome = f_.warn(at, "Tline: Partial offset (%u) exceeded dictionary size (%u).",
                        static_cast<unsigned>(offset_), limit_)
                    ? kEnded
                    : kStopped;
    } else if (!warnedBefore && offset_ + written_ > limit_) {
      // Offset 17 with 3 bytes fills a field of 20 exactly and passes; offset 18 with 3 bytes
      // makes 21 and is warned about. The sum is taken in 64 bits, so saturated numbers do not
      // wrap back under the limit.
      outcome = f_.warn(at, "Tline: Partial data (%u) exceeded dictionary size (%u).",
                        static_cast<unsigned>(offset_ + written_), limit_)
                    ? kEnded
                    : kStopped;
    }
    // The count restarts whatever the outcome, so bytes of a closed partial are not charged to a
    // later one.
    written_ = 0;
    return outcome;
  }

  Findings& f_;
  const uint32_t limit_;
  unsigned char* partialText_;
  bool partialOpen_ = false;
  uint64_t offset_ = 0;
  // Bytes counted since the last partial start or close, repeats included; offset_ + written_ is
  // the end position compared with limit_.
  uint64_t written_ = 0;
  bool haveLast_ = false;
  // Cleared by utf8Escape() and not set again, so it holds for the rest of the value and not just
  // for one partial.
  bool csiIntroduces_ = true;
  // Holds the outcome only after step() has returned false.
  NoxErr ended_{};
};

}  // namespace

NoxErr ValidateTlineAlphanumeric(unsigned char* buffer, unsigned char* value, unsigned char* end,
                                 uint32_t size, ValidateReporter* reporter, ValidateDetail* detail,
                                 NoxMsg_tline* entry) {
  Findings f(buffer, size, reporter, detail, kStopValue);
  // Without a dictionary entry the limit is 0, so the first partial offset is already outside it
  // and gets a warning.
  return AlphanumericCheck(f, value, entry != nullptr ? entry->size : 0).run(value, end);
}

// `us` stands on the US before the value and `end` on the delimiter after it; both are read. The
// length is compared at whatever level the caller passes, the content only from level 3.
NoxErr ValidateTlineData(unsigned char* buffer, unsigned char* us, unsigned char* end,
                         uint32_t size, NoxMsg_validate_level level, ValidateReporter* reporter,
                         ValidateDetail* detail, NoxMsg_tline* entry, NoxMsg_textra* extra,
                         NoxTlineDict* dict) {
  Findings f(buffer, size, reporter, detail, kStopValue);
  if (*us != TLINE_US) return f.error(us, "Tline: Tline data does not start with <US>.");
  if (*end != TLINE_RS && *end != TLINE_FS)
    return f.error(end, "Tline: Tline data does not end with <RS>.");
  // With no entry there is neither a size nor a type to compare with, so correct delimiters are
  // enough.
  if (entry == nullptr) return kOk;
  unsigned char* value = us + 1;
  uint32_t length = static_cast<uint32_t>(end - value);

  const uint8_t type = entry->type;
  bool tooLong = false;
  uint32_t limit = 0;
  // Types 2 and 3 are measured against the entry's own size. Types 5 and 7 are numbers sent as
  // text, so their limit is the written length from the extra column.
  if (type == 2 || type == 3) {
    limit = entry->size;
    tooLong = length > limit;
  } else if ((type == 5 || type == 7) && extra != nullptr) {
    // Without an extra column (a table adopted or read from a version-1
    // message) there is no written length to compare with.
    limit = extra->string_size;
    tooLong = length > limit;
  }
  // A value that is too long does not end the check: if the reporter accepts the warning, its
  // content is still examined.
  if (tooLong &&
      !f.warn(value, "Tline: Data length (%u) exceeded dictionary size (%u).", length, limit))
    return kProtocol;
  if (level < 3) return f.result();

  // The sub-checks get the resolved pointers, so a caller's null is dealt with once, in this
  // Findings.
  ValidateReporter* r = f.reporter();
  ValidateDetail* d = f.detail();
  if (type == 2) {
    switch (entry->hint) {
      case NOX_TLINE_HINT_DATE:
        if (!f.fold(ValidateTlineDate(buffer, value, length, size, r, d))) return kProtocol;
        break;
      case NOX_TLINE_HINT_TIME:
        if (!f.fold(ValidateTlineTime(buffer, value, length, size, r, d))) return kProtocol;
        break;
      case NOX_TLINE_HINT_TIME_SECONDS:
        if (!f.fold(ValidateTlineTimeSeconds(buffer, value, length, size, r, d))) return kProtocol;
        break;
      case NOX_TLINE_HINT_ENUMERATED:
        // 199 bytes and the NUL just fill text[200]. An empty or longer index is not looked up.
        if (length >= 1 && length <= 199) {
          for (uint32_t i = 0; i < length; ++i)
            if (!isDigit(value[i]) &&
                !f.warn(value + i, "Tline: Tline ENUMERATED index value (%c) is not digit.",
                        value[i]))
              return kProtocol;
          char text[200];
          memcpy(text, value, length);
          text[length] = '\0';
          char* stop = nullptr;
          long n = strtol(text, &stop, 10);
          bool complete = *stop == '\0';
          // A `long` can be wider than 32 bits. Without the clamp 4294967297 could be cut to 1 and
          // match an unrelated entry; clamped it becomes 2147483647.
          if (n > INT32_MAX) n = INT32_MAX;
          if (n < INT32_MIN) n = INT32_MIN;
          if (!complete &&
              !f.warn(value, "Tline: Unable to convert enum index string (%s) to enum index value.",
                      text))
            return kProtocol;
          // Text that was not fully converted is not looked up, so "12A" gets three warnings if
          // the reporter accepts them: the bad digit, the conversion and the missing index. A null
          // dictionary counts as not found.
          bool found = complete && dict != nullptr &&
                       dict->EnumIndex2Value(entry, static_cast<int32_t>(n)) != nullptr;
          if (!found &&
              !f.warn(value, "Tline: Tline ENUMERATED index (%d) not found in dictionary.",
                      static_cast<int>(n)))
            return kProtocol;
        }
        break;
      default:
        break;
    }
  } else if (type == 5) {
    for (uint32_t i = 0; i < length; ++i) {
      // A sign is allowed in first place only. Unlike the price check, this loop goes on after an
      // accepted warning and reports each bad byte.
      if (i == 0 && (value[0] == '+' || value[0] == '-')) continue;
      if (!isDigit(value[i]) &&
          !f.warn(value + i, "Tline: Tline INTEGER value (%c) is not digit.", value[i]))
        return kProtocol;
    }
  } else if (type == 7) {
    if (!f.fold(ValidateTlinePrice(buffer, value, length, size, r, d))) return kProtocol;
  } else if (type == 3) {
    for (uint32_t i = 0; i < length; ++i)
      if ((value[i] < 0x40 || value[i] > 0x7F) &&
          !f.warn(value + i, "Tline: Tline OPAQUE value (%x) is not between 0x40 and 0x7F.",
                  value[i]))
        return kProtocol;
  } else if (!f.warn(value, "Tline: Tline type (%u) mismatched with dictionary", type)) {
    return kProtocol;
  }
  // Partial updates are looked for only when the value begins with a control sequence; text with
  // one further on is not examined here. A refused warning in the checks above has already
  // returned.
  if (type == 2 && NoxMsg_TlineControl(value) &&
      !f.fold(ValidateTlineAlphanumeric(buffer, value, end, size, r, d, entry)))
    return kProtocol;
  return f.result();
}

// --- the record -------------------------------------------------------------

namespace {

// The header checks of one record, by its form. Each returns the check's
// result and leaves `b` on the delimiter before the first field (RS, or FS
// for a record without fields). Every scan starts before the record's last
// byte, which is FS, so it ends inside the buffer.
class TlineHeaderCheck {
 public:
  // Works on the record's own Findings, which must outlive it, so header warnings land directly in
  // the record's result.
  TlineHeaderCheck(unsigned char* buf, uint32_t size, Findings& f)
      : buf_(buf), size_(size), f_(f), r_(f.reporter()), d_(f.detail()) {}

  // Follows FS type [US tag] GS name [US rtl], with `a` on the GS and `b` after the header. The
  // type characters are no delimiters, so the first scan runs over them.
  NoxErr item(unsigned char*& b) {
    unsigned char* tag = nullptr;
    unsigned char* a = optionalUs(S(buf_ + 1), tag);
    if (*a != TLINE_GS) return f_.error(a, "Tline: Unable to locate <GS> for header name.");
    // Checked only now because `a` marks the end of the tag, and that is certain once the GS has
    // been found. The name after the GS is skipped without a check of its bytes.
    if (tag != nullptr && !f_.fold(ValidateTlineTAG(buf_, chars(tag), chars(a), size_, r_, d_)))
      return kProtocol;
    unsigned char* rtl = nullptr;
    b = optionalUs(S(a + 1), rtl);
    if (*b != TLINE_RS && *b != TLINE_FS)
      return f_.error(b, "Tline: Unable to locate <RS> for field.");
    if (rtl != nullptr && !f_.fold(ValidateTlineRTL(buf_, chars(rtl), chars(b), size_, r_, d_)))
      return kProtocol;
    return f_.result();
  }

  NoxErr list(bool exact, unsigned char*& b) {
    unsigned char* tag = nullptr;
    unsigned char* a = optionalUs(S(buf_ + 1), tag);
    // Only the exact type, 340, may have an RS part before the GS.
    if (exact && *a == TLINE_RS) {
      if (tag != nullptr && !f_.fold(ValidateTlineTAG(buf_, chars(tag), chars(a), size_, r_, d_)))
        return kProtocol;
      // The tag was checked up to the RS. Clearing it keeps the test below from checking it again
      // with the GS as its end.
      tag = nullptr;
      a = S(a + 1);
    }
    if (*a != TLINE_GS) return f_.error(a, "Tline: Unable to locate <GS> for header name.");
    if (tag != nullptr && !f_.fold(ValidateTlineTAG(buf_, chars(tag), chars(a), size_, r_, d_)))
      return kProtocol;
    unsigned char* o = S(a + 1);
    // One RS part may stand between the GS and the field list number; it is stepped over unread.
    if (*o == TLINE_RS) o = S(o + 1);
    if (*o != TLINE_US) return f_.error(o, "Tline: Unable to locate <US> for field list no.");
    unsigned char* t = S(o + 1);
    if (*t != TLINE_US) return f_.error(t, "Tline: Unable to locate <US> for rtl.");
    if (!f_.fold(ValidateTlineRID(buf_, chars(o + 1), chars(t), size_, r_, d_))) return kProtocol;
    b = S(t + 1);
    // An exact record must go on with a field, so it needs an RS here. The other list type may end
    // at once with FS.
    if (*b != TLINE_RS && (exact || *b != TLINE_FS))
      return f_.error(b, "Tline: Unable to locate <RS> for field.");
    if (!f_.fold(ValidateTlineRTL(buf_, chars(t + 1), chars(b), size_, r_, d_))) return kProtocol;
    return f_.result();
  }

  NoxErr four(unsigned char*& b) {
    // RS parts before the US are skipped in the loop below, however many there are. It ends
    // because the closing FS is not an RS.
    unsigned char* a = S(buf_ + 1);
    while (*a == TLINE_RS) a = S(a + 1);
    if (*a != TLINE_US) return f_.error(a, "Tline: Unable to locate <US> for sub type.");
    unsigned char* m = S(a + 1);
    if (*m != TLINE_RS) return f_.error(m, "Tline: Unable to locate <RS> for field list no.");
    // The field list number lies between this RS at `m` and the delimiter at `b`, and has no US
    // part after it.
    b = S(m + 1);
    if (*b != TLINE_RS && *b != TLINE_FS)
      return f_.error(b, "Tline: Unable to locate <RS> for field.");
    if (!f_.fold(ValidateTlineRID(buf_, chars(m + 1), chars(b), size_, r_, d_))) return kProtocol;
    return f_.result();
  }

 private:
  static unsigned char* S(unsigned char* p) {
    return reinterpret_cast<unsigned char*>(
        const_cast<char*>(Tline_Sequence(reinterpret_cast<const char*>(p))));
  }
  static char* chars(unsigned char* p) { return reinterpret_cast<char*>(p); }

  // A US at `a` opens an optional part: `part` is set to its first byte and
  // the part is skipped. Returns the delimiter after it (or `a`).
  static unsigned char* optionalUs(unsigned char* a, unsigned char*& part) {
    if (*a != TLINE_US) return a;
    part = a + 1;
    return S(a + 1);
  }

  unsigned char* buf_;
  uint32_t size_;
  Findings& f_;
  ValidateReporter* r_;
  ValidateDetail* d_;
};

}  // namespace

// In phases: the frame (size, end), the header by the record's form, then
// the fields (FID and, from level 2, the value against the dictionary).
NoxErr ValidateTlineBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, NoxTlineDict* dict) {
  auto* buf = reinterpret_cast<unsigned char*>(buffer);
  // The result of the whole record: the header check warns into it directly, the FID and value
  // checks are folded in.
  Findings f(buf, size, reporter, detail, kStopWalk);
  if (buffer == nullptr || size == 0)
    return f.error(nullptr, "Tline: Invalid buffer size (%u).", size);
  // Catches a size that would wrap round the address space, before the pointer to the last byte is
  // formed from it.
  if (reinterpret_cast<uintptr_t>(buffer) + size < reinterpret_cast<uintptr_t>(buffer))
    return f.error(nullptr, "Tline: Unable to locate Tline tail. Tline size (%u) too large.", size);
  unsigned char* last = buf + size - 1;
  // This byte is what stops Tline_Sequence(), so no scan may run before the test has passed.
  if (*last != TLINE_FS) return f.error(last, "Tline: Tline buffer does not end with <FS>.");

  unsigned char type[3];
  // Places past the end read as 0. A record of one byte therefore has an unknown type, and no
  // header scan starts behind its last byte.
  for (uint32_t i = 0; i < 3; ++i) type[i] = i + 1 < size ? buf[i + 1] : 0;
  const TlineType kind = TlineRecordType(type);
  TlineHeaderCheck header(buf, size, f);
  unsigned char* b = nullptr;
  NoxErr checked;
  if (kind.form == TLINE_FORM_ITEM) {
    checked = header.item(b);
  } else if (kind.form == TLINE_FORM_LIST) {
    checked = header.list(kind.exact, b);
  } else if (kind.form == TLINE_FORM_FOUR) {
    checked = header.four(b);
  } else {
    return f.error(nullptr,
                   "Tline: Unknown Tline message type (%c%c%c). The correct type must be 4, 312, "
                   "316, 317, 318 or 340.",
                   type[0], type[1], type[2]);
  }
  // Only an ended check needs handling, as `b` may not be usable then. Accepted warnings are
  // already in `f`, which the header check shares.
  if (checked.errCode == NoxMsg_BufferProtocol) return checked;

  // Every scan starts before the last byte, which is FS, so it ends inside
  // the buffer.
  auto S = [](unsigned char* p) {
    return reinterpret_cast<unsigned char*>(
        const_cast<char*>(Tline_Sequence(reinterpret_cast<const char*>(p))));
  };
  ValidateReporter* r = f.reporter();
  ValidateDetail* d = f.detail();
  // One field each time round: for RS "22" US "12.5" RS, `b` is on the first RS, `u` on the US and
  // `next` on the second RS. A record without fields arrives here with `b` on FS and skips the
  // loop.
  while (*b != TLINE_FS) {
    // b holds RS here.
    unsigned char* u = S(b + 1);
    if (*u != TLINE_US) return f.error(u, "Tline: Tline fid does not end with <US>.");
    int32_t fid = 0;
    // Below level 2 only the delimiters are checked and the FID stays 0, unused.
    if (level >= 2 && !f.fold(ValidateTlineFid(buf, b, u, size, r, d, fid))) return kProtocol;
    unsigned char* next = S(u + 1);
    if (*next != TLINE_RS && *next != TLINE_FS)
      return f.error(next, "Tline: Tline field does not start with <RS>.");
    if (level >= 2) {
      // An unknown FID, or any FID without a dictionary, gets a warning without a position, and
      // its value is left unexamined.
      NoxMsg_tline* entry = dict != nullptr ? dict->Fid2Tline(fid) : nullptr;
      if (entry != nullptr) {
        // `dict` cannot be null here, since an entry was found in it.
        if (!f.fold(ValidateTlineData(buf, u, next, size, level, r, d, entry, dict->Fid2Textra(fid),
                                      dict)))
          return kProtocol;
      } else if (!f.warn(nullptr, "Tline: Tline fid (%d) does not exist in dictionary.", fid)) {
        return kProtocol;
      }
    }
    // The delimiter that ended this value also starts the next field, so it is carried over and
    // not skipped.
    b = next;
  }
  return f.result();
}

}  // namespace nox
}  // namespace qmx

// Reals to and from floating point and text; integers and fractions to text.
#include <string.h>

#include "wire/Data/xnlText.h"

namespace {

// hint -> factor: 10^(hint-14) for 0-21, 2^-(hint-22) for 22-30.
const double powHints[31] = {1e-14, 1e-13, 1e-12,  1e-11,   1e-10,    1e-9,      1e-8,      1e-7,
                             1e-6,  1e-5,  1e-4,   1e-3,    1e-2,     1e-1,      1.0,       1e1,
                             1e2,   1e3,   1e4,    1e5,     1e6,      1e7,       1.0,       0.5,
                             0.25,  0.125, 0.0625, 0.03125, 0.015625, 0.0078125, 0.00390625};
const double powHintsEx[31] = {1e14, 1e13, 1e12, 1e11, 1e10, 1e9,  1e8,  1e7,   1e6,  1e5,  1e4,
                               1e3,  1e2,  1e1,  1.0,  1e-1, 1e-2, 1e-3, 1e-4,  1e-5, 1e-6, 1e-7,
                               1.0,  2.0,  4.0,  8.0,  16.0, 32.0, 64.0, 128.0, 256.0};

const uint32_t _xnl_numeratorMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
// "/1" to "/256", reversed so that they can be copied backwards.
const char* const _xnl_denominator[9] = {"1/",  "2/",  "4/",   "8/",  "61/",
                                         "23/", "46/", "821/", "652/"};

constexpr int32_t MAX_INT32DIV10 = 214748364;
constexpr int64_t MAX_INT64DIV10 = 922337203685477580LL;
constexpr uint64_t MAX_UINT64DIV10 = 1844674407370955161ULL;

// A cursor over [p, end); end null means zero-terminated.
struct Cur {
  const char* p;
  const char* end;
  bool atEnd() const { return (end != nullptr && p >= end) || *p == 0; }
  char peek() const { return atEnd() ? 0 : *p; }
  bool isDigit() const {
    char c = peek();
    return c >= '0' && c <= '9';
  }
};

// Reads a decimal run under the 32-bit limit; stops at a digit that would
// overflow.
uint32_t readSmall(Cur* c) {
  int64_t v = 0;
  while (c->isDigit()) {
    int d = *c->p - '0';
    if (v > MAX_INT32DIV10 || v * 10 + d > INT32_MAX) break;
    v = v * 10 + d;
    ++c->p;
  }
  return static_cast<uint32_t>(v);
}

struct Parsed {
  bool blank;
  int hint;
  // Unsigned magnitude; the caller applies the sign and checks its range.
  uint64_t mantissa;
  bool negative;
};

// The common reader of xnl_storeal32/64. `wide` selects the 64-bit limits.
int parseReal(const char* text, const char* end, bool wide, Parsed* out) {
  const uint64_t intMax = wide ? static_cast<uint64_t>(INT64_MAX) : INT32_MAX;
  const uint64_t intDiv10 = wide ? static_cast<uint64_t>(MAX_INT64DIV10) : MAX_INT32DIV10;
  const uint64_t decMax = wide ? UINT64_MAX : INT32_MAX;
  const uint64_t decDiv10 = wide ? MAX_UINT64DIV10 : MAX_INT32DIV10;
  *out = Parsed{false, 0, 0, false};
  Cur c{text, end};
  while (c.peek() == ' ') ++c.p;
  if (c.atEnd()) {
    out->blank = true;
    return LYNX_RET_SUCCESS;
  }
  if (c.peek() == '+') {
    Cur n{c.p + 1, end};
    if (n.peek() == '0') {
      Cur nn{n.p + 1, end};
      if (nn.atEnd()) {
        out->blank = true;
        return LYNX_RET_SUCCESS;
      }
    }
  }
  if (c.peek() == '+' || c.peek() == '-') {
    out->negative = c.peek() == '-';
    ++c.p;
    if (c.atEnd()) {
      out->blank = true;
      out->negative = false;
      return LYNX_RET_SUCCESS;
    }
  }
  auto fits = [](uint64_t m, int d, uint64_t div10, uint64_t max) {
    return m <= div10 && m * 10 <= max - static_cast<uint64_t>(d);
  };
  uint64_t m = 0, beforeRun = 0;
  int zeros = 0, digits = 0;
  bool overflowed = false;
  while (c.isDigit()) {
    int d = *c.p - '0';
    if (!fits(m, d, intDiv10, intMax)) {
      overflowed = true;
      break;
    }
    if (d == 0) {
      if (zeros == 0) beforeRun = m;
      ++zeros;
    } else {
      zeros = 0;
    }
    m = m * 10 + static_cast<uint64_t>(d);
    ++c.p;
    ++digits;
  }
  auto endOfText = [&]() {
    if (zeros == 0) {
      out->hint = 14;
      out->mantissa = m;
      return LYNX_RET_SUCCESS;
    }
    uint64_t v = beforeRun;
    int n = zeros;
    while (n > 7) {
      if (v > intDiv10) return LYNX_RET_INVALID_DATA;
      v *= 10;
      --n;
    }
    out->hint = 14 + n;
    out->mantissa = v;
    return LYNX_RET_SUCCESS;
  };
  auto fraction = [&](uint64_t whole, bool withWhole) {
    uint32_t num = 0;
    if (withWhole) {
      num = readSmall(&c);
      if (c.atEnd()) return LYNX_RET_INVALID_DATA;
    } else {
      num = static_cast<uint32_t>(whole);
    }
    if (c.peek() != '/') return LYNX_RET_INVALID_DATA;
    ++c.p;
    uint32_t den = readSmall(&c);
    int hint = _xnl_SetFractionHint(den);
    out->hint = hint;
    if (hint == 0) return LYNX_RET_INVALID_DATA;
    uint64_t v = withWhole ? whole * den + num : num;
    // whole * den + num can pass the mantissa's range: refuse, do not wrap.
    if (withWhole && (whole > intMax / den || v > intMax)) return LYNX_RET_INVALID_DATA;
    out->mantissa = v;
    return LYNX_RET_SUCCESS;
  };

  if (overflowed) {
    if (*c.p != '0') return LYNX_RET_INVALID_DATA;
    if (zeros == 0) beforeRun = m;
    while (c.peek() == '0') {
      ++zeros;
      ++c.p;
    }
    if (!c.atEnd() && c.peek() != '.') return LYNX_RET_INVALID_DATA;
    return endOfText();
  }
  if (c.atEnd()) {
    if (digits == 0) return LYNX_RET_INVALID_DATA;
    return endOfText();
  }
  char next = c.peek();
  if (next == '.') {
    ++c.p;
    int dec = 0;
    while (c.isDigit()) {
      int d = *c.p - '0';
      if (!fits(m, d, decDiv10, decMax)) break;
      m = m * 10 + static_cast<uint64_t>(d);
      ++c.p;
      ++dec;
    }
    if (digits == 0 && dec == 0) return LYNX_RET_INVALID_DATA;
    if (dec <= 14) {
      out->hint = 14 - dec;
    } else if (!wide && dec >= 24) {
      m = 0;
      out->hint = 0;
    } else {
      // More than 33 decimals make the divisor pass 64 bits: the value is 0.
      uint64_t div = 1;
      bool tooBig = false;
      for (int i = 0; i < dec - 14; ++i) {
        if (div > UINT64_MAX / 10) {
          tooBig = true;
          break;
        }
        div *= 10;
      }
      m = tooBig ? 0 : m / div;
      out->hint = 0;
    }
    if (m > intMax) return LYNX_RET_INVALID_DATA;
    out->mantissa = m;
    return LYNX_RET_SUCCESS;
  }
  if (digits == 0) return LYNX_RET_INVALID_DATA;
  if (next == ' ') {
    while (c.peek() == ' ') ++c.p;
    if (c.atEnd()) {
      out->hint = 14;
      out->mantissa = m;
      return LYNX_RET_SUCCESS;
    }
    if (!c.isDigit()) return LYNX_RET_INVALID_DATA;
    return fraction(m, true);
  }
  if (next == '/') {
    if (m > INT32_MAX) return LYNX_RET_INVALID_DATA;
    return fraction(m, false);
  }
  return LYNX_RET_INVALID_DATA;
}

template <typename Real, typename M>
int storeReal(Real* real, const char* text, const char* end, bool wide) {
  Parsed p;
  int r = parseReal(text, end, wide, &p);
  if (p.blank) {
    real->isBlank = 1;
    real->hint = 0;
    real->value = 0;
    return LYNX_RET_SUCCESS;
  }
  real->isBlank = 0;
  if (r != LYNX_RET_SUCCESS) {
    if (p.hint == 0) real->hint = 0;
    return r;
  }
  real->hint = static_cast<uint8_t>(p.hint);
  M v = static_cast<M>(p.mantissa);
  real->value = p.negative ? static_cast<M>(-v) : v;
  return LYNX_RET_SUCCESS;
}

// Digits of v written backwards ending just before `end`.
char* digitsBack(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

int countDigits(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Integer text with options into a work area, then placed at the buffer's end.
char* placeText(char* buffer, int size, const char* text, int n) {
  if (buffer == nullptr || size < n + 1) return nullptr;
  char* start = buffer + size - (n + 1);
  memmove(start, text, static_cast<size_t>(n));
  start[n] = 0;
  return start;
}

// Integer text written backwards into the caller's buffer, zero byte last.
char* intText(char* buffer, int size, bool negative, uint64_t mag, const XnlTextOptions* o) {
  if (o == nullptr) o = &xnlDfltOpts;
  if (buffer == nullptr || size < 2) return nullptr;
  int sign = (mag != 0 && (negative || o->showPlus)) ? 1 : 0;
  int64_t len = countDigits(mag) + sign;
  if (mag != 0 && o->width > len) len = o->width;
  if (len + 1 > size) return nullptr;
  char* end = buffer + size - 1;
  *end = 0;
  char* p = digitsBack(end, mag);
  while (end - p < len - sign) *--p = '0';
  if (sign) *--p = negative ? '-' : '+';
  return p;
}

uint64_t magnitude(int64_t v) {
  return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
}

// Real text into a work area ending at `end`; returns the start, or null for a
// hint without a text form.
char* realText(char* end, bool isBlank, uint8_t hint, int64_t mantissa, const XnlTextOptions* o) {
  if (o == nullptr) o = &xnlDfltOpts;
  char* p = end;
  if (isBlank) return p;
  if (hint > 30) return nullptr;
  uint64_t m = magnitude(mantissa);
  if (hint >= 22) {
    p -= xnlUI64tofractions(p, static_cast<uint8_t>(hint - 22), m);
    if (m == 0) *--p = '0';
  } else if (hint <= 13) {
    int d = 14 - hint;
    int nd = countDigits(m);
    if (nd > d) {
      uint64_t frac = 1;
      for (int i = 0; i < d; ++i) frac *= 10;
      char* q = digitsBack(p, m % frac);
      while (p - q < d) *--q = '0';
      *--q = '.';
      p = digitsBack(q, m / frac);
    } else {
      char* q = digitsBack(p, m);
      while (p - q < d) *--q = '0';
      *--q = '.';
      *--q = '0';
      p = q;
    }
  } else {
    if (m == 0) {
      *--p = '0';
    } else {
      for (int i = 0; i < hint - 14; ++i) *--p = '0';
      p = digitsBack(p, m);
    }
  }
  if (mantissa < 0)
    *--p = '-';
  else if (o->showPlus)
    *--p = '+';
  return p;
}

template <typename Real>
char* realTos(char* buffer, int size, const Real* real, const XnlTextOptions* o) {
  char work[64];
  char* end = work + sizeof work;
  char* p = realText(end, real->isBlank, real->hint, real->value, o);
  if (p == nullptr) return nullptr;
  return placeText(buffer, size, p, static_cast<int>(end - p));
}

template <typename Real>
int realToString(XnlBuffer* text, const Real* real) {
  char work[64];
  char* s = realTos(work, sizeof work, real, nullptr);
  if (s == nullptr) return LYNX_RET_INVALID_DATA;
  size_t n = strlen(s);
  if (n + 1 > text->length) return LYNX_RET_BUFFER_TOO_SMALL;
  memcpy(text->data, s, n + 1);
  text->length = static_cast<uint32_t>(n);
  return LYNX_RET_SUCCESS;
}

}  // namespace

const XnlTextOptions xnlDfltOpts = {0, 0};

int lynxDoubleToReal(XnlReal* real, const double* value, uint8_t hint) {
  if (hint > 30) return LYNX_RET_FAILURE;
  real->hint = hint;
  if (value == nullptr) {
    real->isBlank = 1;
    real->value = 0;
  } else {
    real->isBlank = 0;
    double d = *value * powHintsEx[hint];
    // Out-of-range doubles would make the conversion undefined; clamp them.
    real->value = d >= 9.2233720368547758e18    ? INT64_MAX
                  : d <= -9.2233720368547758e18 ? INT64_MIN
                  : d != d                      ? 0
                                                : static_cast<int64_t>(d);
  }
  return 0;
}

int lynxFloatToReal(XnlReal32* real, const float* value, uint8_t hint) {
  if (hint > 30) return LYNX_RET_FAILURE;
  real->hint = hint;
  if (value == nullptr) {
    real->isBlank = 1;
    real->value = 0;
  } else {
    real->isBlank = 0;
    double d = static_cast<double>(*value) * powHintsEx[hint];
    real->value = d >= 2147483647.0    ? INT32_MAX
                  : d <= -2147483648.0 ? INT32_MIN
                  : d != d             ? 0
                                       : static_cast<int32_t>(d);
  }
  return 0;
}

int lynxRealToDouble(double* out, XnlReal real) {
  if (real.isBlank || real.hint > 30) return LYNX_RET_FAILURE;
  *out = static_cast<double>(real.value) * powHints[real.hint];
  return 0;
}

int lynxRealToFloat(float* out, XnlReal32 real) {
  if (real.isBlank || real.hint > 30) return LYNX_RET_FAILURE;
  *out = static_cast<float>(static_cast<double>(real.value) * powHints[real.hint]);
  return 0;
}

int xnl_storeal32(XnlReal32* real, const char* text) {
  return storeReal<XnlReal32, int32_t>(real, text, nullptr, false);
}
int xnl_storeal64(XnlReal* real, const char* text) {
  return storeReal<XnlReal, int64_t>(real, text, nullptr, true);
}
int xnl_storeal32_size(XnlReal32* real, const char* text, const char* end) {
  return storeReal<XnlReal32, int32_t>(real, text, end, false);
}
int xnl_storeal64_size(XnlReal* real, const char* text, const char* end) {
  return storeReal<XnlReal, int64_t>(real, text, end, true);
}

int lynxNumericStringToReal32(XnlReal32* real, const XnlBuffer* text) {
  static const char kEmpty[1] = {0};
  const char* p = text->length ? text->data : kEmpty;
  return xnl_storeal32_size(real, p, p + text->length);
}

int lynxNumericStringToReal64(XnlReal* real, const XnlBuffer* text) {
  static const char kEmpty[1] = {0};
  const char* p = text->length ? text->data : kEmpty;
  return xnl_storeal64_size(real, p, p + text->length);
}

int lynxNumericStringToFloat(float* out, const XnlBuffer* text) {
  XnlReal32 r;
  int rc = lynxNumericStringToReal32(&r, text);
  if (rc != 0) return rc;
  *out = r.isBlank ? 0.0f : static_cast<float>(r.value * powHints[r.hint]);
  return 0;
}

int lynxNumericStringToDouble(double* out, const XnlBuffer* text) {
  XnlReal r;
  int rc = lynxNumericStringToReal64(&r, text);
  if (rc != 0) return rc;
  *out = r.isBlank ? 0.0 : static_cast<double>(r.value) * powHints[r.hint];
  return 0;
}

int _xnl_SetFractionHint(uint32_t denominator) {
  for (int k = 0; k <= 8; ++k)
    if (denominator == (1u << k)) return 22 + k;
  return 0;
}

char* xnlItos(char* b, int size, int32_t v) { return xnlItosOpts(b, size, v, nullptr); }
char* xnlUItos(char* b, int size, uint32_t v) { return xnlUItosOpts(b, size, v, nullptr); }
char* xnlI64tos(char* b, int size, int64_t v) { return xnlI64tosOpts(b, size, v, nullptr); }
char* xnlUI64tos(char* b, int size, uint64_t v) { return xnlUI64tosOpts(b, size, v, nullptr); }
char* xnlItosOpts(char* b, int size, int32_t v, const XnlTextOptions* o) {
  return intText(b, size, v < 0, magnitude(v), o);
}
char* xnlUItosOpts(char* b, int size, uint32_t v, const XnlTextOptions* o) {
  return intText(b, size, false, v, o);
}
char* xnlI64tosOpts(char* b, int size, int64_t v, const XnlTextOptions* o) {
  return intText(b, size, v < 0, magnitude(v), o);
}
char* xnlUI64tosOpts(char* b, int size, uint64_t v, const XnlTextOptions* o) {
  return intText(b, size, false, v, o);
}

char* xnlReal32tosOpts(char* b, int size, const XnlReal32* r, const XnlTextOptions* o) {
  return realTos(b, size, r, o);
}
char* xnlReal64tosOpts(char* b, int size, const XnlReal* r, const XnlTextOptions* o) {
  return realTos(b, size, r, o);
}

int lynxReal32ToString(XnlBuffer* text, const XnlReal32* real) { return realToString(text, real); }
int lynxReal64ToString(XnlBuffer* text, const XnlReal* real) { return realToString(text, real); }

int xnlUI64tofractions(char* end, uint8_t k, uint64_t value) {
  if (k > 8) return 0;  // only 1/2^0 to 1/2^8 have a text
  char* p = end;
  if (k == 0) return UI64tos(value, end);
  uint64_t whole = value >> k;
  uint64_t num = value & _xnl_numeratorMask[k];
  if (num == 0) return UI64tos(whole, end);
  const char* den = _xnl_denominator[k];
  for (const char* d = den; *d; ++d) *--p = *d;
  p -= UI64tos(num, p);
  if (whole != 0) {
    *--p = ' ';
    p -= UI64tos(whole, p);
  }
  return static_cast<int>(end - p);
}

int xnlUI32tofractions(char* end, uint8_t k, uint32_t value) {
  return xnlUI64tofractions(end, k, value);
}

int UI64tos(uint64_t value, char* end) {
  if (value == 0) return 0;
  return static_cast<int>(end - digitsBack(end, value));
}

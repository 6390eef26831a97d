#include "busmsg/runtime/NoxStr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmx {
namespace nox {

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared front of the bounded parsers: whitespace, sign, optional hex prefix.
struct NumStart {
  const char* p;
  const char* limit;
  bool negative;
};

NumStart numStart(const char* text, unsigned long length, bool hex) {
  NumStart s{text, text + length, false};
  while (s.p < s.limit && (*s.p == '\t' || *s.p == '\n' || *s.p == '\r' || *s.p == ' ')) ++s.p;
  if (s.p < s.limit && (*s.p == '-' || *s.p == '+')) {
    s.negative = *s.p == '-';
    ++s.p;
  }
  if (hex && s.limit - s.p >= 2 && s.p[0] == '0' && (s.p[1] == 'x' || s.p[1] == 'X')) s.p += 2;
  return s;
}

int digitAt(const NumStart& s, const char* p, int base) {
  if (p >= s.limit || *p == '\0') return -1;
  int d = base == 16 ? hexValue(*p) : (isDigit(*p) ? *p - '0' : -1);
  return d;
}

const char* skipDigits(const NumStart& s, const char* p, int base) {
  while (digitAt(s, p, base) >= 0) ++p;
  return p;
}

void setEnd(char** end, const char* p) {
  if (end) *end = const_cast<char*>(p);
}

// Reads an unsigned magnitude; returns false on overflow past `max`.
bool readMagnitude(NumStart& s, int base, uint64_t max, uint64_t* out) {
  uint64_t v = 0;
  int d;
  while ((d = digitAt(s, s.p, base)) >= 0) {
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      s.p = skipDigits(s, s.p, base);
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    ++s.p;
  }
  *out = v;
  return true;
}

template <typename S>
S signedParse(const char* text, unsigned long length, char** end, S minV, S maxV) {
  if (!text) {
    setEnd(end, text);
    return 0;
  }
  NumStart s = numStart(text, length, false);
  uint64_t limit = s.negative ? static_cast<uint64_t>(maxV) + 1 : static_cast<uint64_t>(maxV);
  uint64_t v = 0;
  bool ok = readMagnitude(s, 10, limit, &v);
  setEnd(end, s.p);
  if (!ok) {
    errno = ERANGE;
    return s.negative ? minV : maxV;
  }
  if (s.negative) return v == limit ? minV : static_cast<S>(-static_cast<S>(v));
  return static_cast<S>(v);
}

template <typename U>
U unsignedParse(const char* text, unsigned long length, char** end, bool hex) {
  if (!text) {
    setEnd(end, text);
    return 0;
  }
  NumStart s = numStart(text, length, hex);
  uint64_t v = 0;
  bool ok = readMagnitude(s, hex ? 16 : 10, static_cast<U>(~static_cast<U>(0)), &v);
  setEnd(end, s.p);
  if (!ok) {
    errno = ERANGE;
    return s.negative ? static_cast<U>(1) : static_cast<U>(~static_cast<U>(0));
  }
  U u = static_cast<U>(v);
  return s.negative ? static_cast<U>(-u) : u;
}

// --- time-text parser ---------------------------------------------------

const char* const kDays[] = {"sun", "mon", "tues", "wed", "thu", "fri", "sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

const char* skipWhite(const char* p) {
  while (*p && isWhite(*p)) ++p;
  return p;
}

// The platform's decimal conversion, then past the digits that follow.
const char* readNumber(const char* p, int* out) {
  *out = atoi(p);
  while (isDigit(*p)) ++p;
  return p;
}

// Word starting at p (up to white space) begins with `name`, ignoring case.
bool wordBeginsWith(const char* p, const char* name) {
  size_t n = strlen(name);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\0' || isWhite(p[i]) || lower(p[i]) != name[i]) return false;
  }
  return true;
}

const char* matchName(const char* p, const char* const* names, int count, int* field) {
  for (int i = 0; i < count; ++i)
    if (wordBeginsWith(p, names[i])) *field = i;
  for (int i = 0; i < 3 && *p; ++i) ++p;
  return p;
}

// Reads `count` numbers separated by one character each into `fields`.
const char* readNumbers(const char* p, int* const* fields, const int* adjust, int count) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (*p == '\0') return p;
      ++p;  // exactly one separator, whatever it is
    }
    int v;
    p = readNumber(p, &v);
    *fields[i] = v + adjust[i];
    if (*p == '\0') return p;
  }
  return p;
}

const char* meridian(const char* p, struct tm* tm) {
  p = skipWhite(p);
  if (wordBeginsWith(p, "pm")) {
    if (tm->tm_hour < 12) tm->tm_hour += 12;
    p += 2;
  } else if (wordBeginsWith(p, "am")) {
    if (tm->tm_hour == 12) tm->tm_hour = 0;
    p += 2;
  }
  return p;
}

const char* timeHMS(const char* p, struct tm* tm) {
  int* f[] = {&tm->tm_hour, &tm->tm_min, &tm->tm_sec};
  const int adj[] = {0, 0, 0};
  return readNumbers(p, f, adj, 3);
}

const char* dateMDY(const char* p, struct tm* tm) {
  int* f[] = {&tm->tm_mon, &tm->tm_mday, &tm->tm_year};
  const int adj[] = {-1, 0, 0};
  return readNumbers(p, f, adj, 3);
}

}  // namespace

int nox_strip_blanks(const char* src, char* dst) {
  if (!dst) return 0;
  if (!src) {
    dst[0] = '\0';
    return 0;
  }
  while (*src && isWhite(*src)) ++src;
  size_t n = strlen(src);
  while (n > 0 && isWhite(src[n - 1])) --n;
  memmove(dst, src, n);
  dst[n] = '\0';
  return 0;
}

char* nox_strenv(char* dst, size_t dstSize, const char* src, bool* truncated) {
  if (truncated) *truncated = false;
  if (!dst) return nullptr;
  if (dstSize == 0) {
    if (truncated) *truncated = true;
    return dst;
  }
  size_t out = 0;
  bool cut = false;
  auto put = [&](const char* s, size_t n) {
    size_t room = dstSize - 1 - out;
    if (n > room) {
      n = room;
      cut = true;
    }
    memcpy(dst + out, s, n);
    out += n;
  };
  const char* p = src ? src : "";
  while (*p) {
    if (*p != '$') {
      put(p++, 1);
      continue;
    }
    ++p;
    if (*p == '$') {
      put(p++, 1);
      continue;
    }
    const char* name = p;
    while (isNameChar(*p)) ++p;
    size_t len = static_cast<size_t>(p - name);
    if (len == 0 || len > 1023) continue;
    char buf[1024];
    memcpy(buf, name, len);
    buf[len] = '\0';
    const char* value = getenv(buf);
    if (value) put(value, strlen(value));
  }
  dst[out] = '\0';
  if (truncated) *truncated = cut;
  return dst;
}

char* nox_strrpbrk(const char* s, const char* set) {
  if (!s || !set || !*s || !*set) return nullptr;
  for (size_t i = strlen(s); i-- > 0;)
    if (strchr(set, s[i])) return const_cast<char*>(s + i);
  return nullptr;
}

int32_t nox_strntol(const char* text, unsigned long length, char** end) {
  return signedParse<int32_t>(text, length, end, INT32_MIN, INT32_MAX);
}

int64_t nox_strntoll(const char* text, unsigned long length, char** end) {
  return signedParse<int64_t>(text, length, end, INT64_MIN, INT64_MAX);
}

uint32_t nox_strntoul(const char* text, unsigned long length, char** end) {
  return unsignedParse<uint32_t>(text, length, end, false);
}

uint32_t nox_strntoux(const char* text, unsigned long length, char** end) {
  return unsignedParse<uint32_t>(text, length, end, true);
}

uint64_t nox_strntoull(const char* text, unsigned long length, char** end) {
  return unsignedParse<uint64_t>(text, length, end, false);
}

const char* nox_strptime(const char* text, const char* format, struct tm* tm) {
  if (!text || !format || !tm) return text;
  const char* p = text;
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      if (*p != *f) return p;  // ordinary character that does not match: stop
      ++p;
      ++f;
      continue;
    }
    ++f;
    char c = *f;
    if (c == '\0') break;
    int v;
    switch (c) {
      case '%':
        if (*p == '%') ++p;
        break;
      case 'A':
      case 'a':
        p = matchName(p, kDays, 7, &tm->tm_wday);
        break;
      case 'B':
      case 'b':
      case 'h':
        p = matchName(p, kMonths, 12, &tm->tm_mon);
        break;
      case 'D':
      case 'x':
        p = dateMDY(p, tm);
        break;
      case 'C':
      case 'c':
        p = dateMDY(p, tm);
        p = skipWhite(p);
        p = timeHMS(p, tm);
        p = meridian(p, tm);
        break;
      case 'H':
      case 'k':
      case 'I':
      case 'l':
        p = readNumber(p, &tm->tm_hour);
        break;
      case 'M':
        p = readNumber(p, &tm->tm_min);
        break;
      case 'S':
        p = readNumber(p, &tm->tm_sec);
        break;
      case 'R': {
        int* fl[] = {&tm->tm_hour, &tm->tm_min};
        const int adj[] = {0, 0};
        p = readNumbers(p, fl, adj, 2);
        break;
      }
      case 'T':
        p = timeHMS(p, tm);
        break;
      case 'r':
      case 'X':
        p = timeHMS(p, tm);
        p = meridian(p, tm);
        break;
      case 'p':
        p = meridian(p, tm);
        break;
      case 'Y':
        p = readNumber(p, &v);
        tm->tm_year = v - 1900;
        break;
      case 'y':
        p = readNumber(p, &tm->tm_year);
        break;
      case 'd':
      case 'e':
        p = readNumber(p, &tm->tm_mday);
        break;
      case 'j':
        p = readNumber(p, &tm->tm_yday);
        break;
      case 'm':
        p = readNumber(p, &v);
        tm->tm_mon = v - 1;
        break;
      default:
        break;
    }
    ++f;
    while (*f && isWhite(*f)) ++f;
    p = skipWhite(p);
  }
  return p;
}

int nox_get_hostid() {
  // The platform's host identifier stands in for the hardware serial; it
  // needs no privilege.
  char buf[128];
  snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(gethostid())));
  return static_cast<int>(static_cast<uint32_t>(strtoul(buf, nullptr, 10)));
}

}  // namespace nox
}  // namespace qmx

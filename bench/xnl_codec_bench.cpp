// Wire codec against a hand-written loop doing the same work, in the same run.
//
// Cases: (a) a field-list update of 20 mixed fields (~150 bytes); (b) a
// 200-field image with standard entries and with set data; (c) a map of 1,000
// field-list entries, each encoded in place; and a 4 KB buffer field against a
// memcpy of the same output. The baselines write and read the same
// "id + length + bytes" layout by hand, with the same room test per field and
// the same fields decoded; a memcpy of each output is shown as the floor. Every
// loop is checked to allocate nothing. The last lines give each ratio as the
// median (min-max) over repetitions.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "wire/Data/xnl.h"

// Allocation counter: the codec paths must allocate nothing. Every malloc of
// the process (operator new included) passes through here.
static std::atomic<long> g_allocs{0};
// This is glibc's own entry to its allocator. The replacement below needs it because calling
// malloc there would recurse. Since the memory still comes from glibc's heap, the stock free can
// release it.
extern "C" void* __libc_malloc(size_t n);
extern "C" void* malloc(size_t n) {
  // Relaxed order is enough because the counter publishes no other data; compare() only takes
  // differences of it.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

// One field of the fixtures: its id, type and value.
struct Field {
  int16_t id;
  uint8_t type;
  // Holds both the unsigned and the signed integer cases; readers cast it back according to type.
  int64_t i;
  XnlReal r;
  XnlDate d;
  XnlTime t;
  // Points at static text and is not owned, so copying a Field is cheap. slen stays 0 for the
  // other types, and the room tests rely on that when they add it to a fixed margin.
  const char* s;
  uint32_t slen;
};

// Gives ids 1 to n and cycles through six types by position. Equal n gives equal fields, so
// encoders and decoders can share one list as their schema.
std::vector<Field> makeFields(int n) {
  static const char* kText[] = {"VOD.L", "Vodafone Group", "GBp", "LSE"};
  std::vector<Field> f;
  for (int k = 0; k < n; ++k) {
    Field x{};
    x.id = static_cast<int16_t>(k + 1);
    switch (k % 6) {
      case 0:
        x.type = LYNX_DT_REAL64;
        // For up to 200 fields the largest value is 10000 + 198 * 37 = 17326, so every mantissa
        // fits two signed bytes.
        x.r = XnlReal{0, 12, 10000 + k * 37};
        break;
      case 1:
        x.type = LYNX_DT_UINT64;
        // The width grows along the list: k = 1 gives 1007 in two bytes, k = 67 gives 67007 in
        // three.
        x.i = 1000 * k + 7;
        break;
      case 2:
        x.type = LYNX_DT_INT32;
        // Negative values exercise sign extension: k = 2 gives -10 in one byte, k = 26 gives -130
        // in two.
        x.i = -5 * k;
        break;
      case 3:
        x.type = LYNX_DT_ASCII_STRING;
        // k is odd in this branch, so the texts alternate between "LSE" (k = 3) and "Vodafone
        // Group" (k = 9).
        x.s = kText[k % 4];
        x.slen = static_cast<uint32_t>(strlen(x.s));
        break;
      case 4:
        x.type = LYNX_DT_DATE;
        x.d = XnlDate{14, 12, 2026};
        break;
      default:
        x.type = LYNX_DT_TIME;
        // Nonzero seconds with zero milliseconds select the three-byte time form, which is also
        // the size used in set data.
        x.t = XnlTime{16, static_cast<uint8_t>(k % 60), 5, 0};
        break;
    }
    f.push_back(x);
  }
  return f;
}

// ---------------------------------------------------------------------------
// The hand-written baseline: the same bytes, the same room test per field.

inline unsigned sw(int64_t v) {
  // Finds the fewest bytes whose two's complement range holds v: 127 and -128 take one, 128 takes
  // two because one byte would read back as negative. Stopping at 8 keeps the shifts inside 64
  // bits.
  unsigned n = 1;
  while (n < 8 && !(v >= -(int64_t{1} << (8 * n - 1)) && v < (int64_t{1} << (8 * n - 1)))) ++n;
  return n;
}
inline unsigned uw(uint64_t v) {
  // Starting at 1 gives zero one byte; 255 also takes one and 256 takes two. n < 8 must be tested
  // first, since a shift by 64 is undefined.
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n))) ++n;
  return n;
}
// Writes the low n bytes of v, highest first, and drops the rest, so n must come from a width that
// holds the value. 1007 in two bytes becomes 03 EF; a negative number cast to unsigned keeps its
// two's complement bytes, so -10 in one byte is F6.
inline void be(char* p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}

// Writes one value's length and content; false without room.
inline char* handValue(char* p, char* end, const Field& f) {
  // Ten bytes is the largest fixed form: length, hint and an eight-byte mantissa. One test
  // therefore covers every branch, at the price of refusing a short value that would just fit at
  // the very end.
  if (end - p < 10 + static_cast<long>(f.slen)) return nullptr;
  switch (f.type) {
    case LYNX_DT_REAL64: {
      // The length counts the hint byte as well as the mantissa: hint 12 with value 10000 becomes
      // 03 0C 27 10.
      unsigned n = sw(f.r.value);
      p[0] = static_cast<char>(n + 1);
      p[1] = static_cast<char>(f.r.hint);
      be(p + 2, static_cast<uint64_t>(f.r.value), n);
      return p + 2 + n;
    }
    case LYNX_DT_UINT64: {
      unsigned n = uw(static_cast<uint64_t>(f.i));
      p[0] = static_cast<char>(n);
      be(p + 1, static_cast<uint64_t>(f.i), n);
      return p + 1 + n;
    }
    case LYNX_DT_INT32: {
      unsigned n = sw(f.i);
      p[0] = static_cast<char>(n);
      be(p + 1, static_cast<uint64_t>(f.i), n);
      return p + 1 + n;
    }
    case LYNX_DT_ASCII_STRING:
      // A single length byte is enough because the fixture's longest text has 14 characters.
      p[0] = static_cast<char>(f.slen);
      memcpy(p + 1, f.s, f.slen);
      return p + 1 + f.slen;
    case LYNX_DT_DATE:
      // Day, month and a two-byte year: 14, 12, 2026 becomes 04 0E 0C 07 EA.
      p[0] = 4;
      p[1] = static_cast<char>(f.d.day);
      p[2] = static_cast<char>(f.d.month);
      be(p + 3, f.d.year, 2);
      return p + 5;
    default: {
      // Picks the shortest form that loses nothing: five bytes with milliseconds, three with
      // seconds, otherwise hour and minute only.
      unsigned n = f.t.millisecond ? 5 : f.t.second ? 3 : 2;
      p[0] = static_cast<char>(n);
      p[1] = static_cast<char>(f.t.hour);
      p[2] = static_cast<char>(f.t.minute);
      if (n >= 3) p[3] = static_cast<char>(f.t.second);
      if (n == 5) be(p + 4, f.t.millisecond, 2);
      return p + 1 + n;
    }
  }
}

// Returns the number of bytes written, or 0 when a field does not fit. The three header bytes are
// written without a test, so the caller must provide at least that much room.
size_t handEncodeList(char* buf, size_t room, const std::vector<Field>& fields) {
  char* p = buf;
  char* end = buf + room;
  *p++ = 0x08;
  // The two count bytes are skipped here and filled in after the last field.
  char* count = p;
  p += 2;
  for (const Field& f : fields) {
    // Covers only the id; handValue tests the room for the value itself.
    if (end - p < 2) return 0;
    be(p, static_cast<uint16_t>(f.id), 2);
    char* q = handValue(p + 2, end, f);
    if (!q) return 0;
    p = q;
  }
  be(count, fields.size(), 2);
  return static_cast<size_t>(p - buf);
}

// Reads every field and decodes its value by type; returns a checksum.
int64_t handDecodeList(const char* buf, size_t len, const std::vector<Field>& fields) {
  // Skips the flag byte and the two-byte count, so the input must be at least three bytes long.
  const char* p = buf + 3;
  const char* end = buf + len;
  int64_t sum = 0;
  size_t n = static_cast<uint8_t>(buf[1]) << 8 | static_cast<uint8_t>(buf[2]);
  for (size_t k = 0; k < n; ++k) {
    if (end - p < 3) return -1;
    int16_t id = static_cast<int16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
    unsigned l = static_cast<uint8_t>(p[2]);
    const char* v = p + 3;
    if (static_cast<size_t>(end - v) < l) return -1;
    // The wire carries no types, so they come from the fixture by position. The list must hold no
    // more entries than fields has.
    uint8_t type = fields[k].type;
    int64_t x = 0;
    if (type == LYNX_DT_ASCII_STRING) {
      // Only the length of a string enters the checksum, exactly as in codecValue, so neither
      // decoder is charged for reading the text.
      x = l;
    } else if (type == LYNX_DT_DATE || type == LYNX_DT_TIME) {
      for (unsigned i = 0; i < l; ++i) x = x * 31 + static_cast<uint8_t>(v[i]);
    } else {
      // Steps over the hint byte, leaving the mantissa in m and its size in ml.
      const char* m = type == LYNX_DT_REAL64 ? v + 1 : v;
      unsigned ml = type == LYNX_DT_REAL64 ? l - 1 : l;
      uint64_t u = 0;
      for (unsigned i = 0; i < ml; ++i) u = u << 8 | static_cast<uint8_t>(m[i]);
      // Sign extension: a lone F6 is first read as 246, and filling the upper 56 bits turns it
      // into -10. Eight-byte values are already complete, and ml < 8 also avoids a shift by 64.
      if (type != LYNX_DT_UINT64 && ml < 8 && (static_cast<uint8_t>(m[0]) & 0x80))
        u |= ~uint64_t{0} << (8 * ml);
      x = static_cast<int64_t>(u);
    }
    sum += id + x;
    p = v + l;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// The codec.

inline int codecField(XnlEncIterator* it, const Field& f) {
  XnlFieldEntry e{};
  e.fieldId = f.id;
  switch (f.type) {
    case LYNX_DT_REAL64:
      return lynxEncodeFieldListField(it, &e, f.type, &f.r);
    case LYNX_DT_UINT64: {
      // The encoder takes the value through an untyped-looking pointer plus a type code, so the
      // local must have exactly the width that code names; int32_t below is there for the same
      // reason.
      uint64_t u = static_cast<uint64_t>(f.i);
      return lynxEncodeFieldListField(it, &e, f.type, &u);
    }
    case LYNX_DT_INT32: {
      int32_t v = static_cast<int32_t>(f.i);
      return lynxEncodeFieldListField(it, &e, f.type, &v);
    }
    case LYNX_DT_ASCII_STRING: {
      // XnlBuffer has a non-const data pointer, hence the cast; the text behind it is constant and
      // must not be written through.
      XnlBuffer b{f.slen, const_cast<char*>(f.s)};
      return lynxEncodeFieldListField(it, &e, f.type, &b);
    }
    case LYNX_DT_DATE:
      return lynxEncodeFieldListField(it, &e, f.type, &f.d);
    default:
      return lynxEncodeFieldListField(it, &e, f.type, &f.t);
  }
}

// Opens the list, adds the fields in order and closes it. The closing call is made on both paths,
// with 0 after a failed field and 1 after success, and the size is read from curPos only once the
// list is closed.
size_t codecEncodeList(char* buf, size_t room, const std::vector<Field>& fields) {
  XnlBuffer b{static_cast<uint32_t>(room), buf};
  XnlEncIterator it{};
  XnlFieldList l{};
  l.flags = LYNX_FLF_HAS_STANDARD_DATA;
  if (lynxEncodeFieldListInit(&b, &l, &it, 0) != 0) return 0;
  for (const Field& f : fields)
    if (codecField(&it, f) != 0) {
      lynxEncodeFieldListComplete(&it, 0);
      return 0;
    }
  lynxEncodeFieldListComplete(&it, 1);
  return static_cast<size_t>(it.curPos - buf);
}

// Has to give the same number as the matching branch of handDecodeList, or the check before the
// timing fails: the mantissa without its hint, the integer value, the string length, or the date
// and time bytes folded by 31.
inline int64_t codecValue(uint8_t type, const XnlBuffer& v) {
  switch (type) {
    case LYNX_DT_REAL64: {
      XnlReal r;
      lynxDecodeReal64(&v, &r);
      return r.value;
    }
    case LYNX_DT_UINT64: {
      uint64_t u = 0;
      lynxDecodeUInt64(&v, &u);
      return static_cast<int64_t>(u);
    }
    case LYNX_DT_INT32: {
      int32_t i = 0;
      lynxDecodeInt32(&v, &i);
      return i;
    }
    case LYNX_DT_ASCII_STRING:
      return v.length;
    default: {
      int64_t x = 0;
      for (uint32_t i = 0; i < v.length; ++i) x = x * 31 + static_cast<uint8_t>(v.data[i]);
      return x;
    }
  }
}

// Returns -1 only if the list header is refused. The field loop ends on any nonzero result, so a
// list cut short shows up as a different checksum rather than as an error.
int64_t codecDecodeList(char* buf, size_t len, const std::vector<Field>& fields,
                        const XnlLocalFieldListSetDb* db = nullptr) {
  XnlBuffer b{static_cast<uint32_t>(len), buf};
  XnlDecIterator it{};
  XnlFieldList l{};
  if (lynxDecodeFieldList(&l, &it, nullptr, db, &b) != 0) return -1;
  XnlFieldEntry e;
  int64_t sum = 0;
  // Counts decoded fields to find each one's type, so the wire order must match fields.
  size_t k = 0;
  while (lynxDecodeField(&e, &it) == 0) sum += e.fieldId + codecValue(fields[k++].type, e.value);
  return sum;
}

// ---------------------------------------------------------------------------
// Set data: the image's values in their set forms, without ids.

struct SetImage {
  // def points into entries and db points at def, so the object refers to itself and must stay
  // where it was built; a copy would still point into the original.
  std::vector<XnlFieldSetDefEntry> entries;
  XnlFieldSetDef def{};
  XnlLocalFieldListSetDb db{};
  explicit SetImage(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
      // Each type here must pair with the call codecEncodeSet makes for the same field, since set
      // data carries neither ids nor types and is read purely by this definition.
      int t = f.type == LYNX_DT_REAL64   ? LYNX_DT_REAL64_RB
              : f.type == LYNX_DT_UINT64 ? LYNX_DT_UINT64_8
              : f.type == LYNX_DT_INT32  ? LYNX_DT_INT32_4
              : f.type == LYNX_DT_DATE   ? LYNX_DT_DATE_4
              : f.type == LYNX_DT_TIME   ? LYNX_DT_TIME_3
                                         : static_cast<int>(f.type);
      entries.push_back(XnlFieldSetDefEntry{f.id, static_cast<uint8_t>(t)});
    }
    // The pointer is taken after the loop because push_back may move the array. The count is
    // stored in one byte, so the set can have at most 255 entries; the image has 200.
    def = XnlFieldSetDef{0, static_cast<uint8_t>(entries.size()), entries.data(),
                         XnlBuffer{0, nullptr}};
    db.definitions[0] = &def;
  }
};

size_t codecEncodeSet(char* buf, size_t room, const std::vector<Field>& fields) {
  XnlBuffer b{static_cast<uint32_t>(room), buf};
  XnlEncIterator it{};
  XnlFieldList l{};
  // The standard-data flag is set although no standard entries follow, which is why handEncodeSet
  // ends with a two-byte zero count.
  l.flags = LYNX_FLF_HAS_SET_DATA | LYNX_FLF_HAS_STANDARD_DATA;
  if (lynxEncodeFieldListInit(&b, &l, &it, 0) != 0) return 0;
  int rc = 0;
  for (const Field& f : fields) {
    switch (f.type) {
      case LYNX_DT_REAL64:
        rc = lynxSetEncodeReal64_rb(&it, &f.r);
        break;
      case LYNX_DT_UINT64:
        rc = lynxSetEncodeUInt64_8(&it, static_cast<uint64_t>(f.i));
        break;
      case LYNX_DT_INT32:
        rc = lynxSetEncodeInt32_4(&it, static_cast<int32_t>(f.i));
        break;
      case LYNX_DT_ASCII_STRING: {
        XnlBuffer s{f.slen, const_cast<char*>(f.s)};
        rc = lynxSetEncodeString(&it, &s);
        break;
      }
      case LYNX_DT_DATE:
        rc = lynxSetEncodeDate_4(&it, &f.d);
        break;
      default:
        rc = lynxSetEncodeTime_3(&it, &f.t);
        break;
    }
    // Stops at the first failure; rc then tells both closing calls that the data is incomplete.
    if (rc) break;
  }
  // The set data has to be closed before the list around it. A failure in either step makes the
  // function return 0.
  int c = lynxEncodeFieldListSetDataComplete(&it, rc == 0);
  lynxEncodeFieldListComplete(&it, rc == 0 && c == 0);
  return rc || c ? 0 : static_cast<size_t>(it.curPos - buf);
}

size_t handEncodeSet(char* buf, size_t room, const std::vector<Field>& fields) {
  char* p = buf;
  char* end = buf + room;
  *p++ = 0x0A;
  // Reserves two bytes for the length of the set data, known only after the last value.
  char* len = p;
  p += 2;
  for (const Field& f : fields) {
    // Ten bytes plus the text covers every set form, the longest fixed one being a seven-byte
    // real.
    if (end - p < 10 + static_cast<long>(f.slen)) return 0;
    switch (f.type) {
      case LYNX_DT_REAL64: {
        int64_t m = f.r.value;
        // The index selects a mantissa of 2, 4 or 6 bytes and goes into the top two bits above the
        // hint. 10000 with hint 12 gives index 0 and bytes 0C 27 10; index 1 would make the first
        // byte 4C. Six bytes is the limit, so mantissas must fit 48 bits.
        unsigned i = m >= -32768 && m <= 32767 ? 0 : m >= INT32_MIN && m <= INT32_MAX ? 1 : 2;
        p[0] = static_cast<char>(i << 6 | f.r.hint);
        be(p + 1, static_cast<uint64_t>(m), 2 * (i + 1));
        p += 1 + 2 * (i + 1);
        break;
      }
      case LYNX_DT_UINT64:
        be(p, static_cast<uint64_t>(f.i), 8);
        p += 8;
        break;
      case LYNX_DT_INT32:
        be(p, static_cast<uint32_t>(f.i), 4);
        p += 4;
        break;
      case LYNX_DT_ASCII_STRING:
        p[0] = static_cast<char>(f.slen);
        memcpy(p + 1, f.s, f.slen);
        p += 1 + f.slen;
        break;
      case LYNX_DT_DATE:
        p[0] = static_cast<char>(f.d.day);
        p[1] = static_cast<char>(f.d.month);
        be(p + 2, f.d.year, 2);
        p += 4;
        break;
      default:
        p[0] = static_cast<char>(f.t.hour);
        p[1] = static_cast<char>(f.t.minute);
        p[2] = static_cast<char>(f.t.second);
        p += 3;
        break;
    }
  }
  // Counts only the values, without the flag and length bytes. For the 200-field image this is
  // 1045, written as 84 15: the top bit marks the two-byte form, leaving 15 bits for the length.
  size_t n = static_cast<size_t>(p - len - 2);
  len[0] = static_cast<char>(0x80 | n >> 8);
  len[1] = static_cast<char>(n);
  if (end - p < 2) return 0;
  // The empty standard part: a count of zero.
  p[0] = p[1] = 0;
  return static_cast<size_t>(p + 2 - buf);
}

// Walks the buffer by the types in fields, as no ids are stored, and folds each value's raw bytes.
// It ends after the last set value and does not read the closing count.
int64_t handDecodeSet(const char* buf, size_t len, const std::vector<Field>& fields) {
  const char* p = buf + 3;
  const char* end = buf + len;
  int64_t sum = 0;
  for (const Field& f : fields) {
    unsigned l;
    switch (f.type) {
      case LYNX_DT_REAL64:
        // Recovers the size from the top two bits: 0C gives 1 + 2 = 3 bytes, 4C gives 1 + 4 = 5.
        l = 1 + 2 * ((static_cast<uint8_t>(p[0]) >> 6) + 1);
        break;
      case LYNX_DT_UINT64:
        l = 8;
        break;
      case LYNX_DT_INT32:
      case LYNX_DT_DATE:
        l = 4;
        break;
      case LYNX_DT_ASCII_STRING:
        l = 1 + static_cast<uint8_t>(p[0]);
        break;
      default:
        l = 3;
        break;
    }
    if (static_cast<size_t>(end - p) < l) return -1;
    int64_t x = 0;
    for (unsigned i = 0; i < l; ++i) x = x * 31 + static_cast<uint8_t>(p[i]);
    sum += f.id + x;
    p += l;
  }
  return sum;
}

int64_t codecDecodeSet(char* buf, size_t len, const SetImage& img) {
  XnlBuffer b{static_cast<uint32_t>(len), buf};
  XnlDecIterator it{};
  XnlFieldList l{};
  if (lynxDecodeFieldList(&l, &it, nullptr, &img.db, &b) != 0) return -1;
  XnlFieldEntry e;
  int64_t sum = 0;
  while (lynxDecodeField(&e, &it) == 0) {
    int64_t x = 0;
    const char* p = e.value.data;
    uint32_t n = e.value.length;
    // setEntriesDecoded has already moved past the current field when the call returns, hence the
    // - 1.
    if (e.value.length && img.entries[it.setEntriesDecoded - 1].dataType == LYNX_DT_ASCII_STRING) {
      --p;  // the string's length byte is part of the hand baseline's bytes
      ++n;
    }
    for (uint32_t i = 0; i < n; ++i) x = x * 31 + static_cast<uint8_t>(p[i]);
    sum += e.fieldId + x;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// A map of 1,000 entries keyed by u32, each a 5-field list encoded in place.

constexpr int kMapEntries = 1000;

size_t codecEncodeMap(char* buf, size_t room, const std::vector<Field>& five) {
  XnlBuffer b{static_cast<uint32_t>(room), buf};
  XnlEncIterator it{};
  XnlMap m{};
  m.keyDataType = LYNX_DT_UINT32;
  m.dataFormat = 4;
  if (lynxEncodeMapInit(&b, &m, &it, 0, 0) != 0) return 0;
  XnlMapEntry e{};
  e.action = LYNX_MAP_A_ADD_ENTRY;
  for (uint32_t k = 0; k < kMapEntries; ++k) {
    if (lynxEncodeMapEntryInit(&it, &e, &k, 0) != 0) return 0;
    // A view of the rest of the output, starting where this entry's payload belongs. The inner
    // list is written straight into the map's buffer and nothing is copied afterwards.
    XnlBuffer inner{static_cast<uint32_t>(it.endPos - it.curPos), it.curPos};
    XnlEncIterator in{};
    XnlFieldList l{};
    l.flags = LYNX_FLF_HAS_STANDARD_DATA;
    int rc = lynxEncodeFieldListInit(&inner, &l, &in, 0);
    for (const Field& f : five)
      if (!rc) rc = codecField(&in, f);
    lynxEncodeFieldListComplete(&in, rc == 0);
    // The outer iterator does not see what the inner one wrote. Its position must be moved to the
    // end of the list before the entry is completed, or the payload would not be accounted for.
    it.curPos = in.curPos;
    if (lynxEncodeMapEntryComplete(&it, rc == 0) != 0 || rc) return 0;
  }
  lynxEncodeMapComplete(&it, 1);
  return static_cast<size_t>(it.curPos - buf);
}

size_t handEncodeMap(char* buf, size_t room, const std::vector<Field>& five) {
  char* p = buf;
  char* end = buf + room;
  p[0] = 0;
  p[1] = LYNX_DT_UINT32;
  p[2] = 4;
  char* count = p + 3;
  p += 5;
  for (uint32_t k = 0; k < kMapEntries; ++k) {
    // Keys below 1000 need at most two bytes, so action, key, payload length and list header take
    // at most 1 + 3 + 3 + 3 = 10 bytes. This also meets handEncodeList's need for header room.
    if (end - p < 12) return 0;
    *p++ = LYNX_MAP_A_ADD_ENTRY;
    unsigned n = uw(k);
    p[0] = static_cast<char>(n);
    be(p + 1, k, n);
    p += 1 + n;
    // The payload length is unknown until the list is written, so the three-byte form is reserved
    // at once and the payload never has to move. The five-field list takes 31 bytes, giving FE 00
    // 1F.
    char* len = p;
    p += 3;
    size_t inner = handEncodeList(p, static_cast<size_t>(end - p), five);
    if (!inner) return 0;
    p += inner;
    len[0] = static_cast<char>(0xFE);
    be(len + 1, inner, 2);
  }
  be(count, kMapEntries, 2);
  return static_cast<size_t>(p - buf);
}

int64_t codecDecodeMap(char* buf, size_t len, const std::vector<Field>& five) {
  XnlBuffer b{static_cast<uint32_t>(len), buf};
  XnlDecIterator it{};
  XnlMap m{};
  if (lynxDecodeMap(&m, &it, &b) != 0) return -1;
  XnlMapEntry e;
  int64_t sum = 0;
  while (lynxDecodeMapEntry(&e, &it) == 0) {
    uint32_t key = 0;
    lynxDecodeUInt32(&e.key, &key);
    // Decodes the payload where it lies in the map's buffer, and adds the key so that a wrong key
    // also changes the checksum.
    sum += key + codecDecodeList(e.payload.data, e.payload.length, five);
  }
  return sum;
}

int64_t handDecodeMap(const char* buf, size_t len, const std::vector<Field>& five) {
  const char* p = buf + 5;
  const char* end = buf + len;
  int64_t sum = 0;
  // Relies on the fixed entry count instead of the one in the header, so it only reads maps made
  // by the encoders above.
  for (int k = 0; k < kMapEntries; ++k) {
    if (end - p < 3) return -1;
    unsigned kl = static_cast<uint8_t>(p[1]);
    uint32_t key = 0;
    for (unsigned i = 0; i < kl; ++i) key = key << 8 | static_cast<uint8_t>(p[2 + i]);
    p += 2 + kl;
    // Assumes the three-byte length form and skips its FE marker.
    size_t pl = static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[2]);
    p += 3;
    if (static_cast<size_t>(end - p) < pl) return -1;
    sum += key + handDecodeList(p, pl, five);
    p += pl;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Measurement: interleaved repetitions, ratio per repetition.

double timeNs(const std::function<void()>& fn, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  // Both sides are called through std::function and so carry the same call overhead. The result is
  // the average time per call.
  for (int i = 0; i < iters; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         iters;
}

// An odd number, so the middle element after sorting is a true median.
constexpr int kReps = 15;

struct Ratio {
  std::string name;
  std::string baseline;
  // median, lo and hi describe the ratios of single repetitions, while codecNs and baseNs are
  // medians taken separately; dividing those two need not give median.
  double median, lo, hi, codecNs, baseNs;
  // Total over all timed codec runs, not per call; any value above 0 means the codec path
  // allocated.
  long allocs;
};
std::vector<Ratio> g_ratios;

void compare(const std::string& name, const std::function<void()>& codec,
             const std::function<void()>& base, const char* baseline = "hand-written") {
  // Doubles the batch until one codec run lasts about 2 ms, so clock resolution hardly matters. At
  // 500 ns per call it stops at 4096 calls. The baseline then runs the same number of calls.
  int iters = 1;
  while (timeNs(codec, iters) * iters < 2e6 && iters < (1 << 24)) iters *= 2;
  std::vector<double> r, cs, bs;
  r.reserve(kReps);
  cs.reserve(kReps);
  bs.reserve(kReps);
  long allocs = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    // The counter is read right around the codec run, so allocations by the baseline or by the
    // bookkeeping below are left out.
    long before = g_allocs.load();
    double c = timeNs(codec, iters);
    allocs += g_allocs.load() - before;
    // The baseline runs directly after the codec in each repetition, so slow drift such as a
    // change of clock speed affects both halves of a ratio alike.
    double b = timeNs(base, iters);
    r.push_back(c / b);
    cs.push_back(c);
    bs.push_back(b);
  }
  // Sorting comes after the ratios are formed, because it breaks the pairing between cs and bs.
  std::sort(r.begin(), r.end());
  std::sort(cs.begin(), cs.end());
  std::sort(bs.begin(), bs.end());
  g_ratios.push_back(Ratio{name, baseline, r[r.size() / 2], r.front(), r.back(), cs[cs.size() / 2],
                           bs[bs.size() / 2], allocs});
}

struct Fixture {
  std::vector<Field> upd = makeFields(20);
  std::vector<Field> img = makeFields(200);
  std::vector<Field> five = makeFields(5);
  // Built from img and therefore declared after it, as members are initialised in declaration
  // order.
  SetImage setImg{img};
  std::vector<char> out = std::vector<char>(1 << 20);
  std::vector<char> ref = std::vector<char>(1 << 20);
};

Fixture& fx() {
  // Built in place on first use and handed out by reference, which keeps setImg's internal
  // pointers valid.
  static Fixture f;
  return f;
}

void BM_Update20Encode(benchmark::State& s) {
  // DoNotOptimize keeps the result in use, so the compiler cannot drop the call.
  for (auto _ : s) benchmark::DoNotOptimize(codecEncodeList(fx().out.data(), 4096, fx().upd));
}
void BM_Update20EncodeHand(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(handEncodeList(fx().out.data(), 4096, fx().upd));
}
void BM_Image200SetEncode(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(codecEncodeSet(fx().out.data(), 1 << 16, fx().img));
}
void BM_Map1000Encode(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(codecEncodeMap(fx().out.data(), 1 << 20, fx().five));
}
BENCHMARK(BM_Update20Encode);
BENCHMARK(BM_Update20EncodeHand);
BENCHMARK(BM_Image200SetEncode);
BENCHMARK(BM_Map1000Encode)->Unit(benchmark::kMicrosecond);

// Each field-list, set and map case first proves that both encoders write identical bytes and both
// decoders reach the same checksum, and ends the process if not. Only then is it timed, so a ratio
// always compares equal work.
void runComparisons() {
  Fixture& f = fx();
  char* out = f.out.data();
  char* ref = f.ref.data();
  struct ListCase {
    const char* name;
    const std::vector<Field>* fields;
  };
  for (ListCase lc :
       {ListCase{"(a) update 20 fields", &f.upd}, ListCase{"(b) image 200 fields", &f.img}}) {
    const std::vector<Field>& fields = *lc.fields;
    size_t n = codecEncodeList(out, 1 << 16, fields);
    size_t h = handEncodeList(ref, 1 << 16, fields);
    // The test for 0 matters: if both encoders failed, the sizes would match and an empty memcmp
    // would pass.
    if (n == 0 || n != h || memcmp(out, ref, n) != 0) {
      printf("%s: the baseline does not write the codec's bytes\n", lc.name);
      exit(1);
    }
    if (codecDecodeList(out, n, fields) != handDecodeList(ref, n, fields)) {
      printf("%s: decoders disagree\n", lc.name);
      exit(1);
    }
    std::string base = std::string(lc.name) + " (" + std::to_string(n) + " bytes)";
    compare(
        base + " encode", [&] { benchmark::DoNotOptimize(codecEncodeList(out, 1 << 16, fields)); },
        [&] { benchmark::DoNotOptimize(handEncodeList(ref, 1 << 16, fields)); });
    // Decodes what the encode runs left in out and ref; they rewrote the same n bytes each time.
    // The lambdas capture by reference, which holds because compare() finishes with them before it
    // returns.
    compare(
        base + " decode", [&] { benchmark::DoNotOptimize(codecDecodeList(out, n, fields)); },
        [&] { benchmark::DoNotOptimize(handDecodeList(ref, n, fields)); });
    compare(
        base + " encode vs memcpy",
        [&] { benchmark::DoNotOptimize(codecEncodeList(out, 1 << 16, fields)); },
        [&] {
          memcpy(out, ref, n);
          // Makes the copied bytes count as observed, so the memcpy is not optimised away.
          benchmark::ClobberMemory();
        },
        "memcpy");
  }
  {
    size_t n = codecEncodeSet(out, 1 << 16, f.img);
    size_t h = handEncodeSet(ref, 1 << 16, f.img);
    if (n == 0 || n != h || memcmp(out, ref, n) != 0) {
      printf("set image: the baseline does not write the codec's bytes\n");
      exit(1);
    }
    if (codecDecodeSet(out, n, f.setImg) != handDecodeSet(ref, n, f.img)) {
      printf("set image: decoders disagree\n");
      exit(1);
    }
    std::string base = "(b) image 200 set-data fields (" + std::to_string(n) + " bytes)";
    compare(
        base + " encode", [&] { benchmark::DoNotOptimize(codecEncodeSet(out, 1 << 16, f.img)); },
        [&] { benchmark::DoNotOptimize(handEncodeSet(ref, 1 << 16, f.img)); });
    compare(
        base + " decode", [&] { benchmark::DoNotOptimize(codecDecodeSet(out, n, f.setImg)); },
        [&] { benchmark::DoNotOptimize(handDecodeSet(ref, n, f.img)); });
  }
  {
    size_t n = codecEncodeMap(out, 1 << 20, f.five);
    size_t h = handEncodeMap(ref, 1 << 20, f.five);
    if (n == 0 || n != h || memcmp(out, ref, n) != 0) {
      printf("map: the baseline does not write the codec's bytes\n");
      exit(1);
    }
    if (codecDecodeMap(out, n, f.five) != handDecodeMap(ref, n, f.five)) {
      printf("map: decoders disagree\n");
      exit(1);
    }
    std::string base = "(c) map 1000 entries in place (" + std::to_string(n) + " bytes)";
    compare(
        base + " encode", [&] { benchmark::DoNotOptimize(codecEncodeMap(out, 1 << 20, f.five)); },
        [&] { benchmark::DoNotOptimize(handEncodeMap(ref, 1 << 20, f.five)); });
    compare(
        base + " decode", [&] { benchmark::DoNotOptimize(codecDecodeMap(out, n, f.five)); },
        [&] { benchmark::DoNotOptimize(handDecodeMap(ref, n, f.five)); });
  }
  {
    // One 4 KB buffer field against a memcpy of the same output.
    static char big[4096];
    memset(big, 'x', sizeof big);
    auto enc = [&] {
      XnlBuffer b{1 << 16, out};
      XnlEncIterator it{};
      XnlFieldList l{};
      l.flags = LYNX_FLF_HAS_STANDARD_DATA;
      lynxEncodeFieldListInit(&b, &l, &it, 0);
      XnlFieldEntry e{};
      e.fieldId = 1;
      XnlBuffer v{sizeof big, big};
      lynxEncodeFieldListField(&it, &e, LYNX_DT_BUFFER, &v);
      lynxEncodeFieldListComplete(&it, 1);
      benchmark::DoNotOptimize(it.curPos);
      benchmark::ClobberMemory();
    };
    // List header, id, three-byte length and content: 3 + 2 + 3 + 4096 = 4104 bytes.
    size_t n = 3 + 2 + 3 + sizeof big;
    // One run outside the timing fills out, so that ref receives real output for the memcpy
    // baseline.
    enc();
    memcpy(ref, out, n);
    compare(
        "4 KB buffer field encode vs memcpy", enc,
        [&] {
          memcpy(out, ref, n);
          benchmark::ClobberMemory();
        },
        "memcpy");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the library has shut down and independently of its benchmark filter, so the ratios
  // are produced even when only some benchmarks were selected.
  runComparisons();
  printf("\n%-66s %10s %10s %7s\n", "case", "codec ns", "base ns", "allocs");
  for (const Ratio& r : g_ratios)
    printf("%-66s %10.0f %10.0f %7ld\n", r.name.c_str(), r.codecNs, r.baseNs, r.allocs);
  for (const Ratio& r : g_ratios)
    printf("ratio %s: %.3g (%.3g-%.3g) over %d repetitions [codec vs %s]\n", r.name.c_str(),
           r.median, r.lo, r.hi, kReps, r.baseline.c_str());
  return 0;
}

/*
 * Formats doubles as short text and builds, checks, compares and copies two forms of channel
 * address. NoxChannelAddrInet writes a fixed 12-byte record, while the cv_ functions work on
 * ChannelValue, whose first byte carries its own size and bounds the copies and comparisons.
 * cv_Create lays out the parts, and cv_CreateInet is a call to it. cv_UnpackCvChecked ends with
 * cv_QuickCheck, the same test cv_EquivCvs applies to both sides. No state is kept between calls.
 */
#include "busbase/NoxChannel.h"

#include <cstdio>
#include <cstring>

static size_t noxTrimF64(char* buf, size_t len) {
  // Without a point the zeros are integer digits: 100.5 cut to "100" by a 4-byte buffer must not
  // shrink to "1".
  if (!memchr(buf, '.', len)) return len;
  while (len > 1 && buf[len - 1] == '0') buf[--len] = '\0';
  if (len > 1 && buf[len - 1] == '.') buf[--len] = '\0';
  return len;
}

void NoxMsg_FormatF64(char* buf, double value) { NoxMsg_FormatF64(buf, NOX_F64_TEXT_MAX, value); }

size_t NoxMsg_FormatF64(char* buf, size_t size, double value) {
  if (!buf || size == 0) return 0;
  int n = snprintf(buf, size, "%.8f", value);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // snprintf reports the length of the uncut text. For 12.5 in 5 bytes it returns 11, but only
  // "12.5" is stored, so the length becomes 4.
  size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  return noxTrimF64(buf, len);
}

int NoxMemChr(const void* p, int ch, int count) {
  if (!p || count <= 0) return 0;
  return memchr(p, ch, static_cast<size_t>(count)) ? 1 : 0;
}

int NoxChannelAddrInet(unsigned char* out, int size, uint32_t addr, uint16_t port) {
  if (!out || size < NOX_CV_INET_SIZE) return -1;
  memset(out, 0, NOX_CV_INET_SIZE);
  out[NOX_CV_LENGTH] = NOX_CV_INET_SIZE;
  memcpy(out + NOX_CV_VALUE, &addr, 4);
  out[NOX_CV_PART_LENGTH] = 2;
  out[NOX_CV_PART_OFFSET] = 10;
  memcpy(out + 10, &port, 2);
  return NOX_CV_INET_SIZE;
}

// ---- Channel addresses --------------------------------------------------------------

int cv_Create(int kind, uint32_t selector, int lenA, const void* a, int lenB, const void* b,
              int lenC, const void* c, int wordsD, const uint32_t* d, ChannelValue* out) {
  if (!out || lenA < 0 || lenB < 0 || lenC < 0 || wordsD < 0) return -1;
  if ((lenA && !a) || (lenB && !b) || (lenC && !c) || (wordsD && !d)) return -1;
  int total = NOX_CV_HEADER_SIZE + lenA + lenB + lenC + 4 * wordsD;
  // The cap keeps the size, lengths and offsets within one byte each. The internet form gives 16 +
  // 2 + 1 + 4 = 23, with part offsets 16, 18, 19 and, for the empty part D, 23.
  if (total > NOX_CV_MAX_SIZE) return -1;
  uint8_t* p = out->bytes;
  memset(p, 0, NOX_CV_HEADER_SIZE);
  p[0] = static_cast<uint8_t>(total);
  p[1] = static_cast<uint8_t>(kind);
  memcpy(p + 4, &selector, 4);
  int at = NOX_CV_HEADER_SIZE;
  p[8] = static_cast<uint8_t>(lenA);
  p[9] = static_cast<uint8_t>(at);
  if (lenA) memcpy(p + at, a, static_cast<size_t>(lenA));
  at += lenA;
  p[10] = static_cast<uint8_t>(lenB);
  p[11] = static_cast<uint8_t>(at);
  if (lenB) memcpy(p + at, b, static_cast<size_t>(lenB));
  at += lenB;
  p[12] = static_cast<uint8_t>(lenC);
  p[13] = static_cast<uint8_t>(at);
  if (lenC) memcpy(p + at, c, static_cast<size_t>(lenC));
  at += lenC;
  p[14] = static_cast<uint8_t>(wordsD);
  p[15] = static_cast<uint8_t>(at);
  if (wordsD) memcpy(p + at, d, 4 * static_cast<size_t>(wordsD));
  return total;
}

void cv_CreateInet(int kind, uint32_t selector, uint16_t port, const uint8_t addr[4],
                   ChannelValue* out) {
  if (!out || !addr) return;
  const uint8_t udp = 17;
  cv_Create(kind, selector, 2, &port, 1, &udp, 4, addr, 0, nullptr, out);
}

int cv_QuickCheck(const ChannelValue* cv) {
  if (!cv) return 0;
  const uint8_t* p = cv->bytes;
  if (p[7] == 0) return 0;
  unsigned want = 16u + p[8] + p[10] + p[12] + 4u * p[14];
  return p[0] == static_cast<uint8_t>(want) ? 1 : 0;
}

int cv_EquivCvs(const ChannelValue* a, const ChannelValue* b) {
  if (!cv_QuickCheck(a) || !cv_QuickCheck(b)) return 0;
  // Equal sizes come first so that memcmp over a's size does not run past the end of b, which may
  // live in a block of just its own size.
  if (a->bytes[0] != b->bytes[0]) return 0;
  return memcmp(a->bytes, b->bytes, a->bytes[0]) == 0 ? 1 : 0;
}

const uint8_t* cv_PartC(const ChannelValue* cv, int* len) {
  *len = 0;
  if (!cv) return nullptr;
  const uint8_t* p = cv->bytes;
  int n = p[12], off = p[13];
  if (off < NOX_CV_HEADER_SIZE || off + n > p[0]) return nullptr;
  *len = n;
  return p + off;
}

int cv_SameHost(const ChannelValue* a, const ChannelValue* b) {
  int la, lb;
  const uint8_t* pa = cv_PartC(a, &la);
  const uint8_t* pb = cv_PartC(b, &lb);
  // Kind, selector and port play no part here. Two empty parts that lie inside their records
  // compare as equal.
  if (!pa || !pb || la != lb) return 0;
  return memcmp(pa, pb, static_cast<size_t>(la)) == 0 ? 1 : 0;
}

void cv_PackCv(const ChannelValue* src, void* dst) {
  if (!src || !dst) return;
  memcpy(dst, src->bytes, src->bytes[0]);
}

void cv_UnpackCv(const void* src, ChannelValue* dst) {
  if (!src || !dst) return;
  memcpy(dst->bytes, src, *static_cast<const uint8_t*>(src));
}

int cv_UnpackCvChecked(const void* src, size_t avail, ChannelValue* dst) {
  if (!src || !dst || avail < NOX_CV_HEADER_SIZE) return -1;
  size_t size = *static_cast<const uint8_t*>(src);
  if (size < NOX_CV_HEADER_SIZE || size > avail) return -1;
  memcpy(dst->bytes, src, size);
  // The check reads the copy, so dst has already been overwritten when this returns -1.
  return cv_QuickCheck(dst) ? static_cast<int>(size) : -1;
}

uint32_t cv_Selector(const ChannelValue* cv) {
  uint32_t s;
  memcpy(&s, cv->bytes + 4, 4);
  return s;
}

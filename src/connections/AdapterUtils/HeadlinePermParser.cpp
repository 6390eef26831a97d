#include "connections/AdapterUtils/HeadlinePermParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qmx {
namespace sessionLayer {

namespace {
constexpr unsigned char FS = 0x1C;
constexpr unsigned char RS = 0x1E;
constexpr unsigned char US = 0x1F;
constexpr int kMaxFidDigits = 5;
constexpr long kMaxValue = 43;

const char kFidTooLong[] = "Fid field length is too long, headline permission information ignored.";
const char kValueTooLong[] =
    "Fid data length is too long, headline permissioning information ignored.";
const char kNoOffset[] =
    "Headline Permissioning error. Fid 457 exists without an offset.  Fid 457 will not be used.";
const char kTooMany[] =
    "Too many permission entities in the headline, headline permissioning information ignored.";
const char kUnterminated[] =
    "Headline record is not terminated, headline permissioning information ignored.";

unsigned long offsetOf(const unsigned char* v, long n) {
  unsigned long b[3] = {0, 0, 0};
  for (long i = 0; i < 3 && i < n; ++i) b[i] = v[i] & 0x3Fu;
  return b[0] + 64 * b[1] + 4096 * b[2];
}

// False when a PE finds no room; with `overflow` given the PE is dropped
// and *overflow set instead.
bool appendBits(const unsigned char* v, long n, unsigned long offset, unsigned long* peList,
                int* count, int capacity, bool* overflow = nullptr) {
  for (long j = 0; j < n; ++j) {
    for (int k = 0; k < 6; ++k) {
      if (!(v[j] & (1u << k))) continue;
      if (*count >= capacity) {
        if (overflow == nullptr) return false;
        *overflow = true;
        continue;
      }
      peList[(*count)++] =
          (offset - 1) * 256 + 6 * static_cast<unsigned long>(j) + static_cast<unsigned long>(k);
    }
  }
  return true;
}
}  // namespace

int headlinePermParser::compareIt(const void* a, const void* b) {
  const int32_t x = static_cast<int32_t>(*static_cast<const unsigned long*>(a));
  const int32_t y = static_cast<int32_t>(*static_cast<const unsigned long*>(b));
  return x < y ? -1 : (x > y ? 1 : 0);
}

unsigned long headlinePermParser::computeOffset(char* text) const {
  if (text == nullptr) return 0;
  long n = 0;
  while (n < 3 && text[n] != '\0') {
    text[n] = static_cast<char>(text[n] & 0x3F);
    ++n;
  }
  return offsetOf(reinterpret_cast<const unsigned char*>(text), n);
}

bool headlinePermParser::computePEValues(const char* bits, unsigned long offset,
                                         unsigned long* peList, int* peCount, int capacity) const {
  if (bits == nullptr) return true;
  return appendBits(reinterpret_cast<const unsigned char*>(bits),
                    static_cast<long>(std::strlen(bits)), offset, peList, peCount, capacity);
}

bool headlinePermParser::extractNewsFids(const unsigned char* record, unsigned long* peList,
                                         int* peCount, common::QMX_String& errorText, int capacity,
                                         long length, bool* truncated) const {
  *peCount = 0;
  if (truncated != nullptr) *truncated = false;
  if (record == nullptr || peList == nullptr || capacity < 0) {
    errorText = kUnterminated;
    return false;
  }
  // A record without a length ends at its first NUL at the latest.
  const long end =
      length >= 0 ? length : static_cast<long>(std::strlen(reinterpret_cast<const char*>(record)));
  unsigned long offset = 0;
  int found = 0;
  auto fail = [&](const char* text) {
    errorText = text;
    *peCount = 0;
    if (truncated != nullptr) *truncated = false;
    return false;
  };
  long pos = 0;
  for (;;) {
    // The next RS (an RS right after it is stepped over too).
    while (pos < end && record[pos] != RS) ++pos;
    if (pos >= end) return fail(kUnterminated);
    ++pos;
    if (pos < end && record[pos] == RS) ++pos;
    // The field number runs to the next US.
    long numStart = pos;
    while (pos < end && record[pos] != US) ++pos;
    if (pos >= end) return fail(kUnterminated);
    if (pos - numStart > kMaxFidDigits) return fail(kFidTooLong);
    long fid = 0;
    for (long i = numStart; i < pos; ++i) {
      if (record[i] >= '0' && record[i] <= '9') fid = fid * 10 + (record[i] - '0');
    }
    // The value runs to the first FS, RS or US.
    long valueStart = ++pos;
    while (pos < end && record[pos] != FS && record[pos] != RS && record[pos] != US) ++pos;
    if (pos >= end) return fail(kUnterminated);
    const unsigned char terminator = record[pos];
    const long n = pos - valueStart;
    const unsigned char* value = record + valueStart;
    if (terminator != US && n > 0 && (fid == 1 || fid == 456 || fid == 457)) {
      if (n > kMaxValue) return fail(kValueTooLong);
      if (fid == 1) {
        if (found >= capacity) {
          if (truncated == nullptr) return fail(kTooMany);
          *truncated = true;
        } else {
          char digits[kMaxValue + 1];
          std::memcpy(digits, value, static_cast<size_t>(n));
          digits[n] = '\0';
          peList[found++] = std::strtoul(digits, nullptr, 10);
        }
      } else if (fid == 456) {
        offset = offsetOf(value, n);
      } else {
        if (offset == 0) return fail(kNoOffset);
        if (!appendBits(value, n, offset, peList, &found, capacity, truncated))
          return fail(kTooMany);
      }
    }
    if (terminator == FS) {
      *peCount = found;
      std::qsort(peList, static_cast<size_t>(found), sizeof(unsigned long), &compareIt);
      return true;
    }
    pos = valueStart;
  }
}

}  // namespace sessionLayer
}  // namespace qmx

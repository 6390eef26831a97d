#include "foundation/Util/Struct/KVTHexDump.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kHexColumns = 40;  // 8 groups of "xxxx "
constexpr int kBytesPerLine = 16;
constexpr int kColumnGap = 3;

// Bytes a line of n dumped bytes takes, newline included.
int kvt__lineLength(int n) { return kHexColumns + kColumnGap + n + 1; }

// Ends the text at `pos` with "INC" when 4 bytes are left, else with a bare
// terminator when one is.
void kvt__endIncomplete(char* start, char* pos, int32_t length) {
  int64_t used = pos - start;
  if (used + 4 <= length) {
    std::memcpy(pos, "INC", 4);
  } else if (used < length) {
    *pos = '\0';
  }
}

}  // namespace

int32_t KVTHexDump::buffer_size_needed(int32_t n) {
  if (n < 0) n = 0;
  int64_t size = (int64_t{n} / kBytesPerLine + 1) * char_per_line + 10;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

char* KVTHexDump::addline(char* pos, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  *pos++ = kDigits[byte >> 4];
  *pos++ = kDigits[byte & 0xF];
  if (eobyte_ & 1) *pos++ = ' ';
  eobyte_ ^= 1;
  if (columnLen_ < kBytesPerLine) {
    column_[columnLen_++] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
    column_[columnLen_] = '\0';
  }
  return pos;
}

char* KVTHexDump::startline(char* pos, int32_t written) {
  if (written != 0 && written % kBytesPerLine != 0) {
    int places = written % kBytesPerLine;
    if (eobyte_ & 1) {  // two missing digits and the group separator
      std::memset(pos, ' ', 3);
      pos += 3;
      ++places;
    }
    for (; places < kBytesPerLine; places += 2) {
      std::memset(pos, ' ', 5);
      pos += 5;
    }
  }
  std::memset(pos, ' ', kColumnGap);
  pos += kColumnGap;
  std::memcpy(pos, column_, static_cast<size_t>(columnLen_));
  pos += columnLen_;
  *pos++ = '\n';
  column_[0] = '\0';
  columnLen_ = 0;
  eobyte_ = 0;
  return pos;
}

int16_t KVTHexDump::check_size(char* start, char* pos, int32_t length) {
  if ((pos - start) + char_per_line <= length) return 1;
  kvt__endIncomplete(start, pos, length);
  return 0;
}

void KVTHexDump::hex_dump(const void* source, int32_t count, char* out, int32_t length) {
  column_[0] = '\0';
  columnLen_ = 0;
  eobyte_ = 0;
  if (out == nullptr || length <= 0) return;
  if (length < char_per_line) {
    kvt__endIncomplete(out, out, length);
    return;
  }
  if (count <= 0 || source == nullptr) {
    out[0] = '\0';
    return;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(source);
  char* pos = out;
  for (int32_t i = 0; i < count; ++i) {
    if (i % kBytesPerLine == 0) {
      // The whole line and the terminator must fit before anything of it is
      // written.
      int32_t left = count - i;
      int lineBytes = left < kBytesPerLine ? static_cast<int>(left) : kBytesPerLine;
      if ((pos - out) + kvt__lineLength(lineBytes) + 1 > length) {
        kvt__endIncomplete(out, pos, length);
        return;
      }
    }
    pos = addline(pos, bytes[i]);
    if ((i + 1) % kBytesPerLine == 0) {
      pos = startline(pos, i + 1);
      if (check_size(out, pos, length) == 0) return;
    }
  }
  if (count % kBytesPerLine != 0) pos = startline(pos, count);
  *pos = '\0';
}

// Walker of bus (Qz) messages held in a NoxMsg: the field reader and the
// first-field, next-field, decode and name-compare operations of the walker
// table for the plain bus message and its two carried forms.
#include <cstring>

#include "bus/NoxBusFormat.h"
#include "busmsg/msg/NoxDecode.h"

namespace noxraw {

bool readBeUnsigned(const unsigned char* p, uint32_t size, uint64_t* out) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i) v = v << 8 | p[i];
  *out = v;
  return true;
}

bool readBeSigned(const unsigned char* p, uint32_t size, int64_t* out) {
  uint64_t u = 0;
  if (!readBeUnsigned(p, size, &u)) return false;
  if (size < 8 && (u >> (size * 8 - 1)) != 0) u |= ~uint64_t{0} << (size * 8);
  *out = static_cast<int64_t>(u);
  return true;
}

bool readQzField(const unsigned char* pos, const unsigned char* end, QzField* out) {
  if (pos == nullptr || end == nullptr || pos >= end) return false;
  size_t left = static_cast<size_t>(end - pos);
  const uint32_t nameLength = pos[0];
  // Name length byte, the name, the bus type and the size mark.
  if (left < 3u + nameLength) return false;
  const unsigned char* p = pos + 1;
  if (nameLength > 0 && p[nameLength - 1] != 0) return false;
  out->name = nameLength > 0 ? p : nullptr;
  out->nameLength = nameLength;
  p += nameLength;
  const uint8_t busType = p[0];
  const uint8_t mark = p[1];
  p += 2;
  left = static_cast<size_t>(end - p);

  uint32_t size = mark;
  const unsigned char* data = p;
  if (mark == NOX_BUS_SIZE16 || mark == NOX_BUS_SIZE32) {
    const uint32_t lengthBytes = mark == NOX_BUS_SIZE16 ? 2 : 4;
    if (left < lengthBytes) return false;
    const uint32_t value = lengthBytes == 2 ? getBe16(p) : getBe32(p);
    if (noxBusLongSizeStartsData(busType, mark)) {
      size = value;  // the data starts at the length bytes
    } else {
      if (value < lengthBytes) return false;
      size = value - lengthBytes;
      data = p + lengthBytes;
    }
  }
  if (size > static_cast<size_t>(end - data)) return false;
  out->busType = busType;
  out->data = data;
  out->size = size;
  out->next = data + size;
  return true;
}

}  // namespace noxraw

// Walker of xrep records held in a NoxMsg, and the two xrep name hashes.
#include <cstring>

#include "busmsg/msg/NoxDecode.h"

namespace noxraw {

namespace {

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool xrepValueFits(const XRepField& f) {
  switch (f.type) {
    case XREP_INT:
      return f.valueRoom >= 4;
    case XREP_REAL:
      return f.valueRoom >= 8;
    case XREP_STRING:
      return std::memchr(f.value, 0, f.valueRoom) != nullptr;
    case XREP_OPAQUE:
      return f.valueRoom >= 4 && getBe32(f.value) <= f.valueRoom - 4;
    case XREP_STRING_LIST:
      return forEachXRepString(f.value, f.valueRoom, nullptr, nullptr);
    default:
      return true;
  }
}

}  // namespace

uint32_t xrepNameHashV3(const char* name) {
  uint32_t h = 0;
  unsigned shift = 0;
  for (const char* p = name; *p != 0; ++p) {
    int c = static_cast<signed char>(*p);
    if (!isBlank(c)) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      // The character sign-extended to 32 bits, then shifted.
      h ^= static_cast<uint32_t>(static_cast<int32_t>(c)) << shift;
    }
    shift = (shift + 7) % 24;
  }
  return h;
}

uint32_t xrepNameHashV4(const char* name) {
  uint32_t h = 0;
  unsigned shift = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h ^= static_cast<uint32_t>(*p) << shift;
    shift += 5;
    if (shift > 23) shift -= 23;
  }
  return h % 999961u;
}

bool forEachXRepString(const unsigned char* value, uint32_t room,
                       void (*fn)(const char* text, uint32_t length, void* ctx), void* ctx) {
  if (room < 4) return false;
  const uint32_t count = getBe32(value);
  const unsigned char* p = value + 4;
  const unsigned char* end = value + room;
  for (uint32_t i = 0; i < count; ++i) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (nul == nullptr) return false;
    const uint32_t length = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - p);
    if (fn != nullptr) fn(reinterpret_cast<const char*>(p), length, ctx);
    p += length + 1;
  }
  return true;
}

bool readXRepField(const unsigned char* pos, const unsigned char* end, int version,
                   XRepField* out) {
  if (pos == nullptr || end == nullptr || pos >= end) return false;
  const size_t left = static_cast<size_t>(end - pos);
  const uint32_t fixed = version == 1 ? 20 : 16;
  if (left < fixed) return false;
  XRepField f{};
  f.hash = getBe32(pos);
  f.type = getBe32(pos + 4);
  f.length = getBe32(pos + 8);
  if (f.length > left) return false;
  uint32_t header = fixed;
  if (version == 1) {
    f.nameLength = pos[19];  // low byte of the name length
    f.name = pos + 20;
    header += f.nameLength;
  }
  // Also refuses a length of 0, which would never move the walk on.
  if (f.length < header) return false;
  f.value = pos + header;
  f.valueRoom = f.length - header;
  f.next = pos + f.length;
  if (!xrepValueFits(f)) return false;
  *out = f;
  return true;
}

}  // namespace noxraw

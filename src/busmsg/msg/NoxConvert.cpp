// Type names, text sizes, big-endian primitives and the value converter.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/NoxChannel.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxStr.h"

// ---------------------------------------------------------------- primitives
// Every access copies through bytes, so any alignment is safe.

uint8_t NoxMsg::GetU8(const char* p) { return static_cast<uint8_t>(*p); }
int8_t NoxMsg::GetI8(const char* p) { return static_cast<int8_t>(*p); }
uint16_t NoxMsg::GetU16(const char* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
int16_t NoxMsg::GetI16(const char* p) { return static_cast<int16_t>(GetU16(p)); }
uint32_t NoxMsg::GetU32(const char* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
int32_t NoxMsg::GetI32(const char* p) { return static_cast<int32_t>(GetU32(p)); }
uint64_t NoxMsg::GetU64(const char* p) {
  return (static_cast<uint64_t>(GetU32(p)) << 32) | GetU32(p + 4);
}
int64_t NoxMsg::GetI64(const char* p) { return static_cast<int64_t>(GetU64(p)); }
float NoxMsg::GetF32(const char* p) {
  uint32_t u = GetU32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}
double NoxMsg::GetF64(const char* p) {
  uint64_t u = GetU64(p);
  double d;
  memcpy(&d, &u, 8);
  return d;
}
uint16_t NoxMsg::GetIpPort(const char* p) {
  uint16_t v;
  Nox_MemCopy(&v, p, 2);
  return v;
}
uint32_t NoxMsg::GetIpAddr(const char* p) {
  uint32_t v;
  Nox_MemCopy(&v, p, 4);
  return v;
}

void NoxMsg::SetU8(char* p, uint8_t v) { *p = static_cast<char>(v); }
void NoxMsg::SetI8(char* p, int8_t v) { *p = static_cast<char>(v); }
void NoxMsg::SetU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void NoxMsg::SetI16(char* p, int16_t v) { SetU16(p, static_cast<uint16_t>(v)); }
void NoxMsg::SetU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
void NoxMsg::SetI32(char* p, int32_t v) { SetU32(p, static_cast<uint32_t>(v)); }
void NoxMsg::SetU64(char* p, uint64_t v) {
  SetU32(p, static_cast<uint32_t>(v >> 32));
  SetU32(p + 4, static_cast<uint32_t>(v));
}
void NoxMsg::SetI64(char* p, int64_t v) { SetU64(p, static_cast<uint64_t>(v)); }
void NoxMsg::SetF32(char* p, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  SetU32(p, u);
}
void NoxMsg::SetF64(char* p, double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  SetU64(p, u);
}
void NoxMsg::SetIpPort(char* p, uint16_t v) { Nox_MemCopy(p, &v, 2); }
void NoxMsg::SetIpAddr(char* p, uint32_t v) { Nox_MemCopy(p, &v, 4); }

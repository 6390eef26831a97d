// The bus runtime's portability layer: big-endian and unaligned value
// accessors for the wire codecs, byte-order conversion of floating-point
// values, file search along a directory list, and small process utilities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

// --- big-endian accessors (any alignment) -------------------------------

inline int8_t wqt_get_i8(const void* p) {
  return static_cast<int8_t>(*static_cast<const uint8_t*>(p));
}
inline uint8_t wqt_get_u8(const void* p) { return *static_cast<const uint8_t*>(p); }
inline uint16_t wqt_get_u16(const void* p) { return qmx::support::loadBe16(p); }
inline int16_t wqt_get_i16(const void* p) { return static_cast<int16_t>(wqt_get_u16(p)); }
inline uint32_t wqt_get_u32(const void* p) { return qmx::support::loadBe32(p); }
inline int32_t wqt_get_i32(const void* p) { return static_cast<int32_t>(wqt_get_u32(p)); }
inline uint64_t nox_get_be_u64(const void* p) { return qmx::support::loadBe64(p); }
inline float wqt_get_f32(const void* p) {
  uint32_t u = wqt_get_u32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}
inline double wqt_get_f64(const void* p) {
  uint64_t u = nox_get_be_u64(p);
  double d;
  memcpy(&d, &u, 8);
  return d;
}
// Port and address are already in network order: copied unchanged.
inline uint16_t wqt_get_ipport(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t wqt_get_ipaddr(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline int8_t wqt_set_i8(void* p, int8_t v) {
  *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
  return v;
}
inline uint8_t wqt_set_u8(void* p, uint8_t v) {
  *static_cast<uint8_t*>(p) = v;
  return v;
}
// The setters return the stored (big-endian) representation.
inline uint16_t wqt_set_u16(void* p, uint16_t v) {
  qmx::support::storeBe16(p, v);
  uint16_t r;
  memcpy(&r, p, 2);
  return r;
}
inline int16_t wqt_set_i16(void* p, int16_t v) {
  return static_cast<int16_t>(wqt_set_u16(p, static_cast<uint16_t>(v)));
}
inline uint32_t wqt_set_u32(void* p, uint32_t v) {
  qmx::support::storeBe32(p, v);
  uint32_t r;
  memcpy(&r, p, 4);
  return r;
}
inline int32_t wqt_set_i32(void* p, int32_t v) {
  return static_cast<int32_t>(wqt_set_u32(p, static_cast<uint32_t>(v)));
}
inline uint32_t wqt_set_f32(void* p, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  return wqt_set_u32(p, u);
}
inline uint64_t wqt_set_f64(void* p, double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  qmx::support::storeBe64(p, u);
  uint64_t r;
  memcpy(&r, p, 8);
  return r;
}
inline uint16_t wqt_set_ipport(void* p, uint16_t v) {
  memcpy(p, &v, 2);
  return v;
}
inline uint32_t wqt_set_ipaddr(void* p, uint32_t v) {
  memcpy(p, &v, 4);
  return v;
}

// --- host-order unaligned accessors ("long" is the runtime's 32-bit value) -

inline int16_t get_unaligned_short(const void* p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline int32_t get_unaligned_long(const void* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline float get_unaligned_float(const void* p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}
inline double get_unaligned_double(const void* p) {
  double v;
  memcpy(&v, p, 8);
  return v;
}
inline void set_unaligned_short(void* p, int16_t v) { memcpy(p, &v, 2); }
inline void set_unaligned_long(void* p, int32_t v) { memcpy(p, &v, 4); }
inline void set_unaligned_float(void* p, float v) { memcpy(p, &v, 4); }
inline void set_unaligned_double(void* p, double v) { memcpy(p, &v, 8); }

// --- floating-point byte order -------------------------------------------

// The float whose network-order bit pattern is `bits`, and back.
float ntohf(uint32_t bits);
uint32_t htonf(float value);
// The same for a double (its two 32-bit halves exchange places as well).
double ntohd(uint64_t bits);
uint64_t htond(double value);
// Reverse the 4 or 8 bytes at p in place; return the value now stored there.
float unaligned_ntohf_inplace(void* p);
float unaligned_htonf_inplace(void* p);
double unaligned_ntohd_inplace(void* p);
double unaligned_htond_inplace(void* p);

// --- path search and files -----------------------------------------------

// Mode bit: `list` is the directory list itself, not a variable name.
constexpr int PATH_DO_LITERAL = 0x100;
constexpr int PATH_DO_LIST_MAX = 2046;
constexpr int PATH_DO_PATH_MAX = 1023;

// Calls fn(candidate, arg) for the candidates of `file` along a directory
// list and returns the first non-zero result, or 0. An absolute name ("/",
// "\", "./" or a drive letter and colon) is tried alone. The list is `list`
// itself when mode has PATH_DO_LITERAL, else the value of the environment
// variable named `list`. Modes: 0 first to last, 1 last to first, 2 first
// only, 3 all but the first. `*found`, when given, receives a malloc'd copy of
// the candidate that succeeded (free with free()).
int path_do(const char* file, const char* list, int mode, int (*fn)(const char*, int), int arg,
            char** found);
// As path_do with a callback that carries a pointer-sized context.
int path_do_ctx(const char* file, const char* list, int mode, int (*fn)(const char*, void*),
                void* ctx, char** found);
// 1 when `path` is accessible with access(2) mode `mode` (4: read), else 0.
int path_do_access(const char* path, int mode);
// Opens the file found along "cfile_path" with fopen(mode): only the first
// directory for a mode beginning with "w", every directory otherwise.
FILE* wqtFopen(const char* file, const char* mode);

// --- process utilities ---------------------------------------------------

int _noxSetCloseOnExec(int fd);
// Installs the "ignore" disposition; 1 on success, 0 on failure.
int _noxSetDefaultSignal(int sig);
// Installs `handler` ("ignore" when null) with every signal blocked while it
// runs; 1 on success, 0 on failure.
int _noxSetSignal(int sig, void (*handler)(int));
int _noxBlockSignal(int sig);
int _noxRestoreHandler(int sig, void (*handler)(int));
// Moves the process to round-robin real-time scheduling at its lowest
// priority, else raises its time-sharing priority (nice) as far as allowed.
// Without privilege both are refused: returns -1 with errno set, changing
// nothing. 0 on success.
int _noxRaisePriority();
// `buf` filled with the login name of the real user id (at most len - 1
// characters), or null when `buf` is null or the lookup fails.
char* _noxGetUserName(char* buf, int len);
// Hex dump of `data` through NoxOutput.Err, 20 bytes per line.
void _noxPacketPrintRaw(const char* label, const unsigned char* data, int length);

}  // namespace nox
}  // namespace qmx

// Big-endian packing at any alignment. IP ports and addresses are already in
// network order and are copied, never swapped.
#include <string.h>

#include "bus/client/qz.h"
#include "foundation/Plat/ByteOrder.h"

using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::loadBe64;
using qmx::support::storeBe16;
using qmx::support::storeBe32;
using qmx::support::storeBe64;

namespace {
void reverse(void* p, int n) {
  unsigned char* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n / 2; i++) {
    unsigned char t = b[i];
    b[i] = b[n - 1 - i];
    b[n - 1 - i] = t;
  }
}
}  // namespace

void qz_ntoh_f32(void* p) { reverse(p, 4); }
void qz_hton_f32(void* p) { reverse(p, 4); }
void qz_ntoh_f64(void* p) { reverse(p, 8); }
void qz_hton_f64(void* p) { reverse(p, 8); }

void qz_decode_i16(const void* src, void* dst) {
  uint16_t v = loadBe16(src);
  memcpy(dst, &v, 2);
}
void qz_decode_i32(const void* src, void* dst) {
  uint32_t v = loadBe32(src);
  memcpy(dst, &v, 4);
}
void qz_decode_i64(const void* src, void* dst) {
  uint64_t v = loadBe64(src);
  memcpy(dst, &v, 8);
}
void qz_encode_i16(void* dst, const void* src) {
  uint16_t v;
  memcpy(&v, src, 2);
  storeBe16(dst, v);
}
void qz_encode_i32(void* dst, const void* src) {
  uint32_t v;
  memcpy(&v, src, 4);
  storeBe32(dst, v);
}
void qz_encode_i64(void* dst, const void* src) {
  uint64_t v;
  memcpy(&v, src, 8);
  storeBe64(dst, v);
}
void qz_decode_f32(const void* src, void* dst) { qz_decode_i32(src, dst); }
void qz_decode_f64(const void* src, void* dst) { qz_decode_i64(src, dst); }
void qz_encode_f32(void* dst, const void* src) { qz_encode_i32(dst, src); }
void qz_encode_f64(void* dst, const void* src) { qz_encode_i64(dst, src); }
void qz_decode_ipport(const void* src, void* dst) { memcpy(dst, src, 2); }
void qz_encode_ipport(void* dst, const void* src) { memcpy(dst, src, 2); }
void qz_decode_ipaddr(const void* src, void* dst) { memcpy(dst, src, 4); }
void qz_encode_ipaddr(void* dst, const void* src) { memcpy(dst, src, 4); }

int16_t qz_get_i16(const void* p) { return static_cast<int16_t>(loadBe16(p)); }
uint16_t qz_get_u16(const void* p) { return loadBe16(p); }
int32_t qz_get_i32(const void* p) { return static_cast<int32_t>(loadBe32(p)); }
uint32_t qz_get_u32(const void* p) { return loadBe32(p); }
uint16_t qz_get_ipport(const void* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t qz_get_ipaddr(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void qz_set_i16(void* p, int32_t v) { storeBe16(p, static_cast<uint16_t>(v)); }
void qz_set_u16(void* p, uint32_t v) { storeBe16(p, static_cast<uint16_t>(v)); }
void qz_set_i32(void* p, int32_t v) { storeBe32(p, static_cast<uint32_t>(v)); }
void qz_set_u32(void* p, uint32_t v) { storeBe32(p, v); }
void qz_set_ipport(void* p, uint16_t v) { memcpy(p, &v, 2); }
void qz_set_ipaddr(void* p, uint32_t v) { memcpy(p, &v, 4); }

/*
 * Encodes and decodes the bytes that a concentrator and its client exchange. The noxcom_ functions
 * place big-endian words at fixed offsets, and their readers check the byte count before touching
 * the data. The noxdisc_ functions go through NoxMsg: builders append fields and pack them,
 * readers copy a datagram, unpack it and test its TYPE and ROLE. No state is kept between calls.
 */
#include "bus/sessions/NoxDovWire.h"

#include <cstring>
#include <string>

#include "busmsg/msg/NoxMsg.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

void putU32(unsigned char* p, uint32_t v) { qmx::support::storeBe32(p, v); }

uint32_t getU32(const unsigned char* p) { return qmx::support::loadBe32(p); }

// Packs `msg` into `buf`: the packed length, or -1 when it does not fit.
int packInto(NoxMsg& msg, char* buf, size_t size) {
  // Pack is given no buffer size, so the packed size is measured and compared with `size` before
  // anything is written.
  uint32_t n = msg.PackSize(static_cast<NoxField*>(nullptr));
  if (n == 0 || n > size) return -1;
  if (!msg.Pack(static_cast<NoxField*>(nullptr), buf).ok()) return -1;
  return static_cast<int>(n);
}

// Unpacks a datagram copied into `copy` (kept alive by the caller).
bool unpackDatagram(const char* data, size_t n, std::string& copy, NoxMsg& msg) {
  // Accepts 9 to 128 bytes; anything else is refused before it is copied.
  if (n < kNoxPackedHeaderSize || n > static_cast<size_t>(kNoxDiscDatagramMax)) return false;
  copy.assign(data, n);
  return msg.UnPackReceived(&copy[0], n).ok();
}

bool stringIs(NoxMsg& msg, const char* name, const char* want) {
  char buf[64];
  if (!msg.Get(name, buf, sizeof buf).ok()) return false;
  return strcmp(buf, want) == 0;
}

}  // namespace

void noxcom_PutFrameHeader(unsigned char* out, uint32_t length, uint8_t type) {
  putU32(out, length);
  out[4] = type;
}

int noxcom_ReadFrameHeader(const unsigned char* p, size_t n, uint32_t limit, uint32_t* length,
                           uint8_t* type) {
  if (!p || n < kNoxFrameHeaderSize) return NOXFRAME_SHORT;
  uint32_t l = getU32(p);
  // The top bit is tested before the limit, so such a length is NOXFRAME_NEGATIVE whatever the
  // limit. With limit 256, the bytes 00 00 01 00 01 give length 256 and type 1, while a length of
  // 257 is NOXFRAME_TOO_LONG.
  if (l & 0x80000000u) return NOXFRAME_NEGATIVE;
  if (l > limit) return NOXFRAME_TOO_LONG;
  if (length) *length = l;
  if (type) *type = p[4];
  return NOXFRAME_OK;
}

void noxcom_PutVersionRecord(unsigned char* out, uint32_t major, uint32_t minorMask) {
  putU32(out, 0);
  putU32(out + 4, major);
  putU32(out + 8, minorMask);
}

bool noxcom_ReadVersionRecord(const unsigned char* p, size_t n, uint32_t* major,
                              uint32_t* minorMask) {
  if (!p || n < kNoxVersionRecordSize) return false;
  if (major) *major = getU32(p + 4);
  if (minorMask) *minorMask = getU32(p + 8);
  return true;
}

int32_t noxcom_IdentityBodyLength(const unsigned char* p, size_t n, uint32_t limit) {
  if (!p || n < kNoxPackedHeaderSize) return -1;
  if (getU32(p) != NOXMSG_MAGIC) return -1;
  uint32_t body = getU32(p + 5);
  // Subtracting from the limit, once it is known to be at least 9, avoids the wrap that body + 9
  // could have. With limit 32768 the largest accepted body is 32759.
  if (limit < kNoxPackedHeaderSize || body > limit - kNoxPackedHeaderSize) return -2;
  return static_cast<int32_t>(body);
}

int noxdisc_ReadAnnouncement(const char* data, size_t n, NoxDiscAnnouncement* out) {
  // Declared before `msg` so that it is destroyed after it: the message was unpacked in these
  // bytes.
  std::string copy;
  NoxMsg msg;
  if (!data || !unpackDatagram(data, n, copy, msg)) return NOXDISC_MALFORMED;
  if (!stringIs(msg, "TYPE", "SDOV") || !stringIs(msg, "ROLE", "SERVER")) return NOXDISC_FOREIGN;
  char host[kNoxDiscDatagramMax + 1];
  uint32_t port = 0;
  if (!msg.Get("HOST", host, sizeof host).ok() || !msg.Get("PORT", port).ok())
    return NOXDISC_FOREIGN;
  uint8_t live = 0;
  // LIVE is optional, unlike HOST and PORT: an announcement without it counts as not live.
  if (!msg.Get("LIVE", NOXMSG_BOOLEAN, live).ok()) live = 0;
  if (out) {
    out->host = host;
    out->port = port;
    out->live = live != 0;
  }
  return NOXDISC_SERVER;
}

int noxdisc_BuildRequest(char* buf, size_t size, const char* host, uint32_t pid) {
  char work[kNoxDiscDatagramMax];
  NoxMsg msg(work, sizeof work, NOXMSG_DYNAMIC);
  msg.Append("ROLE", "CLIENT");
  msg.Append("TYPE", "SDOV");
  msg.Append("HOST", host ? host : "");
  msg.Append("PID", pid);
  return packInto(msg, buf, size);
}

int noxdisc_BuildAnnouncement(char* buf, size_t size, const char* host, uint32_t port, bool live) {
  char work[kNoxDiscDatagramMax];
  NoxMsg msg(work, sizeof work, NOXMSG_DYNAMIC);
  msg.Append("TYPE", "SDOV");
  msg.Append("ROLE", "SERVER");
  msg.Append("HOST", host ? host : "");
  msg.Append("PORT", port);
  msg.Append("LIVE", NOXMSG_BOOLEAN, static_cast<uint8_t>(live ? 1 : 0));
  int n = packInto(msg, buf, size);
  // `buf` may be larger than a datagram, so fitting in it is not enough: 140 bytes would fit a
  // 200-byte buffer, yet unpackDatagram refuses them.
  return n > kNoxDiscDatagramMax ? -1 : n;
}

bool noxdisc_IsRequest(const char* data, size_t n) {
  std::string copy;
  NoxMsg msg;
  if (!data || !unpackDatagram(data, n, copy, msg)) return false;
  return stringIs(msg, "TYPE", "SDOV") && stringIs(msg, "ROLE", "CLIENT");
}

}  // namespace nox
}  // namespace qmx

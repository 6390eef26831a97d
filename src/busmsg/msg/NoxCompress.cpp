#include "busmsg/msg/NoxCompress.h"

#include <zlib.h>

#include <cstring>

#include "busbase/NoxFlatApi.h"

namespace qmx {
namespace nox {

namespace {

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kTrailerSize = 8;
constexpr unsigned char kHeader[kHeaderSize] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};

// Settings of the deflate stream: best compression, raw deflate (no zlib
// wrapper) with a 32-kilobyte window, the largest memory level.
constexpr int kLevel = 9;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 9;

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool hasExactHeader(const char* src, uint32_t srcLen) {
  return srcLen > kHeaderSize && std::memcmp(src, kHeader, kHeaderSize) == 0;
}

int mapZlibStatus(int status) {
  switch (status) {
    case Z_OK:
    case Z_STREAM_END:
      return NOX_OK;
    case Z_BUF_ERROR:
      return NOX_ERR_DEST_TOO_SMALL;
    case Z_MEM_ERROR:
      return NOX_ERR_OUT_OF_RESOURCES;
    case Z_DATA_ERROR:
      return NOX_ERR_ILLEGAL_DATA_FORMAT;
    default:
      return NOX_ERR_UNKNOWN;
  }
}

}  // namespace

int compressImp(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen) {
  if (*destLen <= kHeaderSize + kTrailerSize) return Z_BUF_ERROR;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  int rc = deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
  zs.avail_in = srcLen;
  // deflate reports the end of the stream only while output room is left
  // over, so it may also use the trailer's eight bytes; a stream that then
  // reaches into them does not fit.
  zs.next_out = reinterpret_cast<Bytef*>(dest + kHeaderSize);
  zs.avail_out = *destLen - kHeaderSize;
  rc = deflate(&zs, Z_FINISH);
  const uLong produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || produced > *destLen - kHeaderSize - kTrailerSize) {
    // Z_OK or Z_BUF_ERROR here both mean the member did not fit.
    return (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR) ? Z_BUF_ERROR : rc;
  }
  auto* out = reinterpret_cast<unsigned char*>(dest);
  std::memcpy(out, kHeader, kHeaderSize);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(src), srcLen);
  putLe32(out + kHeaderSize + produced, static_cast<uint32_t>(crc));
  putLe32(out + kHeaderSize + produced + 4, srcLen);
  *destLen = static_cast<uint32_t>(produced) + kHeaderSize + kTrailerSize;
  return Z_OK;
}

int uncompressImp(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  int rc = inflateInit2(&zs, kRawWindowBits);
  if (rc != Z_OK) {
    *destLen = 0;
    return rc;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src + kHeaderSize));
  zs.avail_in = srcLen - kHeaderSize;
  zs.next_out = reinterpret_cast<Bytef*>(dest);
  zs.avail_out = *destLen;
  rc = inflate(&zs, Z_NO_FLUSH);
  const uint32_t produced = static_cast<uint32_t>(zs.total_out);
  const unsigned char* rest = zs.next_in;
  const uint32_t restLen = zs.avail_in;
  inflateEnd(&zs);
  *destLen = produced;

  if (rc == Z_STREAM_END) {
    // The CRC must follow in full; a trailer cut short does not match.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(dest), produced);
    if (restLen < 4 || getLe32(rest) != static_cast<uint32_t>(crc)) return Z_DATA_ERROR;
    // The length field is not tested; a second member after it is refused.
    if (restLen >= kTrailerSize + 2 && rest[kTrailerSize] == 0x1F && rest[kTrailerSize + 1] == 0x8B)
      return Z_DATA_ERROR;
    return Z_STREAM_END;
  }
  // The output did not fit or the input stopped early.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return Z_BUF_ERROR;
  return rc;
}

int Nox_Compress(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen) {
  if (dest == nullptr || destLen == nullptr || src == nullptr) return NOX_ERR_BAD_ARGUMENT;
  if (*destLen <= kHeaderSize + kTrailerSize) return NOX_ERR_DEST_TOO_SMALL;
  uint32_t size = *destLen;
  const int rc = compressImp(dest, &size, src, srcLen);
  if (rc == Z_OK) *destLen = size;
  return mapZlibStatus(rc);
}

int Nox_UnCompressSize(const char* src, uint32_t srcLen, uint32_t* size) {
  if (size == nullptr) return NOX_ERR_BAD_ARGUMENT;
  *size = 0;
  if (src == nullptr || !hasExactHeader(src, srcLen)) return NOX_ERR_BAD_ARGUMENT;
  *size = getLe32(reinterpret_cast<const unsigned char*>(src) + srcLen - 4);
  return NOX_OK;
}

int Nox_UnCompress(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen) {
  if (dest == nullptr || destLen == nullptr || src == nullptr) return NOX_ERR_BAD_ARGUMENT;
  if (!hasExactHeader(src, srcLen)) {
    // Not a member of this form: nothing is produced, and that is not success.
    *destLen = 0;
    return NOX_ERR_ILLEGAL_DATA_FORMAT;
  }
  return mapZlibStatus(uncompressImp(dest, destLen, src, srcLen));
}

}  // namespace nox
}  // namespace qmx

// Compression of one byte block into a single gzip member (RFC 1952) with
// every optional part absent, and back:
//
//   0    1    2    3    4         8    9    10              10+n     14+n    18+n
//   +----+----+----+----+---------+----+----+---------------+--------+--------+
//   | 1F | 8B | 08 | 00 | 0 0 0 0 | 00 | 00 | raw deflate   | CRC-32 | length |
//   +----+----+----+----+---------+----+----+---------------+--------+--------+
//   CRC-32 and length (modulo 2^32) of the uncompressed bytes, least
//   significant byte first.
//
// The results are the flat bus API's codes (Nox_Errors): NOX_OK,
// NOX_ERR_BAD_ARGUMENT, NOX_ERR_OUT_OF_RESOURCES, NOX_ERR_ILLEGAL_DATA_FORMAT,
// NOX_ERR_UNKNOWN and NOX_ERR_DEST_TOO_SMALL. Nothing is logged; the
// functions keep no state and may run on several threads at once.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

// Bytes a member adds to the deflate data: the 10-byte header and the 8-byte
// trailer.
constexpr uint32_t NOX_COMPRESS_OVERHEAD = 18;

// Compresses `srcLen` bytes of `src` into `dest`. `*destLen` is the capacity
// of `dest` on entry and the member's length on success; on failure it is
// left unchanged. A capacity of 18 or less, or a member that does not fit,
// gives NOX_ERR_DEST_TOO_SMALL.
int Nox_Compress(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen);

// The uncompressed size a member announces in its trailer (its last four
// bytes), untested. `*size` becomes 0 first; a source shorter than 11 bytes or
// without the exact ten-byte header gives NOX_ERR_BAD_ARGUMENT.
int Nox_UnCompressSize(const char* src, uint32_t srcLen, uint32_t* size);

// Decompresses the member in `src` into `dest`, never writing beyond the
// capacity `*destLen`; `*destLen` becomes the number of bytes produced.
// - null arguments: NOX_ERR_BAD_ARGUMENT;
// - a source shorter than 11 bytes or without the exact header:
//   NOX_ERR_ILLEGAL_DATA_FORMAT, nothing produced (`*destLen` 0);
// - a CRC mismatch (also a trailer cut short), a second member following, or
//   corrupt deflate data: NOX_ERR_ILLEGAL_DATA_FORMAT, `dest` holding what was
//   produced so far;
// - output that does not fit, or input that stops before the stream ends:
//   NOX_ERR_DEST_TOO_SMALL.
int Nox_UnCompress(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen);

// The two steps behind Nox_Compress and Nox_UnCompress, returning zlib's own
// status: compressImp writes the whole member, uncompressImp reads it (the
// header already checked).
int compressImp(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen);
int uncompressImp(char* dest, uint32_t* destLen, const char* src, uint32_t srcLen);

}  // namespace nox
}  // namespace qmx

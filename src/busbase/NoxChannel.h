// Small helpers of the bus channel code that the message container uses: the
// real-number text form, a bounded byte search and the channel address record.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the untrimmed "%.8f" text of any double (309 integer digits, sign,
// point, 8 decimals, NUL).
constexpr size_t NOX_F64_TEXT_MAX = 330;

// Writes `value` with "%.8f", then strips trailing zero digits (never the first
// character) and a decimal point left at the end: 3.0 -> "3", 2.5 -> "2.5".
// `buf` must hold NOX_F64_TEXT_MAX bytes.
void NoxMsg_FormatF64(char* buf, double value);
// The same into a buffer of `size` bytes; the text is cut to fit (and then
// trimmed). Returns the length of the text stored.
size_t NoxMsg_FormatF64(char* buf, size_t size, double value);

// 1 when `ch` occurs within the first `count` bytes at `p`, else 0.
int NoxMemChr(const void* p, int ch, int count);

// Channel address record: a byte string whose byte 0 holds its total length,
// bytes 4-7 a 32-bit value, byte 8 (signed) the length of its first part and
// byte 9 (signed) that part's offset from the start. For an internet address
// the value is the host address and the first part the 2-byte port.
constexpr int NOX_CV_LENGTH = 0;
constexpr int NOX_CV_VALUE = 4;
constexpr int NOX_CV_PART_LENGTH = 8;
constexpr int NOX_CV_PART_OFFSET = 9;
constexpr int NOX_CV_INET_SIZE = 12;

// Builds an internet channel address record (address and port taken as the
// bytes to store, in the order given) into `out` of `size` bytes. Returns the
// record's length, or -1 when it does not fit.
int NoxChannelAddrInet(unsigned char* out, int size, uint32_t addr, uint16_t port);

// ---- Channel addresses --------------------------------------------------------------
//
// A channel address names a data channel of the channel server: a kind, a
// 32-bit selector and four variable parts, copied byte for byte between
// processes (multi-byte fields in host order):
//
//   0        1      2-3   4-7        8,9      10,11    12,13    14,15
//  +--------+------+-----+----------+--------+--------+--------+--------+-------+
//  | size   | kind | 0   | selector | A len, | B len, | C len, | D words| parts |
//  |        |      |     |          | off    | off    | off    | off    | A..D  |
//  +--------+------+-----+----------+--------+--------+--------+--------+-------+
//
// size = 16 + lenA + lenB + lenC + 4 * wordsD (at most 255). The selector's
// top byte (byte 7) is its "stack" and is never 0 in a valid address; bit 23
// marks a broadcast channel. The internet form has part A the 16-bit port,
// part B the protocol number 17 and part C the 4 IPv4 address bytes.
constexpr int NOX_CV_MAX_SIZE = 255;

// Only the first bytes[0] bytes are used; a record received or stored by a
// caller may live in a block of just that size.
struct ChannelValue {
  uint8_t bytes[NOX_CV_MAX_SIZE];
};
constexpr int NOX_CV_HEADER_SIZE = 16;
constexpr int NOX_CV_INET_RECORD_SIZE = 23;
constexpr uint32_t NOX_CV_BROADCAST = 0x00800000u;
constexpr int NOX_CV_KIND_INET = 2;
constexpr int NOX_CV_KIND_OWN = 0xFF;

// Fills `out` (NOX_CV_MAX_SIZE bytes of room) with the parts in order A, B,
// C, D and returns the total size; -1 when `out` is null, a length is
// negative, a non-empty part has no bytes, or the total would pass 255.
int cv_Create(int kind, uint32_t selector, int lenA, const void* a, int lenB, const void* b,
              int lenC, const void* c, int wordsD, const uint32_t* d, ChannelValue* out);
// The 23-byte internet form; nothing when `out` or `addr` is null.
void cv_CreateInet(int kind, uint32_t selector, uint16_t port, const uint8_t addr[4],
                   ChannelValue* out);
// 1 when the address is not null, its stack byte is not 0 and its size byte
// equals 16 + lenA + lenB + lenC + 4 * wordsD taken as a byte; else 0.
int cv_QuickCheck(const ChannelValue* cv);
// 1 when both pass the quick check and are byte-for-byte equal; else 0.
int cv_EquivCvs(const ChannelValue* a, const ChannelValue* b);
// 1 when the address parts (part C) have the same length and bytes; a part
// that lies outside its record's size never matches.
int cv_SameHost(const ChannelValue* a, const ChannelValue* b);
// Copy as many bytes as the source's size byte says; nothing when either is
// null. No byte-order conversion.
void cv_PackCv(const ChannelValue* src, void* dst);
void cv_UnpackCv(const void* src, ChannelValue* dst);
// The checked reading of an address from `avail` bytes of outside input:
// the size byte must fit `avail` and the record pass the quick check.
// Returns the size copied into `dst`, or -1.
int cv_UnpackCvChecked(const void* src, size_t avail, ChannelValue* dst);

inline int cv_Size(const ChannelValue* cv) { return cv->bytes[0]; }
inline int cv_Kind(const ChannelValue* cv) { return cv->bytes[1]; }
uint32_t cv_Selector(const ChannelValue* cv);
// Part C (the address part): its bytes and length, or null with 0 when the
// part lies outside the record.
const uint8_t* cv_PartC(const ChannelValue* cv, int* len);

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

// Layout of the bus client library's message, as the message container's
// in-place walker reads it.
//
//   0       4       8
//   +-------+-------+--------------------------------------------+
//   | size  | magic | field, field, ...                          |
//   +-------+-------+--------------------------------------------+
//   size: 32-bit big-endian total size, header included
//   magic: 32-bit big-endian 0x9955eeaa
//
// A field: name length (1 byte, NUL included, 0 = no name), the NUL-terminated
// name, the bus type (1 byte), a size mark (1 byte), then the data. The size
// mark is the size itself, or NOX_BUS_SIZE16 followed by a 16-bit big-endian
// size, or NOX_BUS_SIZE32 followed by a 32-bit big-endian size. Those long
// sizes count their own length bytes, except for type 2 after NOX_BUS_SIZE16
// and types 1 and 32 after NOX_BUS_SIZE32, whose data starts at the length
// bytes (see noxBusLongSizeStartsData).
#pragma once

#include <cstdint>

constexpr uint32_t NOX_BUS_MAGIC = 0x9955eeaaU;
constexpr int NOX_BUS_HEADER_SIZE = 8;
constexpr uint8_t NOX_BUS_SIZE16 = 121;
constexpr uint8_t NOX_BUS_SIZE32 = 122;

// Bus types the walker reads; numbers are big-endian.
enum NoxBusType : uint8_t {
  NOX_BUS_MESSAGE = 1,
  NOX_BUS_OPAQUE2 = 2,
  NOX_BUS_OPAQUE3 = 3,
  NOX_BUS_OPAQUE7 = 7,
  NOX_BUS_STRING = 8,
  NOX_BUS_BOOLEAN = 9,
  NOX_BUS_IPDATA = 10,  // 2 bytes: port, 4 bytes: address (network order)
  NOX_BUS_INT = 11,
  NOX_BUS_UINT = 12,
  NOX_BUS_REAL = 13,
  NOX_BUS_OPAQUE32 = 32,
};

// True when the long size following `mark` for `busType` is counted as part
// of the data (the data starts at the length bytes) rather than before it.
inline bool noxBusLongSizeStartsData(uint8_t busType, uint8_t mark) {
  return (mark == NOX_BUS_SIZE16 && busType == NOX_BUS_OPAQUE2) ||
         (mark == NOX_BUS_SIZE32 && (busType == NOX_BUS_MESSAGE || busType == NOX_BUS_OPAQUE32));
}

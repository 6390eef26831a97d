// Generic wire messages written by hand from the wire layout (big-endian),
// for the message tests and as fuzz seeds.
#pragma once

#include <cstddef>
#include <string>

namespace genfix {

// Class 7, domain 6, stream 0; flags: extended header, key, sequence number
// and secondary sequence number; a field list payload (id 22, value 12 34).
//   00 1A             header length (26 bytes follow up to the payload)
//   07 06             class, domain type
//   00 00 00 00       stream id
//   2D                flags 0x01|0x04|0x08|0x20
//   04                container type: field list
//   00 00 00 05       sequence number
//   00 00 00 06       secondary sequence number
//   80 05 02 03 IBM   key: length 5, key flags 0x02 (name), name "IBM"
//   02 66 67          extended header
//   08 00 01 00 16 02 12 34   payload
inline std::string genericFull() {
  const unsigned char b[] = {0x00, 0x1A, 0x07, 0x06, 0x00, 0x00, 0x00, 0x00, 0x2D,
                             0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06,
                             0x80, 0x05, 0x02, 0x03, 'I',  'B',  'M',  0x02, 0x66,
                             0x67, 0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
constexpr std::size_t kContainerTypeOffset = 9;
constexpr std::size_t kNameOffset = 22;
constexpr std::size_t kPayloadOffset = 28;

// The same bytes under another message class.
inline std::string withClass(std::string bytes, int mClass) {
  bytes[2] = static_cast<char>(mClass);
  return bytes;
}

}  // namespace genfix

// Request and close wire messages written by hand from the wire layout
// (big-endian), for the request message tests and as fuzz seeds.
#pragma once

#include <cstddef>
#include <string>

namespace reqfix {

// Class 1, domain 6, stream 5; flags 0x01CF: extended header, priority,
// streaming, key in updates, QoS, worst QoS, private stream; field list
// payload (id 22, value 12 34).
//   00 1F             header length (31 bytes follow up to the payload)
//   01 06             class, domain type
//   00 00 00 05       stream id
//   81 CF             flags (two-byte form)
//   04                container type: field list
//   02 03             priority class 2, count 3
//   23                QoS: real time, tick by tick, dynamic
//   66 00 64 01 F4    worst QoS: timeliness 3 (100), rate 3 (500)
//   0A 16 03 IBM 01 00 00 00 2A   key: name, name type 1, identifier 42
//   02 66 67          extended header
//   08 00 01 00 16 02 12 34       payload
inline std::string requestFull() {
  const unsigned char b[] = {0x00, 0x1F, 0x01, 0x06, 0x00, 0x00, 0x00, 0x05, 0x81, 0xCF, 0x04,
                             0x02, 0x03, 0x23, 0x66, 0x00, 0x64, 0x01, 0xF4, 0x0A, 0x16, 0x03,
                             'I',  'B',  'M',  0x01, 0x00, 0x00, 0x00, 0x2A, 0x02, 0x66, 0x67,
                             0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
constexpr std::size_t kNameOffset = 22;
constexpr std::size_t kPayloadOffset = 33;

// Class 1, domain 0, flags 0x04 (streaming), a key without parts (length 1,
// flags 0), no payload.
inline std::string requestMinimal() {
  const unsigned char b[] = {0x00, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x04, 0x00, 0x01, 0x00};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// Class 5 (close), domain 6, stream 5, flag 0x01: extended header 66 67.
inline std::string closeWithHeader() {
  const unsigned char b[] = {0x00, 0x0B, 0x05, 0x06, 0x00, 0x00, 0x00,
                             0x05, 0x01, 0x00, 0x02, 0x66, 0x67};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace reqfix

// Refresh, status and update wire messages written by hand from the wire
// layout (big-endian), for the response message tests and as fuzz seeds.
#pragma once

#include <cstddef>
#include <string>

namespace respfix {

inline std::string of(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Refresh, domain 6, stream 5; flags 0x00F9: extended header, key, sequence
// number, solicited, complete, QoS; field list payload.
//   00 20             header length
//   02 06 00000005    class, domain, stream id
//   80 F9             flags (two-byte form)
//   04                container type: field list
//   00 00 00 07       sequence number 7
//   09 00 02 O K      state: open (1), ok (1), code 0, text "OK"
//   02 00 01          group id 00 01
//   22                QoS: real time, tick by tick
//   06 06 03 IBM 01   key: name, name type 1
//   02 66 67          extended header
//   08 00 01 00 16 02 12 34  payload
inline std::string refreshFull() {
  return of({0x00, 0x20, 0x02, 0x06, 0x00, 0x00, 0x00, 0x05, 0x80, 0xF9, 0x04,
             0x00, 0x00, 0x00, 0x07, 0x09, 0x00, 0x02, 'O',  'K',  0x02, 0x00,
             0x01, 0x22, 0x06, 0x06, 0x03, 'I',  'B',  'M',  0x01, 0x02, 0x66,
             0x67, 0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34});
}

// Refresh, domain 6, flags 0x60 (solicited, complete), no payload; state
// open/ok with no text; an empty group id (two zero bytes).
inline std::string refreshNoText() {
  return of({0x00, 0x0E, 0x02, 0x06, 0x00, 0x00, 0x00, 0x05, 0x60, 0x00, 0x09, 0x00, 0x00,
             0x02, 0x00, 0x00});
}

// Status, domain 6; flags 0x00AB: extended header, permission data, key,
// state, private stream.
//   03 06 00000005 80 AB 00    class, domain, stream, flags, no payload
//   22 05 00          state: closed (4), suspect (2), code 5, no text
//   02 AA BB          permission data
//   02 01 07          key: service id 7
//   01 99             extended header
inline std::string statusFull() {
  return of({0x00, 0x14, 0x03, 0x06, 0x00, 0x00, 0x00, 0x05, 0x80, 0xAB, 0x00, 0x22,
             0x05, 0x00, 0x02, 0xAA, 0xBB, 0x02, 0x01, 0x07, 0x01, 0x99});
}

// Update, domain 6; flags 0x0178: key, sequence number, conflation, 0x40,
// 0x100.
//   04 06 00000005 81 78 04    class, domain, stream, flags, field list
//   05                update type 5
//   00 00 00 09       sequence number 9
//   03 00 64          conflation count 3, time 100
//   05 02 03 IBM      key: name
//   08 00 01 00 16 02 12 34  payload
inline std::string updateFull() {
  return of({0x00, 0x17, 0x04, 0x06, 0x00, 0x00, 0x00, 0x05, 0x81, 0x78, 0x04,
             0x05, 0x00, 0x00, 0x00, 0x09, 0x03, 0x00, 0x64, 0x05, 0x02, 0x03,
             'I',  'B',  'M',  0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34});
}

}  // namespace respfix

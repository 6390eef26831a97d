// The concentrator's wire records, as both ends write and read them: the
// 5-byte frame header, the 12-byte version record and the packed
// identification message of the handshake (the socket link spoken at minor
// version 3), and the discovery datagrams. Every reader checks each length
// against the bytes it was given and against the caller's limit; nothing here
// allocates or blocks.
//
// Frame (both directions), integers big-endian:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-------------------------------------------------------------+
//   |              payload length (bytes after the header)          |
//   +---------------+-----------------------------------------------+
//   |  message type |  payload: one packed message ...
//   +---------------+
//
// A length with the top bit set is refused (it is read as a signed word).
//
// Version record (each direction once per connection):
//
//   +---------------------------------------------------------------+
//   |                        reserved (0)                           |
//   +---------------------------------------------------------------+
//   |                        major version                          |
//   +---------------------------------------------------------------+
//   |                     minor-version mask                        |
//   +---------------------------------------------------------------+
//
// Identification: one packed message (9-byte header: magic CE 13 AA 1F, a
// format byte, the big-endian body length) sent without a frame header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qmx {
namespace nox {

constexpr size_t kNoxFrameHeaderSize = 5;
constexpr size_t kNoxVersionRecordSize = 12;
constexpr size_t kNoxPackedHeaderSize = 9;
// The request socket's I/O buffer: a reply body up to this size needs no
// allocation, and an identification message must fit in it.
constexpr uint32_t kNoxDovBufferBody = 32768;
// The largest frame body a concentrator peer is believed (a longer one is a
// broken peer); callers may set their own limit.
constexpr uint32_t kNoxDovDefaultFrameLimit = 64u * 1024 * 1024;
// The longest wait, in milliseconds, for one step of the concentrator's
// handshake or for one whole reply (a concentrator that accepts and stays
// silent, or stops in the middle of a reply, fails after it); callers may
// set their own.
constexpr int kNoxDovDefaultReplyTimeoutMs = 30000;
// A discovery datagram never exceeds this.
constexpr int kNoxDiscDatagramMax = 128;

constexpr uint8_t NOXCOM_MSG_SVC_CALL = 1;
constexpr uint32_t NOXDIRECT_MAJOR_VERSION = 1;
constexpr uint32_t NOXDIRECT_MINOR_VERSION = 4;  // a mask: bit 2, link minor version 3
#define SDOV_API_VERSION "1.5.0"

enum NoxFrameRead {
  NOXFRAME_OK = 0,
  NOXFRAME_SHORT = 1,     // fewer than 5 bytes
  NOXFRAME_NEGATIVE = 2,  // top bit of the length set
  NOXFRAME_TOO_LONG = 3,  // beyond the caller's limit
};

void noxcom_PutFrameHeader(unsigned char* out, uint32_t length, uint8_t type);
// Reads a frame header from `n` bytes at `p`; the length is checked against
// `limit`. Returns a NoxFrameRead code; the outputs are set on NOXFRAME_OK.
int noxcom_ReadFrameHeader(const unsigned char* p, size_t n, uint32_t limit, uint32_t* length,
                           uint8_t* type);

void noxcom_PutVersionRecord(unsigned char* out, uint32_t major, uint32_t minorMask);
// False when fewer than 12 bytes are given.
bool noxcom_ReadVersionRecord(const unsigned char* p, size_t n, uint32_t* major,
                              uint32_t* minorMask);

// The body length announced by the 9-byte header of a packed identification
// message: -1 when fewer than 9 bytes are given or the magic is wrong, -2 when
// the whole message (header included) would not fit in `limit` bytes.
int32_t noxcom_IdentityBodyLength(const unsigned char* p, size_t n, uint32_t limit);

// One concentrator announcement, as decoded from a datagram.
struct NoxDiscAnnouncement {
  std::string host;
  uint32_t port = 0;
  bool live = false;
};

enum NoxDiscRead {
  NOXDISC_SERVER = 0,    // an announcement of a concentrator
  NOXDISC_FOREIGN = 1,   // a packed message, but not a concentrator's announcement
  NOXDISC_MALFORMED = 2  // not a packed message, or over the datagram size
};

// Decodes one datagram of `n` bytes. Only NOXDISC_SERVER fills `out`.
int noxdisc_ReadAnnouncement(const char* data, size_t n, NoxDiscAnnouncement* out);
// Writes the client's discovery request into `buf` (at least 128 bytes);
// the packed length, or -1 when it does not fit.
int noxdisc_BuildRequest(char* buf, size_t size, const char* host, uint32_t pid);
// Writes a concentrator's announcement; the packed length, or -1.
int noxdisc_BuildAnnouncement(char* buf, size_t size, const char* host, uint32_t port, bool live);
// A request datagram's ROLE "CLIENT" and TYPE "SDOV": whether it asks for
// concentrators (what a concentrator answers with an announcement).
bool noxdisc_IsRequest(const char* data, size_t n);

}  // namespace nox
}  // namespace qmx

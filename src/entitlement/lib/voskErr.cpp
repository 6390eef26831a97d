// Error table of the entitlement library, and the frame helpers shared by
// every message the library builds or receives.
#include <stdio.h>
#include <string.h>

#include "entitlement/lib/voskInternal.h"

namespace {

// clang-format off
const char* const kText[VOSK_ERROR_COUNT] = {
  "No VOSK Library Error",
  "Supplied error is out of range",
  "Can't malloc() memory for VOSK access lock",
  "Supplied operator in the Product Code list is invalid",
  "Product Code list is not in numerical order",
  "Supplied Lock Buffer is to small to encode the VOSK access lock",
  "There were no locks found to combine",
  "Can't malloc() memory for VOSK access lock",
  "Can't malloc() memory during Entry insertion",
  "Can't malloc() memory during Produce Code insertion",
  "A Bad Access Lock Length was found in the Lock List",
  "Network connection to VOSK Multiplexer down",
  "Bind request timed-out",
  "Bind failed. Unable to allocate I/O buffers; not enough memory",
  "Invalid user_id or ipc_desc for the VOSK multiplexer",
  "Operating system dependent error for VOSK multiplexer connection",
  "For non-blocked or timed read, no message available for vosk.snkd",
  "Output buffer has overflowed for vosk.snkd connection",
  "I/O error occurred in read or write system call to vosk.snkd",
  "Interrupt by timer or async event during I/O to vosk.snkd",
  "No previous bind command, or channel has been closed to vosk.snkd",
  "Illegal argument on function call to VOSK Multiplexer connection",
  "System has insufficient system resources for bind to vosk.snkd",
  "Buffer provided on send or recv call is too small for VOSK Multiplexer connection",
  "VOSK Library exited during operation",
  "VOSK Multiplexer exited during operation from VOSK Library",
  "VOSK Multiplexer is already present",
  "Too many VOSK Library connections for this VOSK Multiplexer",
  "Normal condition - no error",
  "Invalid 'timeval' arg. on select() system call to VOSK Library",
  "The given file descriptor is already connected to",
  "vosk.snkd server name not in ipcroute & /etc/services on local mach",
  "Can't malloc() space for a new User Information structure",
  "Can't login User due to VOSK Multiplexer connection down",
  "Can't login User due to VOSK Multiplexer connection pending",
  "Can't login User due to error sending message to VOSK Multiplexer",
  "VOSK Login did not have User Profile information",
  "Can't malloc() space for the User Profile information",
  "Can't malloc() space for the Position Profile information",
  "Can't malloc() space for the Application Profile information",
  "VOSK Login denied due to forced logout",
  "VOSK missing Vendor to Service Table",
  "VOSK missing Mapping Table",
  "VOSK User Profile denied access",
  "VOSK Position Profile denied access",
  "VOSK Application Profile denied access",
  "VOSK Unknown Profile type denied access",
  "VOSK User Profile denied access to vendor",
  "VOSK Position Profile denied access to vendor",
  "VOSK Application Profile denied access to vendor",
  "VOSK denied access to Vendor due to missing Vendor table",
  "VOSK denied access due to missing Mapping table",
  "An unknown User Handle has been supplied",
  "The supplied lock is not a VOSK lock",
  "The supplied lock is too small to be an access lock",
  "Can't malloc() memory for VOSK access key",
  "The given type is not a SINK or SOURCE type",
  "No network management processing took place in function",
  "Network Management is not available",
  "Channel given is not a source channel",
  "Channel given is not a source channel",
  "The process that issued the initialization has died",
  "Channel given is not a source channel",
  "Could not send history buffer overflow trap",
  "Invalid channel descriptor",
  "The lock has an invalid format",
  "Can't malloc() memory for lock data",
  "Sizeof supplied lock buffer is to small",
  "Can't malloc() memory for New VOSK access lock list",
  "Can't get a Mutex called <vosk.usagelock>",
  "A required argument was NULL",
  "Permissioning is disabled",
  "Combine of V4 VOSK Lock is not supported",
  "Authorizations Migrated",
};
// clang-format on

int16_t classOf(int code) {
  if (code == 0) return 0;
  switch (code) {
    case 1: case 3: case 4: case 6: case 10: case 64: case 65: case 67: case 70: case 72:
      return 3;
    default:
      break;
  }
  if ((code >= 41 && code <= 54) || (code >= 59 && code <= 62)) return 3;
  return 1;
}

}  // namespace

const char* VOSK_ErrorText(int code) {
  return code >= 0 && code < VOSK_ERROR_COUNT ? kText[code] : kText[1];
}

int VOSK_error(int code, VoskErrorRecord* error) {
  if (!error) return 0;
  if (code < 0 || code >= VOSK_ERROR_COUNT) code = 0;
  error->code = int16_t(code);
  error->errorClass = classOf(code);
  return 0;
}

int VOSK_perror(char* buffer, int size, const char* prefix, const VoskErrorRecord* error) {
  if (!buffer || !error) return -1;
  const char* text = VOSK_ErrorText(error->code);
  size_t tl = strlen(text);
  if (prefix && *prefix) {
    size_t pl = strlen(prefix);
    if (size < 0 || size_t(size) < pl + tl + 4) return -1;
    snprintf(buffer, size_t(size), "%s: %s\n", prefix, text);
  } else {
    if (size < 0 || size_t(size) < tl + 2) return -1;
    snprintf(buffer, size_t(size), "%s\n", text);
  }
  return 0;
}

int VOSK_NoFunction(void) { return 0; }

namespace vosk {

Elements parseElements(const uint8_t* p, size_t n) {
  Elements e;
  walkElements(p, n, [&](const Element& el) { e.list.push_back(el); });
  return e;
}

void MakeIPCHeader(uint8_t* h, uint32_t totalLength, uint8_t headerLength, uint8_t byte3,
                   uint8_t byte4, uint8_t protocol, uint8_t version, uint8_t type) {
  put16(h, totalLength);
  h[2] = headerLength;
  h[3] = byte3;
  h[4] = byte4;
  h[5] = protocol;
  h[6] = version;
  h[7] = type;
}

FrameBuilder::FrameBuilder(uint8_t* buf, uint8_t type) : buf_(buf) {
  memset(buf_, 0, kFrameHeader);
  MakeIPCHeader(buf_, 0, kFrameHeader, 0, 0, 4, 4, type);
}

bool FrameBuilder::add(uint8_t tag, const void* value, size_t length) {
  if (!ok_ || length > 0xFFFF || kFrameMax - len_ < 3 + length) return ok_ = false;
  buf_[len_] = tag;
  put16(buf_ + len_ + 1, uint32_t(length));
  if (length) memcpy(buf_ + len_ + 3, value, length);
  len_ += 3 + length;
  return true;
}

bool FrameBuilder::addText(uint8_t tag, const char* text) {
  return add(tag, text, text ? strlen(text) : 0);
}

bool FrameBuilder::addU32(uint8_t tag, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  return add(tag, b, 4);
}

bool FrameBuilder::addU16(uint8_t tag, uint16_t v) {
  uint8_t b[2];
  put16(b, v);
  return add(tag, b, 2);
}

size_t FrameBuilder::finish() {
  if (!ok_) return 0;
  put16(buf_, uint32_t(len_));
  return len_;
}

}  // namespace vosk

// Fuzzes the concentrator's stream records as a client reads them: the
// 12-byte version record, the handshake's identification header (which must
// fit the 32,768-byte buffer) and a reply frame (header, then the body
// decoded into a reply message that must hold "DATA"). The first byte picks
// the reader and the frame limit; nothing may be read past the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bus/sessions/NoxDovReqSock.h"
#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  uint32_t major = 0, mask = 0;
  bool ok = noxcom_ReadVersionRecord(p, n, &major, &mask);
  if (ok != (n >= kNoxVersionRecordSize)) abort();
  int32_t id = noxcom_IdentityBodyLength(p, n, kNoxDovBufferBody);
  if (id >= 0 && static_cast<uint32_t>(id) + kNoxPackedHeaderSize > kNoxDovBufferBody) abort();

  const uint32_t limit = (mode & 1) ? kNoxDovBufferBody : static_cast<uint32_t>(n);
  uint32_t length = 0;
  uint8_t type = 0;
  if (noxcom_ReadFrameHeader(p, n, limit, &length, &type) != NOXFRAME_OK) return 0;
  if (length > limit || (length & 0x80000000u)) abort();
  if (length > n - kNoxFrameHeaderSize) return 0;  // the rest has not arrived
  // The body in a buffer of its exact size, so a read past it shows.
  std::vector<char> body(p + kNoxFrameHeaderSize, p + kNoxFrameHeaderSize + length);
  NoxMsg reply;
  reply.Append("KEEP", "me");
  int code = NoxDovReqSock::DecodeReply(body.empty() ? nullptr : body.data(), length, &reply);
  NoxField f;
  if (code == NoxSock_OK) {
    if (!reply.Get("DATA", f).ok()) abort();
    for (NoxErr e = f.First(&reply); e.ok(); e = f.Next()) {
    }
  } else if (!reply.Get("KEEP", f).ok()) {
    abort();  // a refused reply leaves the caller's message alone
  }
  return 0;
}

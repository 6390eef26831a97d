// Feeds arbitrary bytes to the handshake readers: the server's connection
// request reader, the client's acknowledgement and refusal reader, the
// tunnel header reader and the HTTP header and proxy reply readers. Every
// field handed out must come from inside the input.
#include <string.h>

#include <vector>

#include "wire/hipc/hipcInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  std::vector<char> in(data, data + size);
  const char* p = in.empty() ? "" : in.data();
  int n = int(size);

  HipcConnRequest req;
  int used = 0;
  if (hipcParseRequest(p, n, &req, &used) == HIPC_PARSE_OK) {
    volatile int sum = req.hostLen + req.addrLen + req.bitmapSize;
    for (int i = 0; i < req.hostLen; ++i) sum = sum + req.host[i];
    for (int i = 0; i < req.addrLen; ++i) sum = sum + req.addr[i];
    if (used > n) __builtin_trap();
  }
  HipcConnAck ack;
  int r = hipcParseAck(p, n, &ack, &used);
  if (r != HIPC_ACK_MORE && r != HIPC_ACK_BAD && used > n) __builtin_trap();
  if (r == HIPC_ACK_REFUSED && (ack.textLength > 127 || ack.textLength + 8 > n)) __builtin_trap();

  HipcTunnelHeader th;
  if (hipcParseTunnelHeader(p, n, &th, &used) == 1 && used > n) __builtin_trap();
  int h = hipcHttpHdrComplete(p, n, 0);
  if (h > n) __builtin_trap();
  if (n > 3) {
    h = hipcHttpHdrComplete(p, n, n / 2);
    if (h > n) __builtin_trap();
  }
  h = hipcGetHttpAck(p, n);
  if (h > n) __builtin_trap();

  HipcFrameHeader fh;
  int need = 0;
  if (hipcParseFrameHeader(reinterpret_cast<const unsigned char*>(p), n, &fh, &need) == 1 &&
      fh.headerLength > n) {
    __builtin_trap();
  }
  return 0;
}

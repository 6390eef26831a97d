// Feeds arbitrary bytes to the reading of a tunnelled client's HTTP
// requests: the request parser, the URL decoding of GET data into a bounded
// buffer, and the id block behind the header. Every field handed out must lie
// inside the input, every decoded byte inside the output.
#include <string.h>

#include <vector>

#include "foundation/Plat/ByteOrder.h"
#include "wire/session/hipcInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  std::vector<char> in(data, data + size);
  const char* p = in.empty() ? "" : in.data();
  int n = int(size);

  HipcHttpRequest req;
  int r = hipcParseHttpRequest(p, n, &req);
  if (r == HIPC_HTTP_OK) {
    if (req.headerLength <= 0 || req.headerLength > n) __builtin_trap();
    if (req.isGet) {
      if (req.pathStart < 0 || req.pathLength < 0 || req.pathStart + req.pathLength > n) {
        __builtin_trap();
      }
      // Decode into a buffer of exactly the room left, as the server does.
      for (int cap : {0, 1, req.pathLength / 2, req.pathLength}) {
        std::vector<char> out(static_cast<size_t>(cap));
        int d = hipcUrlDecode(p + req.pathStart, req.pathLength, out.data(), cap);
        if (d > cap || d < -2) __builtin_trap();
      }
    } else if (n - req.headerLength >= 10) {
      uint16_t len =
          qmx::support::loadBe16(reinterpret_cast<const unsigned char*>(p + req.headerLength + 8));
      volatile int sink = len;
      (void)sink;
    }
  }
  std::vector<char> out(size);
  int d = hipcUrlDecode(p, n, out.data(), n);
  if (d > n || d < -2) __builtin_trap();
  int a = hipcGetHttpAck(p, n);
  if (a > n) __builtin_trap();
  return 0;
}

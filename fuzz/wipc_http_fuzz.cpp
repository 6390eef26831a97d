// HTTP texts from peers: the header-end scan from any start position, the
// client's answer check, URL decoding, and the request prefix built for a
// given body length.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/wipcInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* t = reinterpret_cast<const char*>(data);
  int n = int(size);
  int start = n > 0 ? data[0] % (n + 1) : 0;
  int end = httpHdrComplete(t, n, start);
  if (end < 0 || end > n) __builtin_trap();
  int ack = wipcGetHttpAck(t, n);
  if (ack < 0 || ack > n) __builtin_trap();
  std::vector<uint8_t> out(size + 1);
  int dec = ipc::wipcUrlDecode(t, n, out.data());
  if (dec > n) __builtin_trap();
  char area[1024];
  std::string url(t, size < 64 ? size : 64);
  url.erase(std::find(url.begin(), url.end(), '\0'), url.end());
  int len = n > 1 ? (data[1] << 8 | (n > 2 ? data[2] : 0)) : 0;
  int got = wipcGetHttpConnHeader(area, sizeof area, len, url.c_str(), 1, 2);
  if (got < 0 || got > int(sizeof area)) __builtin_trap();
  return 0;
}

// Feeds arbitrary bytes to the daemon-reply parser (both handshakes) and, as
// the daemon's side of a connection, to the frame receiver. The first byte
// picks the framing and the buffer size; the rest is the stream.
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "ipc/wipc10/wipc10Internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  for (int enhanced = 0; enhanced < 2; ++enhanced) {
    wipc10::Reply rep;
    int rc = wipc10::parseReply(data, int(size), enhanced, &rep);
    if (rc == 0 && (rep.max_msg > 0xFFFF || rep.bitmap_len > 4)) abort();
  }
  int enhanced = data[0] & 1;
  int maxMsg = (data[0] >> 1) * 8;
  uint8_t bitmap[4] = {0x81, 0x82, 0x03, 0};
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (wipc10::adoptSocket(sv[0], enhanced, maxMsg, 2, bitmap, nullptr) != 0) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    ssize_t w = write(sv[1], p, left);
    if (w <= 0) break;
    p += w;
    left -= size_t(w);
  }
  shutdown(sv[1], SHUT_WR);
  char buf[2048];
  for (int i = 0; i < 10000; ++i) {
    int fd = sv[0], len = 0;
    timeval tv{0, 0};
    if (c_recv(&fd, buf, sizeof buf, &len, &tv) != 0) {
      // A frame too large for this buffer stays; anything else ends the stream.
      if (cs_errno != WIPC10_BUFFER_SMALL) break;
      static char big[70000];
      if (c_recv(&fd, big, sizeof big, &len, &tv) != 0) break;
    }
    if (len < 0 || len > maxMsg + 8) abort();
  }
  IpcProperty* prop;
  if (c_get_property(sv[0], &prop) == 0) c_ioctl(sv[0], WIPC10_IOCTL_CLOSE);
  close(sv[1]);
  return 0;
}

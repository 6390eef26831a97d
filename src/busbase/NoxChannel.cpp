#include "busbase/NoxChannel.h"

#include <cstdio>
#include <cstring>

static size_t noxTrimF64(char* buf, size_t len) {
  if (!memchr(buf, '.', len)) return len;
  while (len > 1 && buf[len - 1] == '0') buf[--len] = '\0';
  if (len > 1 && buf[len - 1] == '.') buf[--len] = '\0';
  return len;
}

void NoxMsg_FormatF64(char* buf, double value) { NoxMsg_FormatF64(buf, NOX_F64_TEXT_MAX, value); }

size_t NoxMsg_FormatF64(char* buf, size_t size, double value) {
  if (!buf || size == 0) return 0;
  int n = snprintf(buf, size, "%.8f", value);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  return noxTrimF64(buf, len);
}

int NoxMemChr(const void* p, int ch, int count) {
  if (!p || count <= 0) return 0;
  return memchr(p, ch, static_cast<size_t>(count)) ? 1 : 0;
}

int NoxChannelAddrInet(unsigned char* out, int size, uint32_t addr, uint16_t port) {
  if (!out || size < NOX_CV_INET_SIZE) return -1;
  memset(out, 0, NOX_CV_INET_SIZE);
  out[NOX_CV_LENGTH] = NOX_CV_INET_SIZE;
  memcpy(out + NOX_CV_VALUE, &addr, 4);
  out[NOX_CV_PART_LENGTH] = 2;
  out[NOX_CV_PART_OFFSET] = 10;
  memcpy(out + 10, &port, 2);
  return NOX_CV_INET_SIZE;
}

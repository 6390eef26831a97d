// Handshake messages, tunnel headers and frame headers: encoders and readers
// over plain bytes. Every reader checks each length against the bytes it was
// given and reports an incomplete message instead of reading past them.
//
// Connection request (client to server), L bytes:
//   0 u16 L | 2 u8 0 | 3 u32 version (19, 20) | 7 u8 0 | 8 u8 L&0xff
//   9 u8 B | 10 B bitmap bytes | ping timeout | ping flags | major | minor
//   u8 H | H host bytes | u8 I | I address text bytes
// Acknowledgement: 0 u16 18|19 | 2 flags 0x01 | 3 opcode 1 | 4 u8 10 | 5 u8 0
//   6 u32 ipc version (5, 6) | 10 u16 max message | 12 ping flags
//   13 ping timeout | 14 major | 15 minor | 16 u16 compression | 18 level (v20)
// Refusal: 0 u16 28 | 2 0x01 | 3 opcode 2 | 4 u8 8 | 5 u8 0 | 6 u16 20 | 8 text
// Frame: 0 u16 length | 2 opcode | 3 ext flags (HIPC_OP_EXT) |
//   FRAG_FIRST: 4 u32 total, 8 u8 id | FRAG_NEXT: 4 u8 id
#include <stdio.h>
#include <string.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/hipc/hipcInternal.h"

using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::storeBe16;
using qmx::support::storeBe32;

namespace {

inline const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
inline unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Wraps msg as one HTTP chunk in out: "%x\r\n", the message, "\r\n".
int chunk(char* out, int cap, const char* msg, int n) {
  char head[16];
  int h = snprintf(head, sizeof head, "%x\r\n", n);
  if (h + n + 2 > cap) return -1;
  memmove(out + h, msg, size_t(n));
  memcpy(out, head, size_t(h));
  memcpy(out + h + n, "\r\n", 2);
  return h + n + 2;
}

}  // namespace

int hipcEncodeRequest(char* out, int cap, const HipcConnRequest* req) {
  int b = req->bitmapSize > 0 ? 1 : 0;
  int len = 16 + b + req->hostLen + req->addrLen;
  if (len > cap || len > 0xFFFF) return -1;
  unsigned char* p = U(out);
  storeBe16(p, uint16_t(len));
  p[2] = 0;
  storeBe32(p + 3, uint32_t(req->connVersion));
  p[7] = 0;
  p[8] = uint8_t(len & 0xFF);
  p[9] = uint8_t(b);
  int o = 10;
  if (b) p[o++] = req->bitmap;
  p[o++] = req->pingTimeout;
  p[o++] = req->pingFlags;
  p[o++] = req->majorVersion;
  p[o++] = req->minorVersion;
  p[o++] = req->hostLen;
  memcpy(p + o, req->host, req->hostLen);
  o += req->hostLen;
  p[o++] = req->addrLen;
  memcpy(p + o, req->addr, req->addrLen);
  o += req->addrLen;
  return o;
}

int hipcParseRequest(const char* data, int n, HipcConnRequest* req, int* used) {
  const unsigned char* p = U(data);
  memset(req, 0, sizeof *req);
  if (n < 9) return HIPC_PARSE_MORE;
  int len = loadBe16(p);
  req->connVersion = int32_t(loadBe32(p + 3));
  if (len < 16) return HIPC_PARSE_SIZE;
  if (n < len) return HIPC_PARSE_MORE;
  // The length byte carries the low 8 bits of the total length.
  if (p[8] != (len & 0xFF)) return HIPC_PARSE_HDRLEN;
  int extra = n - len;
  if (extra == 1) return HIPC_PARSE_MORE;  // perhaps the first byte of CR LF
  if (extra != 0 && !(extra == 2 && p[len] == '\r' && p[len + 1] == '\n')) {
    return HIPC_PARSE_HDRLEN;
  }
  int b = p[9];
  int o = 10;
  if (o + b + 5 > len) return HIPC_PARSE_SIZE;
  req->bitmapSize = uint8_t(b);
  req->bitmap = b > 0 ? p[o] : 0;
  o += b;
  req->pingTimeout = p[o++];
  req->pingFlags = p[o++];
  req->majorVersion = p[o++];
  req->minorVersion = p[o++];
  int h = p[o++];
  if (o + h + 1 > len) return HIPC_PARSE_SIZE;
  req->hostLen = uint8_t(h);
  memcpy(req->host, p + o, size_t(h));
  o += h;
  int i = p[o++];
  if (o + i > len) return HIPC_PARSE_SIZE;
  req->addrLen = uint8_t(i);
  memcpy(req->addr, p + o, size_t(i));
  *used = n;
  return HIPC_PARSE_OK;
}

int hipcEncodeAck(char* out, int cap, int connVersion, const HipcConnAck* ack, int chunked) {
  int len = connVersion == HIPC_CONN_VERSION_10 ? 18 : 19;
  if (cap < len) return -1;
  unsigned char* p = U(out);
  storeBe16(p, uint16_t(len));
  p[2] = 0x01;
  p[3] = ipc10Connack;
  p[4] = 10;
  p[5] = 0;
  storeBe32(p + 6, uint32_t(connVersion == HIPC_CONN_VERSION_10 ? 5 : 6));
  storeBe16(p + 10, ack->maxMsgSize);
  p[12] = uint8_t(ack->pingFlags);
  p[13] = ack->pingTimeout;
  p[14] = ack->majorVersion;
  p[15] = ack->minorVersion;
  storeBe16(p + 16, ack->compressionType);
  if (len == 19) p[18] = uint8_t(ack->compressionLevel);
  return chunked ? chunk(out, cap, out, len) : len;
}

int hipcEncodeNak(char* out, int cap, const char* text, int chunked) {
  int t = int(strlen(text));
  if (t > 127) t = 127;
  int len = 8 + t;
  if (cap < len) return -1;
  unsigned char* p = U(out);
  storeBe16(p, uint16_t(len));
  p[2] = 0x01;
  p[3] = ipc10Connnak;
  p[4] = 8;
  p[5] = 0;
  storeBe16(p + 6, uint16_t(t));
  memcpy(p + 8, text, size_t(t));
  return chunked ? chunk(out, cap, out, len) : len;
}

int hipcParseAck(const char* data, int n, HipcConnAck* ack, int* used) {
  const unsigned char* p = U(data);
  memset(ack, 0, sizeof *ack);
  if (n < 2) return HIPC_ACK_MORE;
  int len = loadBe16(p);
  if (len < 10 || len > HIPC_HS_BUF_SIZE) return HIPC_ACK_BAD;
  if (n < len) return HIPC_ACK_MORE;
  *used = len;
  ack->totalLength = len;
  ack->flags = p[2];
  ack->opcode = (p[2] & 0x01) ? p[3] : 0;
  if (ack->opcode & ipc10Connnak) {
    // The text length is the signed byte at 7; only 1..127 bytes come through.
    int t = int8_t(p[7]);
    if (t > len - 8) t = len - 8;
    if (t < 0) t = 0;
    memcpy(ack->text, p + 8, size_t(t));
    ack->text[t] = '\0';
    ack->textLength = t;
    return HIPC_ACK_REFUSED;
  }
  if (!(ack->opcode & ipc10Connack)) return HIPC_ACK_BAD_OPCODE;
  ack->ipcVersion = int32_t(loadBe32(p + 6));
  int need = ack->ipcVersion == 5 ? 18 : ack->ipcVersion == 6 ? 19 : 0;
  if (need == 0) return HIPC_ACK_BAD_VERSION;
  if (len < need) return HIPC_ACK_BAD;
  ack->maxMsgSize = loadBe16(p + 10);
  ack->pingFlags = int8_t(p[12]);
  ack->pingTimeout = p[13];
  ack->majorVersion = p[14];
  ack->minorVersion = p[15];
  ack->compressionType = loadBe16(p + 16);
  if (need == 19) ack->compressionLevel = int8_t(p[18]);
  return HIPC_ACK_OK;
}

int hipcParseTunnelHeader(const char* p, int n, HipcTunnelHeader* hdr, int* used) {
  memset(hdr, 0, sizeof *hdr);
  int h = 0;
  if (n >= 4 && memcmp(p, "POST", 4) == 0) {
    h = hipcHttpHdrComplete(p, n, 0);
    if (h == 0) return 0;
  } else if (n < 4 && memcmp(p, "POST", size_t(n)) == 0) {
    return 0;
  }
  if (n - h < 13) return 0;
  const unsigned char* q = U(p) + h;
  hdr->flags = q[2];
  hdr->sessionId = int32_t(loadBe32(q + 3));
  hdr->tunnelId2 = int16_t(loadBe16(q + 7));
  hdr->tunnelId = int32_t(loadBe32(q + 9));
  *used = h + 13;
  return 1;
}

int hipcParseFrameHeader(const unsigned char* p, int n, HipcFrameHeader* h, int* need) {
  *need = 3;
  if (n < 3) return 0;
  h->length = loadBe16(p);
  h->opcode = p[2];
  h->extFlags = 0;
  h->totalLength = 0;
  h->fragmentId = 0;
  h->headerLength = 3;
  if (h->opcode & HIPC_OP_EXT) {
    *need = 4;
    if (n < 4) return 0;
    h->extFlags = p[3];
    if (h->extFlags & HIPC_EXT_FRAG_FIRST) {
      h->headerLength = 9;
    } else if (h->extFlags & HIPC_EXT_FRAG_NEXT) {
      h->headerLength = 5;
    } else {
      h->headerLength = 4;
    }
    *need = h->headerLength;
    if (n < h->headerLength) return 0;
    if (h->extFlags & HIPC_EXT_FRAG_FIRST) {
      h->totalLength = int32_t(loadBe32(p + 4));
      h->fragmentId = p[8];
    } else if (h->extFlags & HIPC_EXT_FRAG_NEXT) {
      h->fragmentId = p[4];
    }
  }
  if (h->length < h->headerLength) return -1;
  return 1;
}

int hipcFrameHeaderLength(int totalLength, int fragmentId, int* opcode, int* ext) {
  *opcode = 0;
  *ext = 0;
  if (totalLength > 0 && fragmentId > 0) {
    *opcode = HIPC_OP_EXT;
    *ext = HIPC_EXT_FRAG_FIRST;
    return 9;
  }
  if (totalLength == 0 && fragmentId > 0) {
    *opcode = HIPC_OP_EXT;
    *ext = HIPC_EXT_FRAG_NEXT;
    return 5;
  }
  if (totalLength == -1) *opcode = HIPC_OP_PACKED;
  return 3;
}

void hipcWriteFrameHeader(unsigned char* p, int frameLength, int opcode, int ext,
                          int32_t totalLength, int fragmentId) {
  storeBe16(p, uint16_t(frameLength));
  p[2] = uint8_t(opcode);
  if (opcode & HIPC_OP_EXT) {
    p[3] = uint8_t(ext);
    if (ext & HIPC_EXT_FRAG_FIRST) {
      storeBe32(p + 4, uint32_t(totalLength));
      p[8] = uint8_t(fragmentId);
    } else if (ext & HIPC_EXT_FRAG_NEXT) {
      p[4] = uint8_t(fragmentId);
    }
  }
}

// ---------------------------------------------------------------------------
// HTTP texts

int hipcHttpHdrComplete(const char* text, int length, int start) {
  if (length <= 0 || start < 0 || start > length) return 0;
  int i = start;
  while (i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n')) --i;
  // Lines end at CR, LF or CR LF; the first empty line ends the header. After
  // stepping back, i stands at the end of a line that has text.
  bool lineEmpty = (i == 0);
  while (i < length) {
    char c = text[i];
    if (c != '\r' && c != '\n') {
      lineEmpty = false;
      ++i;
      continue;
    }
    int next = i + 1;
    if (c == '\r') {
      if (next == length) return 0;  // its LF may still come
      if (text[next] == '\n') ++next;
    }
    if (lineEmpty) return next;
    lineEmpty = true;
    i = next;
  }
  return 0;
}

int hipcParseHttpStatus(const char* p, int n, HipcHttpStatus* st) {
  memset(st, 0, sizeof *st);
  static const char kVersion[] = "HTTP/1.";
  const int v = int(sizeof kVersion - 1);
  if (n <= 0) return HIPC_STATUS_MORE;
  // "HTTP/1.x NNN": every byte that came must match, so a wrong answer is
  // refused as soon as it shows.
  for (int i = 0; i < 12 && i < n; ++i) {
    char c = p[i];
    bool ok = i < v    ? c == kVersion[i]
              : i == v ? (c == '0' || c == '1')
              : i == 8 ? c == ' '
                       : (c >= '0' && c <= '9');
    if (!ok) return HIPC_STATUS_NOT_HTTP;
  }
  if (n < 13) return HIPC_STATUS_MORE;
  if (p[12] != ' ' && p[12] != '\r' && p[12] != '\n') return HIPC_STATUS_NOT_HTTP;
  for (int i = 12; i < n; ++i) {
    if (p[i] != '\r' && p[i] != '\n') continue;
    int end = i + 1;
    if (p[i] == '\r') {
      if (end == n) return HIPC_STATUS_MORE;  // its LF may still come
      if (p[end] != '\n') return HIPC_STATUS_NOT_HTTP;
      ++end;
    }
    st->code = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
    st->textLength = i;
    st->lineLength = end;
    return HIPC_STATUS_LINE;
  }
  return HIPC_STATUS_MORE;
}

void hipcPrintableStatus(const char* p, const HipcHttpStatus* st, char* out, int cap) {
  if (cap <= 0) return;
  int n = st->textLength < cap - 1 ? st->textLength : cap - 1;
  for (int i = 0; i < n; ++i) {
    unsigned char c = U(p)[i];
    out[i] = c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  out[n] = '\0';
}

int hipcGetHttpAck(const char* text, int length) {
  HipcHttpStatus st;
  if (hipcParseHttpStatus(text, length, &st) != HIPC_STATUS_LINE || st.code != 200) return 0;
  return hipcHttpHdrComplete(text, length, st.lineLength);
}

int hipcFormatPostHeader(char* buf, int size, uint16_t dataLength, const char* path, int32_t id1,
                         int32_t id2) {
  if (!buf || size <= 0) return 0;
  int n = snprintf(buf, size_t(size),
                   "POST %s HTTP/1.0\r\n"
                   "Pragma: no-cache\r\n"
                   "Accept: image/gif, image/x-xbitmao, image/jpeg, image/pjpeg, image/png, */*\r\n"
                   "Accept-Encoding: gzip\r\n"
                   "Accept-Language: en\r\n"
                   "Accept-Charset: iso-8859-1,*,utf-8\r\n"
                   "Content-Length: %u\r\n"
                   "Proxy-Connecion: Keep-Alive\r\n\r\n",
                   path && path[0] ? path : "/", unsigned(dataLength) + 10u);
  if (n < 0 || n + 10 > size) return 0;
  // The ids are opaque bytes: they go out as stored, unswapped.
  memcpy(buf + n, &id1, 4);
  memcpy(buf + n + 4, &id2, 4);
  storeBe16(U(buf + n + 8), dataLength);
  return n + 10;
}

int hipcGetHttpConnHeader(char* buf, int size, uint16_t dataLength, const char* path, int32_t id1,
                          int32_t id2) {
  if (path && int(strlen(path)) + 1 + dataLength + 149 > size) return 0;
  return hipcFormatPostHeader(buf, size, dataLength, path, id1, id2);
}

int hipcParseHttpRequest(const char* p, int n, HipcHttpRequest* req) {
  memset(req, 0, sizeof *req);
  if (n < 3) return HIPC_HTTP_MORE;
  bool get = memcmp(p, "GET", 3) == 0;
  if (!get && memcmp(p, "POS", 3) != 0) return HIPC_HTTP_BAD_METHOD;
  int h = hipcHttpHdrComplete(p, n, 0);
  if (h == 0) return HIPC_HTTP_MORE;
  req->isGet = get;
  req->headerLength = h;
  if (!get) return HIPC_HTTP_OK;
  const char* slash = static_cast<const char*>(memchr(p, '/', size_t(h)));
  if (!slash) return HIPC_HTTP_NO_SLASH;
  int start = int(slash - p) + 1;
  const char* blank = static_cast<const char*>(memchr(p + start, ' ', size_t(h - start)));
  if (!blank) return HIPC_HTTP_NO_BLANK;
  req->pathStart = start;
  req->pathLength = int(blank - p) - start;
  return HIPC_HTTP_OK;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int hipcUrlDecode(const char* in, int n, char* out, int cap) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 1 < n ? hexDigit(in[i + 1]) : -1;
      int lo = i + 2 < n ? hexDigit(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return -1;
      c = char(hi << 4 | lo);
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (o >= cap) return -2;
    out[o++] = c;
  }
  return o;
}

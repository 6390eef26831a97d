// Loopback helpers for the session layer's HTTP tunnelled sessions: a server
// bound for tunnelling, accepting and driving sessions, and the bytes of the
// requests a tunnelled client sends, written from the wire layouts.
#pragma once

#include <poll.h>
#include <string.h>

#include <string>

#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

namespace wiretest {

struct HipcLayerOn {
  HipcError err{};
  explicit HipcLayerOn(int locking = 0) { EXPECT_EQ(hipc10Initialize(4, 4, locking, &err), 1); }
  ~HipcLayerOn() { hipc10Cleanup(); }
};

inline void dropSession(HipcSessionRef*& ref) {
  if (!ref) return;
  HipcError e;
  hipc10ShutdownSession(ref, &e);
  hipc10SessDropRef(ref, &e);
  ref = nullptr;
}

// A non-blocking server on 127.0.0.1 whose sessions are tunnelled through HTTP.
struct HttpTunnelServer {
  HipcServerRef* srv = nullptr;
  std::string service;
  HipcError err{};
  explicit HttpTunnelServer(int32_t maxMsg = 6144, int32_t inputBufs = 4, int32_t compression = 0) {
    HipcSbindOpts o;
    initHipc10SbindOpts(&o);
    service = freePort();
    o.serviceName = service.c_str();
    o.interfaceName = "127.0.0.1";
    o.maxMsgSize = maxMsg;
    o.guaranteedOutputBufs = 5;
    o.maxOutputBufs = 10;
    o.numInputBufs = inputBufs;
    o.pingTimeout = 60;
    o.minPingTimeout = 20;
    o.majorVersion = 14;
    o.flags = HIPC_SBIND_HTTP_TUNNEL;
    o.compressionType = compression;
    o.compressionLevel = compression ? 6 : -1;
    srv = hipc10SBind(&o, &err);
    EXPECT_NE(srv, nullptr) << err.text;
  }
  ~HttpTunnelServer() {
    if (!srv) return;
    HipcError e;
    hipc10ShutdownServer(srv, &e);
    hipc10SrvrDropRef(srv, &e);
  }
  int port() const { return std::stoi(service); }
  // One accepted session within the limit, or null.
  HipcSessionRef* accept(int ms = 3000) {
    HipcSRecvOpts r;
    initHipc10SRecvOpts(&r);
    Deadline d(ms);
    while (srv && !d.passed()) {
      pollfd p{srv->socket, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        HipcSessionRef* s = hipc10SrvrRcv(srv, &r, &err);
        if (s) return s;
      }
    }
    return nullptr;
  }
};

// Runs the session start until it leaves "in progress" or the time is up.
inline int driveInit(HipcSessionRef* ref, HipcError* err, HipcInitProgress* prog = nullptr,
                     int ms = 3000) {
  HipcInitProgress local{};
  if (!prog) prog = &local;
  int32_t flags = 0;
  Deadline d(ms);
  int r = 1;
  while (r == 1 && !d.passed()) {
    r = hipc10SessionInit(ref, prog, err);
    flags |= prog->flags;
    if (r == 1) poll(nullptr, 0, 2);
  }
  prog->flags = flags;
  return r;
}

// Reads one message of a session within the limit; status in *status.
inline Bytes readSessMessage(HipcSessionRef* ref, int* status, int ms = 3000,
                             int32_t* total = nullptr, int* fragId = nullptr,
                             HipcError* errOut = nullptr) {
  HipcError local{};
  HipcError& err = errOut ? *errOut : local;
  Deadline d(ms);
  int more = 0;
  while (!d.passed()) {
    int packed = 0, fid = 0;
    int32_t tot = 0;
    kvt_cbuffer* m = hipc10ReadSess(ref, status, &more, &tot, &fid, &packed, &err);
    if (m) {
      if (total) *total = tot;
      if (fragId) *fragId = fid;
      return Bytes(m->data, m->data + m->used);
    }
    if (*status < 0) return {};
    if (more) continue;
    pollfd p{ref->socket, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return {};
}

inline int sendSessMessage(HipcSessionRef* ref, const Bytes& payload, HipcError* err,
                           int mode = HIPC_WRITE_NOW) {
  kvt_cbuffer* b = hipc10DataBuffer(ref, int32_t(payload.size()), 0, err);
  if (!b) return -100;
  memcpy(b->data, payload.data(), payload.size());
  b->used = int32_t(payload.size());
  int32_t w = 0, u = 0;
  return hipc10WrtSess(ref, &b, 0, 0, 0, &w, &u, &mode, err);
}

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A version-20 connection request from host "ab" at 10.0.0.1: 26 bytes.
inline Bytes connRequest20() {
  HipcConnRequest req;
  memset(&req, 0, sizeof req);
  req.connVersion = 20;
  req.pingTimeout = 30;
  req.majorVersion = 14;
  req.hostLen = 2;
  memcpy(req.host, "ab", 2);
  req.addrLen = 8;
  memcpy(req.addr, "10.0.0.1", 8);
  char buf[64];
  int n = hipcEncodeRequest(buf, sizeof buf, &req);
  return Bytes(buf, buf + (n > 0 ? n : 0));
}

// The POST envelope around `data` with the ids as stored.
inline Bytes postEnvelope(const Bytes& data, int32_t id1, int32_t id2, const char* path = nullptr) {
  char buf[1024];
  int n = hipcFormatPostHeader(buf, sizeof buf, uint16_t(data.size()), path, id1, id2);
  return cat({Bytes(buf, buf + n), data});
}

// The same block and data URL-encoded in a GET request line.
inline Bytes getRequest(const Bytes& data, int32_t id1, int32_t id2) {
  Bytes block(10);
  memcpy(block.data(), &id1, 4);
  memcpy(block.data() + 4, &id2, 4);
  block[8] = uint8_t(data.size() >> 8);
  block[9] = uint8_t(data.size());
  std::string line = "GET /";
  for (unsigned char c : cat({block, data})) {
    if (c == ' ') {
      line += '+';
    } else if (isalnum(c)) {
      line += char(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      line += hex;
    }
  }
  line += " HTTP/1.0\r\nUser-Agent: t\r\n\r\n";
  return str(line);
}

const char kFirstReplyText[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const char kLaterReplyText[] = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n";

}  // namespace wiretest

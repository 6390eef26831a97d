// The connection phase against byte-scripted peers written from the
// connection-phase tables: the client steps down 47 -> 46 -> 451 when a server
// closes on its request, checks every acknowledgement, and the library's
// server answers each request form, refuses bad ones, and connects back to
// the oldest clients only at the address they connected from.
#include <atomic>
#include <functional>
#include <thread>

#include "foundation/Plat/PlatMemory.h"
#include "ipc/WipcTestPeer.h"
#include "support/Watchdog.h"

using qmx::support::dfltMemoryAlloc;
using qmx::support::dfltMemoryDealloc;
using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;

using namespace wipctest;
using qmx::test::Watchdog;

namespace {

// Drives a session's connection phase, waiting as the socket event says.
int establish(wipcSession* s, wipcError* err, int* replaced = nullptr) {
  for (int i = 0; i < 1000; ++i) {
    wipcSockEvent ev{};
    int r = wipc47SessionInit(s, &ev, err);
    if ((ev.flags & WIPC_SOCKEV_REPLACED) && replaced) ++*replaced;
    if (r != 1) return r;
    waitFd(s->socket, (ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN, 100);
  }
  return 1;
}

wipcSession* bindClient(int port, int flags, wipcError* err) {
  wipcCBindOpts o;
  initWipc47CbindOpts(&o);
  std::string svc = std::to_string(port);
  o.hostName = "127.0.0.1";
  o.serviceName = svc.c_str();
  o.flags = flags;
  o.numGuarOutputBufs = 2;
  o.numOutputBufs = 2;
  o.numInputBufs = 2;
  return wipc47CBind(&o, err);
}

void drop(wipcSession* s) {
  wipcError e{};
  wipc47ShutdownSession(s, &e);
  wipc47SessDropRef(s);
}

const std::vector<uint8_t> kReq47 = {0, 0, 0, 18, 0, 0, 0, 4, 0, 13, 0, 1, 0x01};
const std::vector<uint8_t> kReq47Plain = {0, 0, 0, 18, 0, 0, 0, 4, 0, 12, 0, 0};
const std::vector<uint8_t> kReq46 = {0, 0, 0, 17, 0, 0, 0, 2};
const std::vector<uint8_t> kReq451 = {0, 0, 0, 16};

// ---------------------------------------------------------------------------
// Client against scripted servers

TEST(WipcClientHandshake, StepsDownThroughOlderVersionsAndTalksVersion16) {
  Watchdog dog(std::chrono::seconds(20), "fallback");
  Layer layer;
  int port = 0;
  int lfd = rawListen(&port);
  ASSERT_GE(lfd, 0);
  std::vector<uint8_t> got47, got46, got451, frame;
  std::thread peer([&] {
    int c1 = rawAccept(lfd);
    got47 = rawRead(c1, 13);
    close(c1);  // an older server closes on a request it does not know
    int c2 = rawAccept(lfd);
    got46 = rawRead(c2, 8);
    close(c2);
    int c3 = rawAccept(lfd);
    got451 = rawRead(c3, 4);
    rawWrite(c3, cat({be32(12), be16(2), be16(0), be16(3), be16(100)}));
    frame = rawRead(c3, 8 + 5 + 2);
    // Answer with a frame of our own: total, opcode 4, zero, payload, magic.
    rawWrite(c3, cat({be32(14), be16(4), be16(0), {'p', 'o', 'n', 'g'}, {3, 5}}));
    rawClosed(c3);
    close(c3);
  });
  wipcError err{};
  wipcSession* s = bindClient(port, WIPC_CBIND_COMPRESSION, &err);
  ASSERT_NE(s, nullptr) << err.text;
  int replaced = 0;
  ASSERT_EQ(establish(s, &err, &replaced), 3) << err.text;
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(got47, kReq47);
  EXPECT_EQ(got46, kReq46);
  EXPECT_EQ(got451, kReq451);
  wipcSessInfo info{};
  ASSERT_EQ(wipc47SessInfo(s, &info, &err), 1);
  EXPECT_EQ(info.ipcVersion, 1);
  EXPECT_EQ(info.maxMsgSize, 100);
  EXPECT_EQ(info.compressionType, 0);

  wipcBuffer* b = wipc47DataBuffer(s, 5, &err);
  ASSERT_NE(b, nullptr) << err.text;
  memcpy(b->data, "hello", 5);
  b->length = 5;
  ASSERT_GE(wipc47WrtSess(s, b, &err), 0);
  ASSERT_EQ(wipc47FlushSess(s, &err), 0) << err.text;
  int status = 0, rem = 0;
  wipcBuffer* in = nullptr;
  for (int i = 0; i < 100 && !in && status == 0; ++i) {
    waitFd(s->socket, POLLIN, 50);
    in = wipc47ReadSess(s, &status, &rem, &err);
  }
  ASSERT_NE(in, nullptr) << err.text;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), size_t(in->length)), "pong");
  drop(s);
  peer.join();
  close(lfd);
  EXPECT_EQ(frame, cat({be32(15), be16(4), be16(0), {'h', 'e', 'l', 'l', 'o'}, {3, 5}}));
}

TEST(WipcClientHandshake, ThirdCloseFailsTheSession) {
  Watchdog dog(std::chrono::seconds(20), "fallback failure");
  Layer layer;
  int port = 0;
  int lfd = rawListen(&port);
  std::thread peer([&] {
    for (int i = 0; i < 3; ++i) {
      int c = rawAccept(lfd);
      rawReadSome(c);
      close(c);
    }
  });
  wipcError err{};
  wipcSession* s = bindClient(port, 0, &err);
  ASSERT_NE(s, nullptr) << err.text;
  EXPECT_EQ(establish(s, &err), -1);
  EXPECT_NE(strstr(err.text, "Could not read IPC Mount Ack"), nullptr) << err.text;
  EXPECT_EQ(err.code, WIPC_ERR_SYSTEM);
  EXPECT_EQ(s->state, WIPC_HANDLE_CLOSED);
  peer.join();
  drop(s);
  close(lfd);
}

struct AckRow {
  int line;
  const char* what;
  int flags;                 // client bind flags
  std::vector<uint8_t> ack;  // what the scripted server answers
  int want;                  // wipc47SessionInit result
  const char* text;          // expected text fragment for failures
  int ipcVersion;            // for established sessions
  int compression;
};

TEST(WipcClientHandshake, AcknowledgementTable) {
  const std::vector<uint8_t> ack47 = cat({be16(13), {2, 5, 0}, be32(4), be16(200), be16(0)});
  const AckRow rows[] = {
      {__LINE__, "short ack", 0, cat({be16(10), {2, 5, 0}, be32(4), {0}}), -1,
       "Invalid IPC Mount Ack", 0, 0},
      {__LINE__, "refusal", 0, cat({be16(7 + 3), {3, 5, 0}, be16(3), {'n', 'o', 'k'}}), 2, nullptr,
       0, 0},
      // Shorter than any acknowledgement, still a refusal.
      {__LINE__, "refusal without text", 0, cat({be16(7), {3, 5, 0}, be16(0)}), 2, nullptr, 0, 0},
      {__LINE__, "46 session from a 47 request", WIPC_CBIND_COMPRESSION,
       cat({be16(11), {2, 5, 0}, be32(2), be16(200)}), 3, nullptr, 2, 0},
      {__LINE__, "461 session", 0, cat({be16(11), {2, 5, 0}, be32(3), be16(200)}), 3, nullptr, 3,
       0},
      {__LINE__, "plain 47", 0, ack47, 3, nullptr, 4, 0},
      {__LINE__, "compression when not asked", 0,
       cat({be16(13), {2, 5, 0}, be32(4), be16(200), be16(1)}), -1, "when not requested", 0, 0},
      {__LINE__, "asked, server declines", WIPC_CBIND_COMPRESSION, ack47, 3, nullptr, 4, 0},
      {__LINE__, "asked, server compresses", WIPC_CBIND_COMPRESSION,
       cat({be16(13), {2, 5, 0}, be32(4), be16(200), be16(1)}), 3, nullptr, 4, 1},
      {__LINE__, "unknown type", WIPC_CBIND_COMPRESSION,
       cat({be16(13), {2, 5, 0}, be32(4), be16(200), be16(2)}), -1, "unknown compression type 2", 0,
       0},
      {__LINE__, "bad opcode", 0, cat({be16(13), {9, 5, 0}, be32(4), be16(200), be16(0)}), -1,
       "Invalid IPC Mount Opcode (9)", 0, 0},
      // The maximum plus the 6-byte header would overflow the 16-bit frame length.
      {__LINE__, "maximum too large", 0, cat({be16(13), {2, 5, 0}, be32(4), be16(65530), be16(0)}),
       -1, "maximum message size", 0, 0},
      {__LINE__, "maximum zero", 0, cat({be16(13), {2, 5, 0}, be32(4), be16(0), be16(0)}), -1,
       "maximum message size", 0, 0},
      {__LINE__, "ack length past the bytes", 0,
       cat({be16(40), {2, 5, 0}, be32(4), be16(200), be16(0)}), -1, "Invalid IPC Mount Ack", 0, 0},
  };
  for (const AckRow& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << r.line << ": " << r.what);
    Watchdog dog(std::chrono::seconds(10), r.what);
    Layer layer;
    int port = 0;
    int lfd = rawListen(&port);
    std::vector<uint8_t> req;
    std::thread peer([&] {
      int c = rawAccept(lfd);
      req = rawReadSome(c);
      rawWrite(c, r.ack);
      rawClosed(c);
      close(c);
    });
    wipcError err{};
    wipcSession* s = bindClient(port, r.flags, &err);
    ASSERT_NE(s, nullptr) << err.text;
    int got = establish(s, &err);
    EXPECT_EQ(got, r.want) << err.text;
    EXPECT_EQ(req, (r.flags & WIPC_CBIND_COMPRESSION) ? kReq47 : kReq47Plain);
    if (r.text) {
      EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
    }
    if (r.want == 2) {
      EXPECT_EQ(err.code, WIPC_ERR_NONE);
    }
    if (r.want == 3) {
      wipcSessInfo info{};
      ASSERT_EQ(wipc47SessInfo(s, &info, &err), 1) << err.text;
      EXPECT_EQ(info.ipcVersion, r.ipcVersion);
      EXPECT_EQ(info.compressionType, r.compression);
      EXPECT_EQ(info.maxMsgSize, 200);
    } else {
      EXPECT_EQ(s->state, WIPC_HANDLE_CLOSED);
    }
    drop(s);
    peer.join();
    close(lfd);
  }
}

TEST(WipcClientHandshake, DataArrivingWithTheAckIsKept) {
  Watchdog dog(std::chrono::seconds(10), "ack plus data");
  Layer layer;
  int port = 0;
  int lfd = rawListen(&port);
  std::thread peer([&] {
    int c = rawAccept(lfd);
    rawReadSome(c);
    rawWrite(c, cat({be16(13),
                     {2, 5, 0},
                     be32(4),
                     be16(200),
                     be16(0),
                     // one data frame in the same write
                     be16(9),
                     {4, 0, 6, 42},
                     {'a', 'b', 'c'}}));
    rawClosed(c);
    close(c);
  });
  wipcError err{};
  wipcSession* s = bindClient(port, 0, &err);
  ASSERT_EQ(establish(s, &err), 3) << err.text;
  ASSERT_EQ(s->core->inputBuffer->length, 9);
  int status = 0, rem = 0;
  wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &err);
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(b->protocol, 42);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), size_t(b->length)), "abc");
  drop(s);
  peer.join();
  close(lfd);
}

TEST(WipcClientHandshake, ConnectPendingAsksForWritability) {
  Layer layer;
  int port = 0;
  int lfd = rawListen(&port);
  wipcError err{};
  wipcSession* s = bindClient(port, 0, &err);
  ASSERT_NE(s, nullptr);
  wipcSockEvent ev{};
  int r = wipc47SessionInit(s, &ev, &err);
  EXPECT_EQ(r, 1);
  // Either the connect is still pending (wait for writability) or the request
  // went out (wait for the answer).
  if (s->core->state == wipcStateConnecting) {
    EXPECT_EQ(ev.flags, WIPC_SOCKEV_WANT_WRITE);
  } else {
    EXPECT_EQ(s->core->state, wipcStateWaitAck);
    EXPECT_EQ(ev.flags, 0);
  }
  // The handshake is unfinished: information is refused without closing.
  wipcSessInfo info{};
  EXPECT_EQ(wipc47SessInfo(s, &info, &err), -1);
  EXPECT_NE(strstr(err.text, "session not active."), nullptr) << err.text;
  EXPECT_EQ(err.code, WIPC_ERR_ARGUMENT);
  EXPECT_EQ(s->state, WIPC_HANDLE_CONNECTING);
  drop(s);
  close(lfd);
}

TEST(WipcClientHandshake, BindRefusesBadOptionsBeforeAnySocket) {
  Layer layer;
  wipcCBindOpts o;
  initWipc47CbindOpts(&o);
  o.serviceName = "8101";
  o.numGuarOutputBufs = 1;
  o.numInputBufs = 1;
  wipcError err{};
  EXPECT_EQ(wipc47CBind(&o, &err), nullptr);
  EXPECT_EQ(err.code, WIPC_ERR_ARGUMENT);
  EXPECT_NE(strstr(err.text, "invalid number of input buffers <1>"), nullptr) << err.text;
  o.numInputBufs = 2;
  o.version = 0x1234;
  EXPECT_EQ(wipc47CBind(&o, &err), nullptr);
  EXPECT_EQ(err.code, WIPC_ERR_ARGUMENT);
  o.version = WIPC_OPTS_VERSION;
  o.serviceName = "bad\tname";
  EXPECT_EQ(wipc47CBind(&o, &err), nullptr);
  EXPECT_NE(strstr(err.text, "Invalid client service_name"), nullptr) << err.text;
  EXPECT_EQ(wipc47CBind(nullptr, &err), nullptr);
  EXPECT_NE(strstr(err.text, "wipcCBind(): opts is NULL"), nullptr) << err.text;
}

// ---------------------------------------------------------------------------
// The library's server against scripted clients

struct ServerFixture {
  Layer layer;
  wipcError err{};
  wipcServer* srv = nullptr;
  int port = 0;

  explicit ServerFixture(int compression = 1, int flags = 0) {
    port = freePort();
    wipcSBindOpts o;
    initWipc47SbindOpts(&o);
    std::string svc = std::to_string(port);
    o.serviceName = svc.c_str();
    o.hostName = "127.0.0.1";
    o.maxMsgSize = 3300;
    o.numGuarOutputBufs = 2;
    o.numOutputBufs = 2;
    o.numInputBufs = 2;
    o.ackParam = 3;
    o.compressionType = compression;
    o.flags = flags;
    srv = wipc47SBind(&o, &err);
    EXPECT_NE(srv, nullptr) << err.text;
  }
  ~ServerFixture() {
    if (srv) {
      wipc47ShutdownServer(srv, &err);
      wipc47SrvrDropRef(srv, &err);
    }
  }
  wipcSession* accept(int recvFlags = 0) {
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    ro.flags = recvFlags;
    if (!waitFd(srv->socket, POLLIN, 5000)) return nullptr;
    return wipc47SrvrRcv(srv, &ro, &err);
  }
};

struct ReqRow {
  int line;
  const char* what;
  int compression;               // server's compression type
  std::vector<uint8_t> request;  // sent in one write
  int want;                      // server's connection-phase result
  std::vector<uint8_t> reply;    // expected answer (when want is 3)
  const char* text;              // expected failure text
};

TEST(WipcServerHandshake, RequestTable) {
  const auto max = be16(3300);
  const ReqRow rows[] = {
      {__LINE__, "451", 1, kReq451, 3, cat({be32(12), be16(2), be16(0), be16(3), max}), nullptr},
      {__LINE__, "461", 1, cat({be32(17), be32(3)}), 3, cat({be16(11), {2, 5, 0}, be32(3), max}),
       nullptr},
      {__LINE__, "46", 1, kReq46, 3, cat({be16(11), {2, 5, 0}, be32(2), max}), nullptr},
      {__LINE__, "47 asking, server compresses", 1, kReq47, 3,
       cat({be16(13), {2, 5, 0}, be32(4), max, be16(1)}), nullptr},
      {__LINE__, "47 asking, server does not", 0, kReq47, 3,
       cat({be16(13), {2, 5, 0}, be32(4), max, be16(0)}), nullptr},
      {__LINE__, "47 not asking", 1, kReq47Plain, 3,
       cat({be16(13), {2, 5, 0}, be32(4), max, be16(0)}), nullptr},
      {__LINE__, "47 with CR LF", 1, cat({kReq47, {'\r', '\n'}}), 3,
       cat({be16(13), {2, 5, 0}, be32(4), max, be16(1)}), nullptr},
      {__LINE__,
       "header length says 13 in 12 bytes",
       1,
       {0, 0, 0, 18, 0, 0, 0, 4, 0, 13, 0, 0},
       -1,
       {},
       "Invalied 47 header size 13"},
      {__LINE__, "split request", 1, {0, 0}, -1, {}, "Invalid mount request size <2>"},
      {__LINE__,
       "odd 451 size",
       1,
       {0, 0, 0, 16, 0, 0},
       -1,
       {},
       "Invalied 451 connection request size 6"},
      {__LINE__,
       "odd 46 size",
       1,
       {0, 0, 0, 17, 0, 0},
       -1,
       {},
       "Invalied 46 connection request size 6"},
      {__LINE__,
       "short 47",
       1,
       {0, 0, 0, 18, 0, 0, 0, 4},
       -1,
       {},
       "Invalied 47 connection request size 8"},
      {__LINE__,
       "47 with old ipc",
       1,
       {0, 0, 0, 18, 0, 0, 0, 3, 0, 12, 0, 0},
       -1,
       {},
       "Invalied 47 wipc version 3"},
      {__LINE__,
       "unknown version",
       1,
       {0, 0, 0, 99, 1},
       -1,
       {},
       "Invalid mount request <5>, version 0x63"},
  };
  for (const ReqRow& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << r.line << ": " << r.what);
    Watchdog dog(std::chrono::seconds(10), r.what);
    ServerFixture f(r.compression);
    int c = rawConnect(f.port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(rawWrite(c, r.request));
    wipcSession* s = f.accept();
    ASSERT_NE(s, nullptr) << f.err.text;
    EXPECT_EQ(s->peerAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(establish(s, &f.err), r.want) << f.err.text;
    if (r.want == 3) {
      EXPECT_EQ(rawRead(c, r.reply.size()), r.reply);
      EXPECT_EQ(s->state, WIPC_HANDLE_ACTIVE);
    } else {
      EXPECT_NE(strstr(f.err.text, r.text), nullptr) << f.err.text;
      EXPECT_EQ(f.err.code, WIPC_ERR_PROTOCOL);
      EXPECT_TRUE(rawClosed(c));
    }
    drop(s);
    close(c);
  }
}

TEST(WipcServerHandshake, MountNakRefusesWithTheErrorText) {
  Watchdog dog(std::chrono::seconds(10), "mount nak");
  ServerFixture f;
  int c = rawConnect(f.port);
  ASSERT_TRUE(rawWrite(c, kReq47));
  wipcSession* s = f.accept(WIPC_SRECV_MOUNT_NAK);
  ASSERT_NE(s, nullptr) << f.err.text;
  EXPECT_EQ(s->mountNak, 1u);
  snprintf(f.err.text, sizeof f.err.text, "go away");
  EXPECT_EQ(establish(s, &f.err), -1);
  EXPECT_NE(strstr(f.err.text, "wipcRejectSession()"), nullptr) << f.err.text;
  EXPECT_EQ(rawRead(c, 14),
            cat({be16(14), {3, 5, 0}, be16(7), {'g', 'o', ' ', 'a', 'w', 'a', 'y'}}));
  drop(s);
  close(c);
}

TEST(WipcServerHandshake, ClientSeesTheRefusalAsResultTwo) {
  Watchdog dog(std::chrono::seconds(10), "refusal end to end");
  ServerFixture f;
  wipcError cerr{};
  wipcSession* cl = bindClient(f.port, 0, &cerr);
  ASSERT_NE(cl, nullptr) << cerr.text;
  wipcSession* s = nullptr;
  int cr = 1;
  for (int i = 0; i < 200 && cr == 1; ++i) {
    wipcSockEvent ev{};
    cr = wipc47SessionInit(cl, &ev, &cerr);
    if (!s && waitFd(f.srv->socket, POLLIN, 10)) {
      s = f.accept(0);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(wipc47SrvrSetMountNak(s, 1, &f.err), 1);
    }
    if (s && s->state == WIPC_HANDLE_CONNECTING) {
      wipcSockEvent sev{};
      wipc47SessionInit(s, &sev, &f.err);
    }
    waitFd(cl->socket, POLLIN, 10);
  }
  EXPECT_EQ(cr, 2) << cerr.text << " / server: " << f.err.text;
  EXPECT_EQ(cerr.code, WIPC_ERR_NONE);
  drop(cl);
  if (s) drop(s);
}

TEST(WipcServerHandshake, ConnectBackGoesOnlyToThePeersAddress) {
  Watchdog dog(std::chrono::seconds(10), "connect back");
  ServerFixture f;
  int cbPort = 0;
  int lfd = rawListen(&cbPort);
  int c = rawConnect(f.port);
  // 16-byte connect-back request naming another host: the server must still
  // connect to the address the request came from.
  std::vector<uint8_t> req =
      cat({be16(AF_INET), be16(uint32_t(cbPort)), {10, 1, 2, 3}, be32(0), be32(0)});
  ASSERT_TRUE(rawWrite(c, req));
  wipcSession* s = f.accept();
  ASSERT_NE(s, nullptr) << f.err.text;
  int oldSocket = s->socket;
  wipcSockEvent ev{};
  int r = wipc47SessionInit(s, &ev, &f.err);
  ASSERT_EQ(r, 1) << f.err.text;
  EXPECT_TRUE(ev.flags & WIPC_SOCKEV_WANT_WRITE);
  EXPECT_EQ(ev.oldSocket, oldSocket);
  EXPECT_TRUE(rawClosed(c));
  int back = rawAccept(lfd);
  ASSERT_GE(back, 0) << "no connection back to the peer's address";
  EXPECT_EQ(establish(s, &f.err), 3) << f.err.text;
  EXPECT_EQ(rawRead(back, 12), cat({be32(12), be16(2), be16(0), be16(3), be16(3300)}));
  wipcSessInfo info{};
  ASSERT_EQ(wipc47SessInfo(s, &info, &f.err), 1);
  EXPECT_EQ(info.ipcVersion, 0);
  drop(s);
  close(back);
  close(c);
  close(lfd);
}

TEST(WipcServerHandshake, BindRefusals) {
  Layer layer;
  struct Row {
    int line;
    std::function<void(wipcSBindOpts&)> change;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, [](wipcSBindOpts& o) { o.version = 1; }, "invalid options version"},
      {__LINE__, [](wipcSBindOpts& o) { o.numInputBufs = 1; },
       "invalid number of input buffers <1>"},
      {__LINE__, [](wipcSBindOpts& o) { o.numGuarOutputBufs = 0; },
       "guaranteed output buffers <0>"},
      {__LINE__, [](wipcSBindOpts& o) { o.maxMsgSize = 19; },
       "invalid max message size <19>, must be at least <20>"},
      // 65526 + 10 bytes of frame room no longer fit a 16-bit frame length.
      {__LINE__, [](wipcSBindOpts& o) { o.maxMsgSize = 65526; }, "must be at most <65525>"},
      {__LINE__, [](wipcSBindOpts& o) { o.serviceName = ""; }, "Invalid server service_name"},
      {__LINE__, [](wipcSBindOpts& o) { o.compressionType = 2; }, "Invalid compression type <2>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    wipcSBindOpts o;
    initWipc47SbindOpts(&o);
    o.serviceName = "18101";
    o.hostName = "127.0.0.1";
    o.maxMsgSize = 100;
    o.numGuarOutputBufs = 1;
    o.numOutputBufs = 1;
    o.numInputBufs = 2;
    r.change(o);
    wipcError err{};
    EXPECT_EQ(wipc47SBind(&o, &err), nullptr);
    EXPECT_EQ(err.code, WIPC_ERR_ARGUMENT);
    EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
  }
  // 65525 is the largest size that still fits.
  wipcSBindOpts o;
  initWipc47SbindOpts(&o);
  std::string svc = std::to_string(freePort());
  o.serviceName = svc.c_str();
  o.hostName = "127.0.0.1";
  o.maxMsgSize = 65525;
  o.numGuarOutputBufs = 1;
  o.numOutputBufs = 1;
  o.numInputBufs = 2;
  wipcError err{};
  wipcServer* s = wipc47SBind(&o, &err);
  ASSERT_NE(s, nullptr) << err.text;
  wipc47ShutdownServer(s, &err);
  wipc47SrvrDropRef(s, &err);
}

TEST(WipcServerHandshake, ReferencesKeepTheSessionUntilTheLastIsDropped) {
  Watchdog dog(std::chrono::seconds(10), "references");
  ServerFixture f;
  wipcError cerr{};
  wipcSession* cl = bindClient(f.port, 0, &cerr);
  ASSERT_NE(cl, nullptr);
  wipcSession* s = f.accept();
  ASSERT_NE(s, nullptr);
  int cr = 1, sr = 1;
  for (int i = 0; i < 200 && (cr == 1 || sr == 1); ++i) {
    wipcSockEvent ev{};
    if (cr == 1) cr = wipc47SessionInit(cl, &ev, &cerr);
    if (sr == 1) sr = wipc47SessionInit(s, &ev, &f.err);
    waitFd(cl->socket, POLLIN, 10);
  }
  ASSERT_EQ(cr, 3) << cerr.text;
  ASSERT_EQ(sr, 3) << f.err.text;

  // Client session by service name, with and without the host.
  std::string svc = std::to_string(f.port);
  wipcSession* byName = wipc47CSessGetRef(svc.c_str(), nullptr, 77, &cerr);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->core, cl->core);
  EXPECT_EQ(byName->userData, 77);
  EXPECT_EQ(byName->state, WIPC_HANDLE_ACTIVE);
  EXPECT_EQ(wipc47CSessGetRef(svc.c_str(), "otherhost", 0, &cerr), nullptr);
  EXPECT_EQ(wipc47CSessGetRef("nosuch", nullptr, 0, &cerr), nullptr);

  // Dropping the first handle keeps the session usable through the second.
  wipc47SessDropRef(cl);
  wipcBuffer* b = wipc47DataBuffer(byName, 3, &cerr);
  ASSERT_NE(b, nullptr) << cerr.text;
  memcpy(b->data, "xyz", 3);
  b->length = 3;
  ASSERT_GE(wipc47WrtSess(byName, b, &cerr), 0);
  ASSERT_EQ(wipc47FlushSess(byName, &cerr), 0);
  int status = 0, rem = 0;
  wipcBuffer* in = nullptr;
  for (int i = 0; i < 100 && !in; ++i) {
    waitFd(s->socket, POLLIN, 50);
    in = wipc47ReadSess(s, &status, &rem, &f.err);
  }
  ASSERT_NE(in, nullptr) << f.err.text;
  EXPECT_EQ(in->length, 3);

  // A new reference on a shut-down session is refused.
  wipc47ShutdownSession(byName, &cerr);
  wipcError e{};
  EXPECT_EQ(wipc47SessNewRef(byName, &e), nullptr);
  EXPECT_EQ(e.code, WIPC_ERR_PROTOCOL);
  EXPECT_EQ(wipc47DataBuffer(byName, 3, &e), nullptr);
  EXPECT_NE(strstr(e.text, "wipcDataBuffer() failed due to session shutdown."), nullptr) << e.text;
  wipc47SessDropRef(byName);

  // Server handles by name.
  wipcError se{};
  EXPECT_EQ(wipc47SrvrGetRef("nosuch", 0, &se), nullptr);
  EXPECT_EQ(se.text[0], '\0');
  wipcServer* srv2 = wipc47SrvrGetRef(svc.c_str(), 5, &se);
  ASSERT_NE(srv2, nullptr);
  EXPECT_EQ(srv2->core, f.srv->core);
  EXPECT_EQ(srv2->userData, 5);
  wipc47SrvrDropRef(srv2, &se);
  drop(s);

  // A released core taken again starts clean.
  wipcSession* fresh = wipcNewSession();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->core->socket, -1);
  EXPECT_EQ(fresh->core->state, wipcStateIdle);
  EXPECT_EQ(fresh->core->transFuncs, &transFuncs[0]);
  wipcIntSession* core = fresh->core;
  wipcRelUserSess(fresh);
  wipcRelSess(core);
}

}  // namespace

namespace {

std::atomic<int> gLive{0};
void* countingAlloc(int32_t n) {
  ++gLive;
  return dfltMemoryAlloc(n);
}
void countingFree(void* p) {
  --gLive;
  dfltMemoryDealloc(p);
}

// Every record, pool block and zlib stream of a whole session lifetime goes
// through the allocation hooks and is released by the last clean-up.
TEST(WipcLifecycle, EverythingAllocatedIsReleasedByCleanup) {
  Watchdog dog(std::chrono::seconds(20), "lifecycle");
  gLive = 0;
  setPlatMemory(countingAlloc, countingFree);
  {
    ServerFixture f;
    wipcError cerr{};
    wipcBufferPool* shared = wipc47CreatePool(4);
    wipcCBindOpts o;
    initWipc47CbindOpts(&o);
    std::string svc = std::to_string(f.port);
    o.serviceName = svc.c_str();
    o.flags = WIPC_CBIND_COMPRESSION;
    o.numGuarOutputBufs = 1;
    o.numOutputBufs = 3;
    o.numInputBufs = 2;
    o.sharedPool = shared;
    wipcSession* cl = wipc47CBind(&o, &cerr);
    ASSERT_NE(cl, nullptr);
    wipcSession* s = f.accept();
    ASSERT_NE(s, nullptr);
    int cr = 1, sr = 1;
    for (int i = 0; i < 200 && (cr == 1 || sr == 1); ++i) {
      wipcSockEvent ev{};
      if (cr == 1) cr = wipc47SessionInit(cl, &ev, &cerr);
      if (sr == 1) sr = wipc47SessionInit(s, &ev, &f.err);
      waitFd(cl->socket, POLLIN, 10);
    }
    ASSERT_EQ(cr, 3) << cerr.text;
    ASSERT_EQ(sr, 3) << f.err.text;
    std::vector<uint8_t> m = makeMessage(1, 9000);  // a chain, borrowing from the shared pool
    wipcBuffer* b = wipc47DataBuffer(cl, int(m.size()), &cerr);
    ASSERT_NE(b, nullptr) << cerr.text;
    fillChain(b, m, 1);
    ASSERT_GE(wipc47WrtSess(cl, b, &cerr), 0);
    ASSERT_EQ(wipc47FlushSess(cl, &cerr), 0);
    // The server answers with a compressed message.
    wipcBuffer* back = wipc47DataBuffer(s, 500, &f.err);
    back->length = 500;
    memset(back->data, 'c', 500);
    ASSERT_GE(wipc47WrtSess(s, back, &f.err), 0);
    ASSERT_EQ(wipc47FlushSess(s, &f.err), 0);
    wipcBuffer* in = nullptr;
    for (int i = 0; i < 100 && !in; ++i) {
      int status = 0, rem = 0;
      waitFd(cl->socket, POLLIN, 20);
      in = wipc47ReadSess(cl, &status, &rem, &cerr);
    }
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->length, 500);
    drop(cl);
    drop(s);
    dfltcDropRef(shared);
  }  // the fixture shuts the server down and cleans the layer up
  clearPlatMemory();
  EXPECT_EQ(gLive.load(), 0);
}

}  // namespace

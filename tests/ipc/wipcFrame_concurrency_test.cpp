// The data path on established sessions over a socket pair, checked byte by
// byte at the raw end: frame layouts per version, chains, compression and
// its threshold, the high-water flush, gather-write limits, and the reader's
// handling of partial, malformed and compressed frames.
#include <fcntl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <random>

#include "ipc/WipcTestPeer.h"
#include "support/Watchdog.h"

using namespace wipctest;

namespace {

struct Pair {
  Layer layer;
  int fds[2] = {-1, -1};
  wipcSession* s = nullptr;
  wipcError err{};

  // The session is on fds[0]; the raw peer is fds[1].
  Pair(const wipcVersion* v, int maxMsg, int clientSide, int compressing, int guar = 4,
       int inputBufs = 2) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    s = ipc::wipcTestAttachSession(fds[0], v, maxMsg, inputBufs, guar, clientSide, compressing, 0,
                                   &err);
    EXPECT_NE(s, nullptr) << err.text;
  }
  ~Pair() {
    if (s) {
      wipc47ShutdownSession(s, &err);
      wipc47SessDropRef(s);
    }
    close(fds[1]);
  }
  int peer() const { return fds[1]; }

  // Writes one message of the given bytes (chain as needed) and flushes.
  int send(const std::vector<uint8_t>& m, uint16_t proto = 0) {
    wipcBuffer* b = wipc47DataBuffer(s, int(m.size()), &err);
    if (!b) return -1;
    fillChain(b, m, proto);
    if (wipc47WrtSess(s, b, &err) < 0) return -1;
    return wipc47FlushSess(s, &err);
  }
  wipcBuffer* read(int* status, int* rem) { return wipc47ReadSess(s, status, rem, &err); }
};

std::vector<uint8_t> bytesOf(const char* t) { return std::vector<uint8_t>(t, t + strlen(t)); }

TEST(WipcFrames, LayoutPerVersion) {
  struct Row {
    int line;
    const wipcVersion* v;
    std::vector<uint8_t> frame;
  };
  Layer l;  // the version records are filled by initialisation
  const Row rows[] = {
      {__LINE__, &wipc451Ver, cat({be32(13), be16(4), be16(0), bytesOf("abc"), {3, 5}})},
      {__LINE__, &wipc46Ver, cat({be16(8), {4, 5, 0}, bytesOf("abc")})},
      {__LINE__, &wipc461Ver, cat({be16(9), {4, 6, 0, 9}, bytesOf("abc")})},
      {__LINE__, &wipc47Ver, cat({be16(9), {4, 0, 6, 9}, bytesOf("abc")})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Pair p(r.v, 100, 0, 0);
    EXPECT_EQ(p.send(bytesOf("abc"), 9), 0) << p.err.text;
    EXPECT_EQ(rawRead(p.peer(), r.frame.size()), r.frame);
    // ... and the reader takes the same bytes back.
    ASSERT_TRUE(rawWrite(p.peer(), r.frame));
    int status = 0, rem = 0;
    wipcBuffer* b = nullptr;
    for (int i = 0; i < 50 && !b; ++i) {
      waitFd(p.fds[0], POLLIN, 20);
      b = p.read(&status, &rem);
    }
    ASSERT_NE(b, nullptr) << p.err.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), size_t(b->length)), "abc");
    EXPECT_EQ(b->protocol, r.v->ipcVersion > 2 ? 9 : 0);
  }
}

TEST(WipcFrames, ChainFlagsAndBufferBoundary) {
  Pair p(&wipc46Ver, 100, 1, 0);  // client side: bufferSize 105, H 5
  wipcBuffer* one = wipc47DataBuffer(p.s, 100, &p.err);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->next, nullptr);
  EXPECT_EQ(one->capacity, 100);
  wipc47ReleaseDataBuffer(p.s, one, &p.err);
  wipcBuffer* two = wipc47DataBuffer(p.s, 101, &p.err);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(two->next, nullptr);
  EXPECT_EQ(two->capacity + two->next->capacity, 101);
  std::vector<uint8_t> m(101, 'x');
  fillChain(two, m, 0);
  ASSERT_GE(wipc47WrtSess(p.s, two, &p.err), 0);
  ASSERT_EQ(wipc47FlushSess(p.s, &p.err), 0);
  std::vector<uint8_t> got = rawRead(p.peer(), 105 + 6);
  ASSERT_EQ(got.size(), 111u);
  EXPECT_EQ(got[4], 1);        // more buffers follow
  EXPECT_EQ(got[105 + 4], 0);  // last buffer
}

TEST(WipcFrames, ZeroLengthBufferSendsNothing) {
  Pair p(&wipc47Ver, 100, 0, 0);
  wipcBuffer* b = wipc47DataBuffer(p.s, 10, &p.err);
  b->length = 0;
  EXPECT_EQ(wipc47WrtSess(p.s, b, &p.err), 0);
  EXPECT_FALSE(waitFd(p.peer(), POLLIN, 50));
}

TEST(WipcFrames, HighWaterMarkFlushesOnlyWhenPassed) {
  Pair p(&wipc47Ver, 4000, 0, 0);
  ASSERT_EQ(wipc47SessIoctl(p.s, 4, 6000, &p.err), 0);
  auto write = [&](int payload) {
    wipcBuffer* b = wipc47DataBuffer(p.s, payload, &p.err);
    b->length = payload;
    memset(b->data, 'h', size_t(payload));
    return wipc47WrtSess(p.s, b, &p.err);
  };
  EXPECT_EQ(write(2994), 3000);
  EXPECT_EQ(write(2994), 6000);  // exactly the mark: still queued
  EXPECT_FALSE(waitFd(p.peer(), POLLIN, 20));
  EXPECT_EQ(write(1), 0);  // 6007 > 6000: flushed
  EXPECT_EQ(rawRead(p.peer(), 6007).size(), 6007u);
}

TEST(WipcFrames, CompressionThresholdAndDictionary) {
  Pair p(&wipc47Ver, 3000, 0, 1);  // server side, compressing
  std::vector<uint8_t> m29(29, 'a'), m30(30, 'a');
  ASSERT_EQ(p.send(m29, 1), 0);
  std::vector<uint8_t> f = rawRead(p.peer(), 35);
  EXPECT_EQ(f[2], 4);  // plain data frame
  ASSERT_EQ(p.send(m30, 2), 0);
  std::vector<uint8_t> c = rawReadSome(p.peer());
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[2], 5);  // compressed
  EXPECT_EQ(ipc::wipcGet16(c.data()), c.size());
  // Inflate it as a peer would: header length, protocol, payload.
  z_stream z{};
  inflateInit(&z);
  uint8_t out[64];
  z.next_in = c.data() + 4;
  z.avail_in = uInt(c.size() - 4);
  z.next_out = out;
  z.avail_out = sizeof out;
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(sizeof out - z.avail_out, 32u);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(memcmp(out + 2, m30.data(), 30), 0);
  inflateEnd(&z);
}

// A server session compresses; a client session on the other end of a
// second pair decompresses: frames travel between the raw ends unchanged.
TEST(WipcFrames, CompressedRoundTripIncludingTwoPartFrames) {
  Pair srv(&wipc47Ver, 2000, 0, 1);
  Pair cli(&wipc47Ver, 2000, 1, 2, 4, 3);
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> msgs;
  msgs.push_back(std::vector<uint8_t>(2004, 'r'));  // full frame, compressible
  std::vector<uint8_t> noise(2004);                 // incompressible: needs two frames
  for (auto& b : noise) b = uint8_t(rng());
  msgs.push_back(noise);
  msgs.push_back(std::vector<uint8_t>(500, 'r'));
  msgs.push_back(noise);
  for (const auto& m : msgs) {
    SCOPED_TRACE(m.size());
    ASSERT_EQ(srv.send(m, 77), 0) << srv.err.text;
    // Move what the server wrote to the client's socket.
    std::vector<uint8_t> wire;
    while (waitFd(srv.peer(), POLLIN, 50)) {
      std::vector<uint8_t> part = rawReadSome(srv.peer(), 50);
      if (part.empty()) break;
      wire.insert(wire.end(), part.begin(), part.end());
    }
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire[2], 5);
    // Incompressible bytes outgrow one frame: the first says a part follows.
    // Sent again they compress well, the dictionary holding them already.
    EXPECT_EQ((wire[3] & 2) != 0, &m == &msgs[1]);
    if (&m == &msgs[3]) {
      EXPECT_LT(wire.size(), 100u);
    }
    ASSERT_TRUE(rawWrite(cli.peer(), wire));
    wipcBuffer* b = nullptr;
    int status = 0, rem = 0;
    for (int i = 0; i < 100 && !b; ++i) {
      b = cli.read(&status, &rem);
      ASSERT_GE(status, 0) << cli.err.text;
      if (!b && rem == 0) waitFd(cli.fds[0], POLLIN, 20);
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->protocol, 77);
    ASSERT_EQ(size_t(b->length), m.size());
    EXPECT_EQ(memcmp(b->data, m.data(), m.size()), 0);
  }
}

TEST(WipcFrames, GatherWriteTakesAtMostSixteenBuffers) {
  Pair p(&wipc47Ver, 100, 0, 0, 30);
  std::vector<wipcBuffer*> bufs;
  for (int i = 0; i < 20; ++i) {
    wipcBuffer* b = wipc47DataBuffer(p.s, 10, &p.err);
    ASSERT_NE(b, nullptr);
    b->length = 10;
    memset(b->data, 'a' + i, 10);
    bufs.push_back(b);
  }
  // Written newest first, no frame begins where the queued one ends, so
  // none are joined.
  int q = 0;
  for (int i = 19; i >= 0; --i) q = wipc47IntWrtSess(p.s, bufs[size_t(i)], &p.err);
  EXPECT_EQ(q, 20 * 16);
  EXPECT_EQ(wipc47FlushSess(p.s, &p.err), 4 * 16);
  EXPECT_EQ(wipc47FlushSess(p.s, &p.err), 0);
  std::vector<uint8_t> got = rawRead(p.peer(), 320);
  ASSERT_EQ(got.size(), 320u);
  EXPECT_EQ(got[6], 't');            // first frame: the last buffer
  EXPECT_EQ(got[16 * 15 + 6], 'e');  // sixteenth
}

TEST(WipcFrames, AdjacentFramesAreJoined) {
  Pair p(&wipc47Ver, 100, 0, 0);
  for (int i = 0; i < 3; ++i) {
    wipcBuffer* b = wipc47DataBuffer(p.s, 10, &p.err);
    b->length = 10;
    ASSERT_GE(wipc47WrtSess(p.s, b, &p.err), 0);
  }
  int n = 0;
  for (void* e = ipc::wipcQFirst(&p.s->core->outputQueue); e;
       e = ipc::wipcQNext(&p.s->core->outputQueue, e))
    ++n;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p.s->core->queuedBytes, 48);
}

TEST(WipcFrames, PartialPayloadIsReparsedOnTheNextCall) {
  Pair p(&wipc47Ver, 100, 0, 0);
  std::vector<uint8_t> frame = cat({be16(16), {4, 0, 6, 1}, bytesOf("0123456789")});
  ASSERT_TRUE(rawWrite(p.peer(), std::vector<uint8_t>(frame.begin(), frame.begin() + 11)));
  waitFd(p.fds[0], POLLIN, 100);
  int status = 9, rem = 9;
  EXPECT_EQ(p.read(&status, &rem), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(p.s->core->readOffset, 0);  // back at the frame start
  ASSERT_TRUE(rawWrite(p.peer(), std::vector<uint8_t>(frame.begin() + 11, frame.end())));
  waitFd(p.fds[0], POLLIN, 100);
  wipcBuffer* b = p.read(&status, &rem);
  ASSERT_NE(b, nullptr) << p.err.text;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), 10), "0123456789");
  EXPECT_EQ(rem, 0);
}

TEST(WipcFrames, ReaderRefusesMalformedFrames) {
  struct Row {
    int line;
    const wipcVersion* v;
    std::vector<uint8_t> bytes;
    const char* text;
    int code;
  };
  Layer l;
  const Row rows[] = {
      {__LINE__, &wipc451Ver, cat({be32(13), be16(4), be16(0), bytesOf("abc"), {3, 6}}),
       "Invalid magic", 1},
      {__LINE__, &wipc47Ver, cat({be16(9), {7, 0, 6, 0}, bytesOf("abc")}),
       "Invalid Message Opcode: (7)", 1},
      {__LINE__, &wipc47Ver, cat({be16(3), {4, 0, 6, 0}}), "Invalid Message Size", 1},
      {__LINE__, &wipc47Ver, cat({be16(60000), {4, 0, 6, 0}}), "Invalid Message Size", 1},
      {__LINE__, &wipc47Ver, cat({be16(9), {4, 0, 2, 0}, bytesOf("abc")}), "Invalid Header Length",
       1},
      // A compressed frame on a session that does not decompress.
      {__LINE__, &wipc47Ver, cat({be16(9), {5, 0}, bytesOf("abcde")}), "uncompressed session", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Pair p(r.v, 100, 1, 0);
    ASSERT_TRUE(rawWrite(p.peer(), r.bytes));
    waitFd(p.fds[0], POLLIN, 100);
    int status = 0, rem = 0;
    EXPECT_EQ(p.read(&status, &rem), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_NE(strstr(p.err.text, r.text), nullptr) << p.err.text;
    EXPECT_EQ(p.err.code, r.code);
    EXPECT_EQ(p.s->state, WIPC_HANDLE_CLOSED);
    EXPECT_TRUE(rawClosed(p.peer()));
    // Later calls report the shutdown.
    EXPECT_EQ(p.read(&status, &rem), nullptr);
    EXPECT_NE(strstr(p.err.text, "wipcReadSess() failed due to session shutdown."), nullptr);
  }
}

TEST(WipcFrames, PeerCloseFailsTheRead) {
  Pair p(&wipc47Ver, 100, 1, 0);
  close(p.fds[1]);
  p.fds[1] = open("/dev/null", O_RDONLY);
  waitFd(p.fds[0], POLLIN, 100);
  int status = 0, rem = 0;
  EXPECT_EQ(p.read(&status, &rem), nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(p.err.code, WIPC_ERR_SYSTEM);
  EXPECT_NE(strstr(p.err.text, "wipcRead() failed"), nullptr) << p.err.text;
}

TEST(WipcFrames, InformationAndControl) {
  Pair p(&wipc47Ver, 100, 0, 1);
  wipcSessInfo info{};
  ASSERT_EQ(wipc47SessInfo(p.s, &info, &p.err), 1);
  EXPECT_EQ(info.maxMsgSize, 100);
  EXPECT_EQ(info.numGuarOutputBufs, 4);
  EXPECT_EQ(info.numInputBufs, 2);
  EXPECT_EQ(info.compressionType, 1);
  struct Row {
    int line;
    int code;
    int value;
    int want;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, 9, 0, -1, "invalid ioctl code <9>"},
      {__LINE__, 2, -1, -1, "value should be > 0"},
      {__LINE__, 2, 0, -1, "should be atleast 1"},
      {__LINE__, 1, 0, 0, nullptr},
      {__LINE__, 2, 6, 0, nullptr},
      {__LINE__, 0, 0, -1, "invalid ioctl code <0>"},
      {__LINE__, 3, 0, -1, "invalid ioctl code <3>"},
      {__LINE__, 5, 65536, 0, nullptr},
      {__LINE__, 6, 65536, 0, nullptr},
      {__LINE__, 7, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    wipcError e{};
    EXPECT_EQ(wipc47SessIoctl(p.s, r.code, r.value, &e), r.want);
    if (r.text) {
      EXPECT_NE(strstr(e.text, r.text), nullptr) << e.text;
      EXPECT_EQ(e.code, WIPC_ERR_ARGUMENT);
    }
  }
  ASSERT_EQ(wipc47SessInfo(p.s, &info, &p.err), 1);
  EXPECT_EQ(info.numGuarOutputBufs, 6);
  EXPECT_EQ(info.numOutputBufs, 6);
  // Frame tracing needs its hooks: asking for both with only one set
  // switches tracing off without an error.
  wipc47SetDbgFuncs([](const uint8_t*, int, int) {}, nullptr, nullptr);
  EXPECT_EQ(wipc47SessIoctl(p.s, 8, 3, &p.err), 0);
  EXPECT_EQ(p.s->core->debugFlags, 0u);
  EXPECT_EQ(wipc47SessIoctl(p.s, 8, 1, &p.err), 0);
  EXPECT_EQ(p.s->core->debugFlags, 1u);
  wipc47SetDbgFuncs(nullptr, nullptr, nullptr);
  wipcError e{};
  EXPECT_EQ(wipc47SrvrIoctl(nullptr, 0, 0, &e), -1);
  EXPECT_NE(strstr(e.text, "wipcSrvrIoctl(): server is NULL"), nullptr);
  wipc47ShutdownSession(p.s, &e);
  EXPECT_EQ(wipc47SessIoctl(p.s, 4, 1, &e), -1);
  EXPECT_NE(strstr(e.text, "wipcSessIoctl() failed due to session shutdown."), nullptr);
  wipc_high_water = 6000;
}

struct Calls {
  std::vector<std::string> log;
  int ret = 0;
};

int32_t recordMsg(wipcEventRec* ev, wipcSession*, wipcBuffer* m) {
  Calls* c = static_cast<Calls*>(ev->closure);
  c->log.push_back("msg" + std::to_string(ev->event) + ":" +
                   (m ? std::string(reinterpret_cast<char*>(m->data), size_t(m->length)) : ""));
  return c->ret;
}

TEST(WipcFrames, CallbacksByProtocolAndEvents) {
  Pair p(&wipc47Ver, 100, 1, 0);
  Calls slot0, slot9, events;
  wipcError e{};
  EXPECT_EQ(wipcSessDispatchMsg(p.s, 1, nullptr, &e), -1);
  EXPECT_NE(strstr(e.text, "did not register any callbacks"), nullptr);
  wipcCallbackReg r0 = {WIPC_CB_PROTOCOL, recordMsg, &slot0, 0};
  wipcCallbackReg r9 = {WIPC_CB_PROTOCOL, recordMsg, &slot9, 9};
  wipcCallbackReg r255 = {WIPC_CB_PROTOCOL, recordMsg, &slot9, 255};
  wipcCallbackReg ev = {WIPC_CB_EVENT, recordMsg, &events, 0};
  ASSERT_EQ(wipcRegCallback(p.s, &r0, &e), 1);
  ASSERT_EQ(wipcRegCallback(p.s, &r9, &e), 1);
  ASSERT_EQ(wipcRegCallback(p.s, &r255, &e), 1);
  EXPECT_EQ(wipcRegCallback(p.s, &r9, &e), -1);
  EXPECT_NE(strstr(e.text, "protocol 9 already registered"), nullptr);
  wipcCallbackReg bad = {3, recordMsg, nullptr, 0};
  EXPECT_EQ(wipcRegCallback(p.s, &bad, &e), -1);
  ASSERT_EQ(wipcRegCallback(p.s, &ev, &e), 1);
  EXPECT_EQ(wipcHasCallback(p.s, &r9, &e), recordMsg);

  // Protocol 7 has no handler: slot 0 takes it, and returning 1 empties it.
  slot0.ret = 1;
  ASSERT_TRUE(rawWrite(p.peer(), cat({be16(7),
                                      {4, 0, 6, 7},
                                      bytesOf("x"),
                                      be16(7),
                                      {4, 0, 6, 9},
                                      bytesOf("y"),
                                      be16(7),
                                      {4, 0, 6, 7},
                                      bytesOf("z")})));
  waitFd(p.fds[0], POLLIN, 100);
  int rem = 0;
  EXPECT_EQ(wipcSessDispatchMsg(p.s, 0, &rem, &e), 1);  // maximum 0: one message
  EXPECT_EQ(slot0.log, std::vector<std::string>{"msg1:x"});
  EXPECT_EQ(wipcHasCallback(p.s, &r0, &e), nullptr);
  EXPECT_EQ(wipcSessDispatchMsg(p.s, 10, &rem, &e), 1);
  EXPECT_EQ(slot9.log, std::vector<std::string>{"msg1:y"});
  EXPECT_EQ(slot0.log.size(), 1u);  // "z" found no handler and was dropped

  EXPECT_EQ(wipcSessDispatchEvent(p.s, 1, &e), -1);
  EXPECT_NE(strstr(e.text, "bad event 1"), nullptr);
  EXPECT_EQ(wipcSessDispatchEvent(p.s, 42, &e), 1);
  EXPECT_EQ(events.log, std::vector<std::string>{"msg42:"});
  EXPECT_EQ(wipcSessDispatchEvent(p.s, 3, &e), 1);
  EXPECT_EQ(wipcHasCallback(p.s, &ev, &e), nullptr);  // final event empties the list
  EXPECT_EQ(wipcDeregCallback(p.s, &r9, &e), 1);
  EXPECT_EQ(wipcHasCallback(p.s, &r9, &e), nullptr);
}

}  // namespace

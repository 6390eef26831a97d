// Session layer: look-ups, options, the writer's queues and flush order,
// over a session adopted onto one end of a socket pair whose other end the
// test reads as the peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

struct HipcLayer {
  HipcError err{};
  HipcLayer() { EXPECT_EQ(hipc10Initialize(2, 2, 0, &err), 1); }
  ~HipcLayer() { hipc10Cleanup(); }
};

// A session on one end of a socket pair; `peer` is the other end.
struct Adopted {
  HipcLayer layer;
  HipcSessionRef* ref = nullptr;
  int peer = -1;
  HipcError err{};
  explicit Adopted(int compression = 0, int sndbuf = 0) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (sndbuf) setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    HipcSockOpt nb = {1, 0};
    hipc10SockOpts(sv[0], &nb);
    ref = hipcIntAdoptSocket(sv[0], compression, 6144, 5, 0, &err);
    EXPECT_NE(ref, nullptr) << err.text;
    peer = sv[1];
  }
  ~Adopted() {
    HipcError e;
    if (ref) {
      hipc10ShutdownSession(ref, &e);
      hipc10SessDropRef(ref, &e);
    }
    close(peer);
  }
  // Queues one frame carrying `n` bytes tagged with `tag` at `prio`.
  int queue(int prio, size_t n, uint8_t tag, int mode = HIPC_WRITE_QUEUE, int flags = 0) {
    kvt_cbuffer* b = hipc10DataBuffer(ref, int32_t(n), 0, &err);
    EXPECT_NE(b, nullptr) << err.text;
    if (!b) return -100;
    memset(b->data, tag, n);
    b->used = int32_t(n);
    hipcSetPriority(b, prio);
    int32_t w = 0, u = 0;
    return hipc10WrtSess(ref, &b, 0, flags, 0, &w, &u, &mode, &err);
  }
};

struct Frame {
  int opcode;
  Bytes payload;
};

// Splits the peer's bytes into frames; every byte must belong to one.
std::vector<Frame> frames(const Bytes& in, bool* whole) {
  std::vector<Frame> out;
  size_t off = 0;
  *whole = true;
  while (off + 3 <= in.size()) {
    size_t len = size_t(in[off] << 8 | in[off + 1]);
    if (len < 3 || off + len > in.size()) break;
    out.push_back({in[off + 2], Bytes(in.begin() + long(off) + 3, in.begin() + long(off + len))});
    off += len;
  }
  if (off != in.size()) *whole = false;
  return out;
}

TEST(HipcSession, ServiceAndHostLookups) {
  struct Row {
    int line;
    const char* name;
    int port;  // host order, or -1
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "8101", 8101},
      {__LINE__, "velmora_sink", 8101},
      {__LINE__, "velmora_src", 8102},
      {__LINE__, "velmora_dbms", 8103},
      {__LINE__, "velmora_wztq", 8500},
      {__LINE__, "0", -1},            // not a port: looked up by name, found nowhere
      {__LINE__, "70000", -1},
      {__LINE__, "no_such_service_x", -1},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    int p = hipc10GetServByName(r.name);
    EXPECT_EQ(p == -1 ? -1 : int(ntohs(uint16_t(p))), r.port);
  }
  EXPECT_EQ(hipc10GetServByName(nullptr), -1);
  for (const char* h : {"localhost", "", static_cast<const char*>(nullptr)}) {
    uint32_t a = 0;
    EXPECT_EQ(hipc10HostByName(h, &a), 0);
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  }
  EXPECT_EQ(hipc10ValidServerName(std::string(1024, 'a').c_str(), 1024), 1);
  EXPECT_EQ(hipc10ValidServerName(std::string(1025, 'a').c_str(), 1024), -1);
  EXPECT_EQ(hipc10ValidServerName("", 1024), -1);
  EXPECT_EQ(hipc10ValidServerName("a\tb", 1024), -1);
  HipcSockOpt bad = {8, 1};
  EXPECT_EQ(hipc10SockOpts(0, &bad), -1);
}

TEST(HipcSession, InitialiseAndCleanupAreCounted) {
  HipcError err{};
  EXPECT_EQ(hipc10Cleanup(), -1);
  EXPECT_EQ(hipc10Initialize(1, 1, 0, &err), 1);
  EXPECT_EQ(hipc10Initialize(1, 1, 0, &err), 1);
  EXPECT_EQ(g_hipc.compressionBitmap, 0x01);
  EXPECT_EQ(hipc10Cleanup(), 1);
  EXPECT_EQ(g_hipc.initialized, 1);
  EXPECT_EQ(hipc10Cleanup(), 1);
  EXPECT_EQ(g_hipc.initialized, 0);
  EXPECT_EQ(hipc10Cleanup(), -1);
  HipcCompFuncs none{};
  HipcTransFuncs tnone{};
  EXPECT_EQ(hipc10SetCompFunc(2, &none), -1);
  EXPECT_EQ(hipc10SetTransFunc(3, &tnone), -1);
}

TEST(HipcSession, IoctlCodesValuesAndTexts) {
  Adopted a;
  struct Row {
    int line;
    int code;
    intptr_t value;
    int rc;
    const char* text;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 0, 1, -1, "hipcIoctl() failed, invalid ioctl code <0>"},
      {__LINE__, 3, 1, -1, "hipcIoctl() failed, invalid ioctl code <3>"},
      {__LINE__, 11, 1, -1, "hipcIoctl() failed, invalid ioctl code <11>"},
      {__LINE__, 2, -1, -1, "invalid value <-1>, value should be > 0"},
      {__LINE__, 2, 0, -1, "value for guaranteed output buffers should be atleast 1"},
      {__LINE__, 10, 30, -1, "must be greater than 30 bytes"},
      {__LINE__, 10, 31, 0, ""},
      {__LINE__, 2, 8, 0, ""},
      {__LINE__, 6, 65536, 0, ""},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    a.err.text[0] = '\0';
    EXPECT_EQ(hipc10SessIoctl(a.ref, r.code, r.value, &a.err), r.rc);
    EXPECT_NE(strstr(a.err.text, r.text), nullptr) << a.err.text;
  }
  EXPECT_EQ(a.ref->session->compressionThreshold, 31);
  EXPECT_EQ(a.ref->session->outputPool->maxBufs, 8);
  // Debug flags needing a hook that is not installed are stored as 0.
  EXPECT_EQ(hipc10SessIoctl(a.ref, 8, 0x3, &a.err), 0);
  EXPECT_EQ(a.ref->session->debugFlags, 0);
}

TEST(HipcSession, FlushStrategyTexts) {
  Adopted a;
  struct Row {
    int line;
    std::string text;
    bool ok;
    std::vector<uint8_t> stored;
  };
  // clang-format off
  const std::vector<Row> kRows = {
      {__LINE__, "HM", true, {0, 1, 0xFF}},
      {__LINE__, "MLH", true, {1, 2, 0, 0xFF}},
      {__LINE__, "HxM", true, {0, 1, 0xFF}},
      {__LINE__, "HLLL", false, {}},
      {__LINE__, "L", false, {}},
      {__LINE__, "", false, {}},
      {__LINE__, std::string(32, 'H') + "M", false, {}},  // the M is the 33rd character
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    int rc = hipc10SessIoctl(a.ref, 9, reinterpret_cast<intptr_t>(r.text.c_str()), &a.err);
    EXPECT_EQ(rc, r.ok ? 0 : -1);
    if (r.ok) {
      HipcSessInfo info;
      ASSERT_EQ(hipc10SessInfo(a.ref, &info, &a.err), 1);
      EXPECT_EQ(std::vector<uint8_t>(info.flushStrategy, info.flushStrategy + r.stored.size()),
                r.stored);
    } else {
      EXPECT_NE(strstr(a.err.text, "minimally needs to contain both 'H' and 'M'"), nullptr);
    }
  }
}

TEST(HipcSession, FlushServesQueuesInStrategyOrder) {
  Adopted a;
  // All three queues full; queued in turn so no two frames of one queue
  // lie next to each other (those would merge into one buffer).
  const char tags[3] = {'H', 'M', 'L'};
  for (int i = 0; i < 16; ++i) {
    for (int p = 0; p < 3; ++p) ASSERT_GE(a.queue(p, 10, uint8_t(tags[p])), 0);
  }
  // One non-blocking flush: one gathered write of sixteen buffers.
  ASSERT_EQ(hipc10FlushSess(a.ref, &a.err), 32 * 13);
  bool whole = false;
  std::vector<Frame> got = frames(readAvailable(a.peer, 100), &whole);
  EXPECT_TRUE(whole);
  std::string order;
  for (const Frame& f : got) order += char(f.payload[0]);
  EXPECT_EQ(order, "HMHLHMHMHLHMHMHL");
  // The strategy position carries on into the next flush: entry 4 of six.
  ASSERT_GE(hipc10FlushSess(a.ref, &a.err), 0);
  order.clear();
  for (const Frame& f : frames(readAvailable(a.peer, 100), &whole)) order += char(f.payload[0]);
  EXPECT_EQ(order, "HMHMHLHMHMHLHMHM");
}

TEST(HipcSession, HighWaterAndWriteModes) {
  Adopted a;
  // Non-blocking, mode 1, nothing queued: written at once.
  EXPECT_EQ(a.queue(0, 100, 1, HIPC_WRITE_NOW), 0);
  EXPECT_EQ(readAvailable(a.peer, 50).size(), 103u);
  // Three queued writes of 2,100 bytes: the third passes 6,000 and flushes.
  EXPECT_EQ(a.queue(1, 2100, 2), 2103);
  EXPECT_EQ(a.queue(1, 2100, 3), 4206);
  EXPECT_EQ(a.queue(1, 2100, 4), 0);
  EXPECT_EQ(readAvailable(a.peer, 50).size(), 3u * 2103);
  // A ping with data queued sends the data, not a ping.
  EXPECT_EQ(a.queue(2, 10, 5), 13);
  EXPECT_EQ(hipc10WrtHeader(a.ref, &a.err), 0);
  bool whole;
  std::vector<Frame> f = frames(readAvailable(a.peer, 50), &whole);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload.size(), 10u);
  EXPECT_EQ(hipc10WrtHeader(a.ref, &a.err), 0);
  EXPECT_EQ(readAvailable(a.peer, 50), (Bytes{0, 3, 2}));
}

TEST(HipcSession, CompressionThresholdAndPriorityPinning) {
  Adopted a(1);
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  struct Row {
    int line;
    int prio;
    size_t n;
    int opcode;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 0, 29, 0x02},  // below the threshold
      {__LINE__, 0, 30, 0x06},  // at it: compressed, priority 0 pinned
      {__LINE__, 2, 300, 0x02}, // another priority is never compressed after that
      {__LINE__, 0, 300, 0x06},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ASSERT_EQ(a.queue(r.prio, r.n, 7, HIPC_WRITE_NOW), 0);
    bool whole;
    std::vector<Frame> f = frames(readAvailable(a.peer, 50), &whole);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].opcode, r.opcode);
    Bytes plain = f[0].payload;
    if (r.opcode & 0x04) {
      Bytes out(r.n + 16);
      z.next_in = f[0].payload.data();
      z.avail_in = uInt(f[0].payload.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      ASSERT_GE(inflate(&z, Z_SYNC_FLUSH), 0);
      out.resize(out.size() - z.avail_out);
      plain = out;
    }
    EXPECT_EQ(plain, Bytes(r.n, 7));
  }
  inflateEnd(&z);
}

TEST(HipcSession, PartialGatheredWriteResumesTheSameFrameFirst) {
  Adopted a(0, 4096);
  // Fill the socket until a flush leaves a frame written in part.
  int total = 0;
  for (int i = 0; i < 40 && total >= 0; ++i) {
    total = a.queue(1, 4000, uint8_t(i));
    if (a.ref->session->flushPriority >= 0) break;
    total = hipc10FlushSess(a.ref, &a.err);
    if (a.ref->session->flushPriority >= 0) break;
  }
  ASSERT_EQ(a.ref->session->flushPriority, 1) << "no partial write happened";
  // A high-priority frame queued now must not cut into the partial one.
  ASSERT_GE(a.queue(0, 50, 0xEE), 0);
  Bytes seen;
  Deadline d(3000);
  while (!d.passed()) {
    Bytes got = readAvailable(a.peer, 20);
    seen.insert(seen.end(), got.begin(), got.end());
    int left = hipc10FlushSess(a.ref, &a.err);
    ASSERT_GE(left, 0);
    if (left == 0 && got.empty()) break;
  }
  bool whole = false;
  std::vector<Frame> f = frames(seen, &whole);
  EXPECT_TRUE(whole);
  bool sawHigh = false;
  for (const Frame& x : f) {
    if (x.payload.size() == 50) sawHigh = true;
    EXPECT_TRUE(x.payload.size() == 50 || x.payload.size() == 4000);
  }
  EXPECT_TRUE(sawHigh);
}

TEST(HipcSession, ChunkedFramesAndTheTunnelSwitch) {
  Adopted a;
  HipcSession* s = a.ref->session;
  s->modeFlags |= HIPC_MODE_CHUNKED;
  s->version = &hipc11WinInetVer;
  s->tunnelConn1 = s->transportConn;
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // A frame of 0x2a bytes: "2a;;" CR LF in front, CR LF behind.
  ASSERT_EQ(a.queue(0, 39, 'x', HIPC_WRITE_NOW), 0);
  EXPECT_EQ(text(readAvailable(a.peer, 50)),
            "2a;;\r\n" + std::string("\0*\2", 3) + std::string(39, 'x') + "\r\n");
  ASSERT_EQ(hipc10WrtHeader(a.ref, &a.err), 0);
  EXPECT_EQ(text(readAvailable(a.peer, 50)), "3\r\n" + std::string("\0\3\2", 3) + "\r\n");
  // A replacement connection is waiting: the next frame ends the chunked
  // response on the old one, and the frame after it goes to the new one.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  s->tunnelConn2 = HipcTransHandle(sv[0]) + 1;
  s->modeFlags |= HIPC_MODE_SWITCH;
  ASSERT_EQ(a.queue(0, 5, 'y', HIPC_WRITE_NOW), 0);
  EXPECT_EQ(text(readAvailable(a.peer, 50)),
            "8;;;\r\n" + std::string("\0\10\2", 3) + "yyyyy\r\n0\r\n\r\n");
  EXPECT_TRUE(peerClosed(a.peer, 200));
  ASSERT_EQ(a.queue(0, 5, 'z', HIPC_WRITE_NOW), 0);
  EXPECT_EQ(text(readAvailable(sv[1], 50)), "8;;;\r\n" + std::string("\0\10\2", 3) + "zzzzz\r\n");
  close(sv[1]);
}

TEST(HipcSession, LocalhostBindsLoopbackOnlyAndEmptyBindsAll) {
  HipcLayer layer;
  for (const char* iface : {"localhost", "127.0.0.1", ""}) {
    SCOPED_TRACE(iface);
    HipcSbindOpts o;
    initHipc10SbindOpts(&o);
    std::string svc = freePort();
    o.serviceName = svc.c_str();
    o.interfaceName = iface;
    o.maxMsgSize = 100;
    o.guaranteedOutputBufs = 1;
    o.numInputBufs = 2;
    HipcError err{};
    HipcServerRef* s = hipc10SBind(&o, &err);
    ASSERT_NE(s, nullptr) << err.text;
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s->socket, reinterpret_cast<sockaddr*>(&a), &l);
    EXPECT_EQ(a.sin_addr.s_addr, iface[0] ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY));
    EXPECT_EQ(hipc10ShutdownServer(s, &err), 0);
    EXPECT_EQ(hipc10ShutdownServer(s, &err), -1);
    hipc10SrvrDropRef(s, &err);
  }
}

TEST(HipcSession, BindChecksRunInOrder) {
  HipcLayer layer;
  struct Row {
    int line;
    int inputs, guaranteed, maxMsg, comp;
    const char* service;
    const char* text;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 1, 1, 100, 0, "", "invalid number of input buffers <1>"},
      {__LINE__, 2, 0, 100, 0, "", "invalid number of guaranteed output buffers <0>"},
      {__LINE__, 2, 1, 19, 0, "", "invalid max message size <19>"},
      {__LINE__, 2, 1, 100, 0, "", "Invalid server service_name <>"},
      {__LINE__, 2, 1, 100, 2, "9999", "Invalid compression type <2>, maximum value <1>"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    HipcSbindOpts o;
    initHipc10SbindOpts(&o);
    o.numInputBufs = r.inputs;
    o.guaranteedOutputBufs = r.guaranteed;
    o.maxMsgSize = r.maxMsg;
    o.compressionType = r.comp;
    o.serviceName = r.service;
    HipcError err{};
    EXPECT_EQ(hipc10SBind(&o, &err), nullptr);
    EXPECT_EQ(err.errorClass, HIPC_ERR_ARGUMENT);
    EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
  }
}

// A non-blocking session makes at most one socket read per call, so a frame
// may need several calls. Whatever way the peer's stream is cut into pieces,
// every frame complete after a piece comes out, whole and in order, and a
// frame whose start lies deep in the buffer still fits. The stream holds
// frames of every size up to the largest the session takes.
TEST(HipcSession, FramesComeOutWholeAndInOrderHoweverTheStreamIsCut) {
  std::vector<Bytes> payloads;
  for (size_t n : {100, 4000, 6144, 10, 3000, 1, 6144, 6144, 500, 6000, 77, 6144, 2500, 6144, 9}) {
    payloads.push_back(pattern(n, unsigned(payloads.size() + 1)));
  }
  Bytes stream;
  std::vector<size_t> ends;  // where each frame ends in the stream
  for (const Bytes& p : payloads) {
    stream = cat({stream, frame(p)});
    ends.push_back(stream.size());
  }
  struct Row {
    int line;
    std::vector<size_t> cuts;  // the stream is sent in pieces ending here
  };
  const size_t e0 = ends[0], e1 = ends[1], e2 = ends[2];
  const Row kRows[] = {
      // Several frames in one piece, then the rest in pieces of read size.
      {__LINE__, {ends[4], ends[6], ends[9], ends[12]}},
      // A frame split in its length, then the frames behind it.
      {__LINE__, {1, 2, ends[4], ends[7], ends[11]}},
      // Split inside a frame's body: the piece completing it carries more.
      {__LINE__, {e0 + 50, e2 + 1, e2 + 3, ends[5] - 1, ends[8] + 1000, ends[11] + 3}},
      // Each frame split one byte before and one after its end.
      {__LINE__, {e0 - 1, e0 + 1, e1 - 1, e1 + 1, e2 - 1, e2 + 1, ends[7] - 1, ends[7] + 1, ends[11]}},
      // Pieces that leave the largest frames starting late in the buffer.
      {__LINE__, {15000, 15001, 30000, 44000}},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    Adopted a;
    HipcSession* s = a.ref->session;
    std::vector<Bytes> got;
    size_t from = 0;
    std::vector<size_t> cuts = r.cuts;
    cuts.push_back(stream.size());
    for (size_t to : cuts) {
      ASSERT_LE(to - from, size_t(s->readSize));
      writeAll(a.peer, Bytes(stream.begin() + long(from), stream.begin() + long(to)));
      from = to;
      size_t complete = 0;
      while (complete < ends.size() && ends[complete] <= to) ++complete;
      // Calls until every frame complete so far is out; each call reads at
      // most once, and a frame takes at most a few reads.
      for (int calls = 0; got.size() < complete && calls < 64; ++calls) {
        int status = 0, more = 0, fragId = 0, packed = 0;
        int32_t total = 0;
        kvt_cbuffer* m = hipc10ReadSess(a.ref, &status, &more, &total, &fragId, &packed, &a.err);
        if (m == nullptr) {
          ASSERT_EQ(status, 0) << a.err.text;
          continue;
        }
        got.emplace_back(m->data, m->data + m->used);
      }
      ASSERT_EQ(got.size(), complete);
    }
    EXPECT_EQ(got, payloads);
  }
}

}  // namespace

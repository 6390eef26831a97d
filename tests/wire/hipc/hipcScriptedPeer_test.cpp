// The channel library against a byte-scripted raw peer on loopback: the
// peer's bytes are written here from the wire layouts, so a fault made alike
// on both of our own sides still shows.
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

int drive(LynxChannel* ch, LynxError* err, int ms = 2000) {
  Deadline d(ms);
  int r = 2;
  while (r == 2 && !d.passed()) {
    r = lynxInitChannel(ch, nullptr, err);
    if (r == 2) usleep(500);
  }
  return r;
}

std::string hostName() {
  char h[256] = {};
  gethostname(h, sizeof h - 1);
  return std::string(h).substr(0, 255);
}

// A client channel of ours connected to a raw peer.
struct ClientVsRaw {
  LynxLib lib;
  RawListener l;
  LynxChannel* ch = nullptr;
  int peer = -1;
  LynxError err{};
  explicit ClientVsRaw(uint32_t compression = 0) {
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    std::string svc = l.service();
    c.serviceName = svc.c_str();
    c.compressionType = compression;
    ch = lynxConnect(&c, &err);
    EXPECT_NE(ch, nullptr) << err.text;
    peer = l.accept();
    EXPECT_GE(peer, 0);
  }
  ~ClientVsRaw() {
    if (ch) lynxCloseChannel(ch, &err);
    if (peer >= 0) close(peer);
  }
  // Runs the client until its request is out and reads it.
  Bytes request() {
    lynxInitChannel(ch, nullptr, &err);
    lynxInitChannel(ch, nullptr, &err);
    Bytes head = readExactly(peer, 2);
    if (head.size() < 2) return head;
    Bytes rest = readExactly(peer, size_t((head[0] << 8 | head[1]) - 2));
    return cat({head, rest});
  }
  void activate(const Bytes& ack = ack20()) {
    request();
    writeAll(peer, ack);
    ASSERT_EQ(drive(ch, &err), 0) << err.text;
  }
};

TEST(HipcScriptedPeer, ClientRequestBytes) {
  for (uint32_t comp : {0u, 1u}) {
    SCOPED_TRACE(comp);
    ClientVsRaw t(comp);
    Bytes req = t.request();
    std::string host = hostName();
    std::string addr = "127.0.0.1";
    size_t b = comp ? 1 : 0;
    Bytes want = cat({be16(unsigned(16 + b + host.size() + addr.size())),
                      {0},
                      {0, 0, 0, 20},
                      {0},
                      {uint8_t(16 + b + host.size() + addr.size())},
                      {uint8_t(b)},
                      comp ? Bytes{0x01} : Bytes{},
                      {60, 0, 14, 0},
                      {uint8_t(host.size())},
                      Bytes(host.begin(), host.end()),
                      {uint8_t(addr.size())},
                      Bytes(addr.begin(), addr.end())});
    EXPECT_EQ(req, want);
  }
}

TEST(HipcScriptedPeer, AckSplitAcrossReadsAndFramesBehindIt) {
  ClientVsRaw t;
  t.request();
  Bytes ack = ack20(6144, 3, 45);
  // The first part alone is not enough: the client waits for the rest.
  writeAll(t.peer, Bytes(ack.begin(), ack.begin() + 5));
  usleep(20000);
  EXPECT_EQ(lynxInitChannel(t.ch, nullptr, &t.err), 2);
  // The rest, with a frame behind it in the same segment.
  writeAll(t.peer, cat({Bytes(ack.begin() + 5, ack.end()), frame({'h', 'i'})}));
  ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
  EXPECT_EQ(t.ch->pingTimeout, 45);
  int32_t ret = 0;
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{'h', 'i'}));
}

TEST(HipcScriptedPeer, RefusalTextReachesTheCaller) {
  struct Row {
    int line;
    Bytes answer;
    const char* text;
  };
  std::string t20 = "Connection refused.\n";
  // clang-format off
  const Row kRows[] = {
      {__LINE__, nak(), "Connection refused.\n"},
      // A text length past the message: only the bytes sent are taken.
      {__LINE__, cat({be16(12), {0x01, 0x02, 8, 0}, {0, 100}, {'a', 'b', 'c', 'd'}}), "abcd"},
      // A signed length byte below 0 gives no text.
      {__LINE__, cat({be16(12), {0x01, 0x02, 8, 0}, {0, 0x90}, {'a', 'b', 'c', 'd'}}), ""},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ClientVsRaw t;
    t.request();
    writeAll(t.peer, r.answer);
    // A refusal has its own code, apart from a failure.
    EXPECT_EQ(drive(t.ch, &t.err), LYNX_CHAN_TRY_AGAIN);
    EXPECT_STREQ(t.err.text, r.text);
    EXPECT_EQ(t.ch->state, LYNX_CH_STATE_DOWN);
  }
}

TEST(HipcScriptedPeer, BadAnswersFailTheHandshake) {
  struct Row {
    int line;
    Bytes answer;
    const char* text;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, cat({be16(9), {0, 1, 10, 0, 0, 0, 0}}), "Invalid IPC Mount Ack"},
      {__LINE__, cat({be16(19), {0x00}, Bytes(16, 0)}), "Invalid IPC Mount Opcode (0)"},
      {__LINE__, cat({be16(19), {0x01, 0x01, 10, 0}, {0, 0, 0, 7}, Bytes(9, 0)}), "Invalid IPC Version (7)"},
      {__LINE__, ack20(6144, 3, 60, 2), "Server wants to do unknown compression type 2"},
      {__LINE__, cat({be16(12), {0x01, 0x01, 10, 0}, {0, 0, 0, 6}, {0, 0}}), "Invalid IPC Mount Ack"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ClientVsRaw t;
    t.request();
    writeAll(t.peer, r.answer);
    EXPECT_EQ(drive(t.ch, &t.err), -1);
    EXPECT_NE(strstr(t.err.text, r.text), nullptr) << t.err.text;
  }
}

TEST(HipcScriptedPeer, VersionNineteenServerMakesTheClientFallBack) {
  ClientVsRaw t;
  Bytes first = t.request();
  ASSERT_GE(first.size(), 7u);
  EXPECT_EQ(first[6], 20);
  close(t.peer);  // a server that speaks only 19 drops a request for 20
  t.peer = -1;
  LynxInitProgress progress{};
  int oldSocket = t.ch->socket;
  Deadline d(2000);
  int r = 2;
  while (r == 2 && !(progress.flags & 1) && !d.passed()) {
    r = lynxInitChannel(t.ch, &progress, &t.err);
    usleep(500);
  }
  EXPECT_EQ(progress.flags, 1);
  EXPECT_EQ(progress.previousSocket, oldSocket);
  EXPECT_EQ(progress.currentSocket, t.ch->socket);
  t.peer = t.l.accept();
  ASSERT_GE(t.peer, 0);
  lynxInitChannel(t.ch, nullptr, &t.err);
  Bytes head = readExactly(t.peer, 7);
  ASSERT_EQ(head.size(), 7u);
  EXPECT_EQ(head[6], 19);
  readExactly(t.peer, size_t((head[0] << 8 | head[1]) - 7));
  writeAll(t.peer, ack19());
  ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
  writeAll(t.peer, frame({'o', 'k'}));
  int32_t ret = 0;
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{'o', 'k'}));
}

// Frames from the raw peer to an active client channel.
TEST(HipcScriptedPeer, FramesInOneReadSplitAndPings) {
  ClientVsRaw t;
  t.activate();
  // Two frames in one segment: the first reports the second as waiting.
  writeAll(t.peer, cat({frame({1, 2, 3}), frame({4, 5})}));
  usleep(20000);
  int32_t ret = 0;
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{1, 2, 3}));
  EXPECT_EQ(ret, 5);
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{4, 5}));
  EXPECT_EQ(ret, 0);
  // A frame split inside its header and its payload.
  Bytes f = frame(pattern(300));
  writeAll(t.peer, Bytes(f.begin(), f.begin() + 1));
  LynxError e;
  usleep(10000);
  EXPECT_EQ(lynxRead(t.ch, &ret, &e), nullptr);
  EXPECT_EQ(ret, LYNX_CHAN_TRY_AGAIN);
  writeAll(t.peer, Bytes(f.begin() + 1, f.begin() + 100));
  usleep(10000);
  EXPECT_EQ(lynxRead(t.ch, &ret, &e), nullptr);
  writeAll(t.peer, Bytes(f.begin() + 100, f.end()));
  EXPECT_EQ(readMessage(t.ch, &ret), pattern(300));
  // 00 03 02 is a heartbeat.
  writeAll(t.peer, {0, 3, 2});
  usleep(20000);
  EXPECT_EQ(lynxRead(t.ch, &ret, &e), nullptr);
  EXPECT_EQ(ret, LYNX_CHAN_PING_RECEIVED);
}

TEST(HipcScriptedPeer, BadFramesTakeTheChannelDown) {
  struct Row {
    int line;
    Bytes bytes;
    const char* text;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, {0, 4, 0x00, 9}, "Invalid Message Opcode: (0)"},
      {__LINE__, cat({be16(6148), {0x02}}), "Invalid Message Size: (6148,6147)"},
      {__LINE__, {0, 2, 0x02}, "Invalid Message Size"},
      {__LINE__, {0, 4, 0x06, 9}, "decompress when compression not enabled"},
      // A packed entry whose length runs past the frame.
      {__LINE__, cat({be16(8), {0x12}, be16(9), {1, 2, 3}}), "Invalid packed message"},
      // A further fragment without its first.
      {__LINE__, {0, 7, 0x03, 0x04, 9, 1, 2}, "without seeing first fragment"},
      // A total beyond the channel's reassembly limit.
      {__LINE__, {0, 11, 0x03, 0x08, 0x7f, 0xff, 0xff, 0xff, 1, 1, 2}, "Cannot allocate memory of size 2147483647"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ClientVsRaw t;
    t.activate();
    writeAll(t.peer, r.bytes);
    int32_t ret = 0;
    Bytes got = readMessage(t.ch, &ret, 1000, nullptr, &t.err);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ret, LYNX_CHAN_FAILURE);
    EXPECT_NE(strstr(t.err.text, r.text), nullptr) << t.err.text;
  }
}

// The entries of a packed frame after the first come out in runs, each run
// as that many single reads would give them, up to an entry whose length
// runs past the frame: the ones before it are given, then the failure.
TEST(HipcScriptedPeer, PackedEntriesComeOutInRunsUpToTheFirstBadOne) {
  ClientVsRaw t;
  t.activate();
  auto text = [](const XnlBuffer& b) { return std::string(b.data, b.length); };
  XnlBuffer out[4] = {};
  int32_t ret = 7;
  // Nothing held yet: nothing given, and nothing read from the socket.
  EXPECT_EQ(lynxReadPackedEntries(t.ch, out, 4, &ret, &t.err), 0);
  EXPECT_EQ(ret, 0);
  writeAll(t.peer, cat({be16(3 + 2 + 1 + 2 + 2 + 2 + 3 + 2 + 4), {0x12}, be16(1), {'a'}, be16(2),
                        {'b', 'c'}, be16(3), {'d', 'e', 'f'}, be16(4), {'g', 'h', 'i', 'j'}}));
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{'a'}));
  const XnlBuffer first = t.ch->returned;
  ASSERT_EQ(lynxReadHoldsPacked(t.ch), 1);
  EXPECT_EQ(lynxReadPackedEntries(t.ch, out, 1, &ret, &t.err), 1);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(lynxReadHoldsPacked(t.ch), 1);
  EXPECT_EQ(lynxReadPackedEntries(t.ch, out + 1, 3, &ret, &t.err), 2);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(lynxReadHoldsPacked(t.ch), 0);
  // Every entry is still where it was handed out.
  EXPECT_EQ(text(first), "a");
  EXPECT_EQ(text(out[0]), "bc");
  EXPECT_EQ(text(out[1]), "def");
  EXPECT_EQ(text(out[2]), "ghij");
  EXPECT_EQ(lynxReadPackedEntries(t.ch, out, 4, &ret, &t.err), 0);
  EXPECT_EQ(ret, 0);

  // The third entry claims 9 bytes where 2 are left.
  writeAll(t.peer, cat({be16(3 + 2 + 1 + 2 + 2 + 2 + 2), {0x12}, be16(1), {'k'}, be16(2), {'l', 'm'},
                        be16(9), {'n', 'o'}}));
  EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{'k'}));
  out[0] = out[1] = XnlBuffer{};
  EXPECT_EQ(lynxReadPackedEntries(t.ch, out, 4, &ret, &t.err), 1);
  EXPECT_EQ(ret, LYNX_CHAN_FAILURE);
  EXPECT_EQ(text(out[0]), "lm");
  EXPECT_NE(strstr(t.err.text, "Invalid packed message"), nullptr) << t.err.text;
  EXPECT_EQ(lynxReadHoldsPacked(t.ch), 0);

  EXPECT_EQ(lynxReadPackedEntries(nullptr, out, 4, &ret, &t.err), 0);
  EXPECT_EQ(ret, LYNX_CHAN_FAILURE);
  EXPECT_EQ(lynxReadPackedEntries(t.ch, nullptr, 4, &ret, &t.err), 0);
  EXPECT_EQ(ret, LYNX_CHAN_FAILURE);
}

std::vector<std::string> g_dumped;
void collectDump(const char* data, int length, int) { g_dumped.emplace_back(data, size_t(length)); }

// With incoming dumps switched on for the channel, every entry of a packed
// frame goes to the dump hook once and in order, whether it is read alone or
// in a run; with them off, none does.
TEST(HipcScriptedPeer, PackedEntriesReachTheDumpHookOnceEachWhenAskedFor) {
  LynxError err{};
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    ClientVsRaw t;
    t.activate();
    ASSERT_EQ(lynxSetDebugFunctions(nullptr, nullptr, collectDump, nullptr, &err), 0) << err.text;
    int32_t flags = on ? 0x10 : 0;
    EXPECT_GE(lynxIoctl(t.ch, LYNX_DEBUG_FLAGS, &flags, &err), 0) << err.text;
    g_dumped.clear();
    writeAll(t.peer, cat({be16(3 + 2 + 1 + 2 + 2 + 2 + 3 + 2 + 4), {0x12}, be16(1), {'a'}, be16(2),
                          {'b', 'c'}, be16(3), {'d', 'e', 'f'}, be16(4), {'g', 'h', 'i', 'j'}}));
    int32_t ret = 0;
    EXPECT_EQ(readMessage(t.ch, &ret), (Bytes{'a'}));
    XnlBuffer out[4] = {};
    EXPECT_EQ(lynxReadPackedEntries(t.ch, out, 4, &ret, &t.err), 3);
    EXPECT_EQ(lynxSetDebugFunctions(nullptr, nullptr, nullptr, nullptr, &err), 0) << err.text;
    const std::vector<std::string> all = {"a", "bc", "def", "ghij"};
    EXPECT_EQ(g_dumped, on ? all : std::vector<std::string>());
  }
}

Bytes zlibParts(z_stream* z, const Bytes& in, size_t split) {
  Bytes out(in.size() + 64);
  z->next_in = const_cast<Bytef*>(in.data());
  z->avail_in = uInt(in.size());
  z->next_out = out.data();
  z->avail_out = uInt(split);
  deflate(z, Z_SYNC_FLUSH);
  out.resize(split - z->avail_out);
  return out;
}

TEST(HipcScriptedPeer, CompressedFramesAndZipMorePairs) {
  ClientVsRaw t(1);
  t.activate(ack20(6144, 3, 60, 1));
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  // One frame, then a message split over ZIP_MORE and its continuation.
  Bytes msg1 = pattern(500, 3);
  Bytes c1 = zlibParts(&z, msg1, 2000);
  writeAll(t.peer, frame(c1, 0x06));
  int32_t ret = 0;
  EXPECT_EQ(readMessage(t.ch, &ret), msg1);
  Bytes msg2 = pattern(3000, 4);
  Bytes part1 = zlibParts(&z, msg2, 40);
  Bytes rest(4000);
  z.next_out = rest.data();
  z.avail_out = uInt(rest.size());
  deflate(&z, Z_SYNC_FLUSH);
  rest.resize(rest.size() - z.avail_out);
  writeAll(t.peer, frame(part1, 0x0E));
  usleep(20000);
  LynxError e;
  EXPECT_EQ(lynxRead(t.ch, &ret, &e), nullptr);
  EXPECT_NE(ret, LYNX_CHAN_FAILURE);
  writeAll(t.peer, frame(rest, 0x06));
  EXPECT_EQ(readMessage(t.ch, &ret), msg2);
  deflateEnd(&z);
}

TEST(HipcScriptedPeer, FragmentHeadersReassemble) {
  ClientVsRaw t;
  t.activate();
  Bytes msg = pattern(10000, 9);
  Bytes first = cat(
      {be16(9 + 6000), {0x03, 0x08, 0, 0, 0x27, 0x10, 7}, Bytes(msg.begin(), msg.begin() + 6000)});
  Bytes next = cat({be16(5 + 4000), {0x03, 0x04, 7}, Bytes(msg.begin() + 6000, msg.end())});
  writeAll(t.peer, first);
  int32_t ret = 0;
  LynxError e;
  usleep(20000);
  EXPECT_EQ(lynxRead(t.ch, &ret, &e), nullptr);
  EXPECT_EQ(ret, LYNX_CHAN_TRY_AGAIN);
  writeAll(t.peer, next);
  EXPECT_EQ(readMessage(t.ch, &ret), msg);
  // A further fragment longer than what its message lacks is dropped whole.
  writeAll(t.peer, cat({be16(9 + 10), {0x03, 0x08, 0, 0, 0, 20, 8}, Bytes(10, 1)}));
  writeAll(t.peer, cat({be16(5 + 11), {0x03, 0x04, 8}, Bytes(11, 2)}));
  Bytes none = readMessage(t.ch, &ret, 500, nullptr, &e);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ret, LYNX_CHAN_FAILURE);
  EXPECT_NE(strstr(e.text, "longer than the 10 bytes its message still lacks"), nullptr) << e.text;
}

// A server channel of ours against a raw client. With `lastSessionId` the
// server's session id counter stands there when the client connects, so the
// session made for it takes the next id whatever earlier tests made.
struct ServerVsRaw {
  LynxLib lib;
  LynxServer* srv = nullptr;
  LynxChannel* ch = nullptr;
  int peer = -1;
  LynxError err{};
  std::string svc;  // the port it listens on
  explicit ServerVsRaw(uint32_t compression = 0, uint8_t nak = 0,
                       std::optional<int32_t> lastSessionId = std::nullopt) {
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    b.interfaceName = "127.0.0.1";
    b.compressionType = compression;
    // A free port may be taken by another test process before the bind:
    // then another one.
    for (int attempt = 0; attempt < 5 && !srv; ++attempt) {
      svc = freePort();
      b.serviceName = svc.c_str();
      srv = lynxBind(&b, &err);
    }
    EXPECT_NE(srv, nullptr) << err.text;
    if (lastSessionId) hipcSetSessionIdCounter(*lastSessionId);
    peer = rawConnect(atoi(svc.c_str()));
    LynxAcceptOptions a{nak};
    Deadline d(2000);
    while (!ch && !d.passed()) {
      ch = lynxAccept(srv, &a, &err);
      if (!ch) usleep(500);
    }
    EXPECT_NE(ch, nullptr);
  }
  ~ServerVsRaw() {
    if (ch) lynxCloseChannel(ch, &err);
    if (srv) lynxCloseServer(srv, &err);
    if (peer >= 0) close(peer);
  }
};

Bytes request(int version, const std::string& host, const std::string& addr, uint8_t ping = 30,
              Bytes bitmap = {}, uint8_t minor = 0) {
  size_t len = 16 + bitmap.size() + host.size() + addr.size();
  return cat({be16(unsigned(len)),
              {0},
              {0, 0, 0, uint8_t(version)},
              {0},
              {uint8_t(len & 0xFF)},
              {uint8_t(bitmap.size())},
              bitmap,
              {ping, 0, 14, minor},
              {uint8_t(host.size())},
              Bytes(host.begin(), host.end()),
              {uint8_t(addr.size())},
              Bytes(addr.begin(), addr.end())});
}

TEST(HipcScriptedPeer, ServerAnswersTheGoldenRequest) {
  ServerVsRaw t;
  Bytes req = request(20, "ab", "10.0.0.1");
  ASSERT_EQ(req.size(), 26u);
  EXPECT_EQ(req[0], 0);
  EXPECT_EQ(req[1], 26);
  EXPECT_EQ(req[8], 26);
  writeAll(t.peer, req);
  ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
  // Ping 30 lies between the minimum 20 and the server's 60; level byte -1.
  EXPECT_EQ(
      readExactly(t.peer, 19),
      cat({be16(19), {1, 1, 10, 0, 0, 0, 0, 6}, be16(6144), {3, 30, 14, 0}, be16(0), {0xFF}}));
  EXPECT_STREQ(t.ch->clientHostName, "ab");
  EXPECT_STREQ(t.ch->clientIPAddress, "10.0.0.1");
}

TEST(HipcScriptedPeer, ServerNegotiation) {
  struct Row {
    int line;
    int version;
    uint8_t ping;
    uint8_t minor;
    Bytes bitmap;
    uint32_t serverComp;
    Bytes ackTail;  // ping flags, ping, major, minor, compression (u16)
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 20, 10, 0, {}, 0, {3, 20, 14, 0, 0, 0}},       // below the minimum
      {__LINE__, 20, 90, 0, {}, 0, {3, 60, 14, 0, 0, 0}},       // above the server's
      {__LINE__, 20, 30, 1, {}, 0, {3, 30, 14, 0, 0, 0}},       // 14.1 meets 14.0
      {__LINE__, 20, 30, 0, {1}, 1, {3, 30, 14, 0, 0, 1}},      // zlib offered and taken
      {__LINE__, 20, 30, 0, {0}, 1, {3, 30, 14, 0, 0, 0}},      // empty offer
      {__LINE__, 19, 30, 0, {1}, 1, {3, 30, 14, 0, 0, 1}},      // 19: server to client only
      {__LINE__, 19, 30, 0, {1}, 0, {3, 30, 14, 0, 0, 0}},      // no server compression
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ServerVsRaw t(r.serverComp);
    writeAll(t.peer, request(r.version, "h", "1.2.3.4", r.ping, r.bitmap, r.minor));
    ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
    Bytes ack = readExactly(t.peer, r.version == 20 ? 19 : 18);
    ASSERT_EQ(ack.size(), r.version == 20 ? 19u : 18u);
    EXPECT_EQ(ack[9], r.version == 20 ? 6 : 5);
    EXPECT_EQ(Bytes(ack.begin() + 12, ack.begin() + 18), r.ackTail);
  }
}

TEST(HipcScriptedPeer, ServerCompletesSplitRequestsAndLongNames) {
  ServerVsRaw t;
  // A host name long enough to take the request past 127 bytes, in two parts.
  Bytes req = request(19, std::string(150, 'h'), "127.0.0.1");
  writeAll(t.peer, Bytes(req.begin(), req.begin() + 5));
  usleep(20000);
  EXPECT_EQ(lynxInitChannel(t.ch, nullptr, &t.err), 2);
  writeAll(t.peer, cat({Bytes(req.begin() + 5, req.end()), {'\r', '\n'}}));
  ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
  EXPECT_EQ(readExactly(t.peer, 18).size(), 18u);
  EXPECT_EQ(std::string(t.ch->clientHostName), std::string(150, 'h'));
}

TEST(HipcScriptedPeer, ServerRefusesBadRequests) {
  struct Row {
    int line;
    Bytes bytes;
    const char* text;
  };
  Bytes good = request(20, "ab", "10.0.0.1");
  Bytes badLenByte = good;
  badLenByte[8] = 27;
  Bytes hostPast = good;
  hostPast[14] = 200;  // host length past the request
  // clang-format off
  const Row kRows[] = {
      {__LINE__, badLenByte, "Invalid 10 header size 27"},
      {__LINE__, hostPast, "Invalid Hipc connection request size (26)"},
      {__LINE__, cat({be16(10), {0}, {0, 0, 0, 20}, {0, 10, 0}}), "Invalid Hipc connection request size (10)"},
      {__LINE__, cat({be16(13), {0x41}, {0, 0, 0, 0}, {0, 1}, {0, 0, 0, 1}}), "Invalid connection request <13>"},
      {__LINE__, cat({be16(13), {0x01}, {0, 0, 0, 5}, {0, 1}, {0, 0, 0, 1}}), "Unable to complete tunneling connection successfully <13>"},
      {__LINE__, cat({be16(13), {0x02}, {0, 0, 0, 5}, {0, 1}, {0, 0, 0, 1}}), "Unable to complete tunneling reconnection successfully <13>"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ServerVsRaw t;
    writeAll(t.peer, r.bytes);
    EXPECT_EQ(drive(t.ch, &t.err), -1);
    EXPECT_NE(strstr(t.err.text, r.text), nullptr) << t.err.text;
    EXPECT_TRUE(peerClosed(t.peer));
  }
}

TEST(HipcScriptedPeer, ServerNakIsTwentyEightBytes) {
  ServerVsRaw t(0, 1);
  writeAll(t.peer, request(20, "ab", "10.0.0.1"));
  EXPECT_EQ(drive(t.ch, &t.err), -1);
  EXPECT_EQ(readExactly(t.peer, 28), nak());
  EXPECT_TRUE(peerClosed(t.peer));
}

TEST(HipcScriptedPeer, TunnelHeaderThenChunkedAck) {
  ServerVsRaw t;
  // A POST header alone is consumed; the tunnel header follows in a later read.
  std::string post = "POST /x HTTP/1.0\r\nContent-Length: 13\r\n\r\n";
  writeAll(t.peer, Bytes(post.begin(), post.end()));
  usleep(20000);
  EXPECT_EQ(lynxInitChannel(t.ch, nullptr, &t.err), 2);
  // A new streaming connection that answers in chunks.
  writeAll(t.peer, cat({be16(13), {0x60}, {0, 0, 0, 0}, {0, 9}, {0, 0, 0, 42}}));
  usleep(20000);
  EXPECT_EQ(lynxInitChannel(t.ch, nullptr, &t.err), 2);
  std::string head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
      "application/octet-stream\r\n\r\n7\r\n";
  Bytes reply = readExactly(t.peer, head.size() + 9);
  ASSERT_EQ(reply.size(), head.size() + 9);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + long(head.size())), head);
  EXPECT_EQ(reply[head.size()], 0);
  EXPECT_EQ(reply[head.size() + 1], 7);
  // The connection request follows with a trailing CR LF; the ack is one chunk.
  writeAll(t.peer, cat({request(20, "ab", "10.0.0.1"), {'\r', '\n'}}));
  ASSERT_EQ(drive(t.ch, &t.err), 0) << t.err.text;
  Bytes ack = readExactly(t.peer, 25);
  ASSERT_EQ(ack.size(), 25u);
  EXPECT_EQ(std::string(ack.begin(), ack.begin() + 4), "13\r\n");
  EXPECT_EQ(ack[4 + 10], 0x17);  // max message 6144 - 8 = 0x17f8
  EXPECT_EQ(ack[4 + 11], 0xF8);
  EXPECT_EQ(std::string(ack.end() - 2, ack.end()), "\r\n");
}

// Session ids travel at offsets 3-6 of the tunnel header, where the
// server's first read also finds a connection request's version (19 or 20),
// and 0 there asks for a new session. Around those values: the id the
// session made next takes, from where the counter stands.
struct SessionIdRow {
  int line;
  int32_t last;  // the counter before the streaming connection comes
  uint32_t id;   // the id its session is told
};
// clang-format off
const SessionIdRow kSessionIdRows[] = {
    {__LINE__, 17,            18},
    {__LINE__, 18,            21},         // 19 would read as version 10's request
    {__LINE__, 19,            21},         // 20 as version 11's
    {__LINE__, 20,            21},
    {__LINE__, INT32_MAX - 1, INT32_MAX},  // the largest id is handed out
    {__LINE__, INT32_MAX,     1},          // then the counter comes round, past 0
};
// clang-format on

const char kChunkedHead[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
    "application/octet-stream\r\n\r\n";
const char kKeptAlive[] = "Not a new connection request - keeping alive tunneling";

// A tunnelled session whose first connection streams (answers in chunks)
// and whose control connection then takes it over, as a client's tunnel
// comes up. The client's own tunnel id is the row's line: rows that give
// their sessions the same id (the counter set back) never name a session an
// earlier row left behind.
struct TakenOverTunnel {
  ServerVsRaw a;  // the streaming connection
  Bytes tunnel;   // the client's tunnel id
  Bytes id;       // the session id the server told it
  LynxChannel* ctl = nullptr;
  int b = -1;  // the control connection
  TakenOverTunnel(int32_t last, int line)
      : a(0, 0, last), tunnel{0, 0, uint8_t(line >> 8), uint8_t(line)} {}
  ~TakenOverTunnel() {
    if (ctl) lynxCloseChannel(ctl, &a.err);
    if (b >= 0) close(b);
  }

  LynxChannel* accept() {
    LynxChannel* ch = nullptr;
    Deadline d(2000);
    while (!ch && !d.passed()) {
      ch = lynxAccept(a.srv, nullptr, &a.err);
      if (!ch) usleep(500);
    }
    return ch;
  }

  void openStreaming() {
    ASSERT_NE(a.ch, nullptr);
    LynxInitProgress progress{};
    writeAll(a.peer, cat({be16(13), {0x40}, {0, 0, 0, 0}, {0, 5}, tunnel}));
    usleep(20000);
    int oldSocket = a.ch->socket;
    EXPECT_EQ(lynxInitChannel(a.ch, &progress, &a.err), 2) << a.err.text;
    // The owner now watches the session's internal pipe.
    EXPECT_EQ(progress.flags, 1);
    EXPECT_EQ(progress.previousSocket, oldSocket);
    EXPECT_NE(a.ch->socket, oldSocket);
    const std::string head = std::string(kChunkedHead) + "7\r\n";
    Bytes reply = readExactly(a.peer, head.size() + 9);
    ASSERT_EQ(reply.size(), head.size() + 9);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + long(head.size())), head);
    id.assign(reply.begin() + long(head.size()) + 3, reply.begin() + long(head.size()) + 7);
  }

  // The control connection names the session and brings the request along.
  void takeOver() {
    b = rawConnect(atoi(a.svc.c_str()));
    ctl = accept();
    ASSERT_NE(ctl, nullptr);
    writeAll(b, cat({be16(13), {0x41}, id, {0, 5}, tunnel, request(20, "ab", "10.0.0.1")}));
    usleep(20000);
    EXPECT_EQ(drive(ctl, &a.err), 0) << a.err.text;
    // The answer goes out as a chunk on the streaming connection.
    Bytes ack = readExactly(a.peer, 25);
    ASSERT_EQ(ack.size(), 25u);
    EXPECT_EQ(std::string(ack.begin(), ack.begin() + 4), "13\r\n");
    // The half-open session learns through its pipe that it was handed over.
    EXPECT_EQ(drive(a.ch, &a.err), -1);
    EXPECT_NE(strstr(a.err.text, kKeptAlive), nullptr) << a.err.text;
  }
};

uint32_t idOf(const Bytes& id) {
  return id.size() == 4
             ? uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3]
             : 0;
}

TEST(HipcScriptedPeer, ControlChannelTakesOverAHalfOpenTunnel) {
  for (const SessionIdRow& r : kSessionIdRows) {
    SCOPED_TRACE(r.line);
    TakenOverTunnel t(r.last, r.line);
    t.openStreaming();
    EXPECT_EQ(idOf(t.id), r.id);
    t.takeOver();
  }
}

// Once the control channel holds the session, a streaming connection that
// names it replaces the streaming channel: the server answers it with the
// chunked reply and signal 1, and keeps the connection for the session.
TEST(HipcScriptedPeer, StreamingChannelReconnectsToATakenOverTunnel) {
  for (const SessionIdRow& r : kSessionIdRows) {
    SCOPED_TRACE(r.line);
    TakenOverTunnel t(r.last, r.line);
    t.openStreaming();
    t.takeOver();
    int c = rawConnect(atoi(t.a.svc.c_str()));
    LynxChannel* re = t.accept();
    ASSERT_NE(re, nullptr);
    writeAll(c, cat({be16(13), {0x42}, t.id, {0, 5}, t.tunnel}));
    usleep(20000);
    EXPECT_EQ(drive(re, &t.a.err), -1);
    EXPECT_NE(strstr(t.a.err.text, kKeptAlive), nullptr) << t.a.err.text;
    const std::string reply = std::string(kChunkedHead) + "1\r\n\x01\r\n";
    Bytes got = readExactly(c, reply.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), reply);
    lynxCloseChannel(re, &t.a.err);
    close(c);
  }
}

}  // namespace

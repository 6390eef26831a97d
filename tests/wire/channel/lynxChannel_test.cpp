// Channel API over loopback: our own server and client channels, both
// non-blocking and driven from this thread.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

struct PairCase {
  int line;
  uint32_t bindCompression;
  uint32_t connectCompression;
  uint8_t impose;
  int expectCompression;  // both directions
};

TEST(LynxChannel, MessagesOfEveryKindArriveWholeAndOnceBothWays) {
  // clang-format off
  const PairCase kCases[] = {
      {__LINE__, 0, 0, 0, 0},  // plain
      {__LINE__, 1, 1, 0, 1},  // zlib offered and accepted
      {__LINE__, 1, 0, 1, 1},  // zlib imposed on a client that offered none
      {__LINE__, 0, 1, 0, 0},  // offered to a server without compression
  };
  // clang-format on
  for (const PairCase& k : kCases) {
    SCOPED_TRACE(k.line);
    LynxLib lib;
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    b.compressionType = k.bindCompression;
    b.imposeCompression = k.impose;
    b.maxOutputBuffers = 20;
    b.guaranteedOutputBuffers = 10;
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.compressionType = k.connectCompression;
    c.guaranteedOutputBuffers = 10;
    ChannelPair p(&b, &c);
    ASSERT_TRUE(p.active()) << p.clientErr.text << " / " << p.serverErr.text;
    EXPECT_EQ(p.client->majorVersion, 14);
    EXPECT_EQ(p.client->minorVersion, 0);
    EXPECT_EQ(p.accepted->state, LYNX_CH_STATE_ACTIVE);
    EXPECT_STREQ(p.accepted->clientIPAddress, "127.0.0.1");
    LynxChannelInfo info;
    ASSERT_EQ(lynxGetChannelInfo(p.client, &info, &p.err), 0) << p.err.text;
    EXPECT_EQ(info.compressionType, k.expectCompression);
    EXPECT_EQ(info.maxFragmentLength, 6142u);

    for (LynxChannel* from : {p.client, p.accepted}) {
      LynxChannel* to = from == p.client ? p.accepted : p.client;
      // Small, threshold-sized, large single and fragmented messages.
      for (size_t n : {size_t(1), size_t(29), size_t(30), size_t(100), size_t(6144), size_t(20000),
                       size_t(70001)}) {
        SCOPED_TRACE(n);
        Bytes msg = pattern(n, unsigned(n));
        ASSERT_GE(writeMessage(from, msg), 0);
        int32_t ret = 0;
        Bytes got = readMessage(to, &ret);
        EXPECT_EQ(got, msg) << "ret " << ret;
        // Exactly once: nothing further is waiting.
        LynxError e;
        EXPECT_EQ(lynxRead(to, &ret, &e), nullptr);
        EXPECT_EQ(ret, LYNX_CHAN_TRY_AGAIN);
      }
    }
  }
}

TEST(LynxChannel, PackedEntriesComeOutOneByOne) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  XnlBuffer* b = lynxGetBuffer(p.client, 100, 1, &p.err);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length, 100u);
  const char* msgs[] = {"abc", "defg", "hijkl"};
  for (int i = 0; i < 2; ++i) {
    memcpy(b->data, msgs[i], strlen(msgs[i]));
    b->length = uint32_t(strlen(msgs[i]));
    ASSERT_EQ(lynxPackBuffer(p.client, b, &p.err), b) << p.err.text;
  }
  // 100 offered, less 3 + 2 and 4 + 2 for the packed entries.
  EXPECT_EQ(b->length, 100u - 11);
  memcpy(b->data, msgs[2], 5);
  b->length = 5;
  uint32_t w = 0, u = 0;
  ASSERT_GE(lynxWrite(p.client, b, 0, 0, &w, &u, 1, &p.err), 0) << p.err.text;
  // Three entries framed as one packed frame: 3 + 2+3 + 2+4 + 2+5.
  EXPECT_EQ(w, 21u);
  // The channel holds the later entries until the last is out, and every
  // entry handed out stays where it is until the read after the last.
  EXPECT_EQ(lynxReadHoldsPacked(p.accepted), 0);
  std::vector<XnlBuffer> entries;
  for (size_t i = 0; i < 3; ++i) {
    int32_t ret = 0;
    Bytes got = readMessage(p.accepted, &ret);
    EXPECT_EQ(std::string(got.begin(), got.end()), msgs[i]);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(lynxReadHoldsPacked(p.accepted), i < 2 ? 1 : 0) << i;
    entries.push_back(p.accepted->returned);
  }
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(entries[i].data, entries[i].length), msgs[i]) << i;
  EXPECT_EQ(lynxReadHoldsPacked(nullptr), 0);
}

TEST(LynxChannel, PackedBufferRefusals) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  // Reserved slot overwritten before an empty final write.
  XnlBuffer* b = lynxGetBuffer(p.client, 50, 1, &p.err);
  ASSERT_NE(b, nullptr);
  memcpy(b->data, "xy", 2);
  b->length = 2;
  ASSERT_EQ(lynxPackBuffer(p.client, b, &p.err), b);
  b->data[-2] = 1;
  b->length = 0;
  uint32_t w, u;
  EXPECT_EQ(lynxWrite(p.client, b, 0, 0, &w, &u, 1, &p.err), -1);
  EXPECT_NE(strstr(p.err.text, "lynxWrite() Invalid packed buffer."), nullptr);
  EXPECT_EQ(lynxReleaseBuffer(b, &p.err), 0);
  // An unpacked buffer cannot be packed; nor can a packed one exceed a session message.
  XnlBuffer* u1 = lynxGetBuffer(p.client, 10, 0, &p.err);
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(lynxPackBuffer(p.client, u1, &p.err), nullptr);
  EXPECT_NE(strstr(p.err.text, "Not a packable buffer."), nullptr);
  u1->length = 0;
  EXPECT_EQ(lynxWrite(p.client, u1, 0, 0, &w, &u, 1, &p.err), -1);
  EXPECT_NE(strstr(p.err.text, "attempting to write buffer of length 0"), nullptr);
  EXPECT_EQ(lynxReleaseBuffer(u1, &p.err), 0);
  EXPECT_EQ(lynxGetBuffer(p.client, 7000, 1, &p.err), nullptr);
  EXPECT_NE(strstr(p.err.text, "Cannot get fragmented buffer and do message packing."), nullptr);
}

// Packing and writing take only a live buffer the channel itself handed
// out: the newest ones are found on the channel, older ones through the
// registry of every buffer, and anything else is refused as before.
TEST(LynxChannel, PackingAndWritingTakeOnlyTheChannelsOwnLiveBuffers) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  // Six packable buffers at once: the first lies past the newest few.
  std::vector<XnlBuffer*> mine;
  for (int i = 0; i < 6; ++i) {
    mine.push_back(lynxGetBuffer(p.client, 40, 1, &p.err));
    ASSERT_NE(mine.back(), nullptr) << i << p.err.text;
  }
  XnlBuffer* theirs = lynxGetBuffer(p.accepted, 40, 1, &p.err);
  ASSERT_NE(theirs, nullptr);
  XnlBuffer* released = lynxGetBuffer(p.client, 40, 1, &p.err);
  ASSERT_NE(released, nullptr);
  ASSERT_EQ(lynxReleaseBuffer(released, &p.err), 0);
  char own[40] = {};
  XnlBuffer stranger{sizeof own, own};
  struct Case {
    const char* what;
    XnlBuffer* buffer;
    bool taken;
  } cases[] = {
      {"newest", mine[5], true},
      {"oldest, past the newest few", mine[0], true},
      {"in between", mine[3], true},
      {"another channel's", theirs, false},
      {"released", released, false},
      {"not the transport's", &stranger, false},
  };
  for (const Case& c : cases) {
    // A released record keeps no data area.
    if (c.buffer->data != nullptr) memcpy(c.buffer->data, "ab", 2);
    c.buffer->length = 2;
    p.err.text[0] = '\0';
    XnlBuffer* got = lynxPackBuffer(p.client, c.buffer, &p.err);
    uint32_t w = 0, u = 0;
    if (c.taken) {
      ASSERT_EQ(got, c.buffer) << c.what << ": " << p.err.text;
      EXPECT_EQ(c.buffer->length, 40u - 4) << c.what;
      // The packed entry goes out in a frame of its own: 3 + 2+2.
      c.buffer->length = 0;
      EXPECT_GE(lynxWrite(p.client, c.buffer, 0, 0, &w, &u, 1, &p.err), 0)
          << c.what << ": " << p.err.text;
      EXPECT_EQ(w, 7u) << c.what;
      continue;
    }
    EXPECT_EQ(got, nullptr) << c.what;
    EXPECT_NE(strstr(p.err.text, "lynxPackBuffer() Channel is not owner of buffer."), nullptr)
        << c.what << ": " << p.err.text;
    EXPECT_EQ(lynxWrite(p.client, c.buffer, 0, 0, &w, &u, 1, &p.err), LYNX_CHAN_INVALID_BUFFER)
        << c.what;
    EXPECT_NE(strstr(p.err.text, "LYNX is not owner."), nullptr) << c.what << ": " << p.err.text;
  }
  for (size_t i : {1, 2, 4}) EXPECT_EQ(lynxReleaseBuffer(mine[i], &p.err), 0);
  EXPECT_EQ(lynxReleaseBuffer(theirs, &p.err), 0);
}

TEST(LynxChannel, PingsReadAsHeartbeats) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  EXPECT_EQ(lynxPing(p.client, &p.err), 0);
  int32_t ret = 0;
  int pings = 0;
  Bytes none = readMessage(p.accepted, &ret, 300, &pings);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(pings, 1);
  // A ping with a message behind it reports more data instead.
  EXPECT_EQ(lynxPing(p.client, &p.err), 0);
  ASSERT_GE(writeMessage(p.client, Bytes{1, 2, 3}), 0);
  usleep(20000);
  LynxError e;
  EXPECT_EQ(lynxRead(p.accepted, &ret, &e), nullptr);
  EXPECT_GT(ret, 0);
  XnlBuffer* m = lynxRead(p.accepted, &ret, &e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 3u);
}

TEST(LynxChannel, PriorityAndFragmentIdsRunOneTo255ThenOne) {
  LynxLib lib;
  LynxBindOptions b;
  lynxClearBindOpts(&b);
  b.maxOutputBuffers = 20;
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.guaranteedOutputBuffers = 20;
  ChannelPair p(&b, &c);
  ASSERT_TRUE(p.active());
  for (int i = 0; i < 257; ++i) {
    EXPECT_EQ(p.client->nextFragmentId, i % 255 + 1);
    Bytes msg = pattern(6200, unsigned(i));
    ASSERT_GE(writeMessage(p.client, msg, 7), 0);  // priority 7 goes as 1
    int32_t ret = 0;
    ASSERT_EQ(readMessage(p.accepted, &ret), msg) << i;
  }
}

TEST(LynxChannel, NoOutputBufferIsTryAgain) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  // Five guaranteed buffers of one session message each, all held.
  std::vector<XnlBuffer*> held;
  for (int i = 0; i < 5; ++i) {
    XnlBuffer* b = lynxGetBuffer(p.client, 6000, 0, &p.err);
    ASSERT_NE(b, nullptr) << p.err.text;
    held.push_back(b);
  }
  EXPECT_EQ(lynxGetBuffer(p.client, 6000, 0, &p.err), nullptr);
  EXPECT_EQ(p.err.errorCode, LYNX_CHAN_TRY_AGAIN);
  EXPECT_NE(strstr(p.err.text, "the output buffer may need to be flushed"), nullptr);
  EXPECT_GE(lynxBufferUsage(p.client, &p.err), 5);
  // The channel stays usable: a released buffer is handed out again.
  EXPECT_EQ(lynxReleaseBuffer(held.back(), &p.err), 0);
  held.pop_back();
  XnlBuffer* again = lynxGetBuffer(p.client, 6000, 0, &p.err);
  ASSERT_NE(again, nullptr);
  held.push_back(again);
  for (XnlBuffer* b : held) EXPECT_EQ(lynxReleaseBuffer(b, &p.err), 0);
}

TEST(LynxChannel, NakRefusesAndClosesTheClient) {
  LynxLib lib;
  LynxAcceptOptions a;
  a.nakMount = 1;
  ChannelPair p(nullptr, nullptr, &a);
  EXPECT_EQ(p.lastClient, LYNX_CHAN_TRY_AGAIN);
  EXPECT_STREQ(p.clientErr.text, "Connection refused.\n");
  EXPECT_EQ(p.lastServer, -1);
  EXPECT_NE(strstr(p.serverErr.text, "hipcRejectSession()"), nullptr) << p.serverErr.text;
  EXPECT_EQ(p.client->state, LYNX_CH_STATE_DOWN);
}

TEST(LynxChannel, NullAndUninitialisedArguments) {
  LynxError err{};
  int32_t ret = 0;
  EXPECT_EQ(lynxRead(nullptr, &ret, &err), nullptr);
  EXPECT_EQ(ret, LYNX_CHAN_NOT_INITIALIZED);
  EXPECT_NE(strstr(err.text, "lynxRead() LYNX not initialized.\n"), nullptr);
  EXPECT_EQ(lynxBind(nullptr, &err), nullptr);
  EXPECT_NE(strstr(err.text, "lynxBind() LYNX not initialized.\n"), nullptr);
  LynxLib lib;
  // A null channel is refused, never dereferenced.
  EXPECT_EQ(lynxPing(nullptr, &err), -1);
  EXPECT_NE(strstr(err.text, "lynxPing(): chnl is NULL"), nullptr);
  EXPECT_EQ(lynxRead(nullptr, &ret, &err), nullptr);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(lynxWrite(nullptr, nullptr, 0, 0, nullptr, nullptr, 0, &err), -1);
  // A plain XnlBuffer is no channel buffer: refused without reading past it.
  XnlBuffer plain{4, const_cast<char*>("abcd")};
  EXPECT_EQ(lynxReleaseBuffer(&plain, &err), -1);
  EXPECT_NE(strstr(err.text, "integrity issues"), nullptr);
}

TEST(LynxChannel, CopiesOwnTheirBytes) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  XnlBuffer* b = lynxGetBuffer(p.client, 8, 0, &p.err);
  ASSERT_NE(b, nullptr);
  memcpy(b->data, "12345678", 8);
  XnlBuffer copy{};
  ASSERT_EQ(lynxCopyBuffer(b, &copy, &p.err), 0);
  EXPECT_EQ(lynxReleaseCopiedBuffer(b, &p.err), -1);
  EXPECT_NE(strstr(p.err.text, "Buffer is not a copied buffer."), nullptr);
  memset(b->data, 'x', 8);
  EXPECT_EQ(std::string(copy.data, copy.length), "12345678");
  EXPECT_EQ(lynxReleaseCopiedBuffer(&copy, &p.err), 0);
  EXPECT_EQ(copy.length, 0u);
  EXPECT_EQ(lynxReleaseBuffer(b, &p.err), 0);
  // A fragment-sized buffer's own data moves to the copy.
  XnlBuffer* big = lynxGetBuffer(p.client, 9000, 0, &p.err);
  ASSERT_NE(big, nullptr);
  char* data = big->data;
  ASSERT_EQ(lynxCopyBuffer(big, &copy, &p.err), 0);
  EXPECT_EQ(copy.data, data);
  EXPECT_EQ(lynxReleaseBuffer(big, &p.err), 0);
  EXPECT_EQ(lynxReleaseCopiedBuffer(&copy, &p.err), 0);
}

TEST(LynxChannel, CloseAndUninitialiseFreeOpenChannels) {
  // Channels left open at the last uninitialise are closed with it (LSan
  // checks nothing stays allocated; the peer sees the close).
  RawListener l;
  {
    LynxLib lib;
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    std::string svc = l.service();
    c.serviceName = svc.c_str();
    LynxError err{};
    LynxChannel* ch = lynxConnect(&c, &err);
    ASSERT_NE(ch, nullptr) << err.text;
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    lynxInitChannel(ch, nullptr, &err);
    readAvailable(peer, 100);
    lynxUninitialize();
    EXPECT_TRUE(peerClosed(peer));
    close(peer);
    EXPECT_EQ(lynxInitialize(14, 0, 1, &err), 0);
  }
}

}  // namespace

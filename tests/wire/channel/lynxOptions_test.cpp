// Channel library start-up, option mapping onto the session layer, ioctls
// and channel information.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "wire/channel/lynxInternal.h"
#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

TEST(LynxOptions, InitialiseVersionsCountsAndLockingModes) {
  LynxError err{};
  EXPECT_EQ(lynxInitialize(13, 0, 1, &err), LYNX_CHAN_UNSUPPORTED_VERSION);
  EXPECT_NE(strstr(err.text, "version 13.0 is not supported"), nullptr);
  EXPECT_EQ(lynxInitialize(14, 1, 1, &err), LYNX_CHAN_INITIALIZING);
  EXPECT_EQ(lynxInitialize(14, 0, 0, &err), 0);  // mode 1 stays
  EXPECT_EQ(g_lynx.multiThread, 1);
  EXPECT_EQ(lynxUninitialize(), 0);
  EXPECT_EQ(g_lynx.initialized, 1);
  EXPECT_EQ(lynxUninitialize(), 0);
  EXPECT_EQ(g_lynx.initialized, 0);
  EXPECT_EQ(lynxUninitialize(), LYNX_CHAN_NOT_INITIALIZED);
  EXPECT_EQ(g_lynx.numInitCalls, 0);
  // A first start without locking cannot be followed by one with it.
  EXPECT_EQ(lynxInitialize(14, 0, 0, &err), 0);
  EXPECT_EQ(lynxInitialize(14, 0, 1, &err), LYNX_CHAN_FAILURE);
  EXPECT_NE(strstr(err.text, "attempting to change mutex locking from LYNX_FALSE to LYNX_TRUE"),
            nullptr);
  EXPECT_EQ(lynxUninitialize(), 0);
}

TEST(LynxOptions, BindMapsPingsAndSizes) {
  struct Row {
    int line;
    uint32_t ping, minPing, maxFrag;
    uint8_t s2c, c2s;
    int wantPing, wantMin, wantMaxMsg;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 60, 20, 6144, 1, 1, 60, 20, 6144},
      {__LINE__, 10, 20, 20, 1, 1, 20, 20, 6144},      // ping below the minimum; 20 too small
      {__LINE__, 300, 0, 70000, 1, 1, 255, 1, 6144},   // clamped; 70000 too large
      {__LINE__, 0, 0, 21, 0, 0, 0, 0, 21},            // no pings at all
      {__LINE__, 0, 0, 100, 1, 0, 1, 1, 100},          // pings on, no times
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    LynxLib lib;
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    std::string svc = freePort();
    b.serviceName = svc.c_str();
    b.pingTimeout = r.ping;
    b.minPingTimeout = r.minPing;
    b.maxFragmentLength = r.maxFrag;
    b.serverToClientPings = r.s2c;
    b.clientToServerPings = r.c2s;
    LynxServer* s = lynxBind(&b, &lib.err);
    ASSERT_NE(s, nullptr) << lib.err.text;
    HipcServer* hs = s->server->server;
    EXPECT_EQ(hs->pingTimeout, r.wantPing);
    EXPECT_EQ(hs->minPingTimeout, r.wantMin);
    EXPECT_EQ(hs->maxMsgSize, r.wantMaxMsg);
    EXPECT_EQ(hs->pingFlags, (r.s2c ? 1 : 0) | (r.c2s ? 2 : 0));
    EXPECT_EQ(s->port, atoi(svc.c_str()));
    EXPECT_EQ(lynxCloseServer(s, &lib.err), 0);
  }
}

TEST(LynxOptions, ConnectMapsPingAndBuffers) {
  struct Row {
    int line;
    uint32_t ping, guaranteed;
    int wantPing, wantGuaranteed, wantShared;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 0, 2, 1, 5, 0},
      {__LINE__, 300, 5, 255, 5, 0},
      {__LINE__, 30, 8, 30, 8, 0},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    LynxLib lib;
    RawListener l;
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    std::string svc = l.service();
    c.serviceName = svc.c_str();
    c.pingTimeout = r.ping;
    c.guaranteedOutputBuffers = r.guaranteed;
    LynxChannel* ch = lynxConnect(&c, &lib.err);
    ASSERT_NE(ch, nullptr) << lib.err.text;
    HipcSession* s = ch->session->session;
    EXPECT_EQ(s->pingTimeout, r.wantPing);
    EXPECT_EQ(s->outputPool->maxBufs, r.wantGuaranteed);
    EXPECT_EQ(s->outputPool->maxSharedBufs, r.wantShared);
    EXPECT_EQ(lynxCloseChannel(ch, &lib.err), 1);
  }
  // A secure connection is refused before any socket exists.
  LynxLib lib;
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.hostName = "127.0.0.1";
  c.serviceName = "1";
  c.connectionType = 1;
  EXPECT_EQ(lynxConnect(&c, &lib.err), nullptr);
  EXPECT_NE(strstr(lib.err.text, "SSL Tunneling not supported in this library."), nullptr);
  // Nobody listening: a blocking connect fails and leaves nothing behind.
  c.connectionType = 0;
  std::string none = freePort();
  c.serviceName = none.c_str();
  c.channelBlocking = 1;
  EXPECT_EQ(lynxConnect(&c, &lib.err), nullptr);
  EXPECT_NE(strstr(lib.err.text, "hipcConnectSocket() blocking connect() : failed"), nullptr)
      << lib.err.text;
}

TEST(LynxOptions, IoctlsAndChannelInformation) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  LynxChannelInfo info;
  ASSERT_EQ(lynxGetChannelInfo(p.client, &info, &p.err), 0) << p.err.text;
  EXPECT_EQ(info.maxFragmentLength, 6142u);
  EXPECT_EQ(info.pingTimeout, 60u);
  EXPECT_EQ(info.serverToClientPings, 1);
  EXPECT_EQ(info.clientToServerPings, 1);
  EXPECT_EQ(info.compressionThreshold, 30u);
  EXPECT_STREQ(info.flushStrategy, "HMHLHM");
  EXPECT_GT(info.socketSendBufferSize, 0);
  struct Row {
    int line;
    uint32_t code;
    int32_t value;
    int rc;
    const char* text;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 0, 1, -1, "Invalid LYNX IOCtl Code (0)"},
      {__LINE__, 8, 1, -1, "Invalid LYNX IOCtl Code (8)"},
      {__LINE__, LYNX_IOCTL_SHARED_OUTPUT_BUFFERS, 1, 0, ""},  // below the guaranteed: 0 shared
      {__LINE__, LYNX_IOCTL_GUARANTEED_OUTPUT_BUFFERS, 7, 0, ""},
      {__LINE__, LYNX_IOCTL_COMPRESSION_MARK, 30, -1, "must be greater than 30 bytes"},
      {__LINE__, LYNX_IOCTL_COMPRESSION_MARK, 64, 0, ""},
      {__LINE__, LYNX_IOCTL_SOCKET_SNDBUF, 65536, 0, ""},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    p.err.text[0] = '\0';
    int32_t v = r.value;
    EXPECT_EQ(lynxIoctl(p.client, r.code, &v, &p.err), r.rc);
    EXPECT_NE(strstr(p.err.text, r.text), nullptr) << p.err.text;
  }
  EXPECT_EQ(lynxIoctl(p.client, LYNX_PRIORITY_FLUSH_ORDER, const_cast<char*>("MLH"), &p.err), 0);
  ASSERT_EQ(lynxGetChannelInfo(p.client, &info, &p.err), 0);
  EXPECT_STREQ(info.flushStrategy, "MLH");
  EXPECT_EQ(info.guaranteedOutputBuffers, 7u);
  EXPECT_EQ(info.compressionThreshold, 64u);
  EXPECT_EQ(lynxBufferUsage(p.client, &p.err), 0);
  int32_t zero = 0;
  EXPECT_EQ(lynxServerIoctl(p.server, LYNX_IOCTL_SERVER_POOL_SIZE, &zero, &p.err), -1);
  EXPECT_NE(strstr(p.err.text, "lynxServerIoctl() Invalid value (0)."), nullptr);
  int32_t two = 2;
  EXPECT_EQ(lynxServerIoctl(p.server, 2, &two, &p.err), -1);
  EXPECT_NE(strstr(p.err.text, "Invalid LYNX Server IOCtl code (2)."), nullptr);
}

TEST(LynxOptions, InformationOnlyForActiveChannels) {
  LynxLib lib;
  RawListener l;
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.hostName = "127.0.0.1";
  std::string svc = l.service();
  c.serviceName = svc.c_str();
  LynxChannel* ch = lynxConnect(&c, &lib.err);
  ASSERT_NE(ch, nullptr);
  LynxChannelInfo info;
  EXPECT_EQ(lynxGetChannelInfo(ch, &info, &lib.err), -1);
  EXPECT_NE(strstr(lib.err.text, "Only active channels can get channel information."), nullptr);
  EXPECT_EQ(lynxGetBuffer(ch, 10, 0, &lib.err), nullptr);
  EXPECT_NE(strstr(lib.err.text, "LYNX_CH_STATE_ACTIVE"), nullptr);
  EXPECT_EQ(lynxPing(ch, &lib.err), -1);
  lynxCloseChannel(ch, &lib.err);
}

TEST(LynxOptions, FailedReconnectIsNotSuccess) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  EXPECT_EQ(lynxReconnectClient(p.client, &p.err), 0);
  // Once the session is down the reconnect reports the failure.
  hipc10ShutdownSession(p.client->session, nullptr);
  EXPECT_EQ(lynxReconnectClient(p.client, &p.err), -1);
  EXPECT_EQ(p.client->state, LYNX_CH_STATE_DOWN);
  EXPECT_NE(strstr(p.err.text, "hipcReconnectClient() failed due to session shutdown."), nullptr);
}

TEST(LynxOptions, HardWriteFailureTakesTheChannelDown) {
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  XnlBuffer* b = lynxGetBuffer(p.client, 10, 0, &p.err);
  ASSERT_NE(b, nullptr);
  // The connection goes from under the session: the write fails hard.
  hipc10ShutdownSession(p.client->session, nullptr);
  uint32_t w, u;
  EXPECT_EQ(lynxWrite(p.client, b, 0, 0, &w, &u, 1, &p.err), LYNX_CHAN_FAILURE);
  EXPECT_EQ(p.client->state, LYNX_CH_STATE_DOWN);
  EXPECT_EQ(lynxReleaseBuffer(b, &p.err), 0);
}

}  // namespace

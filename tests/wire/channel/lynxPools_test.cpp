// The record pools of the channel library and the session layer under it.
// Every user of the library initialises it (the provider once for each of
// its client channels), so what the free lists keep must not follow the
// count of initialisations, nor the count of records ever given back.
#include <gtest/gtest.h>

#include <vector>

#include "wire/channel/lynxInternal.h"
#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

namespace {

int32_t length(const kvt_qtool_head& q) {
  int32_t n = 0;
  for (const kvt_qtool_link* l = q.link.next; l != nullptr && l != &q.link; l = l->next) ++n;
  return n;
}

struct FreeLists {
  int32_t servers, serverRefs, sessions, sessionRefs, channels, lynxServers;
};

FreeLists freeLists() {
  return {length(g_hipc.freeServerList),  length(g_hipc.freeUserServerList),
          length(g_hipc.freeSessionList), length(g_hipc.freeUserSessionList),
          length(g_lynx.freeChannelList), length(g_lynx.freeServerList)};
}

void expectLists(const FreeLists& f, int32_t n) {
  EXPECT_EQ(f.servers, n);
  EXPECT_EQ(f.serverRefs, n);
  EXPECT_EQ(f.sessions, n);
  EXPECT_EQ(f.sessionRefs, n);
  EXPECT_EQ(f.channels, n);
  EXPECT_EQ(f.lynxServers, n);
}

class LynxPools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_lynx.numInitCalls, 0);
    ASSERT_EQ(g_hipc.numInitCalls, 0);
  }
  void TearDown() override {
    while (g_lynx.numInitCalls > 0) lynxUninitialize();
  }
  static void start(int times) {
    for (int i = 0; i < times; ++i) {
      LynxError err{};
      ASSERT_EQ(lynxInitialize(14, 0, 2, &err), LYNX_CHAN_SUCCESS) << err.text;
    }
  }
};

// One initialisation makes ten records of each kind ready; a hundred make
// no more, and ninety-nine of them ending leaves the same ten. The last
// one frees them.
TEST_F(LynxPools, ManyInitialisationsKeepWhatOneMakesReady) {
  start(1);
  expectLists(freeLists(), 10);
  start(99);
  expectLists(freeLists(), 10);
  for (int i = 0; i < 99; ++i) ASSERT_EQ(lynxUninitialize(), LYNX_CHAN_SUCCESS);
  ASSERT_EQ(g_lynx.numInitCalls, 1);
  expectLists(freeLists(), 10);
  ASSERT_EQ(lynxUninitialize(), LYNX_CHAN_SUCCESS);
  EXPECT_FALSE(g_lynx.initialized);
  EXPECT_FALSE(g_hipc.initialized);
  expectLists(freeLists(), 0);
  // A new start-up makes them ready again.
  start(1);
  expectLists(freeLists(), 10);
}

// Records taken beyond the pool come back to a full list and are freed;
// what one user took, the next initialisation puts back. Server records
// are kept (what was made with them may outlive the server), but they come
// one for each server bound, not with the clients.
TEST_F(LynxPools, RecordsGivenBackToAFullListAreFreed) {
  start(2);
  constexpr int kTaken = 40;
  std::vector<HipcSessionRef*> sessions;
  std::vector<LynxChannel*> channels;
  std::vector<LynxServer*> servers;
  for (int i = 0; i < kTaken; ++i) {
    sessions.push_back(hipcNewSessionPair());
    channels.push_back(_lynxNewChannel());
    servers.push_back(_lynxNewServer());
    ASSERT_NE(sessions.back(), nullptr);
    ASSERT_NE(channels.back(), nullptr);
    ASSERT_NE(servers.back(), nullptr);
  }
  FreeLists f = freeLists();
  EXPECT_EQ(f.sessions, 0);
  EXPECT_EQ(f.channels, 0);
  start(1);  // a third user: the lists are filled again, to ten
  f = freeLists();
  EXPECT_EQ(f.sessions, 10);
  EXPECT_EQ(f.sessionRefs, 10);
  EXPECT_EQ(f.channels, 10);
  EXPECT_EQ(f.lynxServers, 10);
  for (int i = 0; i < kTaken; ++i) {
    HipcSession* s = sessions[size_t(i)]->session;
    hipcRelUserSess(sessions[size_t(i)]);
    hipcRelSess(s);
    _lynxReleaseChannel(channels[size_t(i)]);
    _lynxReleaseServer(servers[size_t(i)]);
  }
  f = freeLists();
  EXPECT_EQ(f.sessions, 10);
  EXPECT_EQ(f.sessionRefs, 10);
  EXPECT_EQ(f.channels, 10);
  EXPECT_EQ(f.lynxServers, 10 + kTaken);
  // Taking and giving back one record keeps the list where it was.
  LynxChannel* c = _lynxNewChannel();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(length(g_lynx.freeChannelList), 9);
  _lynxReleaseChannel(c);
  EXPECT_EQ(length(g_lynx.freeChannelList), 10);
}

// A channel that once had many buffer records out goes back to the pool
// with as many idle ones as a new channel has.
TEST_F(LynxPools, APooledChannelKeepsTheBuffersOfANewOne) {
  start(1);
  LynxChannel* c = _lynxNewChannel();
  ASSERT_NE(c, nullptr);
  const int32_t kOut = 60;
  for (int i = 0; i < kOut; ++i) {
    LynxChannelBuffer* b = _lynxNewBuffer(c);
    ASSERT_NE(b, nullptr);
    kvt_int_qtool_insqt(&c->activeBuffers, int32_t(offsetof(LynxChannelBuffer, link)), b);
  }
  EXPECT_EQ(length(c->idleBuffers), 0);
  _lynxReleaseChannel(c);
  ASSERT_EQ(length(g_lynx.freeChannelList), 10);
  for (const kvt_qtool_link* l = g_lynx.freeChannelList.link.next;
       l != &g_lynx.freeChannelList.link; l = l->next) {
    auto* pooled = reinterpret_cast<const LynxChannel*>(reinterpret_cast<const char*>(l) -
                                                        offsetof(LynxChannel, poolLink));
    EXPECT_EQ(length(pooled->idleBuffers), 10);
  }
}

}  // namespace

// A channel accepted on a server can outlive it: its output buffers come from
// the server's shared pool, whose lock lives in the server record, and the
// session layer's handshake reads its own server record, so both records
// stay readable after the server is closed, even with the free lists full.
TEST_F(LynxPools, AChannelOutlivesTheServerThatAcceptedIt) {
  start(1);
  LynxBindOptions b;
  lynxClearBindOpts(&b);
  b.bufferPoolLock = 1;
  wiretest::ChannelPair pair(&b);
  ASSERT_TRUE(pair.active());
  start(1);  // another user fills the free lists up again
  ASSERT_EQ(length(g_lynx.freeServerList), 10);
  LynxError err{};
  const void* record = pair.server;
  const void* sessionLayerRecord = pair.server->server->server;
  ASSERT_EQ(lynxCloseServer(pair.server, &err), 0) << err.text;
  pair.server = nullptr;
  bool kept = false;
  for (const kvt_qtool_link* l = g_lynx.freeServerList.link.next; l != &g_lynx.freeServerList.link;
       l = l->next) {
    kept = kept || reinterpret_cast<const char*>(l) - offsetof(LynxServer, poolLink) == record;
  }
  EXPECT_TRUE(kept);
  kept = false;  // the session layer's server record, which its sessions read
  for (const kvt_qtool_link* l = g_hipc.freeServerList.link.next; l != &g_hipc.freeServerList.link;
       l = l->next) {
    kept = kept || static_cast<const void*>(l) == sessionLayerRecord;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(wiretest::writeMessage(pair.accepted, wiretest::Bytes(64, 'x')), 0);
  int32_t ret = 0;
  EXPECT_EQ(wiretest::readMessage(pair.client, &ret).size(), 64u);
  EXPECT_GE(lynxCloseChannel(pair.accepted, &err), 0) << err.text;
  pair.accepted = nullptr;
}

// Channels used from several threads: blocking server and client threads,
// a CONNECT proxy thread of our own (scriptedProxy.h), a reader blocked while another thread
// writes, and session look-ups racing closes.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "scriptedProxy.h"
#include "support/Watchdog.h"
#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

using namespace wiretest;
using qmx::test::Watchdog;

namespace {

// Reads one message from a blocking channel.
Bytes readBlocking(LynxChannel* ch, int32_t* ret, LynxError* err) {
  for (int i = 0; i < 100000; ++i) {
    XnlBuffer* b = lynxRead(ch, ret, err);
    if (b) return Bytes(b->data, b->data + b->length);
    if (*ret == LYNX_CHAN_FAILURE) return {};
  }
  return {};
}

TEST(LynxChannelConcurrency, BlockingServerThreadEchoesBlockingClient) {
  Watchdog dog(std::chrono::seconds(20), "blocking echo");
  for (uint32_t comp : {0u, 1u}) {
    SCOPED_TRACE(comp);
    LynxLib lib;
    LynxBindOptions b;
    lynxClearBindOpts(&b);
    std::string svc = freePort();
    b.serviceName = svc.c_str();
    b.interfaceName = "127.0.0.1";
    b.serverBlocking = 1;
    b.channelBlocking = 1;
    b.compressionType = comp;
    b.maxOutputBuffers = 20;
    LynxError err{};
    LynxServer* srv = lynxBind(&b, &err);
    ASSERT_NE(srv, nullptr) << err.text;
    const std::vector<size_t> sizes = {1, 100, 6000, 20000, 3};
    std::atomic<int> echoed{0};
    std::thread server([&] {
      LynxError e{};
      LynxChannel* ch = lynxAccept(srv, nullptr, &e);
      ASSERT_NE(ch, nullptr) << e.text;
      int r = 2;
      while (r == 2) r = lynxInitChannel(ch, nullptr, &e);
      ASSERT_EQ(r, 0) << e.text;
      for (size_t i = 0; i < sizes.size(); ++i) {
        int32_t ret = 0;
        Bytes m = readBlocking(ch, &ret, &e);
        ASSERT_EQ(m.size(), sizes[i]) << e.text;
        ASSERT_GE(writeMessage(ch, m), 0);
        ++echoed;
      }
      lynxCloseChannel(ch, &e);
    });
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    c.serviceName = svc.c_str();
    c.channelBlocking = 1;
    c.compressionType = comp;
    c.guaranteedOutputBuffers = 20;
    LynxChannel* ch = lynxConnect(&c, &err);
    ASSERT_NE(ch, nullptr) << err.text;
    // A blocking connect is active when it returns.
    EXPECT_EQ(ch->state, LYNX_CH_STATE_ACTIVE);
    for (size_t n : sizes) {
      Bytes msg = pattern(n, unsigned(n));
      ASSERT_GE(writeMessage(ch, msg), 0);
      int32_t ret = 0;
      EXPECT_EQ(readBlocking(ch, &ret, &err), msg);
    }
    server.join();
    EXPECT_EQ(echoed.load(), int(sizes.size()));
    lynxCloseChannel(ch, &err);
    lynxCloseServer(srv, &err);
  }
}

TEST(LynxChannelConcurrency, ClientReachesTheServerThroughAConnectProxy) {
  Watchdog dog(std::chrono::seconds(20), "proxy");
  LynxLib lib;
  LynxBindOptions b;
  lynxClearBindOpts(&b);
  std::string svc = freePort();
  b.serviceName = svc.c_str();
  b.interfaceName = "127.0.0.1";
  LynxError err{};
  LynxServer* srv = lynxBind(&b, &err);
  ASSERT_NE(srv, nullptr) << err.text;
  ScriptedProxy proxy({"HTTP/1.0 200 Connection established\r\n\r\n"}, ScriptedProxy::Relay,
                      atoi(svc.c_str()));
  LynxConnectOptions c;
  lynxClearConnectOpts(&c);
  c.hostName = "127.0.0.1";
  c.serviceName = svc.c_str();
  c.proxyHostName = "127.0.0.1";
  std::string pport = proxy.l.service();
  c.proxyPort = pport.c_str();
  LynxChannel* cli = lynxConnect(&c, &err);
  ASSERT_NE(cli, nullptr) << err.text;
  LynxChannel* acc = nullptr;
  int rc = 2, rs = 2;
  Deadline d(5000);
  while ((rc == 2 || rs == 2) && !d.passed()) {
    if (rc == 2) rc = lynxInitChannel(cli, nullptr, &err);
    if (!acc) acc = lynxAccept(srv, nullptr, &err);
    if (acc && rs == 2) rs = lynxInitChannel(acc, nullptr, &err);
    usleep(500);
  }
  ASSERT_EQ(rc, 0) << err.text;
  ASSERT_EQ(rs, 0) << err.text;
  EXPECT_EQ(proxy.requestLine(), "CONNECT 127.0.0.1:" + svc + " HTTP/1.0");
  Bytes msg = pattern(20000, 5);
  ASSERT_GE(writeMessage(cli, msg), 0);
  int32_t ret = 0;
  EXPECT_EQ(readMessage(acc, &ret), msg);
  lynxCloseChannel(cli, &err);
  lynxCloseChannel(acc, &err);
  lynxCloseServer(srv, &err);
}

TEST(LynxChannelConcurrency, ReaderBlockedWhileAnotherThreadWrites) {
  Watchdog dog(std::chrono::seconds(20), "blocked reader");
  LynxLib lib;
  ChannelPair p;
  ASSERT_TRUE(p.active());
  // The client's session waits in its reads from now on.
  p.client->session->session->modeFlags |= HIPC_MODE_BLOCKING;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    LynxError e{};
    int32_t ret = 0;
    reading = true;
    EXPECT_EQ(readBlocking(p.client, &ret, &e), (Bytes{9, 9, 9})) << e.text;
  });
  ASSERT_TRUE(qmx::test::waitUntil([&] { return reading.load(); }, std::chrono::seconds(5)));
  // Until the reader is inside the session, waiting for data with the
  // session's mutex released, a second read would wait in it too.
  HipcSession* session = p.client->session->session;
  ASSERT_NE(session->mutex, nullptr);
  ASSERT_TRUE(qmx::test::waitUntil(
      [&] {
        pthread_mutex_lock(session->mutex);
        bool inside = (session->statusFlags & HIPC_STATUS_BUSY) != 0;
        pthread_mutex_unlock(session->mutex);
        return inside;
      },
      std::chrono::seconds(5)));
  // A second reader does not enter the session while the first waits in it.
  LynxError err{};
  int32_t ret = 0;
  EXPECT_EQ(lynxRead(p.client, &ret, &err), nullptr);
  EXPECT_EQ(ret, LYNX_CHAN_TRY_AGAIN);
  // The writer works on the same channel meanwhile.
  for (int i = 0; i < 50; ++i) ASSERT_GE(writeMessage(p.client, pattern(200, unsigned(i))), 0);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(readMessage(p.accepted, &ret), pattern(200, unsigned(i)));
  }
  ASSERT_GE(writeMessage(p.accepted, Bytes{9, 9, 9}), 0);
  reader.join();
}

TEST(LynxChannelConcurrency, LookupsRaceClosesWithoutDeadlock) {
  Watchdog dog(std::chrono::seconds(30), "look-ups against closes");
  HipcError err{};
  ASSERT_EQ(hipc10Initialize(4, 4, 1, &err), 1);
  RawListener l;
  std::string svc = l.service();
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      int fd = l.accept(50);
      if (fd >= 0) close(fd);
    }
  });
  // Mutexes outlive every session that names them.
  std::vector<pthread_mutex_t> mutexes(200);
  for (pthread_mutex_t& m : mutexes) pthread_mutex_init(&m, nullptr);
  std::thread closer([&] {
    for (int i = 0; i < 200; ++i) {
      pthread_mutex_t& m = mutexes[size_t(i)];
      HipcCbindOpts o;
      initHipc10CbindOpts(&o);
      o.hostName = "127.0.0.1";
      o.serviceName = svc.c_str();
      o.guaranteedOutputBufs = 1;
      o.numInputBufs = 2;
      o.mutex = &m;
      HipcError e{};
      HipcSessionRef* r = hipc10CBind(&o, &e);
      if (!r) continue;
      hipc10ShutdownSession(r, &e);
      hipc10SessDropRef(r, &e);
    }
    done = true;
  });
  std::thread looker([&] {
    while (!done) {
      HipcError e{};
      HipcSessionRef* r = hipc10CSessGetRef(svc.c_str(), nullptr, nullptr, &e);
      if (r) hipc10SessDropRef(r, &e);
    }
  });
  closer.join();
  looker.join();
  acceptor.join();
  EXPECT_EQ(hipc10Cleanup(), 1);
  for (pthread_mutex_t& m : mutexes) pthread_mutex_destroy(&m);
}

}  // namespace

// A tunnelled client of ours against our own tunnelling server running in a
// thread of its own: messages both ways, each client batch on a connection
// of its own joined to the one session, and a message larger than a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hipcHttpTestUtil.h"

using namespace wiretest;

namespace {

// The server's thread: accepts, starts sessions, joins request connections
// to the tunnelled session and echoes each message back with a prefix. The
// message "big" is answered with `bigSize` bytes in one fragmented message.
struct EchoServer {
  HttpTunnelServer server;
  std::atomic<bool> stop{false};
  std::atomic<int> joined{0};
  std::atomic<int> sessions{0};
  std::atomic<int> received{0};
  std::atomic<int> failures{0};
  std::string failureText;  // written by the thread, read after join
  std::thread th;
  static constexpr int32_t bigSize = 20000;

  explicit EchoServer(int32_t compression = 0)
      : server(6144, 4, compression), th([this] { run(); }) {}
  ~EchoServer() { finish(); }
  // Stops the thread; its records may be read afterwards.
  void finish() {
    stop = true;
    if (th.joinable()) th.join();
  }

  void run() {
    std::vector<HipcSessionRef*> starting;
    HipcSessionRef* main = nullptr;
    HipcSRecvOpts ro;
    initHipc10SRecvOpts(&ro);
    Deadline watchdog(20000);
    while (!stop && !watchdog.passed()) {
      std::vector<pollfd> fds;
      fds.push_back({server.srv->socket, POLLIN, 0});
      if (main) fds.push_back({main->socket, POLLIN, 0});
      for (HipcSessionRef* r : starting) fds.push_back({r->socket, POLLIN, 0});
      poll(fds.data(), nfds_t(fds.size()), 10);
      HipcError err{};
      if (fds[0].revents & POLLIN) {
        if (HipcSessionRef* r = hipc10SrvrRcv(server.srv, &ro, &err)) starting.push_back(r);
      }
      for (size_t i = 0; i < starting.size();) {
        HipcInitProgress prog{};
        HipcError e{};
        int r = hipc10SessionInit(starting[i], &prog, &e);
        if (r == 1) {
          ++i;
          continue;
        }
        if (r == 3 && !main) {
          main = starting[i];
          ++sessions;
        } else {
          if (r == 5) {
            ++joined;
          } else {
            ++failures;
            failureText = e.text;
          }
          dropSession(starting[i]);
        }
        starting.erase(starting.begin() + long(i));
      }
      if (main) serve(main);
    }
    for (HipcSessionRef*& r : starting) dropSession(r);
    dropSession(main);
  }

  void serve(HipcSessionRef* main) {
    for (;;) {
      int status = 0, more = 0, fid = 0, packed = 0;
      int32_t total = 0;
      HipcError err{};
      kvt_cbuffer* m = hipc10ReadSess(main, &status, &more, &total, &fid, &packed, &err);
      if (!m) {
        if (status < 0) {
          ++failures;
          failureText = err.text;
        }
        if (!more) return;
        continue;
      }
      ++received;
      std::string in(m->data, size_t(m->used));
      if (in == "big") {
        kvt_cbuffer* chain = hipc10DataBuffer(main, bigSize, 0, &err);
        Bytes data = pattern(size_t(bigSize), 3);
        size_t off = 0;
        for (kvt_cbuffer* b = chain; b; b = b->next) {
          size_t n = std::min(size_t(b->capacity), data.size() - off);
          memcpy(b->data, data.data() + off, n);
          b->used = int32_t(n);
          off += n;
        }
        int mode = HIPC_WRITE_NOW;
        int32_t w = 0, u = 0;
        if (!chain || hipc10WrtSess(main, &chain, bigSize, 0, 1, &w, &u, &mode, &err) < 0) {
          ++failures;
          failureText = err.text;
        }
      } else if (sendSessMessage(main, str("echo:" + in), &err) < 0) {
        ++failures;
        failureText = err.text;
      }
      while (hipc10FlushSess(main, &err) > 0) poll(nullptr, 0, 1);
    }
  }
};

struct TunnelClient {
  HipcSessionRef* ref = nullptr;
  HipcError err{};
  explicit TunnelClient(const std::string& service, bool compression = false) {
    HipcCbindOpts o;
    initHipc10CbindOpts(&o);
    o.hostName = "127.0.0.1";
    o.serviceName = service.c_str();
    o.objectName = "/qmx";
    o.flags = HIPC_CBIND_HTTP_TUNNEL | (compression ? HIPC_CBIND_COMPRESSION : 0);
    o.guaranteedOutputBufs = 5;
    o.maxOutputBufs = 10;
    o.numInputBufs = 4;
    o.pingTimeout = 30;
    o.majorVersion = 14;
    ref = hipc10CBind(&o, &err);
    EXPECT_NE(ref, nullptr) << err.text;
  }
  ~TunnelClient() { dropSession(ref); }
};

class HipcHttpTunnelPair : public ::testing::TestWithParam<bool> {};

TEST_P(HipcHttpTunnelPair, MessagesBothWaysThroughOneSession) {
  const bool zlib = GetParam();
  HipcLayerOn layer(1);
  EchoServer srv(zlib ? 1 : 0);
  TunnelClient c(srv.server.service, zlib);
  ASSERT_NE(c.ref, nullptr);
  ASSERT_EQ(driveInit(c.ref, &c.err, nullptr, 5000), 3) << c.err.text;
  EXPECT_EQ(c.ref->session->inCompressionType, zlib ? 1 : 0);
  int status = 0;
  // One message per request connection.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sendSessMessage(c.ref, str("m" + std::to_string(i)), &c.err), 0) << c.err.text;
    EXPECT_EQ(text(readSessMessage(c.ref, &status)), "echo:m" + std::to_string(i));
  }
  // Three queued messages leave in one request.
  int joinedBefore = srv.joined;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(sendSessMessage(c.ref, str("q" + std::to_string(i)), &c.err, HIPC_WRITE_QUEUE), 0);
  }
  ASSERT_EQ(hipc10FlushSess(c.ref, &c.err), 0) << c.err.text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(readSessMessage(c.ref, &status)), "echo:q" + std::to_string(i));
  }
  EXPECT_EQ(srv.joined - joinedBefore, 1);
  // A message larger than one frame comes back as fragments of one message.
  ASSERT_EQ(sendSessMessage(c.ref, str("big"), &c.err), 0) << c.err.text;
  Bytes got;
  int32_t total = 0;
  int fragId = 0;
  Bytes first = readSessMessage(c.ref, &status, 3000, &total, &fragId);
  EXPECT_EQ(total, EchoServer::bigSize);
  EXPECT_EQ(fragId, 1);
  got = first;
  int frames = 1;
  while (got.size() < size_t(EchoServer::bigSize) && !first.empty()) {
    int32_t t2 = -1;
    int f2 = 0;
    Bytes more = readSessMessage(c.ref, &status, 3000, &t2, &f2);
    if (more.empty()) break;
    EXPECT_EQ(t2, 0);
    EXPECT_EQ(f2, 1);
    got.insert(got.end(), more.begin(), more.end());
    ++frames;
  }
  if (!zlib) EXPECT_GE(frames, 4);  // 20,000 bytes in frames of at most 6,147
  EXPECT_EQ(got, pattern(size_t(EchoServer::bigSize), 3));
  // One message sent through a connection of its own, then a queue sent by
  // the tunnelled flush.
  kvt_cbuffer* b = hipc10DataBuffer(c.ref, 5, 0, &c.err);
  ASSERT_NE(b, nullptr) << c.err.text;
  memcpy(b->data, "hello", 5);
  b->used = 5;
  EXPECT_EQ(hipcOpenNewSess(c.ref, b, &c.err), 0) << c.err.text;
  EXPECT_EQ(text(readSessMessage(c.ref, &status)), "echo:hello");
  ASSERT_GE(sendSessMessage(c.ref, str("x1"), &c.err, HIPC_WRITE_QUEUE), 0);
  ASSERT_GE(sendSessMessage(c.ref, str("x2"), &c.err, HIPC_WRITE_QUEUE), 0);
  EXPECT_EQ(hipc10HttpFlushSess(c.ref, &c.err), 0) << c.err.text;
  EXPECT_EQ(text(readSessMessage(c.ref, &status)), "echo:x1");
  EXPECT_EQ(text(readSessMessage(c.ref, &status)), "echo:x2");
  srv.finish();
  EXPECT_EQ(srv.sessions, 1);
  EXPECT_EQ(srv.received, 12);
  EXPECT_EQ(srv.joined, 9);
  EXPECT_EQ(srv.failures, 0) << srv.failureText;
}

INSTANTIATE_TEST_SUITE_P(Compression, HipcHttpTunnelPair, ::testing::Bool());

}  // namespace

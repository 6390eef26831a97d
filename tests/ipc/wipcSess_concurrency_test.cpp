// End-to-end exchanges over 127.0.0.1 between the library's client and its
// own server: negotiation of the newest version with compression, thousands
// of mixed-size messages (chains included) echoed back intact, blocking
// sessions shared by a reader and a writer thread, and shutdown of a server
// waiting in accept.
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "ipc/WipcTestPeer.h"
#include "support/Watchdog.h"

using namespace wipctest;
using qmx::test::Watchdog;

namespace {

// Reassembles messages cut into pieces (each chain buffer arrives as its own
// message) and checks each against the pattern and the expected order.
struct Reassembler {
  // Bytes of the message being put together. Each message starts with its sequence number in bytes
  // 0 to 3 and its full length, header included, in bytes 4 to 7.
  std::vector<uint8_t> cur;
  uint32_t expectSeq = 0;
  size_t done = 0;
  bool ok = true;
  std::string why;

  // Appends one piece and judges the message once the announced length is there. With a length of
  // 3301 arriving as 3300 bytes and then 1, the first call returns early and the second compares
  // the whole.
  void piece(const uint8_t* p, int n) {
    cur.insert(cur.end(), p, p + n);
    // The length field cannot be read before the eight header bytes have arrived.
    if (cur.size() < 8) return;
    uint32_t total = ipc::wipcGet32(cur.data() + 4);
    if (cur.size() < total) return;
    // A piece must not run into the next message, because the sender gives each message a chain of
    // its own.
    if (cur.size() != total) return fail("message longer than announced");
    uint32_t seq = ipc::wipcGet32(cur.data());
    if (seq != expectSeq)
      return fail("sequence " + std::to_string(seq) + " expected " + std::to_string(expectSeq));
    std::vector<uint8_t> want = makeMessage(seq, total);
    if (want != cur) return fail("bytes differ in message " + std::to_string(seq));
    ++expectSeq;
    ++done;
    cur.clear();
  }
  void fail(const std::string& w) {
    // Keeps the first reason; later failures are usually just its consequences.
    if (ok) why = w;
    ok = false;
    cur.clear();
  }
};

// Gives message i the same size in every run; the product wraps modulo 2^32. No size is below 8,
// the header's length, and maxMsg must be above 1000 for the remainder in case 7. For i = 1 the
// remainder by 92 is 57, so the message has 65 bytes.
size_t messageSize(uint32_t i, int maxMsg) {
  uint32_t r = i * 2654435761u;
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return 8 + r % 92;
    case 4:
    case 5:
    case 6:
      return 100 + r % 900;
    case 7:
      return 1000 + r % size_t(maxMsg - 1000);
    case 8:
      return size_t(maxMsg) + (r & 1);  // exactly one buffer, or one byte more
    default:
      // Between maxMsg + 1 and 3 * maxMsg bytes: 3301 to 9900 with the default of 3300.
      return size_t(maxMsg) + 1 + r % size_t(2 * maxMsg);  // a chain
  }
}

// Drives one non-blocking session: sends messages (waiting for output room),
// reads what has arrived and flushes.
struct Endpoint {
  wipcSession* s = nullptr;
  wipcError err{};

  // Callers ignore the result: each of them loops and tries again, so a timeout costs one more
  // round.
  bool waitFor(short ev, int ms = 100) { return waitFd(s->socket, ev, ms); }

  // Drives the connection phase to its end; the result of wipc47SessionInit.
  int establish() {
    for (;;) {
      wipcSockEvent ev{};
      int r = wipc47SessionInit(s, &ev, &err);
      // 1 means the handshake needs another call; any other value is final, and the callers take 3
      // as success.
      if (r != 1) return r;
      waitFor((ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN);
    }
  }

  // True means the session has accepted the message, not that it is all on the wire: a positive
  // flush result, with output still waiting, also counts as success.
  bool send(const std::vector<uint8_t>& m, uint16_t proto) {
    wipcBuffer* chain;
    for (;;) {
      chain = wipc47DataBuffer(s, int(m.size()), &err);
      if (chain) break;
      // Only a shortage of buffers is worth another try; flushing and waiting for a writable
      // socket lets queued output leave and its buffers come free.
      if (err.code != WIPC_ERR_NOBUFS) return false;
      if (wipc47FlushSess(s, &err) < 0) return false;
      waitFor(POLLOUT);
    }
    if (!fillChain(chain, m, proto)) return false;
    if (wipc47WrtSess(s, chain, &err) < 0) return false;
    return wipc47FlushSess(s, &err) >= 0;
  }

  // Reads every complete message now available; false on failure.
  bool pump(const std::function<bool(wipcBuffer*)>& onPiece) {
    for (;;) {
      int status = 0, remaining = 0;
      wipcBuffer* b = wipc47ReadSess(s, &status, &remaining, &err);
      if (status < 0) return false;
      if (b) {
        if (!onPiece(b)) return false;
        continue;
      }
      // No buffer but data remaining means that the session still holds input to work on. Waiting
      // on the socket at that point could stall, so the loop calls again.
      if (remaining == 0) return true;
    }
  }

  // Also pushes output along while asking. Callers add POLLOUT only for a positive result, since
  // an idle socket is nearly always writable and the poll would return at once.
  int queued() { return wipc47FlushSess(s, &err); }
};

struct ServerOpts {
  int compression = 1;
  int flags = WIPC_SBIND_TCP_NODELAY;
  int maxMsg = 3300;
};

wipcServer* bindServer(int port, const ServerOpts& so, wipcError* err, wipcBufferPool* shared) {
  wipcSBindOpts o;
  initWipc47SbindOpts(&o);
  std::string svc = std::to_string(port);
  // The options hold a pointer into svc, so the string has to live until the bind call returns.
  o.serviceName = svc.c_str();
  o.hostName = "127.0.0.1";
  o.maxMsgSize = so.maxMsg;
  o.numGuarOutputBufs = 4;
  o.numOutputBufs = 8;
  o.numInputBufs = 4;
  o.ackParam = 3;
  o.compressionType = so.compression;
  o.flags = so.flags;
  o.sharedPool = shared;
  return wipc47SBind(&o, err);
}

// Accepts one session and echoes every piece it receives until the peer
// goes away. Runs in its own thread.
void echoServer(wipcServer* srv, std::atomic<bool>* stop, std::atomic<int>* echoed,
                std::string* failure) {
  wipcSRecvOpts ro;
  initWipc47SRecvOpts(&ro);
  Endpoint e;
  while (!*stop && !e.s) {
    // The short wait lets the thread notice stop even if no client ever connects.
    if (!waitFd(srv->socket, POLLIN, 50)) continue;
    e.s = wipc47SrvrRcv(srv, &ro, &e.err);
  }
  if (!e.s) return;
  if (e.establish() != 3) {
    *failure = std::string("server handshake: ") + e.err.text;
    return;
  }
  while (!*stop) {
    bool ok = e.pump([&](wipcBuffer* b) {
      // The bytes are copied out because send fills output buffers of its own from a vector.
      std::vector<uint8_t> copy(b->data, b->data + b->length);
      ++*echoed;
      return e.send(copy, b->protocol);
    });
    if (!ok) break;  // the client closed
    short want = POLLIN | (e.queued() > 0 ? POLLOUT : 0);
    e.waitFor(want, 20);
  }
  wipc47ShutdownSession(e.s, &e.err);
  wipc47SessDropRef(e.s);
}

int compressedIn = 0;
// Sees only the traffic for which a session's debug flags ask. The test turns them on for the
// client's session, for incoming compressed data.
void countCompressed(const uint8_t* b, int n, int) {
  if (n >= 3 && b[2] == ipc47CompData) ++compressedIn;
}

TEST(WipcExchange, NonBlockingClientNegotiatesNewestVersionWithZlibAndEchoesTenThousand) {
  Watchdog dog(std::chrono::seconds(60), "non-blocking exchange");
  Layer layer;
  wipcError err{};
  const int port = freePort();
  ServerOpts so;
  wipcServer* srv = bindServer(port, so, &err, nullptr);
  ASSERT_NE(srv, nullptr) << err.text;

  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::string serverFailure;
  std::thread server(echoServer, srv, &stop, &echoed, &serverFailure);

  wipcBufferPool* shared = wipc47CreatePool(16);
  ASSERT_NE(shared, nullptr);
  wipcCBindOpts co;
  initWipc47CbindOpts(&co);
  std::string svc = std::to_string(port);
  co.hostName = "127.0.0.1";
  co.serviceName = svc.c_str();
  co.flags = WIPC_CBIND_COMPRESSION | WIPC_CBIND_TCP_NODELAY;
  co.numGuarOutputBufs = 2;
  co.numOutputBufs = 6;
  co.numInputBufs = 4;
  co.sharedPool = shared;
  Endpoint c;
  c.s = wipc47CBind(&co, &c.err);
  ASSERT_NE(c.s, nullptr) << c.err.text;
  // A non-blocking bind returns before the connection is made; establish has to finish it.
  EXPECT_EQ(c.s->state, WIPC_HANDLE_CONNECTING);
  ASSERT_EQ(c.establish(), 3) << c.err.text;
  EXPECT_EQ(c.s->state, WIPC_HANDLE_ACTIVE);

  wipcSessInfo info{};
  ASSERT_EQ(wipc47SessInfo(c.s, &info, &c.err), 1) << c.err.text;
  EXPECT_EQ(info.ipcVersion, 4);
  EXPECT_EQ(info.compressionType, 1);
  EXPECT_EQ(info.maxMsgSize, so.maxMsg);
  // The output buffer counts are the client's own 2 and 6, not the server's 4 and 8, while the
  // message size above is the server's.
  EXPECT_EQ(info.numGuarOutputBufs, 2);
  EXPECT_EQ(info.numOutputBufs, 6);
  // The shared pool took its buffer size from the first session.
  EXPECT_EQ(shared->bufferSize, so.maxMsg + 6);

  ASSERT_EQ(wipc47SetDbgFuncs(countCompressed, nullptr, nullptr), 0);
  ASSERT_EQ(wipc47SessIoctl(c.s, 8, WIPC_DBG_IN | WIPC_DBG_COMPRESSED, &c.err), 0);

  const uint32_t N = 10000;
  Reassembler got;
  uint32_t sent = 0;
  size_t bytesSent = 0;
  while (got.done < N && got.ok) {
    // At most 32 messages may be unanswered. send does not read while it waits for output room,
    // and neither does the echoing side, so without a bound both could end up waiting for each
    // other.
    while (sent < N && sent - got.done < 32) {
      std::vector<uint8_t> m = makeMessage(sent, messageSize(sent, so.maxMsg));
      bytesSent += m.size();
      ASSERT_TRUE(c.send(m, uint16_t(sent & 0xff))) << c.err.text;
      ++sent;
    }
    ASSERT_TRUE(c.pump([&](wipcBuffer* b) {
      got.piece(b->data, b->length);
      return true;
    })) << c.err.text;
    // Waits only when nothing may be sent. With 40 sent and 8 done the window is full; one more
    // echo makes it 31 and the loop goes straight back to sending.
    if (got.done < N && !(sent < N && sent - got.done < 32))
      c.waitFor(POLLIN | (c.queued() > 0 ? POLLOUT : 0), 20);
    ASSERT_TRUE(serverFailure.empty()) << serverFailure;
  }
  EXPECT_TRUE(got.ok) << got.why;
  EXPECT_EQ(got.done, N);
  EXPECT_GT(compressedIn, 1000);
  wipc47SetDbgFuncs(nullptr, nullptr, nullptr);

  // The client closes first, which makes the echo loop's next read fail; stop ends it in any case.
  // The server is released only after the join, as the thread uses it until it has accepted.
  wipc47ShutdownSession(c.s, &c.err);
  wipc47SessDropRef(c.s);
  stop = true;
  server.join();
  EXPECT_TRUE(serverFailure.empty()) << serverFailure;
  wipc47ShutdownServer(srv, &err);
  wipc47SrvrDropRef(srv, &err);
  dfltcDropRef(shared);
  (void)bytesSent;
}

TEST(WipcExchange, BlockingSessionsCarryTrafficWhileAReaderThreadWaits) {
  Watchdog dog(std::chrono::seconds(60), "blocking exchange");
  Layer layer;
  wipcError err{};
  const int port = freePort();
  ServerOpts so;
  so.flags |= WIPC_SBIND_BLOCKING_LISTEN | WIPC_SBIND_BLOCKING_SESSIONS;
  wipcServer* srv = bindServer(port, so, &err, nullptr);
  ASSERT_NE(srv, nullptr) << err.text;

  // Each session gets its own lock, which must outlive that session.
  pthread_mutex_t serverLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t clientLock = PTHREAD_MUTEX_INITIALIZER;
  const uint32_t N = 2000;
  std::string serverFailure;
  std::thread server([&] {
    wipcError e{};
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    ro.lock = &serverLock;
    wipcSession* s = wipc47SrvrRcv(srv, &ro, &e);
    if (!s) {
      serverFailure = e.text;
      return;
    }
    wipcSockEvent ev{};
    if (wipc47SessionInit(s, &ev, &e) != 3) {
      serverFailure = e.text;
      return;
    }
    for (;;) {
      int status = 0, rem = 0;
      wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &e);
      if (!b) {
        if (status < 0) break;  // the client closed
        continue;
      }
      std::vector<uint8_t> copy(b->data, b->data + b->length);
      // There is no retry for missing buffers as in Endpoint::send: on this blocking session a
      // null chain counts as a failure.
      wipcBuffer* out = wipc47DataBuffer(s, int(copy.size()), &e);
      if (!out || !fillChain(out, copy, b->protocol) || wipc47WrtSess(s, out, &e) < 0 ||
          wipc47FlushSess(s, &e) < 0) {
        serverFailure = e.text;
        break;
      }
    }
    wipc47ShutdownSession(s, &e);
    wipc47SessDropRef(s);
  });

  wipcCBindOpts co;
  initWipc47CbindOpts(&co);
  std::string svc = std::to_string(port);
  co.serviceName = svc.c_str();  // no host: 127.0.0.1
  co.flags = WIPC_CBIND_BLOCKING | WIPC_CBIND_COMPRESSION;
  co.numGuarOutputBufs = 4;
  co.numOutputBufs = 4;
  co.numInputBufs = 3;
  co.lock = &clientLock;
  wipcSession* c = wipc47CBind(&co, &err);
  ASSERT_NE(c, nullptr) << err.text;
  // A blocking bind completes the handshake itself, so the client makes no wipc47SessionInit call.
  ASSERT_EQ(c->state, WIPC_HANDLE_ACTIVE);

  // A reader thread blocks in wipc47ReadSess while this thread writes: the
  // session lock is released around the blocking socket calls.
  Reassembler got;
  std::thread reader([&] {
    wipcError e{};
    while (got.done < N && got.ok) {
      int status = 0, rem = 0;
      wipcBuffer* b = wipc47ReadSess(c, &status, &rem, &e);
      if (b) got.piece(b->data, b->length);
      if (status < 0) {
        got.fail(e.text);
        break;
      }
    }
  });
  // The writer has its own error record, because the reader thread fills another at the same time.
  wipcError we{};
  // No window is needed here: the reader keeps draining echoes while this loop writes.
  for (uint32_t i = 0; i < N; ++i) {
    std::vector<uint8_t> m = makeMessage(i, messageSize(i, so.maxMsg));
    wipcBuffer* chain = wipc47DataBuffer(c, int(m.size()), &we);
    ASSERT_NE(chain, nullptr) << we.text;
    ASSERT_TRUE(fillChain(chain, m, 7));
    ASSERT_GE(wipc47WrtSess(c, chain, &we), 0) << we.text;
    ASSERT_GE(wipc47FlushSess(c, &we), 0) << we.text;
  }
  reader.join();
  EXPECT_TRUE(got.ok) << got.why;
  EXPECT_EQ(got.done, N);

  // Must come before the join, since the server thread leaves its blocking read only when the
  // client closes.
  wipc47ShutdownSession(c, &err);
  wipc47SessDropRef(c);
  server.join();
  EXPECT_TRUE(serverFailure.empty()) << serverFailure;
  wipc47ShutdownServer(srv, &err);
  wipc47SrvrDropRef(srv, &err);
}

TEST(WipcExchange, ShutdownFromAnotherThreadUnblocksAccept) {
  Watchdog dog(std::chrono::seconds(10), "accept shutdown");
  Layer layer;
  wipcError err{};
  ServerOpts so;
  so.flags = WIPC_SBIND_BLOCKING_LISTEN;
  wipcServer* srv = bindServer(freePort(), so, &err, nullptr);
  ASSERT_NE(srv, nullptr) << err.text;
  std::atomic<bool> entered{false}, returned{false};
  wipcError acceptErr{};
  // A non-null start value, so that the null check below proves that the call stored its result.
  wipcSession* got = reinterpret_cast<wipcSession*>(1);
  std::thread t([&] {
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    entered = true;
    got = wipc47SrvrRcv(srv, &ro, &acceptErr);
    returned = true;
  });
  ASSERT_TRUE(qmx::test::waitUntil([&] { return entered.load(); }));
  // entered is set just before the call, so this pause gives the thread time to reach the accept
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  EXPECT_EQ(wipc47ShutdownServer(srv, &err), 0);
  // got and acceptErr are plain variables written by the thread and may be read only after this
  // join.
  t.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(acceptErr.code, WIPC_ERR_PROTOCOL);
  EXPECT_NE(strstr(acceptErr.text, "accept() failed due to server shutdown"), nullptr)
      << acceptErr.text;
  EXPECT_EQ(srv->state, 0);
  // A second shutdown has nothing left to close.
  EXPECT_EQ(wipc47ShutdownServer(srv, &err), -1);
  wipc47SrvrDropRef(srv, &err);
}

}  // namespace

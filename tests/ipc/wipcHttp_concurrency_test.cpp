// HTTP tunnelling over 127.0.0.1: the library's tunnelling client against
// its tunnelling server (every client write a POST of its own, the server's
// data on the first connection), and the server's request parsing against
// byte-scripted clients.
#include <atomic>
#include <map>
#include <thread>

#include "ipc/WipcTestPeer.h"
#include "support/Watchdog.h"

using namespace wipctest;
using qmx::test::Watchdog;

namespace {

wipcServer* bindHttpServer(int port, wipcError* err) {
  wipcSBindOpts o;
  initWipc47SbindOpts(&o);
  std::string svc = std::to_string(port);
  o.serviceName = svc.c_str();
  o.hostName = "127.0.0.1";
  o.maxMsgSize = 3300;
  o.numGuarOutputBufs = 4;
  o.numOutputBufs = 4;
  o.numInputBufs = 8;
  o.compressionType = 1;
  o.flags = WIPC_SBIND_HTTP_TUNNEL | WIPC_SBIND_TCP_NODELAY;
  return wipc47SBind(&o, err);
}

void dropSession(wipcSession* s) {
  wipcError e{};
  wipc47ShutdownSession(s, &e);
  wipc47SessDropRef(s);
}

// Tunnel server: accepts connections, runs their connection phase, keeps
// the sessions that became tunnels by id, and echoes the frames of every
// data request through the tunnel they name.
void tunnelServer(wipcServer* srv, std::atomic<bool>* stop, std::string* failure) {
  wipcSRecvOpts ro;
  initWipc47SRecvOpts(&ro);
  std::vector<wipcSession*> pending;
  std::map<std::pair<uint32_t, uint32_t>, wipcSession*> tunnels;
  wipcError err{};
  while (!*stop) {
    if (waitFd(srv->socket, POLLIN, pending.empty() ? 5 : 0)) {
      if (wipcSession* s = wipc47SrvrRcv(srv, &ro, &err)) pending.push_back(s);
    }
    for (size_t i = 0; i < pending.size();) {
      wipcSession* s = pending[i];
      wipcSockEvent ev{};
      int r = wipc47SessionInit(s, &ev, &err);
      if (r == 1 || r == 4) {  // 4: a new tunnel, id already assigned
        ++i;
        continue;
      }
      pending.erase(pending.begin() + long(i));
      if (r == 3) {
        tunnels[{s->reserved1, s->reserved2}] = s;
      } else if (r == 5) {
        auto t = tunnels.find({s->reserved1, s->reserved2});
        if (t == tunnels.end()) {
          *failure = "data for an unknown tunnel";
          dropSession(s);
          continue;
        }
        for (;;) {
          int status = 0, rem = 0;
          wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &err);
          if (!b) break;
          std::vector<uint8_t> copy(b->data, b->data + b->length);
          wipcBuffer* out = wipc47DataBuffer(t->second, int(copy.size()), &err);
          if (!out || !fillChain(out, copy, b->protocol) ||
              wipc47WrtSess(t->second, out, &err) < 0) {
            *failure = std::string("echo: ") + err.text;
            break;
          }
        }
        dropSession(s);
      } else {
        *failure = std::string("connection phase: ") + err.text;
        dropSession(s);
      }
    }
    for (auto& t : tunnels) wipc47FlushSess(t.second, &err);
  }
  for (wipcSession* s : pending) dropSession(s);
  for (auto& t : tunnels) dropSession(t.second);
}

TEST(WipcHttpTunnel, ExchangeThroughTheTunnel) {
  Watchdog dog(std::chrono::seconds(60), "http exchange");
  Layer layer;
  wipcError err{};
  int port = freePort();
  wipcServer* srv = bindHttpServer(port, &err);
  ASSERT_NE(srv, nullptr) << err.text;
  std::atomic<bool> stop{false};
  std::string failure;
  std::thread server(tunnelServer, srv, &stop, &failure);
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, server};

  wipcCBindOpts co;
  initWipc47CbindOpts(&co);
  std::string svc = std::to_string(port);
  co.hostName = "127.0.0.1";
  co.serviceName = svc.c_str();
  co.httpPath = "/wipc";
  co.flags = WIPC_CBIND_HTTP_TUNNEL | WIPC_CBIND_COMPRESSION | WIPC_CBIND_TCP_NODELAY;
  co.numGuarOutputBufs = 4;
  co.numOutputBufs = 4;
  co.numInputBufs = 4;
  wipcSession* c = wipc47CBind(&co, &err);
  ASSERT_NE(c, nullptr) << err.text;
  int r = 1;
  for (int i = 0; i < 500 && r == 1; ++i) {
    wipcSockEvent ev{};
    r = wipc47SessionInit(c, &ev, &err);
    if (r == 1) waitFd(c->socket, (ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN, 20);
  }
  ASSERT_EQ(r, 3) << err.text;
  EXPECT_TRUE(c->core->httpId1 != 0 || c->core->httpId2 != 0);
  wipcSessInfo info{};
  ASSERT_EQ(wipc47SessInfo(c, &info, &err), 1);
  EXPECT_EQ(info.ipcVersion, 4);
  EXPECT_EQ(info.compressionType, 1);

  // Every write is a connection of its own, so fewer messages than the
  // plain exchange keep the run short.
  const uint32_t N = 1000;
  std::vector<uint8_t> cur;
  uint32_t done = 0;
  for (uint32_t i = 0; i < N; ++i) {
    size_t len = (i % 5 == 4) ? 3300 + 1 + (i * 37) % 5000 : 8 + (i * 131) % 3000;
    std::vector<uint8_t> m = makeMessage(i, len);
    wipcBuffer* b = wipc47DataBuffer(c, int(m.size()), &err);
    ASSERT_NE(b, nullptr) << err.text;
    fillChain(b, m, uint16_t(i & 0xff));
    ASSERT_GE(wipc47WrtSess(c, b, &err), 0) << err.text << " / server: " << failure;
    // The echo comes back over the first connection.
    for (int spins = 0; done <= i && spins < 500; ++spins) {
      int status = 0, rem = 0;
      wipcBuffer* in = wipc47ReadSess(c, &status, &rem, &err);
      ASSERT_GE(status, 0) << err.text;
      if (in) {
        cur.insert(cur.end(), in->data, in->data + in->length);
        if (cur.size() >= 8 && cur.size() >= ipc::wipcGet32(cur.data() + 4)) {
          ASSERT_EQ(cur, makeMessage(done, cur.size()));
          cur.clear();
          ++done;
        }
      } else if (rem == 0) {
        waitFd(c->socket, POLLIN, 20);
      }
    }
    ASSERT_TRUE(failure.empty()) << failure;
  }
  EXPECT_EQ(done, N);
  dropSession(c);
  stop = true;
  server.join();
  EXPECT_TRUE(failure.empty()) << failure;
  wipc47ShutdownServer(srv, &err);
  wipc47SrvrDropRef(srv, &err);
}

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The body head: tunnel id (host order) and the body length.
std::vector<uint8_t> bodyHead(uint32_t id1, uint32_t id2, uint32_t len) {
  std::vector<uint8_t> h(8);
  memcpy(h.data(), &id1, 4);
  memcpy(h.data() + 4, &id2, 4);
  return cat({h, be16(len)});
}

struct HttpRow {
  int line;
  const char* what;
  std::vector<uint8_t> request;
  int want;
  const char* text;
};

TEST(WipcHttpTunnel, ServerRequestTable) {
  const std::vector<uint8_t> req47 = {0, 0, 0, 18, 0, 0, 0, 4, 0, 12, 0, 0};
  auto post = [](std::vector<uint8_t> body) {
    return cat({std::vector<uint8_t>{'P', 'O', 'S', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/',
                                     '1', '.', '0', '\n', '\n'},
                body});
  };
  const HttpRow rows[] = {
      {__LINE__, "PUT",
       cat({std::vector<uint8_t>{'P', 'U', 'T', ' ', '/', '\r', '\n', '\r', '\n'}}), -1,
       "Invalid HTTP header received"},
      {__LINE__, "zero body length", post(bodyHead(0, 0, 0)), -1, "Invalid WIPC message length: 0"},
      {__LINE__, "bad URL escape",
       cat({std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', '%', 'z', 'z', ' ', 'H', '\r', '\n', '\r',
                                 '\n'}}),
       -1, "Invalid URL decode."},
      {__LINE__, "GET without blank",
       cat({std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', 'a', '\n', '\n'}}), -1,
       "Could not find ' ' in GET"},
      {__LINE__, "body longer than the input buffer", post(bodyHead(0, 0, 60000)), -1,
       "Invalid WIPC message length: 60000"},
      // A bare-LF header is complete; the new tunnel then finishes its handshake.
      {__LINE__, "new tunnel by POST", post(cat({bodyHead(0, 0, 12), req47})), 3, nullptr},
  };
  for (const HttpRow& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << r.line << ": " << r.what);
    Watchdog dog(std::chrono::seconds(10), r.what);
    Layer layer;
    wipcError err{};
    int port = freePort();
    wipcServer* srv = bindHttpServer(port, &err);
    ASSERT_NE(srv, nullptr) << err.text;
    int c = rawConnect(port);
    ASSERT_TRUE(rawWrite(c, r.request));
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    ASSERT_TRUE(waitFd(srv->socket, POLLIN, 5000));
    wipcSession* s = wipc47SrvrRcv(srv, &ro, &err);
    ASSERT_NE(s, nullptr) << err.text;
    int got = 1;
    bool saw4 = false;
    for (int i = 0; i < 200 && (got == 1 || got == 4); ++i) {
      wipcSockEvent ev{};
      got = wipc47SessionInit(s, &ev, &err);
      saw4 |= got == 4;
      if (got == 1) waitFd(s->socket, POLLIN, 10);
    }
    EXPECT_EQ(got, r.want) << err.text;
    if (r.text) {
      EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
    } else {
      EXPECT_TRUE(saw4);
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
      std::vector<uint8_t> got = rawRead(c, answer.size() + 8 + 13);
      ASSERT_EQ(got.size(), answer.size() + 21);
      EXPECT_EQ(str(got).substr(0, answer.size()), answer);
      uint32_t id1;
      memcpy(&id1, got.data() + answer.size(), 4);
      EXPECT_EQ(id1, s->reserved1);
      EXPECT_NE(s->reserved1, 0u);               // the new tunnel was given an id
      EXPECT_EQ(got[answer.size() + 8 + 2], 2);  // the acknowledgement follows
    }
    dropSession(s);
    close(c);
    wipc47ShutdownServer(srv, &err);
    wipc47SrvrDropRef(srv, &err);
  }
}

TEST(WipcHttpTunnel, GetCarriesTheRequestInThePath) {
  Watchdog dog(std::chrono::seconds(10), "GET");
  Layer layer;
  wipcError err{};
  int port = freePort();
  wipcServer* srv = bindHttpServer(port, &err);
  ASSERT_NE(srv, nullptr);
  // A data request for tunnel (7, 9) whose body is one frame "hi", URL-encoded.
  std::vector<uint8_t> body = cat({bodyHead(7, 9, 8), be16(8), {4, 0, 6, 3}, {'h', 'i'}});
  std::string path;
  for (uint8_t b : body) {
    char t[4];
    snprintf(t, sizeof t, "%%%02X", b);
    path += t;
  }
  std::string req = "GET /" + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  int c = rawConnect(port);
  ASSERT_TRUE(rawWrite(c, std::vector<uint8_t>(req.begin(), req.end())));
  wipcSRecvOpts ro;
  initWipc47SRecvOpts(&ro);
  ASSERT_TRUE(waitFd(srv->socket, POLLIN, 5000));
  wipcSession* s = wipc47SrvrRcv(srv, &ro, &err);
  ASSERT_NE(s, nullptr);
  int got = 1;
  for (int i = 0; i < 200 && got == 1; ++i) {
    wipcSockEvent ev{};
    got = wipc47SessionInit(s, &ev, &err);
    if (got == 1) waitFd(s->socket, POLLIN, 10);
  }
  ASSERT_EQ(got, 5) << err.text;
  EXPECT_EQ(s->reserved1, 7u);
  EXPECT_EQ(s->reserved2, 9u);
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n";
  std::vector<uint8_t> a = rawRead(c, answer.size() + 8);
  EXPECT_EQ(str(a).substr(0, answer.size()), answer);
  int status = 0, rem = 0;
  wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &err);
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), size_t(b->length)), "hi");
  EXPECT_EQ(b->protocol, 3);
  dropSession(s);
  close(c);
  wipc47ShutdownServer(srv, &err);
  wipc47SrvrDropRef(srv, &err);
}

TEST(WipcHttpTunnel, ClientRefusesAnHttp11Answer) {
  Watchdog dog(std::chrono::seconds(10), "client answer");
  Layer layer;
  int port = 0;
  int lfd = rawListen(&port);
  std::string request;
  std::thread peer([&] {
    int c = rawAccept(lfd);
    std::vector<uint8_t> r = rawReadSome(c);
    request = str(r);
    std::string ans = "HTTP/1.1 200 OK\r\n\r\n12345678";
    rawWrite(c, std::vector<uint8_t>(ans.begin(), ans.end()));
    rawClosed(c);
    close(c);
  });
  wipcCBindOpts co;
  initWipc47CbindOpts(&co);
  std::string svc = std::to_string(port);
  co.serviceName = svc.c_str();
  co.flags = WIPC_CBIND_HTTP_TUNNEL;
  co.numGuarOutputBufs = 1;
  co.numInputBufs = 2;
  wipcError err{};
  wipcSession* c = wipc47CBind(&co, &err);
  ASSERT_NE(c, nullptr);
  int r = 1;
  for (int i = 0; i < 200 && r == 1; ++i) {
    wipcSockEvent ev{};
    r = wipc47SessionInit(c, &ev, &err);
    if (r == 1) waitFd(c->socket, (ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN, 20);
  }
  EXPECT_EQ(r, -1);
  EXPECT_NE(strstr(err.text, "Could not read HTTP Ack received"), nullptr) << err.text;
  dropSession(c);
  peer.join();
  close(lfd);
  // The request went out as a POST to "/" carrying the 12-byte request.
  EXPECT_EQ(request.rfind("POST / HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(request.find("Content-Length: 22\r\n"), std::string::npos);
  ASSERT_GE(request.size(), 22u);
  EXPECT_EQ(request.substr(request.size() - 12, 4), std::string("\0\0\0\x12", 4));
}

}  // namespace

// Sessions tunnelled through HTTP requests, against raw peers written here
// from the wire layouts: the server's reading of POST and GET requests, its
// replies and ids, joining later requests to their session, refusal of
// malformed requests; the client's POST envelope and its reading of the
// server's reply.
#include <gtest/gtest.h>

#include <string>

#include "hipcHttpTestUtil.h"

using namespace wiretest;

namespace {

struct Ids {
  int32_t id1 = 0, id2 = 0;
};

// A tunnelled session started by a raw client's first POST; `fd` is the
// client's first connection, on which the server's frames arrive.
struct RawTunnel {
  HipcLayerOn layer;
  HttpTunnelServer server;
  HipcSessionRef* main = nullptr;
  int fd = -1;
  Ids ids;
  HipcError err{};
  HipcInitProgress prog{};
  int started = 0;

  RawTunnel() {
    fd = rawConnect(server.port());
    writeAll(fd, postEnvelope(connRequest20(), 0, 0, "/q"));
    main = server.accept();
    if (!main) return;
    int oldSocket = main->socket;
    started = driveInit(main, &err, &prog);
    Bytes head = readExactly(fd, sizeof kFirstReplyText - 1 + 8 + 19);
    if (head.size() == sizeof kFirstReplyText - 1 + 8 + 19) {
      replyHead = text(Bytes(head.begin(), head.begin() + long(sizeof kFirstReplyText - 1)));
      memcpy(&ids.id1, head.data() + sizeof kFirstReplyText - 1, 4);
      memcpy(&ids.id2, head.data() + sizeof kFirstReplyText - 1 + 4, 4);
      ack = Bytes(head.end() - 19, head.end());
    }
    socketChanged = (prog.flags & 0x01) && main->socket != oldSocket;
  }
  ~RawTunnel() {
    dropSession(main);
    if (fd >= 0) close(fd);
  }
  // Sends `request` on a connection of its own; the server's result and the
  // reply bytes.
  int deliver(const Bytes& request, Bytes* reply, HipcError* e) {
    int c = rawConnect(server.port());
    writeAll(c, request);
    HipcSessionRef* t = server.accept();
    int r = t ? driveInit(t, e) : -99;
    *reply = readAvailable(c, 100);
    bool closed = peerClosed(c, 500);
    EXPECT_TRUE(closed);
    close(c);
    dropSession(t);
    return r;
  }
  std::string replyHead;
  Bytes ack;
  bool socketChanged = false;
};

Bytes idBytes(const Ids& ids) {
  Bytes b(8);
  memcpy(b.data(), &ids.id1, 4);
  memcpy(b.data() + 4, &ids.id2, 4);
  return b;
}

TEST(HipcHttpTunnel, FirstPostStartsTheSessionWithIdsAndAck) {
  RawTunnel t;
  ASSERT_NE(t.main, nullptr);
  ASSERT_EQ(t.started, 3) << t.err.text;
  EXPECT_EQ(t.replyHead, kFirstReplyText);
  // Ids that name the session: neither is zero, so a later request joins it.
  EXPECT_NE(t.ids.id1, 0);
  EXPECT_NE(t.ids.id2, 0);
  EXPECT_EQ(t.main->tunnelId1, t.ids.id1);
  EXPECT_EQ(t.main->tunnelId2, t.ids.id2);
  ASSERT_EQ(t.ack.size(), 19u);
  EXPECT_EQ(t.ack[0], 0);
  EXPECT_EQ(t.ack[1], 19);
  EXPECT_EQ(t.ack[3], 1);    // ack opcode
  EXPECT_EQ(t.ack[9], 6);    // version 20's IPC version
  EXPECT_EQ(t.ack[13], 30);  // ping timeout as asked, within 20..60
  // The owner now watches the wake-up descriptor, not the connection.
  EXPECT_TRUE(t.socketChanged);
  EXPECT_EQ(std::string(t.main->peerHostName), "ab");
}

TEST(HipcHttpTunnel, LaterPostAndGetRequestsJoinTheSession) {
  RawTunnel t;
  ASSERT_EQ(t.started, 3) << t.err.text;
  Bytes reply;
  HipcError e{};
  // A POST with two frames.
  Bytes two = cat({frame(str("first")), frame(str("second"))});
  ASSERT_EQ(t.deliver(postEnvelope(two, t.ids.id1, t.ids.id2), &reply, &e), 5) << e.text;
  EXPECT_EQ(reply, cat({str(kLaterReplyText), idBytes(t.ids)}));
  int status = 0;
  EXPECT_EQ(text(readSessMessage(t.main, &status)), "first");
  EXPECT_EQ(text(readSessMessage(t.main, &status)), "second");
  // A GET whose data are URL-encoded in the path, blanks as '+'.
  ASSERT_EQ(t.deliver(getRequest(frame(str("via get + blank")), t.ids.id1, t.ids.id2), &reply, &e),
            5)
      << e.text;
  EXPECT_EQ(reply, cat({str(kLaterReplyText), idBytes(t.ids)}));
  EXPECT_EQ(text(readSessMessage(t.main, &status)), "via get + blank");
  // The other way: the server's frames go out on the first connection.
  ASSERT_EQ(sendSessMessage(t.main, str("to client"), &e), 0) << e.text;
  EXPECT_EQ(readExactly(t.fd, 12), frame(str("to client")));
  // The client ending its first connection ends the session.
  close(t.fd);
  t.fd = -1;
  EXPECT_EQ(readSessMessage(t.main, &status, 2000).size(), 0u);
  EXPECT_EQ(status, -1);
}

TEST(HipcHttpTunnel, RequestNamingNoSessionIsRefused) {
  RawTunnel t;
  ASSERT_EQ(t.started, 3) << t.err.text;
  struct Row {
    int line;
    Ids ids;
  };
  const Row kRows[] = {
      {__LINE__, {t.ids.id1, t.ids.id2 ^ 1}},  // right session, wrong word
      {__LINE__, {t.ids.id1 + 1000, t.ids.id2}},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    Bytes reply;
    HipcError e{};
    EXPECT_EQ(t.deliver(postEnvelope(frame(str("x")), r.ids.id1, r.ids.id2), &reply, &e), -1);
    EXPECT_NE(std::string(e.text).find("No tunnelled session"), std::string::npos) << e.text;
    EXPECT_TRUE(reply.empty());
  }
  // The session itself is untouched.
  Bytes reply;
  HipcError e{};
  ASSERT_EQ(t.deliver(postEnvelope(frame(str("ok")), t.ids.id1, t.ids.id2), &reply, &e), 5);
  int status = 0;
  EXPECT_EQ(text(readSessMessage(t.main, &status)), "ok");
}

TEST(HipcHttpTunnel, RequestWaitsForRoomInTheSessionInput) {
  RawTunnel t;
  ASSERT_EQ(t.started, 3) << t.err.text;
  // The session's input holds 4 x 6,155 bytes: three requests of two
  // 4,003-byte frames fill it, unread.
  Bytes pair = cat({frame(Bytes(4000, 'a')), frame(Bytes(4000, 'b'))});
  Bytes reply;
  HipcError e{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t.deliver(postEnvelope(pair, t.ids.id1, t.ids.id2), &reply, &e), 5) << e.text;
  }
  // A fourth waits, unanswered, until the owner has read.
  int c = rawConnect(t.server.port());
  writeAll(c, postEnvelope(frame(Bytes(1000, 'L')), t.ids.id1, t.ids.id2));
  writeAll(c, Bytes(5000, 'z'));  // more than the request announced: cut off
  HipcSessionRef* waiting = t.server.accept();
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(driveInit(waiting, &e, nullptr, 200), 1) << e.text;
  EXPECT_TRUE(readAvailable(c, 20).empty());
  int status = 0;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(readSessMessage(t.main, &status).size(), 4000u);
  }
  EXPECT_EQ(driveInit(waiting, &e), 5) << e.text;
  EXPECT_EQ(readExactly(c, sizeof kLaterReplyText - 1 + 8),
            cat({str(kLaterReplyText), idBytes(t.ids)}));
  EXPECT_EQ(readSessMessage(t.main, &status), Bytes(1000, 'L'));
  EXPECT_TRUE(readSessMessage(t.main, &status, 100).empty());
  EXPECT_EQ(status, 0);
  dropSession(waiting);
  close(c);
  // Only a tunnelled client sends through new connections.
  EXPECT_EQ(hipcOpenNewSess(t.main, nullptr, &e), -1);
}

TEST(HipcHttpTunnel, RequestSplitOverReadsIsCompleted) {
  HipcLayerOn layer;
  HttpTunnelServer server;
  int fd = rawConnect(server.port());
  Bytes all = postEnvelope(connRequest20(), 0, 0);
  // Split inside the header, then inside the id block.
  size_t cut1 = 20, cut2 = all.size() - 26 - 4;
  writeAll(fd, Bytes(all.begin(), all.begin() + long(cut1)));
  HipcSessionRef* ref = server.accept();
  ASSERT_NE(ref, nullptr);
  HipcError err{};
  HipcInitProgress prog{};
  poll(nullptr, 0, 20);
  EXPECT_EQ(hipc10SessionInit(ref, &prog, &err), 1);
  writeAll(fd, Bytes(all.begin() + long(cut1), all.begin() + long(cut2)));
  poll(nullptr, 0, 20);
  EXPECT_EQ(hipc10SessionInit(ref, &prog, &err), 1);
  writeAll(fd, Bytes(all.begin() + long(cut2), all.end()));
  EXPECT_EQ(driveInit(ref, &err), 3) << err.text;
  Bytes head = readExactly(fd, sizeof kFirstReplyText - 1);
  EXPECT_EQ(text(head), kFirstReplyText);
  dropSession(ref);
  close(fd);
}

TEST(HipcHttpTunnel, MalformedRequestsAreRefusedWithAnError) {
  HipcLayerOn layer;
  // Input buffer: 4 x (6144 + 3) bytes.
  HttpTunnelServer server;
  auto block = [](uint16_t len, int32_t id1 = 7, int32_t id2 = 9) {
    Bytes b(10);
    memcpy(b.data(), &id1, 4);
    memcpy(b.data() + 4, &id2, 4);
    b[8] = uint8_t(len >> 8);
    b[9] = uint8_t(len);
    return b;
  };
  std::string postHead = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
  struct Row {
    int line;
    Bytes request;
    const char* text;
  };
  const Row kRows[] = {
      {__LINE__, str("PUT / HTTP/1.0\r\n\r\n"), "Invalid HTTP header received"},
      {__LINE__, Bytes{0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00},
       "Invalid HTTP header received"},
      {__LINE__, str("GET\r\nHost: x\r\n\r\n"), "Could not find / in GET"},
      {__LINE__, str("GET /abc\r\n\r\n"), "Could not find ' ' in GET"},
      {__LINE__, str("GET /%4G HTTP/1.0\r\n\r\n"), "Invalid URL decode."},
      {__LINE__, str("GET /ab%4 HTTP/1.0\r\n\r\n"), "Invalid URL decode."},
      {__LINE__, cat({str(postHead), block(0)}), "Invalid HIPC message length: 0"},
      {__LINE__, cat({str(postHead), block(0xFFFF)}), "Invalid HIPC message length: 65535"},
      // A first request whose body is no connection request.
      {__LINE__, cat({str(postHead), block(8, 0, 0), str("garbage!")}),
       "Invalid mount request <8>"},
      // A header that never ends and fills the whole input buffer.
      {__LINE__, cat({str("POST / HTTP/1.0\r\n"), Bytes(30000, 'A')}),
       "Invalid HTTP header received"},
      // GET data that would decode past the input buffer.
      {__LINE__, cat({str("GET /"), Bytes(13000, 'A'), str(" HTTP/1.0\r\n\r\n")}),
       "GET data too long"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    int fd = rawConnect(server.port());
    writeAll(fd, r.request);
    HipcSessionRef* ref = server.accept();
    ASSERT_NE(ref, nullptr);
    HipcError err{};
    EXPECT_EQ(driveInit(ref, &err, nullptr, 2000), -1);
    EXPECT_NE(std::string(err.text).find(r.text), std::string::npos) << err.text;
    // Refused without an answer: the connection is closed.
    EXPECT_TRUE(peerClosed(fd, 1000));
    dropSession(ref);
    close(fd);
  }
}

// A tunnelled client of ours against a raw server.
struct ClientVsRawServer {
  HipcLayerOn layer;
  RawListener l;
  HipcSessionRef* ref = nullptr;
  int peer = -1;
  HipcError err{};
  explicit ClientVsRawServer(const char* path = "/q/tunnel") {
    HipcCbindOpts o;
    initHipc10CbindOpts(&o);
    std::string svc = l.service();
    o.hostName = "127.0.0.1";
    o.serviceName = svc.c_str();
    o.objectName = path;
    o.flags = HIPC_CBIND_HTTP_TUNNEL;
    o.guaranteedOutputBufs = 5;
    o.maxOutputBufs = 10;
    o.numInputBufs = 4;
    o.pingTimeout = 30;
    o.majorVersion = 14;
    ref = hipc10CBind(&o, &err);
    EXPECT_NE(ref, nullptr) << err.text;
    peer = l.accept();
  }
  ~ClientVsRawServer() {
    dropSession(ref);
    if (peer >= 0) close(peer);
  }
  // Runs the client until its first POST is out; returns the bytes.
  Bytes firstPost() {
    Bytes got;
    Deadline d(3000);
    while (!d.passed()) {
      HipcInitProgress prog{};
      hipc10SessionInit(ref, &prog, &err);
      Bytes more = readAvailable(peer, 20);
      got.insert(got.end(), more.begin(), more.end());
      std::string s = text(got);
      size_t h = s.find("\r\n\r\n");
      if (h != std::string::npos && got.size() >= h + 4 + 10) {
        size_t len = size_t(got[h + 4 + 8] << 8 | got[h + 4 + 9]);
        if (got.size() >= h + 4 + 10 + len) break;
      }
    }
    return got;
  }
};

TEST(HipcHttpTunnel, ClientSendsPostEnvelopeAndTakesIdsFromTheReply) {
  ClientVsRawServer c;
  ASSERT_NE(c.ref, nullptr);
  ASSERT_GE(c.peer, 0);
  std::string post = text(c.firstPost());
  size_t h = post.find("\r\n\r\n");
  ASSERT_NE(h, std::string::npos);
  Bytes body = str(post.substr(h + 4));
  ASSERT_GE(body.size(), 10u + 16u);
  size_t L = size_t(body[8] << 8 | body[9]);
  EXPECT_EQ(post.rfind("POST /q/tunnel HTTP/1.0\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("Content-Length: " + std::to_string(L + 10) + "\r\n"), std::string::npos);
  EXPECT_NE(post.find("Proxy-Connecion: Keep-Alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), Bytes(8, 0));  // no ids yet
  ASSERT_EQ(body.size(), 10 + L);
  EXPECT_EQ(body[10 + 6], 20);  // version 20 request behind the block
  // The reply arrives in pieces: header, half the ids, the rest with the ack
  // and a first frame.
  Bytes ids = {1, 2, 3, 4, 5, 6, 7, 8};
  writeAll(c.peer, str(kFirstReplyText));
  HipcInitProgress prog{};
  poll(nullptr, 0, 20);
  EXPECT_EQ(hipc10SessionInit(c.ref, &prog, &c.err), 1);
  writeAll(c.peer, Bytes(ids.begin(), ids.begin() + 4));
  poll(nullptr, 0, 20);
  EXPECT_EQ(hipc10SessionInit(c.ref, &prog, &c.err), 1);
  writeAll(c.peer, cat({Bytes(ids.begin() + 4, ids.end()), ack20(), frame(str("hello"))}));
  ASSERT_EQ(driveInit(c.ref, &c.err), 3) << c.err.text;
  HipcSession* s = c.ref->session;
  EXPECT_EQ(memcmp(&s->httpId1, ids.data(), 4), 0);
  EXPECT_EQ(memcmp(&s->httpId2, ids.data() + 4, 4), 0);
  int status = 0;
  EXPECT_EQ(text(readSessMessage(c.ref, &status)), "hello");
  // No server to take the next request: the write fails, the session stays
  // and the message stays queued.
  close(c.l.fd);
  c.l.fd = -1;
  EXPECT_EQ(sendSessMessage(c.ref, str("kept"), &c.err), -1);
  EXPECT_NE(std::string(c.err.text).find("hipcOpenNewSess() blocking connect() : failed"),
            std::string::npos)
      << c.err.text;
  EXPECT_GT(hipcQueuedTotal(s), 0);
  EXPECT_EQ(c.ref->state, 2);
}

// A reply of either HTTP version with status 200 is taken, whatever its
// reason phrase and line ends; anything else is refused, naming the answer.
TEST(HipcHttpTunnel, ClientTakesAYesOfEitherVersionAndRefusesTheRest) {
  struct Row {
    int line;
    Bytes reply;
    const char* said;  // null: taken
  };
  const Row kRows[] = {
      {__LINE__, str("HTTP/1.1 200 OK\r\n\r\n"), nullptr},
      {__LINE__, str("HTTP/1.1 200 Connection established\nVia: 1.1 p\n\n"), nullptr},
      {__LINE__, str("HTTP/1.1 403 Forbidden\r\n\r\n12345678"), "answered HTTP/1.1 403 Forbidden"},
      {__LINE__, str("HTTP/1.0 404 Not Found\r\n\r\n"), "answered HTTP/1.0 404 Not Found"},
      {__LINE__, str("garbage"), "gave no HTTP reply with status 200"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    ClientVsRawServer c;
    ASSERT_GE(c.peer, 0);
    c.firstPost();
    if (r.said == nullptr) {
      writeAll(c.peer, cat({r.reply, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, ack20()}));
      EXPECT_EQ(driveInit(c.ref, &c.err), 3) << c.err.text;
      continue;
    }
    writeAll(c.peer, r.reply);
    EXPECT_EQ(driveInit(c.ref, &c.err), -1);
    const std::string t = c.err.text;
    EXPECT_NE(t.find("Could not read HTTP Ack received"), std::string::npos) << t;
    EXPECT_NE(t.find(r.said), std::string::npos) << t;
  }
}

TEST(HipcHttpTunnel, RequestParserAndUrlDecoding) {
  struct Row {
    int line;
    std::string in;
    int want;
    int isGet;
    std::string decoded;
  };
  const Row kRows[] = {
      {__LINE__, "GE", HIPC_HTTP_MORE, 0, ""},
      {__LINE__, "GET /x HTTP/1.0\r\n", HIPC_HTTP_MORE, 0, ""},
      {__LINE__, "GET /%41+b HTTP/1.0\r\n\r\n", HIPC_HTTP_OK, 1, "A b"},
      {__LINE__, "GET /a%2fb%00 HTTP/1.0\nX: y\n\n", HIPC_HTTP_OK, 1, std::string("a/b\0", 4)},
      {__LINE__, "POST /p HTTP/1.0\r\n\r\nbody", HIPC_HTTP_OK, 0, ""},
      {__LINE__, "PUT / HTTP/1.0\r\n\r\n", HIPC_HTTP_BAD_METHOD, 0, ""},
      {__LINE__, "GET\r\n\r\n", HIPC_HTTP_NO_SLASH, 0, ""},
      {__LINE__, "GET /abc\r\n\r\n", HIPC_HTTP_NO_BLANK, 0, ""},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    HipcHttpRequest req;
    int got = hipcParseHttpRequest(r.in.data(), int(r.in.size()), &req);
    EXPECT_EQ(got, r.want);
    if (got != HIPC_HTTP_OK) continue;
    EXPECT_EQ(req.isGet, r.isGet);
    if (!req.isGet) {
      EXPECT_EQ(r.in.substr(size_t(req.headerLength)), "body");
      continue;
    }
    char out[64];
    int n = hipcUrlDecode(r.in.data() + req.pathStart, req.pathLength, out, sizeof out);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(out, size_t(n)), r.decoded);
  }
  char out[4];
  EXPECT_EQ(hipcUrlDecode("%4G", 3, out, 4), -1);
  EXPECT_EQ(hipcUrlDecode("ab%", 3, out, 4), -1);
  EXPECT_EQ(hipcUrlDecode("%4", 2, out, 4), -1);
  EXPECT_EQ(hipcUrlDecode("abcde", 5, out, 4), -2);
  EXPECT_EQ(hipcUrlDecode("%41%42", 6, out, 2), 2);
}

}  // namespace

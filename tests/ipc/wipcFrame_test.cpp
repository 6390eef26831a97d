// Pure parsers and helpers of the session library: frame headers,
// connection requests, HTTP texts, names and ports, the set-up calls and the
// zlib table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/wipcInternal.h"

namespace {

struct Layer {
  wipcError err{};
  Layer() { EXPECT_EQ(wipc47Initialize(1, 1, &err), 1); }
  ~Layer() { wipc47Cleanup(); }
};

TEST(WipcFrameHeader, Table) {
  Layer layer;
  struct Row {
    int line;
    const wipcVersion* v;
    int client;
    std::vector<uint8_t> bytes;
    int want;       // WIPC_FRAME_*
    int total;      // when OK
    int headerLen;  // when OK
    int need;       // when SHORT
    const char* text;
  };
  const int cap = 1000;
  const Row rows[] = {
      {__LINE__, &wipc47Ver, 0, {0, 9, 4, 0, 6, 1, 'a', 'b', 'c'}, WIPC_FRAME_OK, 9, 6, 0, nullptr},
      {__LINE__, &wipc47Ver, 0, {0, 9, 4, 0}, WIPC_FRAME_SHORT, 0, 0, 6, nullptr},
      // A longer header: the extra bytes are skipped, after they arrive.
      {__LINE__, &wipc47Ver, 0, {0, 12, 4, 0, 8, 1}, WIPC_FRAME_SHORT, 0, 0, 8, nullptr},
      {__LINE__, &wipc47Ver, 0, {0, 12, 4, 0, 8, 1, 0, 0}, WIPC_FRAME_OK, 12, 8, 0, nullptr},
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 5, 4, 0, 6, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size: (5,1000)"},
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 9, 4, 0, 5, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Header Length: (5,9,4)"},
      // A header longer than the frame is refused before its bytes are
      // awaited (it could not fit the buffer).
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 200, 4, 0, 255, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size: (200,1000)"},
      // Header longer than the frame itself.
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 7, 4, 0, 9, 1, 0, 0, 0},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size"},
      {__LINE__,
       &wipc47Ver,
       0,
       {0x03, 0xE9, 4, 0, 6, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size: (1001,1000)"},
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 9, 7, 0, 6, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Opcode: (7)"},
      // Compressed frames are only for clients; a server calls them bad opcodes.
      {__LINE__,
       &wipc47Ver,
       0,
       {0, 9, 5, 0, 6, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Opcode: (5)"},
      {__LINE__, &wipc47Ver, 1, {0, 9, 5, 0, 0x78, 0x9c}, WIPC_FRAME_OK, 9, 4, 0, nullptr},
      {__LINE__,
       &wipc47Ver,
       1,
       {0x03, 0xE9, 5, 0, 6, 1},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size"},
      {__LINE__, &wipc46Ver, 0, {0, 8, 4, 5, 0, 'a', 'b', 'c'}, WIPC_FRAME_OK, 8, 5, 0, nullptr},
      {__LINE__, &wipc461Ver, 0, {0, 8, 4, 6, 1, 9, 'a', 'b'}, WIPC_FRAME_OK, 8, 6, 0, nullptr},
      {__LINE__,
       &wipc46Ver,
       0,
       {0, 8, 4, 4, 0, 'a'},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Header Length: (4,8,4)"},
      {__LINE__,
       &wipc451Ver,
       0,
       {0, 0, 0, 12, 0, 4, 0, 0, 'a', 'b', 3, 5},
       WIPC_FRAME_OK,
       12,
       8,
       0,
       nullptr},
      {__LINE__,
       &wipc451Ver,
       0,
       {0, 0, 0, 9, 0, 4, 0, 0},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid IPC Message Length: (9)"},
      {__LINE__,
       &wipc451Ver,
       0,
       {0, 0, 0, 4, 0, 4, 0, 0},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size"},
      {__LINE__,
       &wipc451Ver,
       0,
       {0xff, 0xff, 0xff, 0xff, 0, 4, 0, 0},
       WIPC_FRAME_BAD,
       0,
       0,
       0,
       "Invalid Message Size"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    wipcFrameHdr f;
    int need = 0;
    wipcError err{};
    int got = ipc::wipcParseFrameHeader(r.v, r.client, r.bytes.data(), int(r.bytes.size()), cap, &f,
                                        &need, &err);
    ASSERT_EQ(got, r.want) << err.text;
    if (got == WIPC_FRAME_OK) {
      EXPECT_EQ(f.total, r.total);
      EXPECT_EQ(f.headerLen, r.headerLen);
    }
    if (got == WIPC_FRAME_SHORT) {
      EXPECT_EQ(need, r.need);
    }
    if (r.text) {
      EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
    }
  }
}

TEST(WipcConnRequest, ConnectBackFormCarriesAddressAndPort) {
  Layer layer;
  const uint8_t req[16] = {0, 2, 0x1f, 0x90, 127, 0, 0, 1};
  wipcConnRequest r;
  wipcError err{};
  ASSERT_EQ(ipc::wipcParseConnRequest(req, 16, &r, &err), 1);
  EXPECT_EQ(r.version, nullptr);
  EXPECT_EQ(r.family, 2);
  EXPECT_EQ(ntohs(r.port), 8080);
  EXPECT_EQ(r.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ipc::wipcParseConnRequest(req, 0, &r, &err), 0);
  // A bitmap length without the bitmap byte asks for nothing.
  const uint8_t odd[12] = {0, 0, 0, 18, 0, 0, 0, 4, 0, 12, 0, 1};
  ASSERT_EQ(ipc::wipcParseConnRequest(odd, 12, &r, &err), 1);
  EXPECT_EQ(r.compBitmapLen, 1);
  EXPECT_EQ(r.compBitmap, 0);
}

TEST(WipcHttp, HeaderEnd) {
  struct Row {
    int line;
    std::string text;
    int start;
    int want;
  };
  const Row rows[] = {
      {__LINE__, "GET / HTTP/1.0\r\n\r\nbody", 0, 18},
      {__LINE__, "GET / HTTP/1.0\n\nbody", 0, 16},  // bare LF lines
      {__LINE__, "GET / HTTP/1.0\r\rbody", 0, 16},  // lone CR lines
      {__LINE__, "GET / HTTP/1.0\r\nA: b\r\n\r\n", 0, 24},
      {__LINE__, "GET / HTTP/1.0\r\nA: b\r\n", 0, 0},
      {__LINE__, "GET / HTTP/1.0\r\n\r", 0, 0},  // the LF may still come
      {__LINE__, "", 0, 0},
      {__LINE__, "GET / HTTP/1.0\r\nA: b\r\n\r\n", 20, 24},  // from inside the second line
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(httpHdrComplete(r.text.data(), int(r.text.size()), r.start), r.want);
  }
  std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n12345678";
  EXPECT_EQ(wipcGetHttpAck(ok.data(), int(ok.size())), int(ok.size()) - 8);
  std::string v11 = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(wipcGetHttpAck(v11.data(), int(v11.size())), 0);
  std::string partial = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n";
  EXPECT_EQ(wipcGetHttpAck(partial.data(), int(partial.size())), 0);
}

TEST(WipcHttp, ConnectionHeader) {
  char area[1024];
  int n = wipcGetHttpConnHeader(area, sizeof area, 13, nullptr, 0x01020304, 5);
  ASSERT_GT(n, 10);
  std::string text(area, size_t(n - 10));
  EXPECT_EQ(text.rfind("POST / HTTP/1.0\r\nPragma: no-cache\r\n", 0), 0u);
  EXPECT_NE(text.find("image/x-xbitmao"), std::string::npos);
  EXPECT_NE(text.find("Content-Length: 23\r\n"), std::string::npos);
  EXPECT_NE(text.find("Proxy-Connecion: Keep-Alive\r\n\r\n"), std::string::npos);
  uint32_t id1, id2;
  memcpy(&id1, area + n - 10, 4);
  memcpy(&id2, area + n - 6, 4);
  EXPECT_EQ(id1, 0x01020304u);  // host order
  EXPECT_EQ(id2, 5u);
  EXPECT_EQ(ipc::wipcGet16(reinterpret_cast<uint8_t*>(area + n - 2)), 13u);
  EXPECT_EQ(wipcGetHttpConnHeader(area, 200, 40, "01234567890123456789", 0, 0), 0);
  n = wipcGetHttpConnHeader(area, sizeof area, 1, "/tunnel", 0, 0);
  EXPECT_EQ(std::string(area, 24), "POST /tunnel HTTP/1.0\r\nP");
  EXPECT_EQ(wipcGetHttpConnHeader(area, 50, 1, nullptr, 0, 0), 0);  // does not fit
}

TEST(WipcHttp, UrlDecode) {
  struct Row {
    int line;
    std::string in;
    int want;
    std::string out;
  };
  const Row rows[] = {
      {__LINE__, "a+b%41%7e", 5, "a bA~"},
      {__LINE__, "%00%ff", 2, std::string("\0\xff", 2)},
      {__LINE__, "%4", -1, ""},
      {__LINE__, "%zz", -1, ""},
      {__LINE__, "abc%", -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint8_t out[32];
    int n = ipc::wipcUrlDecode(r.in.data(), int(r.in.size()), out);
    EXPECT_EQ(n, r.want);
    if (n > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), r.out);
    }
  }
}

TEST(WipcSock, NamesAndPorts) {
  EXPECT_EQ(wipc47ValidServerName("abc", 3), 1);
  EXPECT_EQ(wipc47ValidServerName("abcd", 3), -1);
  EXPECT_EQ(wipc47ValidServerName("a\tb", 10), -1);
  EXPECT_EQ(wipc47ValidServerName("a\x01", 10), -1);
  EXPECT_EQ(wipc47ValidServerName("", 10), -1);
  EXPECT_EQ(wipc47ValidServerName("ok name!", -1), -1);
  EXPECT_EQ(wipc47ValidServerName(nullptr, 10), -1);

  EXPECT_EQ(wipc47GetServByName("8101"), htons(8101));
  EXPECT_EQ(wipc47GetServByName("velmora_sink"), htons(8101));
  EXPECT_EQ(wipc47GetServByName("velmora_src"), htons(8102));
  EXPECT_EQ(wipc47GetServByName("velmora_dbms"), htons(8103));
  EXPECT_EQ(wipc47GetServByName("velmora_wztq"), htons(8500));
  EXPECT_EQ(wipc47GetServByName("0"), -1);
  EXPECT_EQ(wipc47GetServByName("65536"), -1);
  EXPECT_EQ(wipc47GetServByName("no_such_service_here"), -1);

  in_addr_t a = 0;
  EXPECT_EQ(wipc47HostByName("localhost", &a), 0);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  a = 0;
  EXPECT_EQ(wipc47HostByName(nullptr, &a), 0);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(wipc47HostByName("127.0.0.1", &a), 0);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));

  wipcSockOpt bad = {8, 1};
  EXPECT_EQ(wipc47SockOpts(0, &bad), -1);
  EXPECT_EQ(wipc47SockOpts(0, nullptr), -1);
  EXPECT_EQ(wipc47ProtocolNum("anything"), 6);
  EXPECT_GT(wipc47SocketLimit(), 0);
}

TEST(WipcSetup, InitialiseCleanupAndHooks) {
  EXPECT_EQ(wipc47Cleanup(), -1);  // nothing to undo
  wipcError err{};
  ASSERT_EQ(wipc47Initialize(2, 3, &err), 1);
  ASSERT_EQ(wipc47Initialize(0, 0, &err), 1);
  EXPECT_EQ(wipc47Cleanup(), 1);
  // One initialisation left: the pooled records are still there.
  EXPECT_NE(ipc::wipcQFirst(&freeSessionList), nullptr);
  EXPECT_NE(gblInputBufs, nullptr);
  EXPECT_EQ(wipc47Cleanup(), 1);
  EXPECT_EQ(gblInputBufs, nullptr);
  EXPECT_EQ(wipc47Cleanup(), -1);

  Layer layer;
  EXPECT_EQ(compressionBitmap, 0x01);
  EXPECT_EQ(wipc47Ver.connVersion, 18u);
  EXPECT_EQ(wipc46Ver.headerSize, 5);
  EXPECT_EQ(wipc451Ver.trailerSize, 2);
  wipcCompFuncs table{};
  EXPECT_EQ(wipc47SetCompFunc(2, &table), -1);
  wipcSslServerFuncs ssl = {[](int, const char*, wipcError*) -> void* { return nullptr; }, nullptr};
  EXPECT_EQ(wipc47SetSSLSrvrFuncs(&ssl), 1);
  EXPECT_EQ(wipc47SetSSLSrvrFuncs(&ssl), -1);
  auto f = [](const uint8_t*, int, int) {};
  auto g = [](const uint8_t*, int, int) {};
  EXPECT_EQ(wipc47SetDbgFuncs(g, nullptr, nullptr), 0);
  EXPECT_EQ(wipc47SetDbgFuncs(f, nullptr, nullptr), -1);
  EXPECT_EQ(wipc47SetDbgFuncs(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(wipcDumpInFunc.load(), nullptr);
  EXPECT_EQ(initWipc47CbindOpts(nullptr), -1);
  wipcSBindOpts so;
  EXPECT_EQ(initWipc47SbindOpts(&so), 1);
  EXPECT_EQ(so.version, WIPC_OPTS_VERSION);
  EXPECT_EQ(so.flags, 0);
  wipcError e{};
  EXPECT_EQ(wipc47SessionInit(nullptr, nullptr, &e), -1);
  EXPECT_STREQ(strstr(e.text, ">"), "> wipcSessionInit(): socket is NULL");
  EXPECT_EQ(e.code, WIPC_ERR_ARGUMENT);
}

TEST(WipcZlib, CompressRoundTripAndNoRoom) {
  wipcError err{};
  void* c = zlibCompInit(-1, &err);
  void* d = zlibDecompInit(&err);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  std::string msg(500, 'q');
  std::vector<uint8_t> out(600), back(600);
  for (int round = 0; round < 3; ++round) {
    wipcCompExchange x{reinterpret_cast<const uint8_t*>(msg.data()),
                       int(msg.size()),
                       out.data(),
                       int(out.size()),
                       0,
                       0};
    ASSERT_EQ(zlibcompress(c, &x, &err), 1) << err.text;
    EXPECT_EQ(x.inLeft, 0);
    EXPECT_EQ(x.consumed, 500);
    int produced = x.produced;
    // The dictionary carries over.
    if (round > 0) {
      EXPECT_LT(produced, 20);
    }
    wipcCompExchange y{out.data(), produced, back.data(), int(back.size()), 0, 0};
    ASSERT_EQ(zlibdecompress(d, &y, &err), 1) << err.text;
    EXPECT_EQ(y.produced, 500);
    EXPECT_EQ(memcmp(back.data(), msg.data(), 500), 0);
  }
  wipcCompExchange none{reinterpret_cast<const uint8_t*>(msg.data()), 10, out.data(), 0, 0, 0};
  EXPECT_EQ(zlibcompress(c, &none, &err), -1);
  EXPECT_NE(strstr(err.text, "zlibcompress() deflate() Failed"), nullptr) << err.text;
  uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  wipcCompExchange bad{junk, 8, back.data(), int(back.size()), 0, 0};
  EXPECT_EQ(zlibdecompress(d, &bad, &err), -1);
  zlibCompEnd(c);
  zlibDecompEnd(d);
  zlibCompEnd(nullptr);
}

}  // namespace

// Handshake messages, HTTP texts and frame headers as bytes: golden
// encodings, reader tables and bit flips of valid messages.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "wire/hipc/hipcInternal.h"
#include "wireChanTestUtil.h"

using namespace wiretest;

namespace {

Bytes golden26() {
  return cat({be16(26),
              {0},
              {0, 0, 0, 20},
              {0, 26, 0},
              {60, 0, 14, 0},
              {2, 'a', 'b'},
              {8, '1', '0', '.', '0', '.', '0', '.', '1'}});
}

TEST(HipcWire, RequestEncodesAndReadsBack) {
  HipcConnRequest r{};
  r.connVersion = 20;
  r.pingTimeout = 60;
  r.majorVersion = 14;
  r.hostLen = 2;
  memcpy(r.host, "ab", 2);
  r.addrLen = 8;
  memcpy(r.addr, "10.0.0.1", 8);
  char buf[64];
  int n = hipcEncodeRequest(buf, sizeof buf, &r);
  ASSERT_EQ(n, 26);
  EXPECT_EQ(Bytes(buf, buf + n), golden26());
  HipcConnRequest back;
  int used = 0;
  ASSERT_EQ(hipcParseRequest(buf, n, &back, &used), HIPC_PARSE_OK);
  EXPECT_EQ(used, 26);
  EXPECT_EQ(std::string(back.host, back.hostLen), "ab");
  EXPECT_EQ(std::string(back.addr, back.addrLen), "10.0.0.1");
  EXPECT_EQ(hipcEncodeRequest(buf, 25, &r), -1);
}

TEST(HipcWire, RequestReaderTable) {
  Bytes g = golden26();
  struct Row {
    int line;
    Bytes in;
    int want;
  };
  Bytes crlf = cat({g, {'\r', '\n'}});
  Bytes oneMore = cat({g, {'\r'}});
  Bytes junk = cat({g, {'x', 'y'}});
  Bytes lenByte = g;
  lenByte[8] = 25;
  Bytes bitmapPast = g;
  bitmapPast[9] = 20;
  // clang-format off
  const Row kRows[] = {
      {__LINE__, Bytes(g.begin(), g.begin() + 8), HIPC_PARSE_MORE},   // not even the length byte
      {__LINE__, Bytes(g.begin(), g.begin() + 20), HIPC_PARSE_MORE},  // split request
      {__LINE__, g, HIPC_PARSE_OK},
      {__LINE__, crlf, HIPC_PARSE_OK},                                // trailing CR LF
      {__LINE__, oneMore, HIPC_PARSE_MORE},                           // the LF may follow
      {__LINE__, junk, HIPC_PARSE_HDRLEN},
      {__LINE__, lenByte, HIPC_PARSE_HDRLEN},
      {__LINE__, bitmapPast, HIPC_PARSE_SIZE},
      {__LINE__, cat({be16(15), Bytes(13, 0)}), HIPC_PARSE_SIZE},     // shorter than any request
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    HipcConnRequest req;
    int used = 0;
    EXPECT_EQ(
        hipcParseRequest(reinterpret_cast<const char*>(r.in.data()), int(r.in.size()), &req, &used),
        r.want);
  }
}

TEST(HipcWire, AnswersEncodeToTheirSizes) {
  HipcConnAck a{};
  a.maxMsgSize = 6144;
  a.pingFlags = 3;
  a.pingTimeout = 60;
  a.majorVersion = 14;
  a.compressionType = 1;
  a.compressionLevel = 6;
  char buf[64];
  EXPECT_EQ(hipcEncodeAck(buf, sizeof buf, 20, &a, 0), 19);
  EXPECT_EQ(Bytes(buf, buf + 19), ack20(6144, 3, 60, 1, 6));
  EXPECT_EQ(hipcEncodeAck(buf, sizeof buf, 19, &a, 0), 18);
  EXPECT_EQ(hipcEncodeAck(buf, sizeof buf, 20, &a, 1), 25);
  EXPECT_EQ(std::string(buf, 4), "13\r\n");
  EXPECT_EQ(std::string(buf + 23, 2), "\r\n");
  EXPECT_EQ(hipcEncodeNak(buf, sizeof buf, "Connection refused.\n", 0), 28);
  EXPECT_EQ(Bytes(buf, buf + 28), nak());
  HipcConnAck back;
  int used = 0;
  EXPECT_EQ(hipcParseAck(buf, 28, &back, &used), HIPC_ACK_REFUSED);
  EXPECT_STREQ(back.text, "Connection refused.\n");
}

TEST(HipcWire, HttpHeaderEnds) {
  struct Row {
    int line;
    std::string text;
    int start;
    int want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "", 0, 0},
      {__LINE__, "A\r\n\r\n", 0, 5},
      {__LINE__, "A\n\n", 0, 3},
      {__LINE__, "A\r\rB", 0, 3},                 // CR alone ends a line
      {__LINE__, "A\r\nB\r\n\r\nrest", 0, 8},
      {__LINE__, "A\r\nB\r\n", 0, 0},             // no empty line yet
      {__LINE__, "A\r\n\r", 0, 0},                // the last LF may still come
      {__LINE__, "A\r\n\r\n", 3, 5},              // stepping back over the first line's end
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(hipcHttpHdrComplete(r.text.data(), int(r.text.size()), r.start), r.want);
  }
}

// A proxy's or server's yes: an HTTP/1.0 or HTTP/1.1 status line with status
// 200 and any reason phrase, through the empty line; the length of that
// header, or 0 (not yet whole, or not a yes).
TEST(HipcWire, HttpAckTakesEitherVersionAndAnyReason) {
  struct Row {
    int line;
    std::string text;
    int want;  // -1: the whole text
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "HTTP/1.0 200 Connection established\r\n\r\n", -1},
      {__LINE__, "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n", -1},
      {__LINE__, "HTTP/1.1 200 OK\r\n\r\n", -1},
      {__LINE__, "HTTP/1.1 200 Connection established\r\nVia: 1.1 squid\r\n\r\n", -1},
      {__LINE__, "HTTP/1.1 200 connection established\n\n", -1},        // lower case, bare LF
      {__LINE__, "HTTP/1.1 200\r\n\r\n", -1},                          // no reason phrase
      {__LINE__, "HTTP/1.0 200 OK\r\n\r\nIDIDIDID", 19},               // what follows is not header
      {__LINE__, "HTTP/1.1 200 OK\r\n", 0},                              // no empty line yet
      {__LINE__, "HTTP/1.1 200 OK\r", 0},
      {__LINE__, "HTTP/1.1 403 Forbidden\r\n\r\n", 0},
      {__LINE__, "HTTP/1.1 2000 OK\r\n\r\n", 0},
      {__LINE__, "HTTP/1.2 200 OK\r\n\r\n", 0},
      {__LINE__, "HTTP/2 200\r\n\r\n", 0},
      {__LINE__, "http/1.1 200 OK\r\n\r\n", 0},
      {__LINE__, "HTTP/1.1 200 OK\rX\r\n\r\n", 0},                    // a CR alone in the status line
      {__LINE__, "", 0},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(hipcGetHttpAck(r.text.data(), int(r.text.size())),
              r.want < 0 ? int(r.text.size()) : r.want);
  }
}

// The status line alone: refused as soon as a byte shows it is none, more
// wanted while it could still be one.
TEST(HipcWire, HttpStatusLineIsReadAsItComes) {
  struct Row {
    int line;
    std::string text;
    int want;
    int code, textLength, lineLength;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "HTTP/1.1 407 Proxy Authentication Required\r\n", HIPC_STATUS_LINE, 407, 42, 44},
      {__LINE__, "HTTP/1.0 403\nVia: x\n\n", HIPC_STATUS_LINE, 403, 12, 13},
      {__LINE__, "HTTP/1.1 200 OK\r", HIPC_STATUS_MORE, 0, 0, 0},
      {__LINE__, "HTTP/1.1 20", HIPC_STATUS_MORE, 0, 0, 0},
      {__LINE__, "HTT", HIPC_STATUS_MORE, 0, 0, 0},
      {__LINE__, "", HIPC_STATUS_MORE, 0, 0, 0},
      {__LINE__, "HTTX", HIPC_STATUS_NOT_HTTP, 0, 0, 0},
      {__LINE__, "HTTP/1.1 2x", HIPC_STATUS_NOT_HTTP, 0, 0, 0},
      {__LINE__, "HTTP/1.1  200 OK\r\n", HIPC_STATUS_NOT_HTTP, 0, 0, 0},
      {__LINE__, "HTTP/1.1 200OK\r\n", HIPC_STATUS_NOT_HTTP, 0, 0, 0},
      {__LINE__, "SSH-2.0-OpenSSH\r\n", HIPC_STATUS_NOT_HTTP, 0, 0, 0},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    HipcHttpStatus st;
    EXPECT_EQ(hipcParseHttpStatus(r.text.data(), int(r.text.size()), &st), r.want);
    EXPECT_EQ(st.code, r.code);
    EXPECT_EQ(st.textLength, r.textLength);
    EXPECT_EQ(st.lineLength, r.lineLength);
  }
  // Shown for a log line: control bytes are no longer themselves.
  const std::string bad = "HTTP/1.1 403 \x1b[31m\x7f\xff\r\n";
  HipcHttpStatus st;
  ASSERT_EQ(hipcParseHttpStatus(bad.data(), int(bad.size()), &st), HIPC_STATUS_LINE);
  char out[64];
  hipcPrintableStatus(bad.data(), &st, out, sizeof out);
  EXPECT_STREQ(out, "HTTP/1.1 403 ?[31m??");
  char tiny[6];
  hipcPrintableStatus(bad.data(), &st, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "HTTP/");
}

TEST(HipcWire, PostEnvelope) {
  char buf[1024];
  int32_t id1, id2;
  memcpy(&id1, "\x00\x00\x00\x01", 4);
  memcpy(&id2, "\x00\x00\x00\x02", 4);
  int n = hipcGetHttpConnHeader(buf, sizeof buf, 100, nullptr, id1, id2);
  ASSERT_GT(n, 10);
  std::string text(buf, size_t(n - 10));
  EXPECT_EQ(text.rfind("POST / HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(text.find("Content-Length: 110\r\n"), std::string::npos);
  EXPECT_NE(text.find("image/x-xbitmao"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 31), "Proxy-Connecion: Keep-Alive\r\n\r\n");
  EXPECT_EQ(Bytes(buf + n - 10, buf + n), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x64}));
  // A path that does not fit leaves the envelope out.
  std::string longPath(900, 'p');
  EXPECT_EQ(hipcGetHttpConnHeader(buf, sizeof buf, 100, longPath.c_str(), id1, id2), 0);
}

TEST(HipcWire, FrameHeaders) {
  struct Row {
    int line;
    Bytes in;
    int want;
    int headerLength, total, fragId;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, {0, 3, 2}, 1, 3, 0, 0},
      {__LINE__, {0, 12, 3, 8, 0, 0, 0x4E, 0x20, 9}, 1, 9, 20000, 9},
      {__LINE__, {0, 12, 3, 4, 9}, 1, 5, 0, 9},
      {__LINE__, {0, 4, 1, 0}, 1, 4, 0, 0},
      {__LINE__, {0, 12, 3, 8, 0}, 0, 0, 0, 0},   // first-fragment fields still missing
      {__LINE__, {0, 5, 3, 8, 0, 0, 0, 1, 1}, -1, 9, 1, 1},  // length below its header
      {__LINE__, {0}, 0, 0, 0, 0},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    HipcFrameHeader h{};
    int need = 0;
    EXPECT_EQ(hipcParseFrameHeader(r.in.data(), int(r.in.size()), &h, &need), r.want);
    if (r.want == 1) {
      EXPECT_EQ(h.headerLength, r.headerLength);
      EXPECT_EQ(h.totalLength, r.total);
      EXPECT_EQ(h.fragmentId, r.fragId);
    }
  }
}

// Every single-bit change of valid messages goes through the readers
// without reading past them (the sanitizers check the reads).
TEST(HipcWire, BitFlipsOfValidMessages) {
  const Bytes msgs[] = {golden26(), ack20(), ack19(), nak(),
                        cat({be16(13), {0x41}, {0, 0, 0, 1}, {0, 2}, {0, 0, 0, 3}})};
  for (const Bytes& m : msgs) {
    for (size_t i = 0; i < m.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes f = m;
        f[i] ^= uint8_t(1 << bit);
        std::vector<char> exact(f.begin(), f.end());
        HipcConnRequest req;
        HipcConnAck ack;
        HipcTunnelHeader th;
        int used = 0;
        int n = int(exact.size());
        if (hipcParseRequest(exact.data(), n, &req, &used) == HIPC_PARSE_OK) {
          ASSERT_LE(16 + req.bitmapSize + req.hostLen + req.addrLen, n);
        }
        int a = hipcParseAck(exact.data(), n, &ack, &used);
        if (a == HIPC_ACK_REFUSED) {
          ASSERT_LE(ack.textLength + 8, n);
        }
        hipcParseTunnelHeader(exact.data(), n, &th, &used);
      }
    }
  }
}

}  // namespace

// Pure parts of the WIPC 1.0 client: outcome texts, route file, daemon
// replies, bitmaps and server names.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ipc/wipc10/wipc10Internal.h"

namespace {

TEST(Wipc10Errors, TextsAndPlaceholders) {
  wipc10::resetRec(nullptr);
  struct Row {
    int line;
    int code;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, 8, "An I/O error occurred in 'read' or 'write' system calls.\n"},
      {__LINE__, 9,
       "Execution of I/O within the IPC has been interrupted by some asynch signal or event.\n"},
      {__LINE__, 15,
       "The Server '(no server name)' exited during operation, it may have died; Check Server's "
       "log file/stderr output for an explanation of the cause of the disconnect.\n"},
      {__LINE__, 18, "Normal Condition: No error.\n"},
      {__LINE__, 23,
       "The PEX ipcroute file '[/var/velmora/ipcroute]' cannot be found - no such file.\n"},
      {__LINE__, 24,
       "An invalid server name was specified: No port number found for server '(no server "
       "name)'."},
      {__LINE__, 0, "No ipc error message reported\n"},
      {__LINE__, 25, "No ipc error message reported\n"},
      {__LINE__, 26, "No ipc error message reported\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    cs_errno = 77;
    int n = proc_ipc_err(r.code);
    EXPECT_EQ(cs_errno, 77);  // formatting never changes the code
    EXPECT_EQ(get_ipc_err(), r.want);
    EXPECT_EQ(n, int(r.want.size()));
  }
  // Every code from 1 to 24 but 24 ends with a newline.
  for (int c = 1; c <= 24; ++c) {
    proc_ipc_err(c);
    std::string t = get_ipc_err();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back() == '\n', c != 24) << c;
  }
}

TEST(Wipc10Errors, LongNamesAreCutAndTheTextStaysTerminated) {
  std::string longName(900, 's');
  wipc10::resetRec(longName.c_str());
  IpcRec.server_host = longName.c_str();
  int n = proc_ipc_err(1);
  EXPECT_EQ(n, 999);
  EXPECT_EQ(std::string(get_ipc_err()).size(), 999u);
  wipc10::resetRec(nullptr);
}

TEST(Wipc10Errors, SystemErrorMapping) {
  const std::pair<int, int> rows[] = {{EINTR, 9},         {EIO, 8},          {EINVAL, 19},
                                      {EADDRNOTAVAIL, 1}, {ECONNREFUSED, 1}, {EISCONN, 20},
                                      {ETIMEDOUT, 2},     {EINPROGRESS, 26}, {EPIPE, 5}};
  for (auto [err, code] : rows) {
    errno = err;
    check_error_code();
    EXPECT_EQ(cs_errno, code) << err;
    EXPECT_EQ(WIPCGetLastError(), code);
  }
}

std::vector<std::string> route(const std::string& text, const wipc10::RouteQuery& q,
                               wipc10::RouteResult* res = nullptr) {
  wipc10::RouteResult local;
  if (!res) res = &local;
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  wipc10::parseRoutes(f, q, res);
  fclose(f);
  return res->hosts;
}

TEST(Wipc10Route, Lines) {
  using V = std::vector<std::string>;
  wipc10::RouteQuery q{"svc", "q", "me", {}};
  std::string sixty;
  V first50;
  for (int i = 0; i < 60; ++i) {
    sixty += " h" + std::to_string(i);
    if (i < 50) first50.push_back("h" + std::to_string(i));
  }
  struct Row {
    int line;
    std::string text;
    V want;
  };
  const Row rows[] = {
      {__LINE__, "svc.q:me:a b\n", V{"a", "b"}},
      {__LINE__, "svc.q:me:a\nsvc.q:me:b c\n", V{"b", "c"}},  // last match wins
      {__LINE__, "svc.q:me:h1 h2  h3\t\th4\r\n", V{"h1", "h2", "h3", "h4"}},
      {__LINE__, "svc.q: me:a\n", V{}},                      // blank before host
      {__LINE__, "svc.q:Me:a\n", V{}},                       // case matters
      {__LINE__, "svc.q.r:me:a\n", V{}},                     // qualifier "q.r"
      {__LINE__, "#svc.q:me:a\n", V{}},                      // comment
      {__LINE__, "   svc.q:me:a   \n", V{"a"}},              // blanks around
      {__LINE__, "svc.q:me:ho/\nst2 x\n", V{"host2", "x"}},  // continuation
      {__LINE__, "svc.q:me:a/\n#svc.q:me:b\n", V{"a"}},      // '#' stops joining
      {__LINE__, "svc.q:me:a/\n\nsvc.q:me:c\n", V{"c"}},     // empty line stops the join
      {__LINE__, "svc.q:me:a:b\n", V{"a:b"}},                // later ':' in hosts
      {__LINE__, "svc.q:me:\n", V{}},                        // no hosts: no match
      {__LINE__, "svc.q:me:" + sixty + "\n", first50},       // 50 at most
      {__LINE__, "svc.q:me:" + std::string(300, 'x') + "\n", V{std::string(256, 'x')}},
      {__LINE__, "svc.q:me:a", V{"a"}},  // no final newline
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(route(r.text, q), r.want);
  }
}

TEST(Wipc10Route, Keywords) {
  struct Row {
    int line;
    std::string text;
    wipc10::RtFlags flags;
    int wait;
    bool renegOff, bandOff;
  };
  const Row rows[] = {
      {__LINE__, "MOUNT_WAIT_TIME 20\n", {0, 0, 0}, 20, false, false},
      {__LINE__, "mount_wait_time=7\n", {0, 0, 0}, 7, false, false},
      {__LINE__, "Mount_Wait_Time\t 3 trailing\n", {0, 0, 0}, 3, false, false},
      {__LINE__, "MOUNT_WAIT_TIME 0\n", {0, 0, 0}, -1, false, false},  // not above 0
      {__LINE__, "MOUNT_WAIT_TIME -4\n", {0, 0, 0}, -1, false, false},
      {__LINE__, "MOUNT_WAIT_TIME\n", {0, 0, 0}, -1, false, false},    // no number
      {__LINE__, "MOUNT_WAIT_TIME 9\n", {1, 0, 0}, -1, false, false},  // caller fixed it
      {__LINE__, "RENEGOTIATE_PORT 0\n", {0, 0, 0}, -1, true, false},
      {__LINE__, "RENEGOTIATE_PORT 1\n", {0, 0, 0}, -1, false, false},
      {__LINE__, "RENEGOTIATE_PORT 0\n", {0, 1, 0}, -1, false, false},
      {__LINE__, "BANDWIDTH_ENHANCEMENT 0\n", {0, 0, 1}, -1, false, true},
      {__LINE__, "BANDWIDTH_ENHANCEMENT 0\n", {0, 0, 0}, -1, false, false},
      {__LINE__, "UNKNOWN_WORD 0\n", {0, 0, 0}, -1, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    wipc10::RouteQuery q{"svc", "q", "me", r.flags};
    wipc10::RouteResult res;
    route(r.text, q, &res);
    EXPECT_EQ(res.wait_time, r.wait);
    EXPECT_EQ(res.renegotiate_off, r.renegOff);
    EXPECT_EQ(res.bandwidth_off, r.bandOff);
    EXPECT_TRUE(res.hosts.empty());
  }
}

TEST(Wipc10Route, OverlongLinesAreReadWholeAndJoinsStayBounded) {
  using V = std::vector<std::string>;
  wipc10::RouteQuery q{"svc", "q", "me", {}};
  const std::string pad(2100, ' ');
  struct Row {
    int line;
    std::string text;
    V want;
  };
  const Row rows[] = {
      // A long comment stays a comment: its tail never becomes a route.
      {__LINE__, "#" + pad + "svc.q:me:evil\n", V{}},
      {__LINE__, "svc.q:me:a\n#" + pad + "svc.q:me:evil\n", V{"a"}},
      // A long route line is one line: hosts far along it are its hosts,
      // each cut to its own limit.
      {__LINE__, "svc.q:me:a" + pad + "b\n", V{"a", "b"}},
      {__LINE__, "svc.q:me:" + std::string(5000, 'y') + "\n", V{std::string(256, 'y')}},
      // A long line of another service does not smuggle a match in.
      {__LINE__, "other.q:me:x" + pad + "svc.q:me:evil\n", V{}},
      // A join that would pass the limit stops and drops the next line.
      {__LINE__, "svc.q:me:a" + std::string(100, ' ') + "/\n" + std::string(2050, 'z') + "\n",
       V{"a"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(route(r.text, q), r.want);
  }
}

using Bytes = std::vector<uint8_t>;

TEST(Wipc10Reply, StandardAndEnhancedTables) {
  struct Row {
    int line;
    int enhanced;
    Bytes in;
    int rc;
    int msgs, max, bitmapLen;
  };
  const Row rows[] = {
      {__LINE__, 0, {0, 0, 0, 12, 0, 2, 0, 0, 0, 5, 0x10, 0}, 0, 5, 4096, 0},
      {__LINE__, 0, {0, 0, 0, 12, 0, 2, 0, 0, 0, 5, 0x10}, wipc10::kReplyNeedMore, 0, 0, 0},
      {__LINE__, 0, {0, 0, 0, 8, 0, 3, 0, 16}, 16, 0, 0, 0},
      {__LINE__, 0, {0, 0, 0, 8, 0, 3, 0, 0}, 16, 0, 0, 0},   // "refused, no code"
      {__LINE__, 0, {0, 0, 0, 8, 0, 3, 0, 18}, 16, 0, 0, 0},  // "refused, no error"
      {__LINE__, 0, {0, 0, 0, 8, 0, 3, 0xff, 0xff}, 16, 0, 0, 0},
      {__LINE__, 0, {0, 0, 0, 8, 0, 9}, 5, 0, 0, 0},
      {__LINE__, 0, {0, 0, 0}, wipc10::kReplyNeedMore, 0, 0, 0},
      {__LINE__, 1, {0, 11, 2, 5, 0x81, 0, 0, 0, 1, 0x01, 0x00}, 0, 3, 256, 1},
      {__LINE__, 1, {0, 11, 2, 5, 0, 0, 0, 0, 1, 0x01, 0x00}, 0, 3, 256, 0},   // zero bitmap
      {__LINE__, 1, {0, 14, 2, 8, 1, 2, 3, 4, 0, 0, 0, 1, 0, 9}, 0, 3, 9, 4},  // 4, no end bit
      {__LINE__, 1, {0, 12, 2, 6, 1, 0x82, 0, 0, 0, 1, 0, 9}, 0, 3, 9, 2},
      {__LINE__, 1, {0, 11, 2, 5, 0x81, 0, 0, 0, 2, 0x01, 0x00}, 5, 0, 0, 0},  // version 2
      {__LINE__, 1, {0, 11, 3, 5}, 17, 0, 0, 0},
      {__LINE__, 1, {0, 11, 1, 5}, 5, 0, 0, 0},
      {__LINE__, 1, {0, 11, 2, 5, 1, 2, 3}, wipc10::kReplyNeedMore, 0, 0, 0},
      {__LINE__, 1, {0, 11, 2, 5, 0x81, 0, 0, 0, 1, 0x01}, wipc10::kReplyNeedMore, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    wipc10::Reply rep;
    EXPECT_EQ(wipc10::parseReply(r.in.data(), int(r.in.size()), r.enhanced, &rep), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(rep.num_msgs, r.msgs);
      EXPECT_EQ(rep.max_msg, r.max);
      EXPECT_EQ(rep.bitmap_len, r.bitmapLen);
    }
  }
}

TEST(Wipc10Bitmap, PackAndUnpack) {
  struct Row {
    int line;
    Bytes src;
    int pack, unpack;
  };
  const Row rows[] = {
      {__LINE__, {0, 1, 2, 3}, 0, 1},
      {__LINE__, {0x80, 1, 2, 3}, 1, 2},
      {__LINE__, {1, 2, 0x83, 4}, 3, 1},
      {__LINE__, {1, 2, 3, 4}, 4, 1},
      {__LINE__, {0x81, 0x82, 0x83, 0x84}, 1, 4},
      {__LINE__, {0x81, 0x82, 0x03, 0x84}, 1, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint8_t d[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(wipcPackBitmap(d, r.src.data()), r.pack);
    for (int i = 0; i < r.pack; ++i) EXPECT_EQ(d[i], r.src[size_t(i)]);
    if (r.pack < 4) {
      EXPECT_EQ(d[r.pack], 0xee);
    }
    uint8_t u[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(wipcUnpackBitmap(u, r.src.data()), r.unpack);
  }
}

TEST(Wipc10Names, ZeroAdministration) {
  using V = std::vector<std::string>;
  struct Row {
    int line;
    const char* in;
    int rc;
    V hosts;
    int port;
  };
  const Row rows[] = {
      {__LINE__, "a:8000", 1, V{"a"}, 8000},
      {__LINE__, "a  b\tc: 8001", 1, V{"a", "b", "c"}, 8001},
      {__LINE__, " a b :8002", 1, V{"a", "b"}, 8002},
      {__LINE__, "abc", 0, V{}, 0},
      {__LINE__, "a:", -1, V{"a"}, 0},
      {__LINE__, "a:70000", -1, V{"a"}, 0},
      {__LINE__, ":80", -1, V{}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    V hosts;
    int port = 0;
    EXPECT_EQ(wipc10::parseZeroAdmin(r.in, &hosts, &port), r.rc);
    EXPECT_EQ(hosts, r.hosts);
    if (r.rc == 1) {
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(Wipc10Renegotiation, OnlyTheDaemonsHostMayCallBack) {
  auto addr = [](const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  sockaddr_in server = addr("10.1.2.3", 8101);
  EXPECT_TRUE(wipc10::expectedPeer(addr("10.1.2.3", 40000), server));  // any source port
  EXPECT_FALSE(wipc10::expectedPeer(addr("10.1.2.4", 40000), server));
  EXPECT_FALSE(wipc10::expectedPeer(addr("127.0.0.1", 8101), server));
  sockaddr_in other = addr("10.1.2.3", 1);
  other.sin_family = AF_UNIX;
  EXPECT_FALSE(wipc10::expectedPeer(other, server));
}

TEST(Wipc10Calls, BadArgumentsNeedNoConnection) {
  int fd = -1, maxMsg = 0, num = 0;
  EXPECT_EQ(c_bindEx("svc.q", &fd, &maxMsg, &num, nullptr, 0x40), -1);
  EXPECT_EQ(cs_errno, WIPC10_ILLEGAL_ARGS);
  EXPECT_EQ(std::string(get_ipc_err()), "Illegal arguments provided.\n");
  EXPECT_EQ(c_bind(nullptr, &fd, &maxMsg, &num, nullptr), -1);
  EXPECT_EQ(cs_errno, WIPC10_ILLEGAL_ARGS);
  char buf[4];
  int len;
  EXPECT_EQ(c_recv(&fd, buf, 0, &len, nullptr), -1);
  EXPECT_EQ(cs_errno, WIPC10_BUFFER_SMALL);
}

}  // namespace

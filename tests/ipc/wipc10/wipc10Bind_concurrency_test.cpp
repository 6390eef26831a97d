// Opening WIPC 1.0 connections against the loopback daemon stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "ipc/Wipc10Daemon.h"
#include "ipc/wipc10/wipc10Internal.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

using namespace wipc10test;
using qmx::test::Watchdog;

namespace {

std::string zeroAdmin(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string localHost() {
  char h[257] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

struct Bound {
  int fd = -1, maxMsg = 0, numMsgs = 0, enhanced = -1;
  ~Bound() {
    if (fd >= 0) c_ioctl(fd, WIPC10_IOCTL_CLOSE);
  }
};

TEST(Wipc10Bind, HandshakeVariants) {
  Watchdog dog(std::chrono::seconds(30), "handshake variants");
  struct Row {
    int line;
    const char* what;
    DaemonConfig cfg;
    int flags;
    int reneg;
    int rc;
    int code;
    int enhancedOut;  // -1: not asked
    int maxMsg, numMsgs;
    int standard, enhanced, renegotiated;
  };
  DaemonConfig std4;
  std4.numMsgs = 4;
  std4.maxMsg = 300;
  DaemonConfig refuse17 = std4;
  refuse17.refuse = 17;
  DaemonConfig refuse0 = std4;
  refuse0.refuse = 18;  // a refusal claiming "no error" still fails
  DaemonConfig enh = std4;
  DaemonConfig enhV2 = std4;
  enhV2.enhancedVersion = 2;
  DaemonConfig enhRefuse = std4;
  enhRefuse.enhancedRefuse = true;
  DaemonConfig enhZeroBitmap = std4;
  enhZeroBitmap.bitmap = {0x00};
  DaemonConfig silent = std4;
  silent.silent = true;
  DaemonConfig badType = std4;
  badType.badReplyType = true;
  DaemonConfig split = std4;
  split.splitReply = true;
  const int Z = WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_WAIT_TIME;
  const Row rows[] = {
      {__LINE__, "standard", std4, Z | WIPC10_BIND_RENEGOTIATE, 0, 0, 18, -1, 300, 4, 1, 0, 0},
      {__LINE__, "refused 17", refuse17, Z | WIPC10_BIND_RENEGOTIATE, 0, -1, 17, -1, 0, 0, 1, 0, 0},
      {__LINE__, "refused as no error", refuse0, Z | WIPC10_BIND_RENEGOTIATE, 0, -1, 16, -1, 0, 0,
       1, 0, 0},
      {__LINE__, "enhanced", enh, Z | WIPC10_BIND_ENHANCED, 0, 0, 18, 1, 300, 3, 0, 1, 0},
      {__LINE__, "enhanced zero bitmap", enhZeroBitmap, Z | WIPC10_BIND_ENHANCED, 0, 0, 18, 1, 300,
       3, 0, 1, 0},
      // A failed enhanced reply falls back to the standard handshake on the
      // same host; the last failure's code stays.
      {__LINE__, "enhanced version 2", enhV2, Z | WIPC10_BIND_ENHANCED, 0, 0, 5, 0, 300, 4, 1, 1,
       0},
      {__LINE__, "enhanced refused", enhRefuse, Z | WIPC10_BIND_ENHANCED, 0, 0, 17, 0, 300, 4, 1, 1,
       0},
      {__LINE__, "no reply", silent, Z | WIPC10_BIND_RENEGOTIATE, 0, -1, 2, -1, 0, 0, 1, 0, 0},
      {__LINE__, "bad reply type", badType, Z | WIPC10_BIND_RENEGOTIATE, 0, -1, 5, -1, 0, 0, 1, 0,
       0},
      {__LINE__, "reply in pieces", split, Z | WIPC10_BIND_RENEGOTIATE, 0, 0, 18, -1, 300, 4, 1, 0,
       0},
      {__LINE__, "renegotiation", std4, Z, 0, 0, 18, -1, 300, 4, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + " line " + std::to_string(r.line));
    Daemon d(r.cfg);
    Bound b;
    std::string name = zeroAdmin(d.port());
    int rc;
    if (r.flags & WIPC10_BIND_ENHANCED)
      rc = c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr, r.flags, 1, &b.enhanced);
    else if (r.flags & WIPC10_BIND_RENEGOTIATE)
      rc = c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr, r.flags, r.reneg, 1);
    else
      rc = c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr, r.flags, 1);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(cs_errno, r.code) << get_ipc_err();
    EXPECT_EQ(WIPCGetLastError(), cs_errno);
    if (rc != 0) b.fd = -1;
    if (r.rc == 0) {
      EXPECT_EQ(b.maxMsg, r.maxMsg);
      EXPECT_EQ(b.numMsgs, r.numMsgs);
      IpcProperty* p = nullptr;
      ASSERT_EQ(c_get_property(b.fd, &p), 0);
      EXPECT_EQ(p->port, int16_t(d.port()));
      EXPECT_STREQ(p->host, "127.0.0.1");
      EXPECT_EQ(p->wait_time, 1);
      EXPECT_GE(d.waitData(), 0);
    }
    if (r.enhancedOut >= 0 && rc == 0) {
      EXPECT_EQ(b.enhanced, r.enhancedOut);
    }
    EXPECT_EQ(d.standard.load(), r.standard);
    EXPECT_EQ(d.enhanced.load(), r.enhanced);
    EXPECT_EQ(d.renegotiated.load(), r.renegotiated);
  }
}

TEST(Wipc10Bind, RefusalTextNamesTheService) {
  DaemonConfig cfg;
  cfg.refuse = 17;
  Daemon d(cfg);
  Bound b;
  std::string name = zeroAdmin(d.port());
  ASSERT_EQ(
      c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
               WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME, 0, 1),
      -1);
  b.fd = -1;
  EXPECT_EQ(std::string(get_ipc_err()),
            "The Server '" + name +
                "' can not except any more clients; The maximum number of clients which it can "
                "support has been reached.\n");
}

TEST(Wipc10Bind, RenegotiationListensAboveTheLocalPortAndAcceptsTheDaemon) {
  Watchdog dog(std::chrono::seconds(20), "renegotiation");
  Daemon d;
  Bound b;
  std::string name = zeroAdmin(d.port());
  ASSERT_EQ(c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
                     WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_WAIT_TIME, 2),
            0)
      << get_ipc_err();
  int port = d.calledBackPort.load();
  EXPECT_GT(port, 0);
  // The data connection is the one the daemon made to the client's port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(b.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(ntohs(local.sin_port), port);
  IpcProperty* p = nullptr;
  ASSERT_EQ(c_get_property(b.fd, &p), 0);
  EXPECT_EQ(p->renegotiate, 1);
  int dfd = d.waitData();
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(c_send(b.fd, "abc", 3, 1), 0);
  EXPECT_EQ(readStdFrame(dfd), "abc");
}

// The listening port is the local port plus 1000, 2000, ... up to 10000,
// wrapping at 16 bits. A step that wraps to 0 names no port: bound, it would
// listen wherever the kernel chose while the message announced port 0, so
// the daemon's call back could never come and the bind would wait out its
// whole answer wait. The first connection here comes from a local port whose
// k-th step wraps to 0, with every step before it taken.
TEST(Wipc10Bind, ARenegotiationStepThatWrapsToPortZeroIsPassedOver) {
  Watchdog dog(std::chrono::seconds(20), "wrapped port");
  Daemon d;
  // Address reuse on the test's own sockets lets a later run take the same
  // ports while this run's closed connections linger; the library's listener
  // binds without it, so a port held here is still taken for it.
  auto boundTo = [](int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in a = qmx::test::detail::loopbackAddress(port);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return fd;
    close(fd);
    return -1;
  };
  int first = -1, base = 0;
  std::vector<int> taken;
  std::string why;
  for (int k = 5; k <= 10 && first < 0; ++k) {
    base = 65536 - 1000 * k;
    // A step this test cannot take is held by another socket, which takes
    // it for the library as well (unless it lets go meanwhile).
    std::vector<int> steps;
    for (int j = 1; j < k; ++j) {
      int fd = boundTo(base + 1000 * j);
      if (fd >= 0) steps.push_back(fd);
    }
    int fd = boundTo(base);
    if (fd < 0) why += " bind " + std::to_string(base) + ": " + strerror(errno);
    if (fd >= 0) {
      sockaddr_in daemon = qmx::test::detail::loopbackAddress(d.port());
      if (connect(fd, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) == 0) {
        first = fd;
        taken = steps;
        break;
      }
      why += " connect from " + std::to_string(base) + ": " + strerror(errno);
      close(fd);
    }
    for (int s : steps) close(s);
  }
  ASSERT_GE(first, 0) << "no local port to connect from:" << why;
  SCOPED_TRACE("first connection from port " + std::to_string(base));

  c_bind_limits limits{};
  limits.answer_wait = 2;  // a bind that waited for a call back would end in code 2
  c_set_bind_limits(&limits);
  sockaddr_in server = qmx::test::detail::loopbackAddress(d.port());
  int fd = first;
  const int rc = wipc10::renegotiateConnection(&fd, server);
  const int code = cs_errno;
  c_set_bind_limits(nullptr);
  for (int s : taken) close(s);
  EXPECT_EQ(rc, 0) << get_ipc_err();
  EXPECT_EQ(code, WIPC10_NO_ERROR);
  EXPECT_EQ(limits.unanswered, 0);
  const int announced = d.calledBackPort.load();
  EXPECT_GT(announced, 0);
  if (rc != 0) return;
  // The daemon called back on the port announced, and it is the port listened on.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(ntohs(local.sin_port), announced);
  bool aStep = false;
  for (int j = 1; j <= 10; ++j) aStep = aStep || announced == ((base + 1000 * j) & 0xffff);
  EXPECT_TRUE(aStep) << announced;
  close(fd);
}

// A peer that ended the first connection before the renegotiation message
// reached it is no daemon, however late the reset its arrival draws: the
// bind fails at once, not at the end of its answer wait. On a loaded machine
// that reset can come after the end of the stream was read; here the peer's
// window is full, so the message waits unacknowledged and no reset comes.
TEST(Wipc10Bind, AnEndOfStreamBeforeTheMessageWasTakenIsNoDaemon) {
  Watchdog dog(std::chrono::seconds(20), "early end of stream");
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a = qmx::test::detail::loopbackAddress(0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen), 0);

  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  int large = 1 << 20;
  ASSERT_EQ(setsockopt(first, SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
  ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int peer = accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The peer ends its side and reads nothing; what the client sent before
  // fills the peer's window, so nothing sent later is taken.
  ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
  ASSERT_TRUE(waitIn(first, 5000));
  std::vector<uint8_t> fill(64 * 1024, 0x55);
  ASSERT_EQ(send(first, fill.data(), fill.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
            ssize_t(fill.size()));

  c_bind_limits limits{};
  limits.answer_wait = 2;  // a bind that waited for a call back would end in code 2
  c_set_bind_limits(&limits);
  int fd = first;
  const auto from = std::chrono::steady_clock::now();
  const int rc = wipc10::renegotiateConnection(&fd, a);
  const int code = cs_errno;
  const auto took = std::chrono::steady_clock::now() - from;
  c_set_bind_limits(nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, WIPC10_SYSTEM) << get_ipc_err();
  EXPECT_EQ(limits.unanswered, 0);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(fd, -1);
  close(peer);
  close(lfd);
}

TEST(Wipc10Bind, RouteFileChoosesHostsAndSettings) {
  Watchdog dog(std::chrono::seconds(20), "route file");
  qmx::test::TempDir tmp;
  qmx::test::CwdGuard cwd(tmp.path());
  Daemon d;
  std::string me = localHost();
  // Two matching lines: the last wins; a continued line joins its halves.
  tmp.write("ipcroute",
            "# comment\n"
            "renegotiate_port=0\n"
            "mount_wait_time=2\n"
            "svc.q:" +
                me +
                ":10.255.255.1\n"
                "svc.q:" +
                me +
                ":127.0/\n"
                ".0.1 localhost\n"
                "svc.q: " +
                me + ":10.255.255.2\n");
  Bound b;
  std::string name = "#" + std::to_string(d.port()) + ":svc.q";
  ASSERT_EQ(c_bind(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr), 0) << get_ipc_err();
  EXPECT_EQ(c_getwaittime(), 2);
  EXPECT_EQ(d.standard.load(), 1);  // renegotiation turned off by the file
  IpcProperty* p = nullptr;
  ASSERT_EQ(c_get_property(b.fd, &p), 0);
  EXPECT_STREQ(p->host_list, "127.0.0.1 localhost");
  EXPECT_STREQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, int16_t(d.port()));
  EXPECT_EQ(p->renegotiate, 0);
  EXPECT_EQ(p->wait_time, 2);
}

TEST(Wipc10Bind, MissingRouteFileAndBadArguments) {
  Watchdog dog(std::chrono::seconds(20), "route files that are not regular");
  qmx::test::TempDir tmp;
  qmx::test::CwdGuard cwd(tmp.path());
  // A route file that is not a regular file counts as missing, at once: a
  // FIFO without a writer would block the bind, /dev/zero never end.
  std::string fifo = tmp.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bound b;
  for (const std::string& route : {tmp.file("none"), fifo, std::string("/dev/zero"), tmp.path()}) {
    SCOPED_TRACE(route);
    qmx::test::EnvGuard env("IPCROUTE", route.c_str());
    EXPECT_EQ(c_bind("svc.q", &b.fd, &b.maxMsg, &b.numMsgs, nullptr), -1);
    EXPECT_EQ(cs_errno, WIPC10_NO_ROUTE_FILE);
    EXPECT_EQ(std::string(get_ipc_err()),
              "The PEX ipcroute file '" + route + "' cannot be found - no such file.\n");
  }
  struct Row {
    int line;
    const char* name;
    int flags;
  };
  const Row rows[] = {
      {__LINE__, "svc.q", 0x40},                     // unknown flag
      {__LINE__, "svc", 0},                          // c_bindEx needs a qualifier
      {__LINE__, "svc.q", WIPC10_BIND_ZERO_ADMIN},   // zero-admin without ':'
      {__LINE__, "h1 h2:", WIPC10_BIND_ZERO_ADMIN},  // no port
      {__LINE__, "", 0},                             // empty name
      {__LINE__, "bad\x01name.q", 0},                // control character
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(c_bindEx(r.name, &b.fd, &b.maxMsg, &b.numMsgs, nullptr, r.flags), -1);
    EXPECT_EQ(cs_errno, WIPC10_ILLEGAL_ARGS);
  }
  b.fd = -1;
  EXPECT_EQ(c_bind("#12x:svc.q", &b.fd, &b.maxMsg, &b.numMsgs, nullptr), -1);
  EXPECT_EQ(cs_errno, WIPC10_ILLEGAL_ARGS);
}

TEST(Wipc10Bind, RefusedPortAndHostFallThrough) {
  Watchdog dog(std::chrono::seconds(20), "host list");
  Daemon d;
  // Nothing listens on the first port: the second host of the list serves.
  const int deadPort = qmx::test::freePort();
  Bound b;
  std::string name = "127.0.0.1:" + std::to_string(deadPort);
  EXPECT_EQ(
      c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
               WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME, 0, 1),
      -1);
  b.fd = -1;
  EXPECT_EQ(cs_errno, WIPC10_SERVICE_UNAVAILABLE);
  name = "127.0.0.1   localhost:" + std::to_string(d.port());
  ASSERT_EQ(
      c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
               WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME, 0, 1),
      0);
  EXPECT_EQ(cs_errno, WIPC10_NO_ERROR);
}

// A process with many open handles gets descriptor numbers past 255; the
// connection table serves any number below the open-file limit.
TEST(Wipc10Bind, HighDescriptorNumbersWork) {
  Watchdog dog(std::chrono::seconds(20), "high descriptors");
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 400) GTEST_SKIP() << "open-file limit below 400";
  Daemon d;
  // Fill the descriptors below 300 so the connection lands above them.
  std::vector<int> filler;
  for (;;) {
    int f = open("/dev/null", O_RDONLY);
    if (f < 0) break;
    filler.push_back(f);
    if (f >= 300) break;
  }
  ASSERT_FALSE(filler.empty());
  ASSERT_GE(filler.back(), 300) << "descriptor limit too low for this test";
  Bound b;
  std::string name = zeroAdmin(d.port());
  int rc = c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
                    WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME, 0, 1);
  int code = cs_errno;
  for (int f : filler) close(f);
  ASSERT_EQ(rc, 0) << "code " << code;
  EXPECT_GT(b.fd, 300);
  IpcProperty* p = nullptr;
  ASSERT_EQ(c_get_property(b.fd, &p), 0);
  EXPECT_EQ(p->port, int16_t(d.port()));
  int dfd = d.waitData();
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(c_send(b.fd, "abc", 3, 1), 0);
  EXPECT_EQ(readStdFrame(dfd), "abc");

  // A free number below the limit is not open; one at the limit is no
  // descriptor at all.
  EXPECT_EQ(c_get_property(filler.back(), &p), -1);
  EXPECT_EQ(cs_errno, WIPC10_NOT_OPEN);
  if (rl.rlim_cur < rlim_t(INT_MAX)) {
    EXPECT_EQ(c_get_property(int(rl.rlim_cur), &p), -1);
    EXPECT_EQ(cs_errno, WIPC10_BAD_FD);
  }
}

TEST(Wipc10Bind, SecondBindWhileOneWaitsIsRefused) {
  Watchdog dog(std::chrono::seconds(20), "bind re-entry");
  DaemonConfig cfg;
  cfg.silent = true;
  Daemon d(cfg);
  std::string name = zeroAdmin(d.port());
  int rcA = 0, codeA = 0;
  std::thread a([&] {
    Bound b;
    rcA = c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
                   WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE | WIPC10_BIND_WAIT_TIME, 0, 1);
    codeA = cs_errno;
    b.fd = -1;
  });
  ASSERT_TRUE(qmx::test::waitUntil([&] { return d.standard.load() == 1; }));
  Bound b;
  EXPECT_EQ(c_bindEx(name.c_str(), &b.fd, &b.maxMsg, &b.numMsgs, nullptr,
                     WIPC10_BIND_ZERO_ADMIN | WIPC10_BIND_RENEGOTIATE, 0),
            -1);
  b.fd = -1;
  EXPECT_EQ(cs_errno, WIPC10_INTERRUPTED);
  a.join();
  EXPECT_EQ(rcA, -1);
  EXPECT_EQ(codeA, WIPC10_CONNECT_TIMEOUT);
}

}  // namespace

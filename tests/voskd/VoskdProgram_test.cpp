// The voskd program run as a child process: its help and option errors, a
// configuration file it refuses, listening on loopback unless --bind says
// otherwise, a login answered over the wire to a byte-scripted client, and
// a clean end on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/CrowdedServer.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "voskd/VoskdControl.h"
#include "voskd/VoskdImage.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::TempDir;
using qmx::test::Watchdog;
using namespace qmx::voskd;

int parseArgs(std::vector<const char*> args, VoskdOptions* o, std::string* error) {
  args.insert(args.begin(), "voskd");
  return voskdParseArgs(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(VoskdArgs, OptionsAndTheirErrors) {
  struct Row {
    int line;
    std::vector<const char*> args;
    int result;
    const char* error;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {},                             0,  ""},
      {__LINE__, {"--help"},                     1,  ""},
      {__LINE__, {"--port", "0", "--bind=0.0.0.0", "--config", "x.cfg"}, 0, ""},
      {__LINE__, {"--port", "65536"},            -1, "--port must be a number from 0 to 65535"},
      {__LINE__, {"--port", ""},                 -1, "--port must be"},
      {__LINE__, {"--bind", "localhost"},        -1, "--bind must be a dotted IPv4 address"},
      {__LINE__, {"--config="},                  -1, "--config needs a file name"},
      {__LINE__, {"--config"},                   -1, "needs a value"},
      {__LINE__, {"--verbose"},                  -1, "unknown option --verbose"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    VoskdOptions o;
    std::string error;
    EXPECT_EQ(parseArgs(r.args, &o, &error), r.result) << error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
  VoskdOptions d;
  EXPECT_EQ(d.bindAddress, "127.0.0.1");
  EXPECT_EQ(d.port, 8211);
  EXPECT_EQ(d.configFile, "etc/voskd.cfg");
  std::string error;
  ASSERT_EQ(parseArgs({"--port", "0", "--bind=0.0.0.0", "--config", "x.cfg"}, &d, &error), 0);
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.bindAddress, "0.0.0.0");
  EXPECT_EQ(d.configFile, "x.cfg");
}

// The local address of the listening TCP socket on `port`, as the kernel
// lists it ("127.0.0.1"), or "" when nothing listens there.
std::string listeningAddress(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    unsigned slot, address, localPort, remote, remotePort, state;
    if (sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &address, &localPort, &remote,
               &remotePort, &state) != 6)
      continue;
    if (int(localPort) != port || state != 0x0A) continue;  // 0A: listening
    in_addr a;
    a.s_addr = address;  // the kernel prints it in host order of the raw word
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
  }
  return "";
}

class VoskdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("voskd.cfg",
               "service IDN 100\nproduct 1 EQ\nitems IDN 1 IBM.N\nuser demo 1\ndeny guest no\n");
  }
  // Starts the program with `args`; its port, or 0 when it did not start.
  int start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", dir_.file("voskd.cfg")});
    child_.reset(new ChildProcess(VOSKD_PROGRAM, args, dir_.path()));
    std::string banner = child_->readyLine("listening on port");
    std::smatch m;
    if (!std::regex_search(banner, m, std::regex("listening on port ([0-9]+) at ([0-9.]+)")))
      return 0;
    address_ = m[2];
    return std::stoi(m[1]);
  }
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string address_;
};

// Out of descriptors it neither spins nor floods its log, and once
// descriptors free it answers a new client's opening.
TEST_F(VoskdProgram, OutOfDescriptorsPausesAcceptingAndServesAgain) {
  Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady, "voskd out of descriptors");
  child_.reset(new ChildProcess(
      qmx::test::kPrlimit,
      qmx::test::underDescriptorLimit(qmx::test::kCrowdedLimit, VOSKD_PROGRAM,
                                      {"--config", dir_.file("voskd.cfg"), "--port", "0"}),
      dir_.path()));
  std::smatch m;
  const std::string banner = child_->readyLine("listening on port");
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("listening on port ([0-9]+)")));
  qmx::test::crowdAndRecover(child_->pid(), std::stoi(m[1]), std::string("\0\0\0\x10", 4),
                             "voskd: accepting a client failed for want of descriptors",
                             "voskd: accept failed", qmx::test::outputOf(*child_));
}

TEST_F(VoskdProgram, HelpAndRefusedStarts) {
  Watchdog dog(std::chrono::seconds(30), "voskd help");
  {
    ChildProcess help(VOSKD_PROGRAM, {"--help"}, dir_.path());
    EXPECT_NE(help.lineWith("Usage: voskd"), "");
    EXPECT_NE(help.lineWith("--bind ADDRESS    address to listen on (default 127.0.0.1"), "");
    EXPECT_EQ(help.wait(), 0);
  }
  struct Row {
    int line;
    std::vector<std::string> args;
    const char* error;
    int status;
  };
  dir_.write("bad.cfg", "service IDN 100\nproduct 1 EQ\nuser demo 2\n");
  const Row rows[] = {
      {__LINE__, {"--port", "x"}, "--port must be a number", 2},
      // The default file is etc/voskd.cfg of the working directory.
      {__LINE__, {}, "cannot open etc/voskd.cfg", 1},
      {__LINE__, {"--config", dir_.file("bad.cfg")}, "bad.cfg:3: unknown product 2", 1},
      {__LINE__, {"--config", dir_.path()}, "is not a regular file", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ChildProcess bad(VOSKD_PROGRAM, r.args, dir_.path());
    EXPECT_NE(bad.lineWith(r.error), "") << bad.all();
    EXPECT_EQ(bad.wait(), r.status);
  }
  // A port another program holds is said so.
  int port = start({"--port", "0"});
  ASSERT_GT(port, 0) << child_->all();
  ChildProcess second(VOSKD_PROGRAM,
                      {"--config", dir_.file("voskd.cfg"), "--port", std::to_string(port)},
                      dir_.path());
  EXPECT_NE(second.lineWith("another program holds the port"), "") << second.all();
  EXPECT_EQ(second.wait(), 1);
}

TEST_F(VoskdProgram, ListensOnLoopbackUnlessToldOtherwise) {
  Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady, "voskd bind");
  struct Row {
    int line;
    std::vector<std::string> args;
    const char* address;
  };
  const Row rows[] = {
      {__LINE__, {"--port", "0"}, "127.0.0.1"},
      {__LINE__, {"--port", "0", "--bind", "0.0.0.0"}, "0.0.0.0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int port = start(r.args);
    ASSERT_GT(port, 0) << child_->all();
    EXPECT_EQ(address_, r.address);
    EXPECT_EQ(listeningAddress(port), r.address);
    child_->signal(SIGTERM);
    EXPECT_NE(child_->lineWith("stopped"), "");
    EXPECT_EQ(child_->wait(), 0);
    EXPECT_EQ(listeningAddress(port), "");
  }
}

// Reads one WIPC-framed entitlement frame from `fd` within 5 s.
bool readFrame(int fd, Bytes* out) {
  Bytes in;
  for (;;) {
    if (in.size() >= 4) {
      uint32_t total =
          (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
      if (total >= 10 && in.size() >= total) {
        out->assign(in.begin() + 8, in.begin() + long(total) - 2);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    uint8_t b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return false;
    in.insert(in.end(), b, b + n);
  }
}

void sendFrame(int fd, const Bytes& f) {
  Bytes w;
  u32(w, uint32_t(f.size() + 10));
  w.insert(w.end(), {0, 4, 0, 0});
  raw(w, f);
  w.insert(w.end(), {3, 5});
  ASSERT_EQ(write(fd, w.data(), w.size()), ssize_t(w.size()));
}

TEST_F(VoskdProgram, AnswersALoginOverTheWireAndEndsCleanlyOnSigterm) {
  Watchdog dog(std::chrono::seconds(30) + qmx::test::kChildReady, "voskd login");
  int port = start({"--port", "0"});
  ASSERT_GT(port, 0) << child_->all();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The standard opening and its answer.
  const uint8_t opening[] = {0, 0, 0, 16};
  ASSERT_EQ(write(fd, opening, 4), 4);
  uint8_t reply[12];
  size_t got = 0;
  while (got < sizeof reply) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(Bytes(reply, reply + 12), (Bytes{0, 0, 0, 12, 0, 2, 0, 0, 0, 8, 0xFF, 0xFF}));
  // The start message gets the dictionary; a login its profiles.
  Bytes start;
  element(start, 38, std::string("test-client"));
  sendFrame(fd, frame(51, start));
  Bytes f;
  ASSERT_TRUE(readFrame(fd, &f));
  EXPECT_EQ(parse(f).type, 63);
  for (const char* user : {"demo", "guest"}) {
    SCOPED_TRACE(user);
    Bytes login;
    elementU32(login, 9, 5);
    element(login, 5, std::string(user));
    element(login, 6, std::string("127.0.0.1/net"));
    element(login, 7, std::string("256"));
    sendFrame(fd, frame(54, login));
    ASSERT_TRUE(readFrame(fd, &f));
    Parsed p = parse(f);
    EXPECT_EQ(p.type, user == std::string("demo") ? 55 : 56);
    EXPECT_EQ(p.number(9), 5u);
  }
  EXPECT_NE(child_->lineWith("login of demo accepted"), "");
  EXPECT_NE(child_->lineWith("login of guest denied: no"), "");
  child_->signal(SIGTERM);
  EXPECT_NE(child_->lineWith("stopped"), "");
  EXPECT_EQ(child_->wait(), 0);
  // The connection ends with the program.
  uint8_t b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 5000), 0);
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);
}

}  // namespace

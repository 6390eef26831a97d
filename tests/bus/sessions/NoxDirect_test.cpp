// The channel-server endpoint's settings: connection texts from "-p",
// "NOX_CONNECT" and "CICHANPORT", the "nox_api.cf" link table, and the
// server command, with no server listening.
#include "bus/sessions/NoxDirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "busmsg/runtime/NoxPrint.h"
#include "stalled_local_server.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (had_) value_ = v;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_.c_str(), value_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, value_;
  bool had_ = false;
};

using qmx::test::freePort;

class DirectConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("cfile_path", dir.path().c_str(), 1);
    for (const char* v : {"NOX_CONNECT", "CICHANPORT", "NOX_SERVER"}) unsetenv(v);
    err = tmpfile();
    savedErr = NoxOutput.errFile;
    NoxOutput.SetErrFile(err);
  }
  void TearDown() override {
    NoxOutput.SetErrFile(savedErr);
    fclose(err);
  }
  std::string errText() {
    fflush(err);
    rewind(err);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, err)) > 0) s.append(buf, n);
    return s;
  }
  std::vector<int> types(NoxDirect& d) {
    const _NoxDirect* p = d.Private();
    return std::vector<int>(p->types, p->types + p->typeCount);
  }
  test::TempDir dir;
  EnvGuard g1{"XDG_RUNTIME_DIR"}, g2{"cfile_path"}, g3{"NOX_CONNECT"}, g4{"CICHANPORT"},
      g5{"NOX_SERVER"};
  FILE* err = nullptr;
  FILE* savedErr = nullptr;
  NoxSession session;
};

TEST_F(DirectConfigTest, ConnectionTextChoosesHostPortAndLinkTypes) {
  int port = freePort();
  std::string p = std::to_string(port);
  struct Row {
    int line;
    std::string text;
    bool ok;
    std::string host;
    int port;
    std::vector<int> types;
  } rows[] = {
      {__LINE__, p, true, "", port, {NOXDIRECT_LOCAL, NOXDIRECT_SHMEM, NOXDIRECT_TCP}},
      {__LINE__, "127.0.0.1:" + p, true, "127.0.0.1", port, {NOXDIRECT_TCP}},
      {__LINE__, ":" + p, true, "", port, {NOXDIRECT_LOCAL, NOXDIRECT_SHMEM, NOXDIRECT_TCP}},
      {__LINE__, "abc", false, "", 0, {}},
      {__LINE__, std::string(2000, '1'), false, "", 0, {}},  // past the 1,999-byte buffer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    setenv("CICHANPORT", r.text.c_str(), 1);
    NoxDirect d(&session);
    EXPECT_FALSE(d.ConnectToDuVaroda(0, nullptr));  // nobody listens
    if (!r.ok) {
      EXPECT_EQ(d.Private()->typeCount, 0);
      continue;
    }
    EXPECT_EQ(d.Private()->host ? d.Private()->host : "", r.host);
    EXPECT_EQ(d.Private()->port, r.port);
    EXPECT_EQ(types(d), r.types);
  }
  std::string text = errText();
  EXPECT_NE(text.find("NOX API:  Invalid environment variable CICHANPORT, abc\n"),
            std::string::npos)
      << text;
}

TEST_F(DirectConfigTest, CommandLineWinsAndABarePortOptionFails) {
  setenv("CICHANPORT", "abc", 1);
  std::string hp = "127.0.0.1:" + std::to_string(freePort());
  char prog[] = "NOX", opt[] = "-p", first[] = "1", last[] = "-p";
  std::vector<char*> argv = {prog, opt, first, opt, &hp[0]};
  NoxDirect d(&session);
  EXPECT_FALSE(d.ConnectToDuVaroda(static_cast<int>(argv.size()), argv.data()));
  EXPECT_STREQ(d.Private()->host, "127.0.0.1");  // the last "-p" wins
  EXPECT_EQ(errText().find("Invalid"), std::string::npos);

  std::vector<char*> bare = {prog, last};
  NoxDirect e(&session);
  EXPECT_FALSE(e.ConnectToDuVaroda(2, bare.data()));
  EXPECT_NE(errText().find("NOX API:  Invalid command line -p <host:port>"), std::string::npos);
  EXPECT_STREQ(e.GetDescription(), "not connected");
}

TEST_F(DirectConfigTest, ConfigFileSetsPortAndTypesAndSkipsUnknownWords) {
  int port = freePort();
  std::ofstream(dir.path() + "/nox_api.cf")
      << "LINK_PORT " << port << ";\nLINK_TYPE {\n  TCP;\n  BOGUS;\n  SHMEM;\n}\n";
  NoxDirect d(&session);
  EXPECT_FALSE(d.ConnectToDuVaroda(0, nullptr));
  EXPECT_EQ(d.Private()->port, port);
  EXPECT_EQ(types(d), (std::vector<int>{NOXDIRECT_TCP, NOXDIRECT_SHMEM}));
  EXPECT_NE(errText().find("Invalid LINK_TYPE value, BOGUS"), std::string::npos);

  // More than ten entries: the first ten are kept, the rest refused.
  std::string many = "LINK_TYPE {\n";
  for (int i = 0; i < 12; i++) many += "  TCP;\n";
  std::ofstream(dir.path() + "/nox_api.cf") << "LINK_PORT " << port << ";\n" << many << "}\n";
  NoxDirect e(&session);
  EXPECT_FALSE(e.ConnectToDuVaroda(0, nullptr));
  EXPECT_EQ(types(e).size(), 10u);
}

TEST_F(DirectConfigTest, ServerCommandRunsOnceAndReconnectionIsPending) {
  std::string marker = dir.path() + "/started";
  setenv("CICHANPORT", std::to_string(freePort()).c_str(), 1);
  setenv("NOX_SERVER", ("echo x >> " + marker).c_str(), 1);
  NoxDirect d(&session);
  EXPECT_TRUE(d.ConnectToDuVaroda(0, nullptr));  // the connection comes later
  EXPECT_FALSE(d.IsConnected());
  EXPECT_NE(d.Private()->reconnectTimer, nullptr);
  EXPECT_EQ(d.Private()->retryInterval, 1.0);
  // The started command is reaped by the next reconnection attempt.
  test::waitUntil([&] { return test::TempDir::completeLines(marker) > 0; });
  EXPECT_EQ(test::TempDir::completeLines(marker), 1);
}

// A channel server that stopped accepting on its local sockets holds up no
// client: each link type that goes through a local socket fails within the
// link's time-out with a connect failure, and the next type is tried.
TEST_F(DirectConfigTest, LocalLinksToAServerThatStoppedAcceptingFailInTime) {
  struct Client : NoxDirect {
    using NoxDirect::NoxDirect;
    void OnError(NoxDirectError code, const char*) override { errors.push_back(code); }
    std::vector<int> errors;
  };
  const int port = freePort();
  test::StalledLocalServer socketLink(dir.path() + "/nox" + std::to_string(port));
  test::StalledLocalServer shmemControl(dir.path() + "/ci" + std::to_string(port));
  ASSERT_TRUE(socketLink.full());
  ASSERT_TRUE(shmemControl.full());
  test::Watchdog dog(std::chrono::seconds(5), "local links to a stalled server");
  Client c(&session);
  c.SetSyncTimeoutMs(150);
  const NoxDirectType order[] = {NOXDIRECT_LOCAL, NOXDIRECT_SHMEM};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.ConnectToServer(nullptr, port, 2, order, nullptr, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(c.errors, (std::vector<int>{NOXDIRECT_CONNECT_FAILED, NOXDIRECT_CONNECT_FAILED}));
  EXPECT_FALSE(c.IsConnected());
}

}  // namespace
}  // namespace nox
}  // namespace qmx

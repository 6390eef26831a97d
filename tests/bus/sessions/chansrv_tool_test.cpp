// tools/chansrv as a program: with --port 0 it chooses one free port for
// every link type, names its local sockets after it and prints it, so a
// second instance started the same way listens beside the first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::TempDir;

// Local sockets go to $XDG_RUNTIME_DIR: a folder of the test's own.
class ChansrvTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = saved != nullptr;
    if (hadRuntime_) savedRuntime_ = saved;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Starts chansrv with `links` on port 0; the port it prints, 0 when none.
  int start(const std::string& links) {
    children_.push_back(std::make_unique<ChildProcess>(
        CHANSRV_PROGRAM, std::vector<std::string>{"--port", "0", "--links", links}, dir_.path()));
    const std::string line = children_.back()->readyLine("listening on port");
    const size_t at = line.rfind(' ');
    return at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
  }

  bool localSocket(const std::string& name) const {
    struct stat st;
    return stat(dir_.file(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  static bool acceptsTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  bool hadRuntime_ = false;
  std::string savedRuntime_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(ChansrvTool, PortZeroNamesLocalSocketsAfterThePortItChose) {
  const struct {
    const char* links;
    bool tcp;
  } cases[] = {{"LOCAL,TCP", true}, {"LOCAL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    const int first = start(c.links);
    ASSERT_GT(first, 0) << children_.back()->all();
    EXPECT_TRUE(localSocket("nox" + std::to_string(first)));
    EXPECT_FALSE(localSocket("nox0"));
    if (c.tcp) EXPECT_TRUE(acceptsTcp(first));
    // A second instance listens beside the first, on a port of its own.
    const int second = start(c.links);
    ASSERT_GT(second, 0) << children_.back()->all();
    EXPECT_NE(second, first);
    EXPECT_TRUE(localSocket("nox" + std::to_string(second)));
  }
  for (auto& child : children_) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(5000), 0);
  }
}

}  // namespace

// tools/lynxprov as a program: a wire client logs in, reads the directory,
// opens an item, gets its refresh and updates; "drop" on its standard input
// drops the client, "stop" and "start" close and reopen the port; "quit"
// and SIGTERM end it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "adapters/lynx/lynx_test_util.h"
#include "support/peers/WireChannelPeer.h"

namespace {

using qmx::test::WireChannelPeer;

// The program with a pipe to its standard input and one from its output.
struct Program {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string seen;
  explicit Program(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(LYNXPROV_PROGRAM));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(LYNXPROV_PROGRAM, argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(in);
    close(out);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ssize_t w = write(in, l.data(), l.size());
    (void)w;
  }
  // Reads what the program printed until `text` appears or `ms` pass.
  bool waitOutput(const std::string& text, int ms = 10000,
                  const std::function<void()>& also = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
      if (also) also();
      usleep(2000);
    }
    return false;
  }
  int quit(bool bySignal = false) {
    if (bySignal) {
      kill(pid, SIGTERM);
    } else {
      send("quit");
    }
    int status = -1;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }
};

TEST(LynxProvTool, HelpNamesItsOptions) {
  Program p({"--help"});
  ASSERT_TRUE(p.waitOutput("--refuse"));
  EXPECT_NE(p.seen.find("--port"), std::string::npos);
}

TEST(LynxProvTool, ServesALoopbackClientAndDropsItOnCommand) {
  int port = WireChannelPeer::freePort();
  Program p({"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg",
             "--services", "ALPHA,BETA", "--rate", "20"});
  ASSERT_TRUE(p.waitOutput("listening on 127.0.0.1:" + std::to_string(port)));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.waitMessages(1, 10000));
  EXPECT_EQ(c.received()[0].msg.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(c.received()[0].msg.refreshMsg.state.streamState, LYNX_STREAM_OPEN);
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_SOURCE, 2, "dir")));
  ASSERT_TRUE(c.waitMessages(2, 10000));
  EXPECT_EQ(c.received()[1].msg.msgBase.mType, XNL_MT_SOURCE);
  XnlMsg item = lynxtest::request(XNL_MT_MARKET_PRICE, 3, "IBM.N");
  item.requestMsg.requestKey.flags |= LYNX_KEY_HAS_SERVICE_ID;
  item.requestMsg.requestKey.serviceId = 2;
  ASSERT_TRUE(c.send(item));
  // The refresh, then updates.
  ASSERT_TRUE(c.waitMessages(5, 10000));
  EXPECT_EQ(c.received()[2].msg.msgBase.mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(c.received()[2].msg.msgBase.streamId, 3);
  EXPECT_EQ(c.received()[4].msg.msgBase.mClass, LYNX_MC_UPDATE);
  p.send("drop");
  ASSERT_TRUE(c.stepUntil([&] { return !c.connected(); }, 10000));
  p.send("stop");
  ASSERT_TRUE(p.waitOutput("stopped listening"));
  p.send("start");
  ASSERT_TRUE(p.waitOutput("listening on 127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_EQ(p.quit(), 0);
}

TEST(LynxProvTool, RefusesClientsWhenToldTo) {
  int port = WireChannelPeer::freePort();
  Program p(
      {"--port", std::to_string(port), "--config", QMX_SOURCE_DIR "/etc/lynxprov.cfg", "--refuse"});
  ASSERT_TRUE(p.waitOutput("listening on"));
  WireChannelPeer c = WireChannelPeer::client(port);
  ASSERT_TRUE(c.stepUntil([&] { return c.active(); }));
  ASSERT_TRUE(c.send(lynxtest::request(XNL_MT_LOGIN, 1, "user")));
  ASSERT_TRUE(c.stepUntil([&] { return !c.connected(); }, 10000));
  EXPECT_TRUE(c.received().empty());
  EXPECT_EQ(p.quit(true), 0);  // SIGTERM ends it cleanly
}

}  // namespace

// A client that finds no local daemon starts one: the daemon program with
// the daemon string as its listen argument, then connects to it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "QzTestHelpers.h"

namespace {

uint16_t unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void killDaemonsListeningOn(const std::string& spec) {
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("qzd") != std::string::npos && cmd.find(spec) != std::string::npos)
      kill(pid, SIGTERM);
  }
  closedir(d);
}

TEST(QzSpawn, ClientStartsTheDaemonWhenNoneAnswers) {
  qz_SetLinkTimes(1000, 1000, 200);
  qz_SetDaemonProgram(QZD_PROGRAM);
  std::string spec = "tcp:" + std::to_string(unusedPort());
  qmx::test::QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", spec.c_str()), 0);
  if (s) qz_Term(s);
  killDaemonsListeningOn(spec);
  qztest::quickLinks();
}

}  // namespace

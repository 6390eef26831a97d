// A client that finds no local daemon starts one: the daemon program with
// the daemon string as its listen argument, then connects to it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "QzTestHelpers.h"
#include "support/FreePort.h"

namespace {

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
  std::string spec = "tcp:" + std::to_string(qmx::test::freePort());
  qmx::test::QzEventLoop loop;
  qz_SessionHandle s = nullptr;
  EXPECT_EQ(qz_InitSessionOps(&s, loop.manager(), loop.ops(), "", "", spec.c_str()), 0);
  if (s) qz_Term(s);
  killDaemonsListeningOn(spec);
  qztest::quickLinks();
}

}  // namespace

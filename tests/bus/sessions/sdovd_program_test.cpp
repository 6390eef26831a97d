// The concentrator stand-in as a user runs it: --help, a refused option, and
// a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/SdovdProcess.h"

namespace qmx {
namespace {

int run(const std::string& args, std::string* out) {
  std::string cmd = std::string(SDOVD_PROGRAM) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SdovdProgram, HelpAndRefusedOptions) {
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("usage: sdovd"), std::string::npos);
  EXPECT_NE(out.find("--disc-port"), std::string::npos);
  struct Row {
    int line;
    const char* args;
    const char* says;
  };
  const Row rows[] = {
      {__LINE__, "--port 70000", "--port must be a number from 0 to 65535: 70000"},
      {__LINE__, "--subjects ten", "--subjects must be a number from 0 to 1000000: ten"},
      {__LINE__, "--no-such-option 1", "unknown option --no-such-option"},
      {__LINE__, "--port", "option --port needs a value"},
      {__LINE__, "--local=yes", "option --local takes no value"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    out.clear();
    EXPECT_EQ(run(r.args, &out), 2);
    EXPECT_NE(out.find(r.says), std::string::npos) << out;
  }
}

TEST(SdovdProgram, EndsCleanlyOnSigterm) {
  test::SdovdProcess sd(SDOVD_PROGRAM, {"--disc-port", "0"});
  ASSERT_GT(sd.port(), 0);
  ASSERT_EQ(kill(sd.pid(), SIGTERM), 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && got == 0; i++) {
    got = waitpid(sd.pid(), &status, WNOHANG);
    if (got == 0) usleep(10000);
  }
  ASSERT_EQ(got, sd.pid());
  sd.forget();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qmx

// The concentrator stand-in as a user runs it: --help, a refused option, and
// a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/SdovdProcess.h"

namespace qmx {
namespace {

// Runs sdovd with `args` (words apart by spaces) to its end: its exit
// status, with what it wrote (standard error too) in `out`.
int run(const std::string& args, std::string* out) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  test::ChildProcess p(SDOVD_PROGRAM, words, ".");
  p.restOfLines(test::kChildReadyMs);
  *out += p.all();
  return p.wait(test::kChildReadyMs);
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

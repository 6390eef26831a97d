#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pex/PexConfig.h"
#include "support/TempDir.h"

namespace {

using qmx::test::CwdGuard;
using qmx::test::EnvGuard;
using qmx::test::TempDir;

std::string localHost() {
  char h[600];
  EXPECT_EQ(pex_local_host_name(h, sizeof h), 0);
  return h;
}

// Opens a configuration in `dir` with the given files present, runs one
// lookup and returns (result, value).
struct Lookup {
  int result;
  std::string value;
};

Lookup lookup(const char* key, const char* route = nullptr, const char* library = nullptr,
              const char* deflt = "dflt") {
  PEX_CONFIG_FILE* h = nullptr;
  pexOpenConfigFile(&h);
  char* out = nullptr;
  int r = pexGetConfigFileEntry(h, nullptr, nullptr, nullptr, 1, route, library, key, deflt, &out);
  Lookup l{r, out != nullptr ? out : ""};
  free(out);
  pexCloseConfigFile(&h);
  return l;
}

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  CwdGuard cwd_{dir_.path()};
  EnvGuard route_{"IPCROUTE", nullptr};
  EnvGuard cnf_{"PEXAPI_CONFIG", nullptr};
};

TEST_F(ConfigTest, LocationPrefersCurrentDirectoryThenEnvironmentThenDefault) {
  char buf[256];
  EXPECT_EQ(KVTPxapiGetEnv("IPCROUTE", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/var/velmora/ipcroute");
  EXPECT_EQ(KVTPxapiGetEnv("PEXAPI_CONFIG", buf, 5), 13);  // "./pexapi.cnf" and its terminator
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(KVTPxapiGetEnv("PEXAPI_CONFIG", nullptr, 0), 13);
  EXPECT_EQ(KVTPxapiGetEnvDefault("NO_SUCH_NAME", buf, sizeof buf), -1);

  std::string other = dir_.write("elsewhere", "x");
  EnvGuard env("IPCROUTE", other.c_str());
  EXPECT_EQ(KVTPxapiGetEnv("IPCROUTE", buf, sizeof buf), 0);
  EXPECT_EQ(buf, other);
  dir_.write("ipcroute", "# here\n");
  EXPECT_EQ(KVTPxapiGetEnv("IPCROUTE", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ipcroute");
  EXPECT_EQ(KVTPxapiGetEnvVal(0, "IPCROUTE", buf, sizeof buf), -1);
}

TEST_F(ConfigTest, NeitherFileAnswersTheDefault) {
  PEX_CONFIG_FILE* h = nullptr;
  EXPECT_EQ(pexOpenConfigFile(&h), -1);
  ASSERT_NE(h, nullptr);
  char* out = nullptr;
  EXPECT_EQ(pexGetConfigFileEntry(h, nullptr, nullptr, nullptr, 1, nullptr, nullptr, "pingInterval",
                                  "20", &out),
            1);
  EXPECT_STREQ(out, "20");
  free(out);
  EXPECT_EQ(
      pexGetConfigFileEntry(h, nullptr, nullptr, nullptr, 1, nullptr, nullptr, "", "20", &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(pexCloseConfigFile(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(pexCloseConfigFile(&h), -1);
}

TEST_F(ConfigTest, ResourceFileAnswersByInstanceKey) {
  dir_.write("pexapi.cnf",
             "*pingInterval: 7\n"
             "*.myinst.myapp.PEXAPI_V45.numInputBuffers: 9\n"
             "*velmora_sink.ipcRoute: velmora_sink hostA hostB\n");
  EXPECT_EQ(lookup("pingInterval").result, 3);
  EXPECT_EQ(lookup("pingInterval").value, "7");
  EXPECT_EQ(lookup("numInputBuffers").result, 1);  // only for that instance and application
  PEX_CONFIG_FILE* h = nullptr;
  ASSERT_EQ(pexOpenConfigFile(&h), 0);
  char* out = nullptr;
  EXPECT_EQ(pexGetConfigFileEntry(h, nullptr, "myinst", "myapp", 1, nullptr, nullptr,
                                  "numInputBuffers", "2", &out),
            3);
  EXPECT_STREQ(out, "9");
  free(out);
  EXPECT_EQ(pexGetConfigFileEntry(h, nullptr, nullptr, nullptr, 1, "velmora_sink", "sinklib",
                                  "ipcRoute", "d", &out),
            3);
  EXPECT_STREQ(out, "velmora_sink hostA hostB");
  free(out);
  pexCloseConfigFile(&h);
}

TEST_F(ConfigTest, RouteLinesForThisHostOnly) {
  std::string host = localHost();
  dir_.write("ipcroute",
             "# routes\n"
             "velmora_sink.sinklib:" +
                 host +
                 ":srv1  srv2\n"
                 "other.sinklib:" +
                 host +
                 ":a b c d e f g\n"
                 "velmora_sink.srclib:not-this-host:x\n"
                 "cont.sinklib:" +
                 host +
                 ":p1 /\n"
                 "   p2 /\n"
                 "p3\n"
                 "stop.sinklib:" +
                 host +
                 ":q1 /\n"
                 "# ends the joining\n"
                 "q2\n");
  struct Row {
    int line;
    const char* route;
    const char* library;
    int result;
    const char* value;
  };
  const Row rows[] = {
      {__LINE__, "velmora_sink", "sinklib", 2, "velmora_sink srv1 srv2"},
      {__LINE__, "other", "sinklib", 2, "other a b c d e"},  // five servers at most
      {__LINE__, "velmora_sink", "srclib", 1, "dflt"},       // line of another host
      {__LINE__, "cont", "sinklib", 2, "cont p1 p2 p3"},     // "/" joins the next lines
      {__LINE__, "stop", "sinklib", 2, "stop q1"},           // a comment ends the joining
      {__LINE__, "", "sinklib", -1, ""},
      {__LINE__, "velmora_sink", "srclibx", -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Lookup l = lookup("ipcRoute", r.route, r.library);
    EXPECT_EQ(l.result, r.result);
    EXPECT_EQ(l.value, r.value);
  }
}

TEST_F(ConfigTest, KeywordLinesKeepOnlyValidValues) {
  dir_.write("ipcroute",
             "renegotiate_port 2\n"
             "mount_wait_time = 15\n"
             "BANDWIDTH_ENHANCEMENT -1\n"
             "BANDWIDTH_ENHANCEMENT=0\n");
  EXPECT_EQ(lookup("ipcConnectionTimeout").result, 2);
  EXPECT_EQ(lookup("ipcConnectionTimeout").value, "15");
  EXPECT_EQ(lookup("ipcRenegotiatePort").result, 1);
  EXPECT_EQ(lookup("bandwidthEnhancement").value, "0");
  EXPECT_EQ(lookup("pingInterval").result, 1);  // the route file answers only its keywords
}

TEST_F(ConfigTest, OverlongRouteLineIsRefusedWhole) {
  std::string host = localHost();
  // The tail of an overlong line must not be read as a line of its own.
  dir_.write("ipcroute", std::string(3000, 'x') + "\nmount_wait_time 5\n" + std::string(2100, ' ') +
                             "x.sinklib:" + host + ":s\n");
  EXPECT_EQ(lookup("ipcConnectionTimeout").value, "5");
  EXPECT_EQ(lookup("ipcRoute", "x", "sinklib").result, 1);
}

TEST_F(ConfigTest, FifoInPlaceOfAFileIsAMissingSource) {
  ASSERT_EQ(mkfifo(dir_.file("pexapi.cnf").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir_.file("ipcroute").c_str(), 0600), 0);
  PEX_CONFIG_FILE* h = nullptr;
  EXPECT_EQ(pexOpenConfigFile(&h), -1);
  pexCloseConfigFile(&h);
}

TEST(ConfigMountVersion, TextsAreUpperCasedInPlace) {
  struct Row {
    int line;
    const char* in;
    int want;
    const char* after;
  };
  const Row rows[] = {
      {__LINE__, "pex_mv_auto", 4, "PEX_MV_AUTO"}, {__LINE__, "PEX_MV_40BE", 3, "PEX_MV_40BE"},
      {__LINE__, "PEX_MV_40", 1, "PEX_MV_40"},     {__LINE__, "Pex_Mv_45", 2, "PEX_MV_45"},
      {__LINE__, "PEX_MV_46", -1, "PEX_MV_46"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string s = r.in;
    EXPECT_EQ(pex_get_snk_mount_value(&s[0]), r.want);
    EXPECT_EQ(s, r.after);
  }
}

}  // namespace

// The wire message trace: filters, forms, the file and its roll-over.
#include "adapters/lynx/channel/LYNX_MessageTrace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "adapters/lynx/lynx_test_util.h"

namespace {

using qmx::common::QMX_String;
using qmx::test::ConnWorld;
namespace sl = qmx::sessionLayer;

std::string traceCfg(const std::vector<std::string>& lines) {
  std::string out = "Connections\\T\\connectionType = \"LYNX\"\n";
  for (const std::string& l : lines) out += "Connections\\T\\" + l + "\n";
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  closedir(d);
  return out;
}

TEST(LynxMessageTrace, DomainListsAreReadAsTheirTableSays) {
  struct Case {
    const char* value;
    std::vector<unsigned char> domains;
    bool all;
  };
  const Case cases[] = {
      {"marketPrice, 7, bogus, 300", {6, 7}, false},
      {"history", {12}, false},
      {"ALL", {1}, true},
      {"normal", {1, 4, 6, 7, 8, 9, 10, 11, 12}, false},
      {"Dictionary,254,0", {5, 254}, false},
  };
  for (const Case& c : cases) {
    ConnWorld world(traceCfg({std::string("traceMsgDomains = \"") + c.value + "\""}));
    sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
    EXPECT_EQ(t.domains(), c.domains) << c.value;
    EXPECT_EQ(t.allDomains(), c.all) << c.value;
  }
}

// Traces one message of each (class, domain) to a console file and tells
// which were written.
TEST(LynxMessageTrace, ClassDomainAndSizeFiltersDecideWhatIsWritten) {
  struct Case {
    std::vector<std::string> keys;
    int mClass, domain;
    bool written;
  };
  const Case cases[] = {
      {{}, LYNX_MC_REQUEST, 6, true},
      {{}, LYNX_MC_REQUEST, 5, false},  // "normal" leaves the dictionary out
      {{"traceMsgDomains = \"all\""}, LYNX_MC_REQUEST, 200, true},
      {{"traceRespMsg = false"}, LYNX_MC_UPDATE, 6, false},
      {{"traceRespMsg = false"}, LYNX_MC_REQUEST, 6, true},
      {{"traceRespMsg = false"}, LYNX_MC_GENERIC, 6, true},
      {{"traceGenericMsg = false"}, LYNX_MC_GENERIC, 6, false},
      {{"traceFilterOutUpdates = true"}, LYNX_MC_UPDATE, 6, false},
      {{"traceFilterOutUpdates = true"}, LYNX_MC_REFRESH, 6, true},
      {{"traceMsgXml = false"}, LYNX_MC_REQUEST, 6, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys = c.keys;
    keys.push_back("traceMsg = true");
    ConnWorld world(traceCfg(keys));
    sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
    std::string out = world.dir().path() + "/console.txt";
    FILE* f = fopen(out.c_str(), "w");
    t.setConsole(f);
    std::vector<char> payload;
    XnlMsg m = lynxtest::update(c.domain, 3, payload, 8);
    m.msgBase.mClass = static_cast<uint8_t>(c.mClass);
    t.trace(&m, "Incoming Message");
    fclose(f);
    std::string text = slurp(out);
    EXPECT_EQ(text.find("Incoming Message") != std::string::npos, c.written)
        << c.mClass << "/" << c.domain << " " << (c.keys.empty() ? "" : c.keys[0]);
  }
  // Size: a message of exactly the maximum is traced, one byte more is not.
  std::vector<char> payload;
  XnlMsg m = lynxtest::update(6, 3, payload, 10);
  int size = lynxSizeOfMsg(&m, LYNX_COPY_ALL);
  for (int extra : {0, 1}) {
    ConnWorld world(traceCfg({"traceMsg = true", "traceMsgMaxMsgSize = " + std::to_string(size)}));
    sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
    std::string out = world.dir().path() + "/console.txt";
    FILE* f = fopen(out.c_str(), "w");
    t.setConsole(f);
    XnlMsg n = lynxtest::update(6, 3, payload, 10 + size_t(extra));
    t.trace(&n, "Sized");
    fclose(f);
    EXPECT_EQ(slurp(out).find("Sized") != std::string::npos, extra == 0);
  }
}

TEST(LynxMessageTrace, HexAndXmlFormsGoToTheFile) {
  ConnWorld world(
      traceCfg({"traceMsgToFile = true", "traceMsgHex = true", "traceMsgFileName = \"wire\""}));
  sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
  ASSERT_TRUE(t.fileOpen());
  std::string expected = "wire_" + std::to_string(getpid()) + ".xml";
  // Read as every log name is: relative to the working directory.
  EXPECT_EQ(std::string(t.filePath().c_str()), world.dir().path() + "/" + expected);
  std::vector<char> payload;
  XnlMsg m = lynxtest::update(6, 3, payload, 8);
  t.trace(&m, "Outgoing Message");
  t.xmlComment(QMX_String("Connection"), true);
  std::string text = slurp(world.dir().path() + "/" + expected);
  EXPECT_NE(text.find("Outgoing Message"), std::string::npos);
  EXPECT_NE(text.find("<!-- Hex Dump"), std::string::npos);
  EXPECT_NE(text.find("Connection"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((world.dir().path() + "/" + expected).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // no group or other write
}

// The trace's file name is read as every log name is: variables, blanks,
// the folders it needs made.
TEST(LynxMessageTrace, TheFileNameExpandsAsEveryLogNameDoes) {
  ConnWorld world(
      traceCfg({"traceMsgToFile = true", "traceMsgFileName = \"$QMX_LYNX_TRD/tr aces/wire\""}));
  qmx::test::EnvGuard folder("QMX_LYNX_TRD", world.dir().path().c_str());
  sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
  ASSERT_TRUE(t.fileOpen());
  const std::string expected =
      world.dir().path() + "/traces/wire_" + std::to_string(getpid()) + ".xml";
  EXPECT_EQ(std::string(t.filePath().c_str()), expected);
  struct stat st {};
  EXPECT_EQ(stat(expected.c_str(), &st), 0);
}

TEST(LynxMessageTrace, FullFileRollsOverOrStopsTakingMessages) {
  std::vector<char> payload;
  XnlMsg m = lynxtest::update(6, 3, payload, 8);
  {
    ConnWorld world(traceCfg({"traceMsgToFile = true", "traceMsgMultipleFiles = true",
                              "traceMsgFileMaxFileSize = 300"}));
    sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
    for (int i = 0; i < 6; ++i) t.trace(&m, "Incoming Message");
    std::string base = "T_" + std::to_string(getpid());
    std::vector<std::string> files = filesStartingWith(world.dir().path(), base);
    EXPECT_GE(files.size(), 2u);
    bool rolled = false;
    for (const std::string& f : files) {
      if (f != base + ".xml") {
        rolled = true;
        // "<base>_<seconds><milliseconds as three digits>.xml"
        std::string mid = f.substr(base.size() + 1, f.size() - base.size() - 5);
        EXPECT_GE(mid.size(), 4u);
        EXPECT_EQ(mid.find_first_not_of("0123456789"), std::string::npos) << f;
      }
    }
    EXPECT_TRUE(rolled);
  }
  {
    ConnWorld world(traceCfg({"traceMsgToFile = true", "traceMsgFileMaxFileSize = 300"}));
    sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
    for (int i = 0; i < 20; ++i) t.trace(&m, "Incoming Message");
    std::string path = world.dir().path() + "/" + t.filePath().c_str();
    std::string full = slurp(path);
    EXPECT_LT(full.size(), 2000u);  // stopped soon after the maximum
    size_t before = full.size();
    t.xmlComment(QMX_String("Disconnection"), false);  // comments still go while not above
    EXPECT_EQ(slurp(path).size(), before);             // ... but this file is above already
    EXPECT_EQ(filesStartingWith(world.dir().path(), "T_").size(), 1u);
  }
}

TEST(LynxMessageTrace, MessageThatCannotBeEncodedLosesOnlyItsHexDump) {
  ConnWorld world(traceCfg({"traceMsg = true", "traceMsgHex = true"}));
  sl::LYNX_MessageTrace t(lynxtest::connectionTree(world, "T"), "T");
  std::string out = world.dir().path() + "/console.txt";
  FILE* f = fopen(out.c_str(), "w");
  t.setConsole(f);
  XnlMsg m = lynxtest::request(6, 3);
  m.msgBase.dataBody = XnlBuffer{10, nullptr};  // a length without data: not encodable
  m.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
  t.trace(&m, "Broken");
  fclose(f);
  std::string text = slurp(out);
  EXPECT_NE(text.find("Broken"), std::string::npos);
  EXPECT_EQ(text.find("Hex Dump"), std::string::npos);
}

}  // namespace

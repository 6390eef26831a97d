// The toolkit's own message files under etc/messages and the sample host
// configuration that points the component loggers at them.
#include <dirent.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/Impl/ComponentLoggerImpl.h"
#include "logger/Impl/MessageFormatterImpl.h"
#include "logger/MsgCompFileParser.h"
#include "support/TempDir.h"

namespace qmx {
namespace logger {
namespace {

// The source tree, made absolute once at start-up: __FILE__ may be relative
// to the build directory, and some tests change the working directory.
std::string sourceRoot() {
  static const std::string root = [] {
    std::string file = __FILE__;
    size_t at = file.rfind("/tests/logger/");
    std::string dir = at == std::string::npos ? std::string(".") : file.substr(0, at);
    char* full = ::realpath(dir.c_str(), nullptr);
    if (full == nullptr) return dir;
    std::string out = full;
    ::free(full);
    return out;
  }();
  return root;
}
[[maybe_unused]] const std::string kRootAtStart = sourceRoot();

std::vector<std::string> messageFiles() {
  std::vector<std::string> names;
  std::string dir = sourceRoot() + "/etc/messages";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".mc") == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

TEST(MessageFilesTest, EveryFileParsesCleanlyWithATextPerMessage) {
  std::vector<std::string> names = messageFiles();
  // One file per built-in default name.
  ASSERT_EQ(names.size(), 12u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ComponentLoggerImpl::isDefaultBaseName(name.substr(0, name.size() - 3).c_str()));
    std::string path = sourceRoot() + "/etc/messages/" + name;
    MsgCompFileParser parser;
    parser.init(path.c_str(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(parser.parse());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(parser.getProblems().empty());  // no error, no duplicate
    ASSERT_GT(parser.getMessageCount(), 0u);
    for (unsigned i = 0; i < parser.getMessageCount(); ++i) {
      const _MESSAGE_INFO* m = parser.getMessage(i);
      ASSERT_NE(m->texts, nullptr);
      EXPECT_GT(m->texts->length, 2) << m->symbolicName;  // more than the line end
      EXPECT_STREQ(parser.getMessageString(m->id), m->texts->text);
    }
  }
}

TEST(MessageFilesTest, CatchAllFileHoldsEveryOtherFilesMessages) {
  MsgCompFileParser all;
  std::string allPath = sourceRoot() + "/etc/messages/QMX6_Logger.mc";
  all.init(allPath.c_str(), "");
  ASSERT_TRUE(all.parse());
  std::set<uint32_t> ids;
  for (unsigned i = 0; i < all.getMessageCount(); ++i) ids.insert(all.getMessage(i)->id);
  for (const std::string& name : messageFiles()) {
    SCOPED_TRACE(name);
    MsgCompFileParser one;
    std::string path = sourceRoot() + "/etc/messages/" + name;
    one.init(path.c_str(), "");
    one.parse();
    for (unsigned i = 0; i < one.getMessageCount(); ++i) {
      EXPECT_EQ(ids.count(one.getMessage(i)->id), 1u) << std::hex << one.getMessage(i)->id;
    }
  }
}

// The front runs from the repository root: the sample configuration gives
// each component logger its file there.
TEST(MessageFilesTest, SampleConfigurationPointsComponentLoggersAtTheFiles) {
  test::TempDir logDir;
  test::CwdGuard cwd(sourceRoot());
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("MF_Pexed");
  // Settings keep their first value: this merge keeps the test's log out of
  // the repository, the sample file's merge then adds everything else.
  config::StagingConfigDatabase* first = config::StagingConfigDatabase::create();
  first->setString("Logger\\AppLogger\\fileLoggerFilename", (logDir.path() + "/t.log").c_str());
  ASSERT_TRUE(db->merge(*first, ""));
  first->destroy();
  config::StagingConfigDatabase* sample = config::StagingConfigDatabase::create();
  ASSERT_TRUE(sample->load(config::flatFile, "etc/pexed.cfg"));
  ASSERT_TRUE(db->merge(*sample, ""));
  sample->destroy();

  ApplicationLogger* logger = ApplicationLogger::acquire("MF_Pexed");
  ASSERT_NE(logger, nullptr);
  struct Row {
    int line;
    const char* component;
    std::string file;
    uint32_t id;
  };
  const std::string dir = sourceRoot() + "/etc/messages/";
  const Row rows[] = {
      {__LINE__, "SessionCore", dir + "QMX6_SessionLayer.mc", 0x400003E8u},
      {__LINE__, "Connections", dir + "QMX6_Connections.mc", 0xC0002714u},
      {__LINE__, "PEXED_Adapter", dir + "QMX6_PEXED_Adapter.mc", 0x400011B3u},
      {__LINE__, "PEXED_Adapter", dir + "QMX6_PEXED_Adapter.mc", 0x40004E23u},  // shared texts
      {__LINE__, "LYNX_Cons_Adapter", dir + "QMX6_LYNX_Cons_Adapter.mc", 0xC0004E88u},
      {__LINE__, "SomethingElse", dir + "QMX6_Logger.mc", 0xC00010E7u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ::testing::internal::CaptureStderr();
    auto* comp = static_cast<ComponentLoggerImpl*>(logger->createComponentLogger(r.component));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(comp->getMessageFilePath().c_str()), r.file);
    EXPECT_STRNE(comp->getFormatter().getParser().getMessageString(r.id), "%1");
    EXPECT_TRUE(
        static_cast<ComponentLogger*>(comp)->log(r.id, common::SeverityInformation, "x", "y", "z"));
    comp->destroy();
  }
  logger->release();
  db->release();
  EXPECT_NE(test::TempDir::read(logDir.path() + "/t.log").find("(ComponentName) SessionCore"),
            std::string::npos);
}

}  // namespace
}  // namespace logger
}  // namespace qmx

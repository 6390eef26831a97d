// The managed-publisher connection's error log ("logEnabled",
// "logFileName") on loopback: a name that gives no file sends the library's
// texts to QMX_PEXED_MP.log in the working directory, and the application
// log says so once, naming both; what the name stands for is left as it was.
// An empty name is the default file, and nothing is said.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mp_test_util.h"
#include "pex/cpex/Cpex.h"
#include "support/TempDir.h"

namespace mptest {
namespace {

// What the name given stands for.
enum class Named { kFile, kEmpty, kFolder, kFolderLink, kUnderFile };

class MpErrorLog : public MpFixture, public ::testing::WithParamInterface<Named> {
 protected:
  // Where the library writes its error log now.
  static std::string errorLogPath() {
    char path[CPEX_PATH_MAX + 8] = {};
    cpex_errlog_path(path, sizeof path);
    return path;
  }

  // The full name of the working directory (the world's folder).
  static std::string cwd() {
    char here[4096] = {};
    return getcwd(here, sizeof here) != nullptr ? std::string(here) : std::string();
  }
};

TEST_P(MpErrorLog, ANameThatGivesNoFileSaysWhereTheTextsGo) {
  qmx::test::TempDir names;
  ASSERT_EQ(mkdir(names.file("adir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(names.file("adir").c_str(), names.file("dirlink").c_str()), 0);
  // A writable regular file of the user's, alone in its folder.
  ASSERT_EQ(mkdir(names.file("own").c_str(), 0755), 0);
  const std::string afile = names.file("own/afile");
  {
    const int fd = open(afile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    const bool written = write(fd, "the user's\n", 11) == 11;
    close(fd);
    ASSERT_TRUE(written);
  }
  struct stat own = {};
  ASSERT_EQ(stat(afile.c_str(), &own), 0);
  const bool usable = GetParam() == Named::kFile;  // the texts go there, and nothing is said
  const bool empty = GetParam() == Named::kEmpty;  // the default file, and nothing is said
  const std::string name = GetParam() == Named::kFile         ? names.file("mp.log")
                           : empty                            ? std::string()
                           : GetParam() == Named::kFolder     ? names.file("adir")
                           : GetParam() == Named::kFolderLink ? names.file("dirlink")
                                                              : afile + "/x.log";

  start("Connections\\MP1\\logEnabled = true\nConnections\\MP1\\logFileName = \"" + name + "\"\n");
  if (HasFatalFailure()) return;
  const std::string fallback = cwd() + "/QMX_PEXED_MP.log";
  // The channel is up: its error log has been set up.
  EXPECT_EQ(errorLogPath(), usable ? name : fallback);
  std::vector<std::string> said;
  for (const qmx::test::LogLine& l : world_->takeLog())
    if (l.text.find("cannot be used") != std::string::npos) said.push_back(l.text);
  if (usable || empty) {
    EXPECT_TRUE(said.empty()) << said.at(0);
  } else {
    ASSERT_EQ(said.size(), 1u);
    const std::string line = "(Severity) Warning: Connection MP1: error log file \"" + name +
                             "\" cannot be used: the error log is written to " + fallback +
                             " instead\n";
    EXPECT_NE(said[0].find(line), std::string::npos) << said[0];
  }
  // No reason went to the library's default log instead.
  const std::string pexElog = "PEX_elog" + std::to_string(getpid());
  EXPECT_NE(access(pexElog.c_str(), F_OK), 0) << qmx::test::TempDir::read(pexElog);

  // Nothing was made in the folder named, nor beside the user's file, and
  // the file is the same, with its text and mode.
  EXPECT_EQ(rmdir(names.file("adir").c_str()), 0);
  EXPECT_EQ(qmx::test::TempDir::read(afile), "the user's\n");
  struct stat now = {};
  ASSERT_EQ(lstat(afile.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, own.st_ino);
  EXPECT_EQ(now.st_mode, own.st_mode);
  EXPECT_EQ(unlink(afile.c_str()), 0);
  EXPECT_EQ(rmdir(names.file("own").c_str()), 0) << "something was made beside the user's file";
}

INSTANTIATE_TEST_SUITE_P(Names, MpErrorLog,
                         ::testing::Values(Named::kFile, Named::kEmpty, Named::kFolder,
                                           Named::kFolderLink, Named::kUnderFile),
                         [](const ::testing::TestParamInfo<Named>& info) {
                           switch (info.param) {
                             case Named::kFile:
                               return std::string("AFile");
                             case Named::kEmpty:
                               return std::string("NoName");
                             case Named::kFolder:
                               return std::string("AFolder");
                             case Named::kFolderLink:
                               return std::string("ALinkToAFolder");
                             case Named::kUnderFile:
                               return std::string("ANameUnderARegularFile");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace mptest
